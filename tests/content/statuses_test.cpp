// Statuses: definitions parsed from real asset folders, reloads and sweeps,
// temporary ids, surface slots and overlay stages, well-known ids and the
// matter rule against real blocks and tags.
#include "content/statuses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "content/blocks.h"
#include "content/registry.h"
#include "content/status_list.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/support/log_env.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"

namespace {

// Engine pieces the module needs, started once per process, and the log file
// for checking warnings.
class StatusEnv : public log_env_t {
public:
    // Only logging and assets start here. The registries are started by each test through
    // Statuses::start, after it has written its own files.
    void SetUp() override
    {
        log_env_t::SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_NE(assets_init(), nullptr);
    }
    // Also called by hand from fresh_process_exit, where the process ends before the test
    // framework would get to it.
    void TearDown() override
    {
        assets_begin_shutdown();
        assets_shutdown(assets_get());
        log_env_t::TearDown();
    }
};
// Kept under its own type so that the fixture can ask for the log folder and run the teardown
// itself. The test framework owns the object and deletes it.
StatusEnv *const g_env = static_cast<StatusEnv *>(::testing::AddGlobalTestEnvironment(new StatusEnv));

// Gives each test a folder of its own. The usual course is write, start, checks, then perhaps
// changed files, reload and fresh lookups by name.
class Statuses : public ::testing::Test {
protected:
    // Undoes only what start got done, going by the two flags, because an ASSERT can end start
    // halfway and some tests never call it. The registries go before the folder they were read
    // from, and the last flush keeps events of the unload from reaching the next test.
    void TearDown() override
    {
        if (started) {
            status_registry_shutdown();
            block_registry_shutdown();
        }
        registry_set_fixture_clear();
        if (loaded) assets_folder_unload(assets.path().c_str());
        events_flush();
    }

    void write(const std::string &key_path, const std::string &json) { assets.write(key_path, json); }

    // Loads the folder and starts blocks and statuses on it.
    void start()
    {
        ASSERT_TRUE(assets_folder_load(assets.path().c_str()));
        // Set directly after the load, so that the folder is unloaded even if a registry fails to
        // start below.
        loaded = true;
        events_flush();
        // Blocks come up before statuses, whose definitions may refer to block tags.
        ASSERT_TRUE(block_registry_init(registry_set_fixture()));
        ASSERT_TRUE(status_registry_init(registry_set_fixture()));
        started = true;
    }

    // Picks up files written, changed or deleted since the last load. The flush belongs to it:
    // tests look at the registry right afterwards and expect the new state.
    void reload()
    {
        ASSERT_TRUE(assets_reload());
        events_flush();
    }

    // Gives null for an unknown name, since status_id_find then returns 0 and id 0 has no
    // definition.
    const status_def_t *def(const char *name) { return status_def_by_id(status_id_find(name)); }

    // Temporary ids last as long as the process, so a test that needs none
    // handed out yet (whatever ran before it) runs its body in a fresh copy of
    // this program; a failure there fails the test here.
    void in_fresh_process(const std::function<void()> &body)
    {
        // In this style the child starts the program anew and runs just this test up to the
        // EXPECT_EXIT, instead of forking with the ids already handed out by earlier tests.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The body runs in the child alone, so its failed checks are unknown to the parent. They
        // travel back as the exit code: anything but 0 fails the test here. An ASSERT in the body
        // only leaves the body, so the exit function below it still runs.
        EXPECT_EXIT(
            {
                body();
                fresh_process_exit();
            },
            ::testing::ExitedWithCode(0), "");
    }

    // Ends the copy without leaving its temporary folders behind (_exit runs
    // no destructors); its failures go to stderr, which the parent shows.
    [[noreturn]] void fresh_process_exit()
    {
        // Settled before the teardown, so the code reflects the checks made by the body.
        int code = HasFailure() ? 1 : 0;
        const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        // The parent never sees the child's result object, so each failed part is printed with its
        // place in the source.
        for (int i = 0; i < result->total_part_count(); i++) {
            const ::testing::TestPartResult &part = result->GetTestPartResult(i);
            if (part.failed())
                fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                        part.message());
        }
        // _exit skips the framework's own teardown, so the fixture's is run by hand, before the
        // folder it unloads is deleted.
        TearDown();
        // With an error code the removal reports trouble instead of throwing. Leftover files are
        // no reason to fail the test.
        std::error_code ec;
        std::filesystem::remove_all(assets.path(), ec);
        // The path is copied while the log environment is still up, and the folder is removed only
        // after its teardown has finished with the logs.
        std::string logs = g_env->logs_path();
        g_env->TearDown();
        std::filesystem::remove_all(logs, ec);
        _exit(code);
    }

    temp_dir_t assets;
    // Two flags and not one, because loading the folder and starting the registries can fail
    // separately.
    bool loaded = false;
    bool started = false;
};

TEST_F(Statuses, FullDefinitionIsParsed)
{
    // The file lies in a subfolder, yet the id is base:burning_hot: the folders below statuses/ do
    // not become part of the name.
    write("base/statuses/fire/burning_hot.json", R"({
        "carry": "none", "bind_ref": true, "remesh": false, "requires": "#base:flammable", "merge": "mean",
        "look": {
            "name": "status.burning.name", "label": "status.burning", "icon": "base:icons/fire",
            "style": "danger", "value": "status.burning.value", "rotate": true,
            "surface": {"darken": 0.5, "tint": "#ff8000",
                        "overlay": {"textures": ["base:fx/a", 3, "", "base:fx/b"], "scale": 50}},
            "volume": {"shader": "base:shaders/fire", "gas_shader": "base:shaders/smoke",
                       "color": [2, -1, 0.5], "scale": 0, "from_ref": true, "light": true,
                       "sound": "base:fire"}
        },
        "modifies": {"luminosity_intensity": {"value_scale": 100}, "density": 3,
                     "luminosity_color": "#f80", "glow": 1}
    })");
    start();
    const status_def_t *d = def("base:burning_hot");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->id, "base:burning_hot");
    // Compares pointers, not text: the id is the interned string itself.
    EXPECT_EQ(d->id, intern_get("base:burning_hot"));
    EXPECT_EQ(d->carry, STATUS_CARRY_NONE);
    EXPECT_TRUE(d->bind_ref);
    EXPECT_TRUE(d->no_remesh);
    EXPECT_STREQ(d->requires_tag, "base:flammable");
    EXPECT_EQ(d->merge, STATUS_MERGE_MEAN);
    EXPECT_STREQ(d->name, "status.burning.name");
    EXPECT_STREQ(d->label, "status.burning");
    EXPECT_STREQ(d->icon, "base:icons/fire");
    EXPECT_STREQ(d->style, "danger");
    EXPECT_STREQ(d->value, "status.burning.value");
    EXPECT_TRUE(d->rotate);
    EXPECT_FALSE(d->placeholder);

    EXPECT_TRUE(d->has_surface);
    // The tint is scaled by 0.5 for "darken": 0.5. Red 255 gives 0.5, green 0x80 = 128 gives 128 /
    // 255 * 0.5, about 0.25, and blue stays 0.
    EXPECT_FLOAT_EQ(d->surface_rgb[0], 0.5f);
    EXPECT_FLOAT_EQ(d->surface_rgb[1], 128.0f / 255.0f * 0.5f);
    EXPECT_FLOAT_EQ(d->surface_rgb[2], 0.0f);
    EXPECT_EQ(d->surface_slot, 0);
    // Four members are listed, among them the number 3, and just the two texture names are kept,
    // closed up in their order.
    ASSERT_EQ(d->overlay_count, 2);
    EXPECT_STREQ(d->overlay_textures[0], "base:fx/a");
    EXPECT_STREQ(d->overlay_textures[1], "base:fx/b");
    EXPECT_EQ(d->overlay_scale, 50.0f);

    EXPECT_TRUE(d->has_volume);
    EXPECT_STREQ(d->volume_shader, "base:shaders/fire");
    EXPECT_STREQ(d->volume_gas_shader, "base:shaders/smoke");
    // Colour channels are limited to 0..1, so 2 becomes 1 and -1 becomes 0. The file gives three
    // channels, and the fourth takes its default of 0.6.
    EXPECT_EQ(d->volume_color[0], 1.0f);
    EXPECT_EQ(d->volume_color[1], 0.0f);
    EXPECT_EQ(d->volume_color[2], 0.5f);
    EXPECT_FLOAT_EQ(d->volume_color[3], 0.6f);
    // A scale of 0 could not be divided by, so the default takes its place.
    EXPECT_EQ(d->volume_scale, 127.0f);
    EXPECT_TRUE(d->volume_from_ref);
    EXPECT_TRUE(d->volume_light);
    EXPECT_STREQ(d->volume_sound, "base:fire");

    // Four members are given and two become modifiers, in file order. density is a known property
    // without an effect here and glow is unknown, and each gets its own warning.
    ASSERT_EQ(d->modifier_count, 2);
    EXPECT_EQ(d->modifiers[0].kind, STATUS_MODIFIER_LUMINOSITY_INTENSITY);
    EXPECT_EQ(d->modifiers[0].value_scale, 100.0f);
    EXPECT_EQ(d->modifiers[1].kind, STATUS_MODIFIER_LUMINOSITY_COLOR);
    // "#f80" has one hex digit per channel, red in the lowest four bits: 0xf, then 8 << 4, and 0
    // for blue, which makes 0x108f with the colour bit.
    EXPECT_EQ(d->modifiers[1].color, 0x1000 | 0xf | (8 << 4));
    EXPECT_FALSE(d->modifiers[1].from_ref);
    // A colour modifier is given no scale, so the default is still in place.
    EXPECT_EQ(d->modifiers[1].value_scale, 255.0f);

    std::string log = log_text();
    EXPECT_NE(log.find("base:burning_hot: modifies.density is not applied yet; ignored"), std::string::npos);
    EXPECT_NE(log.find("base:burning_hot: modifies.glow is no property"), std::string::npos);

    float rgb[3];
    // Reads the same look by slot number instead of by status. This is the only status with a
    // surface, so it sits in slot 0.
    status_surface_rgb(0, rgb);
    EXPECT_EQ(rgb[0], d->surface_rgb[0]);
    EXPECT_EQ(rgb[1], d->surface_rgb[1]);
    const char *textures[STATUS_OVERLAY_MAX];
    ASSERT_EQ(status_surface_overlay_textures(0, textures), 2u);
    EXPECT_STREQ(textures[1], "base:fx/b");
}

// An empty object is a valid definition, and every property has a default: the status travels with
// its matter, merges by key and draws nothing.
TEST_F(Statuses, EmptyDefinitionTakesDefaults)
{
    write("base/statuses/plain.json", "{}");
    start();
    const status_def_t *d = def("base:plain");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->carry, STATUS_CARRY_MATTER);
    EXPECT_FALSE(d->bind_ref);
    EXPECT_FALSE(d->no_remesh);
    EXPECT_EQ(d->requires_tag, nullptr);
    EXPECT_EQ(d->merge, STATUS_MERGE_KEY);
    EXPECT_FALSE(d->has_surface);
    EXPECT_FALSE(d->has_volume);
    EXPECT_EQ(d->surface_slot, -1);
    EXPECT_EQ(d->modifier_count, 0);
    EXPECT_EQ(d->name, nullptr);
    EXPECT_TRUE(status_is_registered(status_id_find("base:plain")));
    EXPECT_NE(log_text().find("Status registry ready: 1 status(es), 0 dropped"), std::string::npos);
}

// A bad value never costs the whole status. The property falls back to its default, the status is
// registered, and a warning tells what was wrong in the cases listed further down.
TEST_F(Statuses, BadValuesWarnAndFallBack)
{
    write("base/statuses/odd.json", R"({
        "carry": "sometimes", "merge": "avg", "requires": "#", "bind_ref": "yes", "remesh": 0,
        "look": {"name": "", "surface": {"tint": "nope", "overlay": {"scale": -2}},
                 "volume": {"color": "red", "scale": -1}}
    })");
    write("base/statuses/odder.json", R"({"look": [], "modifies": 5})");
    write("base/statuses/many.json", R"({"look": {"surface": {"overlay": {"textures":
        ["t:1", "t:2", "t:3", "t:4", "t:5", "t:6", "t:7", "t:8", "t:9"]}}},
        "modifies": {"luminosity_color": "red"}})");
    start();
    const status_def_t *odd = def("base:odd");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->carry, STATUS_CARRY_MATTER);
    EXPECT_EQ(odd->merge, STATUS_MERGE_KEY);
    // "#" has no tag name behind it, so no requirement is left.
    EXPECT_EQ(odd->requires_tag, nullptr);
    // "yes" is not a boolean and neither is the 0 given for remesh, so both flags keep their
    // defaults.
    EXPECT_FALSE(odd->bind_ref);
    EXPECT_FALSE(odd->no_remesh);
    EXPECT_EQ(odd->name, nullptr);
    // The surface object is there, so the status has a surface, though its unreadable tint turns
    // white and its overlay has no textures.
    EXPECT_TRUE(odd->has_surface);
    for (float c : odd->surface_rgb) EXPECT_EQ(c, 1.0f);
    EXPECT_EQ(odd->overlay_count, 0);
    // A volume without a shader still counts, because a referenced block may name one.
    EXPECT_TRUE(odd->has_volume);
    EXPECT_EQ(odd->volume_color[0], 1.0f);
    EXPECT_FLOAT_EQ(odd->volume_color[3], 0.6f);
    EXPECT_EQ(odd->volume_scale, 127.0f);

    const status_def_t *many = def("base:many");
    ASSERT_NE(many, nullptr);
    // Nine textures are listed and the places end at seven, so the first seven are kept in order
    // and the rest are left out.
    ASSERT_EQ(many->overlay_count, 7);
    EXPECT_STREQ(many->overlay_textures[6], "t:7");
    EXPECT_EQ(many->overlay_scale, 100.0f);
    // "red" is neither "#rgb" nor "from_ref", so the modifier is left out altogether and not
    // stored without a colour.
    EXPECT_EQ(many->modifier_count, 0);

    const status_def_t *odder = def("base:odder");
    ASSERT_NE(odder, nullptr);
    // A look that is an array is ignored as a whole, but the status itself is still registered.
    EXPECT_FALSE(odder->has_surface);

    std::string log = log_text();
    const char *expected[] = {
        "base:odd: unknown carry 'sometimes' (matter|none); matter",
        "base:odd: unknown merge 'avg' (key|mean|max|min); key",
        "base:odd: look.surface.tint 'nope' is no colour; white",
        "base:odd: look.surface.overlay has no \"textures\"; none shows",
        "base:odd: look.volume has no \"shader\"; it draws only where a ref names one",
        "base:odder: \"look\" must be an object; ignored",
        "base:odder: \"modifies\" must be an object; ignored",
        "base:many: look.surface.overlay has 9 textures; the first 7 show",
        "base:many: modifies.luminosity_color must be \"#rgb\" or \"from_ref\"",
    };
    // The prefix is part of the search, so the text must have been logged as a warning of this
    // module.
    for (const char *line : expected) EXPECT_NE(log.find(std::string("[W][Statuses] ") + line), std::string::npos) << line;
}

TEST_F(Statuses, FifthModifierEndsTheReading)
{
    // Member names repeat: only the two luminosity properties make modifiers.
    write("base/statuses/glowing.json", R"({"modifies": {
        "luminosity_intensity": {}, "density": 1, "luminosity_color": "from_ref",
        "luminosity_intensity": 7, "friction": 1, "luminosity_color": "#00f",
        "luminosity_color": "#0f0", "unheard_of": 1}})");
    start();
    const status_def_t *d = def("base:glowing");
    ASSERT_NE(d, nullptr);
    // Counting skips density and friction: intensity, colour from_ref, intensity 7 and "#00f" fill
    // the four places. "#0f0" is the fifth and ends the reading.
    ASSERT_EQ(d->modifier_count, 4);
    EXPECT_EQ(d->modifiers[0].value_scale, 255.0f);
    EXPECT_TRUE(d->modifiers[1].from_ref);
    // With from_ref the colour is taken from the referenced block later, so none is stored here.
    EXPECT_EQ(d->modifiers[1].color, 0);
    EXPECT_EQ(d->modifiers[2].value_scale, 255.0f); // a non-object value keeps the default
    // "#00f" puts 15 into the third group of four bits, blue. Finding it here also shows that the
    // later "#0f0" did not replace it.
    EXPECT_EQ(d->modifiers[3].color, 0x1000 | (15 << 8));
    std::string log = log_text();
    EXPECT_NE(log.find("base:glowing: at most 4 modifies"), std::string::npos);
    EXPECT_NE(log.find("base:glowing: modifies.friction is not applied yet; ignored"), std::string::npos);
    // unheard_of follows the fifth modifier. Had it been read, it would have left a warning, so
    // its absence shows that reading stopped.
    EXPECT_EQ(log.find("base:glowing: modifies.unheard_of"), std::string::npos);
}

// Both files give the id base:wet, since subfolders are not part of it. They must end up as one
// entry, with the definition read last.
TEST_F(Statuses, SameBaseNameInTwoFoldersIsOneStatusLaterWins)
{
    write("base/statuses/a/wet.json", R"({"merge": "max"})");
    write("base/statuses/wet.json", R"({"merge": "min"})");
    start();
    assets_key_list_t keys = {};
    // The load order is not assumed but asked for: the same key listing tells which of the two
    // files comes last.
    assets_json_keys_collect("statuses/", &keys);
    ASSERT_EQ(keys.count, 2u);
    // Worked out before the free, because it reads the array that is about to go.
    bool nested_last = strcmp(keys.keys[1], "base:statuses/a/wet") == 0;
    // The collected array belongs to the caller.
    mem_free(keys.keys);
    const status_def_t *d = def("base:wet");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->merge, nested_last ? STATUS_MERGE_MAX : STATUS_MERGE_MIN);
    EXPECT_EQ(registry_count(statuses_registry_get()), 1u);
}

TEST_F(Statuses, OverlongIdIsSkipped)
{
    std::string name(64 - 5, 'n'); // "base:" + 59 = 64 characters
    write("base/statuses/" + name + ".json", "{}");
    // One character less makes 63, the longest id that is accepted, so the two files test both
    // sides of the limit.
    write("base/statuses/" + name.substr(1) + ".json", "{}");
    start();
    EXPECT_EQ(status_id_find(("base:" + name).c_str()), 0);
    EXPECT_TRUE(status_is_registered(status_id_find(("base:" + name.substr(1)).c_str())));
    EXPECT_NE(log_text().find("Status id 'base:" + name + "' is longer than 63 characters; skipped"),
              std::string::npos);
}

TEST_F(Statuses, BrokenFileKeepsItsOldDefinitionAndMissingFileIsSwept)
{
    write("base/statuses/steady.json", R"({"merge": "max"})");
    write("base/statuses/gone.json", "{}");
    start();
    uint16_t steady = status_id_find("base:steady");
    ASSERT_TRUE(status_is_registered(steady));
    ASSERT_TRUE(status_is_registered(status_id_find("base:gone")));

    // This is valid JSON but not an object, so it cannot be a definition. An unreadable file must
    // not cost the status its last good one, whereas a deleted file does remove its status.
    write("base/statuses/steady.json", "[1, 2]");
    std::filesystem::remove(assets.file("base/statuses/gone.json"));
    reload();
    // The number must survive the failed reload as well, because entries refer to a status by id.
    EXPECT_EQ(status_id_find("base:steady"), steady);
    ASSERT_NE(status_def_by_id(steady), nullptr);
    EXPECT_EQ(status_def_by_id(steady)->merge, STATUS_MERGE_MAX);
    EXPECT_EQ(status_id_find("base:gone"), 0);
    std::string log = log_text();
    EXPECT_NE(log.find("Failed to parse status 'base:steady'"), std::string::npos);
    // The line counts the definitions read in this load, not those registered: steady failed and
    // was kept, so 0, and gone was swept, so 1.
    EXPECT_NE(log.find("Status registry ready: 0 status(es), 1 dropped"), std::string::npos);
}

TEST_F(Statuses, TemporaryIdsForUnknownNames)
{
    start();
    // A name of its own each run: an id handed out stays for the process.
    static int runs = 0;
    // The counter matters when the test is repeated within one process: a name used before would
    // already have an id, and the first lookup below would not give 0.
    const std::string unknown = "mod:temp_unknown_" + std::to_string(runs++);
    EXPECT_EQ(status_id_find(unknown.c_str()), 0);
    // Looking a name up with find never creates an id, while get does. From then on both return
    // the same one.
    uint16_t id = status_id_get(unknown.c_str());
    EXPECT_TRUE(id & STATUS_ID_TEMPORARY);
    EXPECT_EQ(status_id_get(unknown.c_str()), id);
    EXPECT_EQ(status_id_find(unknown.c_str()), id);
    EXPECT_STREQ(status_name(id), unknown.c_str());
    EXPECT_FALSE(status_is_registered(id));

    // A temporary id has a placeholder definition with the defaults, so callers can read its rules
    // without a special case, though it does not count as registered.
    const status_def_t *placeholder = status_def_by_id(id);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_TRUE(placeholder->placeholder);
    EXPECT_EQ(placeholder->surface_slot, -1);
    EXPECT_EQ(placeholder->carry, STATUS_CARRY_MATTER);
    EXPECT_EQ(placeholder->merge, STATUS_MERGE_KEY);
    EXPECT_EQ(status_surface_slot(id), -1);

    // An id past the handed-out ones names nothing.
    EXPECT_EQ(status_def_by_id(0xFFFF), nullptr);
    // 0xFFFF lies in the temporary range, but its index was never handed out, so it has neither a
    // name nor a definition.
    EXPECT_EQ(status_name(0xFFFF), nullptr);
    EXPECT_EQ(status_name(0), nullptr);
    EXPECT_EQ(status_def_by_id(0), nullptr);

    const std::string long_name = "mod:" + std::string(60, 'l'); // 64 characters
    const char *refused[] = {"no_colon", "", long_name.c_str(), nullptr};
    for (const char *name : refused) EXPECT_EQ(status_id_get(name), 0) << (name ? name : "NULL");
    // The same name cut to 63 characters is accepted, so it was the length that got the longer one
    // refused.
    EXPECT_NE(status_id_get(long_name.substr(0, 63).c_str()), 0);
}

// start is left out on purpose: without a running registry even get must return 0 and must not
// remember the name.
TEST_F(Statuses, NoTemporaryIdBeforeStart)
{
    EXPECT_EQ(status_id_get("mod:too_early"), 0);
    EXPECT_EQ(status_id_find("mod:too_early"), 0);
}

// A definition does not take over the temporary number: the status gets a new registered id, and
// lookups by name switch to it. The old number keeps its name, so entries that still hold it can
// be traced to the status.
TEST_F(Statuses, DefinitionArrivingLaterWinsOverTemporaryId)
{
    start();
    uint16_t temporary = status_id_get("base:late");
    ASSERT_TRUE(temporary & STATUS_ID_TEMPORARY);
    write("base/statuses/late.json", "{}");
    reload();
    uint16_t registered = status_id_get("base:late");
    EXPECT_TRUE(status_is_registered(registered));
    EXPECT_NE(registered, temporary);
    EXPECT_EQ(status_id_find("base:late"), registered);
    EXPECT_STREQ(status_name(temporary), "base:late");
    EXPECT_STREQ(status_name(registered), "base:late");
}

// The files are written out of order and the slots must still follow the names, a to d in slots 0
// to 3. That leaves e_last, the first one written, without a slot.
TEST_F(Statuses, FourSmallestSurfaceIdsGetTheSlots)
{
    const char *names[] = {"e_last", "b", "d", "a", "c"};
    // Each status has its own tint, so the colour read from a slot tells which status holds it.
    // Slot 0 must show 8 / 255, the red of "a".
    const char *tints[] = {"#010101", "#020202", "#040404", "#080808", "#101010"};
    for (int i = 0; i < 5; i++)
        write(std::string("base/statuses/") + names[i] + ".json",
              std::string(R"({"look": {"surface": {"tint": ")") + tints[i] + "\"}}}");
    start();
    const char *in_order[] = {"base:a", "base:b", "base:c", "base:d"};
    for (int slot = 0; slot < 4; slot++) {
        uint16_t id = status_id_find(in_order[slot]);
        EXPECT_EQ(status_surface_slot(id), slot) << in_order[slot];
        float rgb[3];
        status_surface_rgb((uint32_t)slot, rgb);
        EXPECT_EQ(rgb[0], def(in_order[slot])->surface_rgb[0]);
    }
    EXPECT_EQ(status_surface_slot(status_id_find("base:e_last")), -1);
    EXPECT_NE(log_text().find("base:e_last: more than 4 statuses with a look.surface; this one shows none"),
              std::string::npos);
    float rgb[3];
    // Slot 4 is one past the last. It reads as white without textures, which leaves a surface
    // unchanged when multiplied in.
    status_surface_rgb(4, rgb);
    EXPECT_EQ(rgb[0], 1.0f);
    EXPECT_EQ(rgb[2], 1.0f);
    const char *textures[STATUS_OVERLAY_MAX];
    EXPECT_EQ(status_surface_overlay_textures(4, textures), 0u);
    EXPECT_EQ(status_surface_slot(0), -1);
}

// Checks green, because red is 1 both for this tint and for the white of an empty slot. The slot
// must lose colour and textures together once the file is gone.
TEST_F(Statuses, RemovedSurfaceFreesItsSlot)
{
    write("base/statuses/painted.json", R"({"look": {"surface": {"tint": "#ff0000",
        "overlay": {"textures": ["x:1"]}}}})");
    start();
    float rgb[3];
    status_surface_rgb(0, rgb);
    EXPECT_EQ(rgb[1], 0.0f);
    std::filesystem::remove(assets.file("base/statuses/painted.json"));
    reload();
    status_surface_rgb(0, rgb);
    EXPECT_EQ(rgb[1], 1.0f);
    const char *textures[STATUS_OVERLAY_MAX];
    EXPECT_EQ(status_surface_overlay_textures(0, textures), 0u);
}

// The stage is value / scale * count, rounded up and limited to the count. With four textures and
// scale 100, 25 gives exactly 1, 26 gives 1.04 and so 2, and 500 stays at 4. Zero, negative values
// and NaN give 0, meaning no texture.
TEST_F(Statuses, OverlayStageFollowsTheValue)
{
    write("base/statuses/cracked.json", R"({"look": {"surface": {"overlay":
        {"textures": ["c:1", "c:2", "c:3", "c:4"], "scale": 100}}}})");
    write("base/statuses/tinted.json", R"({"look": {"surface": {}}})");
    start();
    uint16_t cracked = status_id_find("base:cracked");
    const struct {
        float value;
        uint32_t stage;
    } cases[] = {{1, 1}, {50, 2}, {100, 4}, {500, 4}, {0, 0}, {-3, 0}, {25, 1}, {26, 2}, {NAN, 0}};
    for (const auto &c : cases) {
        status_entry_t entry = {cracked, 0, c.value};
        // Starts out as the opposite of the expected answer, so the call has to write it. It is
        // true even at stage 0, since the status does have an overlay.
        bool has = false;
        EXPECT_EQ(status_surface_overlay_stage(&entry, &has), c.stage) << c.value;
        EXPECT_TRUE(has);
    }
    uint16_t temporary = status_id_get("mod:overlay_temp");
    // Three ways to have no overlay: no status, a placeholder, and a surface that lists no
    // textures.
    const status_entry_t others[] = {
        {0, 0, 50}, {temporary, 0, 50}, {status_id_find("base:tinted"), 0, 50}};
    for (const status_entry_t &entry : others) {
        bool has = true;
        EXPECT_EQ(status_surface_overlay_stage(&entry, &has), 0u);
        EXPECT_FALSE(has);
    }
    bool has = true;
    EXPECT_EQ(status_surface_overlay_stage(nullptr, &has), 0u);
    EXPECT_FALSE(has);
}

TEST_F(Statuses, WellKnownIdsAreCachedAtLoad)
{
    // Needs a process in which base:smoke has never been given a temporary id, otherwise the first
    // check for 0 could not hold.
    in_fresh_process([&] {
        write("base/statuses/burning.json", "{}");
        write("base/statuses/current.json", "{}");
        start();
        EXPECT_EQ(status_burning_id(), status_id_find("base:burning"));
        EXPECT_NE(status_burning_id(), 0);
        EXPECT_EQ(status_current_id(), status_id_find("base:current"));
        // No file defines wet, so both sides are 0: a missing well-known status is simply no
        // status.
        EXPECT_EQ(status_wet_id(), status_id_find("base:wet"));
        uint16_t before = status_smoke_id();
        EXPECT_EQ(before, 0);
        uint16_t smoke = status_id_get("base:smoke");
        ASSERT_TRUE(smoke & STATUS_ID_TEMPORARY);
        // The getter returns a value stored at load time and does not look the name up again, so
        // an id handed out since then goes unnoticed.
        EXPECT_EQ(status_smoke_id(), 0); // until the next load
        reload();
        // The reload stores the ids afresh, and a temporary id counts too, as there is still no
        // file for smoke.
        EXPECT_EQ(status_smoke_id(), smoke);
    });
}

TEST_F(Statuses, FrozenMask)
{
    // Fractions are cut off, so 15.9 gives 15 and 3.7 gives 3, bits 0 and 1, gravity and heat.
    // Values outside the four bits give 0 and are not masked: 16 is not wrapped. NaN and infinity
    // need the range check before the conversion, since converting them to an integer is undefined
    // in C++.
    const struct {
        float value;
        uint32_t mask;
    } cases[] = {{15.9f, 15}, {16, 0}, {-1, 0}, {NAN, 0}, {3.7f, 3}, {0, 0}, {-0.5f, 0}, {INFINITY, 0}};
    for (const auto &c : cases) EXPECT_EQ(status_frozen_mask(c.value), c.mask) << c.value;
    const char *names[] = {"gravity", "heat", "phase", "flow"};
    for (uint32_t bit = 0; bit < 4; bit++) EXPECT_STREQ(status_frozen_bit_name(bit), names[bit]);
    EXPECT_EQ(status_frozen_bit_name(4), nullptr);
}

TEST_F(Statuses, MatterRuleChecksReferenceAndTag)
{
    write("base/blocks/oak.json", "{}");
    write("base/blocks/stone.json", "{}");
    write("base/tags/blocks/flammable.json", R"({"values": ["base:oak"]})");
    // The tag is written without the leading "#" here. The rule must find it just the same.
    write("base/statuses/scorched.json", R"({"requires": "base:flammable"})");
    write("base/statuses/soaked.json", R"({"bind_ref": true})");
    start();
    uint16_t oak = blocks_id_get("base:oak");
    uint16_t stone = blocks_id_get("base:stone");
    ASSERT_NE(oak, 0);
    ASSERT_NE(stone, 0);
    const status_def_t *scorched = def("base:scorched");
    const status_def_t *soaked = def("base:soaked");
    ASSERT_NE(scorched, nullptr);
    ASSERT_NE(soaked, nullptr);
    // The reference is 0 because scorched does not bind one. Only the tag decides, and oak has it
    // while stone does not.
    status_entry_t entry = {status_id_find("base:scorched"), 0, 1};
    EXPECT_TRUE(status_allows_matter(scorched, &entry, oak));
    EXPECT_FALSE(status_allows_matter(scorched, &entry, stone));
    // soaked is the other way round: no tag is asked for, but the matter must be the very block
    // that the entry refers to.
    entry = {status_id_find("base:soaked"), oak, 1};
    EXPECT_TRUE(status_allows_matter(soaked, &entry, oak));
    EXPECT_FALSE(status_allows_matter(soaked, &entry, stone));
    // Without a definition or an entry there is nothing to allow, so the answer is no even for
    // oak.
    EXPECT_FALSE(status_allows_matter(nullptr, &entry, oak));
    EXPECT_FALSE(status_allows_matter(soaked, nullptr, oak));
}

// Uses up the temporary ids, so it runs apart from the other tests.
TEST_F(Statuses, TemporaryTableHoldsAtMost1024Names)
{
    in_fresh_process([&] {
        start();
        // This name takes the first place and is asked for again at the end, to show that a full
        // table still answers for the names it holds.
        uint16_t first = status_id_get("mod:fill_first");
        ASSERT_NE(first, 0);
        uint16_t last = first;
        std::string last_name = "mod:fill_first";
        for (int i = 0;; i++) {
            std::string name = "mod:fill_" + std::to_string(i);
            uint16_t id = status_id_get(name.c_str());
            // 0 is the refusal of a full table. last and last_name then still describe the final
            // name that got an id.
            if (id == 0) break;
            // Keeps a table without a limit from looping for ever. The refusal is due at i = 1023,
            // as fill_first and fill_0 to fill_1022 make 1024 names.
            ASSERT_LT(i, 1100);
            last = id;
            last_name = name;
        }
        // Indices start at 0, so the last of 1024 ids has index 1023.
        EXPECT_EQ(last, STATUS_ID_TEMPORARY | 1023u);
        // Only the one refused call in the loop has logged so far. This must be counted before the
        // next refusal adds its own line.
        EXPECT_EQ(count_of(log_text(), "Too many unregistered statuses;"), 1u);
        EXPECT_EQ(status_id_get("mod:one_more"), 0);
        EXPECT_NE(log_text().find("Too many unregistered statuses; 'mod:one_more' dropped"), std::string::npos);
        // The ones handed out keep working.
        EXPECT_EQ(status_id_get("mod:fill_first"), first);
        // Pointer comparison again: the stored name is the interned string, not a copy.
        EXPECT_EQ(status_name(last), intern_get(last_name.c_str()));
        EXPECT_NE(status_def_by_id(last), nullptr);
    });
}

} // namespace
