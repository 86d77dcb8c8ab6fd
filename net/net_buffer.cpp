// Byte cursor: little-endian reads and writes with a sticky failure flag.
#include "net/net_buffer.h"

#include <cstring>

#include "engine/platform.h"

// Turns numbers, floats, texts and raw byte runs into little-endian bytes and back, through a
// cursor over the caller's memory. Both directions rest on two claim helpers that check the mode,
// the failure flag and the space left, then advance the position and hand back a pointer. A claim
// that cannot be met sets the failure flag and moves nothing. Numbers go through one put and one
// get helper of variable width, while texts and blobs put a length prefix before the byte copy.
// The allocating readers compare that prefix with the bytes left before they ask for memory.
net_buffer_t net_buffer_writer(void *data, uint64_t size)
{
    net_buffer_t b{};
    b.data = static_cast<uint8_t *>(data);
    b.size = data ? size : 0;
    b.writing = 1;
    return b;
}

net_buffer_t net_buffer_reader(const void *data, uint64_t size)
{
    net_buffer_t b{};
    // Reads never write through the pointer.
    b.data = static_cast<uint8_t *>(const_cast<void *>(data));
    // Null data forces the size to 0 whatever length was passed, so reading even one byte fails
    // the cursor instead of touching memory.
    b.size = data ? size : 0;
    b.writing = 0;
    return b;
}

void net_buffer_write_init(net_buffer_t *buffer, void *data, uint64_t capacity)
{
    if (buffer)
        *buffer = net_buffer_writer(data, capacity);
}

void net_buffer_read_init(net_buffer_t *buffer, const void *data, uint64_t size)
{
    if (buffer)
        *buffer = net_buffer_reader(data, size);
}

bool net_buffer_ok(const net_buffer_t *buffer)
{
    return buffer && !buffer->failed;
}

uint64_t net_buffer_remaining_get(const net_buffer_t *buffer)
{
    // The position test guards the unsigned subtraction below, which would wrap to a huge count if
    // the position were past the size. Size 10 and position 6 give 4.
    if (!buffer || buffer->failed || buffer->position >= buffer->size)
        return 0;
    return buffer->size - buffer->position;
}

// Reserves n bytes for writing; NULL (and the buffer failed) when it cannot.
static uint8_t *_net_buffer_claim_write(net_buffer_t *b, uint64_t n)
{
    if (!b)
        return nullptr;
    // Comparing n with the bytes left, instead of adding n to the position, cannot overflow
    // however large n is.
    if (b->failed || !b->writing || !b->data || net_buffer_remaining_get(b) < n) {
        b->failed = 1;
        return nullptr;
    }
    uint8_t *p = b->data + b->position;
    b->position += n;
    return p;
}

// A claim of 0 bytes succeeds even at the very end and returns a non-null pointer, which lets the
// text readers tell an empty text from a failure.
static const uint8_t *_net_buffer_claim_read(net_buffer_t *b, uint64_t n)
{
    if (!b)
        return nullptr;
    if (b->failed || b->writing || !b->data || net_buffer_remaining_get(b) < n) {
        b->failed = 1;
        return nullptr;
    }
    const uint8_t *p = b->data + b->position;
    b->position += n;
    return p;
}

static void _net_buffer_put_le(net_buffer_t *b, uint64_t value, uint32_t width)
{
    uint8_t *p = _net_buffer_claim_write(b, width);
    if (!p)
        return;
    // Shifting the value gives the same layout on a machine of either byte order: 0x1234 with
    // width 2 is stored as 0x34, 0x12.
    for (uint32_t i = 0; i < width; i++)
        p[i] = (uint8_t)(value >> (8 * i));
}

static uint64_t _net_buffer_get_le(net_buffer_t *b, uint32_t width)
{
    const uint8_t *p = _net_buffer_claim_read(b, width);
    if (!p)
        return 0;
    uint64_t v = 0;
    // Each byte is widened to 64 bits before the shift, because shifting a plain int by 32 or more
    // is undefined.
    for (uint32_t i = 0; i < width; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

void net_buffer_write_u8(net_buffer_t *buffer, uint8_t value) { _net_buffer_put_le(buffer, value, 1); }
void net_buffer_write_u16(net_buffer_t *buffer, uint16_t value) { _net_buffer_put_le(buffer, value, 2); }
void net_buffer_write_u32(net_buffer_t *buffer, uint32_t value) { _net_buffer_put_le(buffer, value, 4); }

void net_buffer_write_u64(net_buffer_t *buffer, uint64_t value) { _net_buffer_put_le(buffer, value, 8); }
// The cast to uint32_t keeps the bit pattern, so -2 is stored as FE FF FF FF; the i32 reader casts
// back the same way.
void net_buffer_write_i32(net_buffer_t *buffer, int32_t value) { _net_buffer_put_le(buffer, (uint32_t)value, 4); }

void net_buffer_write_double(net_buffer_t *buffer, double value)
{
    uint64_t bits;
    // memcpy takes the bit pattern without breaking the aliasing rules, so the value is carried
    // bit for bit and not converted to an integer.
    memcpy(&bits, &value, sizeof bits);
    _net_buffer_put_le(buffer, bits, 8);
}

void net_buffer_write_float(net_buffer_t *buffer, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    _net_buffer_put_le(buffer, bits, 4);
}

// The length comes back even when the write failed, so the return value says nothing about
// success; net_buffer_ok does.
uint64_t net_buffer_write_string(net_buffer_t *buffer, const char *text)
{
    uint64_t len = text ? strlen(text) : 0;
    if (!buffer)
        return len;
    // Prefix and text are checked as one unit, so a text that does not fit leaves no lone length
    // behind. With 6 bytes left, a 4-byte text fits exactly and a 5-byte one fails.
    if (len > NET_BUFFER_STRING_MAX || net_buffer_remaining_get(buffer) < 2 + len) {
        buffer->failed = 1;
        return len;
    }
    net_buffer_write_u16(buffer, (uint16_t)len);
    net_buffer_write_bytes(buffer, text, len);
    return len;
}

void net_buffer_write_bytes(net_buffer_t *buffer, const void *bytes, uint64_t n)
{
    if (!buffer || n == 0)
        return;
    // A null source is accepted with n 0, which returned above; with a positive n it fails the
    // cursor.
    if (!bytes) {
        buffer->failed = 1;
        return;
    }
    uint8_t *p = _net_buffer_claim_write(buffer, n);
    if (p)
        memcpy(p, bytes, n);
}

uint8_t net_buffer_read_u8(net_buffer_t *buffer) { return (uint8_t)_net_buffer_get_le(buffer, 1); }
uint16_t net_buffer_read_u16(net_buffer_t *buffer) { return (uint16_t)_net_buffer_get_le(buffer, 2); }
uint32_t net_buffer_read_u32(net_buffer_t *buffer) { return (uint32_t)_net_buffer_get_le(buffer, 4); }
uint64_t net_buffer_read_u64(net_buffer_t *buffer) { return _net_buffer_get_le(buffer, 8); }
int32_t net_buffer_read_i32(net_buffer_t *buffer) { return (int32_t)(uint32_t)_net_buffer_get_le(buffer, 4); }

double net_buffer_read_double(net_buffer_t *buffer)
{
    uint64_t bits = _net_buffer_get_le(buffer, 8);
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

float net_buffer_read_float(net_buffer_t *buffer)
{
    uint32_t bits = (uint32_t)_net_buffer_get_le(buffer, 4);
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// Copies n bytes and terminates them. A NUL inside the text ends it, and the
// bytes after it are cleared so that a record holds nothing the text does not.
static void _net_buffer_text_copy(char *destination, const uint8_t *p, uint64_t n)
{
    // The destination needs room for n + 1 bytes. For the five bytes "ab", NUL, "cd", keep is 2
    // and the memset clears the four bytes at offsets 2 to 5.
    const void *nul = memchr(p, 0, n);
    uint64_t keep = nul ? (uint64_t)((const uint8_t *)nul - p) : n;
    memcpy(destination, p, keep);
    memset(destination + keep, 0, n - keep + 1);
}

uint16_t net_buffer_read_string(net_buffer_t *buffer, char *destination, uint64_t capacity)
{
    bool has_dest = destination && capacity > 0;
    // Emptied before the first read, so that each failing return below leaves an empty text and
    // not the caller's old bytes.
    if (has_dest)
        destination[0] = '\0';
    uint16_t len = net_buffer_read_u16(buffer);
    if (!net_buffer_ok(buffer))
        return 0;
    // The bytes are claimed before the capacity is looked at, so the cursor moves past the text
    // whether it is copied, skipped or refused.
    const uint8_t *p = _net_buffer_claim_read(buffer, len);
    if (!p)
        return 0;
    if (!has_dest)
        return len;
    if (len >= capacity) {
        // Too long for the caller: skipped, and the message is not to be trusted.
        buffer->failed = 1;
        return 0;
    }
    _net_buffer_text_copy(destination, p, len);
    // This is the length from the prefix; it exceeds strlen of the destination when the text held
    // a NUL.
    return len;
}

void net_buffer_read_bytes(net_buffer_t *buffer, void *destination, uint64_t n)
{
    if (!buffer || n == 0)
        return;
    if (!destination) {
        buffer->failed = 1;
        return;
    }
    const uint8_t *p = _net_buffer_claim_read(buffer, n);
    if (p)
        memcpy(destination, p, n);
}

uint16_t net_buffer_read_text(net_buffer_t *buffer, char *destination, uint64_t capacity)
{
    bool has_dest = destination && capacity > 0;
    if (has_dest)
        destination[0] = '\0';
    uint16_t len = net_buffer_read_u16(buffer);
    if (!net_buffer_ok(buffer))
        return 0;
    const uint8_t *p = _net_buffer_claim_read(buffer, len);
    if (!p)
        return 0;
    if (has_dest) {
        // has_dest guarantees a capacity of at least 1, so capacity - 1 cannot wrap. A 20-byte
        // text with capacity 8 keeps 7 bytes but still returns 20, which lets the caller notice
        // the cut.
        uint64_t keep = len < capacity - 1 ? len : capacity - 1;
        _net_buffer_text_copy(destination, p, keep);
    }
    return len;
}

void net_buffer_write_blob(net_buffer_t *buffer, const char *text, uint64_t max)
{
    if (!buffer || buffer->failed)
        return;
    uint64_t len = text ? strlen(text) : 0;
    // The cap matches the u32 length field, so the cast of len below cannot drop bits.
    if (max > 0xFFFFFFFFull)
        max = 0xFFFFFFFFull;
    if (len > max) {
        buffer->failed = 1;
        return;
    }
    net_buffer_write_u32(buffer, (uint32_t)len);
    net_buffer_write_bytes(buffer, text, len);
}

// Reads len bytes into a new terminated allocation; the length was read and
// checked against what remains by the caller.
static char *_net_buffer_read_alloc(net_buffer_t *buffer, uint64_t len)
{
    char *text = (char *)mem_alloc_q((size_t)len + 1);
    if (!text) {
        buffer->failed = 1;
        return nullptr;
    }
    // Copied as it is: a NUL inside the text stays, and the bytes after it are kept, unlike in the
    // readers that fill a caller's array.
    net_buffer_read_bytes(buffer, text, len);
    if (!net_buffer_ok(buffer)) {
        mem_free(text);
        return nullptr;
    }
    text[len] = '\0';
    return text;
}

char *net_buffer_read_string_alloc(net_buffer_t *buffer)
{
    uint16_t len = net_buffer_read_u16(buffer);
    if (!net_buffer_ok(buffer))
        return nullptr;
    if (net_buffer_remaining_get(buffer) < len) {
        buffer->failed = 1;
        return nullptr;
    }
    return _net_buffer_read_alloc(buffer, len);
}

char *net_buffer_read_blob_alloc(net_buffer_t *buffer, uint64_t max)
{
    uint32_t len = net_buffer_read_u32(buffer);
    if (!net_buffer_ok(buffer))
        return nullptr;
    // The length comes from the data itself, so max bounds how much one field can make the program
    // allocate, and the second test refuses a length with no bytes behind it. With max 100, a
    // length of 101 fails even if 101 bytes are there.
    if (len > max || len > net_buffer_remaining_get(buffer)) {
        buffer->failed = 1;
        return nullptr;
    }
    return _net_buffer_read_alloc(buffer, len);
}
