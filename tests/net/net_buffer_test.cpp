// Byte cursor: little-endian layout, exact boundaries, the sticky failure and
// the string capacity rules.
#include "net/net_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/platform.h"

namespace {

// Captureless lambdas turn into these plain function pointers. Values travel as uint32_t so that
// all widths share one signature; the casts inside the lambdas narrow on writing and widen on
// reading.
struct width_case_t {
    const char *name;
    uint32_t width;
    void (*write)(net_buffer_t *, uint32_t);
    uint32_t (*read)(net_buffer_t *);
    uint32_t value;
    // Must hold exactly width bytes: one test compares it with the whole written memory, another
    // feeds it to a reader cut to width - 1.
    std::vector<uint8_t> bytes;
};

// The bytes of a multi-byte integer all differ, so a swapped order shows: 0xBEEF has to land as
// EF, BE.
const width_case_t width_cases[] = {
    {"u8", 1, [](net_buffer_t *b, uint32_t v) { net_buffer_write_u8(b, (uint8_t)v); },
     [](net_buffer_t *b) { return (uint32_t)net_buffer_read_u8(b); }, 0xAB, {0xAB}},
    {"u16", 2, [](net_buffer_t *b, uint32_t v) { net_buffer_write_u16(b, (uint16_t)v); },
     [](net_buffer_t *b) { return (uint32_t)net_buffer_read_u16(b); }, 0xBEEF, {0xEF, 0xBE}},
    {"u32", 4, [](net_buffer_t *b, uint32_t v) { net_buffer_write_u32(b, v); },
     [](net_buffer_t *b) { return net_buffer_read_u32(b); }, 0x01020304, {0x04, 0x03, 0x02, 0x01}},
    {"float", 4,
     [](net_buffer_t *b, uint32_t v) {
         // memcpy moves the bit pattern in and out of the float. A cast would convert the number
         // instead and turn 0x3FC00000 into 1069547520.0f rather than 1.5f.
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
        // Exactly width bytes, so a write that wanted one spare byte would fail here and one that
        // used fewer would leave a remainder.
        std::vector<uint8_t> mem(c.width, 0);
        net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
        c.write(&w, c.value);
        ASSERT_TRUE(net_buffer_ok(&w));
        EXPECT_EQ(w.position, c.width);
        EXPECT_EQ(net_buffer_remaining_get(&w), 0u);
        EXPECT_EQ(mem, c.bytes);

        // Reads back what the writer produced, after those bytes were checked against the table,
        // so a mismatch here points at the reader.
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
        // 0x55 occurs in no expected encoding, so even a single byte of a partial write would show
        // in the comparison below.
        std::vector<uint8_t> mem(c.width, 0x55);
        // For u8 this is a size of 0, which covers a writer with memory behind it but no room at
        // all.
        net_buffer_t w = net_buffer_writer(mem.data(), c.width - 1);
        c.write(&w, c.value);
        EXPECT_FALSE(net_buffer_ok(&w));
        EXPECT_EQ(w.position, 0u);
        EXPECT_EQ(mem, std::vector<uint8_t>(c.width, 0x55));

        net_buffer_t r = net_buffer_reader(c.bytes.data(), c.width - 1);
        // A short read gives 0, never the part that was there: three of the four u32 bytes would
        // otherwise read as 0x020304.
        EXPECT_EQ(c.read(&r), 0u);
        EXPECT_FALSE(net_buffer_ok(&r));
        // A read refused for lack of bytes consumes nothing.
        EXPECT_EQ(r.position, 0u);
    }
}

TEST(NetBuffer, WrongDirectionFailsTheBuffer)
{
    // Non-zero contents, so that a read which wrongly went through would return 0x04030201 and not
    // pass for the 0 of a failure.
    uint8_t mem[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    net_buffer_t r = net_buffer_reader(mem, sizeof mem);
    // There is room for eight bytes, which leaves the direction as the one reason to refuse.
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
    // Raising the size by hand rules out lack of space as the cause of the refusals that follow.
    w.size = sizeof mem;         // room again, but the buffer stays failed
    net_buffer_write_u8(&w, 3);
    net_buffer_write_string(&w, "x");
    net_buffer_write_bytes(&w, "ab", 2);
    EXPECT_FALSE(net_buffer_ok(&w));
    EXPECT_EQ(w.position, 4u);
    // Size minus position would be 12 here; a failed buffer reports no room, so a loop driven by
    // the remainder stops.
    EXPECT_EQ(net_buffer_remaining_get(&w), 0u);
    // Byte 4 is where the refused 3 would have landed.
    EXPECT_EQ(mem[4], 0);

    uint8_t src[8] = {7, 0, 'a', 'b', 'c', 'd', 'e', 'f'};
    // A size of 1 makes the u16 read fail; once the size is raised, a buffer that forgot the
    // failure would return 7 from the u8 read.
    net_buffer_t r = net_buffer_reader(src, 1);
    EXPECT_EQ(net_buffer_read_u16(&r), 0u);
    r.size = sizeof src;
    // Old text in the destination shows that a failed read still empties it, so a caller who skips
    // the check does not go on with stale text.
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
    // The return value is the length of the text, written or not. Success has to be asked of
    // net_buffer_ok.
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
    // NULL and "" both go out as a bare zero length, so the receiver cannot tell them apart.
    EXPECT_EQ(net_buffer_write_string(&w, nullptr), 0u);
    EXPECT_EQ(net_buffer_write_string(&w, ""), 0u);
    ASSERT_TRUE(net_buffer_ok(&w));
    EXPECT_EQ(w.position, 2u + 3u + 2u + 2u);
    const uint8_t expected[] = {3, 0, 'h', 'e', 'y', 0, 0, 0, 0};
    EXPECT_EQ(memcmp(mem, expected, sizeof expected), 0);
}

TEST(NetBuffer, StringLengthLimitIs65535)
{
    // Large enough for either string with its two length bytes (65538 at most), so the refusal
    // below comes from the u16 limit and not from space.
    std::vector<uint8_t> mem(70000);
    std::string longest(65535, 'q');
    net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
    EXPECT_EQ(net_buffer_write_string(&w, longest.c_str()), 65535u);
    EXPECT_TRUE(net_buffer_ok(&w));

    std::string too_long(65536, 'q');
    net_buffer_t w2 = net_buffer_writer(mem.data(), mem.size());
    // The result does not fit 16 bits: stored in a uint16_t, 65536 would become 0 and look like an
    // empty string.
    EXPECT_EQ(net_buffer_write_string(&w2, too_long.c_str()), 65536u);
    EXPECT_FALSE(net_buffer_ok(&w2));
    EXPECT_EQ(w2.position, 0u);
}

TEST(NetBuffer, StringWithoutRoomForLengthOrBytesFails)
{
    // Sizes 0 and 1 cannot hold the length field, 2 holds it and no text, 4 lacks the last letter.
    // The position stays 0 in each case, so no lone length field counts as written.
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

// The capacity is what the reader is told. With no destination or a capacity of 0 the text comes
// back empty, because the reader has then put no terminator into dest.
read_result_t read_field(uint16_t len, uint64_t capacity, bool with_dest = true)
{
    // Two length bytes, the text, one marker. With len 128 that is 131 bytes, and a reader that
    // skipped the field stands at 130, on the marker.
    std::vector<uint8_t> mem(2 + len + 1);
    mem[0] = (uint8_t)len;
    mem[1] = (uint8_t)(len >> 8);
    memset(mem.data() + 2, 'x', len);
    mem[2 + len] = 0x7E;
    net_buffer_t r = net_buffer_reader(mem.data(), mem.size());
    // One element more than the capacity keeps the pointer non-null at capacity 0, so that case
    // differs from the missing destination.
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
    // 127 letters and the terminator fill the 128 bytes; the position is 2 + 127 = 129.
    read_result_t fits = read_field(127, 128);
    EXPECT_EQ(fits.result, 127);
    EXPECT_EQ(fits.text, std::string(127, 'x'));
    EXPECT_TRUE(fits.ok);
    EXPECT_EQ(fits.position, 129u);

    // Here the bytes are present and only the destination is too small, so the position moves
    // although the read fails, unlike a read past the end.
    read_result_t too_long = read_field(128, 128);
    EXPECT_EQ(too_long.result, 0);
    EXPECT_EQ(too_long.text, "");
    EXPECT_FALSE(too_long.ok);
    EXPECT_EQ(too_long.position, 130u); // the text was skipped

    // A capacity of 1 has room for the terminator alone, which is enough for an empty string.
    read_result_t empty = read_field(0, 1);
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.text, "");
    EXPECT_TRUE(empty.ok);
}

TEST(NetBuffer, ReadStringWithoutDestinationSkipsAndReturnsLength)
{
    // Without a destination the capacity is no limit; the field is stepped over, 2 + 40 = 42
    // bytes.
    read_result_t null_dest = read_field(40, 128, false);
    EXPECT_EQ(null_dest.result, 40);
    EXPECT_TRUE(null_dest.ok);
    EXPECT_EQ(null_dest.position, 42u);

    // Capacity 0 counts as having no destination, not as a destination that is too small, so the
    // buffer stays good.
    read_result_t zero_cap = read_field(40, 0);
    EXPECT_EQ(zero_cap.result, 40);
    EXPECT_TRUE(zero_cap.ok);
    EXPECT_EQ(zero_cap.position, 42u);
}

TEST(NetBuffer, ReadStringShorterThanItsLengthFails)
{
    // The length field promises five bytes and three follow.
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
    // Fills the memory to the last byte, so the single byte after it must fail.
    net_buffer_write_bytes(&w, "abcd", 4);
    EXPECT_TRUE(net_buffer_ok(&w));
    EXPECT_EQ(memcmp(mem, "abcd", 4), 0);
    net_buffer_write_bytes(&w, "e", 1);
    EXPECT_FALSE(net_buffer_ok(&w));

    net_buffer_t w2 = net_buffer_writer(mem, sizeof mem);
    // NULL is accepted with a size of 0 only; here four bytes are free and the call still fails
    // the buffer.
    net_buffer_write_bytes(&w2, nullptr, 1);
    EXPECT_FALSE(net_buffer_ok(&w2));

    net_buffer_t r = net_buffer_reader(mem, sizeof mem);
    // One byte larger than the source, so the five-byte request below stays inside out even if the
    // reader let it through.
    uint8_t out[5] = {};
    net_buffer_read_bytes(&r, out, 0);
    net_buffer_read_bytes(&r, out, 4);
    EXPECT_TRUE(net_buffer_ok(&r));
    EXPECT_EQ(memcmp(out, "abcd", 4), 0);
    EXPECT_EQ(net_buffer_remaining_get(&r), 0u);

    // Each refusal needs a fresh reader, since the sticky failure of one would hide the cause of
    // the next.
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

    // Bounded by what was written and not by the array, so a remainder of 0 at the end proves that
    // the reads took exactly the written bytes, and the uninitialised rest stays out of reach.
    net_buffer_t r = net_buffer_reader(mem, w.position);
    char name[32];
    uint8_t tail[2];
    EXPECT_EQ(net_buffer_read_u8(&r), 200);
    EXPECT_EQ(net_buffer_read_string(&r, name, sizeof name), 10);
    EXPECT_STREQ(name, "base:stone");
    EXPECT_EQ(net_buffer_read_u16(&r), 65535);
    // -0.25 is a power of two and exact in binary, so plain equality is right.
    EXPECT_EQ(net_buffer_read_float(&r), -0.25f);
    EXPECT_EQ(net_buffer_read_u32(&r), 0xFFFFFFFFu);
    net_buffer_read_bytes(&r, tail, 2);
    EXPECT_EQ(tail[1], 2);
    EXPECT_TRUE(net_buffer_ok(&r));
    EXPECT_EQ(net_buffer_remaining_get(&r), 0u);
}

} // namespace

namespace {

TEST(NetBufferWide, U64I32AndDoubleAreLittleEndian)
{
    uint8_t mem[24];
    net_buffer_t w;
    // The buffer is an uninitialised local, so the init call has to set every field that later
    // calls rely on.
    net_buffer_write_init(&w, mem, sizeof mem);
    net_buffer_write_u64(&w, 0x0102030405060708ull);
    net_buffer_write_i32(&w, -2);
    net_buffer_write_double(&w, 1.5);
    net_buffer_write_u32(&w, 0x01020304); // three bytes would be too few: this fits exactly
    ASSERT_TRUE(net_buffer_ok(&w));
    // -2 is 0xFFFFFFFE, so FE comes first; 1.5 as a double is 0x3FF8000000000000, six zero bytes
    // and then F8, 3F. The parts add up to 8 + 4 + 8 + 4 = 24.
    const uint8_t expect[24] = {8, 7, 6, 5, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF,
                                0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(mem, expect, sizeof mem));

    net_buffer_t r;
    net_buffer_read_init(&r, mem, sizeof mem);
    EXPECT_EQ(net_buffer_read_u64(&r), 0x0102030405060708ull);
    EXPECT_EQ(net_buffer_read_i32(&r), -2);
    EXPECT_EQ(net_buffer_read_double(&r), 1.5);
    EXPECT_EQ(net_buffer_read_u32(&r), 0x01020304u);
    EXPECT_TRUE(net_buffer_ok(&r));
    EXPECT_EQ(net_buffer_read_u64(&r), 0u); // nothing left
    EXPECT_FALSE(net_buffer_ok(&r));

    net_buffer_write_init(nullptr, mem, 4); // ignored
    // One byte short of a u64: nothing is written and the position stays 0.
    net_buffer_t shortw = net_buffer_writer(mem, 7);
    net_buffer_write_u64(&shortw, 1);
    EXPECT_FALSE(net_buffer_ok(&shortw));
    EXPECT_EQ(shortw.position, 0u);
}

// A 64-byte record: the strict reader takes 63 bytes and refuses 64; the
// truncating one keeps 63 of 64 and reports 64.
TEST(NetBufferWide, StrictAndTruncatingReadersIntoA64ByteRecord)
{
    struct case_t {
        size_t length;
        bool truncating;
        bool ok;
        // Length as sent, not as stored: 200 bytes cut to fit still report 200, so a caller sees
        // the cut when the result reaches the capacity.
        uint16_t result;
        size_t kept;
    };
    const case_t cases[] = {
        {63, false, true, 63, 63}, {64, false, false, 0, 0},  {63, true, true, 63, 63},
        {64, true, true, 64, 63},  {200, true, true, 200, 63}, {0, true, true, 0, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.truncating ? " truncating" : " strict"));
        std::vector<uint8_t> mem(2 + c.length + 1, 'x');
        mem[0] = (uint8_t)c.length;
        mem[1] = (uint8_t)(c.length >> 8);
        mem.back() = 0x5A; // the byte after the string
        char record[64];
        // The fill holds no NUL, so the strlen below finds its end only if the reader terminated
        // the record.
        memset(record, '?', sizeof record);
        net_buffer_t r = net_buffer_reader(mem.data(), mem.size());
        uint16_t got = c.truncating ? net_buffer_read_text(&r, record, sizeof record)
                                    : net_buffer_read_string(&r, record, sizeof record);
        EXPECT_EQ(net_buffer_ok(&r), c.ok);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(strlen(record), c.kept);
        // The marker is worth reading on a good buffer only; after the strict refusal any read
        // would give 0.
        if (c.ok) {
            EXPECT_EQ(net_buffer_read_u8(&r), 0x5A); // the whole string was skipped
        }
    }
    // A length past the end fails the truncating reader too.
    const uint8_t cut[] = {10, 0, 'a', 'b'};
    char record[64];
    net_buffer_t r = net_buffer_reader(cut, sizeof cut);
    EXPECT_EQ(net_buffer_read_text(&r, record, sizeof record), 0);
    EXPECT_FALSE(net_buffer_ok(&r));
    EXPECT_STREQ(record, "");
}

TEST(NetBufferWide, BlobOfExactlyMaxPassesAndOneMoreIsRefusedBothWays)
{
    std::string text(100, 'b');
    std::vector<uint8_t> mem(200);
    net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
    // The last argument is the most the blob may hold, not its size, which comes from the string.
    // A four-byte length precedes the text, hence 104.
    net_buffer_write_blob(&w, text.c_str(), 100);
    ASSERT_TRUE(net_buffer_ok(&w));
    EXPECT_EQ(w.position, 104u);
    EXPECT_EQ(mem[0], 100);

    net_buffer_t over = net_buffer_writer(mem.data(), mem.size());
    net_buffer_write_blob(&over, text.c_str(), 99);
    EXPECT_FALSE(net_buffer_ok(&over));
    EXPECT_EQ(over.position, 0u);

    net_buffer_t r = net_buffer_reader(mem.data(), 104);
    // The copy is NUL-terminated and belongs to the caller, who returns it through mem_free.
    char *back = net_buffer_read_blob_alloc(&r, 100);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), text);
    mem_free(back);

    // The same bytes with a limit one lower: the reader applies its own maximum, whatever the
    // writer allowed.
    net_buffer_t r99 = net_buffer_reader(mem.data(), 104);
    EXPECT_EQ(net_buffer_read_blob_alloc(&r99, 99), nullptr);
    EXPECT_FALSE(net_buffer_ok(&r99));

    // NULL is the empty blob and reads back as an allocated "".
    net_buffer_t e = net_buffer_writer(mem.data(), mem.size());
    net_buffer_write_blob(&e, nullptr, 0);
    net_buffer_t er = net_buffer_reader(mem.data(), e.position);
    // An empty blob still yields memory to free, which keeps nullptr free to mean failure.
    char *empty = net_buffer_read_blob_alloc(&er, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    mem_free(empty);
}

TEST(NetBufferWide, AllocReadersRefuseLengthsPastTheEndBeforeAllocating)
{
    // A 4 GiB blob announced in 4 bytes must fail without trying to allocate it.
    const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 'a'};
    net_buffer_t r = net_buffer_reader(huge, sizeof huge);
    // The limit equals the announced length, so it cannot be what refuses; the one byte left in
    // the buffer has to be.
    EXPECT_EQ(net_buffer_read_blob_alloc(&r, 0xFFFFFFFFull), nullptr);
    EXPECT_FALSE(net_buffer_ok(&r));

    // The first string is whole and reads normally, which shows that the second fails on its own
    // length.
    const uint8_t str[] = {3, 0, 'a', 'b', 'c', 2, 0, 'z'};
    net_buffer_t s = net_buffer_reader(str, sizeof str);
    char *abc = net_buffer_read_string_alloc(&s);
    ASSERT_NE(abc, nullptr);
    EXPECT_STREQ(abc, "abc");
    mem_free(abc);
    EXPECT_EQ(net_buffer_read_string_alloc(&s), nullptr); // says 2, holds 1
    EXPECT_FALSE(net_buffer_ok(&s));
}

// A text with a NUL inside ends at the NUL and leaves nothing of its tail in
// the record, so records decoded from equal texts are equal byte for byte.
TEST(NetBufferWide, TextEndsAtAnEmbeddedNul)
{
    const uint8_t bytes[] = {5, 0, 'a', 0, 'b', 'c', 'd'};
    for (int truncating = 0; truncating < 2; truncating++) {
        char record[8];
        // The fill shows which bytes of the record the reader touched.
        memset(record, '?', sizeof record);
        net_buffer_t r = net_buffer_reader(bytes, sizeof bytes);
        uint16_t n = truncating ? net_buffer_read_text(&r, record, sizeof record)
                                : net_buffer_read_string(&r, record, sizeof record);
        // The result is the length from the wire, 5, though strlen of the record is 1.
        EXPECT_EQ(n, 5);
        EXPECT_TRUE(net_buffer_ok(&r));
        // Bytes 1 to 4 are cleared and byte 5 is the terminator; bytes 6 and 7 lie past the
        // announced length and keep what the caller had there.
        const char expect[8] = {'a', 0, 0, 0, 0, 0, '?', '?'};
        EXPECT_EQ(0, memcmp(record, expect, sizeof record)) << truncating;
    }
}

} // namespace
