// Item tooltips on fixture content (real assets, registries and locale): the
// property and mass lines of block items, and the note a slot builds from its
// stack (temperature, uses, contents).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/items.h"
#include "tests/support/world_content_fixture.h"
#include "ui/ui_item_tooltip.h"
#include "ui/ui_slot.h"

namespace {

// The initialiser registers the environment before main runs any test; GoogleTest then owns it and
// deletes it, so nothing here frees the pointer.
const auto *g_item_tooltip_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class ItemTooltip : public ::testing::Test {
protected:
    world_content_t content;

    void SetUp() override
    {
        // Densities are picked for easy masses: the expected lines below work out to a sixteenth
        // of a cubic metre per item.
        content.write("base/blocks/granite.json", R"({"properties": {"density": 2700}})");
        content.write("base/blocks/cork.json", R"({"properties": {"density": 6.4}})");
        content.write("base/blocks/foam.json", R"({"properties": {"density": 4}})");
        content.write("base/blocks/plain.json", R"({"properties": {"pollution_multiplier": 1}})");
        content.write("base/items/flask.json", R"({"texture": "base:items/flask", "material": "base:granite",
            "components": {"uses": 50, "container": {"layers": 8}}})");
        content.write("base/lang/en_us.json", R"({"ui": {"items": {"props": {"density": "Density",
            "mass": "Mass"}}}, "tooltip": {"uses": "Uses", "contains": "Contains"},
            "blocks": {"granite": "Granite"}})");
        content.start();
        // A failed assert here makes GoogleTest skip the test body, but TearDown still runs and
        // stops the content.
        ASSERT_NE(items_def_get("base:granite"), nullptr);
        ASSERT_NE(items_def_get("base:flask"), nullptr);
    }
    void TearDown() override { content.stop(); }

    static std::vector<std::string> lines(const char *item, uint32_t count)
    {
        char out[12][96];
        const uint32_t n = ui_item_tooltip_lines(item, count, out, 12);
        // Each 96-byte row becomes a string up to its terminator, so n must not exceed the 12
        // rows.
        return std::vector<std::string>(out, out + n);
    }
};

} // namespace

TEST_F(ItemTooltip, PropertyAndMassLinesOfBlockItems)
{
    struct case_t {
        const char *item;
        uint32_t count;
        std::vector<std::string> lines;
    };
    // Cork weighs 6.4 / 16 = 0.4 kg, so three make 1.20 kg; foam's 4 / 16 = 0.25 kg prints in
    // grams. A count of 0 reads like 1, and an item without a density, or an unknown one, gives no
    // lines.
    const case_t cases[] = {
        {"base:cork", 3, {"Density: 6.4 kg/m3", "Mass: 1.20 kg"}},
        {"base:foam", 1, {"Density: 4 kg/m3", "Mass: 250 g"}},
        {"base:foam", 0, {"Density: 4 kg/m3", "Mass: 250 g"}},
        {"base:plain", 1, {}},
        {"base:unknown", 1, {}},
    };
    for (const case_t &c : cases)
        EXPECT_EQ(lines(c.item, c.count), c.lines) << c.item << " x" << c.count;
    const std::vector<std::string> granite = lines("base:granite", 1);
    // Stops before granite[0] would read an empty vector.
    ASSERT_FALSE(granite.empty());
    EXPECT_EQ(granite[0], "Density: 2700 kg/m3");
}

TEST_F(ItemTooltip, SlotNotesTellTemperatureUsesAndContents)
{
    struct case_t {
        const char *name;
        float temperature;
        float ambient_k;
        uint16_t uses_left;
        const char *content;
        uint16_t layers;
        std::string note;
    };
    // A temperature of 0 falls back to the ambient one, in kelvin: 293.15 - 273.15 = 20. With both
    // 0 the line is left out. Zero uses_left reads as unused, 50 / 50. The literal is split before
    // "C" because C is a hex digit and would join the \xB0 escape.
    const case_t cases[] = {
        {"ambient", 0, 293.15f, 0, nullptr, 0, "20 \xC2\xB0" "C\nUses: 50 / 50"},
        {"no render session", 0, 0, 7, nullptr, 0, "Uses: 7 / 50"},
        {"own temperature", 80, 293.15f, 1, nullptr, 0, "80 \xC2\xB0" "C\nUses: 1 / 50"},
        {"contents", 0, 0, 0, "base:granite", 3, "Contains: Granite 3/8\nUses: 50 / 50"},
    };
    for (const case_t &c : cases) {
        ui_slot_desc_t slot{};
        slot.item = "base:flask";
        slot.count = 1;
        slot.temperature = c.temperature;
        slot.uses_left = c.uses_left;
        slot.content = c.content;
        slot.content_layers = c.layers;
        char note[256];
        ui_item_tooltip_note_build(&slot, c.ambient_k, note, sizeof note);
        EXPECT_EQ(std::string(note), c.note) << c.name;
    }
    // Eleven bytes fit beside the terminator: six for the temperature, as the degree sign takes
    // two, one for the newline and four for "Uses".
    char small[12];
    ui_slot_desc_t slot{};
    slot.item = "base:flask";
    ui_item_tooltip_note_build(&slot, 293.15f, small, sizeof small);
    EXPECT_EQ(std::string(small), "20 \xC2\xB0" "C\nUses"); // a line that does not fit is cut
}
