// The settings model on the real configuration registry, locale and input
// actions, read back as parsed JSON: tab order by group weight with input
// fourth, the keybinds section, section titles, entry members and their
// order, controls by type, the option lists, and the 32-group limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/graphics/input.h"
#include "client/graphics/window.h"
#include "engine/config.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "tests/client/ui/ui_window_fixture.h"
#include "ui/ui_models_settings.h"

namespace {

// The order of this list matters to the resolution options: the first two entries share a size and
// sit side by side, while the fourth repeats that size after a different one. Only neighbours are
// expected to merge, so the four modes give three options: 1920x1080, 1280x720, 1920x1080. Sorting
// or trimming the list changes what KeysWithChoicesOfferThemAsASelect checks.
const window_mode_t k_modes[4] = {{1920, 1080, 60.0f}, {1920, 1080, 50.0f}, {1280, 720, 60.0f}, {1920, 1080, 30.0f}};
const window_mode_t *test_modes(uint32_t *count)
{
    *count = 4;
    return k_modes;
}
// Acts as the upper limit for the graphics.msaa choices: with 4 here, that test expects Off, 2x
// and 4x and nothing higher.
int32_t msaa_four(void)
{
    return 4;
}
// Writes at most capacity names and returns how many it wrote, so a capacity of 1 yields just
// "Speakers" and a result of 1. The names are string literals, so the pointers handed out stay
// valid after the local array is gone.
uint32_t two_devices(const char **names, uint32_t capacity)
{
    const char *list[2] = {"Speakers", "Headset"};
    uint32_t n = 0;
    for (; n < 2 && n < capacity; n++)
        names[n] = list[n];
    return n;
}

// Each test registers its configuration keys, calls build() to turn the current state into doc,
// and then reads doc through tab_keys(), tab() and entry(). The model is a snapshot: a key
// registered or a state changed after build() shows up only after another build().
class UiSettingsModel : public ui_window_test_t {
protected:
    // tab() and entry() return pointers into this document. A further build() parses over it, so
    // look the values up again afterwards instead of keeping old pointers.
    json_doc_t doc;

    void SetUp() override
    {
        ui_window_test_t::SetUp();
        // Translates only some of the keys on purpose. A key without a translation is expected to
        // appear as itself, so config.test.help reads "Help" while test.ranged shows
        // "base:config.test.ranged". Adding a string here can therefore break expectations in
        // several tests.
        define("lang/en_us.json", R"({"lang_name": "English",
            "ui": {"settings": {"groups": {"general": "General", "graphics": "Graphics", "input": "Controls"},
                                "quality": {"off": "Off", "low": "Low", "medium": "Medium", "high": "High"},
                                "toggle": {"on": "On"}}},
            "config": {"test": {"help": "Help", "help.description": "Says what"},
                       "plugins": {"enable": "Enabled", "enable.description": "Loads the plug-in"}},
            "input": {"forward": "Walk forward"},
            "known": {"section": "Known section"}, "name": "Known name"})");
        // Holds nothing but its name, which is enough for a second choice in the language list,
        // "Deutsch (de_de)".
        define("lang/de_de.json", R"({"lang_name": "Deutsch"})");
        load();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_TRUE(input_init());
        // Fixed modes, sample limit and devices keep the expected option lists independent of the
        // machine that runs the tests.
        const ui_models_settings_source_t source = {test_modes, msaa_four, two_devices};
        ui_models_settings_source_set(&source);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the source first, then input, then locale, and the base fixture
        // last because the others were started on top of it.
        ui_models_settings_source_set(nullptr);
        input_shutdown();
        locale_shutdown(locale_instance_get());
        ui_window_test_t::TearDown();
    }

    // The defaults describe a visible key without a subgroup or a range. Leaving min and max both
    // at 0 is what the tests expect to come out as "ranged":false, whereas 1 to 10 comes out as
    // true.
    static config_meta_t meta(const char *group, const char *subgroup = nullptr, double min = 0, double max = 0,
                              double step = 0, uint8_t hidden = 0)
    {
        return config_meta_t{group, subgroup, min, max, step, hidden};
    }
    // Returns void because the ASSERT macros need that, so the result is left in doc. The caller
    // owns the allocated text and gives it back through mem_free once it is parsed.
    void build()
    {
        char *text = ui_models_settings_json_alloc();
        ASSERT_NE(text, nullptr);
        ASSERT_TRUE(json_parse(&doc, text, strlen(text), nullptr, nullptr)) << text;
        mem_free(text);
    }
    // Keeps the order of the model, so comparing the whole vector checks the order and also that
    // no unexpected tab is present.
    std::vector<std::string> tab_keys()
    {
        std::vector<std::string> out;
        for (const json_value_t &tab : doc["tabs"].GetArray())
            out.push_back(tab["key"].GetString());
        return out;
    }
    // Gives nullptr for an unknown key, which the group limit test uses as proof that a group was
    // dropped.
    const json_value_t *tab(const char *key)
    {
        for (const json_value_t &t : doc["tabs"].GetArray())
            if (!strcmp(t["key"].GetString(), key))
                return &t;
        return nullptr;
    }
    // Searches every tab, so a nullptr means the key is listed nowhere, not just missing from the
    // tab where it was expected.
    const json_value_t *entry(const char *key)
    {
        for (const json_value_t &t : doc["tabs"].GetArray())
            for (const json_value_t &section : t["sections"].GetArray())
                if (section.HasMember("entries"))
                    for (const json_value_t &e : section["entries"].GetArray())
                        if (!strcmp(e["key"].GetString(), key))
                            return &e;
        return nullptr;
    }
    static std::string text(const json_value_t *value)
    {
        std::string out;
        return value && json_write(value, 0, &out) ? out : "<none>";
    }
};

} // namespace

TEST_F(UiSettingsModel, TabsFollowGroupWeightWithInputFourthAndUnweightedGroupsBeforePlugIns)
{
    // Registration deliberately runs against the expected order: plug-ins are registered first but
    // must come last, and audio before graphics but must follow it. A model that simply kept
    // registration order would fail here.
    config_meta_t m = meta("base:ui.settings.groups.plugins");
    ASSERT_TRUE(config_bool_register("plugins.alpha.enable", true, "Loads alpha", &m));
    m = meta("test:groups.custom");
    ASSERT_TRUE(config_int_register("test.custom", 1, "", &m));
    m = meta("base:ui.settings.groups.audio");
    ASSERT_TRUE(config_float_register("test.audio_thing", 0.5, "", &m));
    m = meta("base:ui.settings.groups.graphics");
    ASSERT_TRUE(config_bool_register("test.graphics_thing", true, "", &m));
    m = meta("test:groups.later");
    ASSERT_TRUE(config_bool_register("test.later", true, "", &m));
    build();
    // "locale" puts the general group in; no entry names input at all.
    const std::vector<std::string> want = {"base:ui.settings.groups.general", "base:ui.settings.groups.graphics",
                                           "base:ui.settings.groups.audio",   "base:ui.settings.groups.input",
                                           "test:groups.custom",              "test:groups.later",
                                           "base:ui.settings.groups.plugins"};
    EXPECT_EQ(tab_keys(), want);
    EXPECT_STREQ((*tab("base:ui.settings.groups.input"))["label"].GetString(), "Controls");
    // An untranslated group shows its key.
    EXPECT_STREQ((*tab("test:groups.custom"))["label"].GetString(), "test:groups.custom");
}

TEST_F(UiSettingsModel, TheInputTabListsEveryActionAndTellsWhenCaptureWaits)
{
    config_meta_t m = meta("base:ui.settings.groups.input");
    ASSERT_TRUE(config_bool_register("test.input_thing", true, "", &m));
    // Registered after the actions input_init() set up, so it is expected at the end of the
    // keybinds. Its name has a namespace, which stays in front of the label key: "test:wave" gives
    // "test:input.wave", shown as is because it has no translation.
    const uint32_t extra = input_action_register("test:wave", "K");
    ASSERT_NE(extra, (uint32_t)INPUT_NONE);
    build();
    const json_value_t *input = tab("base:ui.settings.groups.input");
    ASSERT_NE(input, nullptr);
    ASSERT_EQ((*input)["sections"].Size(), 1u);
    const json_value_t &section = (*input)["sections"][0];
    EXPECT_STREQ(section["label"].GetString(), "");
    EXPECT_FALSE(section.HasMember("entries")); // its configuration entries are not listed
    EXPECT_FALSE(section["capturing"].GetBool());
    const json_value_t &binds = section["keybinds"];
    // Compared with the live count and not a fixed number, so adding a built-in action does not
    // break this check.
    ASSERT_EQ(binds.Size(), input_action_count());
    EXPECT_EQ(text(&binds[0]), R"({"action":"forward","label":"Walk forward"})");
    EXPECT_EQ(text(&binds[binds.Size() - 1]), R"({"action":"test:wave","label":"test:input.wave"})");
    // Starting a rebind does not alter the document already parsed, hence the second build() and
    // the fresh tab() lookup; input, section and binds refer to the earlier contents.
    input_rebind_begin(extra);
    build();
    EXPECT_TRUE((*tab("base:ui.settings.groups.input"))["sections"][0]["capturing"].GetBool());
    // Ends the waiting capture before the fixture shuts input down.
    input_rebind_cancel();
}

TEST_F(UiSettingsModel, SectionsComeBySubgroupWithTheirTitles)
{
    struct {
        const char *key;
        const char *subgroup;
        uint8_t hidden;
    } keys[] = {
        {"test.s1", "debug:name", 0},    // no translation: the namespace
        {"test.s2", "base:name", 0},     // translated ":name" key
        {"test.s3", nullptr, 0},         // the untitled first section
        {"test.s4", "base:known.section", 0},
        {"test.s5", "base:missing", 0},  // untranslated: the key
        {"test.s6", "test:hidden_only", 1},
        {"test.s7", "debug:name", 0},    // joins its section in collection order
    };
    for (const auto &k : keys) {
        config_meta_t m = meta("test:groups.sections", k.subgroup, 0, 0, 0, k.hidden);
        ASSERT_TRUE(config_bool_register(k.key, true, "", &m));
    }
    build();
    const json_value_t *t = tab("test:groups.sections");
    ASSERT_NE(t, nullptr);
    std::vector<std::string> got;
    // Flattens each section to its label, a colon and its keys, so one vector comparison covers
    // titles, section order and entry order. The untitled section becomes ": test.s3".
    for (const json_value_t &section : (*t)["sections"].GetArray()) {
        std::string line = std::string(section["label"].GetString()) + ":";
        for (const json_value_t &e : section["entries"].GetArray())
            line += std::string(" ") + e["key"].GetString();
        got.push_back(line);
    }
    // The untitled section leads although test.s3 was registered third; the rest follow the first
    // appearance of their subgroup. test.s7 lands beside test.s1 without moving that section, and
    // test.s6 leaves no trace, since a section whose only key is hidden is not shown.
    const std::vector<std::string> want = {": test.s3", "debug: test.s1 test.s7", "Known name: test.s2",
                                           "Known section: test.s4", "base:missing: test.s5"};
    EXPECT_EQ(got, want);
}

TEST_F(UiSettingsModel, EntriesCarryTheirMembersInOrderAndTheControlOfTheirType)
{
    config_meta_t vol = meta("base:ui.settings.groups.audio", nullptr, 0, 1, 0.05);
    ASSERT_TRUE(config_float_register("audio.volume.master", 0.8, "Master volume", &vol));
    config_meta_t ranged = meta("test:groups.kinds", nullptr, 1, 10, 1);
    ASSERT_TRUE(config_int_register("test.ranged", 4, "", &ranged));
    config_meta_t plain = meta("test:groups.kinds");
    ASSERT_TRUE(config_int_register("test.unranged", 7, "", &plain));
    ASSERT_TRUE(config_float_register("test.float", 2.5, "", &plain));
    ASSERT_TRUE(config_bool_register("test.help", true, "Has help", &plain));
    ASSERT_TRUE(config_string_register("test.name", "Ann", "Untranslated help", &plain));
    ASSERT_TRUE(config_json_register("test.blob", "[1]", "", &plain));
    // The label expected below is "Enabled", which the language file stores under
    // config.plugins.enable. The plug-in's own name, alpha, is not part of that translation key,
    // so one pair of strings can serve other plug-ins too.
    config_meta_t plugins = meta("base:ui.settings.groups.plugins");
    ASSERT_TRUE(config_bool_register("plugins.alpha.enable", false, "Loads alpha", &plugins));
    build();
    // Whole entries are compared as text, so a new, renamed or reordered member breaks every row.
    // The description member appears only for keys registered with help text, and it shows the
    // translation or its key: "Untranslated help" itself never appears. The value is a string for
    // every kind, while number is filled for int and float and stays 0.0 for the others.
    struct {
        const char *key;
        const char *json;
    } cases[] = {
        {"audio.volume.master",
         R"({"key":"audio.volume.master","label":"base:config.audio.volume.master",)"
         R"("description":"base:config.audio.volume.master.description","kind":"float","value":"0.8",)"
         R"("setter":"config","number":0.8,"min":0.0,"max":1.0,"step":0.05,"ranged":true,"control":"percent"})"},
        {"test.ranged",
         R"({"key":"test.ranged","label":"base:config.test.ranged","kind":"int","value":"4","setter":"config",)"
         R"("number":4.0,"min":1.0,"max":10.0,"step":1.0,"ranged":true,"control":"slider"})"},
        {"test.unranged",
         R"({"key":"test.unranged","label":"base:config.test.unranged","kind":"int","value":"7","setter":"config",)"
         R"("number":7.0,"min":0.0,"max":0.0,"step":0.0,"ranged":false,"control":"drag"})"},
        {"test.float",
         R"({"key":"test.float","label":"base:config.test.float","kind":"float","value":"2.5","setter":"config",)"
         R"("number":2.5,"min":0.0,"max":0.0,"step":0.0,"ranged":false,"control":"drag"})"},
        {"test.help",
         R"({"key":"test.help","label":"Help","description":"Says what","kind":"bool","value":"true",)"
         R"("setter":"config","number":0.0,"min":0.0,"max":0.0,"step":0.0,"ranged":false,"control":"checkbox"})"},
        {"test.name",
         R"({"key":"test.name","label":"base:config.test.name","description":"base:config.test.name.description",)"
         R"("kind":"string","value":"Ann","setter":"config","number":0.0,"min":0.0,"max":0.0,"step":0.0,)"
         R"("ranged":false,"control":"text"})"},
        {"test.blob",
         R"({"key":"test.blob","label":"base:config.test.blob","kind":"json","value":"[1]","setter":"config",)"
         R"("number":0.0,"min":0.0,"max":0.0,"step":0.0,"ranged":false,"control":"readonly"})"},
        {"plugins.alpha.enable",
         R"({"key":"plugins.alpha.enable","label":"Enabled","description":"Loads the plug-in","kind":"bool",)"
         R"("value":"false","setter":"config","number":0.0,"min":0.0,"max":0.0,"step":0.0,"ranged":false,)"
         R"("control":"checkbox"})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text(entry(c.key)), c.json) << c.key;
}

TEST_F(UiSettingsModel, KeysWithChoicesOfferThemAsASelect)
{
    // These keys have no range, so by type alone the integers would get "drag" and the strings
    // "text", as in the previous test. Having a list of choices is what turns them into "select".
    config_meta_t g = meta("base:ui.settings.groups.graphics");
    ASSERT_TRUE(config_int_register("graphics.msaa", 4, "", &g));
    ASSERT_TRUE(config_string_register("graphics.resolution", "1280x720", "", &g));
    ASSERT_TRUE(config_int_register("graphics.clouds", 1, "", &g));
    ASSERT_TRUE(config_int_register("graphics.bloom", 2, "", &g));
    ASSERT_TRUE(config_int_register("graphics.fluid_reflections", 1, "", &g));
    config_meta_t a = meta("base:ui.settings.groups.audio");
    ASSERT_TRUE(config_string_register("audio.device", "", "", &a));
    build();
    // Off is the same translated word in each list that has it, while the cloud labels have no
    // translation and show their keys. The locale row needs the raw string delimiter x because its
    // labels end in a parenthesis followed by a quote, which would close a plain raw string early.
    struct {
        const char *key;
        const char *options;
    } cases[] = {
        {"graphics.msaa", R"([{"value":"0","label":"Off"},{"value":"2","label":"2x"},{"value":"4","label":"4x"}])"},
        // The same size twice in a row is listed once.
        {"graphics.resolution", R"([{"value":"1920x1080","label":"1920x1080"},{"value":"1280x720","label":"1280x720"},)"
                                R"({"value":"1920x1080","label":"1920x1080"}])"},
        {"graphics.clouds", R"([{"value":"0","label":"Off"},{"value":"1","label":"base:ui.settings.clouds.normal"},)"
                            R"({"value":"2","label":"base:ui.settings.clouds.fancy"}])"},
        {"graphics.bloom", R"([{"value":"0","label":"Off"},{"value":"1","label":"Low"},{"value":"2","label":"Medium"},)"
                           R"({"value":"3","label":"High"}])"},
        {"graphics.fluid_reflections", R"([{"value":"0","label":"Off"},{"value":"1","label":"On"}])"},
        {"audio.device", R"([{"value":"","label":"base:config.audio.device.default"},)"
                         R"({"value":"Speakers","label":"Speakers"},{"value":"Headset","label":"Headset"}])"},
        {"locale", R"x([{"value":"de_de","label":"Deutsch (de_de)"},{"value":"en_us","label":"English (en_us)"}])x"},
    };
    for (const auto &c : cases) {
        const json_value_t *e = entry(c.key);
        // Stops the test here because the next checks dereference the entry.
        ASSERT_NE(e, nullptr) << c.key;
        EXPECT_EQ(text(&(*e)["options"]), c.options) << c.key;
        EXPECT_STREQ((*e)["control"].GetString(), "select") << c.key;
    }
    // The language row shows the active code and writes through the locale.
    const json_value_t *locale = entry("locale");
    EXPECT_STREQ((*locale)["value"].GetString(), "en_us");
    EXPECT_STREQ((*locale)["setter"].GetString(), "locale");
}

TEST_F(UiSettingsModel, HiddenAndUngroupedKeysAreLeftOutAndThe33rdGroupIsDropped)
{
    // Uses the general group, which exists anyway because of "locale", so the key's absence can
    // only come from its hidden flag and not from a missing tab.
    config_meta_t hidden = meta("base:ui.settings.groups.general", nullptr, 0, 0, 0, 1);
    ASSERT_TRUE(config_bool_register("test.hidden", true, "", &hidden));
    ASSERT_TRUE(config_bool_register("test.ungrouped", true, "", nullptr));
    // General (from "locale"), input and 30 more make 32; two more are dropped.
    std::vector<std::string> groups;
    // Registers g0 to g31. With general and input taking two of the 32 places, g0 to g29 fit and
    // g30 and g31 do not.
    for (int i = 0; i < 32; i++) {
        groups.push_back("test:groups.g" + std::to_string(i));
        config_meta_t m = meta(groups.back().c_str());
        ASSERT_TRUE(config_bool_register(("test.g" + std::to_string(i)).c_str(), true, "", &m));
    }
    build();
    EXPECT_EQ(entry("test.hidden"), nullptr);
    EXPECT_EQ(entry("test.ungrouped"), nullptr);
    const std::vector<std::string> keys = tab_keys();
    ASSERT_EQ(keys.size(), 32u);
    // Also shows that these groups keep registration order: sorted as text, g9 would come after
    // g29 and be last.
    EXPECT_EQ(keys.back(), "test:groups.g29");
    EXPECT_EQ(tab("test:groups.g30"), nullptr);
    // A dropped group takes its entries with it; they are not moved to another tab.
    EXPECT_EQ(entry("test.g31"), nullptr);
}
