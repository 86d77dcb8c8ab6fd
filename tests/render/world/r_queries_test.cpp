// Renderer queries over a client session in game without a device: block
// light at a cell from the chunks around it, cached per cell and chunk
// revision.
#include <gtest/gtest.h>

#include "render/mesh/model_tables.h"
#include "render/world/r_mesh_jobs.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "tests/client/control/control_fixture.h"
#include "tests/support/world_content_fixture.h"
#include "content/blocks.h"
#include "world/chunk_store.h"

namespace {

testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class BlockLight : public control_session_test_t {
protected:
    uint16_t lamp = 0;
    void SetUp() override
    {
        content.write("base/blocks/test_lamp.json",
                      R"({"properties": {"luminosity_intensity": 1, "luminosity_color": "#f80"}})");
        control_session_test_t::SetUp();
        ASSERT_TRUE(blocks_id_find("base:test_lamp", &lamp));
        load(1, 0, 0);
        ASSERT_TRUE(r_baked_build());
        ASSERT_TRUE(r_shapes_baked_build());
        const r_mesh_tables_t tables = {g_model_tables.blocks, g_model_tables.block_count, g_model_tables.shapes,
                                        g_model_tables.shape_count, nullptr, nullptr, nullptr, 0};
        r_mesh_tables_set(&tables);
        r_block_light_reset();
        g_renderer.session_running.store(1);
    }
    void TearDown() override
    {
        g_renderer.session_running.store(0);
        r_block_light_reset();
        r_mesh_tables_set(nullptr);
        r_shapes_baked_destroy();
        r_baked_destroy();
        control_session_test_t::TearDown();
    }
    void set(int32_t x, int32_t y, int32_t z, uint16_t block)
    {
        chunk_store_edit_lock(store);
        chunk_store_block_set(store, x, y, z, block ? block_word_make(block, 0, 0, 0, 0) : 0);
        chunk_store_edit_unlock(store);
        chunk_store_publish_stale(store);
    }
};

TEST_F(BlockLight, SameCellComesFromTheCacheUntilItsOwnChunkChanges)
{
    set(10, 10, 10, lamp);
    uint8_t rgb[3] = {}, sky = 99;
    uint64_t before = r_block_light_computes();
    ASSERT_TRUE(renderer_block_light_get(11, 10, 10, rgb, &sky));
    EXPECT_GT(rgb[0] + rgb[1] + rgb[2], 0) << "next to a lamp";
    uint8_t again[3] = {};
    ASSERT_TRUE(renderer_block_light_get(11, 10, 10, again, nullptr));
    EXPECT_EQ(memcmp(rgb, again, 3), 0);
    EXPECT_EQ(r_block_light_computes(), before + 1) << "the same cell is answered from the cache";

    set(70, 10, 10, content.ids.stone); // the neighbouring chunk
    ASSERT_TRUE(renderer_block_light_get(11, 10, 10, again, nullptr));
    EXPECT_EQ(r_block_light_computes(), before + 1) << "a neighbour's edit keeps the cache";

    set(10, 10, 10, content.ids.stone); // the lamp becomes stone
    ASSERT_TRUE(renderer_block_light_get(11, 10, 10, again, nullptr));
    EXPECT_EQ(r_block_light_computes(), before + 2);
    EXPECT_EQ(again[0] + again[1] + again[2], 0) << "the lamp is gone";

    ASSERT_TRUE(renderer_block_light_get(12, 10, 10, again, nullptr));
    EXPECT_EQ(r_block_light_computes(), before + 3) << "another cell";
}

TEST_F(BlockLight, NoAnswerWithoutSessionOrChunk)
{
    uint8_t rgb[3];
    EXPECT_FALSE(renderer_block_light_get(10, 500, 10, rgb, nullptr)) << "chunk not loaded";
    g_renderer.session_running.store(0);
    EXPECT_FALSE(renderer_block_light_get(10, 10, 10, rgb, nullptr));
}

} // namespace
