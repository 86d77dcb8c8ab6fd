// Shipped models: the client's asset folder loaded through the real asset
// store and content registries; every block, shape and item model it names
// bakes drawable, and each shape's model is made of its collision boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/items.h"
#include "content/registries.h"
#include "content/shapes.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "render/mesh/model_bake.h"
#include "tests/support/world_content_fixture.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// Setup and teardown run once for the suite, so the tests share the loaded registries, while each
// baked model lives for one turn of a loop.
class ShippedModels : public testing::Test {
protected:
    // The folder goes into the store before the registries start, since they are built from what
    // it holds. A failing ASSERT leaves this function at once, so later steps do not run on a
    // half-built state.
    static void SetUpTestSuite()
    {
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(MAPLORN_BASE_CLIENT_ASSETS_DIR));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
    }

    // Takes things down in the reverse order of the setup: registries, locale, then the asset
    // store that came first.
    static void TearDownTestSuite()
    {
        registries_shutdown(registries_instance_get());
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        events_flush();
    }
};

TEST_F(ShippedModels, EveryBlockWithALookBakesDrawable)
{
    uint32_t modeled = 0, cubes = 0;
    uint32_t slots = registry_slot_count(blocks_registry_get());
    // With an empty registry the loop below would pass without baking anything.
    ASSERT_GT(slots, 1u);
    for (uint32_t id = 0; id < slots; id++) {
        const block_def_t *def = blocks_def_by_id((uint16_t)id);
        if (!def)
            continue;
        // A modeled block counts even without a texture, since its model can name its own. Another
        // block counts when it or one of its three phases has a texture; the rest have nothing to
        // draw and are skipped.
        bool has_look = def->kind == BLOCK_KIND_MODELED || def->texture || def->state_solid.texture ||
                        def->state_liquid.texture || def->state_gas.texture;
        if (!has_look)
            continue;
        model_baked_t m = {};
        EXPECT_TRUE(model_bake(def, &m)) << def->id;
        EXPECT_EQ(m.drawable, 1) << def->id;
        EXPECT_GT(m.quad_count, 0u) << def->id;
        // Alternates hang off m, so the one free below releases them too.
        model_bake_alternates(def, &m);
        (def->kind == BLOCK_KIND_MODELED ? modeled : cubes)++;
        model_baked_free(&m);
    }
    EXPECT_GE(modeled, 1u) << "the chest";
    EXPECT_GE(cubes, 5u);
}

// Boxes as {min, max} rounded to sixteenths, sorted.
typedef std::array<int, 6> box16_t;

// Reads the boxes from the collected JSON and not from baked quads, since baking drops faces that
// two boxes share. A model without elements gives an empty list.
std::vector<box16_t> model_boxes(const char *model_id)
{
    model_vars_t vars = {};
    model_chain_t chain;
    _model_collect(model_id, &vars, &chain);
    std::vector<box16_t> out;
    for (uint32_t i = 0; chain.elements && i < chain.element_count; i++) {
        const json_value_t &e = (*chain.elements)[i];
        box16_t b;
        for (int k = 0; k < 3; k++) {
            b[k] = e["from"][k].GetInt();
            b[3 + k] = e["to"][k].GetInt();
        }
        out.push_back(b);
    }
    // Both lists are sorted before they are compared, so the order of boxes in the files does not
    // matter.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(ShippedModels, EveryShapeModelBakesAndIsItsCollisionBoxes)
{
    uint32_t baked = 0;
    uint32_t slots = registry_slot_count(shapes_registry_get());
    for (uint32_t id = 1; id < slots; id++) {
        const shape_def_t *def = shapes_def_by_id(id);
        if (!def || !def->model)
            continue;
        model_baked_t m = {};
        EXPECT_TRUE(model_bake_shape(def->model, def->volume, &m)) << def->id;
        EXPECT_EQ(m.drawable, 1) << def->id;
        EXPECT_EQ(m.full_cube, 0) << def->id;
        model_baked_free(&m);
        std::vector<box16_t> collision;
        for (uint32_t i = 0; i < def->box_count; i++) {
            box16_t b;
            for (int k = 0; k < 3; k++) {
                // Collision boxes are in cell units and model files in sixteenths: 0.5 * 16 = 8.
                // Rounding keeps a value a hair under 8 from being cut to 7.
                b[k] = (int)std::lround(def->boxes[i].min[k] * 16);
                b[3 + k] = (int)std::lround(def->boxes[i].max[k] * 16);
            }
            collision.push_back(b);
        }
        std::sort(collision.begin(), collision.end());
        EXPECT_EQ(model_boxes(def->model), collision) << def->id;
        baked++;
    }
    // An exact count, so a shape that gains or loses a model must be entered here.
    EXPECT_EQ(baked, 4u) << "slab, stairs, post and pane";
}

TEST_F(ShippedModels, EveryItemModelBakesDrawable)
{
    uint32_t baked = 0;
    uint32_t slots = registry_slot_count(items_registry_get());
    for (uint32_t id = 1; id < slots; id++) {
        const item_def_t *def = items_def_by_id((uint16_t)id);
        if (!def || !def->model)
            continue;
        model_baked_t m = {};
        EXPECT_TRUE(model_bake_item(def->model, def->texture, &m)) << def->id;
        EXPECT_EQ(m.drawable, 1) << def->id;
        // Fatal, because the next line reads quads[0].
        ASSERT_GT(m.quad_count, 0u) << def->id;
        EXPECT_NE(m.quads[0].texture, nullptr) << def->id << ": the item's texture is the model's \"all\"";
        model_baked_free(&m);
        baked++;
    }
    EXPECT_GE(baked, 1u) << "the sticks";
}

} // namespace
