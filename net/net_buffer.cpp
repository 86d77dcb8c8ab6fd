// Byte cursor: little-endian reads and writes with a sticky failure flag.
#include "net/net_buffer.h"

#include <cstring>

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
    b.size = data ? size : 0;
    b.writing = 0;
    return b;
}

bool net_buffer_ok(const net_buffer_t *buffer)
{
    return buffer && !buffer->failed;
}

uint64_t net_buffer_remaining_get(const net_buffer_t *buffer)
{
    if (!buffer || buffer->failed || buffer->position >= buffer->size)
        return 0;
    return buffer->size - buffer->position;
}

// Reserves n bytes for writing; NULL (and the buffer failed) when it cannot.
static uint8_t *_net_buffer_claim_write(net_buffer_t *b, uint64_t n)
{
    if (!b)
        return nullptr;
    if (b->failed || !b->writing || !b->data || net_buffer_remaining_get(b) < n) {
        b->failed = 1;
        return nullptr;
    }
    uint8_t *p = b->data + b->position;
    b->position += n;
    return p;
}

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

static void _net_buffer_put_le(net_buffer_t *b, uint32_t value, uint32_t width)
{
    uint8_t *p = _net_buffer_claim_write(b, width);
    if (!p)
        return;
    for (uint32_t i = 0; i < width; i++)
        p[i] = (uint8_t)(value >> (8 * i));
}

static uint32_t _net_buffer_get_le(net_buffer_t *b, uint32_t width)
{
    const uint8_t *p = _net_buffer_claim_read(b, width);
    if (!p)
        return 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; i++)
        v |= (uint32_t)p[i] << (8 * i);
    return v;
}

void net_buffer_write_u8(net_buffer_t *buffer, uint8_t value) { _net_buffer_put_le(buffer, value, 1); }
void net_buffer_write_u16(net_buffer_t *buffer, uint16_t value) { _net_buffer_put_le(buffer, value, 2); }
void net_buffer_write_u32(net_buffer_t *buffer, uint32_t value) { _net_buffer_put_le(buffer, value, 4); }

void net_buffer_write_float(net_buffer_t *buffer, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    _net_buffer_put_le(buffer, bits, 4);
}

uint64_t net_buffer_write_string(net_buffer_t *buffer, const char *text)
{
    uint64_t len = text ? strlen(text) : 0;
    if (!buffer)
        return len;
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
uint32_t net_buffer_read_u32(net_buffer_t *buffer) { return _net_buffer_get_le(buffer, 4); }

float net_buffer_read_float(net_buffer_t *buffer)
{
    uint32_t bits = _net_buffer_get_le(buffer, 4);
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

uint16_t net_buffer_read_string(net_buffer_t *buffer, char *destination, uint64_t capacity)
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
    if (!has_dest)
        return len;
    if (len >= capacity) {
        // Too long for the caller: skipped, and the message is not to be trusted.
        buffer->failed = 1;
        return 0;
    }
    memcpy(destination, p, len);
    destination[len] = '\0';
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
