/*
 * Tests the seeded random number generator and the making, printing, parsing and comparing of
 * 16-byte ids. The generator keeps its whole state in a variable owned by the caller, so the tests
 * can replay a sequence or check that a call drew nothing. The id tests mostly work on text, which
 * _format produces, and on the raw bytes where the time fields matter. Uniqueness is checked by
 * collecting the texts in a set, on one thread and across several.
 */
#include "engine/ids.h"
#include "engine/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

// 36 characters and the terminator make 37. The buffer is filled with 'x' first, so a terminator
// can only come from uuid_format.
static std::string _format(const uuid_t &id)
{
    char text[37];
    memset(text, 'x', sizeof(text));
    uuid_format(&id, text);
    return std::string(text);
}

TEST(SplitMix, SeedZeroGivesPublishedSequence)
{
    uint64_t state = 0;
    EXPECT_EQ(rand_next_u64(&state), 0xe220a8397b1dcdafull);
    // A call adds a fixed step to the state and mixes the sum into the result. From seed 0 the
    // state after one call is therefore the step itself.
    EXPECT_EQ(state, 0x9e3779b97f4a7c15ull);
    EXPECT_EQ(rand_next_u64(&state), 0x6e789e6aa1b965f4ull);
    EXPECT_EQ(rand_next_u64(&state), 0x06c45d188009454full);
}

TEST(SplitMix, SameSeedSameNumbers)
{
    // Two separate states with equal seeds. Mixing two kinds of calls also checks that they
    // advance the state alike.
    uint64_t a = 12345, b = 12345;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(rand_range_i32(&a, -1000, 1000), rand_range_i32(&b, -1000, 1000));
        EXPECT_EQ(rand_next_float(&a), rand_next_float(&b));
    }
}

TEST(SplitMix, RangesStayInsideBounds)
{
    uint64_t state = 7;
    // Both bounds are inclusive. With seven possible values, 2000 draws are ample to meet each
    // end, and the fixed seed makes the outcome repeatable.
    bool seen_lo = false, seen_hi = false;
    for (int i = 0; i < 2000; ++i) {
        int32_t v = rand_range_i32(&state, -3, 3);
        ASSERT_GE(v, -3);
        ASSERT_LE(v, 3);
        seen_lo |= v == -3;
        seen_hi |= v == 3;
        uint32_t u = rand_range_u32(&state, 10, 12);
        ASSERT_GE(u, 10u);
        ASSERT_LE(u, 12u);
        float f = rand_next_float(&state);
        ASSERT_GE(f, 0.0f);
        // Unlike the integer ranges, the float range excludes its upper end.
        ASSERT_LT(f, 1.0f);
    }
    EXPECT_TRUE(seen_lo && seen_hi);
}

TEST(SplitMix, EmptyOrReversedRangeReturnsLoWithoutAdvancing)
{
    uint64_t state = 99;
    EXPECT_EQ(rand_range_i32(&state, 5, 5), 5);
    EXPECT_EQ(rand_range_i32(&state, 4, -4), 4);
    EXPECT_EQ(rand_range_u32(&state, 9, 2), 9u);
    // None of the three calls may draw a number, so the state is still the seed.
    EXPECT_EQ(state, 99u);
}

TEST(SplitMix, FullRangesAreAllowed)
{
    uint64_t state = 0, copy = 0;
    uint64_t raw = rand_next_u64(&copy);
    // The range holds 2^32 values, a count that wraps to 0 in 32 bits, so it needs 64-bit
    // arithmetic. The first raw number for seed 0 ends in 0x7b1dcdaf, and that is the result here.
    EXPECT_EQ(rand_range_u32(&state, 0, UINT32_MAX), (uint32_t)raw);
    state = 0;
    // The remainder is added to the lower bound in 64 bits, since it may not fit an int32_t. Here
    // 0x7b1dcdaf above INT32_MIN gives -81932881.
    EXPECT_EQ(rand_range_i32(&state, INT32_MIN, INT32_MAX), (int32_t)((int64_t)INT32_MIN + (int64_t)(raw % (1ull << 32))));
}

TEST(Uuid, V4HasVersionAndVariantAndIsUnique)
{
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        uuid_t id;
        uuid_v4_generate(&id);
        std::string text = _format(id);
        // Character 14 is the first digit of the third group (8 + 1 + 4 + 1) and holds the
        // version. Character 19 opens the fourth group; its top two bits are 10, which leaves 8,
        // 9, a or b.
        ASSERT_EQ(text[14], '4') << text;
        ASSERT_TRUE(strchr("89ab", text[19]) != nullptr) << text;
        ASSERT_TRUE(seen.insert(text).second) << "duplicate " << text;
    }
}

TEST(Uuid, V4FromManyThreadsIsUnique)
{
    const int threads = 4, per_thread = 500;
    // The outer vector has its full size before the threads start, and each thread appends only to
    // its own inner list, so no lock is needed.
    std::vector<std::vector<std::string>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&results, t] {
            for (int i = 0; i < per_thread; ++i) {
                uuid_t id;
                uuid_v4_generate(&id);
                results[t].push_back(_format(id));
            }
        });
    for (auto &w : workers)
        w.join();
    std::set<std::string> all;
    for (auto &list : results)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), (size_t)(threads * per_thread));
}

// Rebuilds the 60-bit time from its big-endian pieces: bytes 0-3 are the low 32 bits, 4-5 the next
// 16 and 6-7 the top 12. The mask drops the version, which shares byte 6 with the time.
static uint64_t _v1_time(const uuid_t &id)
{
    const uint8_t *b = id.bytes;
    uint64_t low = (uint64_t)b[0] << 24 | (uint64_t)b[1] << 16 | (uint64_t)b[2] << 8 | b[3];
    uint64_t mid = (uint64_t)b[4] << 8 | b[5];
    uint64_t high = (uint64_t)(b[6] & 0x0f) << 8 | b[7];
    return high << 48 | mid << 32 | low;
}

TEST(Uuid, V1CarriesTimeVersionVariantAndOneMulticastNode)
{
    // Taken before and after the two ids, so the time inside each must lie between these readings.
    uint64_t before = time_unix_ms_get();
    uuid_t a, b;
    uuid_v1_generate(&a);
    uuid_v1_generate(&b);
    uint64_t after = time_unix_ms_get();
    for (const uuid_t *id : {&a, &b}) {
        EXPECT_EQ(id->bytes[6] >> 4, 1);
        EXPECT_EQ(id->bytes[8] & 0xc0, 0x80);
        // The lowest bit of the first node byte marks a multicast address, which keeps a made-up
        // node apart from real network card addresses.
        EXPECT_EQ(id->bytes[10] & 0x01, 1);
        // The id counts in units of 100 ns from another starting point. The subtraction and the
        // division by 10000 turn that into Unix milliseconds, comparable with the clock readings.
        uint64_t ms = (_v1_time(*id) - 0x01b21dd213814000ull) / 10000;
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, after);
    }
    // Same node for the whole process, different time fields even within one
    // millisecond, thanks to the counter.
    EXPECT_EQ(memcmp(a.bytes + 8, b.bytes + 8, 8), 0);
    EXPECT_NE(_v1_time(a), _v1_time(b));
}

TEST(Uuid, FormatParseRoundTrip)
{
    uuid_t id;
    // Gives sixteen different bytes: 3, 20 (0x14), 37 (0x25) and so on, until the last, 258, wraps
    // to 0x02. Byte 6 becomes 0x69, so the round trip also shows that parsing accepts a version
    // digit of 6.
    for (int i = 0; i < 16; ++i)
        id.bytes[i] = (uint8_t)(i * 17 + 3);
    std::string text = _format(id);
    EXPECT_EQ(text, "03142536-4758-697a-8b9c-adbecfe0f102");
    uuid_t back;
    ASSERT_TRUE(uuid_parse(text.c_str(), &back));
    EXPECT_TRUE(uuid_equals(&id, &back));

    uuid_t upper;
    ASSERT_TRUE(uuid_parse("03142536-4758-697A-8B9C-ADBECFE0F102", &upper));
    EXPECT_TRUE(uuid_equals(&id, &upper));

    uuid_t random;
    uuid_v4_generate(&random);
    ASSERT_TRUE(uuid_parse(_format(random).c_str(), &back));
    EXPECT_TRUE(uuid_equals(&random, &back));
}

TEST(Uuid, ParseRejectsMalformedTextAndLeavesOutput)
{
    // Each text breaks one place a loose parser might miss. The sign and the trailing space at the
    // end of the list are characters that C number-reading functions may tolerate.
    const char *bad[] = {
        "",
        "03142536-4758-697a-8b9c-adbecfe0f10",   // 35 characters
        "03142536-4758-697a-8b9c-adbecfe0f1023", // 37 characters
        "03142536-4758x697a-8b9c-adbecfe0f102",  // no dash at 13
        "031425364758-697a-8b9c-adbecfe0f1023",  // no dash at 8
        "03142536-4758-697a-8b9c0adbecfe0f102",  // no dash at 23
        "0314253647586 97a8b9cadbecfe0f102aaa",  // dashes replaced
        "031425364758697a8b9cadbecfe0f102",      // 32 digits, no dashes
        "03142536-4758-697a-8b9c-adbecfe0f1g2",  // not hexadecimal
        "0314253--4758-697a-8b9c-adbecfe0f102",  // dash in a digit place
        "+3142536-4758-697a-8b9c-adbecfe0f102",
        "03142536-4758-697a-8b9c-adbecfe0f10 ",
    };
    for (const char *text : bad) {
        uuid_t out;
        // A known pattern shows whether a failed parse wrote anything, even the digits it had read
        // before reaching the fault.
        memset(&out, 0xaa, sizeof(out));
        EXPECT_FALSE(uuid_parse(text, &out)) << "'" << text << "'";
        for (uint8_t byte : out.bytes)
            ASSERT_EQ(byte, 0xaa) << "output written for '" << text << "'";
    }
    uuid_t out;
    EXPECT_FALSE(uuid_parse(nullptr, &out));
    EXPECT_FALSE(uuid_parse("03142536-4758-697a-8b9c-adbecfe0f102", nullptr));
}

TEST(Uuid, ZeroAndEquality)
{
    uuid_t zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_TRUE(uuid_is_zero(&zero));
    uuid_t one = zero;
    // Differs in the last byte only, so a comparison that stops early would miss it.
    one.bytes[15] = 1;
    EXPECT_FALSE(uuid_is_zero(&one));
    EXPECT_FALSE(uuid_equals(&zero, &one));
    EXPECT_TRUE(uuid_equals(&one, &one));
    EXPECT_EQ(_format(zero), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(uuid_format(nullptr, nullptr), nullptr);
}
