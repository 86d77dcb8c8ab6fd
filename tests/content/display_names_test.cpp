/*
 * Checks the display text that the names_* functions build for blocks, items, statuses, slots,
 * tags and actions, both through the C calls and through `Locale.name` in Lua. The fixture's SetUp
 * only writes JSON content. Each test that looks up content calls `world.start()` itself, after
 * any extra files it needs, and then looks up definitions and compares strings. TearDown stops the
 * world again, so each test starts from the same set of files.
 */
#include "content/display_names.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "content/action_index.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "tests/content/registries_lua_fixture.h"

namespace {

// GoogleTest takes ownership of the pointer and deletes it. Registering from a namespace-scope
// initializer puts the environment in place before the tests run.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new content_lua::environment_t);

// Appends in the order given, without sorting or merging, so a test controls the order in which
// statuses wrap a name. The caller must not pass more entries than the list can hold.
static status_list_t _statuses(std::initializer_list<status_entry_t> entries)
{
    status_list_t list = {};
    for (const status_entry_t &entry : entries)
        list.entries[list.count++] = entry;
    return list;
}

class DisplayNames : public testing::Test {
protected:
    content_lua::content_t world;

    void SetUp() override
    {
        world.write("base/blocks/stone.json", "{}");
        world.write("base/blocks/oak.json", "{\"dye\": {\"color\": \"#a52\", \"name\": \"t:brown\"}}");
        world.write("t/blocks/iron.json", "{}");
        world.write("t/blocks/glass.json", "{\"states\": {\"liquid\": {\"name\": \"t:glass_melt\"}}}");
        // Stairs and fence draw on the same material tag but differ in their format key:
        // `stairs_format` is translated below, while `untranslated_format` is in no language file,
        // which exercises the fallback to the bare material name.
        world.write("t/blocks/stairs.json",
                    "{\"variants\": {\"materials\": \"#t:woods\"}, \"name_format\": \"t:stairs_format\"}");
        world.write("t/blocks/fence.json",
                    "{\"variants\": {\"materials\": \"#t:woods\"}, \"name_format\": \"t:untranslated_format\"}");
        world.write("t/blocks/log.json", "{}");
        world.write("t/blocks/plank.json", "{\"short_name\": \"t:plank_short\"}");
        world.write("t/tags/blocks/woods.json", "{\"values\": [\"base:oak\"]}");
        world.write("t/statuses/wet.json", "{\"look\": {\"name\": \"t:wet_format\", \"label\": \"t:wet_label\"}}");
        world.write("t/statuses/hot.json",
                    "{\"look\": {\"name\": \"t:hot_format\", \"label\": \"t:hot_label\", \"value\": \"t:hot_value\"}}");
        world.write("base/statuses/frozen.json",
                    "{\"look\": {\"name\": \"t:frozen_format\", \"label\": \"t:frozen_label\"}}");
        // Saw yields a fixed item, while chop yields `_target`, the block it was used on. The
        // Actions test relies on this difference: only saw has a result to name.
        world.write("t/actions/using/saw.json",
                    "{\"targets\": [{\"block\": \"t:log\"}], \"results\": [{\"item\": \"t:plank\"}], "
                    "\"action_type\": \"t:saw\"}");
        world.write("t/actions/using/chop.json",
                    "{\"targets\": [{\"block\": \"t:log\"}], \"results\": [{\"item\": \"_target\"}], "
                    "\"action_type\": \"t:chop\"}");
        // Nested objects form dotted keys, so `slots` with `hands` inside answers to
        // `t:slots.hands`. `hot_format` is left out, and there is no description for the `logs`
        // tag.
        world.write("t/lang/en_us.json",
                    "{\"stairs_format\": \"%s Stairs\", \"glass_melt\": \"Melted Glass\", \"wet_format\": \"Wet %s\","
                    " \"frozen_format\": \"Frozen %s\", \"wet_label\": \"Wet\", \"hot_label\": \"Hot\","
                    " \"hot_value\": \"%d%%\", \"frozen_label\": \"Frozen\", \"plank_short\": \"Pl\","
                    " \"saw\": \"Saw\", \"chop\": \"Chop\", \"blocks\": {\"iron\": \"Iron\", \"plank\": \"Plank\"},"
                    " \"slots\": {\"hands\": \"Hands\"}, \"tags\": {\"items\": {\"logs\": {\"name\": \"Logs\"}}}}");
        // `fluid_format` belongs to base yet also wraps blocks of other namespaces: `t:iron`
        // becomes "Molten Iron".
        world.write("base/lang/en_us.json",
                    "{\"blocks\": {\"oak\": \"Oak\", \"fluid_format\": \"Molten %s\"}}");
    }

    void TearDown() override { world.stop(); }

    std::string block(const char *id)
    {
        char out[128];
        names_block(blocks_def_get(id), out, sizeof(out));
        return out;
    }
};

// Covers the fallbacks in turn: an untranslated block shows the path of its id, a variant wraps
// its material's name in the format, a variant with an untranslated format shows the material
// alone, and null gives "?".
TEST_F(DisplayNames, Blocks)
{
    world.start();
    EXPECT_EQ(block("base:stone"), "stone");
    EXPECT_EQ(block("t:iron"), "Iron");
    EXPECT_EQ(block("t:stairs/base.oak"), "Oak Stairs");
    EXPECT_EQ(block("t:fence/base.oak"), "Oak");
    char out[128];
    names_block(nullptr, out, sizeof(out));
    EXPECT_STREQ(out, "?");
    // The size counts the terminator, so 3 leaves room for two characters of "Iron".
    names_block(blocks_def_get("t:iron"), out, 3);
    EXPECT_STREQ(out, "Ir");
}

// Phase 1 is liquid. A block's own liquid state name wins, as with glass; otherwise the shared
// fluid format wraps the ordinary name. Phase 0 gives the ordinary name.
TEST_F(DisplayNames, PhasedNames)
{
    world.start();
    char out[128];
    names_block_phased(blocks_def_get("t:iron"), 1, out, sizeof(out));
    EXPECT_STREQ(out, "Molten Iron");
    names_block_phased(blocks_def_get("t:iron"), 0, out, sizeof(out));
    EXPECT_STREQ(out, "Iron");
    names_block_phased(blocks_def_get("t:glass"), 1, out, sizeof(out));
    EXPECT_STREQ(out, "Melted Glass");
    names_block_phased(nullptr, 1, out, sizeof(out));
    EXPECT_STREQ(out, "?");
    EXPECT_EQ(world.eval("Locale.name('block', 't:iron', { phase = 'liquid' })"), "Molten Iron");
}

TEST_F(DisplayNames, FormatReplacesEveryPlaceholder)
{
    char out[32];
    names_format("%s and %s, 100%", "x", out, sizeof(out));
    EXPECT_STREQ(out, "x and x, 100%");
    // Six bytes hold five characters: the whole first "abcd" and one letter of the second, so a
    // replacement may be cut in the middle.
    names_format("%s%s%s", "abcd", out, 6);
    EXPECT_STREQ(out, "abcda");
}

// Each status wraps the text made so far, so the last entry ends up outermost: "Stone", then "Wet
// Stone", then "Frozen Wet Stone".
TEST_F(DisplayNames, StatusesWrapInListOrder)
{
    world.start();
    status_list_t list = _statuses({{status_id_find("t:wet"), 0, 1.0f}, {status_id_find("base:frozen"), 0, 15.0f}});
    // Id 0 means the status was not found. Stopping here separates a content loading failure from
    // a naming failure.
    ASSERT_NE(list.entries[0].status, 0);
    ASSERT_NE(list.entries[1].status, 0);
    char out[128];
    names_statuses(&list, 0, "Stone", out, sizeof(out));
    EXPECT_STREQ(out, "Frozen Wet Stone");
    names_item_status(items_def_get("t:iron"), "t:iron", &list, out, sizeof(out));
    EXPECT_STREQ(out, "Frozen Wet Iron");
}

TEST_F(DisplayNames, FrozenDetailNamesTheMaskBits)
{
    world.start();
    // The value is a bit mask: 5 is 1 (gravity) plus 4 (phase). With 15 all four bits are set and
    // the detail is empty.
    status_entry_t entry = {status_id_find("base:frozen"), 0, 5.0f};
    char out[64];
    names_status_detail(&entry, 0, out, sizeof(out));
    EXPECT_STREQ(out, "gravity, phase");
    entry.value = 15.0f;
    names_status_detail(&entry, 0, out, sizeof(out));
    EXPECT_STREQ(out, "");
    status_entry_t wet = {status_id_find("t:wet"), blocks_id_get("t:iron"), 1.0f};
    names_status_detail(&wet, 0, out, sizeof(out));
    EXPECT_STREQ(out, "Iron");
    // The detail is left empty when the status's block is the same as the block passed in, here
    // iron on iron.
    names_status_detail(&wet, blocks_id_get("t:iron"), out, sizeof(out));
    EXPECT_STREQ(out, "");
}

TEST_F(DisplayNames, StatusLinesWithValue)
{
    world.start();
    // 41.6 is rounded to 42, and the translated `%d%%` turns that into "42%". Wet defines no value
    // text, so its line is the label alone.
    status_list_t list = _statuses({{status_id_find("t:wet"), 0, 1.0f}, {status_id_find("t:hot"), 0, 41.6f}});
    char out[128];
    size_t n = names_status_lines(&list, 0, out, sizeof(out));
    EXPECT_STREQ(out, "Wet\nHot (42%)");
    EXPECT_EQ(n, strlen(out));
    char small[8];
    // The return value is the length actually written, not the length wanted: 7 of the full 13
    // characters, plus the terminator, fill the 8 bytes.
    n = names_status_lines(&list, 0, small, sizeof(small));
    EXPECT_EQ(n, 7u);
    EXPECT_STREQ(small, "Wet\nHot");
}

TEST_F(DisplayNames, UntrustedValueFormatIsNotUsedAsAPrintfFormat)
{
    // Takes the place of the language file from SetUp, so it must be written before the start. The
    // format's conversions do not fit a single number, and the expected text falls back to the
    // rounded value: 7.2 gives "Hot (7)".
    world.write("t/lang/en_us.json", "{\"hot_label\": \"Hot\", \"hot_value\": \"%s %n %d\"}");
    world.start();
    status_list_t list = _statuses({{status_id_find("t:hot"), 0, 7.2f}});
    char out[64];
    names_status_lines(&list, 0, out, sizeof(out));
    EXPECT_STREQ(out, "Hot (7)");
}

TEST_F(DisplayNames, ItemsAndCaptions)
{
    world.start();
    char out[128];
    names_item(items_def_get("t:iron"), "t:iron", out, sizeof(out));
    EXPECT_STREQ(out, "Iron");
    // Without a definition the name comes from the id, with the namespace removed.
    names_item(nullptr, "t:nothing", out, sizeof(out));
    EXPECT_STREQ(out, "nothing");
    EXPECT_TRUE(names_item_short(items_def_get("t:plank"), out, sizeof(out)));
    EXPECT_STREQ(out, "Pl");
    EXPECT_FALSE(names_item_short(items_def_get("t:iron"), out, sizeof(out)));
    // A caption prefers the short name and falls back to the full one; iron has no short name.
    names_item_caption("t:plank", out, sizeof(out));
    EXPECT_STREQ(out, "Pl");
    names_item_caption("t:iron", out, sizeof(out));
    EXPECT_STREQ(out, "Iron");
    EXPECT_EQ(world.eval("Locale.name('item', 't:plank', { short = true })"), "Pl");
    EXPECT_EQ(world.eval("Locale.name('item', 't:iron', { short = true })"), "nil");
    EXPECT_EQ(world.eval("Locale.name('item', 't:iron', { statuses = { ['t:wet'] = { value = 1 } } })"),
              "Wet Iron");
}

TEST_F(DisplayNames, SlotsAndTags)
{
    world.start();
    char out[64];
    // The part after the slash is ignored for the lookup. A missing translation shows the key
    // itself, and an id without a namespace is copied unchanged.
    names_slot("base:hands/left", out, sizeof(out));
    EXPECT_STREQ(out, "base:slots.hands");
    names_slot("t:hands/left", out, sizeof(out));
    EXPECT_STREQ(out, "Hands");
    names_slot("base:left_hand", out, sizeof(out));
    EXPECT_STREQ(out, "base:slots.left_hand");
    names_slot("plain", out, sizeof(out));
    EXPECT_STREQ(out, "plain");
    EXPECT_FALSE(names_tag("items", "base:logs", out, sizeof(out)));
    // A leading `#` is accepted. The C call takes the domain as "items", whereas Lua takes 'item'
    // and returns nil when the domain is left out.
    EXPECT_TRUE(names_tag("items", "#t:logs", out, sizeof(out)));
    EXPECT_STREQ(out, "Logs");
    EXPECT_FALSE(names_tag_description("items", "t:logs", out, sizeof(out)));
    EXPECT_EQ(world.eval("Locale.name('tag', 't:logs', { domain = 'item' })"), "Logs");
    EXPECT_EQ(world.eval("Locale.name('tag', 't:logs')"), "nil");
}

TEST_F(DisplayNames, Actions)
{
    world.start();
    char out[160];
    const action_def_t *chop = actions_def_get("t:actions/using/chop");
    ASSERT_NE(chop, nullptr);
    names_action(chop, 0, out, sizeof(out));
    EXPECT_STREQ(out, "Chop");
    EXPECT_FALSE(names_action_result(chop, 0, out, sizeof(out)));
    const action_def_t *saw = actions_def_get("t:actions/using/saw");
    ASSERT_NE(saw, nullptr);
    names_action(saw, 0, out, sizeof(out));
    // The result is shown by its full name "Plank", although plank also has a short name.
    EXPECT_STREQ(out, "Saw: Plank");
    EXPECT_TRUE(names_action_result(saw, 0, out, sizeof(out)));
    EXPECT_STREQ(out, "Plank");
    names_action(nullptr, 0, out, sizeof(out));
    EXPECT_STREQ(out, "?");
}

// A variant item takes its material's dye name when it asks for it, else the
// material block's name, wrapped by its own translated name format.
TEST_F(DisplayNames, VariantItemsUseDyeOrMaterialName)
{
    world.write("t/items/wool.json", "{\"variants\": {\"materials\": \"#t:woods\"}, \"name_from\": \"dye\","
                                     " \"name_format\": \"t:wool_format\"}");
    world.write("t/items/beam.json", "{\"variants\": {\"materials\": \"#t:woods\"},"
                                     " \"name_format\": \"t:beam_format\"}");
    world.write("t/items/rod.json", "{\"variants\": {\"materials\": \"#t:woods\"},"
                                    " \"name_format\": \"t:untranslated\"}");
    // Replaces only the language file of `t`. "Oak" still comes from base's language file, which
    // the beam and rod cases need.
    world.write("t/lang/en_us.json",
                "{\"brown\": \"Brown\", \"wool_format\": \"%s Wool\", \"beam_format\": \"%s Beam\"}");
    world.start();
    struct item_case_t {
        const char *id;
        const char *name;
    } cases[] = {
        {"t:wool/base.oak", "Brown Wool"},
        {"t:beam/base.oak", "Oak Beam"},
        {"t:rod/base.oak", "Oak"},
    };
    char out[128];
    for (const item_case_t &c : cases) {
        const item_def_t *def = items_def_get(c.id);
        ASSERT_NE(def, nullptr) << c.id;
        names_item(def, c.id, out, sizeof(out));
        EXPECT_STREQ(out, c.name) << c.id;
        // None of these items has a short name, so the caption must equal the full name.
        names_item_caption(c.id, out, sizeof(out));
        EXPECT_STREQ(out, c.name) << c.id;
    }
    EXPECT_EQ(world.eval("Locale.name('item', 't:wool/base.oak')"), "Brown Wool");
}

} // namespace
