// Base content: every JSON file of the client and server asset trees is strict
// JSON, the blocks and shapes read without a warning, and the ids the code
// relies on have their files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/shapes.h"
#include "content/sounds.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "tests/support/log_env.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

// Warning and error lines logged since mark.
std::vector<std::string> complaints_since(size_t mark)
{
    // `mark` is a byte offset, the log's size taken before the code under test ran. The log may
    // only grow in between: substr throws if the text has become shorter than the mark.
    std::vector<std::string> lines;
    std::string text = log_text().substr(mark);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts: end becomes text.size(), and start then
        // moves one past it, which ends the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // The tag is matched anywhere in the line, so a message that merely quotes "[E]" counts as
        // a complaint too.
        if (line.find("[W]") != std::string::npos || line.find("[E]") != std::string::npos)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Each test loops over both trees, so a failure message carries `tree` to tell which one broke.
const char *const kTrees[] = {MAPLORN_BASE_CLIENT_ASSETS_DIR, MAPLORN_BASE_ASSETS_DIR};

// Returns a std::string so that callers can append to it with +, which two C strings do not allow.
std::string tree_path(const char *tree)
{
    return tree;
}

// The iterator throws on a missing root and yields files in no fixed order. The extension match is
// exact, so "a.JSON" is passed over.
std::vector<fs::path> json_files(const std::string &root)
{
    std::vector<fs::path> out;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".json")
            out.push_back(entry.path());
    return out;
}

// On failure `why` gets the parser's message and the byte offset where it stopped; on success it
// is left untouched.
bool parse_file(const fs::path &path, json_doc_t *doc, std::string *why)
{
    std::string text = test_read_file(path.string());
    const char *error = nullptr;
    size_t offset = 0;
    if (json_parse(doc, text.data(), text.size(), &error, &offset))
        return true;
    *why = std::string(error ? error : "?") + " at byte " + std::to_string(offset);
    return false;
}

TEST(BaseContent, EveryJsonFileOfBothTreesIsStrictJson)
{
    for (const char *tree : kTrees) {
        ASSERT_TRUE(fs::is_directory(tree_path(tree) + "/base")) << tree;
        std::vector<fs::path> files = json_files(tree_path(tree));
        // Without a lower bound an empty tree would pass, since the loop below would have nothing
        // to check.
        EXPECT_GT(files.size(), 20u) << tree;
        for (const fs::path &file : files) {
            json_doc_t doc;
            std::string why;
            EXPECT_TRUE(parse_file(file, &doc, &why)) << file << ": " << why;
            EXPECT_TRUE(doc.IsObject()) << file << ": content roots are objects";
        }
    }
}

TEST(BaseContent, FixedIdsHaveTheirFilesInBothTrees)
{
    // Paths are relative to the tree's base folder and leave out the extension, which the check
    // appends: "blocks/planks" becomes <tree>/base/blocks/planks.json.
    const char *files[] = {
        "slots/right_hand",   "slots/left_hand",   "climates/default",  "weather/clear",
        "statuses/burning",   "statuses/flame",    "statuses/wet",      "statuses/rotation",
        "statuses/frozen",    "statuses/fuel_left", "statuses/smoke",   "statuses/cracked",
        "statuses/strain",    "statuses/current",  "tags/blocks/woods", "blocks/planks",
    };
    for (const char *tree : kTrees) {
        for (const char *file : files)
            EXPECT_TRUE(fs::is_regular_file(tree_path(tree) + "/base/" + file + ".json")) << tree << ": " << file;
        // These are built in code; a file would fight the built-in definition.
        EXPECT_FALSE(fs::exists(tree_path(tree) + "/base/blocks/void.json")) << tree;
        EXPECT_FALSE(fs::exists(tree_path(tree) + "/base/items/machine.json")) << tree;
    }
}

// Parses each block file on its own, with no asset folder loaded and no registry set up by the
// test, so a complaint here comes from that one file.
TEST(BaseContent, BlockFilesParseWithoutWarnings)
{
    for (const char *tree : kTrees) {
        std::vector<fs::path> files;
        for (const auto &entry : fs::recursive_directory_iterator(tree_path(tree) + "/base/blocks"))
            if (entry.is_regular_file() && entry.path().extension() == ".json")
                files.push_back(entry.path());
        EXPECT_GE(files.size(), 9u) << tree;
        for (const fs::path &file : files) {
            json_doc_t doc;
            std::string why;
            ASSERT_TRUE(parse_file(file, &doc, &why)) << file << ": " << why;
            // The mark is taken anew for each file, so a complaint is reported against the file
            // that caused it and not against later ones.
            size_t mark = log_text().size();
            // stem() drops both folder and extension, so blocks/planks.json gives "base:planks"; a
            // file in a subfolder gets no trace of that subfolder in its name.
            std::string name = "base:" + file.stem().string();
            block_def_t *def = blk_def_parse(intern_get(name.c_str()), &doc);
            ASSERT_NE(def, nullptr) << file;
            // Comparing with an empty vector, rather than testing empty(), makes a failure print
            // the offending lines. As an EXPECT it also lets the destroy below run.
            EXPECT_EQ(complaints_since(mark), std::vector<std::string>{}) << file;
            blk_def_destroy(def);
        }
    }
}

TEST(BaseContent, ShapesAndAmbienceLoadWithoutWarnings)
{
    for (const char *tree : kTrees) {
        assets_api_t *api = assets_init();
        ASSERT_NE(api, nullptr);
        ASSERT_TRUE(assets_folder_load(tree_path(tree).c_str())) << tree;
        // The flush comes before the mark, so lines logged by loading or by the flush itself are
        // not counted. Only the registry and ambience steps below are judged.
        events_flush();
        size_t mark = log_text().size();
        ASSERT_TRUE(shape_registry_init(registry_set_fixture()));
        for (const char *shape : {"base:shapes/slab", "base:shapes/stairs", "base:shapes/post", "base:shapes/pane"})
            EXPECT_NE(shapes_def_get(intern_get(shape)), nullptr) << tree << ": " << shape;
        EXPECT_EQ(shapes_units(shapes_id_get(intern_get("base:shapes/slab"))), 8u) << tree;

        json_doc_t *climate = assets_json_get("base:climates/default");
        ASSERT_NE(climate, nullptr) << tree;
        ambience_sounds_t sounds;
        ambience_sounds_parse(&(*climate)["ambience"]["sounds"], &sounds);
        EXPECT_NE(sounds.fire, nullptr) << tree;
        // Walks the full grid of band and time, so a single combination without a sound fails and
        // is named by its two indices.
        for (uint32_t band = 0; band < SOUND_BAND_COUNT; band++)
            for (uint32_t time = 0; time < SOUND_TIME_COUNT; time++)
                EXPECT_NE(ambience_sounds_leaf(&sounds, band, time), nullptr) << tree << " band " << band << " time " << time;
        ambience_sounds_free(&sounds);
        // Checked after the parse, the lookups and the free, so a warning from any of them counts.
        EXPECT_EQ(complaints_since(mark), std::vector<std::string>{}) << tree;

        // Teardown runs in reverse order of setup: registry, fixture, then assets. The next tree
        // then starts again from assets_init().
        shape_registry_shutdown();
        registry_set_fixture_clear();
        assets_shutdown(api);
    }
}

TEST(BaseContent, BlockRegistryExpandsThePlanksOverTheWoods)
{
    for (const char *tree : kTrees) {
        assets_api_t *api = assets_init();
        ASSERT_NE(api, nullptr);
        ASSERT_TRUE(assets_folder_load(tree_path(tree).c_str())) << tree;
        events_flush();
        size_t mark = log_text().size();
        ASSERT_TRUE(block_registry_init(registry_set_fixture()));
        // An id of 0 counts as not found, so even base:air must have a nonzero id.
        for (const char *block : {"base:stone", "base:dirt", "base:grass", "base:sand", "base:water", "base:air",
                                  "base:oak", "base:birch", "base:chest"})
            EXPECT_NE(blocks_id_get(intern_get(block)), 0) << tree << ": " << block;
        // A planks variant is looked up by two names, the template and the wood. The same template
        // must give a block for birch as well.
        uint16_t oak_planks = blocks_variant_get(intern_get("base:planks"), intern_get("base:oak"));
        EXPECT_NE(oak_planks, 0) << tree;
        EXPECT_NE(blocks_variant_get(intern_get("base:planks"), intern_get("base:birch")), 0) << tree;
        EXPECT_TRUE(blocks_template_is(intern_get("base:planks"))) << tree;
        const block_def_t *planks = blocks_def_by_id(oak_planks);
        ASSERT_NE(planks, nullptr) << tree;
        // Compares against oak's own density instead of a fixed number, so retuning the wood does
        // not break the test.
        EXPECT_EQ(planks->props.density, blocks_def_get(intern_get("base:oak"))->props.density)
            << "the planks take the wood's properties";

        // The flags are rebuilt once the registry is filled and before the first
        // blocks_sim_flags() call below.
        blocks_sim_flags_rebuild();
        EXPECT_EQ(blocks_sim_flags(oak_planks) & 0x001, 0x001) << tree << ": planks burn through the template";
        uint16_t water = blocks_id_get(intern_get("base:water"));
        // The mask holds three bits, 0x080, 0x020 and 0x008, and comparing with the whole mask
        // demands all of them. Flags of 0x0A0 would give 0x0A0 and fail, where a plain nonzero
        // test would pass.
        EXPECT_EQ(blocks_sim_flags(water) & 0x0A8, 0x0A8) << tree << ": water kills fire, evaporates and wets";
        EXPECT_TRUE(blocks_def_replaceable(blocks_id_get(intern_get("base:air")))) << tree;
        EXPECT_EQ(complaints_since(mark), std::vector<std::string>{}) << tree;

        block_registry_shutdown();
        registry_set_fixture_clear();
        assets_shutdown(api);
    }
}

} // namespace
