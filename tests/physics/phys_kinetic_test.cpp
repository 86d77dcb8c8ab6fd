// Kinetic slots: reading cells into slots, counting, density sorting, adding
// and taking, writing back through the matter runs, the transfer wake tiers
// and the flow report.
#include "physics/phys_kinetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "content/blocks.h"
#include "physics/phys_runs.h"
#include "world/chunk_cells.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Runs during static initialisation, before main can call RUN_ALL_TESTS. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may free the pointer. The variable
// exists only to force the registration call.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Three parallel arrays in which index i describes one slot, bottom first. The zero initialisers
// matter: id 0 marks an unused slot, so a shorter list of runs leaves a properly ended set behind
// it.
struct slots_t {
    uint16_t ids[PHYS_SLOTS] = {};
    uint8_t phases[PHYS_SLOTS] = {};
    uint16_t amounts[PHYS_SLOTS] = {};
    slots_t() = default;
    // Copies the runs in order, taking a run's thickness as the slot's amount. The index goes
    // straight into the arrays, so a list may hold at most PHYS_SLOTS runs.
    slots_t(std::initializer_list<phys_run_t> runs)
    {
        uint32_t i = 0;
        for (const phys_run_t &r : runs) {
            ids[i] = r.matter;
            phases[i] = r.phase;
            amounts[i] = r.thickness;
            i++;
        }
    }
    // Copies just the filled slots, as counted by phys_slots_matter. Comparing the result with an
    // expected vector therefore checks the number of slots and their order at once.
    std::vector<uint16_t> order() const { return std::vector<uint16_t>(ids, ids + phys_slots_matter(ids)); }
};

// Gives each test a fresh store with the one chunk (0,0,0). The helpers work on the row of cells
// at y 0, z 0, so a test picks a cell by x alone and can use neighbouring x values as independent
// cases.
class PhysKinetic : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    physics_params_t params{};
    uint16_t oil = 0; // a liquid lighter than water
    void SetUp() override
    {
        // The block has to be written before the base SetUp, which loads the content; its id can
        // be looked up only afterwards. At density 800 it sorts above water.
        content.write("base/blocks/oil.json",
                      R"({"properties": {"density": {"liquid": 800}, "heat_capacity": 2000,
                          "melting_point": 200, "boiling_point": 600}})");
        world_content_test_t::SetUp();
        oil = blocks_id_get("base:oil");
        ASSERT_NE(oil, 0);
        store = chunk_store_create();
        // With a single chunk loaded, coordinates such as x -100 or y 500 stand for unloaded cells
        // in the tests below.
        ASSERT_NE(chunk_store_put(store, chunk_create(0, 0, 0)), nullptr);
        physics_params_from_dimension(nullptr, &params);
        // The medium decides which gas counts as empty room rather than matter, so it is fixed to
        // air here and does not hang on the defaults.
        params.medium = content.ids.air;
    }
    void TearDown() override
    {
        // The store goes before the base class takes down the content that its cells refer to by
        // id.
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    slots_t read(int32_t x)
    {
        // Starts from zeroed arrays, so a value found beyond the filled slots must have been
        // written by the call itself.
        slots_t s;
        phys_cell_to_slots(store, &params, x, 0, 0, s.ids, s.phases, s.amounts);
        return s;
    }
    void put(int32_t x, std::vector<phys_run_t> runs)
    {
        // A failed ASSERT leaves only this helper, not the calling test, which would go on with
        // the cell unwritten.
        ASSERT_TRUE(phys_cell_write_runs(store, &params, x, 0, 0, runs.data(), (uint32_t)runs.size()));
    }
};

TEST_F(PhysKinetic, ReadingMergesNeighboursOfOneMatterAndLeavesTheMediumOut)
{
    const uint16_t water = content.ids.water, sand = content.ids.sand, air = content.ids.air;
    // Write the strata directly so that the two water runs stay apart in storage.
    chunk_store_block_set(store, 0, 0, 0, block_word_make(water, 0, 0, 1, 100));
    // A stratum gives the height of its top, not its thickness. Water to 100 and water to 150 are
    // runs of 100 and 50, which reading joins into one slot of 150.
    chunk_stratum_t two[] = {{water, 150, 1}};
    ASSERT_TRUE(chunk_store_strata_set(store, 0, 0, 0, two, 1));
    chunk_store_block_set(store, 1, 0, 0, block_word_make(water, 0, 0, 1, 100));
    // The tops 100, 150, 200 and 256 give 100 water, 50 sand, 50 water and 56 air. The two waters
    // stay apart because sand lies between them, and the air, being the medium as a gas, gets no
    // slot.
    chunk_stratum_t three[] = {{sand, 150, 0}, {water, 200, 1}, {air, 256, 2}};
    ASSERT_TRUE(chunk_store_strata_set(store, 1, 0, 0, three, 3));
    // The medium's id as a liquid is matter like any other.
    put(2, {{air, 64, 1}});
    chunk_store_block_set(store, 3, 0, 0, phys_empty_state(&params));
    const struct {
        int32_t x;
        std::vector<uint16_t> ids, amounts;
    } cases[] = {
        {0, {water}, {150}},
        {1, {water, sand, water}, {100, 50, 50}},
        {2, {air}, {64}},
        {3, {}, {}},
        {0 - 100, {}, {}}, // unloaded
    };
    for (const auto &c : cases) {
        slots_t s = read(c.x);
        EXPECT_EQ(s.order(), c.ids) << c.x;
        for (size_t i = 0; i < c.amounts.size(); i++)
            EXPECT_EQ(s.amounts[i], c.amounts[i]) << c.x << " slot " << i;
        // Slots past the expected ones must be zero in all three arrays, not just in the id, since
        // a stale phase or amount would come to life when an id is put there later.
        for (uint32_t i = (uint32_t)c.ids.size(); i < PHYS_SLOTS; i++)
            EXPECT_TRUE(s.ids[i] == 0 && s.phases[i] == 0 && s.amounts[i] == 0) << c.x << " slot " << i;
    }
    slots_t s;
    // The 9 is planted so that the call has something to clear: with a null store the slots must
    // come back empty, not untouched.
    s.ids[0] = 9;
    phys_cell_to_slots(nullptr, &params, 0, 0, 0, s.ids, s.phases, s.amounts);
    EXPECT_EQ(s.ids[0], 0);
}

// The sort is stable and works in place. Solids sink below the fluids but keep their order among
// themselves whatever their densities, while fluids are ordered by falling density. The result
// tells whether a slot changed place, so an already sorted set returns false.
TEST_F(PhysKinetic, SortingPutsSolidsDownThenFluidsByFallingDensity)
{
    const uint16_t water = content.ids.water, stone = content.ids.stone, sand = content.ids.sand,
                   flue = content.ids.flue_gas;
    const struct {
        const char *what;
        slots_t in;
        std::vector<uint16_t> out;
        bool moved;
    } cases[] = {
        {"[A, B, C]", slots_t{{water, 10, 1}, {stone, 20, 0}, {oil, 30, 1}}, {stone, water, oil}, true},
        {"[B, A, C] again", slots_t{{stone, 20, 0}, {water, 10, 1}, {oil, 30, 1}}, {stone, water, oil}, false},
        {"gas over liquid", slots_t{{flue, 10, 2}, {water, 10, 1}}, {water, flue}, true},
        {"solids keep their order", slots_t{{water, 5, 1}, {sand, 5, 0}, {oil, 5, 1}, {stone, 5, 0}},
         {sand, stone, water, oil}, true},
        {"light liquid under heavy", slots_t{{oil, 5, 1}, {water, 5, 1}}, {water, oil}, true},
        {"equal densities keep order", slots_t{{water, 5, 1}, {water, 7, 1}}, {water, water}, false},
        {"one slot", slots_t{{oil, 5, 1}}, {oil}, false},
    };
    for (const auto &c : cases) {
        // Sorting overwrites its input, and the table is const, so each case works on a copy.
        slots_t s = c.in;
        EXPECT_EQ(phys_sort_slots(s.ids, s.phases, s.amounts), c.moved) << c.what;
        EXPECT_EQ(s.order(), c.out) << c.what;
    }
    // Amounts and phases travel with their ids.
    slots_t s{{water, 10, 1}, {stone, 20, 0}, {oil, 30, 1}};
    phys_sort_slots(s.ids, s.phases, s.amounts);
    // Stone moved from slot 1 to slot 0 and must have brought its 20 units and solid phase; oil
    // was last already and keeps its 30.
    EXPECT_EQ(s.amounts[0], 20);
    EXPECT_EQ(s.phases[0], 0);
    EXPECT_EQ(s.amounts[2], 30);
    // The equal-density case: the two amounts keep their places.
    slots_t e{{water, 5, 1}, {water, 7, 1}};
    phys_sort_slots(e.ids, e.phases, e.amounts);
    // Both ids are water, so the id order cannot show a swap. The amounts 5 and 7 can.
    EXPECT_EQ(e.amounts[0], 5);
    // A matter without a definition has density 0 and floats to the top.
    slots_t u{{999, 5, 1}, {water, 5, 1}};
    // Water moves below the unknown id 999, so the sort reports a move. An id without a definition
    // must not stop the sort.
    EXPECT_TRUE(phys_sort_slots(u.ids, u.phases, u.amounts));
    EXPECT_EQ(u.ids[1], 999);
}

// Checks the helpers that summarise a set: the number of filled slots, the index of the topmost
// one, the sum of all amounts, and the sum without gas.
TEST_F(PhysKinetic, CountingAndSums)
{
    const uint16_t water = content.ids.water, flue = content.ids.flue_gas;
    slots_t empty;
    EXPECT_EQ(phys_slots_matter(empty.ids), 0u);
    // There is no top slot in an empty set, so the index is -1. Callers have to test for it before
    // using the result as an array index.
    EXPECT_EQ(phys_slots_exposed(empty.ids), -1);
    slots_t full;
    for (uint32_t i = 0; i < PHYS_SLOTS; i++) {
        // Alternates gas in the even slots with liquid in the odd ones, 10 units each, so that the
        // sums with and without gas differ.
        full.ids[i] = (uint16_t)(i % 2 ? water : flue);
        full.phases[i] = i % 2 ? 1 : 2;
        full.amounts[i] = 10;
    }
    // All 16 slots are in use and no zero id ends the set, so the count has to stop at the array's
    // end.
    EXPECT_EQ(phys_slots_matter(full.ids), 16u);
    EXPECT_EQ(phys_slots_exposed(full.ids), 15);
    EXPECT_EQ(phys_slots_fill(full.ids, full.amounts), 160u);
    // Only the 8 water slots count towards the surface, 8 x 10 = 80, against a fill of 16 x 10 =
    // 160.
    EXPECT_EQ(phys_slots_surface(full.ids, full.phases, full.amounts), 80u);
    slots_t some{{water, 100, 1}, {flue, 30, 2}};
    EXPECT_EQ(phys_slots_fill(some.ids, some.amounts), 130u);
    EXPECT_EQ(phys_slots_surface(some.ids, some.phases, some.amounts), 100u);
}

// Adding looks for the first slot with the same id and phase, and opens a new one at the end if
// there is none. Taking lowers an amount and closes the gap when a slot runs empty, so the filled
// slots stay contiguous.
TEST_F(PhysKinetic, AddingAndTaking)
{
    const uint16_t A = content.ids.water, B = content.ids.sand, C = oil;
    slots_t s{{A, 10, 1}, {B, 20, 0}, {C, 30, 1}};
    EXPECT_TRUE(phys_slots_add(s.ids, s.phases, s.amounts, A, 1, 5));
    EXPECT_EQ(s.amounts[0], 15);
    EXPECT_TRUE(phys_slots_add(s.ids, s.phases, s.amounts, A, 0, 5)) << "ice is another slot";
    EXPECT_EQ(s.order(), (std::vector<uint16_t>{A, B, C, A}));
    // Adding nothing succeeds and changes nothing, so a caller need not special-case a zero
    // amount.
    EXPECT_TRUE(phys_slots_add(s.ids, s.phases, s.amounts, B, 0, 0));
    EXPECT_EQ(s.amounts[1], 20);
    // An amount that would not fit the slot's counter is refused, not wrapped.
    EXPECT_FALSE(phys_slots_add(s.ids, s.phases, s.amounts, C, 1, 65535));
    // A 16-bit counter would have wrapped to 29 here, as 30 + 65535 = 65565 and 65565 - 65536 =
    // 29, and lost nearly all the mass.
    EXPECT_EQ(s.amounts[2], 30);

    // Emptying slot 0 of [A, B, C] leaves [B, C] and a cleared third place.
    slots_t t{{A, 10, 1}, {B, 20, 0}, {C, 30, 1}};
    phys_slots_take(t.ids, t.phases, t.amounts, 0, 10);
    EXPECT_EQ(t.order(), (std::vector<uint16_t>{B, C}));
    EXPECT_EQ(t.phases[0], 0);
    EXPECT_EQ(t.amounts[0], 20);
    EXPECT_EQ(t.amounts[1], 30);
    EXPECT_TRUE(t.ids[2] == 0 && t.phases[2] == 0 && t.amounts[2] == 0);
    phys_slots_take(t.ids, t.phases, t.amounts, 1, 12);
    // Only part of the 30 units was taken, so the slot keeps its place with 30 - 12 = 18.
    EXPECT_EQ(t.amounts[1], 18);
    phys_slots_take(t.ids, t.phases, t.amounts, 5, 1); // not a filled slot
    EXPECT_EQ(t.order(), (std::vector<uint16_t>{B, C}));

    // A full set takes no new matter.
    slots_t full;
    for (uint16_t i = 0; i < PHYS_SLOTS; i++) {
        // The set fills up with solid B in even slots and liquid A in odd ones, one unit each,
        // leaving no free slot but several slots that match A.
        full.ids[i] = (uint16_t)(i % 2 ? A : B);
        full.phases[i] = i % 2 ? 1 : 0;
        full.amounts[i] = 1;
    }
    slots_t before = full;
    // C matches no slot and there is no room to open one, so the add must fail and leave the set
    // as it was.
    EXPECT_FALSE(phys_slots_add(full.ids, full.phases, full.amounts, C, 1, 3));
    EXPECT_EQ(full.order(), before.order());
    EXPECT_TRUE(phys_slots_add(full.ids, full.phases, full.amounts, A, 1, 3)) << "the first match takes it";
    // The first liquid A is in slot 1, so that is the one that grows, 1 + 3 = 4. Fullness bars a
    // new slot, not more of a matter already there.
    EXPECT_EQ(full.amounts[1], 4);
}

// A return of false can mean two things, that the cell already held this content or that the write
// was refused. The test tells them apart by reading the cell again.
TEST_F(PhysKinetic, WritingSlotsBack)
{
    const uint16_t water = content.ids.water, stone = content.ids.stone;
    slots_t s{{stone, 128, 0}, {water, 64, 1}};
    EXPECT_TRUE(phys_slots_to_cell(store, &params, 0, 0, 0, s.ids, s.phases, s.amounts));
    slots_t back = read(0);
    // The slots fill 192 of the 256 units. The medium that takes up the rest must not come back as
    // a slot.
    EXPECT_EQ(back.order(), s.order());
    EXPECT_EQ(back.amounts[1], 64);
    EXPECT_FALSE(phys_slots_to_cell(store, &params, 0, 0, 0, s.ids, s.phases, s.amounts)) << "nothing changed";
    slots_t over{{stone, 200, 0}, {water, 100, 1}};
    // 200 + 100 = 300 units exceed the 256 a cell can hold, so the whole write is refused rather
    // than trimmed.
    EXPECT_FALSE(phys_slots_to_cell(store, &params, 0, 0, 0, over.ids, over.phases, over.amounts));
    EXPECT_EQ(read(0).amounts[0], 128) << "a refused write keeps the cell";
    slots_t none;
    EXPECT_TRUE(phys_slots_to_cell(store, &params, 0, 0, 0, none.ids, none.phases, none.amounts));
    // Writing an empty set must leave exactly the medium's empty state, since other code compares
    // block words to recognise an empty cell.
    EXPECT_EQ(chunk_store_block_get(store, 0, 0, 0), phys_empty_state(&params));
}

// The expected tiers are sums of bits: 1 for motion, 2 for heat and 8 for gas. Liquid wakes motion
// and gas wakes the gas tier. Heat joins when the temperature offset is large enough, or when the
// ambient temperature does not suit the phase, as with water at 250 K or steam at 288.15 K.
TEST_F(PhysKinetic, TransferWakeTiers)
{
    const uint16_t water = content.ids.water, flue = content.ids.flue_gas;
    const struct {
        const char *what;
        uint16_t id;
        uint8_t phase;
        float delta;
        float ambient; // K
        uint8_t tiers;
        float stored;
    } cases[] = {
        {"liquid, +0.1 K", water, 1, 0.1f, 288.15f, 1, 0.1f},
        {"liquid, +0.3 K", water, 1, 0.3f, 288.15f, 3, 0.3f},
        {"liquid, -0.3 K", water, 1, -0.3f, 288.15f, 3, -0.3f},
        {"gas", flue, 2, 0.0f, 288.15f, 8, 0.0f},
        {"hot gas", flue, 2, 5.0f, 288.15f, 10, 5.0f},
        {"water into frost", water, 1, 0.0f, 250.0f, 3, 0.0f},
        {"steam into a cool cell", water, 2, 0.2f, 288.15f, 10, 0.2f},
        {"not a number", water, 1, NAN, 288.15f, 1, 0.0f},
        {"infinite", water, 1, INFINITY, 288.15f, 1, 0.0f},
    };
    int32_t x = 0;
    for (const auto &c : cases) {
        // The ambient temperature is set for each case because the same matter and offset can wake
        // different tiers: water at offset 0 gives 3 at 250 K.
        params.temperature = c.ambient;
        ASSERT_TRUE(phys_transfer_wake(store, &params, x, 0, 0, c.id, c.phase, c.delta)) << c.what;
        chunk_dynamics_t d{};
        ASSERT_TRUE(chunk_store_dynamics_get(store, x, 0, 0, &d)) << c.what;
        EXPECT_EQ(d.tiers, c.tiers) << c.what;
        // The stored offset must be finite. NaN and infinity are stored as 0 and do not wake the
        // heat tier, so one bad value cannot spread through later mixing.
        EXPECT_FLOAT_EQ(d.delta, c.stored) << c.what;
        EXPECT_EQ(d.kept, 0.0f) << c.what;
        // Each case gets a cell of its own, so tiers and heat woken by one case cannot add to the
        // next.
        x++;
    }
    EXPECT_FALSE(phys_transfer_wake(store, &params, 0, 500, 0, water, 1, 0.0f)) << "unloaded";
    EXPECT_FALSE(phys_transfer_wake(nullptr, &params, 0, 0, 0, water, 1, 0.0f));
}

struct flow_call_t {
    int32_t x, y, z;
    float vx, vz;
};

static void _on_flow(void *user, int32_t x, int32_t y, int32_t z, float vx, float vz)
{
    // The user pointer must be the address of a vector of flow_call_t, as the cast is unchecked;
    // the test sets flow_user to match.
    static_cast<std::vector<flow_call_t> *>(user)->push_back({x, y, z, vx, vz});
}

// The speed is the volume crossing the face over depth and time, held to the wave speed
// sqrt(gravity x depth) and then halved. One report goes to each of the two cells that share the
// face. No store is needed, hence a plain TEST.
TEST(PhysKineticFlow, FlowReportIsLimitedByTheWaveSpeedAndHalved)
{
    physics_params_t params{};
    physics_params_from_dimension(nullptr, &params);
    std::vector<flow_call_t> calls;
    params.on_flow = _on_flow;
    params.flow_user = &calls;
    // Time step and gravity are pinned because the expected speeds are worked out from them.
    params.dt = 0.1f;
    params.gravity = 9.81f;
    const float c = std::sqrt(9.81f) / 2.0f; // about 1.57
    // Face 3 is +x, 2 is -x, 5 is +z.
    phys_flow_report_face(&params, 4, 5, 6, 3, 256, 256, 256);
    // One full cell in 0.1 s at depth 1 would be 10 m/s, well over the wave speed of 3.13, so the
    // limit applies and half of it, 1.57, is reported to both cells.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NEAR(calls[0].vx, 1.566f, 1e-3);
    EXPECT_FLOAT_EQ(calls[0].vx, c);
    EXPECT_EQ(calls[0].vz, 0.0f);
    EXPECT_EQ(calls[0].x, 4);
    EXPECT_EQ(calls[1].x, 5);
    EXPECT_EQ(calls[1].y, 5);
    EXPECT_EQ(calls[1].z, 6);
    EXPECT_FLOAT_EQ(calls[1].vx, c);
    calls.clear();
    // A slow flow over a dry bed: depth held at 1/16 cell, v = 1/256/0.0625/0.1 = 0.625 (below
    // the wave speed 0.78), halved.
    phys_flow_report_face(&params, 0, 0, 0, 5, 1, 0, 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FLOAT_EQ(calls[0].vz, 0.3125f);
    // Face 5 leads to +z, so the second report belongs to the neighbour at z 1.
    EXPECT_EQ(calls[1].z, 1);
    calls.clear();
    // Toward -x with negative units: the signed speed turns back along the face.
    phys_flow_report_face(&params, 0, 0, 0, 2, -256, 256, 256);
    ASSERT_EQ(calls.size(), 2u);
    // Negative units through the -x face are matter coming in from -x, which is motion towards +x:
    // the two signs cancel and the speed is positive.
    EXPECT_FLOAT_EQ(calls[0].vx, c);
    EXPECT_EQ(calls[1].x, -1);
    calls.clear();
    // Nothing reported.
    const struct {
        const char *what;
        uint32_t face;
        int32_t units;
        float dt;
    } none[] = {{"down", 0, 256, 0.1f},   {"up", 1, 256, 0.1f},      {"no units", 3, 0, 0.1f},
                {"dt 0", 3, 256, 0.0f},    {"dt NaN", 3, 256, NAN},   {"below 0.05 m/s", 3, 1, 10.0f},
                {"bad face", 6, 256, 0.1f}};
    // The calls are not cleared between cases, so the list must stay empty throughout. In the slow
    // case, 1/256 cell over 10 s at depth 1 is about 0.0004 m/s, far below the 0.05 limit.
    for (const auto &n : none) {
        params.dt = n.dt;
        phys_flow_report_face(&params, 0, 0, 0, n.face, n.units, 256, 256);
        EXPECT_TRUE(calls.empty()) << n.what;
    }
    // Brings back the inputs that gave two reports at the start, so the silence that follows can
    // only come from the missing callback and then the missing params.
    params.dt = 0.1f;
    params.on_flow = nullptr;
    phys_flow_report_face(&params, 0, 0, 0, 3, 256, 256, 256);
    phys_flow_report_face(nullptr, 0, 0, 0, 3, 256, 256, 256);
    EXPECT_TRUE(calls.empty());
}

} // namespace
