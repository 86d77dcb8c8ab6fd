// Multiblock patterns: parsing and its refusals, implicit keys, offset caps,
// key expansion through tags and templates, matching in four rotations against
// a small probed world, miss reports, cell lookups and reloads, all from real
// asset folders.
#include "content/multiblocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "content/blocks.h"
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
    ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_INFO, LOG_ENV_WITH_EVENTS));

// A few cells of a world; every other cell is empty.
struct world_t {
    // Both flags default to true, so a test names them only for partial or non-solid content. A
    // cell stored with no ids counts as empty whatever its flags say.
    struct cell_t {
        std::vector<uint16_t> ids;
        bool full = true;
        bool solid = true;
    };
    std::map<std::tuple<int, int, int>, cell_t> cells;
    // Only the presence of a key counts, since the probe calls count() and never reads the bool.
    // Writing false here would still mark the cell as unloaded.
    std::map<std::tuple<int, int, int>, bool> unloaded;
    int probes = 0;

    // Replaces the whole cell, ids and flags together, so a test can swap the content of one
    // position between two matches.
    void set(int x, int y, int z, std::vector<uint16_t> ids, bool full = true, bool solid = true)
    {
        cells[{x, y, z}] = {ids, full, solid};
    }
};

// Answers one cell query for multiblocks_match. Returning false means the cell could not be looked
// at. Returning true means the record is valid, with either empty set or the flags and ids filled
// in.
bool _world_probe(void *user, int32_t x, int32_t y, int32_t z, multiblock_probe_t *probe)
{
    world_t *world = (world_t *)user;
    world->probes++;
    // The loop below appends at id_count, so a count left over from an earlier cell would put the
    // new ids behind stale ones.
    EXPECT_EQ(probe->id_count, 0) << "the probe record comes zeroed";
    // Checked before the cell map, so an unloaded position hides any content stored there, and the
    // record is left untouched.
    if (world->unloaded.count({x, y, z}))
        return false;
    auto it = world->cells.find({x, y, z});
    // A position missing from the map and a stored cell without ids take the same path. The fill
    // table relies on the second form to describe an empty cell with explicit flags.
    if (it == world->cells.end() || it->second.ids.empty()) {
        probe->empty = 1;
        return true;
    }
    probe->full = it->second.full;
    probe->solid = it->second.solid;
    for (uint16_t id : it->second.ids)
        probe->ids[probe->id_count++] = id;
    return true;
}

// Runs each test over real asset files. A test writes its patterns with pattern(), calls start()
// once to load the folder and bring up the registries, then queries through match() or the locked
// definition lookup. Files written after start() take effect only through assets_reload() and
// events_flush().
class Multiblocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *block : {"core", "casing", "glass", "oak", "birch", "tank", "lonely"})
            dir.write(std::string("t/blocks/") + block + ".json", "{}");
        // A template rather than a plain block: its materials come from the woods tag, giving the
        // variants t:planks/t.oak and t:planks/t.birch that the tag test looks up.
        dir.write("t/blocks/planks.json", R"({"variants": {"materials": "#t:woods"}})");
        dir.write("t/tags/blocks/woods.json", R"({"values": ["t:oak", "t:birch"]})");
        // Mixes a template with a plain block, so expanding this tag must yield three ids: two
        // plank variants and casing.
        dir.write("t/tags/blocks/frame.json", R"({"values": ["t:planks", "t:casing"]})");
        ASSERT_NE(assets = assets_init(), nullptr);
    }
    void TearDown() override
    {
        // The flag is set only once both registries are up, so a failed start() skips this step.
        // They close in the reverse order of their init, the multiblock registry before the block
        // registry.
        if (started) {
            multiblock_registry_shutdown();
            block_registry_shutdown();
        }
        registry_set_fixture_clear();
        assets_shutdown(assets);
    }

    // The file name becomes the registry key: "furnace" is looked up as t:multiblocks/furnace. The
    // reload test calls this again with a used name to change an existing pattern.
    void pattern(const std::string &name, const std::string &json) { dir.write("t/multiblocks/" + name + ".json", json); }

    void start()
    {
        // The order matters: files are loaded first, then blocks, then multiblocks, whose keys and
        // masters refer to blocks. A failed ASSERT returns from this helper only, not from the
        // calling test, and leaves started false.
        ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
        ASSERT_TRUE(block_registry_init(registry_set_fixture()));
        ASSERT_TRUE(multiblock_registry_init(registry_set_fixture()));
        started = true;
        events_flush();
    }

    static uint16_t id(const char *block) { return blocks_id_get(block); }

    // Matches at the origin; returns the count and fills name and rotation.
    uint32_t match(const char *master, world_t *world, std::string *name = nullptr, uint8_t *rotation = nullptr,
                   multiblock_miss_t *miss = nullptr, uint64_t capacity = 1024)
    {
        // Resets all 1024 records so that results of an earlier match cannot satisfy a later
        // check. A capacity argument must not exceed this size, because it is passed on together
        // with the buffer.
        cells.assign(1024, {});
        const char *found = nullptr;
        // 9 lies outside the rotations 0 to 3, so a test that expects a rotation fails if the
        // matcher never wrote one.
        uint8_t turn = 9;
        // A null world also passes a null probe, which selects matching without looking at any
        // cell.
        uint32_t n = multiblocks_match(id(master), 0, 0, 0, world ? _world_probe : nullptr, world, &found, &turn,
                                       cells.data(), capacity, miss);
        if (name)
            *name = found ? found : "";
        if (rotation)
            *rotation = turn;
        return n;
    }

    temp_dir_t dir;
    assets_api_t *assets = nullptr;
    bool started = false;
    std::vector<multiblock_cell_t> cells;
};

TEST(MultiblockRotate, QuarterTurns)
{
    // One quarter turn maps (x, z) to (-z, x), so (2, 5) becomes (-5, 2), then (-2, -5), then (5,
    // -2). Rotations 4 and 7 give the results of 0 and 3, so the value wraps at four.
    struct {
        uint8_t rotation;
        int32_t x, z;
    } cases[] = {{0, 2, 5}, {1, -5, 2}, {2, -2, -5}, {3, 5, -2}, {4, 2, 5}, {7, 5, -2}};
    for (const auto &c : cases) {
        int32_t x = 0, z = 0;
        multiblock_rotate(c.rotation, 2, 5, &x, &z);
        EXPECT_EQ(x, c.x) << (int)c.rotation;
        EXPECT_EQ(z, c.z) << (int)c.rotation;
    }
}

TEST_F(Multiblocks, MalformedPatternsAreRefusedWithTheirReason)
{
    // The master is in column 0 and the last casing in column 64, one step beyond the allowed
    // offset of 63.
    std::string row65 = "M" + std::string(64, 'c');
    std::string big_layer = "[";
    // Builds 33 rows of 32 symbols, 1056 cells, with the master in the first corner. The farthest
    // cell is 31 away in x and 32 in z, so the offset cap of 63 is respected and only the cell cap
    // can refuse it.
    for (int r = 0; r < 33; r++)
        big_layer += std::string(r ? "," : "") + "\"" + (r == 0 ? "M" + std::string(31, 'c') : std::string(32, 'c')) + "\"";
    big_layer += "]";
    // Each row breaks one rule. The message is the text that directly follows the pattern's key in
    // the log, so the check ties every reason to its own pattern.
    struct {
        const char *name;
        std::string json;
        std::string message; // after "t:multiblocks/<name>"
    } cases[] = {
        {"key_array", R"({"master": "t:core", "layers": [["M"]], "key": ["M"]})", R"(: needs "master", "layers" and "key")"},
        {"no_master", R"({"layers": [["M"]], "key": {"M": "master"}})", R"(: needs "master", "layers" and "key")"},
        {"empty_master", R"({"master": "", "layers": [["M"]], "key": {"M": "master"}})", R"(: needs "master", "layers" and "key")"},
        {"two_masters", R"({"master": "t:core", "layers": [["MM"]], "key": {"M": "master"}})",
         ": a pattern has exactly one master cell (found 2)"},
        {"no_master_cell", R"({"master": "t:core", "layers": [["cc"]], "key": {"c": "t:casing"}})",
         ": a pattern has exactly one master cell (found 0)"},
        {"no_layers", R"({"master": "t:core", "layers": [], "key": {"M": "master"}})",
         ": a pattern has exactly one master cell (found 0)"},
        {"long_symbol", R"({"master": "t:core", "layers": [["M"]], "key": {"M": "master", "ab": "t:casing"}})",
         ": key symbols are single characters ('ab')"},
        {"unknown_symbol", R"({"master": "t:core", "layers": [["Mx"]], "key": {"M": "master"}})",
         ": symbol 'x' is not in the key"},
        {"number_key", R"({"master": "t:core", "layers": [["M"]], "key": {"M": "master", "c": 5}})",
         ": key 'c' names no block"},
        {"empty_object_key", R"({"master": "t:core", "layers": [["M"]], "key": {"M": "master", "c": {}}})",
         ": key 'c' names no block"},
        {"blockless_key", R"({"master": "t:core", "layers": [["M"]], "key": {"M": "master", "c": {"fill": "any"}}})",
         ": key 'c' names no block"},
        {"empty_ref", R"({"master": "t:core", "layers": [["M"]], "key": {"M": "master", "c": ""}})",
         ": key 'c' names no block"},
        {"bad_fill", R"({"master": "t:core", "layers": [["M"]], "key": {"M": "master", "c": {"block": "t:casing", "fill": "half"}}})",
         ": key 'c' has an unknown fill 'half' (full|any)"},
        {"too_far", R"({"master": "t:core", "layers": [[")" + row65 + R"("]], "key": {"M": "master", "c": "t:casing"}})",
         ": a cell sits 64 cells from the master, the cap is 63"},
        {"too_many", R"({"master": "t:core", "layers": [)" + big_layer + R"(], "key": {"M": "master", "c": "t:casing"}})",
         ": 1056 claimed cells, the cap is 1024"},
    };
    // All the files are written before the single start(), so one load has to report every refusal
    // and may not stop at the first.
    for (const auto &c : cases)
        pattern(c.name, c.json);
    // This pattern and the next two have no row in the table, so only the general "Failed to
    // parse" line is checked for them.
    pattern("layer_not_array", R"({"master": "t:core", "layers": ["M"], "key": {"M": "master"}})");
    pattern("row_not_text", R"({"master": "t:core", "layers": [["M", 3]], "key": {"M": "master"}})");
    std::string keys65 = R"({"M": "master")";
    // M is left out because the key object already holds it; a repeated name would not raise the
    // number of keys. The string has 66 symbols, enough for the 64 taken by the loop, and none
    // needs escaping in JSON.
    const std::string symbols = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLNOPQRSTUVWXYZ0123456789+-*/=";
    for (int k = 0; k < 64; k++)
        keys65 += ", \"" + symbols.substr(k, 1) + "\": \"t:casing\"";
    // With M that makes 65 keys. The layer uses only M, so nothing in the layout can be the cause
    // of the refusal.
    pattern("keys65", R"({"master": "t:core", "layers": [["M"]], "key": )" + keys65 + "}}");
    start();

    std::string log = log_text();
    for (const auto &c : cases) {
        std::string key = std::string("t:multiblocks/") + c.name;
        EXPECT_NE(log.find(key + c.message), std::string::npos) << key << c.message;
    }
    for (const char *name : {"layer_not_array", "row_not_text", "keys65", "key_array", "too_many", "too_far"}) {
        std::string key = std::string("t:multiblocks/") + name;
        EXPECT_NE(log.find("Failed to parse multiblock pattern '" + key + "'"), std::string::npos) << key;
        // The lookup returns a pointer into the registry's definitions, so the lock is held around
        // each use of it.
        multiblocks_lock();
        EXPECT_EQ(multiblocks_def_get_locked(key.c_str()), nullptr) << key;
        multiblocks_unlock();
    }
    // Covers the patterns that the loop above does not look up one by one: not a single refused
    // file may leave an entry.
    EXPECT_EQ(registry_count(multiblocks_registry_get()), 0u);
}

TEST_F(Multiblocks, RowsOfSixtyFourCellsAreAccepted)
{
    // The accepted side of the offset cap: the master plus 63 casings puts the last cell exactly
    // 63 away. The unknown rotations value is a second point, because it only warns and the
    // pattern still loads.
    pattern("row64", R"({"master": "t:core", "layers": [["M)" + std::string(63, 'c') +
                         R"("]], "key": {"M": "master", "c": "t:casing"}, "rotations": "sideways"})");
    start();
    multiblocks_lock();
    const multiblock_def_t *def = multiblocks_def_get_locked("t:multiblocks/row64");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->cell_count, 64);
    // Cells keep the order of the row, so index 63 is its last symbol.
    EXPECT_EQ(def->cells[63].dx, 63);
    EXPECT_EQ(def->rotations, 1) << "unknown rotations fall back to yaw";
    multiblocks_unlock();
    EXPECT_NE(log_text().find("t:multiblocks/row64: unknown rotations 'sideways' (yaw|none), using yaw"),
              std::string::npos);
}

TEST_F(Multiblocks, ParsedPatternHoldsOffsetsFromTheMaster)
{
    // Layer 0 (y 0): a row of casing with the master in the middle of row 1;
    // layer 1 (y 1): glass above the master.
    pattern("furnace", R"({"master": "t:core", "formed_model": "t:models/furnace",
        "layers": [["ccc", "cMc"], [" _ ", " g "]],
        "key": {"M": "master", "c": "t:casing", "g": {"block": "t:glass", "fill": "any"}}})");
    start();
    multiblocks_lock();
    const multiblock_def_t *def = multiblocks_def_get_locked("t:multiblocks/furnace");
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->name, "t:multiblocks/furnace");
    EXPECT_EQ(def->master, intern_get("t:core"));
    EXPECT_EQ(def->formed_model, intern_get("t:models/furnace"));
    EXPECT_EQ(def->key_count, 5) << "three keys, then implicit space and underscore";
    // The written keys come first in their JSON order, M, c and g at 0 to 2, and the implicit ones
    // follow. The fill checks below depend on that order.
    EXPECT_EQ(def->keys[3].symbol, ' ');
    EXPECT_EQ(def->keys[3].kind, MULTIBLOCK_KIND_ANY);
    EXPECT_EQ(def->keys[4].symbol, '_');
    EXPECT_EQ(def->keys[4].kind, MULTIBLOCK_KIND_EMPTY);
    // Key g asks for "any" and stores 0, while c names no fill and gets the default, full, stored
    // as 1.
    EXPECT_EQ(def->keys[2].fill, 0);
    EXPECT_EQ(def->keys[1].fill, 1);
    // Claimed: 6 in layer 0 (master included), "_" and "g" in layer 1.
    ASSERT_EQ(def->cell_count, 8);
    // Cells are listed by layer, then row, then column, which become dy, dz and dx relative to the
    // master. The master sits at column 1, row 1 of layer 0, so the underscore at column 1, row 0
    // of layer 1 is (0, 1, -1). The four spaces of layer 1 claim nothing.
    struct {
        int dx, dy, dz;
        uint8_t kind;
    } expected[] = {{-1, 0, -1, 2}, {0, 0, -1, 2}, {1, 0, -1, 2}, {-1, 0, 0, 2},
                    {0, 0, 0, 3},   {1, 0, 0, 2},  {0, 1, -1, 1}, {0, 1, 0, 2}};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(def->cells[i].dx, expected[i].dx) << i;
        EXPECT_EQ(def->cells[i].dy, expected[i].dy) << i;
        EXPECT_EQ(def->cells[i].dz, expected[i].dz) << i;
        EXPECT_EQ(def->keys[def->cells[i].key].kind, expected[i].kind) << i;
    }
    multiblocks_unlock();
    EXPECT_TRUE(multiblocks_master_is(id("t:core")));
    EXPECT_FALSE(multiblocks_master_is(id("t:casing")));
    // Id 0 stands for no block, so it must not count as a master.
    EXPECT_FALSE(multiblocks_master_is(0));
}

TEST_F(Multiblocks, MatchesInEveryRotationUnlessTurnedOff)
{
    // Master with casing one cell along +x and glass one cell along +z.
    const char *layers = R"("layers": [["Mc", "g "]], "key": {"M": "master", "c": "t:casing", "g": "t:glass"})";
    // Both patterns share one layout but have different masters, so each match below considers
    // just one of them.
    pattern("yawed", std::string(R"({"master": "t:core", )") + layers + "}");
    pattern("fixed", std::string(R"({"master": "t:tank", "rotations": "none", )") + layers + "}");
    start();
    world_t world;
    // Built a quarter turn: casing at (0, 0, 1), glass at (-1, 0, 0), which is rotation 1.
    world.set(0, 0, 1, {id("t:casing")});
    // The turn maps the pattern's casing from (1, 0) to (0, 1) and its glass from (0, 1) to (-1,
    // 0), in x and z.
    world.set(-1, 0, 0, {id("t:glass")});
    std::string name;
    uint8_t rotation = 0;
    // The count is 2 although the pattern has three symbols, because the master itself is not
    // among the returned cells.
    ASSERT_EQ(match("t:core", &world, &name, &rotation), 2u);
    EXPECT_EQ(name, "t:multiblocks/yawed");
    EXPECT_EQ(rotation, 1);
    // Returned cells hold world positions but keep the pattern's order, so casing stays first
    // after the turn.
    EXPECT_EQ(cells[0].x, 0);
    EXPECT_EQ(cells[0].z, 1);
    EXPECT_EQ(cells[0].kind, MULTIBLOCK_KIND_BLOCK);
    EXPECT_EQ(cells[1].x, -1);
    EXPECT_EQ(cells[1].z, 0);

    EXPECT_EQ(match("t:tank", &world), 0u) << "rotations none tries only rotation 0";
    // The same structure is now built unturned, showing that the fixed pattern failed above only
    // because of its orientation.
    world.cells.clear();
    world.set(1, 0, 0, {id("t:casing")});
    world.set(0, 0, 1, {id("t:glass")});
    EXPECT_EQ(match("t:tank", &world, &name, &rotation), 2u);
    EXPECT_EQ(name, "t:multiblocks/fixed");
    EXPECT_EQ(rotation, 0);

    multiblock_cell_t placed[4];
    // Places the pattern without consulting a world: at origin (10, 20, 30) and rotation 1 the
    // casing lands on (10, 20, 31) and the glass on (9, 20, 30).
    ASSERT_EQ(multiblocks_cells_get("t:multiblocks/yawed", 1, 10, 20, 30, placed, 4), 2u);
    EXPECT_EQ(placed[0].x, 10);
    EXPECT_EQ(placed[0].z, 31);
    EXPECT_EQ(placed[1].x, 9);
    EXPECT_EQ(placed[1].y, 20);
    // Room for two is exactly enough, as the master is not written. One slot less gives 0 rather
    // than a partial list.
    EXPECT_EQ(multiblocks_cells_get("t:multiblocks/yawed", 1, 0, 0, 0, placed, 2), 2u);
    EXPECT_EQ(multiblocks_cells_get("t:multiblocks/yawed", 1, 0, 0, 0, placed, 1), 0u) << "capacity too small";
    EXPECT_EQ(multiblocks_cells_get("t:multiblocks/none", 0, 0, 0, 0, placed, 4), 0u);
    EXPECT_EQ(multiblocks_cells_get(nullptr, 0, 0, 0, 0, placed, 4), 0u);
}

TEST_F(Multiblocks, ImplicitSpaceAndUnderscoreKeys)
{
    // The columns are master, space, casing and underscore, at x 0 to 3. The space claims no cell,
    // so the match returns two, with the underscore cell second.
    pattern("gap", R"({"master": "t:core", "layers": [["M c_"]], "key": {"M": "master", "c": "t:casing"}})");
    start();
    world_t world;
    world.set(2, 0, 0, {id("t:casing")});
    world.set(1, 0, 0, {id("t:glass")}); // the space cell may hold anything
    std::string name;
    uint8_t rotation = 9;
    ASSERT_EQ(match("t:core", &world, &name, &rotation), 2u);
    EXPECT_EQ(rotation, 0);
    EXPECT_EQ(cells[1].x, 3);
    EXPECT_EQ(cells[1].kind, MULTIBLOCK_KIND_EMPTY);
    // Only the underscore cell changes, so the lost match is due to it. The other rotations fail
    // as well, since casing stands only along +x.
    world.set(3, 0, 0, {id("t:glass")});
    multiblock_miss_t miss;
    EXPECT_EQ(match("t:core", &world, nullptr, nullptr, &miss), 0u) << "an underscore cell must be empty";
}

TEST_F(Multiblocks, TagOfTemplateExpandsToEveryVariant)
{
    pattern("frame", R"({"master": "t:core", "rotations": "none", "layers": [["Mf"]],
        "key": {"M": "master", "f": "#t:frame"}})");
    start();
    uint16_t oak = id("t:planks/t.oak"), birch = id("t:planks/t.birch");
    // 0 would mean that the variant was not registered, and the loop below would then put a
    // meaningless id in the world.
    ASSERT_NE(oak, 0);
    ASSERT_NE(birch, 0);
    world_t world;
    for (uint16_t block : {oak, birch, id("t:casing")}) {
        // Each pass replaces the cell, so every member of the expanded set is tried alone.
        world.set(1, 0, 0, {block});
        EXPECT_EQ(match("t:core", &world), 1u) << block;
    }
    world.set(1, 0, 0, {id("t:glass")});
    EXPECT_EQ(match("t:core", &world), 0u);
    multiblocks_lock();
    const multiblock_def_t *def = multiblocks_def_get_locked("t:multiblocks/frame");
    ASSERT_NE(def, nullptr);
    // Two plank variants and casing; the template t:planks adds no id of its own.
    EXPECT_EQ(def->keys[1].id_count, 3u);
    multiblocks_unlock();
}

TEST_F(Multiblocks, MixedCellsAgainstSetsWildcardsAndFill)
{
    // Three patterns with three different masters let the table pick the key under test, a set, a
    // wildcard or a loose fill, simply by naming the master.
    pattern("set", R"({"master": "t:core", "rotations": "none", "layers": [["Mc"]], "key": {"M": "master", "c": "t:casing"}})");
    pattern("wild", R"({"master": "t:tank", "rotations": "none", "layers": [["Mw"]], "key": {"M": "master", "w": "*"}})");
    pattern("loose", R"({"master": "t:lonely", "rotations": "none", "layers": [["Ml"]],
        "key": {"M": "master", "l": {"block": "t:casing", "fill": "any"}}})");
    start();
    uint16_t casing = id("t:casing"), glass = id("t:glass");
    // The rows come in groups by master, and a failing row differs from its passing neighbour in a
    // single property. For example, {casing, glass} passes the wildcard when full and solid, then
    // fails once for each flag that is cleared.
    struct {
        const char *master;
        std::vector<uint16_t> ids;
        bool full, solid;
        uint32_t expected;
    } cases[] = {
        {"t:core", {casing}, true, true, 1},
        {"t:core", {casing, glass}, true, true, 0}, // one matter is not in the set
        {"t:core", {casing}, false, true, 0},       // fill full needs a full cell
        {"t:tank", {casing, glass}, true, true, 1},  // wildcard: all solid
        {"t:tank", {casing, glass}, true, false, 0}, // wildcard: one not solid
        {"t:tank", {casing, glass}, false, true, 0}, // wildcard keeps the full requirement
        {"t:lonely", {casing}, false, false, 1},    // fill any takes partial cells
        {"t:lonely", {}, false, false, 0},          // but not an empty one
    };
    for (const auto &c : cases) {
        // A fresh world for each row keeps cells of earlier rows from leaking into the result.
        world_t world;
        world.set(1, 0, 0, c.ids, c.full, c.solid);
        EXPECT_EQ(match(c.master, &world), c.expected) << c.master << " ids " << c.ids.size() << " full " << c.full
                                                       << " solid " << c.solid;
    }
}

TEST_F(Multiblocks, MissReportNamesTheFurthestCell)
{
    // Two patterns of the same master: "short" breaks at its first cell, "long"
    // gets three cells in before it breaks.
    pattern("short", R"({"master": "t:core", "rotations": "none", "layers": [["Mg"]], "key": {"M": "master", "g": "t:glass"}})");
    pattern("long", R"({"master": "t:core", "rotations": "none", "layers": [["Mcccc"]],
        "key": {"M": "master", "c": {"block": "t:casing", "fill": "any"}}})");
    start();
    world_t world;
    for (int x = 1; x <= 3; x++)
        world.set(x, 0, 0, {id("t:casing")});
    multiblock_miss_t miss;
    // Fills the report with a nonzero pattern so that the expected zeros, such as y, z, fill and
    // probe_failed, pass only if the matcher really wrote them.
    memset(&miss, 0x5a, sizeof(miss));
    EXPECT_EQ(match("t:core", &world, nullptr, nullptr, &miss), 0u);
    // "long" passes x 1 to 3 and breaks at x 4, while "short" wants glass at x 1 and finds casing.
    // The attempt that got further supplies the report.
    EXPECT_STREQ(miss.pattern, "t:multiblocks/long");
    EXPECT_EQ(miss.x, 4);
    EXPECT_EQ(miss.y, 0);
    EXPECT_EQ(miss.z, 0);
    EXPECT_EQ(miss.kind, MULTIBLOCK_KIND_BLOCK);
    EXPECT_EQ(miss.block, intern_get("t:casing"));
    EXPECT_EQ(miss.fill, 0);
    EXPECT_EQ(miss.probe_failed, 0);

    // The same cell fails for another reason: the position stays 4, but probe_failed now separates
    // "could not look" from "wrong content".
    world.unloaded[{4, 0, 0}] = true;
    EXPECT_EQ(match("t:core", &world, nullptr, nullptr, &miss), 0u);
    EXPECT_EQ(miss.x, 4);
    EXPECT_EQ(miss.probe_failed, 1) << "the probe could not look";

    world.unloaded.clear();
    world.set(4, 0, 0, {id("t:casing")});
    // The world now satisfies "long", but its four cells do not fit in three slots. The report
    // therefore falls back to the miss of "short" at x 1.
    EXPECT_EQ(match("t:core", &world, nullptr, nullptr, &miss, 3), 0u) << "more cells than capacity";
    EXPECT_STREQ(miss.pattern, "t:multiblocks/short") << "running out of room leaves no report of its own";
    EXPECT_EQ(miss.x, 1);
    std::string name;
    // Four slots are exactly enough, because the master takes none.
    EXPECT_EQ(match("t:core", &world, &name, nullptr, &miss, 4), 4u);
    EXPECT_EQ(name, "t:multiblocks/long");
}

TEST_F(Multiblocks, MasterOnlyAndNullArguments)
{
    // With no cell besides the master the count would be 0, which is also the answer for no match,
    // so such a pattern cannot be told apart from a miss.
    pattern("alone", R"({"master": "t:lonely", "layers": [["M"]], "key": {"M": "master"}})");
    pattern("open", R"({"master": "t:core", "layers": [["Mc"]], "key": {"M": "master", "c": "t:casing"}})");
    start();
    world_t world;
    EXPECT_EQ(match("t:lonely", &world), 0u) << "a pattern that claims only its master never matches";
    EXPECT_EQ(match("t:lonely", nullptr), 0u);
    EXPECT_EQ(match("t:core", nullptr), 1u) << "without a probe every cell matches";
    const char *name = nullptr;
    uint8_t rotation = 0;
    multiblock_cell_t out[4];
    // Each of these calls spoils one argument: the master id, the name, the rotation or the output
    // buffer. The null probe would otherwise let t:core match with 1, so the 0 comes from the
    // spoiled argument.
    EXPECT_EQ(multiblocks_match(0, 0, 0, 0, nullptr, nullptr, &name, &rotation, out, 4, nullptr), 0u);
    EXPECT_EQ(multiblocks_match(id("t:core"), 0, 0, 0, nullptr, nullptr, nullptr, &rotation, out, 4, nullptr), 0u);
    EXPECT_EQ(multiblocks_match(id("t:core"), 0, 0, 0, nullptr, nullptr, &name, nullptr, out, 4, nullptr), 0u);
    EXPECT_EQ(multiblocks_match(id("t:core"), 0, 0, 0, nullptr, nullptr, &name, &rotation, nullptr, 4, nullptr), 0u);
}

TEST_F(Multiblocks, KeyMatchingNoBlockWarnsAndNeverMatches)
{
    // A reference to an unknown block is not a parse error. The pattern loads with a key that
    // accepts nothing, and the problem appears only as a warning.
    pattern("ghost", R"({"master": "t:core", "layers": [["Mx"]], "key": {"M": "master", "x": "t:nothing"}})");
    start();
    world_t world;
    // Puts a real block in the claimed cell, so the miss is not merely the result of an empty one.
    world.set(1, 0, 0, {id("t:casing")});
    EXPECT_EQ(match("t:core", &world), 0u);
    EXPECT_NE(log_text().find("t:multiblocks/ghost: key 'x' (t:nothing) matches no block"), std::string::npos);
}

TEST_F(Multiblocks, ReloadKeepsBrokenPatternsAndDropsGoneOnes)
{
    pattern("keep", R"({"master": "t:core", "layers": [["Mc"]], "key": {"M": "master", "c": "t:casing"}})");
    pattern("gone", R"({"master": "t:core", "layers": [["Mg"]], "key": {"M": "master", "g": "t:glass"}})");
    start();
    // Remembered before the reload so the test can check that the surviving pattern keeps its
    // index.
    int32_t keep_index = registry_index_get(multiblocks_registry_get(), "t:multiblocks/keep");
    ASSERT_GT(keep_index, 0);

    // One reload covers three paths: "keep" becomes invalid with two masters, "gone" loses its
    // file and "new" appears.
    pattern("keep", R"({"master": "t:core", "layers": [["MM"]], "key": {"M": "master"}})");
    std::filesystem::remove(dir.file("t/multiblocks/gone.json"));
    pattern("new", R"({"master": "t:tank", "layers": [["Mc"]], "key": {"M": "master", "c": "t:casing"}})");
    ASSERT_TRUE(assets_reload());
    // Pending events must be delivered before the checks, as in start(), because the registries
    // are inspected right after the reload.
    events_flush();

    multiblocks_lock();
    const multiblock_def_t *kept = multiblocks_def_get_locked("t:multiblocks/keep");
    ASSERT_NE(kept, nullptr) << "a pattern that fails on reload keeps its definition";
    // Two cells are the master and casing of the first version, which remains in force because the
    // new text was refused.
    EXPECT_EQ(kept->cell_count, 2);
    EXPECT_EQ(multiblocks_def_get_locked("t:multiblocks/gone"), nullptr);
    EXPECT_NE(multiblocks_def_get_locked("t:multiblocks/new"), nullptr);
    multiblocks_unlock();
    // The index is unchanged although a neighbour was dropped and another pattern added, so an
    // index stored before the reload still leads to the same pattern.
    EXPECT_EQ(registry_index_get(multiblocks_registry_get(), "t:multiblocks/keep"), keep_index);
    // The set of masters follows the reload too: t:tank was no master until "new" was loaded.
    EXPECT_TRUE(multiblocks_master_is(id("t:tank")));
    world_t world;
    world.set(1, 0, 0, {id("t:casing")});
    EXPECT_EQ(match("t:tank", &world), 1u) << "key sets are rebuilt after the reload";
}

} // namespace
