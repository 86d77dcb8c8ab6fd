// The shipped base content and its English translations, loaded the way the
// server loads them: every shown name resolves to real text, none to a key.
#include "content/display_names.h"

#include "content/blocks.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "tests/fixtures/plugins/plugin_harness.h"

#include <gtest/gtest.h>

namespace {

// Starts a separate harness for each test, since gtest builds a fresh fixture object every time,
// so the log and the Lua state of one test don't reach the next.
class BaseLanguage : public testing::Test {
protected:
    plugin_harness_t h;

    void SetUp() override
    {
        // Has to be set before start, which reads the shipped assets from the directory passed
        // below.
        h.default_assets = false;
        // A failed ASSERT in SetUp makes gtest skip the test body, so no lookup runs against a
        // harness that didn't start.
        ASSERT_TRUE(h.start({"--assets-dir=" + std::string(MAPLORN_BASE_ASSETS_DIR)}));
    }
};

} // namespace

TEST_F(BaseLanguage, NamesOfBlocksItemsSlotsAndClimatesAreTranslated)
{
    struct {
        const char *expr;
        const char *name;
    } cases[] = {
        {"Locale.name('block', 'base:stone')", "Stone"},
        {"Locale.name('block', 'base:planks/base.oak')", "Oak Planks"},
        {"Locale.name('block', 'base:planks/base.birch')", "Birch Planks"},
        {"Locale.name('block', 'base:stone', {phase = 'liquid'})", "Molten Stone"},
        {"Locale.name('block', 'base:water', {phase = 'solid'})", "Ice"},
        {"Locale.name('block', 'base:water', {phase = 'gas'})", "Steam"},
        {"Locale.name('item', 'base:stick/base.oak')", "Oak Stick"},
        {"Locale.name('item', 'base:flint')", "Flint"},
        {"Locale.get('base:slots.right_hand')", "Right hand"},
        {"Locale.get('base:climates.default.name')", "Temperate"},
        {"Locale.language().name", "English"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lua_eval(c.expr), c.name) << c.expr;
}

TEST_F(BaseLanguage, StatusNamesWrapTheBlockName)
{
    const block_def_t *stone = blocks_def_get("base:stone");
    // Stops here on null, because names_block below is handed this pointer.
    ASSERT_NE(stone, nullptr);
    uint16_t stone_id = blocks_id_get("base:stone");
    status_list_t list = {};
    // The 50 comes back as the percentage in "Wet (50%)" further down.
    ASSERT_TRUE(status_list_set(&list, status_entry_t{status_id_get("base:wet"), 0, 50.0f}));
    ASSERT_TRUE(status_list_set(&list, status_entry_t{status_id_get("base:frozen"), 0, 1.0f}));
    char base[64];
    names_block(stone, base, sizeof base);
    char out[128];
    names_statuses(&list, stone_id, base, out, sizeof out);
    // Statuses wrap the name in list order, which is the order of their ids.
    bool wet_first = status_id_get("base:wet") < status_id_get("base:frozen");
    // With wet at the lower id, "Stone" first becomes "Wet Stone" and then "Frozen Wet Stone", so
    // the status with the higher id ends up outermost.
    EXPECT_STREQ(out, wet_first ? "Frozen Wet Stone" : "Wet Frozen Stone");
    char lines[256];
    names_status_lines(&list, stone_id, lines, sizeof lines);
    EXPECT_NE(std::string(lines).find("Wet (50%)"), std::string::npos) << lines;
}

TEST_F(BaseLanguage, NoTranslationIsMissingAtStartUp)
{
    // Stopped first, so the search covers the log of the whole run.
    h.stop();
    EXPECT_EQ(h.log().find("Missing translation"), std::string::npos);
}
