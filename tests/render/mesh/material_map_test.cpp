// The block material table the renderer builds is the map the mesher reads:
// one table, one type, and both readers agree on every entry, an entry past
// the materials reading as material 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "render/mesh/mesher.h"
#include "render/mesh/mesher_solid.h"
#include "render/world/r_materials.h"

namespace {

static_assert(R_MATERIALS_MAX == MESH_MATERIALS, "the renderer's materials are the mesher's streams");

TEST(MaterialMap, TheRenderersBlockTableReadsTheSameThroughTheMesher)
{
    // Blocks 1 to 3, three phases each: in range, at the edges and past them.
    std::vector<uint16_t> table = {7, 7, 7, 0, 1, 2, 31, 32, 40, 0x7FFF, 0x8000, 0xFFFF};
    const uint32_t expected[] = {0, 1, 2, 31, 0, 0, 0, 0, 0};
    const r_materials_t kept = g_materials;
    g_materials.block = table.data();
    g_materials.block_ids = 4;
    g_materials.default_material = 5;
    for (uint16_t block = 1; block <= 3; block++)
        for (uint8_t phase = 0; phase < 3; phase++) {
            const uint32_t i = (block - 1u) * 3u + phase;
            SCOPED_TRACE(testing::Message() << "entry " << table[i]);
            // The mesher takes the renderer's table as it is.
            EXPECT_EQ(ms_material_of(g_materials.block, block, phase), (int32_t)expected[i]);
            EXPECT_EQ(r_block_material(block, phase), expected[i]);
        }
    // Outside the table the renderer gives its default; the mesher never asks there.
    EXPECT_EQ(r_block_material(4, 0), 5u);
    EXPECT_EQ(r_block_material(1, 3), 5u);
    g_materials = kept;
}

} // namespace
