// Crafting and results: fitting stacks to crafts (split stacks, material
// references, competing ingredients, the eight-stack limit), craft order,
// duration factors, "_target" results, consumable rounding and the item
// screens' questions, over blocks, items and actions of a real asset folder.
#include "content/crafting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "content/blocks.h"
#include "content/items.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/support/log_env.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"

namespace {

::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

// Fixture giving each test a fresh asset folder, loaded registries and a log position. SetUp
// writes the JSON first and starts the registries afterwards; the tests then look up definitions
// and ids by name and pass them to the actions functions with hand-built stacks and contexts.
// Tests that add an action later must write it, reload and flush events before looking it up.
class Crafting : public ::testing::Test {
protected:
    // A failed ASSERT here returns from SetUp at once, and gtest then skips the test body but
    // still runs TearDown.
    void SetUp() override
    {
        // The hardness values feed the duration and condition tests. Stone is 3 as the block
        // worked on, iron is 2 as the tool's material, and oak is 2 to meet the exact range of
        // craft/wood_cond.
        dir.write("base/blocks/oak.json", R"({"properties": {"hardness": 2}})");
        dir.write("base/blocks/birch.json", R"({"properties": {"hardness": 2}})");
        dir.write("base/blocks/stone.json", R"({"properties": {"hardness": 3}})");
        dir.write("base/blocks/iron.json", R"({"properties": {"hardness": 2}})");
        dir.write("base/blocks/plain.json", R"({"item": false})");
        // Each member of the woods tag gives one variant, named by the template, a slash and the
        // material with its colon turned into a dot, such as base:planks/base.oak. There is no
        // item file for planks, so its items come from the block variants.
        dir.write("base/blocks/planks.json", R"({"variants": {"materials": "#base:woods"}})");
        dir.write("base/tags/blocks/woods.json", R"({"values": ["base:oak", "base:birch"]})");
        // Shares no member with the woods tag, so an oak board must fail a target that asks for a
        // hard material.
        dir.write("base/tags/blocks/hard.json", R"({"values": ["base:stone", "base:iron"]})");
        dir.write("base/items/board.json", R"({"variants": {"materials": "#base:woods"}})");
        dir.write("base/items/stick.json", R"({"variants": {"materials": "#base:woods"}})");
        // Three and four units per layer are chosen to differ in rounding: sixteen amounts divide
        // evenly by four but not by three.
        dir.write("base/items/dust.json", R"({"units_per_layer": 3})");
        dir.write("base/items/chunks.json", R"({"units_per_layer": 4})");
        // The material gives the axe iron's hardness for the duration test. Two components are
        // listed so that one can match a condition while the other does not; the shovel below has
        // a single component and no material.
        dir.write("base/items/axe.json", R"({"material": "base:iron", "components": {"tool": ["base:axe", "base:chop"]}})");
        dir.write("base/items/shovel.json", R"({"components": {"tool": ["base:shovel"]}})");
        // Holds the oak stick and not the birch one, so a tag target can be told apart from one
        // that names the stick template.
        dir.write("base/tags/items/sticks.json", R"({"values": ["base:stick/base.oak"]})");

        craft("craft/three_boards", R"([{"item": "base:board", "count": 3}])");
        // "_target1" counts from one: the stick must be of the same material as the boards, which
        // are the first target.
        craft("craft/table", R"([{"item": "base:board", "count": 2}, {"item": "base:stick", "material": "_target1"}])");
        // Both ingredients accept an oak board, but the first also accepts birch. The order in
        // which they are served therefore decides whether the craft fits.
        craft("craft/compete", R"([{"item": "base:board"}, {"item": "base:board/base.oak"}])");
        // These three crafts want the same single dust, so priority and conditions alone decide
        // which are offered and in what order. They are written with 3 before the default and 5
        // last, so file order cannot pass for priority order.
        craft("craft/p_hi", R"([{"item": "base:dust"}])", R"("priority": 3)");
        craft("craft/p_lo", R"([{"item": "base:dust"}])");
        craft("craft/p_cond", R"([{"item": "base:dust"}])",
              R"("priority": 5, "conditions": {"environment": {"temperature": {"min": 1000}}})");
        // Equal minimum and maximum make this an exact test for hardness 2, which oak meets and
        // stone would not.
        craft("craft/wood_cond", R"([{"item": "base:stick"}])",
              R"("conditions": {"target": {"hardness": {"min": 2, "max": 2}}})");
        write("using/chop", R"({"action_type": "x", "target": {"block": "base:stone"}, "base_duration": 2,
                                "duration_scale": {"target": {"hardness": 1}}})");
        // The cap limits the factor and not the seconds: stone's hardness of 3 is cut to 2 before
        // it multiplies the base duration.
        write("using/chop_capped", R"({"action_type": "x", "target": {"block": "base:stone"}, "base_duration": 2,
                                       "duration_scale": {"target": {"hardness": 1}, "max": 2}})");
        write("using/chop_tool", R"({"action_type": "x", "target": {"block": "base:stone"}, "base_duration": 2,
                                     "duration_scale": {"target": {"hardness": 1}, "tool": {"hardness": 1}},
                                     "conditions": {"tool": {"has_component": ["base:shovel", "base:chop"]}}})");
        write("using/plain", R"({"action_type": "x", "target": {"block": "base:stone"}, "base_duration": 2.5})");
        results("melting/dust", R"([{"item": "base:dust", "count": "per_layer"}])");
        results("melting/chunks", R"([{"item": "base:chunks", "count": "per_layer"}, {"block": "base:stone"}])");
        results("melting/both", R"([{"item": "base:chunks", "count": "per_layer"},
                                    {"item": "base:dust", "count": "per_layer"}])");
        // Names an item that is not registered, to cover a per-layer count with no layer size to
        // read.
        results("melting/missing", R"([{"item": "base:nothing", "count": "per_layer"}])");
        // The tests read these results by index and check that there are ten, so reordering or
        // inserting an entry shifts what each expectation means.
        results("melting/targets", R"([{"item": "_target"},
            {"block": "base:planks", "material": "_target"},
            {"item": "base:board", "material": "_target"},
            {"item": "base:board", "material": "base:birch"},
            {"block": "base:planks", "material": "base:stone"},
            {"item": "base:stick", "material": "base:stone"},
            {"item": "base:planks", "material": "_target"},
            {"item": "base:dust", "material": "_target"},
            {"block": "base:stone"},
            {"item": "base:dust", "count": 5}])");
        write("using/screens", R"({"action_type": "x", "targets": [{"block": "*"}, {"block": "#base:hard"},
            {"block": "base:planks"}, {"item": "base:dust"}]})");

        ASSERT_NE(api = assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
        // Events are flushed after each load or reload and before anything is looked up.
        events_flush();
        // Blocks come first, then items, then actions: block items and material variants build on
        // blocks, and actions refer to both. TearDown goes through them in reverse.
        ASSERT_TRUE(block_registry_init(registry_set_fixture()));
        ASSERT_TRUE(item_registry_init(registry_set_fixture()));
        ASSERT_TRUE(action_registry_init(registry_set_fixture()));
        // Taken last, so that new_log leaves out whatever the setup itself logged.
        mark = log_text().size();
    }
    void TearDown() override
    {
        action_registry_shutdown();
        item_registry_shutdown();
        block_registry_shutdown();
        registry_set_fixture_clear();
        assets_shutdown(api);
    }

    void write(const std::string &path, const std::string &json) { dir.write("base/actions/" + path + ".json", json); }
    void craft(const std::string &path, const std::string &targets, const std::string &extra = "")
    {
        write(path, R"({"action_type": "x", "targets": )" + targets + (extra.empty() ? "" : ", " + extra) + "}");
    }
    void results(const std::string &path, const std::string &list)
    {
        write(path, R"({"action_type": "x", "target": {"block": "base:stone"}, "results": )" + list + "}");
    }
    // The mark must not lie beyond the end of the log, or substr throws. Tests move it forward to
    // the current size just before the calls whose messages they check.
    std::string new_log() const { return log_text().substr(mark); }

    // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one. A wrong path is reported here, but the caller still receives
    // null.
    static const action_def_t *def(const char *path)
    {
        const action_def_t *found = actions_def_get((std::string("base:actions/") + path).c_str());
        EXPECT_NE(found, nullptr) << path;
        return found;
    }
    // An unknown name gives 0, which is why tests assert that the ids they depend on are non-zero
    // before using them.
    static uint16_t item(const char *name) { return items_id_get((std::string("base:") + name).c_str()); }
    static uint16_t block(const char *name) { return blocks_id_get((std::string("base:") + name).c_str()); }

    temp_dir_t dir;
    assets_api_t *api = nullptr;
    size_t mark = 0;
};

TEST_F(Crafting, OneIngredientSplitsOverStacks)
{
    uint16_t oak = item("board/base.oak"), birch = item("board/base.birch");
    ASSERT_TRUE(oak && birch);
    action_ctx_t ctx = {};
    // Neither stack holds the three boards needed. The birch stack is drained for two and the oak
    // stack supplies the one still missing.
    craft_stack_t stacks[2] = {{birch, 2}, {oak, 2}};
    craft_fit_t fit = {};
    ASSERT_TRUE(actions_craft_applies(def("craft/three_boards"), stacks, 2, &ctx, &fit));
    EXPECT_EQ(fit.take[0], 2u);
    EXPECT_EQ(fit.take[1], 1u);
    EXPECT_EQ(fit.chosen[0], birch) << "the first stack the ingredient took from";

    // Both stacks match, but one and one make two, which is short of three.
    craft_stack_t few[2] = {{birch, 1}, {oak, 1}};
    EXPECT_FALSE(actions_craft_applies(def("craft/three_boards"), few, 2, &ctx, &fit));
    craft_stack_t wrong[1] = {{item("dust"), 10}};
    // The fit may be null when the caller wants just the yes or no.
    EXPECT_FALSE(actions_craft_applies(def("craft/three_boards"), wrong, 1, &ctx, nullptr));
    EXPECT_FALSE(actions_craft_applies(def("craft/three_boards"), stacks, 0, &ctx, nullptr));
    EXPECT_FALSE(actions_craft_applies(def("using/chop"), stacks, 2, &ctx, nullptr)) << "not a craft";
}

TEST_F(Crafting, FailedConditionsLeaveTheFitUntouched)
{
    // Four dust cover the one needed, so temperature is the sole reason for the first refusal. 290
    // lies under the minimum of 1000 and 1200 lies over it.
    craft_stack_t stacks[1] = {{item("dust"), 4}};
    action_ctx_t ctx = {};
    ctx.environment_known = 1;
    ctx.temperature = 290;
    craft_fit_t fit = {};
    EXPECT_FALSE(actions_craft_applies(def("craft/p_cond"), stacks, 1, &ctx, &fit)) << "too cold";
    // The fit began zeroed and must stay so: a caller must not find stacks reserved for a craft
    // that was refused.
    EXPECT_EQ(fit.take[0], 0u);
    EXPECT_EQ(fit.chosen[0], 0);
    ctx.temperature = 1200;
    ASSERT_TRUE(actions_craft_applies(def("craft/p_cond"), stacks, 1, &ctx, &fit));
    EXPECT_EQ(fit.take[0], 1u);
    EXPECT_EQ(fit.chosen[0], item("dust"));
}

TEST_F(Crafting, MaterialReferenceIsFilledAfterItsTarget)
{
    uint16_t board_oak = item("board/base.oak"), stick_oak = item("stick/base.oak"),
             stick_birch = item("stick/base.birch");
    ASSERT_TRUE(board_oak && stick_oak && stick_birch);
    action_ctx_t ctx = {};
    // The reference is listed first among the stacks; it must still wait for the boards.
    craft_stack_t stacks[3] = {{stick_birch, 1}, {board_oak, 2}, {stick_oak, 1}};
    craft_fit_t fit = {};
    ASSERT_TRUE(actions_craft_applies(def("craft/table"), stacks, 3, &ctx, &fit));
    // take is indexed by stack, while chosen is indexed by ingredient. The oak stick is therefore
    // take[2] but chosen[1].
    EXPECT_EQ(fit.take[0], 0u) << "a birch stick is not made of oak";
    EXPECT_EQ(fit.take[1], 2u);
    EXPECT_EQ(fit.take[2], 1u);
    EXPECT_EQ(fit.chosen[0], board_oak);
    EXPECT_EQ(fit.chosen[1], stick_oak);

    // Five sticks are plenty in number, but the boards fix the material as oak and no oak stick is
    // offered.
    craft_stack_t birch_only[2] = {{stick_birch, 5}, {board_oak, 2}};
    EXPECT_FALSE(actions_craft_applies(def("craft/table"), birch_only, 2, &ctx, nullptr));
}

TEST_F(Crafting, IngredientWithFewerMatchingStacksIsServedFirst)
{
    uint16_t oak = item("board/base.oak"), birch = item("board/base.birch");
    action_ctx_t ctx = {};
    // The oak stack comes first on purpose. Served in listed order, the general ingredient would
    // take it and leave birch, which the oak-only ingredient cannot use, and the craft would fail.
    craft_stack_t stacks[2] = {{oak, 1}, {birch, 1}};
    craft_fit_t fit = {};
    ASSERT_TRUE(actions_craft_applies(def("craft/compete"), stacks, 2, &ctx, &fit));
    EXPECT_EQ(fit.chosen[0], birch) << "the general ingredient leaves the oak board to the specific one";
    EXPECT_EQ(fit.chosen[1], oak);
}

TEST_F(Crafting, OnlyEightStacksAreOffered)
{
    uint16_t oak = item("board/base.oak"), dust = item("dust");
    action_ctx_t ctx = {};
    // Eight dust stacks fill the places that are looked at, and the ninth holds far more boards
    // than needed. A match would mean that the last stack had been read.
    craft_stack_t stacks[9];
    for (int i = 0; i < 8; i++)
        stacks[i] = {dust, 1};
    stacks[8] = {oak, 64};
    EXPECT_FALSE(actions_craft_applies(def("craft/three_boards"), stacks, 9, &ctx, nullptr));
    const action_def_t *out[8] = {};
    // The same limit has to hold when all crafts are searched, so the result may contain dust
    // crafts but not the board craft.
    uint32_t n = actions_craft_match_all(stacks, 9, &ctx, out, 8);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_NE(out[i], def("craft/three_boards"));
}

TEST_F(Crafting, MatchAllKeepsCraftOrderAndFiltersByConditions)
{
    craft_stack_t stacks[1] = {{item("dust"), 4}};
    action_ctx_t ctx = {};
    const action_def_t *out[8] = {};
    // The environment is still unknown here, and an unknown temperature does not rule out p_cond.
    // Once 290 is given below, it drops out and two crafts remain.
    ASSERT_EQ(actions_craft_match_all(stacks, 1, &ctx, out, 8), 3u);
    EXPECT_EQ(out[0], def("craft/p_cond"));
    EXPECT_EQ(out[1], def("craft/p_hi"));
    EXPECT_EQ(out[2], def("craft/p_lo"));
    ctx.environment_known = 1;
    ctx.temperature = 290;
    ASSERT_EQ(actions_craft_match_all(stacks, 1, &ctx, out, 8), 2u);
    EXPECT_EQ(out[0], def("craft/p_hi"));
    // The array's room bounds the count returned, although two crafts match. Without a context
    // nothing matches.
    EXPECT_EQ(actions_craft_match_all(stacks, 1, &ctx, out, 1), 1u);
    EXPECT_EQ(actions_craft_match_all(stacks, 1, nullptr, out, 8), 0u);

    // Conditions see the block the first ingredient's item is made of.
    craft_stack_t sticks[1] = {{item("stick/base.oak"), 1}};
    // The oak stick leads to the oak block, whose hardness of 2 falls in the range. The
    // temperature still set in the context has no bearing on this craft.
    EXPECT_TRUE(actions_craft_applies(def("craft/wood_cond"), sticks, 1, &ctx, nullptr));
    EXPECT_EQ(actions_item_source_block(item("stick/base.oak")), block("oak"));
    EXPECT_EQ(actions_item_source_block(item("stone")), block("stone")) << "a block item names its block";
    EXPECT_EQ(actions_item_source_block(item("dust")), 0);
}

TEST_F(Crafting, DurationScalesWithTargetAndToolHardness)
{
    const item_def_t *axe = items_def_get("base:axe");
    ASSERT_NE(axe, nullptr);
    uint16_t stone = block("stone");
    // Base 2 times stone's hardness 3 gives 6, so the factor alone is 3. With the cap the factor
    // is 2 and the duration 4.
    EXPECT_FLOAT_EQ(actions_duration_get(def("using/chop"), nullptr, stone), 6.0f);
    EXPECT_FLOAT_EQ(actions_duration_factor(def("using/chop"), nullptr, stone), 3.0f);
    EXPECT_FLOAT_EQ(actions_duration_get(def("using/chop_capped"), nullptr, stone), 4.0f);
    // Target hardness multiplies and tool hardness divides: 2 * 3 / 2 = 3.
    EXPECT_FLOAT_EQ(actions_duration_get(def("using/chop_tool"), axe, stone), 3.0f) << "an iron axe halves it";
    EXPECT_FLOAT_EQ(actions_duration_get(def("using/chop"), nullptr, 0), 2.0f) << "no block, no target terms";
    EXPECT_FLOAT_EQ(actions_duration_get(def("using/plain"), axe, stone), 2.5f);
    EXPECT_FLOAT_EQ(actions_duration_factor(def("using/plain"), axe, stone), 1.0f);
    // With no action the duration is 0 but the factor is 1, so multiplying by the factor changes
    // nothing.
    EXPECT_FLOAT_EQ(actions_duration_get(nullptr, axe, stone), 0.0f);
    EXPECT_FLOAT_EQ(actions_duration_factor(nullptr, axe, stone), 1.0f);
}

TEST_F(Crafting, ConsumableAmountsGiveWholeUnits)
{
    uint16_t stone = block("stone");
    // The expected values fit sixteen amounts to a layer, rounded down until each per-layer result
    // is a whole number. Chunks yield 4 per layer, so steps of 4 turn 18 into 16. Dust yields 3,
    // so 15 would give 2.8 units and nothing below 16 works. With both, the coarser step wins. An
    // unknown item counts as one per layer, and an action without per-layer results keeps its 7.
    struct {
        const char *action;
        uint16_t amount;
        uint16_t expected;
    } cases[] = {
        {"melting/dust", 20, 16},   {"melting/dust", 16, 16},   {"melting/dust", 15, 0},
        {"melting/chunks", 20, 20}, {"melting/chunks", 18, 16}, {"melting/both", 20, 16},
        {"melting/missing", 31, 16}, {"using/chop", 7, 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(actions_consumable(def(c.action), stone, c.amount), c.expected) << c.action << " " << c.amount;
}

TEST_F(Crafting, ResultsResolveAgainstTheTargetBlock)
{
    const action_def_t *targets = def("melting/targets");
    ASSERT_NE(targets, nullptr);
    ASSERT_EQ(targets->result_count, 10);
    const action_result_t *r = targets->results;
    uint16_t oak = block("oak"), planks_oak = block("planks/base.oak");
    ASSERT_TRUE(oak && planks_oak);

    EXPECT_EQ(actions_result_item(&r[0], 0), nullptr) << "_target without a target block";
    // Comparing with intern_get checks addresses and not text, so the function must return the
    // interned string itself.
    EXPECT_EQ(actions_result_item(&r[0], oak), intern_get("base:oak"));
    EXPECT_EQ(actions_result_block(&r[1], oak), planks_oak);
    // Planks of oak as the target count as oak, so the result is oak planks again and not a
    // variant named after the planks.
    EXPECT_EQ(actions_result_block(&r[1], planks_oak), planks_oak) << "a variant's material is its material";
    EXPECT_EQ(actions_result_block(&r[1], 0), 0);
    EXPECT_EQ(actions_result_item(&r[2], oak), intern_get("base:board/base.oak"));
    EXPECT_EQ(actions_result_item(&r[2], 0), nullptr);
    // The material is fixed as birch, so the missing target block does not matter here, unlike the
    // "_target" result above.
    EXPECT_EQ(actions_result_item(&r[3], 0), intern_get("base:board/base.birch"));
    EXPECT_EQ(actions_result_item(&r[5], oak), intern_get("base:stick")) << "a fixed material without variant";
    EXPECT_EQ(actions_result_item(&r[6], oak), intern_get("base:planks/base.oak"))
        << "the block variant when an item of its name exists";
    EXPECT_EQ(actions_result_block(&r[8], oak), block("stone"));
    EXPECT_EQ(actions_result_item(&r[8], oak), nullptr);

    mark = log_text().size();
    // Stone is not one of the woods, so no such planks exist. A block result then gives 0 and logs
    // the reason.
    EXPECT_EQ(actions_result_block(&r[4], oak), 0);
    EXPECT_NE(new_log().find("No 'base:planks' block variant for material 'base:stone'"), std::string::npos);
    // Dust has no variants. When the material comes from "_target" this gives null and a message,
    // whereas a fixed material falls back quietly to the item's own name.
    EXPECT_EQ(actions_result_item(&r[7], oak), nullptr);
    EXPECT_NE(new_log().find("No 'base:dust' variant for material 'base:oak'"), std::string::npos);

    EXPECT_EQ(actions_result_count(&r[9], "base:dust"), 5u);
    // "per_layer" reads the layer size of the item passed in, 3 for dust. An unknown or null item
    // counts as 1, and a null result as 0.
    const action_result_t *per_layer = &def("melting/dust")->results[0];
    EXPECT_EQ(actions_result_count(per_layer, "base:dust"), 3u);
    EXPECT_EQ(actions_result_count(per_layer, "base:unknown"), 1u);
    EXPECT_EQ(actions_result_count(per_layer, nullptr), 1u);
    EXPECT_EQ(actions_result_count(nullptr, "base:dust"), 0u);
}

TEST_F(Crafting, FixedMaterialItemFallsBackToTheBlockVariant)
{
    struct {
        const char *item;
        const char *material;
        const char *expected;
    } cases[] = {
        {"base:board", "base:oak", "base:board/base.oak"},   // the item variant
        {"base:planks", "base:birch", "base:planks/base.birch"}, // no item template: the block variant's item
        {"base:dust", "base:oak", "base:dust"},               // neither: the item text, silently
    };
    mark = log_text().size();
    for (const auto &c : cases) {
        action_result_t result = {};
        result.item = intern_get(c.item);
        result.material = intern_get(c.material);
        // Each case runs with a block and without one, because a fixed material must give the same
        // answer whatever the action was used on.
        EXPECT_EQ(actions_result_item(&result, block("stone")), intern_get(c.expected)) << c.item;
        EXPECT_EQ(actions_result_item(&result, 0), intern_get(c.expected)) << c.item;
    }
    // Searches for the part shared by the block and item messages, so either one being logged in
    // the loop fails the test.
    EXPECT_EQ(new_log().find("variant for material"), std::string::npos) << new_log();
}

TEST_F(Crafting, BlockAppliesThroughStarTagTemplateOrName)
{
    const action_def_t *chop = def("using/chop"), *screens = def("using/screens");
    action_ctx_t ctx = {};
    EXPECT_TRUE(actions_block_applies(chop, block("stone"), &ctx));
    EXPECT_FALSE(actions_block_applies(chop, block("oak"), &ctx));
    EXPECT_TRUE(actions_block_applies(screens, block("oak"), &ctx)) << "the star target";
    EXPECT_FALSE(actions_block_applies(screens, 0, &ctx));
    EXPECT_FALSE(actions_block_applies(screens, block("oak"), nullptr));

    // Has no star target, so a match must come through the tag or the template. The item target
    // stands first to show that the search goes on past targets that are not blocks.
    write("using/tagged", R"({"action_type": "x", "targets": [{"item": "base:dust"}, {"block": "#base:hard"},
                                                               {"block": "base:planks"}]})");
    ASSERT_TRUE(assets_reload());
    events_flush();
    // Looked up after the reload, since the action did not exist before it. The definitions
    // fetched earlier are not used again.
    const action_def_t *tagged = def("using/tagged");
    EXPECT_TRUE(actions_block_applies(tagged, block("iron"), &ctx));
    EXPECT_TRUE(actions_block_applies(tagged, block("planks/base.birch"), &ctx)) << "through the template";
    EXPECT_FALSE(actions_block_applies(tagged, block("oak"), &ctx));
}

TEST_F(Crafting, ItemScreenQuestions)
{
    const item_def_t *board_oak = items_def_get("base:board/base.oak");
    const item_def_t *stick_oak = items_def_get("base:stick/base.oak");
    const item_def_t *stick_birch = items_def_get("base:stick/base.birch");
    const item_def_t *planks_oak = items_def_get("base:planks/base.oak");
    const item_def_t *stone = items_def_get("base:stone");
    const item_def_t *dust = items_def_get("base:dust");
    ASSERT_TRUE(board_oak && stick_oak && stick_birch && planks_oak && stone && dust);

    action_result_t result = {};
    result.item = intern_get("base:board");
    EXPECT_TRUE(actions_result_makes(&result, board_oak)) << "by template";
    EXPECT_FALSE(actions_result_makes(&result, stick_oak));
    // No item template is called planks, so the match has to go through the block template from
    // which the item was made.
    result.item = intern_get("base:planks");
    EXPECT_TRUE(actions_result_makes(&result, planks_oak)) << "a block item under the template's name";
    result = {};
    result.block = intern_get("base:stone");
    EXPECT_TRUE(actions_result_makes(&result, stone));
    EXPECT_FALSE(actions_result_makes(&result, dust));
    // "_target" names no particular item, so without a target block it cannot be said to make
    // dust.
    result.item = intern_get("_target");
    EXPECT_FALSE(actions_result_makes(&result, dust));
    EXPECT_FALSE(actions_result_makes(nullptr, dust));

    // The star is refused here although actions_block_applies accepts it. The rows with a material
    // show that it narrows a template: a birch stick fails for base:oak but passes for the woods
    // tag.
    struct {
        const char *target;
        const item_def_t *item;
        bool takes;
    } cases[] = {
        {R"({"item": "base:dust"})", dust, true},
        {R"({"item": "#base:sticks"})", stick_oak, true},
        {R"({"item": "#base:sticks"})", stick_birch, false},
        {R"({"item": "base:stick"})", stick_birch, true},
        {R"({"item": "base:stick", "material": "base:oak"})", stick_birch, false},
        {R"({"item": "base:stick", "material": "#base:woods"})", stick_birch, true},
        {R"({"block": "base:stone"})", stone, true},
        {R"({"block": "#base:hard"})", stone, true},
        {R"({"block": "*"})", stone, false},
        {R"({"material": "base:oak"})", board_oak, true},
        {R"({"material": "#base:hard"})", board_oak, false},
    };
    for (const auto &c : cases) {
        json_doc_t doc;
        std::string json = std::string(R"({"action_type": "x", "target": )") + c.target + "}";
        ASSERT_TRUE(json_parse(&doc, json.data(), json.size(), nullptr, nullptr));
        // Parses a definition directly, without registering it, so each row can state its own
        // target. The test owns the result and destroys it at the end of the turn.
        action_def_t *parsed = act_action_def_parse(intern_get("base:actions/using/t"), &doc);
        ASSERT_NE(parsed, nullptr) << c.target;
        EXPECT_EQ(actions_target_takes(&parsed->targets[0], c.item), c.takes) << c.target << " " << c.item->id;
        act_action_def_destroy(parsed);
    }

    const item_def_t *axe = items_def_get("base:axe"), *shovel = items_def_get("base:shovel");
    // The condition lists shovel and chop. The axe has chop but not shovel, and one match is
    // enough.
    EXPECT_TRUE(actions_tool_matches(def("using/chop_tool"), axe)) << "any listed component suits";
    EXPECT_TRUE(actions_tool_matches(def("using/chop_tool"), shovel));
    // An action that asks for no component matches no tool here, so it is not taken as suiting
    // every tool.
    EXPECT_FALSE(actions_tool_matches(def("using/chop"), axe)) << "no components listed";
    EXPECT_FALSE(actions_tool_matches(def("using/chop_tool"), dust));
}

TEST_F(Crafting, ConcreteNamesForTemplatesAndTags)
{
    const action_def_t *table = def("craft/table");
    char buffer[128];
    // The first flag says that the name is a tag and the second that it means a block. A tag gives
    // its first listed member, and an unknown tag gives null, while an unknown plain name further
    // down comes back as it is.
    EXPECT_EQ(actions_ref_resolve(table, "base:sticks", true, false, nullptr, false, nullptr, 0),
              intern_get("base:stick/base.oak"));
    EXPECT_EQ(actions_ref_resolve(table, "base:woods", true, true, nullptr, false, nullptr, 0), intern_get("base:oak"));
    EXPECT_EQ(actions_ref_resolve(table, "base:nothing", true, false, nullptr, false, nullptr, 0), nullptr);
    EXPECT_STREQ(actions_ref_resolve(table, "base:dust", false, false, "base:oak", false, buffer, sizeof(buffer)),
                 "base:dust")
        << "a registered item is itself";

    // Without a material some variant is chosen, but which one is not fixed here. The test
    // therefore compares just the first 11 characters, the length of "base:board/".
    const char *board = actions_ref_resolve(table, "base:board", false, false, nullptr, false, nullptr, 0);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(strncmp(board, "base:board/", 11), 0) << board;
    const char *planks = actions_ref_resolve(table, "base:planks", false, true, nullptr, false, nullptr, 0);
    ASSERT_NE(planks, nullptr);
    EXPECT_EQ(strncmp(planks, "base:planks/", 12), 0) << planks;
    EXPECT_STREQ(actions_ref_resolve(table, "base:nope", false, true, nullptr, false, nullptr, 0), "base:nope");

    // A block variant comes back as an interned name and needs no buffer. The item variant below
    // is written into the caller's buffer, and without one the template's own name is returned.
    EXPECT_EQ(actions_ref_resolve(table, "base:planks", false, true, "base:birch", false, nullptr, 0),
              intern_get("base:planks/base.birch"));
    EXPECT_STREQ(actions_ref_resolve(table, "base:planks", false, true, "#base:woods", false, nullptr, 0),
                 "base:planks") << "a material text that is not flagged as a tag names no block";
    EXPECT_EQ(actions_ref_resolve(table, "base:planks", false, true, "base:woods", true, nullptr, 0),
              intern_get("base:planks/base.oak")) << "a material tag takes its first member";
    EXPECT_EQ(actions_ref_resolve(table, "base:board", false, false, "base:birch", false, buffer, sizeof(buffer)),
              buffer);
    EXPECT_STREQ(buffer, "base:board/base.birch");
    EXPECT_STREQ(actions_ref_resolve(table, "base:board", false, false, "base:birch", false, nullptr, 0),
                 "base:board");

    // "_target" takes the first target's material or, failing that, its block.
    write("craft/woody", R"({"action_type": "x", "targets": [{"item": "base:dust"}, {"block": "base:birch"}]})");
    ASSERT_TRUE(assets_reload());
    events_flush();
    EXPECT_EQ(actions_ref_resolve(def("craft/woody"), "base:planks", false, true, "_target", false, nullptr, 0),
              intern_get("base:planks/base.birch"));
}

} // namespace
