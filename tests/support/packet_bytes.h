// Packet test helpers: a byte builder for hand-written payloads, seeded random
// field values, and the round-trip check every packet codec goes through
// (encode, decode to the same record, and refuse every shorter prefix).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "net/net_buffer.h"

// Little-endian payload written field by field, independently of the codecs.
struct bytes_t {
    std::vector<uint8_t> v;
    bytes_t &u8(uint8_t x)
    {
        v.push_back(x);
        return *this;
    }
    bytes_t &u16(uint16_t x) { return le(x, 2); }
    bytes_t &u32(uint32_t x) { return le(x, 4); }
    bytes_t &u64(uint64_t x) { return le(x, 8); }
    bytes_t &i32(int32_t x) { return le((uint32_t)x, 4); }
    bytes_t &f32(float x)
    {
        uint32_t b;
        memcpy(&b, &x, 4);
        return le(b, 4);
    }
    bytes_t &f64(double x)
    {
        uint64_t b;
        memcpy(&b, &x, 8);
        return le(b, 8);
    }
    bytes_t &raw(const std::string &s)
    {
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    bytes_t &zeros(size_t n)
    {
        v.insert(v.end(), n, 0);
        return *this;
    }
    bytes_t &str(const std::string &s) { return u16((uint16_t)s.size()).raw(s); }
    bytes_t &blob(const std::string &s) { return u32((uint32_t)s.size()).raw(s); }
    bytes_t &le(uint64_t x, int n)
    {
        for (int i = 0; i < n; i++)
            v.push_back((uint8_t)(x >> (8 * i)));
        return *this;
    }
};

// Seeded values for random records; texts are printable and fit capacity.
struct packet_rng_t {
    std::mt19937_64 gen;
    explicit packet_rng_t(uint64_t seed) : gen(seed) {}
    uint64_t u64() { return gen(); }
    uint32_t u32() { return (uint32_t)gen(); }
    uint16_t u16() { return (uint16_t)gen(); }
    uint8_t u8() { return (uint8_t)gen(); }
    int32_t i32() { return (int32_t)gen(); }
    uint32_t below(uint32_t n) { return n ? (uint32_t)(gen() % n) : 0; }
    // Any bit pattern but NaN, so records compare by value as well as bytes.
    float f32()
    {
        for (;;) {
            uint32_t b = u32();
            float f;
            memcpy(&f, &b, 4);
            if (f == f)
                return f;
        }
    }
    double f64()
    {
        for (;;) {
            uint64_t b = u64();
            double d;
            memcpy(&d, &b, 8);
            if (d == d)
                return d;
        }
    }
    void bytes(uint8_t *dst, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            dst[i] = u8();
    }
    // A text of 0 to capacity - 1 bytes (min_len at least), rest of dst zero.
    void text(char *dst, size_t capacity, size_t min_len = 0)
    {
        memset(dst, 0, capacity);
        size_t len = min_len + below((uint32_t)(capacity - min_len));
        for (size_t i = 0; i < len; i++)
            dst[i] = (char)(' ' + below(95));
    }
};

template <typename T> using packet_writer_t = bool (*)(net_buffer_t *, const T *);
template <typename T> using packet_reader_t = bool (*)(net_buffer_t *, T *);

template <typename T> std::vector<uint8_t> packet_encode(packet_writer_t<T> write, const T &record, size_t cap = 1 << 16)
{
    std::vector<uint8_t> mem(cap);
    net_buffer_t b = net_buffer_writer(mem.data(), mem.size());
    EXPECT_TRUE(write(&b, &record));
    mem.resize(net_buffer_ok(&b) ? b.position : 0);
    return mem;
}

template <typename T> bool packet_decode(packet_reader_t<T> read, const std::vector<uint8_t> &bytes, T *out)
{
    net_buffer_t b = net_buffer_reader(bytes.data(), bytes.size());
    return read(&b, out) && net_buffer_remaining_get(&b) == 0;
}

// Encodes, decodes to an identical record (records are zeroed before they
// are filled, so padding compares too), refuses every strict prefix, and
// refuses to write into any buffer shorter than the encoding.
// Records that own memory pass a release for what the reader allocated.
template <typename T>
void packet_expect_round_trip(packet_writer_t<T> write, packet_reader_t<T> read, const T &in,
                              void (*release)(T *) = nullptr)
{
    SCOPED_TRACE(typeid(T).name());
    std::vector<uint8_t> bytes = packet_encode(write, in);
    ASSERT_FALSE(bytes.empty());
    T *out = new T;
    ASSERT_TRUE(packet_decode(read, bytes, out));
    EXPECT_EQ(memcmp(out, &in, sizeof(T)), 0);
    if (release)
        release(out);
    std::vector<uint8_t> room(bytes.size());
    for (size_t n = 0; n < bytes.size(); n++) {
        net_buffer_t b = net_buffer_reader(bytes.data(), n);
        EXPECT_FALSE(read(&b, out)) << "prefix of " << n << " of " << bytes.size() << " bytes accepted";
        if (release)
            release(out);
        // Nor may the writer report success into a buffer that is too short.
        net_buffer_t w = net_buffer_writer(room.data(), n);
        EXPECT_FALSE(write(&w, &in)) << "written into " << n << " of " << bytes.size() << " bytes";
    }
    delete out;
}
