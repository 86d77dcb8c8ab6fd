// Byte cursor: little-endian layout, exact boundaries, the sticky failure and
// the string capacity rules.
#include "net/net_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct width_case_t {
    const char *name;
    uint32_t width;
    void (*write)(net_buffer_t *, uint32_t);
    uint32_t (*read)(net_buffer_t *);
    uint32_t value;
    std::vector<uint8_t> bytes;
};

const width_case_t width_cases[] = {
    {"u8", 1, [](net_buffer_t *b, uint32_t v) { net_buffer_write_u8(b, (uint8_t)v); },
     [](net_buffer_t *b) { return (uint32_t)net_buffer_read_u8(b); }, 0xAB, {0xAB}},
    {"u16", 2, [](net_buffer_t *b, uint32_t v) { net_buffer_write_u16(b, (uint16_t)v); },
     [](net_buffer_t *b) { return (uint32_t)net_buffer_read_u16(b); }, 0xBEEF, {0xEF, 0xBE}},
    {"u32", 4, [](net_buffer_t *b, uint32_t v) { net_buffer_write_u32(b, v); },
     [](net_buffer_t *b) { return net_buffer_read_u32(b); }, 0x01020304, {0x04, 0x03, 0x02, 0x01}},
    {"float", 4,
     [](net_buffer_t *b, uint32_t v) {
         float f;
         memcpy(&f, &v, 4);
         net_buffer_write_float(b, f);
     },
     [](net_buffer_t *b) {
         float f = net_buffer_read_float(b);
         uint32_t v;
         memcpy(&v, &f, 4);
         return v;
     },
     0x3FC00000 /* 1.5f */, {0x00, 0x00, 0xC0, 0x3F}},
};

TEST(NetBuffer, FixedWidthValuesAreLittleEndianAndFitExactly)
{
    for (const auto &c : width_cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> mem(c.width, 0);
        net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
        c.write(&w, c.value);
        ASSERT_TRUE(net_buffer_ok(&w));
        EXPECT_EQ(w.position, c.width);
        EXPECT_EQ(net_buffer_remaining_get(&w), 0u);
        EXPECT_EQ(mem, c.bytes);

        net_buffer_t r = net_buffer_reader(mem.data(), mem.size());
        EXPECT_EQ(c.read(&r), c.value);
        EXPECT_TRUE(net_buffer_ok(&r));
        EXPECT_EQ(net_buffer_remaining_get(&r), 0u);
    }
}

TEST(NetBuffer, OneByteShortFailsWithoutWritingOrReading)
{
    for (const auto &c : width_cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> mem(c.width, 0x55);
        net_buffer_t w = net_buffer_writer(mem.data(), c.width - 1);
        c.write(&w, c.value);
        EXPECT_FALSE(net_buffer_ok(&w));
        EXPECT_EQ(w.position, 0u);
        EXPECT_EQ(mem, std::vector<uint8_t>(c.width, 0x55));

        net_buffer_t r = net_buffer_reader(c.bytes.data(), c.width - 1);
        EXPECT_EQ(c.read(&r), 0u);
        EXPECT_FALSE(net_buffer_ok(&r));
        EXPECT_EQ(r.position, 0u);
    }
}

TEST(NetBuffer, WrongDirectionFailsTheBuffer)
{
    uint8_t mem[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    net_buffer_t r = net_buffer_reader(mem, sizeof mem);
    net_buffer_write_u8(&r, 9);
    EXPECT_FALSE(net_buffer_ok(&r));
    EXPECT_EQ(mem[0], 1);

    net_buffer_t w = net_buffer_writer(mem, sizeof mem);
    EXPECT_EQ(net_buffer_read_u32(&w), 0u);
    EXPECT_FALSE(net_buffer_ok(&w));
}

TEST(NetBuffer, FailureIsSticky)
{
    uint8_t mem[16] = {};
    net_buffer_t w = net_buffer_writer(mem, 4);
    net_buffer_write_u32(&w, 1);
    net_buffer_write_u8(&w, 2); // no room: fails
    w.size = sizeof mem;         // room again, but the buffer stays failed
    net_buffer_write_u8(&w, 3);
    net_buffer_write_string(&w, "x");
    net_buffer_write_bytes(&w, "ab", 2);
    EXPECT_FALSE(net_buffer_ok(&w));
    EXPECT_EQ(w.position, 4u);
    EXPECT_EQ(net_buffer_remaining_get(&w), 0u);
    EXPECT_EQ(mem[4], 0);

    uint8_t src[8] = {7, 0, 'a', 'b', 'c', 'd', 'e', 'f'};
    net_buffer_t r = net_buffer_reader(src, 1);
    EXPECT_EQ(net_buffer_read_u16(&r), 0u);
    r.size = sizeof src;
    char text[16] = "junk";
    EXPECT_EQ(net_buffer_read_u8(&r), 0u);
    EXPECT_EQ(net_buffer_read_string(&r, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(net_buffer_read_float(&r), 0.0f);
}

TEST(NetBuffer, NullBufferIsHarmless)
{
    EXPECT_FALSE(net_buffer_ok(nullptr));
    EXPECT_EQ(net_buffer_remaining_get(nullptr), 0u);
    net_buffer_write_u32(nullptr, 1);
    net_buffer_write_bytes(nullptr, "a", 1);
    EXPECT_EQ(net_buffer_write_string(nullptr, "abc"), 3u);
    EXPECT_EQ(net_buffer_read_u32(nullptr), 0u);
    char text[4] = "zz";
    EXPECT_EQ(net_buffer_read_string(nullptr, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
}

TEST(NetBuffer, StringCarriesU16LengthWithoutTerminator)
{
    uint8_t mem[16] = {};
    net_buffer_t w = net_buffer_writer(mem, sizeof mem);
    EXPECT_EQ(net_buffer_write_string(&w, "hey"), 3u);
    EXPECT_EQ(net_buffer_write_string(&w, nullptr), 0u);
    EXPECT_EQ(net_buffer_write_string(&w, ""), 0u);
    ASSERT_TRUE(net_buffer_ok(&w));
    EXPECT_EQ(w.position, 2u + 3u + 2u + 2u);
    const uint8_t expected[] = {3, 0, 'h', 'e', 'y', 0, 0, 0, 0};
    EXPECT_EQ(memcmp(mem, expected, sizeof expected), 0);
}

TEST(NetBuffer, StringLengthLimitIs65535)
{
    std::vector<uint8_t> mem(70000);
    std::string longest(65535, 'q');
    net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
    EXPECT_EQ(net_buffer_write_string(&w, longest.c_str()), 65535u);
    EXPECT_TRUE(net_buffer_ok(&w));

    std::string too_long(65536, 'q');
    net_buffer_t w2 = net_buffer_writer(mem.data(), mem.size());
    EXPECT_EQ(net_buffer_write_string(&w2, too_long.c_str()), 65536u);
    EXPECT_FALSE(net_buffer_ok(&w2));
    EXPECT_EQ(w2.position, 0u);
}

TEST(NetBuffer, StringWithoutRoomForLengthOrBytesFails)
{
    for (uint64_t size : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(size);
        uint8_t mem[8] = {};
        net_buffer_t w = net_buffer_writer(mem, size);
        net_buffer_write_string(&w, "abc"); // needs 5
        EXPECT_FALSE(net_buffer_ok(&w));
        EXPECT_EQ(w.position, 0u);
    }
}

// Reads a string field with the given length out of a buffer holding the
// field and a trailing u8 marker.
struct read_result_t {
    uint16_t result;
    std::string text;
    bool ok;
    uint64_t position;
};

read_result_t read_field(uint16_t len, uint64_t capacity, bool with_dest = true)
{
    std::vector<uint8_t> mem(2 + len + 1);
    mem[0] = (uint8_t)len;
    mem[1] = (uint8_t)(len >> 8);
    memset(mem.data() + 2, 'x', len);
    mem[2 + len] = 0x7E;
    net_buffer_t r = net_buffer_reader(mem.data(), mem.size());
    std::vector<char> dest(capacity + 1, '#');
    read_result_t out;
    out.result = net_buffer_read_string(&r, with_dest ? dest.data() : nullptr, capacity);
    out.text = with_dest && capacity ? std::string(dest.data()) : std::string();
    out.ok = net_buffer_ok(&r);
    out.position = r.position;
    return out;
}

TEST(NetBuffer, ReadStringCapacityAdmitsOneLessThanCapacity)
{
    read_result_t fits = read_field(127, 128);
    EXPECT_EQ(fits.result, 127);
    EXPECT_EQ(fits.text, std::string(127, 'x'));
    EXPECT_TRUE(fits.ok);
    EXPECT_EQ(fits.position, 129u);

    read_result_t too_long = read_field(128, 128);
    EXPECT_EQ(too_long.result, 0);
    EXPECT_EQ(too_long.text, "");
    EXPECT_FALSE(too_long.ok);
    EXPECT_EQ(too_long.position, 130u); // the text was skipped

    read_result_t empty = read_field(0, 1);
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.text, "");
    EXPECT_TRUE(empty.ok);
}

TEST(NetBuffer, ReadStringWithoutDestinationSkipsAndReturnsLength)
{
    read_result_t null_dest = read_field(40, 128, false);
    EXPECT_EQ(null_dest.result, 40);
    EXPECT_TRUE(null_dest.ok);
    EXPECT_EQ(null_dest.position, 42u);

    read_result_t zero_cap = read_field(40, 0);
    EXPECT_EQ(zero_cap.result, 40);
    EXPECT_TRUE(zero_cap.ok);
    EXPECT_EQ(zero_cap.position, 42u);
}

TEST(NetBuffer, ReadStringShorterThanItsLengthFails)
{
    const uint8_t mem[] = {5, 0, 'a', 'b', 'c'};
    net_buffer_t r = net_buffer_reader(mem, sizeof mem);
    char text[16] = "old";
    EXPECT_EQ(net_buffer_read_string(&r, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(net_buffer_ok(&r));
}

TEST(NetBuffer, BytesAtTheBoundary)
{
    uint8_t mem[4] = {};
    net_buffer_t w = net_buffer_writer(mem, sizeof mem);
    net_buffer_write_bytes(&w, nullptr, 0); // nothing to do
    net_buffer_write_bytes(&w, "abcd", 4);
    EXPECT_TRUE(net_buffer_ok(&w));
    EXPECT_EQ(memcmp(mem, "abcd", 4), 0);
    net_buffer_write_bytes(&w, "e", 1);
    EXPECT_FALSE(net_buffer_ok(&w));

    net_buffer_t w2 = net_buffer_writer(mem, sizeof mem);
    net_buffer_write_bytes(&w2, nullptr, 1);
    EXPECT_FALSE(net_buffer_ok(&w2));

    net_buffer_t r = net_buffer_reader(mem, sizeof mem);
    uint8_t out[5] = {};
    net_buffer_read_bytes(&r, out, 0);
    net_buffer_read_bytes(&r, out, 4);
    EXPECT_TRUE(net_buffer_ok(&r));
    EXPECT_EQ(memcmp(out, "abcd", 4), 0);
    EXPECT_EQ(net_buffer_remaining_get(&r), 0u);

    net_buffer_t r2 = net_buffer_reader(mem, sizeof mem);
    net_buffer_read_bytes(&r2, out, 5);
    EXPECT_FALSE(net_buffer_ok(&r2));
    net_buffer_t r3 = net_buffer_reader(mem, sizeof mem);
    net_buffer_read_bytes(&r3, nullptr, 1);
    EXPECT_FALSE(net_buffer_ok(&r3));
}

TEST(NetBuffer, MixedRoundTrip)
{
    uint8_t mem[64];
    net_buffer_t w = net_buffer_writer(mem, sizeof mem);
    net_buffer_write_u8(&w, 200);
    net_buffer_write_string(&w, "base:stone");
    net_buffer_write_u16(&w, 65535);
    net_buffer_write_float(&w, -0.25f);
    net_buffer_write_u32(&w, 0xFFFFFFFFu);
    net_buffer_write_bytes(&w, "\x01\x02", 2);
    ASSERT_TRUE(net_buffer_ok(&w));

    net_buffer_t r = net_buffer_reader(mem, w.position);
    char name[32];
    uint8_t tail[2];
    EXPECT_EQ(net_buffer_read_u8(&r), 200);
    EXPECT_EQ(net_buffer_read_string(&r, name, sizeof name), 10);
    EXPECT_STREQ(name, "base:stone");
    EXPECT_EQ(net_buffer_read_u16(&r), 65535);
    EXPECT_EQ(net_buffer_read_float(&r), -0.25f);
    EXPECT_EQ(net_buffer_read_u32(&r), 0xFFFFFFFFu);
    net_buffer_read_bytes(&r, tail, 2);
    EXPECT_EQ(tail[1], 2);
    EXPECT_TRUE(net_buffer_ok(&r));
    EXPECT_EQ(net_buffer_remaining_get(&r), 0u);
}

} // namespace
