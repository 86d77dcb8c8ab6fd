// Action index: the "action" registry loaded from a real asset folder, the
// per-type block lists with their priority order, "*" targets, using lists per
// item, craft and mixing entries, the lock-free bitsets across reloads, and
// matching from several threads while the content reloads.
#include "content/action_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "content/blocks.h"
#include "content/crafting.h"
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

void live_ids_cb(const registry_entry_t *entry, void *user)
{
    if (entry->definition)
        ((std::vector<uint16_t> *)user)->push_back((uint16_t)entry->index);
}

class ActionIndex : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *block : {"ice", "snow", "glass", "clay", "sand", "x", "y", "z", "stone"})
            dir.write(std::string("base/blocks/") + block + ".json", "{}");
        dir.write("base/tags/blocks/mix_a.json", R"({"values": ["base:x", "base:y"]})");
        dir.write("base/tags/blocks/mix_b.json", R"({"values": ["base:x", "base:z"]})");
        dir.write("base/items/stick.json", "{}");
        dir.write("base/tags/items/rods.json", R"({"values": ["base:stick"]})");

        action("melting/ice_a", R"({"block": "base:ice"})");
        action("melting/ice_b", R"({"block": "base:ice"})");
        action("melting/snow_hot", R"({"block": "base:snow"})",
               R"("priority": 5, "conditions": {"target": {"temperature": {"min": 300}}})");
        action("melting/snow_plain", R"({"block": "base:snow"})");
        write("melting/either", R"({"action_type": "x", "targets": [{"block": "base:glass"}, {"block": "base:clay"}]})");
        action("burning/anything", R"({"block": "*"})");
        action("using/with_stick", R"({"item": "base:stick", "count": 3})");
        action("using/with_rod", R"({"item": "#base:rods"})", R"("priority": -1)");
        action("using/on_sand", R"({"block": "base:sand"})");
        action("craft/sticks", R"({"item": "base:stick", "count": 2})");
        std::string nine = R"({"action_type": "x", "targets": [)";
        for (int i = 0; i < 9; i++)
            nine += std::string(i ? "," : "") + R"({"item": "base:stick"})";
        write("craft/nine", nine + "]}");
        action("craft/unknown", R"({"item": "base:nope"})");
        write("mixing/ab", R"({"action_type": "x", "targets": [{"block": "#base:mix_a", "count": 2},
                                                            {"block": "#base:mix_b", "count": 3}]})");
        write("mixing/lonely", R"({"action_type": "x", "target": {"block": "base:x"}})");
        action("unknown/x", R"({"block": "*"})");

        ASSERT_NE(api = assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
        events_flush();
        mark = log_text().size();
        ASSERT_TRUE(block_registry_init(registry_set_fixture()));
        ASSERT_TRUE(item_registry_init(registry_set_fixture()));
        ASSERT_TRUE(action_registry_init(registry_set_fixture()));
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
    void action(const std::string &path, const std::string &target, const std::string &extra = "")
    {
        write(path, R"({"action_type": "x", "target": )" + target + (extra.empty() ? "" : ", " + extra) + "}");
    }
    void reload()
    {
        mark = log_text().size();
        ASSERT_TRUE(assets_reload());
        events_flush();
    }
    std::string new_log() const { return log_text().substr(mark); }

    static const action_def_t *def(const char *path)
    {
        const action_def_t *found = actions_def_get((std::string("base:actions/") + path).c_str());
        EXPECT_NE(found, nullptr) << path;
        return found;
    }
    static uint16_t block(const char *name) { return blocks_id_get((std::string("base:") + name).c_str()); }

    temp_dir_t dir;
    assets_api_t *api = nullptr;
    size_t mark = 0;
};

TEST_F(ActionIndex, LookupsAndTypeNames)
{
    const action_def_t *ice = def("melting/ice_a");
    ASSERT_NE(ice, nullptr);
    int32_t index = actions_def_index(ice);
    ASSERT_GT(index, 0);
    EXPECT_EQ(actions_def_by_index((uint32_t)index), ice);
    EXPECT_EQ(actions_def_index(nullptr), -1);
    EXPECT_EQ(actions_def_get("base:actions/melting/none"), nullptr);
    EXPECT_NE(actions_registry_get(), nullptr);

    const char *names[] = {"melting", "freezing", "evaporating", "condensing", "burning", "mixing",
                           "using",   "growing",  "wetting",     "corroding",  "craft"};
    for (uint8_t t = 0; t < 11; t++)
        EXPECT_EQ(actions_type_parse(names[t]), t) << names[t];
    EXPECT_EQ(actions_type_parse("Melting"), ACTION_TYPE_UNKNOWN);
    EXPECT_EQ(actions_type_parse(nullptr), ACTION_TYPE_UNKNOWN);

    EXPECT_TRUE(actions_type_present(ACTION_TYPE_MELTING));
    EXPECT_FALSE(actions_type_present(ACTION_TYPE_FREEZING));
    EXPECT_FALSE(actions_type_present(ACTION_TYPE_UNKNOWN));
    EXPECT_FALSE(actions_type_present(200));
    EXPECT_NE(new_log().find("Action registry ready: 15 action(s), 0 dropped"), std::string::npos) << new_log();
}

TEST_F(ActionIndex, EqualPriorityLowerRegistryIndexWins)
{
    const action_def_t *a = def("melting/ice_a"), *b = def("melting/ice_b");
    ASSERT_TRUE(a && b);
    const action_def_t *first = actions_def_index(a) < actions_def_index(b) ? a : b;
    const action_def_t *second = first == a ? b : a;
    action_ctx_t ctx = {};
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, block("ice"), &ctx), first);
    const action_def_t *all[4] = {};
    ASSERT_EQ(actions_block_match_all(ACTION_TYPE_MELTING, block("ice"), &ctx, all, 4), 2u);
    EXPECT_EQ(all[0], first);
    EXPECT_EQ(all[1], second);
    EXPECT_EQ(actions_block_match_all(ACTION_TYPE_MELTING, block("ice"), &ctx, all, 1), 1u) << "capacity bounds it";
}

TEST_F(ActionIndex, HigherPriorityWinsWhenItsConditionsPass)
{
    const action_def_t *hot = def("melting/snow_hot"), *plain = def("melting/snow_plain");
    action_ctx_t ctx = {};
    ctx.environment_known = 1;
    ctx.temperature = 350;
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, block("snow"), &ctx), hot);
    const action_def_t *all[4] = {};
    ASSERT_EQ(actions_block_match_all(ACTION_TYPE_MELTING, block("snow"), &ctx, all, 4), 2u);
    EXPECT_EQ(all[0], hot);
    EXPECT_EQ(all[1], plain);
    ctx.temperature = 200;
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, block("snow"), &ctx), plain);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, block("snow"), nullptr), nullptr);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_FREEZING, block("snow"), &ctx), nullptr);
}

TEST_F(ActionIndex, MeltingWithTwoTargetsFiresOnEither)
{
    const action_def_t *either = def("melting/either");
    action_ctx_t ctx = {};
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, block("glass"), &ctx), either);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, block("clay"), &ctx), either);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, block("sand"), &ctx), nullptr);
}

TEST_F(ActionIndex, StarTargetCoversEveryBlockButVoid)
{
    const action_def_t *anything = def("burning/anything");
    std::vector<uint16_t> ids;
    registry_iterate(blocks_registry_get(), live_ids_cb, &ids);
    ASSERT_GT(ids.size(), 5u);
    action_ctx_t ctx = {};
    for (uint16_t id : ids) {
        if (id == 0)
            continue;
        EXPECT_EQ(actions_block_match(ACTION_TYPE_BURNING, id, &ctx), anything) << id;
        EXPECT_TRUE(actions_block_any(ACTION_TYPE_BURNING, id)) << id;
        const action_def_t *all[4] = {};
        EXPECT_EQ(actions_block_match_all(ACTION_TYPE_BURNING, id, &ctx, all, 4), 1u)
            << "the unknown-type action with the same target is never indexed";
    }
    uint32_t slots = registry_slot_count(blocks_registry_get());
    EXPECT_EQ(actions_block_match(ACTION_TYPE_BURNING, (uint16_t)(slots - 1), &ctx), anything)
        << "every id below the slot count";
    EXPECT_EQ(actions_block_match(ACTION_TYPE_BURNING, 0, &ctx), nullptr);
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_BURNING, 0));
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_UNKNOWN, block("ice")));
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_FREEZING, block("ice")));
    if (slots < 65536) {
        EXPECT_FALSE(actions_block_any(ACTION_TYPE_BURNING, (uint16_t)slots)) << "beyond the bit count";
        EXPECT_EQ(actions_block_match(ACTION_TYPE_BURNING, (uint16_t)slots, &ctx), nullptr);
    }
    EXPECT_TRUE(actions_block_any(ACTION_TYPE_MELTING, block("ice")));
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_MELTING, block("sand")));
    const action_def_t *unknown = def("unknown/x");
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->type, ACTION_TYPE_UNKNOWN);
}

TEST_F(ActionIndex, UsingTargetsGoToItemOrBlockLists)
{
    const action_def_t *with_stick = def("using/with_stick"), *with_rod = def("using/with_rod"),
                       *on_sand = def("using/on_sand");
    uint16_t stick = items_id_get("base:stick"), sand_item = items_id_get("base:sand");
    ASSERT_NE(stick, 0);
    ASSERT_NE(sand_item, 0);
    action_ctx_t ctx = {};
    EXPECT_EQ(actions_item_match(ACTION_TYPE_USING, stick, &ctx), with_stick);
    const action_def_t *all[4] = {};
    ASSERT_EQ(actions_item_match_all(ACTION_TYPE_USING, stick, &ctx, all, 4), 2u);
    EXPECT_EQ(all[1], with_rod) << "the item tag's member gets the lower-priority action too";
    EXPECT_EQ(actions_item_match(ACTION_TYPE_USING, sand_item, &ctx), nullptr);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_USING, block("sand"), &ctx), on_sand);
    EXPECT_EQ(actions_item_match(ACTION_TYPE_MELTING, stick, &ctx), nullptr) << "only using actions match items";
    EXPECT_EQ(actions_item_match(ACTION_TYPE_CRAFT, stick, &ctx), nullptr);

    uint8_t count = 0;
    EXPECT_TRUE(actions_item_applies(with_stick, stick, &ctx, &count));
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(actions_item_applies(with_rod, stick, &ctx, &count)) << "through the item tag";
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(actions_item_applies(on_sand, sand_item, &ctx, &count)) << "a block target names no item";
    EXPECT_FALSE(actions_item_applies(with_stick, sand_item, &ctx, nullptr));
}

TEST_F(ActionIndex, CraftsOverEightIngredientsOrWithoutCandidatesAreNotListed)
{
    EXPECT_NE(def("craft/nine"), nullptr) << "still loaded";
    EXPECT_NE(def("craft/unknown"), nullptr);
    std::string log = new_log();
    EXPECT_NE(log.find("Craft action 'base:actions/craft/nine' lists more than 8 ingredients"), std::string::npos);
    EXPECT_NE(log.find("Action targets unknown item 'base:nope'"), std::string::npos);
    EXPECT_NE(log.find("Craft action 'base:actions/craft/unknown' ingredient 1 matches no item \xE2\x80\x94 it can "
                       "never be made"),
              std::string::npos);

    craft_stack_t stacks[1] = {{items_id_get("base:stick"), 20}};
    action_ctx_t ctx = {};
    const action_def_t *out[8] = {};
    ASSERT_EQ(actions_craft_match_all(stacks, 1, &ctx, out, 8), 1u);
    EXPECT_EQ(out[0], def("craft/sticks"));
    EXPECT_FALSE(actions_craft_applies(def("craft/nine"), stacks, 1, &ctx, nullptr));
}

TEST_F(ActionIndex, MixingPairsMatchInEitherOrderWithOrientedCounts)
{
    const action_def_t *ab = def("mixing/ab");
    EXPECT_NE(new_log().find("Mixing action 'base:actions/mixing/lonely' needs exactly 2 targets"), std::string::npos);
    action_ctx_t ctx = {};
    struct {
        const char *first;
        const char *second;
        bool matches;
        uint8_t first_count;
        uint8_t second_count;
    } cases[] = {
        {"x", "z", true, 2, 3}, {"z", "x", true, 3, 2}, {"y", "x", true, 2, 3}, {"x", "y", true, 3, 2},
        {"y", "z", true, 2, 3}, {"x", "x", false, 0, 0}, {"y", "y", false, 0, 0}, {"x", "ice", false, 0, 0},
    };
    for (const auto &c : cases) {
        action_mix_match_t out = {};
        bool matched = actions_mixing_match(block(c.first), 0, block(c.second), 1, &ctx, &out);
        ASSERT_EQ(matched, c.matches) << c.first << "+" << c.second;
        if (!matched)
            continue;
        EXPECT_EQ(out.action, ab);
        EXPECT_EQ(out.first_count, c.first_count) << c.first << "+" << c.second;
        EXPECT_EQ(out.second_count, c.second_count) << c.first << "+" << c.second;
    }
    action_mix_match_t out = {};
    EXPECT_FALSE(actions_mixing_match(block("x"), 0, 0, 0, &ctx, &out));
    EXPECT_FALSE(actions_mixing_match(block("x"), 0, block("z"), 0, nullptr, &out));
}

TEST_F(ActionIndex, MixingConditionsSeeEachBlocksPhase)
{
    write("mixing/liquids", R"({"action_type": "x", "priority": 9,
        "targets": [{"block": "base:x"}, {"block": "base:z"}],
        "conditions": {"target": {"state": "liquid"}}})");
    reload();
    const action_def_t *liquids = def("mixing/liquids"), *ab = def("mixing/ab");
    action_ctx_t ctx = {};
    action_mix_match_t out = {};
    ASSERT_TRUE(actions_mixing_match(block("z"), 1, block("x"), 1, &ctx, &out));
    EXPECT_EQ(out.action, liquids) << "the higher priority wins when both blocks are liquid";
    ASSERT_TRUE(actions_mixing_match(block("z"), 1, block("x"), 0, &ctx, &out));
    EXPECT_EQ(out.action, ab) << "a solid block fails the liquid condition";
}

TEST_F(ActionIndex, ReloadWithoutListChangesKeepsBitsets)
{
    const uint32_t *melting = act_actions_bitset_get(ACTION_TYPE_MELTING);
    const uint32_t *burning = act_actions_bitset_get(ACTION_TYPE_BURNING);
    ASSERT_NE(melting, nullptr);
    ASSERT_NE(burning, nullptr);
    EXPECT_EQ(act_actions_bitset_get(ACTION_TYPE_FREEZING), nullptr);
    reload();
    EXPECT_EQ(act_actions_bitset_get(ACTION_TYPE_MELTING), melting);
    EXPECT_EQ(act_actions_bitset_get(ACTION_TYPE_BURNING), burning);

    action("melting/sand", R"({"block": "base:sand"})");
    reload();
    EXPECT_NE(act_actions_bitset_get(ACTION_TYPE_MELTING), melting) << "a new block with an action republishes";
    EXPECT_EQ(act_actions_bitset_get(ACTION_TYPE_BURNING), burning);
    EXPECT_TRUE(actions_block_any(ACTION_TYPE_MELTING, block("sand")));
    EXPECT_EQ(melting[0], registry_slot_count(blocks_registry_get())) << "a retired bitset stays readable";
}

TEST_F(ActionIndex, RejectedReloadKeepsThePreviousVersionAndRemovedFilesDrop)
{
    const action_def_t *before = def("melting/ice_a");
    write("melting/ice_a", R"({"action_type": "x", "targets": []})");
    std::filesystem::remove(dir.file("base/actions/melting/ice_b.json"));
    reload();
    std::string log = new_log();
    EXPECT_NE(log.find("Failed to parse action definition 'base:actions/melting/ice_a'"), std::string::npos) << log;
    EXPECT_EQ(actions_def_get("base:actions/melting/ice_a"), before);
    EXPECT_EQ(actions_def_get("base:actions/melting/ice_b"), nullptr);
    EXPECT_NE(log.find("Action registry ready: 13 action(s), 1 dropped"), std::string::npos) << log;
    action_ctx_t ctx = {};
    const action_def_t *all[4] = {};
    ASSERT_EQ(actions_block_match_all(ACTION_TYPE_MELTING, block("ice"), &ctx, all, 4), 1u);
    EXPECT_EQ(all[0], before);
}

TEST_F(ActionIndex, TypeIconIsTheFirstIconOfItsActionTypeInIndexOrder)
{
    const char *icons[] = {nullptr, "base:icons/one", "base:icons/two"};
    for (int i = 0; i < 3; i++) {
        std::string extra = R"("action_type": "base:t.smelt")";
        if (icons[i])
            extra += std::string(R"(, "icon": ")") + icons[i] + "\"";
        write("freezing/icon" + std::to_string(i), R"({"target": {"block": "base:ice"}, )" + extra + "}");
    }
    reload();
    std::vector<std::pair<int32_t, const action_def_t *>> ordered;
    for (int i = 0; i < 3; i++) {
        const action_def_t *d = def(("freezing/icon" + std::to_string(i)).c_str());
        ASSERT_NE(d, nullptr);
        ordered.emplace_back(actions_def_index(d), d);
    }
    std::sort(ordered.begin(), ordered.end());
    const char *expected = nullptr;
    for (const auto &p : ordered)
        if (!expected)
            expected = p.second->icon;
    for (const auto &p : ordered)
        EXPECT_EQ(p.second->type_icon, expected);
    EXPECT_EQ(def("melting/ice_a")->type_icon, nullptr) << "action_type x has no icon";
}

TEST_F(ActionIndex, ListHoldsAtMost255ActionsPerBlock)
{
    for (int i = 0; i < 256; i++)
        action("corroding/c" + std::to_string(i), R"({"block": "base:stone"})");
    reload();
    EXPECT_EQ(std::string::npos, new_log().find("Failed to parse"));
    EXPECT_NE(new_log().find("Over 255 actions of one type on one target;"), std::string::npos);
    action_ctx_t ctx = {};
    std::vector<const action_def_t *> all(300);
    EXPECT_EQ(actions_block_match_all(ACTION_TYPE_CORRODING, block("stone"), &ctx, all.data(), 300), 255u);
}

TEST_F(ActionIndex, MatchingFromThreadsWhileContentReloads)
{
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> misses{0};
    uint16_t ice = block("ice"), sand = block("sand"), x = block("x"), z = block("z");
    uint16_t stick = items_id_get("base:stick");
    auto worker = [&]() {
        action_ctx_t ctx = {};
        while (!stop.load()) {
            if (!actions_block_any(ACTION_TYPE_MELTING, ice) || !actions_block_any(ACTION_TYPE_BURNING, sand))
                misses++;
            if (!actions_block_match(ACTION_TYPE_MELTING, ice, &ctx))
                misses++;
            if (!actions_item_match(ACTION_TYPE_USING, stick, &ctx))
                misses++;
            action_mix_match_t out = {};
            if (!actions_mixing_match(x, 0, z, 0, &ctx, &out))
                misses++;
        }
    };
    std::thread a(worker), b(worker);
    for (int i = 0; i < 4; i++) {
        action("melting/extra" + std::to_string(i), R"({"block": "base:sand"})");
        reload();
    }
    stop.store(true);
    a.join();
    b.join();
    EXPECT_EQ(misses.load(), 0u) << "a reload never leaves a reader without the actions that stay";
}

TEST_F(ActionIndex, UnknownNamesWarnAndBlockTagsAreCappedAt512)
{
    std::string huge = R"({"values": ["base:ice")";
    for (int i = 0; i < 600; i++)
        huge += ",\"base:m" + std::to_string(i) + "\"";
    dir.write("base/tags/blocks/huge.json", huge + "]}");
    action("freezing/huge", R"({"block": "#base:huge"})");
    action("freezing/ghost", R"({"block": "base:ghost_block"})");
    action("freezing/near_ghost", R"({"block": "base:snow"})",
           R"("conditions": {"environment": {"has_block": "base:ghost"}})");
    action("using/ghost_item", R"({"item": "base:ghost_item"})");
    reload();
    std::string log = new_log();
    for (const char *message : {"Action targets unknown block 'base:ghost_block'",
                                "Action targets unknown block 'base:ghost'",
                                "Action targets unknown item 'base:ghost_item'",
                                "Tag 'base:huge' expands past the 512-block cap: members after 'base:m510' are not "
                                "targeted",
                                "Tag 'base:huge' targets 1 block(s)", "Tag 'base:mix_a' targets 2 block(s)"})
        EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
    EXPECT_EQ(log.find("Failed to parse"), std::string::npos) << "unknown names never reject an action";

    action_ctx_t ctx = {};
    EXPECT_EQ(actions_block_match(ACTION_TYPE_FREEZING, block("ice"), &ctx), def("freezing/huge"))
        << "the members within the cap are targeted";

    // An unknown has_block resolves to an empty list: it fails once neighbours are known.
    const action_def_t *near_ghost = def("freezing/near_ghost");
    ASSERT_NE(near_ghost, nullptr);
    const uint16_t *resolved = near_ghost->environment_scope.has_block_blocks;
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved[0], 0);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_FREEZING, block("snow"), &ctx), near_ghost);
    uint16_t around[1] = {block("ice")};
    ctx.neighbours_known = 1;
    ctx.neighbours = around;
    ctx.neighbour_count = 1;
    EXPECT_EQ(actions_block_match(ACTION_TYPE_FREEZING, block("snow"), &ctx), nullptr);
}

TEST_F(ActionIndex, UsingItemNamesResolveThroughTemplatesAndBlockTemplates)
{
    dir.write("base/blocks/oak.json", R"({"properties": {"hardness": 2}})");
    dir.write("base/blocks/birch.json", R"({"properties": {"hardness": 1}})");
    dir.write("base/tags/blocks/woods.json", R"({"values": ["base:oak", "base:birch"]})");
    dir.write("base/blocks/planks.json", R"({"variants": {"materials": "#base:woods"}})");
    dir.write("base/items/board.json", R"({"variants": {"materials": "#base:woods"}})");
    // Conditions see the block the held item is made of.
    action("using/hard_board", R"({"item": "base:board"})",
           R"("conditions": {"target": {"hardness": {"min": 2, "max": 2}}})");
    action("using/any_planks", R"({"item": "base:planks"})");
    reload();
    uint16_t board_oak = items_id_get("base:board/base.oak"), board_birch = items_id_get("base:board/base.birch"),
             planks_oak = items_id_get("base:planks/base.oak"), planks_birch = items_id_get("base:planks/base.birch");
    ASSERT_TRUE(board_oak && board_birch && planks_oak && planks_birch);
    const action_def_t *hard_board = def("using/hard_board"), *any_planks = def("using/any_planks");
    action_ctx_t ctx = {};
    struct {
        uint16_t item;
        const action_def_t *expected;
    } cases[] = {
        {board_oak, hard_board},   {board_birch, nullptr},       {planks_oak, any_planks},
        {planks_birch, any_planks}, {items_id_get("base:stick"), def("using/with_stick")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(actions_item_match(ACTION_TYPE_USING, c.item, &ctx), c.expected) << c.item;
    uint8_t count = 0;
    EXPECT_TRUE(actions_item_applies(hard_board, board_oak, &ctx, &count)) << "the template names its variants";
    EXPECT_FALSE(actions_item_applies(hard_board, board_birch, &ctx, &count)) << "birch is too soft";
}

TEST_F(ActionIndex, ItemOnlyUsingTargetsAreOnNoBlockList)
{
    const action_def_t *with_stick = def("using/with_stick"), *with_rod = def("using/with_rod");
    std::vector<uint16_t> ids;
    registry_iterate(blocks_registry_get(), live_ids_cb, &ids);
    action_ctx_t ctx = {};
    for (uint16_t id : ids) {
        const action_def_t *all[8] = {};
        uint32_t n = actions_block_match_all(ACTION_TYPE_USING, id, &ctx, all, 8);
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_NE(all[i], with_stick) << id;
            EXPECT_NE(all[i], with_rod) << id;
        }
    }
}

TEST_F(ActionIndex, TwoTargetsNamingOneBlockListTheActionOnce)
{
    dir.write("base/tags/blocks/cold.json", R"({"values": ["base:ice", "base:snow"]})");
    write("melting/twice", R"({"action_type": "x", "targets": [{"block": "base:ice"}, {"block": "#base:cold"}]})");
    reload();
    const action_def_t *twice = def("melting/twice");
    action_ctx_t ctx = {};
    const action_def_t *all[8] = {};
    uint32_t n = actions_block_match_all(ACTION_TYPE_MELTING, block("ice"), &ctx, all, 8);
    ASSERT_EQ(n, 3u) << "ice_a, ice_b and twice, each once";
    EXPECT_EQ(std::count(all, all + n, twice), 1);
}

TEST_F(ActionIndex, ShutdownEmptiesEveryAnswer)
{
    uint16_t ice = block("ice");
    ASSERT_TRUE(actions_block_any(ACTION_TYPE_MELTING, ice));
    action_registry_shutdown();
    action_ctx_t ctx = {};
    EXPECT_EQ(actions_registry_get(), nullptr);
    EXPECT_FALSE(actions_type_present(ACTION_TYPE_MELTING));
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_MELTING, ice));
    EXPECT_EQ(act_actions_bitset_get(ACTION_TYPE_MELTING), nullptr);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, ice, &ctx), nullptr);
    EXPECT_EQ(actions_item_match(ACTION_TYPE_USING, items_id_get("base:stick"), &ctx), nullptr);
    craft_stack_t stacks[1] = {{items_id_get("base:stick"), 20}};
    const action_def_t *out[4] = {};
    EXPECT_EQ(actions_craft_match_all(stacks, 1, &ctx, out, 4), 0u);
    EXPECT_FALSE(act_actions_index_lock());
}

TEST(ActionIndexIdle, EverythingIsEmptyBeforeInit)
{
    action_ctx_t ctx = {};
    EXPECT_EQ(actions_registry_get(), nullptr);
    EXPECT_FALSE(actions_type_present(ACTION_TYPE_MELTING));
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_MELTING, 1));
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, 1, &ctx), nullptr);
    EXPECT_EQ(actions_def_get("base:actions/melting/ice_a"), nullptr);
    EXPECT_FALSE(action_registry_init(nullptr));
    action_registry_shutdown(); // harmless without init
}

} // namespace
