// One-shot compression: round trips, the exact-size rule and refused input.
#include "net/net_compress.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

// The generator has a fixed seed, so a given n yields the same bytes on every run. The base value
// moves through 0 to 4 in runs of 64 bytes, and about one byte in 64 gets a random amount added,
// wrapped to eight bits.
std::vector<uint8_t> sample(size_t n)
{
    // Compressible but not trivial: runs of a few values with noise.
    std::mt19937 gen(7);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)((i / 64) % 5 + (gen() % 64 == 0 ? gen() % 256 : 0));
    return v;
}

TEST(NetCompress, RoundTripsAtSeveralSizes)
{
    for (size_t n : {0u, 1u, 1000u, 262144u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> raw = sample(n);
        size_t packed = 0;
        // Empty input goes in as a null pointer and must still give a non-empty frame, which later
        // unpacks to a non-null buffer of zero bytes.
        uint8_t *z = net_compress_alloc(n ? raw.data() : nullptr, n, &packed);
        ASSERT_NE(z, nullptr);
        ASSERT_GT(packed, 0u);
        // The ratio is checked for the largest size alone: 262144 bytes must pack into fewer than
        // 65536. At 0 or 1 byte the frame itself outweighs the data.
        if (n == 262144) {
            EXPECT_LT(packed, n / 4);
        }
        size_t out_size = 123;
        uint8_t *back = net_decompress_alloc(z, packed, n, &out_size);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(out_size, n);
        EXPECT_EQ(0, n ? memcmp(back, raw.data(), n) : 0);
        mem_free(back);
        mem_free(z);
    }
}

TEST(NetCompress, DecompressionRefusesAnythingButTheExactSize)
{
    temp_dir_t dir;
    std::vector<uint8_t> raw = sample(5000);
    size_t packed = 0;
    uint8_t *z = net_compress_alloc(raw.data(), raw.size(), &packed);
    ASSERT_NE(z, nullptr);
    std::vector<uint8_t> corrupt(z, z + packed);
    corrupt[0] ^= 0xFF; // the frame's magic
    struct case_t {
        const char *what;
        const void *data;
        size_t size;
        size_t expected;
        const char *warning; // nullptr: refused without a line
    };
    // The frame holds 5000 bytes, so an expected size of 4999 fails just as 5001 does: a larger
    // buffer is no excuse for a mismatch.
    const case_t cases[] = {
        {"one byte short", z, packed, 4999, "Decompression failed: size mismatch"},
        {"one byte long", z, packed, 5001, "Decompression failed: size mismatch"},
        {"corrupt", corrupt.data(), corrupt.size(), 5000, "Decompression failed: "},
        {"cut short", z, packed / 2, 5000, "Decompression failed: "},
        {"empty", z, 0, 5000, nullptr},
        {"null", nullptr, 10, 5000, nullptr},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        stderr_capture_t cap(dir.file("log.txt"));
        // Preset to a non-zero value, so the check for 0 below proves that a refusal writes the
        // size and doesn't just leave it alone.
        size_t out_size = 77;
        EXPECT_EQ(net_decompress_alloc(c.data, c.size, c.expected, &out_size), nullptr);
        EXPECT_EQ(out_size, 0u);
        if (c.warning) {
            EXPECT_TRUE(cap.has("[NetCompress] ") && cap.has(c.warning)) << cap.text();
        } else {
            EXPECT_EQ(cap.text(), "");
        }
    }
    mem_free(z);
}

TEST(NetCompress, NullDataWithASizeIsRefused)
{
    size_t packed = 5;
    EXPECT_EQ(net_compress_alloc(nullptr, 10, &packed), nullptr);
    EXPECT_EQ(packed, 0u);
}

} // namespace
