// LOD blobs and the disk cache: blobs refused for their length, indices and
// unknown blocks, emptied materials for model-less blocks, a one-cell
// coarsest grid taken as its uniform index; the record logs in a real
// temporary cache folder: unchanged blobs not rewritten, compression only when
// it gains, reload after reopen, a linked "lod" folder or log refused with one
// warning, and no cache at all with a zero disk budget.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/registry.h"
#include "engine/config.h"
#include "engine/platform.h"
#include "engine/reclog.h"
#include "render/lod/lod.h"
#include "render/lod/lod_disk.h"
#include "render/mesh/model_tables.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// Gives each test real block content with one block that has no model, the global model tables, an
// empty cache and a disk budget above zero. The disk cache is left closed; tests that need it open
// it on their own temporary folder.
class LodDisk : public testing::Test {
protected:
    world_content_t content;
    std::vector<model_baked_t> models;
    lod_cache_t *cache = nullptr;
    uint16_t stone = 0, water = 0, hidden = 0;

    void SetUp() override
    {
        // Written before the content starts, so that the block is registered and gets an id with
        // the rest.
        content.write("base/blocks/hidden.json", R"({"properties": {"density": {"solid": 10}}})");
        content.start();
        stone = content.ids.stone;
        water = content.ids.water;
        hidden = blocks_id_get("base:hidden");
        ASSERT_NE(hidden, 0);
        // One entry for each registry slot, so every block id is a valid index into the table.
        models.resize(registry_slot_count(blocks_registry_get()));
        for (auto &m : models)
            m.drawable = 1;
        models[hidden].drawable = 0;
        // The globals point into the vector's storage, so models must not be resized while they
        // are set.
        g_model_tables.blocks = models.data();
        g_model_tables.block_count = (uint32_t)models.size();
        cache = lod_cache_create(1u << 30);
        config_meta_t meta = {};
        meta.max = 16384;
        config_int_register("graphics.lod_disk_mb", 1024, "disk", &meta);
        // The setting is global and one test sets it to 0, so it is set here as well as
        // registered, whatever an earlier test left in it.
        config_int_set("graphics.lod_disk_mb", 1024);
    }

    void TearDown() override
    {
        r_lod_disk_close();
        lod_cache_destroy(cache);
        // Cleared here because models is destroyed with the fixture and the globals would
        // otherwise point at freed memory.
        g_model_tables.blocks = nullptr;
        g_model_tables.block_count = 0;
        content.stop();
    }

    // A record with water over stone: grids at levels 1 to 5, maps.
    lod_chunk_t *sample(uint32_t revision = 9)
    {
        // Stone fills 10 to 16 cells of a column, depending on (x + z) % 7, and water goes on up
        // to y = 29. At x = 6, z = 0 that is stone for y 0 to 15 and water for 16 to 29. The
        // uneven boundary keeps the finer levels from being uniform. The caller frees the record
        // with lc_chunk_free.
        chunk_t *chunk = chunk_create(0, 0, 0);
        for (uint32_t z = 0; z < 64; z++)
            for (uint32_t x = 0; x < 64; x++)
                for (uint32_t y = 0; y < 30; y++)
                    chunk_block_set(chunk, x, y, z,
                                    y < 10 + (x + z) % 7 ? block_word_make(stone, 0, 0, 0, 256)
                                                         : block_word_make(water, 0, 0, 1, 256));
        chunk->revision = revision;
        lod_chunk_t *c = lc_chunk_build_alloc(0, chunk);
        chunk_destroy(chunk);
        return c;
    }

    std::vector<uint8_t> sample_blob(uint32_t revision = 9)
    {
        lod_chunk_t *c = sample(revision);
        uint32_t length = 0;
        uint8_t *blob = lod_chunk_serialize_alloc(c, &length);
        // Copied into a vector so tests can edit and resize the blob freely, while the allocation
        // is returned with mem_free here.
        std::vector<uint8_t> out(blob, blob + length);
        mem_free(blob);
        lc_chunk_free(c);
        return out;
    }

    bool put(const std::vector<uint8_t> &blob, int32_t x = 0)
    {
        int32_t pos[3] = {x, 0, 0};
        return lod_cache_chunk_put_blob(cache, 0, pos, blob.data(), (uint32_t)blob.size());
    }
};

// Offset of material record i's field.
size_t mat_at(uint32_t i) { return LOD_BLOB_HEADER + 7 * i; }

TEST_F(LodDisk, BlobsAreRefusedAtTheFirstFailedCheck)
{
    // The layout the edits rely on: the material count in bytes 4 and 5, low byte first, the mask
    // of uniform levels in byte 6, the maps flag in byte 7, one uniform index for each of the six
    // levels from byte 8, then materials of 7 bytes, the stored grids and last the maps.
    std::vector<uint8_t> good = sample_blob();
    ASSERT_GT(good.size(), (size_t)LOD_BLOB_HEADER);
    uint16_t count = (uint16_t)(good[4] | good[5] << 8);
    // Entry 0 is the empty material, and the tests edit entries 1 and 2, so three are needed.
    ASSERT_GE(count, 3u);
    // The first grid follows the material table directly. This is the grid of level 1 only while
    // bit 0 of the mask is clear, which the next check ensures.
    size_t level1 = mat_at(count);
    ASSERT_EQ(good[6] & 1, 0) << "level 1 has a grid";
    struct case_t {
        const char *name;
        // The lambdas capture nothing, so they convert to plain function pointers and get the
        // offsets as arguments. The count itself is the first index past the table, as valid ones
        // end at count - 1. A count of 257 is written as the bytes 1 and 1, that is 1 + 256.
        void (*mutate)(std::vector<uint8_t> &, uint16_t count, size_t level1);
        bool ok;
    } cases[] = {
        {"unchanged", [](std::vector<uint8_t> &, uint16_t, size_t) {}, true},
        {"one byte short", [](std::vector<uint8_t> &b, uint16_t, size_t) { b.pop_back(); }, false},
        {"one byte long", [](std::vector<uint8_t> &b, uint16_t, size_t) { b.push_back(0); }, false},
        {"header only", [](std::vector<uint8_t> &b, uint16_t, size_t) { b.resize(13); }, false},
        {"maps flag 2", [](std::vector<uint8_t> &b, uint16_t, size_t) { b[7] = 2; }, false},
        {"material count 0", [](std::vector<uint8_t> &b, uint16_t, size_t) { b[4] = b[5] = 0; }, false},
        {"material count 257", [](std::vector<uint8_t> &b, uint16_t, size_t) { b[4] = 1, b[5] = 1; }, false},
        {"an unknown block", [](std::vector<uint8_t> &b, uint16_t, size_t) { b[mat_at(1)] = 0xff, b[mat_at(1) + 1] = 0x7f; },
         false},
        {"solidity 4", [](std::vector<uint8_t> &b, uint16_t, size_t) { b[mat_at(1) + 3] = 4; }, false},
        {"phase 3", [](std::vector<uint8_t> &b, uint16_t, size_t) { b[mat_at(1) + 2] = 3; }, false},
        {"a grid index past the table", [](std::vector<uint8_t> &b, uint16_t n, size_t l1) { b[l1 + 5] = (uint8_t)n; },
         false},
        {"a uniform index past the table",
         [](std::vector<uint8_t> &b, uint16_t n, size_t) { b[8 + 5] = (uint8_t)n; }, false},
        {"a map height of 65", [](std::vector<uint8_t> &b, uint16_t, size_t) { b[b.size() - 3] = 65; }, false},
    };
    for (const auto &k : cases) {
        std::vector<uint8_t> blob = good;
        k.mutate(blob, count, level1);
        // A new cache for each case, so a record loaded by an earlier case can't pass for the
        // result of this one.
        lod_cache_destroy(cache);
        cache = lod_cache_create(1u << 30);
        EXPECT_EQ(put(blob), k.ok) << k.name;
        lod_chunk_t *c = lod_cache_chunk_acquire(cache, 0, 0, 0, 0);
        EXPECT_EQ(c != nullptr, k.ok) << k.name;
        lod_cache_chunk_release(cache, c);
    }
}

TEST_F(LodDisk, ModelLessBlocksEmptyOrFallBackInLoadedMaterials)
{
    std::vector<uint8_t> blob = sample_blob();
    // Material 1 becomes a model-less top; material 2 keeps its top with a
    // model-less surface; entry 0 arrives non-zero.
    size_t m1 = mat_at(1), m2 = mat_at(2);
    blob[m1] = (uint8_t)hidden;
    blob[m1 + 1] = (uint8_t)(hidden >> 8);
    uint16_t top2 = (uint16_t)(blob[m2] | blob[m2 + 1] << 8);
    blob[m2 + 4] = (uint8_t)hidden;
    blob[m2 + 5] = (uint8_t)(hidden >> 8);
    blob[mat_at(0)] = (uint8_t)stone;
    blob[mat_at(0) + 1] = (uint8_t)(stone >> 8);
    ASSERT_TRUE(put(blob));
    lod_chunk_t *c = lod_cache_chunk_acquire(cache, 0, 0, 0, 0);
    ASSERT_NE(c, nullptr);
    const lod_material_t &e0 = c->materials[0], &e1 = c->materials[1], &e2 = c->materials[2];
    // Entry 0 comes back empty even though the blob names stone there, because index 0 stands for
    // empty cells.
    EXPECT_EQ(e0.top_block, 0);
    EXPECT_EQ(e1.top_block, 0);
    EXPECT_EQ(e1.solidity, 0);
    EXPECT_EQ(e2.top_block, top2);
    // Only the surface had no model, so the top takes its place, phase included, and the material
    // stays visible.
    EXPECT_EQ(e2.surface_block, top2);
    EXPECT_EQ(e2.surface_phase, e2.top_phase);
    lod_cache_chunk_release(cache, c);
}

TEST_F(LodDisk, AOneCellCoarsestGridLoadsAsItsUniformIndex)
{
    std::vector<uint8_t> blob = sample_blob();
    ASSERT_TRUE(blob[6] & 0x20) << "level 6 is uniform when written";
    uint8_t u6 = blob[8 + 5];
    // Clear bit 6 and put the one-byte grid after level 5's (or the last
    // stored grid), before the maps.
    blob[6] &= (uint8_t)~0x20;
    // Zeroed so that the expected index can come only from the inserted grid byte, not from the
    // old uniform slot.
    blob[8 + 5] = 0;
    size_t maps = blob[7] ? LOD_MAPS_BYTES : 0;
    // Level 6 has a single cell and is the last level, so its grid is one byte placed right in
    // front of the maps, or at the end when there are none.
    blob.insert(blob.end() - (long)maps, u6);
    ASSERT_TRUE(put(blob));
    lod_chunk_t *c = lod_cache_chunk_acquire(cache, 0, 0, 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->levels[5], nullptr);
    EXPECT_EQ(c->uniform[5], u6);
    // The grids of levels 1 to 5 have 32768, 4096, 512, 64 and 8 one-byte cells, all multiples of
    // 8, so a stray one-byte grid would show up as a remainder.
    EXPECT_EQ(c->bytes % 8, 0u) << "no one-byte grid is accounted";
    lod_cache_chunk_release(cache, c);
}

TEST_F(LodDisk, SavedBlobsReloadAfterReopenAndUnchangedOnesAreNotRewritten)
{
    temp_dir_t dir;
    ASSERT_TRUE(r_lod_disk_open(dir.path().c_str()));
    std::vector<uint8_t> blob = sample_blob();
    int32_t pos[3] = {-3, 1, 12};
    ASSERT_TRUE(r_lod_disk_save(0, pos, blob.data(), (uint32_t)blob.size()));
    std::string path = dir.path() + "/lod/0.mll";
    uint64_t size1 = std::filesystem::file_size(path);
    // Compressed: the file holds far less than the blob.
    EXPECT_LT(size1, blob.size());
    ASSERT_TRUE(r_lod_disk_save(0, pos, blob.data(), (uint32_t)blob.size()));
    EXPECT_EQ(std::filesystem::file_size(path), size1) << "the same blob twice writes one record";
    std::vector<uint8_t> changed = blob;
    // One flipped bit with the length unchanged, so the save has to notice the content and can't
    // go by size.
    changed[0] ^= 1;
    ASSERT_TRUE(r_lod_disk_save(0, pos, changed.data(), (uint32_t)changed.size()));
    EXPECT_GT(std::filesystem::file_size(path), size1) << "one changed byte writes a second record";
    // An incompressible blob is stored as it is.
    std::vector<uint8_t> noise(3000);
    // A fixed seed and the top byte of each step give the same noise in every run.
    uint32_t s = 12345;
    for (auto &b : noise)
        b = (uint8_t)((s = s * 1103515245u + 12345u) >> 24);
    int32_t pos2[3] = {40, 0, 40};
    ASSERT_TRUE(r_lod_disk_save(0, pos2, noise.data(), (uint32_t)noise.size()));
    r_lod_disk_close();

    // After reopening, the index can come only from the log file. Both versions of the blob for
    // pos are in it, and the later one must win.
    ASSERT_TRUE(r_lod_disk_open(dir.path().c_str()));
    uint32_t length = 0;
    uint8_t *back = r_lod_disk_load_alloc(0, pos, &length);
    ASSERT_NE(back, nullptr);
    // The length given back is that of the blob as it was saved, not of its compressed form.
    ASSERT_EQ(length, changed.size());
    EXPECT_EQ(memcmp(back, changed.data(), length), 0);
    mem_free(back);
    back = r_lod_disk_load_alloc(0, pos2, &length);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(length, noise.size());
    EXPECT_EQ(memcmp(back, noise.data(), length), 0);
    mem_free(back);
    int32_t other[3] = {0, 0, 0};
    EXPECT_EQ(r_lod_disk_load_alloc(0, other, &length), nullptr);
    // Listing: by Chebyshev distance over x and z.
    lod_disk_key_t keys[4];
    // From (0, 10) the first key is max(3, 2) = 3 away and the second max(40, 30) = 40, so both
    // radii below are exact hits and show the limit is inclusive. The y of 99 plays no part.
    int32_t center[3] = {0, 99, 10};
    EXPECT_EQ(r_lod_disk_index_collect(0, center, 3, keys, 4), 1u);
    EXPECT_EQ(keys[0].x, -3);
    EXPECT_EQ(keys[0].y, 1);
    EXPECT_EQ(keys[0].z, 12);
    // Only one entry is written to keys, but the return value is the full number of matches, so a
    // caller can tell that its array was too small.
    EXPECT_EQ(r_lod_disk_index_collect(0, center, 40, keys, 1), 2u) << "counts past the capacity";
    EXPECT_EQ(r_lod_disk_index_collect(1, center, 40, keys, 4), 0u) << "dimensions have their own logs";
}

TEST_F(LodDisk, AStoredBlobThatDoesNotDecompressIsDroppedFromTheIndex)
{
    temp_dir_t dir;
    ASSERT_TRUE(r_lod_disk_open(dir.path().c_str()));
    std::vector<uint8_t> blob = sample_blob();
    int32_t pos[3] = {1, 2, 3};
    ASSERT_TRUE(r_lod_disk_save(0, pos, blob.data(), (uint32_t)blob.size()));
    // Closed first, so that the log opened directly below is the only one writing to the file.
    r_lod_disk_close();
    // A record the log reads back whole but whose payload is no compressed
    // blob of the stored length, written through the same log format.
    {
        // Must match the tag the disk cache gives its own logs, byte for byte. If that tag
        // changes, this one has to follow.
        const uint8_t tag[10] = {8, 0, 0, 0, 64, 0, 0, 0, 1537 & 0xff, 1537 >> 8};
        reclog_options_t options = {};
        options.tag = tag;
        options.tag_length = sizeof tag;
        reclog_t *log = reclog_create((dir.path() + "/lod/0.mll").c_str(), &options);
        ASSERT_NE(log, nullptr) << "the disk cache's own tag opens its file";
        const uint8_t junk[16] = {0xde, 0xad, 0xbe, 0xef};
        // Uses the same key as the blob saved before, so this later record is the one the index
        // finds after reopening.
        ASSERT_TRUE(reclog_save(log, {1, 2, 3}, junk, sizeof junk, 1, 5000));
        reclog_destroy(log);
    }
    ASSERT_TRUE(r_lod_disk_open(dir.path().c_str()));
    uint32_t length = 0;
    // The load has to come before the listing: the bad payload is noticed only when it is
    // unpacked, and that is when the key leaves the index. Radius 0 around pos would still match
    // it otherwise.
    EXPECT_EQ(r_lod_disk_load_alloc(0, pos, &length), nullptr);
    lod_disk_key_t keys[2];
    EXPECT_EQ(r_lod_disk_index_collect(0, pos, 0, keys, 2), 0u);
}

TEST_F(LodDisk, LinkedFoldersOrLogsTurnPersistenceOffForThatDimensionOnly)
{
    struct case_t {
        const char *name;
        bool link_folder; // else link the dimension's log
    } cases[] = {{"linked lod folder", true}, {"linked log file", false}};
    for (const auto &k : cases) {
        temp_dir_t dir, elsewhere;
        // The target folder exists, so following the link would work and a write through it would
        // leave a file behind to be found.
        std::filesystem::create_directories(elsewhere.path() + "/lod");
        if (k.link_folder) {
            std::filesystem::create_directory_symlink(elsewhere.path() + "/lod", dir.path() + "/lod");
        } else {
            std::filesystem::create_directories(dir.path() + "/lod");
            // The link is made before its target; the file it points to is created just below.
            std::filesystem::create_symlink(elsewhere.path() + "/victim", dir.path() + "/lod/0.mll");
            FILE *f = fopen((elsewhere.path() + "/victim").c_str(), "wb");
            fputs("keep me", f);
            fclose(f);
        }
        bool opened = false;
        std::vector<uint8_t> blob = sample_blob();
        int32_t pos[3] = {0, 0, 0};
        std::string logs = log_during([&] {
            // Two outcomes are accepted: the open itself is refused, or it succeeds and the saves
            // and the load for the dimension fail. The return leaves only the lambda.
            opened = r_lod_disk_open(dir.path().c_str());
            if (!opened)
                return;
            EXPECT_FALSE(r_lod_disk_save(0, pos, blob.data(), (uint32_t)blob.size())) << k.name;
            // Saved a second time so that the count below shows the warning comes once and not
            // with each attempt.
            EXPECT_FALSE(r_lod_disk_save(0, pos, blob.data(), (uint32_t)blob.size())) << k.name;
            uint32_t length = 0;
            EXPECT_EQ(r_lod_disk_load_alloc(0, pos, &length), nullptr) << k.name;
        });
        if (opened) {
            EXPECT_EQ(count_of(logs, "persistence off for dim 0"), 1u) << k.name << ": " << logs;
        }
        // Nothing was written through the link.
        EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/lod/0.mll")) << k.name;
        if (!k.link_folder) {
            // "keep me" is 7 bytes, so any append or truncation through the link would change the
            // size.
            EXPECT_EQ(std::filesystem::file_size(elsewhere.path() + "/victim"), 7u) << k.name;
            // Another dimension still persists.
            EXPECT_TRUE(r_lod_disk_save(1, pos, blob.data(), (uint32_t)blob.size())) << k.name;
        }
        // Closed before the temporary folders of this case go out of scope.
        r_lod_disk_close();
    }
}

TEST_F(LodDisk, AZeroDiskBudgetNeverOpens)
{
    temp_dir_t dir;
    // SetUp has already set 1024, so the zero must be set here, before the open reads it.
    config_int_set("graphics.lod_disk_mb", 0);
    EXPECT_FALSE(r_lod_disk_open(dir.path().c_str()));
    // The refusal comes before anything is created on disk, so not even an empty folder is left.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/lod"));
    std::vector<uint8_t> blob = sample_blob();
    int32_t pos[3] = {0, 0, 0};
    // With no cache open a save reports false, so callers can go on without persistence.
    EXPECT_FALSE(r_lod_disk_save(0, pos, blob.data(), (uint32_t)blob.size()));
    EXPECT_FALSE(r_lod_disk_open(""));
    EXPECT_FALSE(r_lod_disk_open(nullptr));
}

} // namespace
