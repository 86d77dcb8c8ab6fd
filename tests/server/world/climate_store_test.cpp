// The climate store on real dimension folders: the region payload, regions
// kept in "climate.mlr" across reopening, damaged records regenerated, and a
// store without its file.
#include "server/world/climate_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "content/climates.h"
#include "engine/files.h"
#include "engine/platform.h"
#include "engine/reclog.h"
#include "tests/server/world/ws_fixture.h"
#include "world/climate.h"
#include "world/climate_map.h"

namespace {

// GoogleTest takes ownership of this pointer, so nothing here deletes it. Registering it from a
// namespace-scope initializer puts it in place before the tests start.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Starts a world service for each test and borrows its climate map. The tests create and destroy
// their own stores beside it, in folders under dir.
class ClimateStore : public ws_test::fixture_t {
protected:
    // Looked up again for each test and never freed here.
    climate_map_t *map = nullptr;
    void SetUp() override
    {
        // The base part has to run before start(). A failed assertion in this method keeps the
        // test body from running, so the tests can use map without checking it.
        fixture_t::SetUp();
        ASSERT_TRUE(start());
        map = world_service_climate_map_get(0);
        ASSERT_NE(map, nullptr);
    }
    // Copies the ids out of the store, so the result can still be compared after
    // climate_store_destroy. A null answer becomes an empty vector, which the size checks notice.
    std::vector<uint16_t> region(climate_store_t *store, int32_t rx, int32_t rz)
    {
        const uint16_t *ids = climate_store_region_get(store, map, rx, rz);
        return ids ? std::vector<uint16_t>(ids, ids + CLIMATE_REGION_CELLS) : std::vector<uint16_t>();
    }
};

TEST_F(ClimateStore, NegativeCellLiesInRegionMinusOneAtIndex31)
{
    // Regions are 32 cells wide and the division rounds down: -1 and -32 both give -1, and -33
    // gives -2. Rounding toward zero would put -1 in region 0 together with cell 1.
    EXPECT_EQ(climate_store_region_of(-1), -1);
    EXPECT_EQ(climate_store_region_of(-32), -1);
    EXPECT_EQ(climate_store_region_of(-33), -2);
    EXPECT_EQ(climate_store_region_of(31), 0);
    // Must come before the folder is made, because it checks that creation fails instead of making
    // the folder itself.
    EXPECT_EQ(climate_store_create(dir.file("a").c_str()), nullptr) << "no folder, no store";
    ASSERT_TRUE(file_dir_recursive_create(dir.file("a").c_str()));
    climate_store_t *store = climate_store_create(dir.file("a").c_str());
    ASSERT_NE(store, nullptr);
    std::vector<uint16_t> ids = region(store, -1, 0);
    ASSERT_EQ(ids.size(), (size_t)CLIMATE_REGION_CELLS);
    // Region -1 starts at cell -32, so cell -1 is column -1 + 32 = 31. With z = 0 that is index
    // 31, which shows that x runs along the row.
    EXPECT_EQ(climate_store_cell_get(store, map, -1, 0), ids[31]);
    EXPECT_EQ(climate_store_cell_get(store, map, -1, 0), climate_map_select(map, -1, 0));
    climate_store_destroy(store);
}

TEST_F(ClimateStore, OneClimateRegionEncodesAsPaletteAndIndexes)
{
    // Zero-filled ids mean the default climate in all cells, so the palette holds a single name.
    uint16_t ids[CLIMATE_REGION_CELLS] = {};
    uint32_t length = 0;
    uint8_t *payload = climate_store_region_encode(ids, &length);
    ASSERT_NE(payload, nullptr);
    const size_t name = strlen("base:climates/default");
    // One byte for the palette count, two for the name length, 21 for the name and one index byte
    // for each of the 1024 cells: 1048 in total.
    EXPECT_EQ(length, 1 + 2 + name + 1024);
    EXPECT_EQ(payload[0], 1);
    uint16_t back[CLIMATE_REGION_CELLS];
    EXPECT_TRUE(climate_store_region_decode(payload, length, back));
    // The length must cover all the indexes: one missing byte makes the decode fail, as does an
    // empty payload.
    EXPECT_FALSE(climate_store_region_decode(payload, length - 1, back));
    EXPECT_FALSE(climate_store_region_decode(payload, 0, back));
    mem_free(payload);
}

TEST_F(ClimateStore, NameNoLongerRegisteredReadsAsDefault)
{
    uint16_t desert = climates_id_get("base:climates/desert");
    // Id 0 is what unknown names decode to, so desert needs another id for the checks below to
    // tell them apart.
    ASSERT_NE(desert, 0);
    std::vector<uint8_t> payload = {2};
    for (const char *n : {"base:climates/gone", "base:climates/desert"}) {
        payload.push_back((uint8_t)strlen(n));
        // High byte of the name length, which is stored low byte first. Both names are shorter
        // than 256 characters, so it is 0.
        payload.push_back(0);
        payload.insert(payload.end(), n, n + strlen(n));
    }
    // Cells cycle through 0, 1, 2: the unregistered name, desert, and an index past the two
    // palette entries. The first and last must read as 0 without failing the whole decode.
    for (int i = 0; i < CLIMATE_REGION_CELLS; i++)
        payload.push_back((uint8_t)(i % 3)); // 2 is out of the palette
    uint16_t ids[CLIMATE_REGION_CELLS];
    ASSERT_TRUE(climate_store_region_decode(payload.data(), (uint32_t)payload.size(), ids));
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], desert);
    EXPECT_EQ(ids[2], 0);
}

TEST_F(ClimateStore, RegionsPersistAndDamagedRecordsAreRegenerated)
{
    const std::string folder = dir.file("dim");
    ASSERT_TRUE(file_dir_recursive_create(folder.c_str()));
    climate_store_t *store = climate_store_create(folder.c_str());
    std::vector<uint16_t> first = region(store, 2, -3);
    // Closes the store before the test opens the same file as a plain record log.
    climate_store_destroy(store);

    // Replace the record with a truncated one under the same format.
    const uint8_t tag[4] = {0x43, 0x4C, 0x01, 0x20};
    reclog_options_t options{};
    options.tag = tag;
    options.tag_length = 4;
    reclog_t *log = reclog_create((folder + "/climate.mlr").c_str(), &options);
    ASSERT_NE(log, nullptr);
    uint32_t length = 0, value = 0;
    // The key is region x, 0, region z, with the negative z wrapped to unsigned: -3 becomes
    // 4294967293. The loaded buffer belongs to the caller.
    void *saved = reclog_load_alloc(log, reclog_key_t{2, 0, (uint32_t)-3}, &length, &value);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(value, length);
    EXPECT_GT(length, 1024u);
    // Announces one name of 21 bytes but carries just two of them and no indexes, so decoding has
    // to fail.
    const uint8_t truncated[5] = {1, 21, 0, 'b', 'a'};
    ASSERT_TRUE(reclog_save(log, reclog_key_t{2, 0, (uint32_t)-3}, truncated, 5, 0, 5));
    mem_free(saved);
    reclog_destroy(log);

    store = climate_store_create(folder.c_str());
    // Regenerating from the same map yields the same ids as the first time.
    EXPECT_EQ(region(store, 2, -3), first);
    climate_store_destroy(store);
    log = reclog_create((folder + "/climate.mlr").c_str(), &options);
    saved = reclog_load_alloc(log, reclog_key_t{2, 0, (uint32_t)-3}, &length, &value);
    ASSERT_NE(saved, nullptr);
    // More than 1024 bytes in place of the 5 saved above shows that the regenerated region was
    // written back to the file, not just held in memory.
    EXPECT_GT(length, 1024u);
    mem_free(saved);
    reclog_destroy(log);
}

TEST_F(ClimateStore, WithoutItsFileTheStoreKeepsRegionsInMemory)
{
    const std::string folder = dir.file("dim");
    ASSERT_TRUE(file_dir_recursive_create((folder + "/climate.mlr").c_str())); // a folder: cannot be opened
    climate_store_t *store = climate_store_create(folder.c_str());
    ASSERT_NE(store, nullptr);
    const uint16_t *a = climate_store_region_get(store, map, 0, 0);
    const uint16_t *b = climate_store_region_get(store, map, 0, 0);
    // Equal pointers mean the second call was answered from the region already held, not from a
    // new one.
    EXPECT_EQ(a, b);
    EXPECT_EQ(region(store, 1, 1), region(store, 1, 1));
    climate_store_destroy(store);
}

TEST_F(ClimateStore, FileOfAnotherFormatIsKept)
{
    const std::string folder = dir.file("dim");
    dir.write("dim/climate.mlr", "not a record log at all");
    climate_store_t *store = climate_store_create(folder.c_str());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(region(store, 0, 0).size(), (size_t)CLIMATE_REGION_CELLS);
    // Destroyed before the file is read, so that a write made on closing would show up in the
    // comparison.
    climate_store_destroy(store);
    std::ifstream in(folder + "/climate.mlr");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "not a record log at all");
}

TEST_F(ClimateStore, WorldServiceTemperatureOffsetMatchesTheMap)
{
    ASSERT_TRUE(file_dir_recursive_create(dir.file("t").c_str()));
    climate_store_t *store = climate_store_create(dir.file("t").c_str());
    for (int32_t x : {-300, 0, 777})
        EXPECT_FLOAT_EQ(climate_store_temperature_offset(store, map, x, 40), climate_map_temperature_offset(map, x, 40));
    // Without a map the offset is exactly 0, even for a store that has already answered other
    // positions.
    EXPECT_EQ(climate_store_temperature_offset(store, nullptr, 0, 0), 0.0f);
    climate_store_destroy(store);
}

// Two stores answer the same cell from their own regions, also when one was
// asked first and when a store is made anew after another was destroyed.
TEST_F(ClimateStore, TemperatureOffsetIsEachStoresOwn)
{
    const uint16_t desert = climates_id_get("base:climates/desert");
    ASSERT_NE(desert, 0);
    const int32_t x = 1000, z = 1000; // every climate cell it weighs lies in region (0, 0)
    // Region (0, 0) of folder "b" is desert throughout.
    const std::string b = dir.file("b");
    ASSERT_TRUE(file_dir_recursive_create(b.c_str()));
    std::vector<uint16_t> deserts(CLIMATE_REGION_CELLS, desert);
    uint32_t length = 0;
    uint8_t *payload = climate_store_region_encode(deserts.data(), &length);
    ASSERT_NE(payload, nullptr);
    const uint8_t tag[4] = {0x43, 0x4C, 0x01, 0x20};
    reclog_options_t options{};
    options.tag = tag;
    options.tag_length = 4;
    reclog_t *log = reclog_create((b + "/climate.mlr").c_str(), &options);
    ASSERT_NE(log, nullptr);
    // Stored under region (0, 0) with its hash, and with the payload length as the value, as in
    // the records the store writes itself.
    ASSERT_TRUE(reclog_save(log, reclog_key_t{0, 0, 0}, payload, length, reclog_hash(payload, length), length));
    reclog_destroy(log);
    mem_free(payload);
    // The expected value for folder "b": the same weighing, with a callback that answers desert
    // for whichever cell is asked.
    const float hot = climate_temperature_offset([](void *, int32_t, int32_t) { return climates_id_get("base:climates/desert"); },
                                                 nullptr, x, z);
    const float mapped = climate_map_temperature_offset(map, x, z);
    ASSERT_NE(hot, mapped) << "the map must not be desert there for this test to tell the stores apart";

    ASSERT_TRUE(file_dir_recursive_create(dir.file("a").c_str()));
    climate_store_t *a = climate_store_create(dir.file("a").c_str());
    climate_store_t *desert_store = climate_store_create(b.c_str());
    ASSERT_TRUE(a && desert_store);
    // The second round asks each store again after the other has answered the same position. A
    // result remembered across stores would surface here as the wrong one of the two values.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(climate_store_temperature_offset(a, map, x, z), mapped) << "round " << round;
        EXPECT_EQ(climate_store_temperature_offset(desert_store, map, x, z), hot) << "round " << round;
    }
    climate_store_destroy(a);
    climate_store_destroy(desert_store);
    // A new store may be allocated at the address of the one just destroyed. Alternating the
    // folders catches a remembered result that is matched by store address, map and position
    // alone.
    for (int round = 0; round < 2; round++) {
        desert_store = climate_store_create(b.c_str());
        EXPECT_EQ(climate_store_temperature_offset(desert_store, map, x, z), hot);
        climate_store_destroy(desert_store);
        a = climate_store_create(dir.file("a").c_str());
        EXPECT_EQ(climate_store_temperature_offset(a, map, x, z), mapped);
        climate_store_destroy(a);
    }
}

} // namespace
