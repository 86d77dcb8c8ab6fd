// Chunk block entities: put, replace and remove with their payloads, awake
// counts, the serialized section and its blob, and multiblock headers read
// back from a snapshot.
#include "world/chunk_entities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/intern.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"
#include "world/chunk_snapshot.h"

namespace {

// Drives a chunk's block entities through two small test types whose payloads are heap boxes
// counted in one atomic. SetUp registers the types and creates the chunk. TearDown destroys the
// chunk and then expects the count to be zero, so each test also checks who owns a payload.
// Section bytes come either from the chunk's own writer or from a hand-built section, which lets
// the reader be fed input the writer would not produce. A global flag makes serializing fail on
// demand, and the snapshot tests publish the chunk and read the entities back from the published
// blob.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Test types: a box holding one number; "test:still" has no tick.
struct box_t {
    uint32_t value;
};
// Raised wherever a box is allocated (create, deserialize and the fixture's box()) and lowered in
// box_destroy. A new way of making a box has to raise it too, or TearDown reports a wrong balance.
std::atomic<int> g_boxes_alive{0};
// While set, box_serialize refuses before writing a byte. It is global and outlives a test, so
// SetUp resets it.
std::atomic<bool> g_serialize_fails{false};
const uint32_t k_refused_value = 0xdead;

void *box_create(const block_entity_type_t *, const json_value_t *) {
    g_boxes_alive++;
    return new box_t{0};
}
void box_destroy(const block_entity_type_t *, void *instance) {
    g_boxes_alive--;
    delete (box_t *)instance;
}
bool box_serialize(const block_entity_type_t *, void *instance, net_buffer_t *buffer) {
    if (g_serialize_fails) return false;
    net_buffer_write_u32(buffer, ((box_t *)instance)->value);
    return net_buffer_ok(buffer);
}
void *box_deserialize(const block_entity_type_t *, net_buffer_t *buffer) {
    uint32_t value = net_buffer_read_u32(buffer);
    // The buffer is checked along with the value before anything is allocated or counted, so a
    // refused payload leaves no box behind. The refused value appears in a section as the bytes ad
    // de 00 00, low byte first.
    if (!net_buffer_ok(buffer) || value == k_refused_value) return nullptr;
    g_boxes_alive++;
    return new box_t{value};
}
bool box_to_json(const block_entity_type_t *, void *, json_doc_t *, json_value_t *) { return true; }
bool box_tick(const block_entity_type_t *, void *, const block_entity_ctx_t *) { return true; }

class ChunkEntities : public world_content_test_t {
protected:
    chunk_t *chunk = nullptr;
    uint16_t box_type = 0, still_type = 0;
    void SetUp() override {
        world_content_test_t::SetUp();
        block_entity_ops_t ops = {};
        ops.create = box_create;
        ops.destroy = box_destroy;
        ops.serialize = box_serialize;
        ops.deserialize = box_deserialize;
        ops.to_json = box_to_json;
        // The order matters: this type is registered while ops.tick is still null, which is what
        // makes it still. The same ops then get a tick and are registered as "test:box". box_type
        // holds the still id just until the two are sorted out below.
        box_type = block_entity_type_register("test:still", &ops, nullptr);
        ops.tick = box_tick;
        uint16_t ticking = block_entity_type_register("test:box", &ops, nullptr);
        still_type = box_type;
        box_type = ticking;
        // Id 0 is what an entity of an unregistered type carries after a load, so a real type must
        // not get it.
        ASSERT_NE(box_type, 0);
        ASSERT_NE(still_type, 0);
        g_serialize_fails = false;
        // The position 1,2,3 is part of the log texts that some tests search for, such as "Chunk
        // (1,2,3): dropped".
        chunk = chunk_create(1, 2, 3);
        ASSERT_NE(chunk, nullptr);
    }
    void TearDown() override {
        // The chunk goes first because destroying it destroys the payloads it still holds. Zero is
        // the right count only after that.
        chunk_destroy(chunk);
        EXPECT_EQ(g_boxes_alive.load(), 0) << "box payloads leaked or freed twice";
        world_content_test_t::TearDown();
    }
    // Builds an awake entity with a fresh payload, of the ticking type unless another id is given.
    // It counts the box itself because it bypasses box_create. The caller must pass the result to
    // chunk_block_entity_put, which takes over the payload even when it refuses the entity.
    block_entity_t box(uint32_t cell, uint32_t value, uint16_t type = 0) {
        block_entity_t e = {};
        e.cell = cell;
        e.type_id = type ? type : box_type;
        e.type_name = block_entity_type_by_id(e.type_id)->name;
        e.awake = 1;
        g_boxes_alive++;
        e.payload = new box_t{value};
        return e;
    }
    // Serializes the entities and trims the buffer to what was written. An empty vector means the
    // write failed. It can't be confused with a chunk without entities, which gives four zero
    // bytes.
    std::vector<uint8_t> section(const chunk_t *c) {
        std::vector<uint8_t> bytes(ck_entities_serialized_bound(c) + 16);
        net_buffer_t writer = net_buffer_writer(bytes.data(), bytes.size());
        ck_entities_write(c, &writer);
        if (!net_buffer_ok(&writer)) return {};
        bytes.resize(writer.position);
        return bytes;
    }
};

// Writes one entity of the section by hand.
void write_entity(net_buffer_t *w, uint32_t cell, const char *type, uint8_t flags, uint16_t faces, const char *pattern,
                  const std::vector<uint8_t> &payload) {
    net_buffer_write_u32(w, cell);
    net_buffer_write_string(w, type);
    net_buffer_write_u8(w, flags);
    // Flag bit 2 announces the face word. Without it the word is absent rather than zero, so
    // everything after it moves up by two bytes.
    if (flags & 2) net_buffer_write_u16(w, faces);
    net_buffer_write_string(w, pattern);
    // An empty pattern ends the header here. Any other is followed by one byte and three 32-bit
    // words, and the last word, -30, goes out in two's complement.
    if (pattern[0]) {
        net_buffer_write_u8(w, 2);
        for (uint32_t v : {10u, 20u, (uint32_t)-30}) net_buffer_write_u32(w, v);
    }
    net_buffer_write_u32(w, (uint32_t)payload.size());
    net_buffer_write_bytes(w, payload.data(), payload.size());
}

// One entity as raw section fields, so a test can state values the chunk itself would refuse, such
// as a cell outside it or the same cell twice. The face word isn't listed: make_section passes
// 0x0c for it, and it is written only with flag 2.
struct section_entity_t {
    uint32_t cell;
    const char *type;
    uint8_t flags;
    const char *pattern;
    std::vector<uint8_t> payload;
};

// A whole section (length first) of the given entities.
std::vector<uint8_t> make_section(const std::vector<section_entity_t> &entities) {
    std::vector<uint8_t> bytes(4096);
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    // A placeholder for the length, patched once the end is known. The length doesn't count its
    // own four bytes. One "mod:gadget" with no pattern and a 3-byte payload takes 4+4+4+12+1+2+4+3
    // = 34 bytes, so the stored length is 30.
    net_buffer_write_u32(&w, 0);
    net_buffer_write_u32(&w, (uint32_t)entities.size());
    for (const section_entity_t &e : entities) write_entity(&w, e.cell, e.type, e.flags, 0x0c, e.pattern, e.payload);
    uint32_t length = (uint32_t)w.position - 4;
    memcpy(bytes.data(), &length, 4);
    bytes.resize(w.position);
    return bytes;
}

bool read_section(chunk_t *chunk, const std::vector<uint8_t> &bytes) {
    net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
    return ck_entities_read(chunk, &r);
}

TEST_F(ChunkEntities, ReplaceDestroysTheOldPayloadAndCountsTwoRevisions) {
    block_entity_t first = box(100, 1);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &first));
    uint32_t revision = chunk->entity_revision;
    block_entity_t second = box(100, 2);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &second));
    EXPECT_EQ(chunk_block_entity_count(chunk), 1u);
    EXPECT_EQ(chunk->entity_revision, revision + 2);
    EXPECT_EQ(((box_t *)chunk_block_entity_get(chunk, 100)->payload)->value, 2u);
    // Two boxes were made, so a count of 1 right after the put shows that the put itself destroyed
    // the replaced payload. The value 2 above shows it kept the right one.
    EXPECT_EQ(g_boxes_alive.load(), 1);
    EXPECT_EQ(chunk_block_entity_awake_count(chunk), 1u);
}

TEST_F(ChunkEntities, RefusedPutsDestroyThePayload) {
    std::string long_name(CHUNK_ENTITY_NAME_MAX, 'p');
    struct {
        const char *why;
        uint32_t cell;
        const char *pattern;
    } cases[] = {{"cell past the chunk", CHUNK_CELL_MAX + 1, nullptr}, {"pattern too long for the format", 5, long_name.c_str()}};
    // Each refusal must bring the count back to 0 at once. Waiting for TearDown would hide which
    // case leaked, and the caller has no payload left to free after a failed put. The null chunk
    // below follows the same rule.
    for (const auto &c : cases) {
        block_entity_t e = box(c.cell, 1);
        e.pattern = c.pattern;
        EXPECT_FALSE(chunk_block_entity_put(chunk, &e)) << c.why;
        EXPECT_EQ(g_boxes_alive.load(), 0) << c.why;
    }
    block_entity_t e = box(5, 1);
    EXPECT_FALSE(chunk_block_entity_put(nullptr, &e));
    EXPECT_EQ(g_boxes_alive.load(), 0);
    long_name.pop_back(); // 127 bytes fit
    block_entity_t fits = box(5, 1);
    fits.pattern = long_name.c_str();
    EXPECT_TRUE(chunk_block_entity_put(chunk, &fits));
}

TEST_F(ChunkEntities, AwakeCountsAndTouch) {
    block_entity_t ticking = box(1, 1), still = box(2, 1, still_type);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &ticking));
    ASSERT_TRUE(chunk_block_entity_put(chunk, &still));
    EXPECT_EQ(chunk_block_entity_awake_count(chunk), 1u); // a type without tick is never awake
    block_entity_t *e = chunk_block_entity_get(chunk, 2);
    // Asking for awake is ignored for a type without a tick: the flag stays 0.
    chunk_block_entity_awake_set(chunk, e, true);
    EXPECT_EQ(e->awake, 0);
    e = chunk_block_entity_get(chunk, 1);
    uint32_t revision = chunk->entity_revision, changes = chunk_changes_get(chunk);
    chunk_block_entity_awake_set(chunk, e, false);
    EXPECT_EQ(chunk_block_entity_awake_count(chunk), 0u);
    // Repeating a state that already holds moves nothing. From revision r, going to sleep gives
    // r+1, this repeat keeps r+1, touching cell 1 gives r+2 and touching the empty cell 3 keeps
    // it. The chunk's change counter takes the same two steps.
    chunk_block_entity_awake_set(chunk, e, false);
    EXPECT_EQ(chunk->entity_revision, revision + 1);
    chunk_block_entity_touch(chunk, 1);
    chunk_block_entity_touch(chunk, 3); // no entity: nothing
    EXPECT_EQ(chunk->entity_revision, revision + 2);
    EXPECT_EQ(chunk_changes_get(chunk), changes + 2);
    EXPECT_TRUE(chunk_block_entity_remove(chunk, 1));
    EXPECT_FALSE(chunk_block_entity_remove(chunk, 1));
    EXPECT_EQ(chunk_block_entity_count(chunk), 1u);
    // Positions close up after a removal: the entity at cell 2 is now at position 0, and position
    // 1 is past the end and gives null.
    EXPECT_EQ(chunk_block_entity_at(chunk, 0)->cell, 2u);
    EXPECT_EQ(chunk_block_entity_at(chunk, 1), nullptr);
}

TEST_F(ChunkEntities, EmptySectionIsFourZeroBytes) {
    EXPECT_EQ(section(chunk), std::vector<uint8_t>(4, 0));
    chunk_t *loaded = chunk_create(0, 0, 0);
    // A zero length is a complete section: no count follows it, and the load leaves no blob
    // behind.
    ASSERT_TRUE(read_section(loaded, std::vector<uint8_t>(4, 0)));
    EXPECT_EQ(chunk_block_entity_count(loaded), 0u);
    EXPECT_EQ(loaded->blob, nullptr);
    chunk_destroy(loaded);
}

TEST_F(ChunkEntities, FaceModesAreWrittenOnlyWhenSet) {
    block_entity_t plain = box(1, 7);
    // Asleep, so the flags byte is 0 and the face bit is the one bit that can show up in it later.
    plain.awake = 0;
    ASSERT_TRUE(chunk_block_entity_put(chunk, &plain));
    std::vector<uint8_t> bytes = section(chunk);
    // length, count, cell, "test:box", flags
    ASSERT_GT(bytes.size(), 4u + 4 + 4 + 2 + 8);
    EXPECT_EQ(bytes[4 + 4 + 4 + 2 + 8], 0);
    // The field is written directly, which the chunk can't notice. The touch after it is what
    // makes the next write take the new value into account.
    chunk_block_entity_get(chunk, 1)->face_modes = 0x0c;
    chunk_block_entity_touch(chunk, 1);
    bytes = section(chunk);
    // Offset 22 is the flags byte. The face word follows it low byte first, so 0x0c reads as 0c
    // 00.
    EXPECT_EQ(bytes[22], 2);
    EXPECT_EQ(bytes[23], 0x0c);
    EXPECT_EQ(bytes[24], 0);
}

TEST_F(ChunkEntities, SectionRoundTripsAndReusesTheSavedBytes) {
    // Cell 70000 doesn't fit in 16 bits, and the negative master_x set below needs its sign kept,
    // so the round trip would show a field that was narrowed.
    block_entity_t a = box(3, 11), b = box(70000, 12);
    b.pattern = "base:furnace";
    b.rotation = 3;
    b.master_x = -5;
    b.face_modes = 0x30;
    ASSERT_TRUE(chunk_block_entity_put(chunk, &a));
    ASSERT_TRUE(chunk_block_entity_put(chunk, &b));
    std::vector<uint8_t> bytes = section(chunk);
    chunk_t *loaded = chunk_create(1, 2, 3);
    ASSERT_TRUE(read_section(loaded, bytes));
    ASSERT_EQ(chunk_block_entity_count(loaded), 2u);
    block_entity_t *e = chunk_block_entity_get(loaded, 70000);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(((box_t *)e->payload)->value, 12u);
    EXPECT_EQ(e->pattern, intern_get("base:furnace"));
    EXPECT_EQ(e->rotation, 3);
    EXPECT_EQ(e->master_x, -5);
    EXPECT_EQ(e->face_modes, 0x30);
    EXPECT_EQ(e->awake, 1);
    ASSERT_NE(loaded->blob, nullptr);
    // Equal revisions mark the loaded blob as a true picture of the entities, so it can stand for
    // them when the chunk is written again. An edit moves entity_revision and ends that.
    EXPECT_EQ(loaded->blob_revision, loaded->entity_revision);
    EXPECT_EQ(section(loaded), bytes);
    chunk_destroy(loaded);
}

TEST_F(ChunkEntities, UnregisteredTypeSurvivesByteForByte) {
    std::vector<uint8_t> bytes = make_section({{9, "mod:gadget", 1, "", {1, 2, 3, 4, 5}},
                                               {12, "mod:empty", 0, "mod:tower", {}}});
    ASSERT_TRUE(read_section(chunk, bytes));
    ASSERT_EQ(chunk_block_entity_count(chunk), 2u);
    block_entity_t *e = chunk_block_entity_get(chunk, 9);
    // With no registered type there is nothing to decode the payload with. It stays as opaque
    // bytes under id 0, and the type name and flags are kept to be written back.
    EXPECT_EQ(e->type_id, 0);
    EXPECT_EQ(e->opaque_length, 5u);
    EXPECT_EQ(section(chunk), bytes);
    // Rebuilt from the array rather than the saved blob, the bytes are the same.
    ASSERT_TRUE(chunk_block_entity_remove(chunk, 12));
    std::vector<uint8_t> one = make_section({{9, "mod:gadget", 1, "", {1, 2, 3, 4, 5}}});
    EXPECT_EQ(section(chunk), one);
    ASSERT_TRUE(ck_entity_blob_build(chunk));
    EXPECT_EQ(section(chunk), one);
}

TEST_F(ChunkEntities, LoadRepairsButDoesNotReuseTheBlob) {
    log_held_capture_t log;
    const struct {
        const char *why;
        std::vector<section_entity_t> entities;
        uint32_t loaded;
        const char *warning;
    } cases[] = {
        {"type without tick saved awake", {{4, "test:still", 1, "", {1, 0, 0, 0}}}, 1, nullptr},
        {"type refused its payload",
         {{4, "test:box", 0, "", {0xad, 0xde, 0, 0}}, {5, "test:box", 0, "", {1, 0, 0, 0}}},
         1,
         "Chunk (1,2,3): dropped a 'test:box' block entity its type refused to load"},
        {"cell outside the chunk", {{0x40000, "test:box", 0, "", {1, 0, 0, 0}}, {8, "test:box", 0, "", {2, 0, 0, 0}}},
         1,
         "outside the chunk"},
        {"same cell twice", {{6, "mod:a", 0, "", {1}}, {6, "mod:b", 0, "", {2}}}, 1, nullptr},
    };
    for (const auto &c : cases) {
        chunk_t *loaded = chunk_create(1, 2, 3);
        ASSERT_TRUE(read_section(loaded, make_section(c.entities))) << c.why;
        EXPECT_EQ(chunk_block_entity_count(loaded), c.loaded) << c.why;
        // In each case the load ends with something other than what the bytes say. Keeping them as
        // the blob would write the dropped or altered entity out again, so the blob stays null and
        // the revisions differ.
        EXPECT_EQ(loaded->blob, nullptr) << c.why;
        EXPECT_NE(loaded->blob_revision, loaded->entity_revision) << c.why;
        EXPECT_EQ(chunk_block_entity_awake_count(loaded), 0u) << c.why;
        std::string text = log.take();
        if (c.warning) {
            EXPECT_NE(text.find(c.warning), std::string::npos) << c.why << ": " << text;
        }
        chunk_destroy(loaded);
    }
    // Nothing moved onto cell 0.
    chunk_t *loaded = chunk_create(1, 2, 3);
    // 0x40000 is one past the last cell, and its low 18 bits are all zero. An index that was
    // masked rather than checked would land on cell 0.
    ASSERT_TRUE(read_section(loaded, make_section({{0x40000, "mod:x", 0, "", {1}}})));
    EXPECT_EQ(chunk_block_entity_get(loaded, 0), nullptr);
    chunk_destroy(loaded);
}

TEST_F(ChunkEntities, MalformedSectionsFail) {
    std::vector<uint8_t> good = make_section({{9, "mod:gadget", 1, "", {1, 2, 3}}});
    std::vector<uint8_t> longer = good;
    // The true length is 30 for these 34 bytes, so storing 34 claims four bytes that aren't there.
    uint32_t length = (uint32_t)good.size(); // claims four bytes more than follow
    memcpy(longer.data(), &length, 4);
    std::vector<uint8_t> many = good;
    uint32_t count = CHUNK_ENTITY_COUNT_MAX + 1;
    // The entity count sits right after the 4-byte length.
    memcpy(many.data() + 4, &count, 4);
    std::vector<uint8_t> payload_long = good;
    // The payload is 3 bytes and its length word 4, which puts the low byte of that word 7 from
    // the end. It now claims 255 bytes where 3 follow.
    payload_long[good.size() - 7] = 0xff; // payload length low byte
    std::vector<uint8_t> long_type(16 + 200, 0);
    {
        net_buffer_t w = net_buffer_writer(long_type.data(), long_type.size());
        net_buffer_write_u32(&w, 0);
        net_buffer_write_u32(&w, 1);
        net_buffer_write_u32(&w, 1);
        net_buffer_write_string(&w, std::string(CHUNK_ENTITY_NAME_MAX, 't').c_str());
        uint32_t n = (uint32_t)w.position - 4;
        memcpy(long_type.data(), &n, 4);
        // Seven zero bytes complete the entity: flags (1), an empty pattern (2) and an empty
        // payload's length (4). The length is patched again to include them, so the name is the
        // one thing wrong with this section.
        long_type.resize(w.position + 7);
        n += 7;
        memcpy(long_type.data(), &n, 4);
    }
    const struct {
        const char *why;
        std::vector<uint8_t> bytes;
    } cases[] = {{"section longer than the input", longer},
                 {"count above the cap", many},
                 {"payload past the section", payload_long},
                 {"type name of 128 bytes", long_type},
                 {"truncated length", {1, 0}}};
    for (const auto &c : cases) {
        chunk_t *loaded = chunk_create(0, 0, 0);
        EXPECT_FALSE(read_section(loaded, c.bytes)) << c.why;
        chunk_destroy(loaded);
    }
}

TEST_F(ChunkEntities, MultiblockHeaderFromTheSnapshotBlob) {
    for (uint32_t i = 0; i < 10; i++) {
        block_entity_t e = box(i * 1000, i);
        // Only the last entity, at cell 9000, has a pattern. Reaching its header means getting
        // past nine entities without one, and master_y is negative to check that signs survive.
        if (i == 9) {
            e.pattern = "base:kiln";
            e.rotation = 1;
            e.master_x = 64;
            e.master_y = -1;
            e.master_z = 7;
        }
        ASSERT_TRUE(chunk_block_entity_put(chunk, &e));
    }
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
    // The view has no entity array, so the lookup on it can be answered only from the blob. The
    // same lookup on the live chunk further down must work as well.
    EXPECT_EQ(chunk_block_entity_count(view), 0u);
    block_entity_multiblock_t header = {};
    ASSERT_TRUE(chunk_entity_multiblock_at(view, 9000, &header));
    EXPECT_EQ(header.pattern, intern_get("base:kiln"));
    EXPECT_EQ(header.rotation, 1);
    EXPECT_EQ(header.master_x, 64);
    EXPECT_EQ(header.master_y, -1);
    EXPECT_EQ(header.master_z, 7);
    EXPECT_FALSE(chunk_entity_multiblock_at(view, 8000, &header)); // no pattern
    EXPECT_FALSE(chunk_entity_multiblock_at(view, 8001, &header)); // no entity
    EXPECT_TRUE(chunk_entity_multiblock_at(chunk, 9000, &header));
    chunk_snapshot_release(snapshot);
}

TEST_F(ChunkEntities, FailedBlobRebuildKeepsThePreviousBlobAndIsNotSavedAsCurrent) {
    block_entity_t e = box(1, 5);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &e));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    // Read through the chunk's own reference without an acquire. That is enough because the bytes
    // are copied out before the next publish can replace the snapshot.
    std::vector<uint8_t> before = section(chunk_snapshot_chunk_get(chunk->snapshot));
    ASSERT_FALSE(before.empty());
    ((box_t *)chunk_block_entity_get(chunk, 1)->payload)->value = 6;
    chunk_block_entity_touch(chunk, 1);
    g_serialize_fails = true;
    log_held_capture_t log;
    for (int attempt = 0; attempt < 2; attempt++) {
        // A failed rebuild doesn't fail the publish: it returns true and carries the previous blob
        // on.
        ASSERT_TRUE(chunk_snapshot_publish(chunk));
        chunk_block_entity_touch(chunk, 1); // something changed, so the next publish tries again
    }
    // Said once: a ticking entity would fail every publish, every tick.
    const std::string logged = log.take();
    EXPECT_EQ(count_of(logged, "Chunk (1,2,3): block entity blob rebuild failed; publishing the previous one"), 1u);
    EXPECT_EQ(count_of(logged, "Chunk (1,2,3): the '"), 1u) << logged;
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
    // A section is the blob with its 4-byte length in front, hence the 4. Readers still see the
    // old blob, but writing a section from this view fails, so the old value can't be saved as if
    // it were current.
    EXPECT_EQ(view->blob_length + 4u, before.size()); // the previous blob is what readers see
    EXPECT_TRUE(section(view).empty()) << "a save from this snapshot would hold the old entity";
    EXPECT_TRUE(section(chunk).empty()); // the live chunk cannot serialize either
    chunk_snapshot_release(snapshot);
    g_serialize_fails = false;
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    snapshot = chunk_snapshot_acquire(chunk);
    std::vector<uint8_t> after = section(chunk_snapshot_chunk_get(snapshot));
    ASSERT_EQ(after.size(), before.size());
    // The box's value is the last four bytes of the section, low byte first, so the 6 written
    // before the failures shows up at size - 4.
    EXPECT_EQ(after[after.size() - 4], 6);
    chunk_snapshot_release(snapshot);
}

} // namespace
