/*
 * Drives a store of grid members, kept in 64-cell chunks, through its C interface and checks what
 * it answers. Cell updates, chunk validation and section reads change the members, a solve then
 * joins linked members into components per chunk and components into networks, and lookups hand
 * those back. A small test kind supplies the callbacks; they record into one test_kind_t reached
 * through the ops table's user pointer, so test bodies and callbacks share that state. Results of
 * a change to the links show up after the next solve, not before it. The save tests build sections
 * by hand to feed the reader precise bytes.
 */
#include "physics/machines/member_net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/platform.h"
#include "tests/support/log_env.h"

namespace {

// Registered during static initialisation, before any test runs. Googletest takes ownership of the
// environment, so nothing here deletes it.
testing::Environment *const g_environment =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITHOUT_EVENTS));

// A small kind over the store: blocks 1..9 are members reaching their six face
// neighbours (block 5 reaches nothing); a link's ratio comes from a table of
// directed cell pairs (1 when absent). Payload: u32 value, u32 unsaved.
struct cell_t {
    int32_t x, y, z;
    // Orders by x, then y, then z. The map of ratios needs a strict ordering in which two
    // different cells never compare equal, or their links would share one entry.
    bool operator<(const cell_t &o) const { return std::tie(x, y, z) < std::tie(o.x, o.y, o.z); }
};

// State shared between the callbacks and the test bodies. It outlives every store a test creates,
// so a test that replaces its store must reset the parts it relies on, as the loop test does with
// the ratios.
struct test_kind_t {
    std::map<std::pair<cell_t, cell_t>, float> ratios;
    // One entry per solved network, in call order and in step with solved_jammed. _before empties
    // both, so they describe the latest build alone.
    std::vector<uint32_t> solved_members;
    std::vector<bool> solved_jammed;
    int before_builds = 0;
    int after_builds = 0;
    // Counts members fed to _comp_add, which makes it a measure of how much component work a solve
    // did. A test sets it back to zero before the step it wants to measure.
    int comp_adds = 0;
    // Network values seen from inside before_build at a watched cell.
    cell_t watch{0, 0, 0};
    bool watch_had_network = false;

    // Enters the link in both directions as reciprocals, so a ratio of 2 from a to b reads 0.5
    // from b to a. q must not be zero.
    void set_ratio(cell_t a, cell_t b, float q)
    {
        ratios[{a, b}] = q;
        ratios[{b, a}] = 1.0f / q;
    }
};

// Sums over the members of one component. No callback initialises it, so the totals are right only
// if the payload is zero before the first _comp_add.
struct comp_payload_t {
    uint32_t members;
    uint32_t value_sum;
};

// Sums over the components of one network, filled by _net_add. Like the component payload it
// counts on starting from zero.
struct net_payload_t {
    uint32_t members;
    uint32_t value_sum;
    float ratio_sum;
};

// Block 0 and blocks above 9 are not members. The tests use 0 to clear a cell and 42 as a block
// that never becomes a member.
bool _is_member(void *, uint16_t block) { return block >= 1 && block <= 9; }

// Returns how many offsets it wrote into out, each one an x, y, z triple of signed bytes. For
// block 5 the count is zero and out stays untouched.
uint32_t _offsets(void *, uint16_t block, uint8_t, int8_t out[64])
{
    if (block == 5)
        return 0;
    static const int8_t faces[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    // Fills 6 * 3 = 18 of the 64 bytes; the returned count tells the caller where the valid
    // triples end.
    memcpy(out, faces, sizeof faces);
    return 6;
}

// Decides whether a links to b and at which ratio. It also checks the store's side of the bargain:
// b must lie exactly at the offset from a, including when the two sit in different chunks, and the
// ratio must come in as zero.
bool _link(void *user, const member_view_t *a, const member_view_t *b, const int8_t offset[3], float *ratio)
{
    test_kind_t *kind = (test_kind_t *)user;
    EXPECT_EQ(b->x - a->x, offset[0]);
    EXPECT_EQ(b->y - a->y, offset[1]);
    EXPECT_EQ(b->z - a->z, offset[2]);
    EXPECT_EQ(*ratio, 0.0f);
    // Block 5 offers no offsets itself, but a neighbour can still reach towards it. Refusing here
    // keeps it unlinked from that side too.
    if (b->block == 5)
        return false;
    // Uses find rather than operator[], which would insert a zero ratio for a pair without an
    // entry and so lose the default of 1.
    auto it = kind->ratios.find({cell_t{a->x, a->y, a->z}, cell_t{b->x, b->y, b->z}});
    *ratio = it == kind->ratios.end() ? 1.0f : it->second;
    return true;
}

void _comp_add(void *user, void *payload, const member_view_t *member, float)
{
    ((test_kind_t *)user)->comp_adds++;
    comp_payload_t *c = (comp_payload_t *)payload;
    c->members++;
    uint32_t value;
    // Copies the bytes instead of casting the pointer, so the payload needs no particular
    // alignment or type. The value sits in the first four bytes.
    memcpy(&value, member->payload, 4);
    c->value_sum += value;
}

// Folds one finished component into its network. Member counts and values arrive here already
// summed, so a component whose chunk was not recomputed can be added again without visiting its
// members.
void _net_add(void *, void *payload, const void *component, float ratio)
{
    net_payload_t *n = (net_payload_t *)payload;
    const comp_payload_t *c = (const comp_payload_t *)component;
    n->members += c->members;
    n->value_sum += c->value_sum;
    n->ratio_sum += ratio;
}

void _net_solve(void *user, void *payload, bool jammed, uint32_t members)
{
    test_kind_t *kind = (test_kind_t *)user;
    // The payload's count came up through _comp_add and _net_add, while the argument is the
    // store's own count. They differ if a component is added twice or left out.
    EXPECT_EQ(((net_payload_t *)payload)->members, members);
    kind->solved_members.push_back(members);
    kind->solved_jammed.push_back(jammed);
}

void _before(void *user, member_net_t *store, void *context)
{
    test_kind_t *kind = (test_kind_t *)user;
    // The context is whatever the caller gave member_net_solve. Tests that solve with this kind
    // must therefore pass &kind, or this check fails.
    EXPECT_EQ(context, (void *)kind);
    kind->before_builds++;
    // Without clearing, results of earlier builds would pile up and the loop test could not expect
    // exactly one entry.
    kind->solved_members.clear();
    kind->solved_jammed.clear();
    // Looks a cell up from inside the callback, while the rebuild is pending, so a test can tell
    // whether the previous networks are still reachable at that point.
    kind->watch_had_network =
        member_net_network_of(store, kind->watch.x, kind->watch.y, kind->watch.z, nullptr, nullptr) != nullptr;
}

void _after(void *user, member_net_t *) { ((test_kind_t *)user)->after_builds++; }

// Writes the first four of the eight payload bytes, matching saved_payload_size. The other half
// never reaches a section.
void _write(void *, net_buffer_t *buffer, const void *payload)
{
    uint32_t value;
    memcpy(&value, payload, 4);
    net_buffer_write_u32(buffer, value);
}

// Keeps the section version it was read from in the unsaved half.
void _read(void *, net_buffer_t *buffer, void *payload, uint8_t version)
{
    // Must consume exactly the four bytes _write produced; reading more or fewer would shift every
    // record that follows in the section.
    uint32_t value = net_buffer_read_u32(buffer), from = version;
    memcpy(payload, &value, 4);
    memcpy((uint8_t *)payload + 4, &from, 4);
}

// Gives each test an empty store bound to its own kind. Googletest builds a new fixture object per
// test, so nothing carries over from one test to the next.
class MemberNet : public testing::Test {
protected:
    // The ops table holds this member's address, so it has to live as long as the store. TearDown
    // destroys the store before the fixture's members go away.
    test_kind_t kind;
    member_net_t *store = nullptr;

    // Builds the full callback table afresh on each call, so a test can alter its copy before
    // creating a store from it.
    member_net_ops_t ops()
    {
        // The braces zero every field not set below, among them oldest_save_version. With that at
        // zero a section of version 7 loads and one of version 6 is refused.
        member_net_ops_t o{};
        o.member_payload_size = 8;
        o.component_payload_size = sizeof(comp_payload_t);
        o.network_payload_size = sizeof(net_payload_t);
        o.saved_payload_size = 4;
        o.save_version = 7;
        o.user = &kind;
        o.is_member = _is_member;
        o.offsets = _offsets;
        o.link = _link;
        o.comp_add = _comp_add;
        o.net_add = _net_add;
        o.net_solve = _net_solve;
        o.before_build = _before;
        o.after_build = _after;
        o.write = _write;
        o.read = _read;
        return o;
    }

    void SetUp() override
    {
        member_net_ops_t o = ops();
        store = member_net_create(&o);
        ASSERT_NE(store, nullptr);
    }
    // Destroys whichever store is current at the end. A test that swaps in another one must
    // destroy the one it displaced itself.
    void TearDown() override { member_net_destroy(store); }

    // Places, replaces or, with a non-member block, removes a member. The result tells whether the
    // store changed, so repeating the same call returns false.
    bool put(int32_t x, int32_t y, int32_t z, uint16_t block = 1, uint8_t orientation = 0)
    {
        return member_net_cell_update(store, x, y, z, block, orientation, nullptr, nullptr);
    }
    // Writes straight into the store's payload and then touches the cell. Without the touch the
    // store could not know that the sums of the chunk are stale. A missing member ends this
    // helper, not the test that called it.
    void set_value(int32_t x, int32_t y, int32_t z, uint32_t value)
    {
        member_view_t view;
        ASSERT_TRUE(member_net_find(store, x, y, z, &view));
        memcpy(view.payload, &value, 4);
        member_net_touch(store, x, y, z);
    }
    // Answers a marker value for a cell without a member. No test stores that value, so a
    // comparison with an expected payload fails instead of passing by chance.
    uint32_t value_at(int32_t x, int32_t y, int32_t z)
    {
        member_view_t view;
        if (!member_net_find(store, x, y, z, &view))
            return 0xDEADBEEF;
        uint32_t value;
        memcpy(&value, view.payload, 4);
        return value;
    }
    // Returns the network payload of the member's network, or null when there is none to give,
    // such as before the first solve. The cast holds because ops() sets a network payload size;
    // without one the lookup answers a member_network_t.
    const net_payload_t *net_at(int32_t x, int32_t y, int32_t z, float *ratio = nullptr, uint32_t *index = nullptr)
    {
        return (const net_payload_t *)member_net_network_of(store, x, y, z, ratio, index);
    }
    // Reserves the store's own upper bound, writes, then trims to the writer's position, so the
    // result holds just the bytes written. The caller version becomes the second byte of the
    // section.
    std::vector<uint8_t> save(uint8_t caller = 21)
    {
        std::vector<uint8_t> bytes(member_net_serialized_bound(store));
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        EXPECT_TRUE(member_net_serialize(store, &w, caller));
        bytes.resize(w.position);
        return bytes;
    }
};

TEST(MemberNetCreate, RefusesTablesWithoutRequiredCallbacks)
{
    // The smallest table that is accepted for a kind with a payload. Sums, solve and build
    // callbacks stay null here, which shows they are optional.
    member_net_ops_t full{};
    full.member_payload_size = 4;
    full.is_member = _is_member;
    full.offsets = _offsets;
    full.link = _link;
    full.write = _write;
    full.read = _read;
    struct case_t {
        const char *what;
        void (*strip)(member_net_ops_t *);
    } cases[] = {
        {"is_member", [](member_net_ops_t *o) { o->is_member = nullptr; }},
        {"offsets", [](member_net_ops_t *o) { o->offsets = nullptr; }},
        {"link", [](member_net_ops_t *o) { o->link = nullptr; }},
        {"write with a payload", [](member_net_ops_t *o) { o->write = nullptr; }},
        {"read with a payload", [](member_net_ops_t *o) { o->read = nullptr; }},
    };
    for (const case_t &c : cases) {
        // Starts from the full table each time, so a refusal can be put down to the one callback
        // just removed.
        member_net_ops_t o = full;
        c.strip(&o);
        EXPECT_EQ(member_net_create(&o), nullptr) << c.what;
    }
    EXPECT_EQ(member_net_create(nullptr), nullptr);
    // With a payload size of zero there is nothing to write or read, so leaving out both callbacks
    // is accepted.
    member_net_ops_t no_payload = full;
    no_payload.member_payload_size = 0;
    no_payload.write = nullptr;
    no_payload.read = nullptr;
    member_net_t *store = member_net_create(&no_payload);
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(member_net_solve(store, nullptr)) << "a new store has nothing to rebuild";
    EXPECT_FALSE(member_net_dirty_take(store));
    member_net_destroy(store);
}

TEST(MemberNetCreate, WithoutNetworkPayloadsLookupsAnswerTheNetworkRecord)
{
    // The shape of a kind whose members never link: every member is a
    // network of one, and lookups hand out {jammed, members}.
    member_net_ops_t o{};
    o.is_member = _is_member;
    o.offsets = [](void *, uint16_t, uint8_t, int8_t *) -> uint32_t { return 0; };
    o.link = [](void *, const member_view_t *, const member_view_t *, const int8_t *, float *) { return false; };
    member_net_t *store = member_net_create(&o);
    ASSERT_NE(store, nullptr);
    for (int32_t x = 0; x < 3; x++)
        ASSERT_TRUE(member_net_cell_update(store, x, 0, 0, 1, 0, nullptr, nullptr));
    ASSERT_TRUE(member_net_solve(store, nullptr));
    EXPECT_EQ(member_net_network_count(store), 3u);
    // Starts at values the lookup should overwrite: the checks expect ratio 1 and index 2, so a
    // lookup that left them alone would fail.
    float ratio = 0;
    uint32_t index = 0;
    const member_network_t *n = (const member_network_t *)member_net_network_of(store, 2, 0, 0, &ratio, &index);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n, member_net_network(store, 2));
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(n->members, 1u);
    EXPECT_EQ(n->jammed, 0);
    EXPECT_EQ(ratio, 1.0f);
    member_view_t view;
    ASSERT_TRUE(member_net_find(store, 1, 0, 0, &view));
    EXPECT_EQ(view.payload, nullptr);
    EXPECT_EQ(member_net_network(store, 3), nullptr);
    std::vector<uint8_t> bytes(member_net_serialized_bound(store));
    // The header takes 6 bytes, the one chunk 16, and each member 7: a 4-byte cell, a 2-byte block
    // and an orientation byte. That makes 43 bytes, with no payload bytes.
    EXPECT_EQ(bytes.size(), 6u + 16 + 3 * 7);
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    EXPECT_TRUE(member_net_serialize(store, &w, 21));
    EXPECT_EQ(w.position, bytes.size());
    member_net_destroy(store);
}

TEST(MemberNetCreate, NullStoreDoesNothing)
{
    member_view_t view;
    // A deliberately invalid, non-null pointer that is never dereferenced. It lets the check below
    // prove that the call sets the output to null even without a store.
    int32_t *positions = (int32_t *)1;
    EXPECT_FALSE(member_net_cell_update(nullptr, 0, 0, 0, 1, 0, nullptr, nullptr));
    EXPECT_FALSE(member_net_find(nullptr, 0, 0, 0, &view));
    EXPECT_FALSE(member_net_solve(nullptr, nullptr));
    EXPECT_EQ(member_net_network_of(nullptr, 0, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(member_net_network_count(nullptr), 0u);
    EXPECT_EQ(member_net_network(nullptr, 0), nullptr);
    EXPECT_EQ(member_net_chunk_positions(nullptr, &positions), 0u);
    EXPECT_EQ(positions, nullptr);
    // Six bytes is the header alone, the same size an empty store writes.
    EXPECT_EQ(member_net_serialized_bound(nullptr), 6u);
    EXPECT_FALSE(member_net_dirty_take(nullptr));
    member_net_touch(nullptr, 0, 0, 0);
    member_net_relink(nullptr, 0, 0, 0);
    member_net_mark_save(nullptr);
    member_net_destroy(nullptr);
}

// A square of four members in the x-z plane whose one link ratio is q (and
// 1 / q back): the loop's product is q.
struct loop_case_t {
    const char *what;
    int32_t x0; // the square spans x0..x0+1, so x0 = 63 straddles two chunks
    float q;
    bool jammed;
};

TEST_F(MemberNet, LoopRatiosOffByMoreThanATenthOfAPercentJam)
{
    const loop_case_t cases[] = {
        {"inside a chunk, 0.2 % off", 10, 1.002f, true},
        {"inside a chunk, 0.05 % off", 10, 1.0005f, false},
        {"inside a chunk, exact", 10, 1.0f, false},
        {"across chunks, 0.2 % off", 63, 0.998f, true},
        {"across chunks, 0.05 % off", 63, 1.0005f, false},
    };
    for (const loop_case_t &c : cases) {
        // Each case needs an empty store, since it expects a single network at index 0. The kind
        // survives the exchange, so its ratios are cleared separately.
        member_net_destroy(store);
        member_net_ops_t o = ops();
        store = member_net_create(&o);
        kind.ratios.clear();
        int32_t x = c.x0;
        // With x0 = 63 the cells at 63 belong to chunk 0 and those at 64 to chunk 1. The loop then
        // closes only through links between chunks, which exercises the jam check on that path.
        for (cell_t p : {cell_t{x, 5, 5}, cell_t{x + 1, 5, 5}, cell_t{x, 5, 6}, cell_t{x + 1, 5, 6}})
            ASSERT_TRUE(put(p.x, p.y, p.z));
        kind.set_ratio({x, 5, 6}, {x + 1, 5, 6}, c.q);
        ASSERT_TRUE(member_net_solve(store, &kind));
        ASSERT_EQ(member_net_network_count(store), 1u) << c.what;
        EXPECT_EQ(member_net_network_jammed(store, 0), c.jammed) << c.what;
        // A size of one holds because _before empties the record at each build and the square
        // forms a single network.
        ASSERT_EQ(kind.solved_jammed.size(), 1u) << c.what;
        EXPECT_EQ(kind.solved_jammed[0], c.jammed) << c.what;
        EXPECT_EQ(member_net_network_members(store, 0), 4u) << c.what;
    }
}

TEST_F(MemberNet, RatiosComposeAlongAChainAcrossChunks)
{
    // 62 -> 63 (x2) | 64 -> 65 (x3): ratios 1, 2, 2, 6 from the root.
    for (int32_t x = 62; x <= 65; x++)
        ASSERT_TRUE(put(x, 0, 0));
    kind.set_ratio({62, 0, 0}, {63, 0, 0}, 2.0f);
    kind.set_ratio({64, 0, 0}, {65, 0, 0}, 3.0f);
    ASSERT_TRUE(member_net_solve(store, &kind));
    ASSERT_EQ(member_net_network_count(store), 1u);
    // Cell 62 comes first and is the root with ratio 1. The step from 63 to 64 has no table entry
    // and counts as 1, so 65 ends at 1 * 2 * 1 * 3 = 6.
    const float expected[] = {1.0f, 2.0f, 2.0f, 6.0f};
    for (int32_t x = 62; x <= 65; x++) {
        float ratio = 0;
        // Starts at 99 so that reading 0 afterwards proves the lookup wrote the index.
        uint32_t index = 99;
        ASSERT_NE(net_at(x, 0, 0, &ratio, &index), nullptr) << x;
        EXPECT_FLOAT_EQ(ratio, expected[x - 62]) << x;
        EXPECT_EQ(index, 0u);
    }
}

// Cell -1 belongs to chunk -1, where a division rounding towards zero would give chunk 0. Cell -64
// is the first cell of chunk -1, not the last of chunk -2.
TEST_F(MemberNet, NegativeCoordinatesFloorIntoTheirChunk)
{
    ASSERT_TRUE(put(-1, -1, -1));
    ASSERT_TRUE(put(0, -1, -1));
    ASSERT_TRUE(put(-64, 0, 0));
    int32_t *positions = nullptr;
    ASSERT_EQ(member_net_chunk_positions(store, &positions), 3u);
    // Three x, y, z triples in the order in which the chunks were created: (-1,-1,-1), (0,-1,-1)
    // and (-1,0,0).
    const int32_t expected[9] = {-1, -1, -1, 0, -1, -1, -1, 0, 0};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(positions[i], expected[i]) << i;
    // The position array belongs to the caller and has to be released with mem_free.
    mem_free(positions);
    ASSERT_TRUE(member_net_solve(store, &kind));
    EXPECT_EQ(member_net_network_count(store), 2u) << "(-1,-1,-1) and (0,-1,-1) link across the chunk face";
    // Comparing pointers is enough: members of one network get the same payload address.
    EXPECT_EQ(net_at(-1, -1, -1), net_at(0, -1, -1));
}

TEST_F(MemberNet, CellUpdateCases)
{
    ASSERT_TRUE(put(3, 3, 3, 1, 2));
    set_value(3, 3, 3, 77);
    EXPECT_FALSE(put(3, 3, 3, 1, 2)) << "the same block and orientation change nothing";
    EXPECT_FALSE(put(4, 3, 3, 42)) << "a block that is not a member kind is not added";

    bool had = true;
    // Eight bytes, the size of a whole member payload including the unsaved half, as the store may
    // hand the old one out here.
    uint8_t old[8] = {};
    EXPECT_TRUE(member_net_cell_update(store, 3, 3, 3, 1, 9, old, &had)) << "a new orientation rewrites in place";
    // had was set to true beforehand, so false shows that the call reports no displaced member for
    // a mere change of orientation.
    EXPECT_FALSE(had);
    EXPECT_EQ(value_at(3, 3, 3), 77u) << "re-orienting keeps the payload";
    member_view_t view;
    ASSERT_TRUE(member_net_find(store, 3, 3, 3, &view));
    EXPECT_EQ(view.orientation, 9);

    // Sets bits above the low 16 to show that they do not take part in the block. Taken whole, the
    // word would not be a member block at all.
    EXPECT_TRUE(member_net_cell_update(store, 3, 3, 3, 2 | (0xABull << 16), 9, old, &had))
        << "another member kind replaces";
    EXPECT_TRUE(had);
    uint32_t old_value;
    memcpy(&old_value, old, 4);
    EXPECT_EQ(old_value, 77u) << "the old payload is handed out";
    EXPECT_EQ(value_at(3, 3, 3), 0u) << "the new member starts zeroed";
    ASSERT_TRUE(member_net_find(store, 3, 3, 3, &view));
    EXPECT_EQ(view.block, 2) << "only the low 16 bits of the block word are the block";

    set_value(3, 3, 3, 5);
    EXPECT_TRUE(member_net_cell_update(store, 3, 3, 3, 0, 0, old, &had)) << "a non-member block removes";
    EXPECT_TRUE(had);
    memcpy(&old_value, old, 4);
    EXPECT_EQ(old_value, 5u);
    EXPECT_FALSE(member_net_find(store, 3, 3, 3, nullptr));
}

// Chunk records exist only while they hold members. Removing one keeps the others in their order,
// here chunk 1 before chunk 3, and a chunk that returns is appended instead of regaining its old
// place.
TEST_F(MemberNet, RemovingTheOnlyMemberDropsTheChunkRecord)
{
    ASSERT_TRUE(put(1, 1, 1));   // chunk (0,0,0)
    ASSERT_TRUE(put(100, 1, 1)); // chunk (1,0,0)
    ASSERT_TRUE(put(200, 1, 1)); // chunk (3,0,0)
    ASSERT_TRUE(put(1, 1, 1, 0));
    int32_t *positions = nullptr;
    ASSERT_EQ(member_net_chunk_positions(store, &positions), 2u);
    // Entries 0, 3 and 6 are the x coordinates of successive chunks, since each chunk takes three
    // integers.
    EXPECT_EQ(positions[0], 1);
    EXPECT_EQ(positions[3], 3);
    mem_free(positions);
    // A re-created record goes last in table order.
    ASSERT_TRUE(put(2, 1, 1));
    ASSERT_EQ(member_net_chunk_positions(store, &positions), 3u);
    EXPECT_EQ(positions[0], 1);
    EXPECT_EQ(positions[3], 3);
    EXPECT_EQ(positions[6], 0);
    mem_free(positions);
    member_net_solve(store, &kind);
    EXPECT_EQ(member_net_network_count(store), 3u);
}

// Keeps all members in one chunk, at x = 0, 3 up to 60, so its lookup structure is tested at every
// size from 1 to 21. A flaw that shows at one particular fill is then caught with its count in the
// message.
TEST_F(MemberNet, LookupsFindEveryMemberAndNoGapAtEveryChunkFill)
{
    // Members on every third cell of a row, filled one by one: after each add
    // every member is found with its own payload and no cell between them is.
    for (int32_t n = 1; n <= 21; n++) {
        int32_t x = (n - 1) * 3;
        ASSERT_TRUE(put(x, 7, 9));
        set_value(x, 7, 9, (uint32_t)x + 1000);
        // Cell -1 lies in the neighbouring chunk, which has no record, and 63 is the last cell of
        // the filled chunk.
        for (int32_t c = -1; c <= 63; c++) {
            // Members so far are the multiples of 3 below n * 3. With n = 2 those are 0 and 3,
            // while 6 is still a gap.
            bool member = c >= 0 && c % 3 == 0 && c < n * 3;
            EXPECT_EQ(member_net_find(store, c, 7, 9, nullptr), member) << n << " members, cell " << c;
            if (member) {
                EXPECT_EQ(value_at(c, 7, 9), (uint32_t)c + 1000) << n << " members, cell " << c;
            }
        }
    }
}

// The layout number tells a holder of member positions whether they moved. It must change when a
// member is added or removed, and stay put through edits in place and through a solve.
TEST_F(MemberNet, LayoutMovesOnlyWhenMembersComeOrGo)
{
    ASSERT_TRUE(put(5, 5, 5));
    typedef bool (*apply_fn_t)(member_net_t *store, void *context);
    struct step_t {
        const char *what;
        apply_fn_t apply;
        bool moves;
    };
    // The steps build on one another: each acts on the store the previous one left, so their order
    // matters. The solve, for instance, reports work because of the changes before it.
    const step_t steps[] = {
        {"a member added", [](member_net_t *s, void *) { return member_net_cell_update(s, 4, 5, 5, 1, 0, nullptr, nullptr); }, true},
        {"re-oriented", [](member_net_t *s, void *) { return member_net_cell_update(s, 4, 5, 5, 1, 3, nullptr, nullptr); }, false},
        {"replaced in its slot", [](member_net_t *s, void *) { return member_net_cell_update(s, 4, 5, 5, 2, 3, nullptr, nullptr); }, false},
        {"touched", [](member_net_t *s, void *) { member_net_touch(s, 4, 5, 5); return true; }, false},
        {"relinked", [](member_net_t *s, void *) { member_net_relink(s, 4, 5, 5); return true; }, false},
        {"solved", [](member_net_t *s, void *c) { return member_net_solve(s, c); }, false},
        {"removed", [](member_net_t *s, void *) { return member_net_cell_update(s, 4, 5, 5, 0, 0, nullptr, nullptr); }, true},
        {"last of its chunk removed", [](member_net_t *s, void *) { return member_net_cell_update(s, 5, 5, 5, 0, 0, nullptr, nullptr); }, true},
    };
    for (const step_t &step : steps) {
        uint64_t before = member_net_layout(store);
        EXPECT_TRUE(step.apply(store, &kind)) << step.what;
        // Compares just for a difference, so the test does not depend on how the number advances.
        EXPECT_EQ(member_net_layout(store) != before, step.moves) << step.what;
    }
}

// Contrasts the two kinds of mark. A touch says that payloads changed and leaves the old network
// readable, whereas a relink says that links may have changed and withdraws the chunk's networks
// until they are rebuilt.
TEST_F(MemberNet, RelinkedChunkHasNoNetworkUntilTheNextSolveButATouchedOneKeepsIt)
{
    ASSERT_TRUE(put(1, 1, 1));
    ASSERT_TRUE(put(2, 1, 1));
    EXPECT_EQ(net_at(1, 1, 1), nullptr) << "no components before the first solve";
    ASSERT_TRUE(member_net_solve(store, &kind));
    EXPECT_FALSE(member_net_solve(store, &kind)) << "nothing left to rebuild";
    ASSERT_NE(net_at(1, 1, 1), nullptr);

    set_value(2, 1, 1, 40); // touch
    ASSERT_NE(net_at(1, 1, 1), nullptr) << "a touched chunk still answers";
    EXPECT_EQ(net_at(1, 1, 1)->value_sum, 0u) << "with the values of the last rebuild";
    ASSERT_TRUE(member_net_solve(store, &kind));
    EXPECT_EQ(net_at(1, 1, 1)->value_sum, 40u);

    ASSERT_TRUE(put(3, 1, 1)); // relink
    EXPECT_EQ(net_at(1, 1, 1), nullptr);
    // Relinking a chunk that is already marked is harmless; the next solve still rebuilds it as
    // usual.
    member_net_relink(store, 1, 1, 1);
    EXPECT_EQ(net_at(2, 1, 1), nullptr);
    kind.watch = {1, 1, 1};
    ASSERT_TRUE(member_net_solve(store, &kind));
    EXPECT_TRUE(kind.watch_had_network) << "before_build still sees the old networks";
    ASSERT_NE(net_at(3, 1, 1), nullptr);
    EXPECT_EQ(net_at(3, 1, 1)->members, 3u);
    // Three solves had something to rebuild. The second call in this test returned false and did
    // not run the callback.
    EXPECT_EQ(kind.after_builds, 3);
}

// A network may span a chunk that changed and one that did not. The rebuild must join the kept
// components to the new ones, whichever side was marked and however it was marked.
TEST_F(MemberNet, NeighboursInTwoChunksFormOneNetworkWhenOnlyOneChunkChanged)
{
    ASSERT_TRUE(put(63, 0, 0));
    ASSERT_TRUE(put(64, 0, 0));
    ASSERT_TRUE(put(10, 0, 0)); // a separate network in the first chunk
    ASSERT_TRUE(member_net_solve(store, &kind));
    ASSERT_EQ(member_net_network_count(store), 2u);

    struct step_t {
        const char *what;
        void (*change)(member_net_t *);
    } steps[] = {
        {"touch the second chunk", [](member_net_t *s) { member_net_touch(s, 64, 0, 0); }},
        {"relink the first chunk", [](member_net_t *s) { member_net_relink(s, 63, 0, 0); }},
        {"add a member to the second chunk", [](member_net_t *s) {
             member_net_cell_update(s, 65, 0, 0, 1, 0, nullptr, nullptr);
         }},
    };
    for (const step_t &step : steps) {
        step.change(store);
        ASSERT_TRUE(member_net_solve(store, &kind)) << step.what;
        ASSERT_NE(net_at(63, 0, 0), nullptr) << step.what;
        // Checked after each step, as a rebuild that forgot the link across the chunk face would
        // leave 63 and 64 in separate networks.
        EXPECT_EQ(net_at(63, 0, 0), net_at(64, 0, 0)) << step.what;
        EXPECT_NE(net_at(10, 0, 0), net_at(64, 0, 0)) << step.what;
        EXPECT_EQ(member_net_network_count(store), 2u) << step.what;
    }
    // Cells 63, 64 and 65, the last one added by the third step.
    EXPECT_EQ(net_at(64, 0, 0)->members, 3u);
}

// The point is cost: a solve should recompute components in marked chunks and reuse the rest. Each
// chunk holds five members, so one marked chunk means five calls to _comp_add, not fifty.
TEST_F(MemberNet, OnlyMarkedChunksRecomputeTheirComponents)
{
    // Ten chunks along x with members at local x 0..4: ten separate networks.
    for (int32_t c = 0; c < 10; c++)
        for (int32_t i = 0; i < 5; i++)
            ASSERT_TRUE(put(c * 64 + i, 0, 0));
    ASSERT_TRUE(member_net_solve(store, &kind));
    EXPECT_EQ(kind.comp_adds, 50);
    EXPECT_EQ(member_net_network_count(store), 10u);

    struct step_t {
        const char *what;
        void (*change)(member_net_t *);
        int comp_adds; // members whose components were recomputed
        uint32_t networks;
    } steps[] = {
        {"a touched member", [](member_net_t *s) { member_net_touch(s, 3 * 64 + 1, 0, 0); }, 5, 10},
        {"a relinked member", [](member_net_t *s) { member_net_relink(s, 7 * 64, 0, 0); }, 5, 10},
        {"a member added at the face of chunk 3, reaching chunk 4",
         [](member_net_t *s) { member_net_cell_update(s, 3 * 64 + 63, 0, 0, 1, 0, nullptr, nullptr); }, 6, 10},
        {"nothing changed", [](member_net_t *) {}, 0, 10},
    };
    // The new member at x = 255 makes chunk 3 six members strong, hence six calls, while chunk 4
    // is reused. It joins the network starting at x = 256 rather than founding one, so the count
    // stays at ten.
    for (const step_t &step : steps) {
        kind.comp_adds = 0;
        step.change(store);
        member_net_solve(store, &kind);
        EXPECT_EQ(kind.comp_adds, step.comp_adds) << step.what;
        EXPECT_EQ(member_net_network_count(store), step.networks) << step.what;
    }
    EXPECT_EQ(net_at(3 * 64 + 63, 0, 0), net_at(4 * 64 + 4, 0, 0)) << "joined across the face";
    // The five members of chunk 4 plus the one new member of chunk 3.
    EXPECT_EQ(net_at(3 * 64 + 63, 0, 0)->members, 6u);
    EXPECT_NE(net_at(3 * 64, 0, 0), net_at(3 * 64 + 63, 0, 0));
}

TEST_F(MemberNet, NumberingFollowsTableOrderAndCellOrder)
{
    // Chunk (1,0,0) is made first, so its components come first.
    ASSERT_TRUE(put(70, 0, 0));
    // Added out of order on purpose: 5, 1, 3. Within the chunk the numbering must follow the
    // cells, not the order of insertion.
    ASSERT_TRUE(put(5, 0, 0));
    ASSERT_TRUE(put(1, 0, 0));
    ASSERT_TRUE(put(3, 0, 0, 5)); // a member that reaches nothing: its own component
    ASSERT_TRUE(member_net_solve(store, &kind));
    ASSERT_EQ(member_net_network_count(store), 4u);
    uint32_t index = 99;
    struct case_t {
        int32_t x;
        uint32_t network;
    } cases[] = {{70, 0}, {1, 1}, {3, 2}, {5, 3}};
    for (const case_t &c : cases) {
        ASSERT_NE(net_at(c.x, 0, 0, nullptr, &index), nullptr) << c.x;
        EXPECT_EQ(index, c.network) << c.x;
    }
    std::vector<int32_t> walked;
    // The walk must use the same order as the numbering. The callback has no captures, as it has
    // to convert to a plain function pointer, so the vector travels through the user argument.
    member_net_each(
        store,
        [](void *user, const member_view_t *m, void *network, uint32_t index, float) {
            EXPECT_NE(network, nullptr);
            EXPECT_NE(index, MEMBER_NET_NO_NETWORK);
            ((std::vector<int32_t> *)user)->push_back(m->x);
        },
        &walked);
    EXPECT_EQ(walked, (std::vector<int32_t>{70, 1, 3, 5}));
}

TEST_F(MemberNet, ValidationAppliesTheLoadedCellsAndReportsLeavers)
{
    for (int32_t x = 0; x < 4; x++)
        ASSERT_TRUE(put(x, 0, 0, 1, 0));
    // The loaded chunk: x=0 unchanged, x=1 re-oriented, x=2 another member
    // kind, x=3 no longer a member.
    struct chunk_t {
        // One word per cell along x. The block sits in the low 16 bits and the orientation starts
        // at bit 24, so 1 | (4 << 24) is block 1 with orientation 4.
        uint64_t words[4];
    } loaded{{1, 1 | (4ull << 24), 2, 42}};
    // The reader is expected to be asked for member cells, which all have y = z = 0 and x from 0
    // to 3. That also keeps lx inside the four words.
    member_chunk_cells_t cells{0, 0, 0, &loaded, [](const void *c, int32_t lx, int32_t ly, int32_t lz) -> uint64_t {
                                   EXPECT_EQ(ly, 0);
                                   EXPECT_EQ(lz, 0);
                                   return ((const chunk_t *)c)->words[lx];
                               }};
    std::vector<int32_t> left;
    EXPECT_TRUE(member_net_chunk_validate(
        store, &cells, [](void *user, const member_view_t *m) { ((std::vector<int32_t> *)user)->push_back(m->x); },
        &left));
    // Cell 2 counts as a leaver because its old member was replaced by another kind, though the
    // cell still holds a member afterwards.
    EXPECT_EQ(left, (std::vector<int32_t>{3, 2})) << "last to first, not for a pure re-orientation";
    member_view_t view;
    ASSERT_TRUE(member_net_find(store, 1, 0, 0, &view));
    EXPECT_EQ(view.orientation, 4);
    ASSERT_TRUE(member_net_find(store, 2, 0, 0, &view));
    EXPECT_EQ(view.block, 2);
    EXPECT_FALSE(member_net_find(store, 3, 0, 0, nullptr));
    EXPECT_FALSE(member_net_chunk_validate(store, &cells, nullptr, nullptr)) << "a second walk finds nothing";

    // Every member gone: the walk ends with the record.
    loaded = {{0, 0, 0, 0}};
    // cells keeps the address of loaded, so the zeroed words are seen without building a new
    // description. The three remaining members go, and their chunk record with them.
    EXPECT_TRUE(member_net_chunk_validate(store, &cells, nullptr, nullptr));
    int32_t *positions = nullptr;
    EXPECT_EQ(member_net_chunk_positions(store, &positions), 0u);
}

TEST_F(MemberNet, SaveLoadSaveIsByteIdentical)
{
    ASSERT_TRUE(put(1, 2, 3, 1, 5));
    // Cell -70 lies in chunk -2, giving the section a negative chunk coordinate. The other two
    // members share chunk 0, which is why the size below counts two chunks.
    ASSERT_TRUE(put(-70, 2, 3, 2, 23));
    ASSERT_TRUE(put(63, 63, 63, 3, 0));
    set_value(1, 2, 3, 0x01020304);
    set_value(63, 63, 63, 9);
    EXPECT_TRUE(member_net_dirty_take(store));
    EXPECT_FALSE(member_net_dirty_take(store));
    std::vector<uint8_t> first = save();
    EXPECT_EQ(first.size(), member_net_serialized_bound(store));
    // 6 + 32 + 33 = 71 bytes: each member takes 7 bytes of its own plus the 4 saved payload bytes.
    EXPECT_EQ(first.size(), 6u + 2 * 16 + 3 * (7 + 4));
    EXPECT_EQ(first[0], 7);
    EXPECT_EQ(first[1], 21);

    member_net_ops_t o = ops();
    member_net_t *copy = member_net_create(&o);
    net_buffer_t r = net_buffer_reader(first.data(), first.size());
    ASSERT_TRUE(member_net_deserialize(copy, &r, 21));
    EXPECT_FALSE(member_net_dirty_take(copy)) << "a read clears the save flag";
    EXPECT_TRUE(member_net_solve(copy, &kind)) << "a read leaves the networks to build";
    // save() and value_at() work on the fixture's store, so the loaded one takes its place. copy
    // then holds the original, which is destroyed below, and TearDown takes care of the loaded
    // one.
    std::swap(store, copy);
    // The bytes match although _read fills the unsaved half with the version, because _write
    // leaves that half out.
    EXPECT_EQ(save(), first);
    EXPECT_EQ(value_at(1, 2, 3), 0x01020304u);
    member_net_destroy(copy);
}

TEST_F(MemberNet, EmptyStoreWritesSixBytes)
{
    std::vector<uint8_t> bytes = save(21);
    // The kind's version, the caller's version and a four-byte chunk count of zero.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{7, 21, 0, 0, 0, 0}));
}

// A hand-written section: one chunk at (0, 0, 0) with the given members.
std::vector<uint8_t> _section(uint8_t version, uint8_t caller,
                              std::vector<std::tuple<uint32_t, uint16_t, uint8_t, uint32_t>> members)
{
    // A 6-byte header, 16 bytes for the chunk's three coordinates and member count, and 11 per
    // member: cell 4, block 2, orientation 1 and value 4.
    std::vector<uint8_t> bytes(6 + 16 + members.size() * 11);
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    net_buffer_write_u8(&w, version);
    net_buffer_write_u8(&w, caller);
    net_buffer_write_u32(&w, 1);
    for (int i = 0; i < 3; i++)
        net_buffer_write_u32(&w, 0);
    net_buffer_write_u32(&w, (uint32_t)members.size());
    for (auto &[cell, block, orientation, value] : members) {
        net_buffer_write_u32(&w, cell);
        net_buffer_write_u16(&w, block);
        net_buffer_write_u8(&w, orientation);
        net_buffer_write_u32(&w, value);
    }
    return bytes;
}

// A wrong version on either side refuses the whole section, whereas a single bad member is dropped
// and the load still succeeds.
TEST_F(MemberNet, LoadRefusesOtherVersionsAndSkipsBadMembers)
{
    struct case_t {
        const char *what;
        uint8_t version, caller;
        bool ok;
        std::vector<int32_t> kept_x; // members kept, by x (y = z = 0)
    } cases[] = {
        {"another kind version", 8, 21, false, {}},
        {"another caller version", 7, 20, false, {}},
        {"bad members skipped", 7, 21, true, {1, 4}},
    };
    for (const case_t &c : cases) {
        member_net_destroy(store);
        member_net_ops_t o = ops();
        store = member_net_create(&o);
        // A chunk has 64 * 64 * 64 = 0x40000 cells, so 0x40000 is the first index out of range.
        // Orientation 23 in the last member is the highest accepted, one below the refused 24.
        std::vector<uint8_t> bytes = _section(c.version, c.caller,
                                              {{1, 1, 0, 11},
                                               {2, 1, 24, 12},       // orientation 24
                                               {0x40000, 1, 0, 13}, // cell out of range
                                               {3, 42, 0, 14},      // no longer a member kind
                                               {4, 1, 23, 15}});
        net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
        EXPECT_EQ(member_net_deserialize(store, &r, 21), c.ok) << c.what;
        std::vector<int32_t> kept;
        member_net_each(
            store, [](void *user, const member_view_t *m, void *, uint32_t, float) {
                ((std::vector<int32_t> *)user)->push_back(m->x);
            },
            &kept);
        EXPECT_EQ(kept, c.kept_x) << c.what;
    }
    // Looks at the store of the last case. A skipped member's payload must still be consumed, or
    // the value read for x = 4 would come from the wrong bytes.
    EXPECT_EQ(value_at(4, 0, 0), 15u) << "members after the skipped ones keep their payloads";
}

// The first and last cells members may take on one axis.
constexpr int32_t kLowCell = MEMBER_NET_CHUNK_MIN * 64;
// A chunk spans 64 cells, so its last one lies 63 past its first.
constexpr int32_t kHighCell = MEMBER_NET_CHUNK_MAX * 64 + 63;

// Every refused cell must fail in both calls: the update adds nothing and the lookup finds
// nothing. The extreme integers check that working out the chunk copes with the full range of
// int32_t.
TEST_F(MemberNet, CellsBeyondTheChunkRangeTakeNoMember)
{
    struct case_t {
        int32_t x, y, z;
        bool kept;
    } cases[] = {
        {kLowCell, 0, 0, true},       {kHighCell, 0, 0, true},      {0, kLowCell, 0, true},
        {0, 0, kHighCell, true},      {kLowCell - 1, 0, 0, false},  {kHighCell + 1, 0, 0, false},
        {0, INT32_MIN, 0, false},     {0, 0, INT32_MAX, false},     {INT32_MIN, INT32_MAX, 0, false},
    };
    for (const case_t &c : cases) {
        EXPECT_EQ(put(c.x, c.y, c.z), c.kept) << c.x << ", " << c.y << ", " << c.z;
        EXPECT_EQ(member_net_find(store, c.x, c.y, c.z, nullptr), c.kept) << c.x << ", " << c.y << ", " << c.z;
    }
}

// A section of one-member chunks: (cx, cy, cz, cell, value) each.
std::vector<uint8_t> _chunks_section(std::vector<std::tuple<int32_t, int32_t, int32_t, uint32_t, uint32_t>> chunks)
{
    // Each chunk takes its 16-byte header and a single 11-byte member, 27 bytes in all.
    std::vector<uint8_t> bytes(6 + chunks.size() * (16 + 11));
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    net_buffer_write_u8(&w, 7);
    net_buffer_write_u8(&w, 21);
    net_buffer_write_u32(&w, (uint32_t)chunks.size());
    for (auto &[cx, cy, cz, cell, value] : chunks) {
        // Negative coordinates are written as their two's complement bit pattern, which the reader
        // turns back into a signed value.
        net_buffer_write_u32(&w, (uint32_t)cx);
        net_buffer_write_u32(&w, (uint32_t)cy);
        net_buffer_write_u32(&w, (uint32_t)cz);
        net_buffer_write_u32(&w, 1);
        net_buffer_write_u32(&w, cell);
        net_buffer_write_u16(&w, 1);
        net_buffer_write_u8(&w, 0);
        net_buffer_write_u32(&w, value);
    }
    return bytes;
}

TEST_F(MemberNet, LoadKeepsBothEndsOfTheChunkRangeAndNeverLinksAcrossTheWorldEdge)
{
    // Members on the outer faces of the outermost chunks on each side, and
    // chunks one further out, whose cells would be x = -2^31 and 2^31 - 1.
    const int32_t lo = MEMBER_NET_CHUNK_MIN, hi = MEMBER_NET_CHUNK_MAX;
    // A cell index packs x in the low six bits, z in the next six and y above them. So 63 << 6 is
    // the cell with z = 63, and 63 << 12 the one with y = 63.
    std::vector<uint8_t> bytes = _chunks_section({
        {lo - 1, 0, 0, 63, 1},        // x = -2^31 + 63: beyond the range
        {lo - 1, 0, 0, 0, 2},         // x = -2^31
        {lo, 0, 0, 0, 3},             // x = kLowCell
        {hi, 0, 0, 63, 4},            // x = kHighCell
        {hi + 1, 0, 0, 63, 5},        // x = 2^31 - 1
        {0, lo, 0, 0, 6},             // y = kLowCell, reaching down past the edge
        {0, 0, hi, 63 << 6, 7},       // z = kHighCell, reaching out past the edge
        {0, hi + 1, 0, 63 << 12, 8},  // y = 2^31 - 1
        {INT32_MIN, 0, 0, 0, 9},
    });
    net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
    ASSERT_TRUE(member_net_deserialize(store, &r, 21));
    std::vector<std::tuple<int32_t, int32_t, int32_t>> kept;
    member_net_each(
        store, [](void *user, const member_view_t *m, void *, uint32_t, float) {
            ((std::vector<std::tuple<int32_t, int32_t, int32_t>> *)user)->emplace_back(m->x, m->y, m->z);
        },
        &kept);
    // The five chunks beyond the range are skipped without failing the load, and the kept members
    // come out in section order.
    EXPECT_EQ(kept, (std::vector<std::tuple<int32_t, int32_t, int32_t>>{
                        {kLowCell, 0, 0}, {kHighCell, 0, 0}, {0, kLowCell, 0}, {0, 0, kHighCell}}));

    // Every member reaches past the edge of the range; none links to another.
    ASSERT_TRUE(put(kLowCell + 1, 0, 0));
    // Gives each end of the x axis a network of two. If the ends were joined by wrapping around,
    // there would be three networks rather than four, and one of them would have four members.
    ASSERT_TRUE(put(kHighCell - 1, 0, 0));
    EXPECT_TRUE(member_net_solve(store, &kind));
    EXPECT_EQ(member_net_network_count(store), 4u);
    uint32_t low = 0, high = 0;
    ASSERT_NE(net_at(kLowCell, 0, 0, nullptr, &low), nullptr);
    ASSERT_NE(net_at(kHighCell, 0, 0, nullptr, &high), nullptr);
    EXPECT_NE(low, high) << "the two ends of the world are not neighbours";
    EXPECT_EQ(net_at(kLowCell, 0, 0)->members, 2u);
    EXPECT_EQ(net_at(kHighCell, 0, 0)->members, 2u);
    EXPECT_EQ(net_at(0, kLowCell, 0)->members, 1u);
    EXPECT_EQ(net_at(0, 0, kHighCell)->members, 1u);
}

// A section loads when its version lies between the oldest one declared and the current 7. With 5
// as the oldest, 5 to 7 pass while 4 and 8 fail; an oldest of 0 accepts the current version alone.
TEST_F(MemberNet, OlderVersionsTheKindStillReadsAreHandedToItsReader)
{
    struct case_t {
        uint8_t oldest, version;
        bool ok;
    } cases[] = {
        {5, 7, true}, {5, 6, true}, {5, 5, true}, {5, 4, false}, {5, 8, false}, {0, 6, false}, {0, 7, true},
    };
    for (const case_t &c : cases) {
        member_net_destroy(store);
        member_net_ops_t o = ops();
        o.oldest_save_version = c.oldest;
        store = member_net_create(&o);
        std::vector<uint8_t> bytes = _section(c.version, 21, {{1, 1, 0, 11}});
        net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
        std::string what = "oldest " + std::to_string(c.oldest) + ", section " + std::to_string(c.version);
        EXPECT_EQ(member_net_deserialize(store, &r, 21), c.ok) << what;
        member_view_t view;
        // A refused section must leave nothing behind, so the member is present exactly when the
        // load succeeded.
        ASSERT_EQ(member_net_find(store, 1, 0, 0, &view), c.ok) << what;
        if (!c.ok)
            continue;
        uint32_t from;
        memcpy(&from, (uint8_t *)view.payload + 4, 4);
        // _read stored the version it was given in the second half of the payload, which shows
        // that the kind's reader sees the section's version and not the current one.
        EXPECT_EQ(from, c.version) << what;
    }
}

TEST_F(MemberNet, TruncatedLoadKeepsWhatCameBeforeTheBreak)
{
    std::vector<uint8_t> bytes = _section(7, 21, {{1, 1, 0, 11}, {2, 1, 0, 12}});
    // Cuts the 44 bytes to 42, leaving the second member with two of its four payload bytes. Its
    // cell and block are readable, yet it must not appear in the store.
    bytes.resize(bytes.size() - 2);
    net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
    EXPECT_FALSE(member_net_deserialize(store, &r, 21));
    // A failed load does not roll back, so a caller who gets false may still find members that
    // were read before the break.
    EXPECT_EQ(value_at(1, 0, 0), 11u);
    EXPECT_FALSE(member_net_find(store, 2, 0, 0, nullptr));
}

// A load merges into the store cell by cell. Cell 9 shares a chunk with the loaded member but is
// not named in the section, so it stays, while the value 3 at cell 1 gives way to 11.
TEST_F(MemberNet, LoadAddsToWhatTheStoreHolds)
{
    ASSERT_TRUE(put(1, 0, 0));
    set_value(1, 0, 0, 3);
    ASSERT_TRUE(put(9, 0, 0));
    std::vector<uint8_t> bytes = _section(7, 21, {{1, 2, 0, 11}});
    net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
    ASSERT_TRUE(member_net_deserialize(store, &r, 21));
    member_view_t view;
    ASSERT_TRUE(member_net_find(store, 1, 0, 0, &view));
    EXPECT_EQ(view.block, 2) << "the loaded member replaces the one at its cell";
    EXPECT_EQ(value_at(1, 0, 0), 11u);
    EXPECT_TRUE(member_net_find(store, 9, 0, 0, nullptr));
}

} // namespace
