// Byte cursor: the little-endian reader and writer behind every byte form the
// engine saves or sends (packets, chunk saves, item states, plug-in messages).
#pragma once

#include <cstddef>
#include <cstdint>

// A cursor over memory the caller owns. Once failed it stays failed: reads
// return 0 (and empty texts) and writes do nothing, so a codec can run to the
// end and check net_buffer_ok once.
struct net_buffer_t {
    uint8_t *data;
    uint64_t size;
    uint64_t position;
    uint8_t writing; // 1 made for writing, 0 made for reading
    uint8_t failed;
};
static_assert(sizeof(net_buffer_t) == 32, "net_buffer_t crosses the plug-in boundary");
static_assert(offsetof(net_buffer_t, writing) == 24 && offsetof(net_buffer_t, failed) == 25,
              "net_buffer_t crosses the plug-in boundary");

// Largest text a string field can carry (its length is a u16).
#define NET_BUFFER_STRING_MAX 65535u

// A write cursor over size bytes at data, position 0.
net_buffer_t net_buffer_writer(void *data, uint64_t size);
// A read cursor over size bytes at data, position 0.
net_buffer_t net_buffer_reader(const void *data, uint64_t size);
// The same set-ups on a cursor the caller holds; a NULL buffer is ignored.
void net_buffer_write_init(net_buffer_t *buffer, void *data, uint64_t capacity);
void net_buffer_read_init(net_buffer_t *buffer, const void *data, uint64_t size);

bool net_buffer_ok(const net_buffer_t *buffer);
// Bytes between the position and the size; 0 for a null or failed buffer.
uint64_t net_buffer_remaining_get(const net_buffer_t *buffer);

// Each write fails the buffer when it is a read buffer, already failed or too
// short; nothing is written then.
void net_buffer_write_u8(net_buffer_t *buffer, uint8_t value);
void net_buffer_write_u16(net_buffer_t *buffer, uint16_t value);
void net_buffer_write_u32(net_buffer_t *buffer, uint32_t value);
void net_buffer_write_u64(net_buffer_t *buffer, uint64_t value);
void net_buffer_write_i32(net_buffer_t *buffer, int32_t value);
void net_buffer_write_float(net_buffer_t *buffer, float value);
void net_buffer_write_double(net_buffer_t *buffer, double value);
// u16 byte length, then the bytes (no terminator); NULL writes length 0.
// Texts of 65536 bytes or more fail the buffer. Returns the text's length.
uint64_t net_buffer_write_string(net_buffer_t *buffer, const char *text);
void net_buffer_write_bytes(net_buffer_t *buffer, const void *bytes, uint64_t n);
// u32 byte length, then the bytes; NULL writes length 0. A text longer than
// max (capped at 0xFFFFFFFF) fails the buffer and writes nothing.
void net_buffer_write_blob(net_buffer_t *buffer, const char *text, uint64_t max);

// Reads return 0 and fail the buffer when too few bytes remain or the buffer
// is null, failed or a write buffer.
uint8_t net_buffer_read_u8(net_buffer_t *buffer);
uint16_t net_buffer_read_u16(net_buffer_t *buffer);
uint32_t net_buffer_read_u32(net_buffer_t *buffer);
uint64_t net_buffer_read_u64(net_buffer_t *buffer);
int32_t net_buffer_read_i32(net_buffer_t *buffer);
float net_buffer_read_float(net_buffer_t *buffer);
double net_buffer_read_double(net_buffer_t *buffer);
// Copies a u16-length text into destination and terminates it. A text that
// does not fit below capacity is skipped, leaves "" and fails the buffer
// (capacity 128 admits at most 127 bytes). A NULL destination or capacity 0
// skips the text and returns its length.
uint16_t net_buffer_read_string(net_buffer_t *buffer, char *destination, uint64_t capacity);
// The truncating reader: a text that does not fit below capacity keeps its
// first capacity - 1 bytes and the read goes on. Returns the full length; a
// text shorter than its length fails the buffer and returns 0 ("").
uint16_t net_buffer_read_text(net_buffer_t *buffer, char *destination, uint64_t capacity);
void net_buffer_read_bytes(net_buffer_t *buffer, void *destination, uint64_t n);
// A u16-length text in a new terminated allocation the caller frees with
// mem_free; NULL (and the buffer failed) when it is short or memory runs out.
char *net_buffer_read_string_alloc(net_buffer_t *buffer);
// A u32-length text of at most max bytes in a new terminated allocation the
// caller frees with mem_free. A length above max or above the bytes left fails
// the buffer before anything is allocated.
char *net_buffer_read_blob_alloc(net_buffer_t *buffer, uint64_t max);
