// Chunk index packing: every vector form writes and reads the same LSB-first
// stream, bit for bit, as a one-bit-at-a-time reference, at every width.
#include "world/chunk_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "world/chunk.h"

namespace {

// The stream the slow way: bit b of index i lands at stream bit i * width + b.
std::vector<uint8_t> reference_pack(const std::vector<uint16_t> &indices, uint32_t width) {
    std::vector<uint8_t> out(width * 32768, 0);
    for (uint32_t i = 0; i < CHUNK_CELLS; i++)
        for (uint32_t b = 0; b < width; b++)
            if ((indices[i] >> b) & 1) out[(i * width + b) / 8] |= (uint8_t)(1u << ((i * width + b) % 8));
    return out;
}

std::vector<uint16_t> reference_unpack(const std::vector<uint8_t> &bits, uint32_t width) {
    std::vector<uint16_t> out(CHUNK_CELLS, 0);
    for (uint32_t i = 0; i < CHUNK_CELLS; i++)
        for (uint32_t b = 0; b < width; b++)
            if ((bits[(i * width + b) / 8] >> ((i * width + b) % 8)) & 1) out[i] |= (uint16_t)(1u << b);
    return out;
}

class ChunkPackForms : public testing::TestWithParam<uint32_t> {
protected:
    uint32_t previous = 0;
    void SetUp() override { previous = ck_indices_form_cap(GetParam()); }
    void TearDown() override { ck_indices_form_cap(previous); }
};

// Indices carry bits above the width (only the low ones are packed), and the
// output starts as garbage so a byte left unwritten shows.
TEST_P(ChunkPackForms, PackMatchesTheReferenceAtEveryWidth) {
    std::mt19937 rng(11 + GetParam());
    std::vector<uint16_t> indices(CHUNK_CELLS);
    for (uint32_t width = 1; width <= 16; width++) {
        for (uint16_t &v : indices) v = (uint16_t)rng();
        std::vector<uint8_t> packed(width * 32768, 0xa5);
        ck_indices_pack(indices.data(), width, packed.data());
        ASSERT_EQ(packed, reference_pack(indices, width)) << "width " << width << " form " << ck_indices_form();
    }
}

// Random streams, plus sparse ones whose largest index sits in the last cell.
TEST_P(ChunkPackForms, UnpackMatchesTheReferenceAndFindsTheLargest) {
    std::mt19937 rng(23 + GetParam());
    std::vector<uint16_t> back(CHUNK_CELLS, 0x5a5a);
    for (uint32_t width = 1; width <= 16; width++) {
        std::vector<uint8_t> bits(width * 32768);
        for (uint8_t &b : bits) b = (uint8_t)rng();
        std::vector<uint16_t> expected = reference_unpack(bits, width);
        uint16_t largest = ck_indices_unpack(bits.data(), width, back.data());
        ASSERT_EQ(back, expected) << "width " << width << " form " << ck_indices_form();
        EXPECT_EQ(largest, *std::max_element(expected.begin(), expected.end())) << "width " << width;

        std::vector<uint16_t> sparse(CHUNK_CELLS, 0);
        sparse[CHUNK_CELL_MAX] = (uint16_t)((1u << width) - 1);
        sparse[CHUNK_CELLS / 2] = 1;
        std::vector<uint8_t> packed = reference_pack(sparse, width);
        EXPECT_EQ(ck_indices_unpack(packed.data(), width, back.data()), sparse[CHUNK_CELL_MAX]) << "width " << width;
        ASSERT_EQ(back, sparse) << "width " << width;
        std::vector<uint8_t> zeros(width * 32768, 0);
        EXPECT_EQ(ck_indices_unpack(zeros.data(), width, back.data()), 0) << "width " << width;
    }
}

std::string form_name(const testing::TestParamInfo<uint32_t> &info) {
    static const char *const names[] = {"Sse2", "Avx2", "Avx512"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EveryForm, ChunkPackForms, testing::Values(CK_PACK_SSE2, CK_PACK_AVX2, CK_PACK_AVX512),
                         form_name);

TEST(ChunkPack, WidthsOutsideTheFormatWriteNothingAndReadZeros) {
    std::vector<uint16_t> indices(CHUNK_CELLS, 7);
    std::vector<uint8_t> out(17 * 32768, 0xa5);
    for (uint32_t width : {0u, 17u}) {
        ck_indices_pack(indices.data(), width, out.data());
        EXPECT_EQ(std::count(out.begin(), out.end(), 0xa5), (long)out.size()) << width;
        EXPECT_EQ(ck_indices_unpack(out.data(), width, indices.data()), 0) << width;
        EXPECT_EQ(std::count(indices.begin(), indices.end(), 0), (long)CHUNK_CELLS) << width;
    }
}

} // namespace
