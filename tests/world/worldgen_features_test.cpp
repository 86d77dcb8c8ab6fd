// Feature definitions: placed features and features from their assets, the
// settings of the four types with their defaults, paint, tree shapes, the
// sixteen placement modifiers and the ones refused, and the memo and lists.
#include "world/worldgen_features.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "content/blocks.h"
#include "content/items.h"
#include "engine/intern.h"
#include "engine/str.h"
#include "tests/world/worldgen_fixture.h"

namespace {

// The variable exists so that registration runs during static initialization, before any test
// starts. gtest takes ownership of the environment, so nothing here deletes it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Tests using this fixture write their JSON assets first, then start the content, then parse a
// list of placed keys and inspect the resulting records directly. Block ids from content.ids are
// read only after the start.
class WorldgenFeatures : public worldgen_test::fixture_t {
protected:
    // Holds the document of the latest parse() call. As a member it outlives the features a test
    // body gets from it, because the body's locals are destroyed before the fixture.
    json_doc_t list;
    // A placed feature "base:worldgen/placed/<name>" over feature "base:worldgen/feature/<name>".
    void feature(const std::string &name, const std::string &feature_json, const std::string &placement = "[]")
    {
        // The first folder of the path becomes the namespace of the key:
        // base/worldgen/feature/rock.json is looked up as base:worldgen/feature/rock.
        content.write("base/worldgen/feature/" + name + ".json", feature_json);
        content.write("base/worldgen/placed/" + name + ".json",
                      "{\"feature\": \"base:worldgen/feature/" + name + "\", \"placement\": " + placement + "}");
    }
    // The caller owns the result and wraps it in features_ptr_t. The seed matters only to tests
    // that check noise, since it is mixed into each noise seed.
    worldgen_features_t *parse(const std::string &json, uint64_t seed = 5)
    {
        // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions
        // that return void.
        EXPECT_TRUE(json_parse(&list, json.c_str(), json.size(), nullptr, nullptr)) << json;
        return worldgen_features_parse(&list, seed);
    }
};

// Frees a parse result at scope end, including the null that a list without features gives. Do not
// copy one: both copies would destroy the same pointer.
struct features_ptr_t {
    worldgen_features_t *p;
    ~features_ptr_t() { worldgen_features_destroy(p); }
};

TEST_F(WorldgenFeatures, OnlyAnArrayOfPlacedFeaturesGivesFeatures)
{
    feature("rock", R"({"type": "single_block", "config": {"block": "base:stone"}})");
    content.start();
    // An object holding a good key, an empty array and a bare key all give null, not a set with
    // count 0, so users of the result have to test the pointer.
    for (const char *json : {R"({"a": "base:worldgen/placed/rock"})", "[]", "\"base:worldgen/placed/rock\""}) {
        features_ptr_t f{parse(json)};
        EXPECT_EQ(f.p, nullptr) << json;
    }
    features_ptr_t f{parse(R"(["base:worldgen/placed/rock"])")};
    ASSERT_NE(f.p, nullptr);
    ASSERT_EQ(f.p->count, 1u);
    EXPECT_EQ(f.p->features[0].type, WF_FEATURE_SINGLE_BLOCK);
    // With no "state" in the config the word is just the block id, with no other bits set.
    EXPECT_EQ(f.p->features[0].block_word, (uint64_t)content.ids.stone);
    EXPECT_EQ(f.p->features[0].placement_count, 0u);
    // The memo is made for tree features only; RangesTakeTheirDefaults checks the other side.
    EXPECT_EQ(f.p->tree_memo, nullptr);
}

TEST_F(WorldgenFeatures, BrokenEntriesAreSkippedWithTheirMessages)
{
    // Each asset fails at a different step: an unknown block, a column left with no block, an item
    // config naming nothing, a tree with no usable material, and a type that does not exist.
    feature("no_block", R"({"type": "single_block", "config": {"block": "base:nothing"}})");
    feature("no_column", R"({"type": "column", "config": {"block": "base:nothing"}})");
    feature("no_item", R"({"type": "item", "config": {}})");
    feature("no_tree", R"({"type": "tree", "config": {"trunk": "base:nothing"}})");
    feature("odd", R"({"type": "boulder", "config": {}})");
    feature("ok", R"({"type": "column", "config": {"block": "base:sand"}})");
    // This placed feature exists but points at a feature nobody wrote, so it passes the first
    // lookup and fails in the second. The key "missing" in the list below fails in the first.
    content.write("base/worldgen/placed/dangling.json", R"({"feature": "base:worldgen/feature/gone"})");
    content.start();
    // Created after content.start(), so the text holds what is logged from here until take(), not
    // the messages of the start.
    log_held_capture_t log;
    // The good entry comes last, so it is reached only if every broken one before it is skipped
    // without ending the parse. The number 12 is not a key and is reported as '(none)'.
    features_ptr_t f{parse(R"(["base:worldgen/placed/no_block", "base:worldgen/placed/no_column",
        "base:worldgen/placed/no_item", "base:worldgen/placed/no_tree", "base:worldgen/placed/odd",
        "base:worldgen/placed/missing", 12, "base:worldgen/placed/dangling", "base:worldgen/placed/ok"])")};
    std::string text = log.take();
    ASSERT_NE(f.p, nullptr);
    ASSERT_EQ(f.p->count, 1u) << "broken features leave no slot";
    EXPECT_EQ(f.p->features[0].column_block, content.ids.sand);
    // Exactly one match each, so a message logged twice fails as well. The column gives two
    // different messages: first the unknown block, then the fact that no block is left.
    for (const char *message : {
             "Feature 'base:worldgen/feature/no_block' references unknown block 'base:nothing'",
             "Feature 'base:worldgen/feature/no_column' references unknown block 'base:nothing' for 'block'",
             "Feature 'base:worldgen/feature/no_column' resolved no column block",
             "Feature 'base:worldgen/feature/no_item' references unknown item '(none)'",
             "Feature 'base:worldgen/feature/no_tree' resolved no tree material at all",
             "Feature 'base:worldgen/feature/odd' has unknown type 'boulder'",
             "Placed feature 'base:worldgen/placed/missing' not found",
             "Placed feature '(none)' not found",
             "Feature 'base:worldgen/feature/gone' not found",
         })
        EXPECT_EQ(count_of(text, message), 1u) << message;
}

TEST_F(WorldgenFeatures, RangesTakeTheirDefaults)
{
    content.write("base/items/flint.json", R"({"units_per_layer": 8})");
    feature("col", R"({"type": "column", "config": {"block": "base:sand", "height": 5}})");
    // The minimum of -4 is raised to 1, while the maximum of 3 is kept.
    feature("pile", R"({"type": "item", "config": {"item": "base:flint", "count": {"min": -4, "max": 3}}})");
    // Only leaves are given, and "small" has only wood: one resolved material is enough for a
    // tree.
    feature("tall", R"({"type": "tree", "config": {"leaves": "base:fern", "height": {"min": 10}}})");
    // Height has a maximum of 2 and no minimum, so the minimum defaults to 4 and the maximum is
    // lifted to 4. The radius gets no such lift: from 0 and 0 the minimum becomes 1 and the
    // maximum stays 0.
    feature("small", R"({"type": "tree", "config": {"wood": "base:wood", "height": {"max": 2},
        "foliage_radius": {"min": 0, "max": 0}, "shape": "weeping"}})");
    content.start();
    features_ptr_t f{parse(R"(["base:worldgen/placed/col", "base:worldgen/placed/pile", "base:worldgen/placed/tall",
        "base:worldgen/placed/small"])")};
    ASSERT_NE(f.p, nullptr);
    ASSERT_EQ(f.p->count, 4u);
    const wf_placed_feature_t *col = &f.p->features[0], *pile = &f.p->features[1];
    const wf_tree_config_t *tall = &f.p->features[2].tree, *small = &f.p->features[3].tree;
    EXPECT_EQ(col->column_min, 1) << "a plain number is no range";
    EXPECT_EQ(col->column_max, 1);
    EXPECT_EQ(pile->item, items_id_get("base:flint"));
    EXPECT_EQ(pile->item_min, 1) << "minimums are at least 1";
    EXPECT_EQ(pile->item_max, 3);
    EXPECT_EQ(tall->height_min, 10);
    EXPECT_EQ(tall->height_max, 10) << "max defaults to the larger of min and 8";
    EXPECT_EQ(tall->leaves, content.ids.fern);
    // Materials the config does not name stay 0; the sum checks both at once.
    EXPECT_EQ(tall->trunk + tall->wood, 0);
    EXPECT_EQ(tall->radius_min, 2);
    EXPECT_EQ(tall->radius_max, 3);
    EXPECT_EQ(tall->foliage_min, 2);
    EXPECT_EQ(tall->foliage_max, 3);
    EXPECT_EQ(tall->shape, WF_TREE_ROUND);
    EXPECT_EQ(tall->attachment_chance, 1.0f);
    EXPECT_EQ(small->height_min, 4);
    EXPECT_EQ(small->height_max, 4) << "max ends at least min";
    EXPECT_EQ(small->radius_min, 1);
    EXPECT_EQ(small->radius_max, 0);
    EXPECT_EQ(small->shape, WF_TREE_WEEPING);
    EXPECT_NE(f.p->tree_memo, nullptr) << "a tree feature gets the memo";
    // Analytic features are the trees, for which some modifiers are refused; see
    // RefusedModifiersTakeNoSlot.
    EXPECT_TRUE(wf_feature_is_analytic(&f.p->features[2]));
    EXPECT_FALSE(wf_feature_is_analytic(col));
}

TEST_F(WorldgenFeatures, PaintTexts)
{
    // A fixed paint is 0x1000 plus one hex digit per channel, the first in the lowest four bits.
    // "#F80" gives 0x1000 + 0xF + 0x80 = 0x108F, and "#0a1" gives 0x1000 + 0xA0 + 0x100 = 0x11A0.
    // A text starting with '#' that has the wrong length or a bad digit warns; "red", without the
    // '#', is ignored silently.
    struct {
        const char *paint;
        int32_t mode;
        uint16_t value;
        bool warns;
    } cases[] = {{"#F80", WF_PAINT_FIXED, 0x108F, false}, {"#0a1", WF_PAINT_FIXED, 0x11A0, false},
                 {"random", WF_PAINT_RANDOM, 0, false},   {"#F8", WF_PAINT_NONE, 0, true},
                 {"#G80", WF_PAINT_NONE, 0, true},        {"red", WF_PAINT_NONE, 0, false}};
    // All six assets, p0 to p5, are written before the single start.
    for (size_t i = 0; i < std::size(cases); i++)
        feature(std::string("p") + std::to_string(i), std::string(R"({"type": "single_block", "config": {"block": "base:stone",
            "state": {"paint": ")") + cases[i].paint + "\"}}}");
    content.start();
    // One parse per case keeps each captured log free of the other cases' warnings.
    for (size_t i = 0; i < std::size(cases); i++) {
        log_held_capture_t log;
        features_ptr_t f{parse(std::string("[\"base:worldgen/placed/p") + std::to_string(i) + "\"]")};
        std::string text = log.take();
        ASSERT_NE(f.p, nullptr) << cases[i].paint;
        EXPECT_EQ(f.p->features[0].paint_mode, cases[i].mode) << cases[i].paint;
        EXPECT_EQ(f.p->features[0].paint, cases[i].value) << cases[i].paint;
        // Comparing two booleans catches an unexpected warning as well as an absent one.
        EXPECT_EQ(text.find("has malformed state.paint") != std::string::npos, cases[i].warns) << cases[i].paint;
    }
}

TEST_F(WorldgenFeatures, TreeShapesAndAttachment)
{
    // An unknown shape does not drop the tree. The chance of 0.25 is exact in a float, so it can
    // be compared with plain equality below.
    feature("odd", R"({"type": "tree", "config": {"trunk": "base:wood", "shape": "spiral",
        "attachment": {"block": "base:lamp", "chance": 0.25}}})");
    // The unknown leaves leave that material at 0, but the trunk resolves, so the feature keeps
    // its slot, unlike "no_tree" in the test of broken entries.
    feature("cone", R"({"type": "tree", "config": {"trunk": "base:wood", "leaves": "base:nothing",
        "shape": "conical", "attachment": "base:lamp"}})");
    content.start();
    log_held_capture_t log;
    features_ptr_t f{parse(R"(["base:worldgen/placed/odd", "base:worldgen/placed/cone"])")};
    std::string text = log.take();
    ASSERT_NE(f.p, nullptr);
    ASSERT_EQ(f.p->count, 2u);
    EXPECT_NE(text.find("Feature 'base:worldgen/feature/odd' has unknown tree shape 'spiral', using round"),
              std::string::npos);
    EXPECT_NE(text.find("Feature 'base:worldgen/feature/cone' references unknown block 'base:nothing' for 'leaves'"),
              std::string::npos);
    EXPECT_EQ(f.p->features[0].tree.shape, WF_TREE_ROUND);
    EXPECT_EQ(f.p->features[0].tree.attachment, content.ids.lamp);
    EXPECT_EQ(f.p->features[0].tree.attachment_chance, 0.25f);
    EXPECT_EQ(f.p->features[1].tree.shape, WF_TREE_CONICAL);
    EXPECT_EQ(f.p->features[1].tree.attachment, 0) << "an attachment that is not an object is not read";
    EXPECT_EQ(f.p->features[1].tree.leaves, 0);
}

TEST_F(WorldgenFeatures, EveryModifierParsesWithItsDefaults)
{
    // The modifiers stand in the order of their kind values, which the loop below relies on: entry
    // i must have kind i. A new kind belongs at the matching place in this list.
    feature("all", R"({"type": "single_block", "config": {"block": "base:stone"}})", R"([
        {"type": "count", "min": 2},
        {"type": "in_chunk"}, {"type": "on_surface"}, {"type": "on_ground"}, {"type": "on_seabed"},
        {"type": "underground"}, {"type": "in_cave"},
        {"type": "height_range", "max": 90.7},
        {"type": "on_layer", "layer": ["#base:soil", 4, "", "base:dirt"]},
        {"type": "on_cell", "layer": "base:sand"},
        {"type": "temperature_range", "min": 270},
        {"type": "humidity_range", "max": 0.5},
        {"type": "chance", "p": 0.3},
        {"type": "noise_threshold", "noise": {"frequency": 0.1}, "min": 0.2},
        {"type": "in_climate", "climate": ["base:climates/a", "base:climates/b"]},
        {"type": "in_river"}])");
    content.start();
    const uint64_t seed = 99;
    features_ptr_t f{parse(R"(["base:worldgen/placed/all"])", seed)};
    ASSERT_NE(f.p, nullptr);
    const wf_placed_feature_t *pf = &f.p->features[0];
    ASSERT_EQ(pf->placement_count, 16u);
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(pf->placements[i].kind, (int32_t)i);
    const wf_placement_t *p = pf->placements;
    EXPECT_EQ(p[0].min, 2);
    EXPECT_EQ(p[0].max, 2) << "count max defaults to min";
    // A bound that is not given becomes the extreme of its type, and 90.7 is cut to 90, not
    // rounded to 91.
    EXPECT_EQ(p[7].min, INT32_MIN);
    EXPECT_EQ(p[7].max, 90);
    // Of the four entries the number and the empty string are dropped; the other two keep their
    // order, and the '#' stays part of the text. A lone string, as in on_cell, counts as a list of
    // one.
    ASSERT_EQ(p[8].layer_count, 2u);
    EXPECT_STREQ(p[8].layers[0], "#base:soil");
    EXPECT_STREQ(p[8].layers[1], "base:dirt");
    ASSERT_EQ(p[9].layer_count, 1u);
    EXPECT_EQ(p[10].real_min, 270.0);
    // For real-valued ranges 1e300 and -1e300 stand for an open end.
    EXPECT_EQ(p[10].real_max, 1e300);
    EXPECT_EQ(p[11].real_min, -1e300);
    EXPECT_EQ(p[11].real_max, 0.5);
    EXPECT_DOUBLE_EQ(p[12].real_min, 0.3);
    ASSERT_NE(p[13].noise, nullptr);
    // The noise seed is the generator seed xor the hash of the salt. Both sides are cut to 32 bits
    // before they are compared.
    EXPECT_EQ((uint32_t)p[13].noise->seed, (uint32_t)(seed ^ string_hash("base:worldgen/placed/all")))
        << "the salt defaults to the placed feature's key";
    EXPECT_EQ(p[13].real_min, 0.2);
    ASSERT_EQ(p[14].climate_count, 2u);
    // This compares pointers, not text: climate keys are stored interned, so equal keys share one
    // address.
    EXPECT_EQ(p[14].climates[1], intern_get("base:climates/b"));
    // The minimum is slightly above zero, so a value of exactly 0 lies outside the default range.
    EXPECT_EQ(p[15].real_min, 0.0001);
    EXPECT_EQ(p[15].real_max, 1e300);
}

TEST_F(WorldgenFeatures, RefusedModifiersTakeNoSlot)
{
    // Thirteen modifiers go in and two come out: in_chunk and the last noise_threshold, for which
    // an empty noise object is enough. The layer list [1, ""] has no usable entry and counts as no
    // layer, and the entry without a "type" is reported as '(none)'.
    feature("tree", R"({"type": "tree", "config": {"trunk": "base:wood"}})", R"([
        {"type": "on_seabed"}, {"type": "underground"}, {"type": "in_cave"}, {"type": "in_chunk"},
        {"type": "on_layer"}, {"type": "on_cell", "layer": [1, ""]},
        {"type": "noise_threshold"}, {"type": "chance"}, {"type": "chance", "p": 1.5},
        {"type": "in_climate", "climate": [3]}, {"type": "wiggle"}, {"kind": "count"},
        {"type": "noise_threshold", "noise": {}, "salt": "rocks"}])");
    content.start();
    log_held_capture_t log;
    features_ptr_t f{parse(R"(["base:worldgen/placed/tree"])", 7)};
    std::string text = log.take();
    ASSERT_NE(f.p, nullptr);
    const wf_placed_feature_t *pf = &f.p->features[0];
    ASSERT_EQ(pf->placement_count, 2u);
    EXPECT_EQ(pf->placements[0].kind, WF_PLACE_IN_CHUNK);
    EXPECT_EQ(pf->placements[1].kind, WF_PLACE_NOISE_THRESHOLD);
    // A given salt replaces the placed feature's key in the seed.
    EXPECT_EQ((uint32_t)pf->placements[1].noise->seed, (uint32_t)(7 ^ string_hash("rocks")));
    for (const char *message : {
             "Skipping 'on_seabed' placement modifier on an analytic (tree) feature",
             "Skipping 'underground' placement modifier on an analytic (tree) feature",
             "Skipping 'in_cave' placement modifier on an analytic (tree) feature",
             "Skipping on_layer placement modifier without a 'layer'",
             "Skipping on_cell placement modifier without a 'layer'",
             "Skipping noise_threshold placement modifier without a 'noise' config",
             "Skipping in_climate placement modifier without a 'climate'",
             "Skipping unknown placement modifier 'wiggle'",
             "Skipping unknown placement modifier '(none)'",
         })
        EXPECT_EQ(count_of(text, message), 1u) << message;
    // Counted apart because two entries give this same message: one has no p, the other has 1.5.
    EXPECT_EQ(count_of(text, "Skipping chance placement modifier without a 'p' in [0, 1]"), 2u);
}

TEST_F(WorldgenFeatures, GeneratorOwnsItsFeatures)
{
    feature("rock", R"({"type": "single_block", "config": {"block": "base:stone"}})", R"([{"type": "in_chunk"}])");
    // start_with() also starts the content, so the feature has to be written before it. The
    // features are reached through the generator here and must not be put in a features_ptr_t as
    // well.
    worldgen_test::gen_ptr_t g = start_with(R"({"features": ["base:worldgen/placed/rock"]})");
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->features, nullptr);
    EXPECT_EQ(g->features->count, 1u);
}

TEST(WorldgenLists, GrowToEightThenDouble)
{
    wf_pos_list_t list = {};
    // The first push allocates 8 slots and the ninth doubles them to 16.
    for (int i = 0; i < 9; i++) {
        ASSERT_TRUE(wf_pos_list_push(&list, i, -i, 2 * i));
        EXPECT_EQ(list.capacity, i < 8 ? 8u : 16u);
    }
    EXPECT_EQ(list.items[8].z, 16);
    wf_pos_list_free(&list);
    EXPECT_EQ(list.items, nullptr);
    // A null list is refused with false.
    EXPECT_FALSE(wf_pos_list_push(nullptr, 0, 0, 0));

    worldgen_item_spawns_t spawns = {};
    for (int i = 0; i < 17; i++)
        wf_item_spawn_push(&spawns, i, 1, 2, 3, 4);
    // Seventeen pushes need two doublings, 8 to 16 to 32.
    EXPECT_EQ(spawns.count, 17u);
    EXPECT_EQ(spawns.capacity, 32u);
    EXPECT_EQ(spawns.items[16].x, 16);
    wf_item_spawn_push(nullptr, 0, 0, 0, 1, 1);
    worldgen_item_spawns_free(&spawns);
    EXPECT_EQ(spawns.count, 0u);
    worldgen_item_spawns_free(nullptr);

    wf_tree_memo_t *memo = wf_tree_memo_create();
    ASSERT_NE(memo, nullptr);
    // Gives one slot a tree array, so that destroying the memo has something to release. The array
    // passes to the memo with this assignment; the test does not free it.
    memo->slots[5].trees = (wf_tree_t *)mem_calloc_q(3, sizeof(wf_tree_t));
    memo->slots[5].count = memo->slots[5].capacity = 3;
    wf_tree_memo_destroy(memo);
    wf_tree_memo_destroy(nullptr);
}

} // namespace
