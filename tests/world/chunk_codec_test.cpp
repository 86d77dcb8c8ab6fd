// Chunk byte format: exact bytes of known chunks, the two repairs with their
// warnings, refusal of everything else (versions, counts, widths, strings,
// truncation anywhere), entries outside the chunk, blob reuse, and a seeded
// round-trip property over random chunks.
#include "world/chunk_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "content/statuses.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk_entities.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"

namespace {

// Pins the chunk byte format from both sides: serialize writes a chunk into a buffer sized by its
// bound, and read turns bytes back into a chunk or null. Tests either edit the bytes of a real
// chunk or build input by hand with bytes_t, then look at the loaded chunk and at the captured
// log. The byte order is header, palette, cell indices or a uniform flag, awake cells, gas, status
// names, status cells, the entity section and the field bricks. The offsets written out in the
// tests depend on that order, so a layout change means recomputing them.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Little-endian byte builder for hand-made inputs.
struct bytes_t {
    // The wide writers below go through u8, which keeps the low byte, and emit the low half first.
    // For example, u32(0x40005) appends 05 00 04 00.
    std::vector<uint8_t> b;
    bytes_t &u8(uint32_t v) {
        b.push_back((uint8_t)v);
        return *this;
    }
    bytes_t &u16(uint32_t v) { return u8(v).u8(v >> 8); }
    bytes_t &u32(uint32_t v) { return u16(v).u16(v >> 16); }
    bytes_t &u64(uint64_t v) { return u32((uint32_t)v).u32((uint32_t)(v >> 32)); }
    // Copies the float's bits with memcpy, since reading it through an integer pointer would break
    // the aliasing rules.
    bytes_t &f32(float v) {
        uint32_t u;
        memcpy(&u, &v, 4);
        return u32(u);
    }
    // Strings carry a 16-bit length and no terminator, so an empty string is two zero bytes.
    bytes_t &str(const std::string &s) {
        u16((uint32_t)s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    bytes_t &raw(const std::vector<uint8_t> &v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
};

// The sections after the palette of a uniform chunk with nothing in them.
bytes_t &empty_tail(bytes_t &b) { return b.u8(1).u32(0).u32(0).u16(0).u32(0).u32(0).u64(0); }

// Returns an empty vector when the write fails, which a test can tell from any real result because
// even an empty chunk takes 39 bytes. The buffer is exactly as large as the bound, so a bound that
// is too small shows up as a failed write.
std::vector<uint8_t> serialize(const chunk_t *chunk) {
    std::vector<uint8_t> out(chunk_serialized_bound(chunk));
    net_buffer_t w = net_buffer_writer(out.data(), out.size());
    if (!chunk_serialize(chunk, &w)) return {};
    out.resize(w.position);
    return out;
}

// The default position matches the fixture's chunk, and the repair warnings print it. The bytes
// carry no position, so the caller has to supply it.
chunk_t *read(const std::vector<uint8_t> &bytes, int32_t x = 1, int32_t y = -2, int32_t z = 3) {
    // An exact-size copy so a read past the end shows under ASan.
    uint8_t *copy = new uint8_t[bytes.size() ? bytes.size() : 1];
    if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
    net_buffer_t r = net_buffer_reader(copy, bytes.size());
    chunk_t *chunk = chunk_deserialize_alloc(&r, x, y, z);
    // The input is gone before the chunk is used. A chunk that kept a pointer into it would be
    // caught as a use after free under ASan.
    delete[] copy;
    return chunk;
}

class ChunkCodec : public world_content_test_t {
protected:
    chunk_t *chunk = nullptr;
    void SetUp() override {
        world_content_test_t::SetUp();
        chunk = chunk_create(1, -2, 3);
        ASSERT_NE(chunk, nullptr);
    }
    void TearDown() override {
        chunk_destroy(chunk);
        world_content_test_t::TearDown();
    }
    // A word for a block that fills its cell unless a lower top is given.
    uint64_t word(uint16_t id, uint16_t top = 256) const { return block_word_make(id, 0, 0, 0, top); }
};

TEST_F(ChunkCodec, EmptyChunkIs39Bytes) {
    bytes_t expect;
    expect.u8(21).u16(1).u64(0).u8(0);
    empty_tail(expect);
    std::vector<uint8_t> bytes = serialize(chunk);
    // The header and one palette entry take 1 + 2 + 8 + 1 = 12 bytes, and the tail takes 1 + 4 + 4
    // + 2 + 4 + 4 + 8 = 27.
    EXPECT_EQ(bytes.size(), 39u);
    EXPECT_EQ(bytes, expect.b);
    EXPECT_LE(bytes.size(), chunk_serialized_bound(chunk));
    chunk_t *back = read(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(chunk_is_uniform(back));
    EXPECT_EQ(chunk_palette_count(back), 1);
    // The reader allocates for the palette it was given, with no spare room.
    EXPECT_EQ(back->palette_capacity, 1);
    int32_t pos[3];
    chunk_pos_get(pos, back);
    EXPECT_EQ(pos[1], -2);
    chunk_destroy(back);
}

TEST_F(ChunkCodec, ThreeEntriesPackAtWidthTwo) {
    // The empty word already holds palette index 0, so stone becomes 1 and sand becomes 2. Three
    // entries need two bits per cell.
    ASSERT_TRUE(chunk_block_set(chunk, 1, 0, 0, word(content.ids.stone)));
    ASSERT_TRUE(chunk_block_set(chunk, 2, 0, 0, word(content.ids.sand)));
    std::vector<uint8_t> bytes = serialize(chunk);
    size_t at = 3 + 3 * 9; // header and three entries without strata
    ASSERT_GT(bytes.size(), at + 6 + 65536);
    EXPECT_EQ(bytes[at], 0);     // not uniform
    EXPECT_EQ(bytes[at + 1], 2); // width
    uint32_t size;
    memcpy(&size, &bytes[at + 2], 4);
    // 64 x 64 x 64 cells at two bits each make 262144 x 2 / 8 = 65536 bytes.
    EXPECT_EQ(size, 65536u);
    // Four cells share a byte with the lowest cell in the low bits, so the expected value is 4 +
    // 32 = 36.
    EXPECT_EQ(bytes[at + 6], (1 << 2) | (2 << 4)); // cells 0..3 hold 0, 1, 2, 0
    EXPECT_EQ(bytes.size(), at + 6 + 65536 + 4 + 4 + 2 + 4 + 4 + 8);
    EXPECT_LE(bytes.size(), chunk_serialized_bound(chunk));
}

TEST_F(ChunkCodec, BoundFollowsItsFormula) {
    // 69 per palette entry, the indices (+13) or not (+8), 3606 fixed, then the
    // entity section: the blob when current, else 4 plus each entity's share.
    EXPECT_EQ(chunk_serialized_bound(chunk), 69u + 8 + 3606);
    ASSERT_TRUE(chunk_block_set(chunk, 1, 0, 0, word(content.ids.stone)));
    ASSERT_TRUE(chunk_block_set(chunk, 2, 0, 0, word(content.ids.sand)));
    const uint64_t cells = 69u * 3 + 32768 * 2 + 13 + 3606;
    EXPECT_EQ(chunk_serialized_bound(chunk), cells);
    block_entity_t e = {};
    e.cell = 9;
    e.type_name = "mod:crate";
    e.opaque_length = 3;
    e.payload = mem_alloc_q(3);
    memcpy(e.payload, "abc", 3);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &e));
    // The new share includes the 9 characters of the type name and the 3 payload bytes, so the
    // bound grows with both.
    EXPECT_EQ(chunk_serialized_bound(chunk), cells + 4 + 13 + 9 + 2 + 3);
    // Publishing encodes the entities into the blob. While the blob's revision equals the entity
    // revision, the bound can use its exact length instead of an estimate.
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    ASSERT_EQ(chunk->blob_revision, chunk->entity_revision);
    EXPECT_EQ(chunk_serialized_bound(chunk), cells + chunk->blob_length);
    std::vector<uint8_t> bytes = serialize(chunk);
    EXPECT_FALSE(bytes.empty());
}

TEST_F(ChunkCodec, StrataTopEdgesAndCapsOnRead) {
    chunk_stratum_t full = {content.ids.water, 256, CHUNK_PHASE_LIQUID};
    ASSERT_TRUE(chunk_strata_set(chunk, 0, &full, 1));
    std::vector<uint8_t> bytes = serialize(chunk);
    // Entry 1: word, count 1, then block, top, phase.
    EXPECT_EQ(bytes[3 + 9 + 9 + 2], 0); // 256 travels as 0
    chunk_t *back = read(bytes);
    ASSERT_NE(back, nullptr);
    chunk_strata_t strata;
    ASSERT_TRUE(chunk_strata_get(back, 0, &strata));
    EXPECT_EQ(strata.runs[0].top, 256);
    chunk_destroy(back);

    bytes_t seventeen;
    // The count byte says 17, with tops 1 to 17. The reader keeps the first 15, the last of them
    // with top 15, but must still step over the other two or the tail would start at the wrong
    // byte.
    seventeen.u8(21).u16(1).u64(0).u8(17);
    for (uint32_t i = 0; i < 17; i++) seventeen.u16(content.ids.sand).u8(i + 1).u8(0);
    empty_tail(seventeen);
    back = read(seventeen.b);
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(chunk_strata_get(back, 0, &strata));
    EXPECT_EQ(strata.count, 15);
    EXPECT_EQ(strata.runs[14].top, 15);
    chunk_destroy(back);
}

TEST_F(ChunkCodec, IndicesPastThePaletteAreRepairedWithOneWarning) {
    ASSERT_TRUE(chunk_block_set(chunk, 1, 0, 0, word(content.ids.stone)));
    ASSERT_TRUE(chunk_block_set(chunk, 2, 0, 0, word(content.ids.sand)));
    std::vector<uint8_t> bytes = serialize(chunk);
    // The index bytes start after the 3 header bytes, three palette entries of 9 bytes, and the
    // flag, width and size, which take 6.
    size_t indices = 3 + 27 + 6;
    // Two bits can hold 3 although the palette ends at index 2, so this damage is possible without
    // breaking the declared width.
    bytes[indices] = 1 | (3 << 2) | (1 << 4) | (3 << 6); // cells 0..3: 1, 3, 1, 3 with a 3-entry palette
    log_held_capture_t log;
    chunk_t *back = read(bytes);
    ASSERT_NE(back, nullptr);
    // Cells 1 and 3 fall back to entry 0, while cell 2 keeps its valid index, so the repair is
    // made cell by cell.
    EXPECT_EQ(chunk_cell_palette_index(back, 1), 0);
    EXPECT_EQ(chunk_cell_palette_index(back, 3), 0);
    EXPECT_EQ(chunk_cell_palette_index(back, 2), 1);
    std::string text = log.take();
    EXPECT_EQ(count_of(text, "Chunk (1,-2,3) carried 2 cell(s) pointing past its 3-entry palette; repaired to the "
                             "first entry. The save is damaged, not the format"),
              1u)
        << text;
    chunk_destroy(back);
}

TEST_F(ChunkCodec, AwakeEntriesOutOfOrderAreDroppedAndTierZeroIsThree) {
    bytes_t b;
    b.u8(21).u16(1).u64(0).u8(0).u8(1).u32(5);
    // Cells must strictly rise. After 10, the 7 goes backwards and is dropped, the first 12 is
    // kept, the second repeats it, and 0x40000 is one past the last cell. That makes the three
    // drops the warning counts.
    for (uint32_t cell : {10u, 7u, 12u, 12u, 0x40000u}) b.u32(cell).f32(1.0f).f32(2.0f).f32(3.0f).u8(cell == 10 ? 0 : 8);
    b.u32(0).u16(0).u32(0).u32(0).u64(0);
    log_held_capture_t log;
    chunk_t *back = read(b.b);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(chunk_dynamics_count(back), 2u);
    chunk_dynamics_t d;
    ASSERT_TRUE(chunk_dynamics_at(back, 0, &d));
    EXPECT_EQ(d.cell, 10u);
    // A stored tier byte of 0 is read as tiers 3. The entry for cell 12 carried 8 and keeps it.
    EXPECT_EQ(d.tiers, 3);
    EXPECT_EQ(d.latent, 3.0f);
    ASSERT_TRUE(chunk_dynamics_at(back, 1, &d));
    EXPECT_EQ(d.cell, 12u);
    EXPECT_EQ(chunk_dynamics_tier_count(back, 8), 1u);
    EXPECT_NE(log.take().find("Chunk (1,-2,3) carried 3 dynamics entr(ies) out of range, order or repeated; dropped."),
              std::string::npos);
    chunk_destroy(back);
}

TEST_F(ChunkCodec, GasRecordsKeepFourSpeciesAndVacuums) {
    bytes_t b;
    b.u8(21).u16(1).u64(0).u8(0).u8(1).u32(0).u32(3);
    b.u32(9).u8(6).u8(0);
    // Six species with amounts 10 to 60. The first four are kept, so the last one kept is species
    // 4 with amount 40, and the other two still have to be read past.
    for (uint32_t s = 1; s <= 6; s++) b.u16(s).u16(10 * s);
    b.u32(4).u8(0).u8(7); // a vacuum; the reserved byte is ignored
    b.u32(0x40005).u8(1).u8(0).u16(3).u16(1); // outside the chunk: dropped, not moved to cell 5
    b.u16(0).u32(0).u32(0).u64(0);
    log_held_capture_t log;
    chunk_t *back = read(b.b);
    ASSERT_NE(back, nullptr);
    cell_gas_t gas;
    ASSERT_TRUE(chunk_gas_get(back, 9, &gas));
    ASSERT_EQ(gas.count, 4);
    EXPECT_EQ(gas.species[3].block, 4);
    EXPECT_EQ(gas.species[3].amount, 40);
    ASSERT_TRUE(chunk_gas_get(back, 4, &gas));
    // A vacuum is a record with no species, which differs from cell 5 below, where there is no
    // record and the getter returns false.
    EXPECT_EQ(gas.count, 0);
    // Masking 0x40005 to the cell range would give 5, so this check shows that the stray record
    // was not wrapped into the chunk.
    EXPECT_FALSE(chunk_gas_get(back, 5, &gas));
    EXPECT_EQ(chunk_gas_count(back), 2u);
    EXPECT_NE(log.take().find("carried 1 gas record(s) outside the chunk; dropped"), std::string::npos);
    chunk_destroy(back);
}

TEST_F(ChunkCodec, RecordsOutOfCellOrderLoadAsIfAppliedInTurn) {
    bytes_t b;
    // The gas cells arrive as 9, 5, 3, 9, 5, both unsorted and repeated. The result has to be what
    // the same sets would give one after another, which leaves cells 9 and 3.
    b.u8(21).u16(1).u64(0).u8(0).u8(1).u32(0).u32(5);
    b.u32(9).u8(1).u8(0).u16(3).u16(7);          // cell 9: species 3
    b.u32(5).u8(1).u8(0).u16(4).u16(2);          // cell 5: species 4
    b.u32(3).u8(1).u8(0).u16(6).u16(1);          // cell 3: species 6
    b.u32(9).u8(0).u8(0);                        // a vacuum mark leaves cell 9's gas
    b.u32(5).u8(1).u8(0).u16(4).u16(0);          // no amount left: cell 5's record goes
    b.u16(1).str("base:wet").u32(2);
    b.u32(8).u8(1).u16(0).u16(0).f32(1.0f);
    b.u32(2).u8(1).u16(0).u16(0).f32(2.0f);
    bytes_t entities;
    entities.u32(2);
    entities.u32(40).str("mod:a").u8(0).str("").u32(1).u8(1);
    entities.u32(30).str("mod:b").u8(0).str("").u32(1).u8(2);
    // The entity section is preceded by its length in bytes, so it is built apart and measured
    // before it is appended.
    b.u32((uint32_t)entities.b.size()).raw(entities.b).u64(0);
    chunk_t *back = read(b.b);
    ASSERT_NE(back, nullptr);
    cell_gas_t gas;
    ASSERT_TRUE(chunk_gas_get(back, 9, &gas));
    EXPECT_EQ(gas.count, 1);
    EXPECT_EQ(gas.species[0].amount, 7);
    EXPECT_FALSE(chunk_gas_get(back, 5, &gas));
    EXPECT_TRUE(chunk_gas_get(back, 3, &gas));
    EXPECT_EQ(chunk_status_count(back), 2u);
    chunk_cell_status_t first;
    ASSERT_TRUE(chunk_status_at(back, 0, &first));
    // Status cells came as 8 then 2 and are held in rising order, so cell 2 is first. The entities
    // at 40 and 30 are sorted the same way.
    EXPECT_EQ(first.cell, 2u);
    ASSERT_EQ(chunk_block_entity_count(back), 2u);
    EXPECT_EQ(chunk_block_entity_at(back, 0)->cell, 30u);
    // Every entity loaded, so the saved bytes stay the blob, order and all.
    EXPECT_EQ(back->blob_length, entities.b.size());
    chunk_destroy(back);
}

TEST_F(ChunkCodec, StatusNamesMapByNameAndUnknownOnesSurvive) {
    bytes_t b;
    b.u8(21).u16(1).u64(word(content.ids.stone)).u8(0).u8(1).u32(0).u32(0);
    // Status entries refer to this table by position. Index 0 is a known status, 1 an unknown but
    // well-formed name, and 2 and 3 are names that cannot be used.
    b.u16(4).str("base:cracked").str("mod:glowing").str("").str("nocolon");
    b.u32(4);
    b.u32(0).u8(2).u16(0).u16(0).f32(50.0f).u16(1).u16(7).f32(2.0f); // cell 0: cracked and an unknown status
    b.u32(1).u8(1).u16(2).u16(0).f32(1.0f);                          // only an empty name: dropped
    b.u32(2).u8(2).u16(3).u16(0).f32(1.0f).u16(9).u16(0).f32(1.0f);  // unusable name, index past the table
    b.u32(0x40000).u8(1).u16(1).u16(0).f32(1.0f);                     // outside the chunk
    b.u32(0).u64(0);
    log_held_capture_t log;
    chunk_t *back = read(b.b);
    ASSERT_NE(back, nullptr);
    // Cells 1 and 2 lose every status they carried, so they must not stay as empty records. The
    // record at 0x40000 lies outside, which leaves cell 0.
    EXPECT_EQ(chunk_status_count(back), 1u);
    status_list_t list;
    ASSERT_TRUE(chunk_status_get(back, 0, &list));
    ASSERT_EQ(list.count, 2);
    // The id is looked up after the read, which has met the name by then. The temporary bit marks
    // a status that is not part of the loaded content.
    uint16_t temporary = status_id_find("mod:glowing");
    EXPECT_NE(temporary & STATUS_ID_TEMPORARY, 0);
    const status_entry_t *unknown = status_list_find_const(&list, temporary);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->block, 7);
    // The cracked status sets the integrity of the stone the uniform chunk holds.
    EXPECT_EQ(block_word_integrity(chunk_block_get(back, 0, 0, 0)), 128);
    EXPECT_NE(log.take().find("carried 1 status entr(ies) outside the chunk"), std::string::npos);
    // Written again, the unknown name is still there.
    std::vector<uint8_t> again = serialize(back);
    chunk_destroy(back);
    back = read(again);
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(chunk_status_get(back, 0, &list));
    EXPECT_NE(status_list_find_const(&list, temporary), nullptr);
    chunk_destroy(back);
}

TEST_F(ChunkCodec, FieldRoundTripsItsSavedFieldsOnly) {
    chunk_field_page_t *field = chunk_field_edit(chunk);
    ASSERT_NE(field, nullptr);
    // Two active bricks, so two bricks of 56 bytes follow the mask. They are written in bit order,
    // which puts brick 63 second.
    field->active_mask = (1ull << 5) | (1ull << 63);
    chunk_field_brick_t &b = field->bricks[63];
    b.energy_air = 1;
    b.energy_matter = 2;
    b.cap_air = 3;
    b.cap_matter = 4;
    b.offset_air = 5;
    b.offset_matter = 6;
    b.applied_air = 7;
    b.applied_matter = 8;
    b.conductivity = 9;
    b.mixed_faces = 10;
    b.sky_air = 11;
    b.sky_matter = 12;
    b.up_faces[2][1] = 13;
    b.age = 14;
    // From here on the fields are working state that is not saved. They get nonzero values so that
    // one slipping into the bytes, or surviving the read, would fail the checks below.
    b.sent_air = 99;
    b.down_faces[0][0] = 99;
    b.stats_valid = 1;
    b.stats_tick = 99;
    field->sent_mask = 3;
    std::vector<uint8_t> bytes = serialize(chunk);
    EXPECT_EQ(bytes.size(), 39u + 2 * 56);
    // The first brick's pool pairs travel air members first.
    float first[2];
    // Brick 5 takes the 56 bytes after offset 39, so brick 63 starts at 95.
    memcpy(first, &bytes[39 + 56], 8);
    EXPECT_EQ(first[0], 1.0f);
    EXPECT_EQ(first[1], 3.0f);
    chunk_t *back = read(bytes);
    ASSERT_NE(back, nullptr);
    const chunk_field_page_t *f = chunk_field_get(back);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->active_mask, field->active_mask);
    EXPECT_EQ(f->sent_mask, 0u);
    const chunk_field_brick_t &r = f->bricks[63];
    EXPECT_EQ(r.applied_matter, 8.0f);
    EXPECT_EQ(r.conductivity, 9.0f);
    EXPECT_EQ(r.sky_matter, 12);
    EXPECT_EQ(r.up_faces[2][1], 13);
    EXPECT_EQ(r.age, 14);
    EXPECT_EQ(r.sent_air, 0.0f);
    EXPECT_EQ(r.down_faces[0][0], 0);
    EXPECT_EQ(r.stats_valid, 0);
    EXPECT_EQ(r.stats_tick, 0u);
    chunk_destroy(back);
    // Ending inside the field section is refused.
    for (size_t cut : {bytes.size() - 1, bytes.size() - 56, (size_t)39 - 3})
        EXPECT_EQ(read(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)), nullptr) << cut;
}

TEST_F(ChunkCodec, RefusesWhatTheFormatDoesNotAllow) {
    // Starts from the valid 39-byte empty chunk and changes single bytes, so the edit is the sole
    // reason for a refusal. Offset 0 is the version and offset 1 the low byte of the palette
    // count.
    auto with = [](std::initializer_list<std::pair<size_t, uint8_t>> edits) {
        bytes_t b;
        b.u8(21).u16(1).u64(0).u8(0);
        empty_tail(b);
        for (auto [at, v] : edits) b.b[at] = v;
        return b.b;
    };
    // Supplies as many index bytes as the size field announces, so width 17 with 17 * 32768 bytes
    // is refused for its width and not for missing data. With width 2 the size is one byte short
    // of 65536.
    auto indexed = [](uint32_t width, uint32_t size) {
        bytes_t b;
        b.u8(21).u16(1).u64(0).u8(0).u8(0).u8(width).u32(size);
        b.raw(std::vector<uint8_t>(size, 0));
        b.u32(0).u32(0).u16(0).u32(0).u32(0).u64(0);
        return b.b;
    };
    // Overwrites a 32-bit count in the empty chunk. The awake count is at 13, after 12 bytes of
    // header and palette and the uniform flag; gas follows at 17, the 16-bit name count at 21 and
    // the status cells at 23.
    auto counted = [](size_t at, uint32_t count) {
        bytes_t b;
        b.u8(21).u16(1).u64(0).u8(0);
        empty_tail(b);
        memcpy(&b.b[at], &count, 4);
        return b.b;
    };
    bytes_t long_name;
    long_name.u8(21).u16(1).u64(0).u8(0).u8(1).u32(0).u32(0).u16(1).str(std::string(64, 'a')).u32(0).u32(0).u64(0);
    bytes_t many_names;
    many_names.u8(21).u16(1).u64(0).u8(0).u8(1).u32(0).u32(0).u16(257);
    const struct {
        const char *why;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"version 20", with({{0, 20}})},
        {"version 22", with({{0, 22}})},
        {"palette of 0", with({{1, 0}})},
        {"width 0", indexed(0, 0)},
        {"width 17", indexed(17, 17 * 32768)},
        {"size not width x 32768", indexed(2, 65535)},
        {"awake count above the cap", counted(13, CHUNK_LIST_MAX + 1)},
        {"gas count above the cap", counted(17, CHUNK_LIST_MAX + 1)},
        {"status cells above the cap", counted(23, CHUNK_LIST_MAX + 1)},
        {"entity count above the cap", bytes_t().u8(21).u16(1).u64(0).u8(0).u8(1).u32(0).u32(0).u16(0).u32(0).u32(4).u32(CHUNK_LIST_MAX + 1).u64(0).b},
        {"status name of 64 bytes", long_name.b},
        {"257 status names", many_names.b},
        {"empty input", {}},
    };
    for (const auto &c : cases) {
        chunk_t *back = read(c.bytes);
        EXPECT_EQ(back, nullptr) << c.why;
        chunk_destroy(back);
    }
}

// Random chunks for the round trip: cells, strata, awake cells, gas, statuses,
// block entities of unregistered types and a field page.
chunk_t *random_chunk(std::mt19937 &rng, const world_content_ids_t &ids) {
    chunk_t *chunk = chunk_create(0, 0, 0);
    const uint16_t blocks[] = {ids.stone, ids.sand, ids.dirt, ids.water, ids.wood, ids.lamp};
    uint32_t kind = rng() % 4;
    // Sets how many different words may be written, and so how wide the indices get: none keeps
    // the chunk uniform, while 300 can pass 256 palette entries and need more than 8 bits.
    uint32_t contents = kind == 0 ? 0 : kind == 1 ? 2 : kind == 2 ? 40 : 300;
    // With no contents there are no writes, which also keeps the modulo by contents below from
    // dividing by zero.
    uint32_t writes = contents ? 1 + rng() % 3000 : 0;
    for (uint32_t i = 0; i < writes; i++) {
        uint32_t cell = rng() & CHUNK_CELL_MAX;
        uint32_t n = rng() % contents;
        // The word depends on n alone, so a repeated n reuses its palette entry instead of adding
        // another.
        uint64_t w = block_word_make(blocks[n % 6], (uint8_t)(n / 6 % 3), (uint8_t)(n % 24), (uint8_t)(n % 3),
                                     (uint16_t)(1 + n % 256));
        chunk_block_set(chunk, chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell), w);
        if (rng() % 8 == 0) {
            chunk_stratum_t runs[3] = {{ids.water, (uint16_t)(1 + rng() % 256), 1}, {ids.air, 256, 2}, {ids.sand, 256, 0}};
            chunk_strata_set(chunk, cell, runs, 1 + rng() % 3);
        }
    }
    for (uint32_t i = rng() % 50; i > 0; i--)
        chunk_dynamics_wake(chunk, rng() & CHUNK_CELL_MAX, (float)(rng() % 100), 0.5f, (uint8_t)(rng() % 16));
    for (uint32_t i = rng() % 20; i > 0; i--) {
        cell_gas_species_t pairs[3] = {{ids.air, (uint16_t)(rng() % 4096)}, {ids.flue_gas, 3}, {ids.water, 1}};
        // About one record in five is a vacuum mark, so both kinds of gas record go through the
        // round trip.
        if (rng() % 5) chunk_gas_set(chunk, rng() & CHUNK_CELL_MAX, pairs, 1 + rng() % 3);
        else chunk_gas_vacuum_set(chunk, rng() & CHUNK_CELL_MAX, true);
    }
    const uint16_t statuses[] = {ids.wet, ids.cracked, ids.frozen, ids.burning, ids.smoke};
    for (uint32_t i = rng() % 20; i > 0; i--) {
        // The list may stay empty, and a repeated id replaces its entry, so a cell ends up with
        // zero to three statuses.
        status_list_t list = {};
        for (uint32_t s = rng() % 4; s > 0; s--)
            status_list_set(&list, {statuses[rng() % 5], (uint16_t)(rng() % 3), (float)(rng() % 120)});
        chunk_status_set(chunk, rng() & CHUNK_CELL_MAX, &list);
    }
    for (uint32_t i = rng() % 6; i > 0; i--) {
        block_entity_t e = {};
        e.cell = rng() & CHUNK_CELL_MAX;
        e.type_name = "mod:crate";
        e.awake = rng() % 2;
        e.face_modes = (uint16_t)(rng() % 3 == 0 ? rng() & 0xfff : 0);
        e.pattern = rng() % 2 ? "mod:tower" : nullptr;
        e.rotation = (uint8_t)(rng() % 4);
        e.master_x = (int32_t)rng();
        e.opaque_length = rng() % 40;
        // One byte more than needed, so an entity with an opaque length of 0 still has a payload
        // allocated.
        e.payload = mem_alloc_q(e.opaque_length + 1);
        for (uint32_t k = 0; k < e.opaque_length; k++) ((uint8_t *)e.payload)[k] = (uint8_t)rng();
        chunk_block_entity_put(chunk, &e);
    }
    if (rng() % 3 == 0) {
        chunk_field_page_t *field = chunk_field_edit(chunk);
        // Every brick gets values below, but the bits set here decide which of them are written.
        field->active_mask = ((uint64_t)rng() << 32) | rng();
        for (chunk_field_brick_t &b : field->bricks) {
            b.energy_air = (float)(rng() % 1000);
            b.up_faces[1][0] = (uint16_t)rng();
        }
    }
    return chunk;
}

TEST_F(ChunkCodec, RandomChunksRoundTripByteForByte) {
    uint32_t seed = std::random_device{}();
    // The seed differs on each run. A failure prints it, and putting that number in place of the
    // random one repeats the sequence.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int i = 0; i < 40; i++) {
        chunk_t *original = random_chunk(rng, content.ids);
        std::vector<uint8_t> first = serialize(original);
        ASSERT_FALSE(first.empty()) << "chunk " << i;
        ASSERT_LE(first.size(), chunk_serialized_bound(original)) << "chunk " << i;
        chunk_t *back = read(first, 0, 0, 0);
        ASSERT_NE(back, nullptr) << "chunk " << i;
        // Comparing bytes instead of fields covers every saved section at once, including whatever
        // the random setters kept or merged.
        EXPECT_EQ(serialize(back), first) << "chunk " << i;
        // The snapshot's view writes the same bytes as the chunk.
        ASSERT_TRUE(chunk_snapshot_publish(original));
        chunk_snapshot_t *snapshot = chunk_snapshot_acquire(original);
        EXPECT_EQ(serialize(chunk_snapshot_chunk_get(snapshot)), first) << "chunk " << i;
        chunk_snapshot_release(snapshot);
        chunk_destroy(back);
        chunk_destroy(original);
    }
}

TEST_F(ChunkCodec, EntityBlobIsWrittenAndReusedUnchanged) {
    block_entity_t e = {};
    e.cell = 77;
    e.type_name = "mod:crate";
    e.opaque_length = 3;
    e.payload = mem_alloc_q(3);
    memcpy(e.payload, "abc", 3);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &e));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    ASSERT_NE(chunk->blob, nullptr);
    std::vector<uint8_t> bytes = serialize(chunk);
    chunk_t *back = read(bytes);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->blob, nullptr);
    // Equal revisions mark the blob taken from the input as current, so a loaded chunk can be
    // saved again without encoding its entities.
    EXPECT_EQ(back->blob_revision, back->entity_revision);
    ASSERT_EQ(back->blob_length, chunk->blob_length);
    EXPECT_EQ(memcmp(back->blob, chunk->blob, chunk->blob_length), 0);
    chunk_destroy(back);
}

TEST_F(ChunkCodec, EveryTruncatedPrefixIsRefused) {
    // Small chunks: every prefix.
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 5, 1, 1, 2));
    cell_gas_species_t gas = {content.ids.air, 16};
    ASSERT_TRUE(chunk_gas_set(chunk, 6, &gas, 1));
    status_list_t list = {};
    ASSERT_TRUE(status_list_set(&list, {content.ids.wet, 0, 1.0f}));
    ASSERT_TRUE(chunk_status_set(chunk, 7, &list));
    block_entity_t e = {};
    e.cell = 8;
    e.type_name = "mod:crate";
    e.pattern = "mod:tower";
    e.face_modes = 3;
    e.opaque_length = 2;
    e.payload = mem_alloc_q(2);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &e));
    chunk_field_edit(chunk)->active_mask = 1ull << 9;
    chunk_stratum_t run = {content.ids.water, 100, 1};
    ASSERT_TRUE(chunk_strata_set(chunk, 0, &run, 1));
    chunk_void_fill(chunk, block_word_make(content.ids.stone, 0, 0, 0, 256));
    chunk_t *uniform = chunk_create(0, 0, 0);
    chunk_void_fill(uniform, block_word_make(content.ids.dirt, 0, 0, 0, 256));
    for (const chunk_t *c : {(const chunk_t *)uniform, (const chunk_t *)chunk}) {
        std::vector<uint8_t> bytes = serialize(c);
        ASSERT_FALSE(bytes.empty());
        // The full bytes must load first; otherwise the refusals below would prove nothing about
        // the cut.
        chunk_t *whole = read(bytes);
        ASSERT_NE(whole, nullptr);
        chunk_destroy(whole);
        // Indexed chunks: all prefixes that stop before or after the indices, a sample inside them.
        size_t index_end = c->indices ? 3 + 9 * c->palette_count + 16 + 6 + 32768 * ck_bit_width(c->palette_count) : 0;
        for (size_t cut = 0; cut < bytes.size(); cut++) {
            // Inside the indices only multiples of 1021 are tried, because every prefix would mean
            // tens of thousands of large reads. The first 200 bytes and the last 2000 before the
            // estimated end are tried in full. Adding 2000 to cut avoids an unsigned subtraction
            // that could wrap.
            if (c->indices && cut > 200 && cut + 2000 < index_end && cut % 1021) continue;
            chunk_t *back = read(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
            EXPECT_EQ(back, nullptr) << "prefix of " << cut << " of " << bytes.size();
            chunk_destroy(back);
        }
    }
    chunk_destroy(uniform);
}

TEST_F(ChunkCodec, RandomBytesAreRefused) {
    uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int i = 0; i < 3000; i++) {
        std::vector<uint8_t> bytes(rng() % 600);
        for (uint8_t &v : bytes) v = (uint8_t)rng();
        // Half the inputs get the right version byte. Random data has it once in 256 times, so
        // most inputs would otherwise stop at the version check and leave the later ones untested.
        if (!bytes.empty() && i % 2) bytes[0] = 21;
        chunk_t *back = read(bytes);
        EXPECT_EQ(back, nullptr) << "input " << i;
        chunk_destroy(back);
    }
}

} // namespace
