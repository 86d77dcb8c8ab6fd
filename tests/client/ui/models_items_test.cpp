// Item browser model on small fixture content (real assets, registries and
// locale), compared as parsed JSON: hidden items, default tabs and groups,
// sorting by labels without case or accents and then by id, captions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "content/items.h"
#include "engine/json.h"
#include "engine/platform.h"
#include "tests/support/world_content_fixture.h"
#include "ui/ui_models_items.h"

namespace {

// Registration happens while statics initialise, so the environment is in place before the tests
// run; GoogleTest owns the object and deletes it.
const auto *g_models_items_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// The text reparsed and written again, so that spacing never matters but
// member order does.
std::string models_items_canonical(const char *text)
{
    json_doc_t doc;
    // The null test has to come before strlen. A failed parse returns marked text that matches no
    // expected model and shows the raw input in the failure.
    if (!text || !json_parse(&doc, text, strlen(text), nullptr, nullptr))
        return "(invalid) " + std::string(text ? text : "(null)");
    std::string out;
    json_write(&doc, 0, &out);
    return out;
}

// Copies the model into a string before freeing the builder's buffer, so callers own nothing.
std::string models_items_built(void)
{
    char *text = ui_models_items_json_alloc();
    std::string out = models_items_canonical(text);
    mem_free(text);
    return out;
}

// 62 letters, then a two-byte letter that the 63-byte caption cannot hold whole.
const std::string k_models_items_long = std::string(62, 'L') + "\xC3\xA9tage";

// Assets must all be written before content.start(), which loads them. Each test gets its own
// content, and TearDown stops it.
class ItemBrowser : public ::testing::Test {
protected:
    world_content_t content;

    void SetUp() override
    {
        // Bedrock is a real block listed in the unobtainable tag, so it must be absent from the
        // expected model. The assertion below on its registration shows that the absence comes
        // from hiding, not from a failed load.
        content.write("base/blocks/bedrock.json", R"({"properties": {"density": {"solid": 3000}}})");
        content.write("base/tags/blocks/unobtainable.json", R"({"values": ["base:bedrock"]})");
        // The short name feeds only the caption: "Granite" there, "Granite of the Deep" as the
        // name.
        content.write("base/blocks/granite.json", R"({"short_name": "base:blocks.granite_short"})");
        content.write("base/blocks/obsidian.json", R"({})");
        content.write("base/items/pick.json", R"({"menu": {"category": "base:menu.tools", "group": "base:groups.picks"}})");
        content.write("base/items/mattock.json", R"({"menu": {"category": "base:menu.tools", "group": "base:groups.picks"}})");
        content.write("base/items/axe.json", R"({"menu": {"category": "base:menu.tools", "group": "base:groups.axes"}})");
        // A category without a group: the lantern gets its own tab but falls into the ungrouped
        // group.
        content.write("base/items/lantern.json", R"({"menu": {"category": "base:menu.light"}})");
        // With no menu at all, the tab comes from the id's namespace: key "test:name", labelled
        // "Tests" by that namespace's locale.
        content.write("test/items/rod_a.json", R"({})");
        content.write("test/items/rod_b.json", R"({})");
        // Labels are chosen so that plain byte order would fail: "Éclairage" must sort as E,
        // between "Blocks" and "Tests", and "axes" must precede "Picks" despite its lower case.
        content.write("base/lang/en_us.json", R"({"name": "Blocks",
            "menu": {"tools": "Tools", "light": "\u00c9clairage"},
            "groups": {"picks": "Picks", "axes": "axes"},
            "items": {"groups": {"ungrouped": "Other"}, "pick": "Pick", "mattock": "Mattock", "axe": "Axe",
                      "lantern": "Lantern"},
            "blocks": {"granite": "Granite of the Deep", "granite_short": "Granite", "obsidian": ")" +
                          k_models_items_long + R"("}})");
        // "rod" and "Rod" are equal without case, so the id decides and rod_a comes first; byte
        // order would put "Rod" ahead.
        content.write("test/lang/en_us.json", R"({"name": "Tests", "items": {"rod_a": "rod", "rod_b": "Rod"}})");
        content.start();
        ASSERT_NE(items_def_get("base:bedrock"), nullptr);
        ASSERT_NE(items_def_get("test:rod_b"), nullptr);
    }
    void TearDown() override { content.stop(); }
};

} // namespace

TEST_F(ItemBrowser, TabsGroupsAndAllInSortedOrder)
{
    // 62 letters plus the two-byte letter need 64 bytes, one over the limit of 63, so the whole
    // letter goes.
    const std::string caption_cut = std::string(62, 'L');
    // Captions: bare block names where the fixture has no translation.
    auto item = [](const char *id, const std::string &caption, const std::string &name) {
        return R"({"id":")" + std::string(id) + R"(","caption":")" + caption + R"(","name":")" + name + R"("})";
    };
    const std::string blocks[] = {
        item("base:dirt", "dirt", "dirt"),
        item("base:fern", "fern", "fern"),
        item("base:granite", "Granite", "Granite of the Deep"),
        item("base:lamp", "lamp", "lamp"),
        item("base:obsidian", caption_cut, k_models_items_long),
        item("base:sand", "sand", "sand"),
        item("base:stone", "stone", "stone"),
        item("base:water", "water", "water"),
        item("base:wood", "wood", "wood"),
    };
    std::string block_items;
    for (const std::string &b : blocks)
        block_items += (block_items.empty() ? "" : ",") + b;
    const std::string lantern = item("base:lantern", "Lantern", "Lantern");
    const std::string rods = item("test:rod_a", "rod", "rod") + "," + item("test:rod_b", "Rod", "Rod");
    const std::string axe = item("base:axe", "Axe", "Axe");
    const std::string picks = item("base:mattock", "Mattock", "Mattock") + "," + item("base:pick", "Pick", "Pick");
    // Tabs follow their labels, and "all" repeats the items tab by tab and group by group. It is
    // not one sorted list: "Axe" comes after "wood" and "Rod".
    const std::string expected =
        R"({"tabs":[)"
        R"({"key":"base:name","label":"Blocks","groups":[{"key":"base:items.groups.ungrouped","label":"Other","items":[)" +
        block_items +
        R"(]}]},)"
        R"({"key":"base:menu.light","label":"Éclairage","groups":[{"key":"base:items.groups.ungrouped","label":"Other","items":[)" +
        lantern +
        R"(]}]},)"
        R"({"key":"test:name","label":"Tests","groups":[{"key":"base:items.groups.ungrouped","label":"Other","items":[)" +
        rods +
        R"(]}]},)"
        R"({"key":"base:menu.tools","label":"Tools","groups":[)"
        R"({"key":"base:groups.axes","label":"axes","items":[)" +
        axe + R"(]},{"key":"base:groups.picks","label":"Picks","items":[)" + picks +
        R"(]}]}],"all":[)" + block_items + "," + lantern + "," + rods + "," + axe + "," + picks + "]}";
    EXPECT_EQ(models_items_built(), models_items_canonical(expected.c_str()));
}

TEST(ItemBrowserEmpty, NothingObtainableOrNoRegistryGivesTwoEmptyArrays)
{
    // Runs before any content starts, so the builder must still return an object with both arrays
    // rather than null.
    EXPECT_EQ(models_items_built(), R"({"tabs":[],"all":[]})") << "no registry";
    EXPECT_EQ(ui_models_items_count(), 0u);
    world_content_t content;
    // These are the blocks the fixture supplies by itself; tagging every one leaves nothing to
    // list.
    content.write("base/tags/blocks/unobtainable.json", R"({"values": ["base:stone", "base:sand", "base:dirt",
        "base:water", "base:wood", "base:fern", "base:lamp"]})");
    content.start();
    // EXPECT rather than ASSERT, so a mismatch still reaches content.stop(), which no TearDown
    // calls here.
    EXPECT_EQ(models_items_built(), R"({"tabs":[],"all":[]})") << "every block hidden";
    content.stop();
}

TEST(ItemBrowserText, CutsKeepWholeCharacters)
{
    // The size counts the terminator: "abc" in 3 bytes keeps two letters, and "a" with a
    // three-byte sign needs 5.
    struct {
        const char *text;
        size_t size;
        const char *expected;
    } cases[] = {
        {"abc", 3, "ab"},
        {"a\xC3\xA9", 3, "a"},               // two-byte letter split
        {"\xC3\xA9" "b", 3, "\xC3\xA9"},     // ends right after it
        {"a\xE2\x82\xAC", 4, "a"},           // three-byte sign split after two
        {"a\xE2\x82\xAC", 5, "a\xE2\x82\xAC"},
        {nullptr, 4, ""},
    };
    for (const auto &c : cases) {
        char out[8];
        // The filler keeps leftover zero bytes from passing as a terminator; for null text the
        // copy must itself write the empty string.
        memset(out, 'x', sizeof out);
        ui_models_items_text_copy(out, c.size, c.text);
        EXPECT_STREQ(out, c.expected) << (c.text ? c.text : "(null)") << " in " << c.size;
    }
}
