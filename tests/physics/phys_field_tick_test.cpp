// Ambient heat field deposits and tick: which pool a deposit reaches, the
// exhaust deposit, brick statistics, the fade cut-off, the compensation of
// awake cells, neighbour activation and the heat balance of the tick.
#include "physics/phys_field_tick.h"

#include <gtest/gtest.h>

#include <cmath>

#include "content/blocks.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_temp.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"
#include "tests/support/world_content_fixture.h"

namespace {

// Exercises the ambient heat field from deposit to tick, with every expected figure worked out
// from capacities in J/K. A deposit joins a cell's brick of 16 x 16 x 16 cells to the field,
// counts the brick's statistics and adds energy to its air or matter pool; the tick then moves
// heat between pools and bricks, updates the offsets and drops bricks with too little heat. Tests
// often plant energies and capacities through edit and read the outcome through brick, which
// returns null once a brick is inactive. Pointers into a page are fetched again after such calls,
// because an edit may move the chunk to a new page. The last two tests compare the statistics with
// a slow count made cell by cell.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class PhysFieldTick : public world_content_test_t {
protected:
    chunk_store_t *store = nullptr;
    chunk_t *chunk = nullptr;
    physics_params_t air{};    // medium world, no sky, no convection
    physics_params_t vacuum{}; // no medium
    // Specific heat times density for one cubic metre: 1005 x 1.204 = 1210.02 J/K. A brick full of
    // air therefore holds 4096 times that, about 4.96e6 J/K.
    float c_air = 0.0f;        // J/K of one air cell
    void SetUp() override
    {
        world_content_test_t::SetUp();
        physics_params_from_dimension(nullptr, &air);
        air.medium = content.ids.air;
        // With the sky and convection terms at zero, heat stays where it was deposited. Tests that
        // want it to move copy these params and raise a coefficient.
        air.sky_radiation = 0.0f;
        air.sky_convective_coefficient = 0.0f;
        air.convective_coefficient = 0.0f;
        // Copied after the terms above are cleared, so the two worlds differ in the medium alone.
        vacuum = air;
        vacuum.medium = 0;
        store = chunk_store_create();
        ASSERT_NE(store, nullptr);
        c_air = 1005.0f * 1.204f;
    }
    void TearDown() override
    {
        chunk_store_destroy(store);
        world_content_test_t::TearDown();
    }
    // Leaves the member chunk pointing at the chunk loaded last. A test that loads several must
    // mind the order, since field_energy and the direct uses of chunk see that one only.
    void load(int32_t cx, int32_t cy, int32_t cz, bool with_air)
    {
        chunk_t *c = chunk_create(cx, cy, cz);
        if (with_air)
            chunk_void_fill(c, block_word_make(content.ids.air, 0, 0, PHYS_PHASE_GAS, 256));
        chunk = chunk_store_put(store, c);
        ASSERT_NE(chunk, nullptr);
    }
    // Returns null for a chunk that is not loaded, a chunk without a page and a brick whose active
    // bit is clear, so the tests also use it to ask whether a brick is in the field. It goes
    // through the read accessor and does not create a page.
    const chunk_field_brick_t *brick(int32_t x, int32_t y, int32_t z)
    {
        phys_field_locator_t loc;
        if (!_field_brick_at(store, x, y, z, &loc))
            return nullptr;
        const chunk_field_page_t *page = chunk_field_get(loc.chunk);
        if (!page || !((page->active_mask >> loc.brick) & 1))
            return nullptr;
        return &page->bricks[loc.brick];
    }
    // Unlike brick, this does not look at the active bit, so it also reaches the record a faded
    // brick leaves behind. It asks for an editable page, which may be a fresh copy if a snapshot
    // holds the current one.
    chunk_field_brick_t *edit(int32_t x, int32_t y, int32_t z)
    {
        phys_field_locator_t loc;
        if (!_field_brick_at(store, x, y, z, &loc))
            return nullptr;
        return &chunk_field_edit(loc.chunk)->bricks[loc.brick];
    }
    // The figures of a brick counted cell by cell through the plain per-cell reads.
    struct counted_t {
        // Indexed by pool, 0 for air and 1 for matter, like the last index of up and down below.
        // Kept in float because the result is compared exactly with float capacities.
        float cap[2] = {0.0f, 0.0f};
        double k_sum = 0.0;
        // In up and down the first index is the axis x, y or z. Those two count outer faces of the
        // brick whose cells on both sides are of the same kind; mixed counts inner faces between
        // different kinds.
        uint32_t matter = 0, mixed = 0, up[3][2] = {}, down[3][2] = {}, sky_air = 0, sky_matter = 0;
    };
    // Brick statistics of the brick at (bx, by, bz) against the cell-by-cell count.
    counted_t expect_stats_as_counted(int32_t bx, int32_t by, int32_t bz, const char *what)
    {
        counted_t n;
        phys_field_locator_t loc;
        EXPECT_TRUE(_field_brick_at(store, bx, by, bz, &loc)) << what;
        chunk_field_brick_t got{};
        // The statistics go into a local record, so the brick need not be active and the chunk's
        // page is left untouched.
        _field_stats(store, &air, &loc, &got);
        const int32_t axis[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        // The capacities are added up in float and compared without tolerance, so the order of the
        // cells matters: y outermost, x innermost. Another order could round differently and fail
        // although both counts are right.
        for (int32_t y = by; y < by + 16; y++)
            for (int32_t z = bz; z < bz + 16; z++)
                for (int32_t x = bx; x < bx + 16; x++) {
                    const uint32_t pool = phys_field_pool_of(store, x, y, z);
                    // A cell without matter adds no capacity or conductivity, yet it still belongs
                    // to a pool and takes part in the face counts further down.
                    if (!phys_cell_matterless(store, chunk_store_block_get(store, x, y, z), x, y, z)) {
                        phys_cell_heat_t h;
                        phys_cell_heat(store, &air, x, y, z, &h);
                        n.cap[pool] += h.capacity;
                        if (pool == PHYS_FIELD_POOL_MATTER) {
                            n.k_sum += h.bottom.conductivity;
                            n.matter++;
                        }
                    }
                    const int32_t at[3] = {x - bx, y - by, z - bz};
                    for (int a = 0; a < 3; a++) {
                        const int32_t *d = axis[a];
                        const uint32_t above = phys_field_pool_of(store, x + d[0], y + d[1], z + d[2]);
                        const uint32_t below = phys_field_pool_of(store, x - d[0], y - d[1], z - d[2]);
                        // Looking only toward the higher neighbour counts an inner face once. At
                        // position 15 the neighbour lies in the next brick, perhaps in another
                        // chunk, and the face goes to the up count if the kinds match.
                        if (at[a] < 15)
                            n.mixed += above != pool;
                        else
                            n.up[a][pool] += above == pool;
                        // The low outer faces have their own count. This is a separate test, not
                        // an else, as a cell at position 0 also has an inner face on its upper
                        // side.
                        if (at[a] == 0)
                            n.down[a][pool] += below == pool;
                    }
                }
        for (int32_t z = bz; z < bz + 16; z++)
            for (int32_t x = bx; x < bx + 16; x++) {
                // Openness is asked at the brick's top layer, so a closed column is skipped
                // entirely, whatever it holds lower down.
                if (!phys_sky_open(store, &air, x, by + 15, z))
                    continue;
                // A column can count for both pools. Air above a stone floor adds one to sky_air
                // for its top cell and one to sky_matter for the stone below; a column with stone
                // on top adds to sky_matter alone.
                bool top_air = phys_field_pool_of(store, x, by + 15, z) == PHYS_FIELD_POOL_AIR, any_matter = !top_air;
                for (int32_t y = by; y < by + 15; y++)
                    any_matter = any_matter || phys_field_pool_of(store, x, y, z) == PHYS_FIELD_POOL_MATTER;
                n.sky_air += top_air;
                n.sky_matter += any_matter;
            }
        EXPECT_EQ(got.cap_air, n.cap[0]) << what;
        EXPECT_EQ(got.cap_matter, n.cap[1]) << what;
        // The conductivity is a mean over the matter cells, summed in double and narrowed once at
        // the end. A brick without matter reports 0 instead of dividing by zero.
        EXPECT_EQ(got.conductivity, n.matter ? (float)(n.k_sum / n.matter) : 0.0f) << what;
        EXPECT_EQ(got.mixed_faces, n.mixed) << what;
        EXPECT_EQ(got.sky_air, n.sky_air) << what;
        EXPECT_EQ(got.sky_matter, n.sky_matter) << what;
        for (int a = 0; a < 3; a++)
            for (int k = 0; k < 2; k++) {
                EXPECT_EQ(got.up_faces[a][k], n.up[a][k]) << what << " axis " << a << " pool " << k;
                EXPECT_EQ(got.down_faces[a][k], n.down[a][k]) << what << " axis " << a << " pool " << k;
            }
        EXPECT_EQ(got.stats_valid, 1) << what;
        return n;
    }
    // Adds both pools of the active bricks in the chunk loaded last. What a faded brick still has
    // in its record is left out, and a chunk without a page gives 0.
    double field_energy()
    {
        double e = 0.0;
        const chunk_field_page_t *page = chunk_field_get(chunk);
        for (uint32_t b = 0; page && b < CHUNK_BRICKS; b++)
            if ((page->active_mask >> b) & 1)
                e += (double)page->bricks[b].energy_air + page->bricks[b].energy_matter;
        return e;
    }
};

TEST_F(PhysFieldTick, DepositsReachThePoolOfTheCellsKind)
{
    load(0, 0, 0, true);
    // Nothing for 0 J, and no page either.
    EXPECT_FALSE(phys_field_deposit(store, &air, 5, 5, 5, 0.0f));
    EXPECT_EQ(chunk_field_get(chunk), nullptr);
    // Outside the loaded chunks.
    EXPECT_FALSE(phys_field_deposit(store, &air, 500, 5, 5, 100.0f));
    // Air cells into the air pool; the brick holds 4096 air cells.
    ASSERT_TRUE(chunk_store_block_set(store, 2, 2, 2, block_word_make(content.ids.stone, 0, 0, 0, 256)));
    cell_gas_species_t steam{content.ids.water, 16}; // one cell of steam in place of air
    ASSERT_TRUE(chunk_store_gas_set(store, 7, 7, 7, &steam, 1));
    EXPECT_TRUE(phys_field_deposit(store, &air, 5, 5, 5, 8000.0f));
    const chunk_field_brick_t *b = brick(5, 5, 5);
    ASSERT_NE(b, nullptr);
    EXPECT_FLOAT_EQ(b->energy_air, 8000.0f);
    // 16 of 256 units is a sixteenth of a cell: 0.0625 x 4186 x 1000 = 261625 J/K, over two
    // hundred times an ordinary air cell, so the count has to see the gas record.
    float c_steam = 16.0f / 256.0f * 4186.0f * 1000.0f;
    // 4094 cells remain as plain air: 4096 less the stone and the steam cell. The tolerance of
    // about 495 J/K is smaller than one air cell, so a miscount by a single cell fails.
    EXPECT_NEAR(b->cap_air, 4094 * c_air + c_steam, 4095 * c_air * 1e-4f);
    // One stone cell: 790 x 2600 = 2054000 J/K, the whole of the matter pool.
    EXPECT_NEAR(b->cap_matter, 790.0f * 2600.0f, 1.0f);
    // The lone stone has air on its six sides, all inside the brick. The steam cell adds no mixed
    // face because it counts as air as well.
    EXPECT_EQ(b->mixed_faces, 6);
    EXPECT_FLOAT_EQ(b->conductivity, 2.5f);
    // The stone cell into the matter pool.
    EXPECT_TRUE(phys_field_deposit(store, &air, 2, 2, 2, 3000.0f));
    EXPECT_FLOAT_EQ(brick(2, 2, 2)->energy_matter, 3000.0f);
    // A brick deposit splits by capacity.
    float ea = b->energy_air, em = b->energy_matter, total = b->cap_air + b->cap_matter;
    EXPECT_TRUE(phys_field_deposit_brick(store, &air, 9, 9, 9, 1e6f));
    b = brick(9, 9, 9);
    // Air holds about 5.22e6 of the 7.27e6 J/K in total, so roughly 717 kJ of the 1 MJ goes to air
    // and 283 kJ to the stone.
    EXPECT_NEAR(b->energy_air - ea, 1e6f * b->cap_air / total, 1.0f);
    EXPECT_NEAR(b->energy_matter - em, 1e6f * b->cap_matter / total, 1.0f);
}

// A brick deposit, whatever state it finds the brick in, splits the energy by
// capacity, counts as an edit of the chunk and leaves a published snapshot's
// page as it was.
TEST_F(PhysFieldTick, BrickDepositsSplitByCapacityAndLeaveSnapshotsAlone)
{
    load(0, 0, 0, true);
    ASSERT_TRUE(chunk_store_block_set(store, 20, 3, 20, block_word_make(content.ids.stone, 0, 0, 0, 256)));
    enum { ACTIVE, INACTIVE, NO_CAPACITY };
    struct {
        const char *what;
        int state;
        bool published;
    } cases[] = {
        {"active brick", ACTIVE, false},
        {"active brick, page in a snapshot", ACTIVE, true},
        {"brick joining", INACTIVE, false},
        {"brick joining, page in a snapshot", INACTIVE, true},
        {"active brick without capacity", NO_CAPACITY, false},
        {"active brick without capacity, page in a snapshot", NO_CAPACITY, true},
    };
    for (const auto &c : cases) {
        // Drops the page of the previous case, so that a leftover energy or a cleared bit cannot
        // carry over.
        chunk_field_clear(chunk);
        const int32_t x = 21, y = 2, z = 19; // the brick holding the stone cell
        const uint32_t k = phys_field_brick_of(x & 63, y & 63, z & 63);
        // This first deposit makes the brick join with real statistics and some energy; the case
        // then bends that state into the one it wants to test.
        ASSERT_TRUE(phys_field_deposit_brick(store, &air, x, y, z, 500.0f)) << c.what;
        if (c.state == NO_CAPACITY) {
            chunk_field_brick_t *r = edit(x, y, z);
            // The brick stays active while having nothing to divide the energy by. The deposit has
            // to count the cells again before splitting, which the check that cap_matter is above
            // 0 confirms.
            r->cap_air = r->cap_matter = 0.0f;
        }
        // The 500 J stay in the record, so a deposit that joined the brick without clearing them
        // would show up as extra energy below.
        if (c.state == INACTIVE) // left as a faded brick leaves it: figures in place, bit clear
            chunk_field_edit(chunk)->active_mask &= ~(1ull << k);
        chunk_snapshot_t *snap = nullptr;
        float seen_air = 0.0f, seen_matter = 0.0f;
        if (c.published) {
            // From here the published snapshot and the chunk may share one page, so the deposit
            // must write to a copy.
            ASSERT_TRUE(chunk_snapshot_publish(chunk)) << c.what;
            snap = chunk_snapshot_acquire(chunk);
            ASSERT_NE(snap, nullptr) << c.what;
            const chunk_field_page_t *page = chunk_snapshot_chunk_get(snap)->field;
            if (page) {
                seen_air = page->bricks[k].energy_air;
                seen_matter = page->bricks[k].energy_matter;
            }
        }
        const chunk_field_brick_t *before = brick(x, y, z);
        // An inactive brick counts as holding nothing, even though its record still has the energy
        // of the first deposit. The expected result is then the new share alone.
        const float ea = before ? before->energy_air : 0.0f, em = before ? before->energy_matter : 0.0f;
        const uint32_t changes = chunk->changes;
        ASSERT_TRUE(phys_field_deposit_brick(store, &air, x, y, z, 7.0e5f)) << c.what;
        const chunk_field_brick_t *b = brick(x, y, z);
        ASSERT_NE(b, nullptr) << c.what;
        EXPECT_GT(b->cap_matter, 0.0f) << c.what;
        const float total = b->cap_air + b->cap_matter;
        // Compared exactly, so the arithmetic has to follow the same order: energy times capacity,
        // then divided by the total. Dividing first may round differently.
        EXPECT_EQ(b->energy_air, ea + 7.0e5f * b->cap_air / total) << c.what;
        EXPECT_EQ(b->energy_matter, em + 7.0e5f * b->cap_matter / total) << c.what;
        EXPECT_GT(chunk->changes, changes) << c.what;
        if (snap) {
            const chunk_field_page_t *page = chunk_snapshot_chunk_get(snap)->field;
            // Different page pointers show that the chunk moved to its own copy, and the energies
            // below show that the snapshot's page was not written before the move.
            EXPECT_NE(page, chunk->field) << c.what;
            if (page) {
                EXPECT_EQ(page->bricks[k].energy_air, seen_air) << c.what;
                EXPECT_EQ(page->bricks[k].energy_matter, seen_matter) << c.what;
            }
            // The snapshot acquired in this case is released before the next one; the page pointer
            // taken from it must not be used afterwards.
            chunk_snapshot_release(snap);
        }
    }
}

TEST_F(PhysFieldTick, AllAirBrickOfAWorldWithoutMediumTakesNothing)
{
    load(0, 0, 0, false);
    // With no medium, the empty cells count as air but have no capacity, so there is nothing to
    // hold the energy. The deposit reports false, and the exhaust variant reports 0 J taken.
    EXPECT_FALSE(phys_field_deposit(store, &vacuum, 5, 5, 5, 5000.0f));
    EXPECT_FALSE(phys_field_deposit_brick(store, &vacuum, 5, 5, 5, 5000.0f));
    EXPECT_EQ(phys_field_deposit_exhaust(store, &vacuum, 5, 5, 5, 5000.0f, 400.0f), 0.0f);
    // The empty brick it joined fades at the next tick.
    physics_field_tick(store, &vacuum, 1.0f, nullptr, nullptr);
    // The brick was the only one in the page, so the page itself goes when it fades.
    EXPECT_EQ(chunk_field_get(chunk), nullptr);
}

TEST_F(PhysFieldTick, FadedBricksAreDropped)
{
    // The cut-off acts on energy times gain, somewhere between 900 and 1100 J. So 900 J goes at
    // gain 1 but stays at gain 2, where it weighs 1800, while 400 J at gain 2 weighs 800 and goes.
    struct {
        const char *name;
        float gain, energy;
        bool kept;
    } cases[] = {
        {"900 J at gain 1", 1.0f, 900.0f, false},
        {"1100 J at gain 1", 1.0f, 1100.0f, true},
        {"900 J at gain 2", 2.0f, 900.0f, true},
        {"400 J at gain 2", 2.0f, 400.0f, false},
    };
    load(0, 0, 0, true);
    for (const auto &c : cases) {
        physics_params_t p = air;
        p.ambient_field_gain = c.gain;
        chunk_field_clear(chunk);
        ASSERT_TRUE(phys_field_deposit(store, &p, 20, 20, 20, c.energy)) << c.name;
        physics_field_tick(store, &p, 1.0f, nullptr, nullptr);
        EXPECT_EQ(brick(20, 20, 20) != nullptr, c.kept) << c.name;
        if (c.kept) {
            // These offsets are tiny: 1100 J over about 4.96e6 J/K is 2.2e-4 K, which is why the
            // tolerance is 1e-6.
            EXPECT_NEAR(physics_field_offset(store, 20, 20, 20), c.energy * c.gain / (4096 * c_air), 1e-6f) << c.name;
        }
    }
}

TEST_F(PhysFieldTick, AwakeCellsKeepTheirTemperatureWhenTheOffsetMoves)
{
    load(0, 0, 0, true);
    // The single joule only serves to make the brick active and have its capacities counted; the
    // energy is overwritten below.
    ASSERT_TRUE(phys_field_deposit(store, &air, 4, 4, 4, 1.0f));
    chunk_field_brick_t *b = edit(4, 4, 4);
    // The energy now stands for 3 K while the stored offset says 5 K, so the next tick has to move
    // the offset down by 2 K.
    b->energy_air = 3.0f * b->cap_air;
    b->offset_air = 5.0f;
    // Only an awake cell has a delta of its own in which the change can be made up. It starts at
    // 0, so its temperature is ambient plus the 5 K offset.
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 4, 4, 4, 0.0f, 0, CHUNK_TIER_HEAT));
    float before = physics_cell_temperature(store, &air, 4, 4, 4);
    float ambient = 0.0f;
    physics_ambient(&air, 4, 4, 4, &ambient, nullptr);
    EXPECT_NEAR(before, ambient + 5.0f, 1e-4f);
    int calls = 0;
    physics_field_tick(
        store, &air, 1.0f, [](void *user, chunk_t *) { ++*(int *)user; }, &calls);
    // The callback runs once for the one chunk in the store, however many of its cells were
    // adjusted.
    EXPECT_EQ(calls, 1);
    EXPECT_NEAR(physics_field_offset(store, 4, 4, 4), 3.0f, 1e-4f);
    // The offset fell from 5 to 3, so the cell's delta rises by 2 and ambient + 3 + 2 equals the
    // temperature it had before.
    EXPECT_NEAR(phys_cell_delta(store, 4, 4, 4), 2.0f, 1e-4f);
    EXPECT_NEAR(physics_cell_temperature(store, &air, 4, 4, 4), before, 1e-3f);
    // applied_air holds the offset change not yet handed to the awake cells. It has to be back at
    // 0, or the same 2 K could be made up again on a later tick.
    EXPECT_EQ(brick(4, 4, 4)->applied_air, 0.0f);
}

TEST_F(PhysFieldTick, ExhaustFillsTheAirPoolFirst)
{
    load(0, 0, 0, true);
    float ambient = 0.0f;
    physics_ambient(&air, 4, 4, 4, &ambient, nullptr);
    struct {
        const char *name;
        float cap_matter, want_taken, want_matter;
    } cases[] = {
        {"no matter pool", 0.0f, 5000.0f, 0.0f},
        {"the rest into matter up to its room", 200.0f, 7000.0f, 2000.0f},
    };
    for (const auto &c : cases) {
        // Activates the brick again, since the end of the loop clears the page. The capacities it
        // counts are then replaced by small round numbers.
        ASSERT_TRUE(phys_field_deposit(store, &air, 4, 4, 4, 1.0f));
        chunk_field_brick_t *b = edit(4, 4, 4);
        b->energy_air = b->energy_matter = 0.0f;
        b->cap_air = 500.0f;
        b->cap_matter = c.cap_matter;
        // A pool takes heat until it reaches the exhaust temperature, 10 K above ambient. Air has
        // room for 500 x 10 = 5000 J and matter for 200 x 10 = 2000 J, so 7000 of the 10000 J are
        // taken and the caller keeps 3000.
        EXPECT_FLOAT_EQ(phys_field_deposit_exhaust(store, &air, 4, 4, 4, 10000.0f, ambient + 10.0f), c.want_taken)
            << c.name;
        EXPECT_FLOAT_EQ(brick(4, 4, 4)->energy_air, 5000.0f) << c.name;
        EXPECT_FLOAT_EQ(brick(4, 4, 4)->energy_matter, c.want_matter) << c.name;
        chunk_field_clear(chunk);
    }
    EXPECT_EQ(phys_field_deposit_exhaust(store, &air, 4, 4, 4, 0.0f, ambient + 10.0f), 0.0f);
}

TEST_F(PhysFieldTick, WarmBrickWakesNeighboursOnlyForEnoughHeat)
{
    load(0, 0, 0, true);
    physics_params_t p = air;
    p.convective_coefficient = 0.1f; // d = 1 with a thermal length of 0.1
    ASSERT_TRUE(phys_field_deposit(store, &p, 20, 20, 20, 1.0f));
    chunk_field_brick_t *b = edit(20, 20, 20);
    // The +x side is air against air over the full 16 x 16 = 256 cells, which is the area used in
    // the joule figures below.
    ASSERT_EQ(b->up_faces[0][0], 256);
    ASSERT_EQ(b->up_faces[0][1], 0);
    // A cold brick wakes nobody.
    b->energy_air = 0.004f * b->cap_air;
    // A very short tick brings the stored offset in line with the planted energy while moving next
    // to no heat; the long tick that follows then works from the right offset. At 0.004 K, five
    // seconds would carry about 5 J across a side.
    physics_field_tick(store, &p, 0.001f, nullptr, nullptr);
    physics_field_tick(store, &p, 5.0f, nullptr, nullptr);
    EXPECT_EQ(brick(36, 20, 20), nullptr);
    // At +2 K: 512 x dt joules would cross each face.
    b = edit(20, 20, 20);
    b->energy_air = 2.0f * b->cap_air;
    physics_field_tick(store, &p, 0.001f, nullptr, nullptr); // offsets follow the energy
    ASSERT_NEAR(physics_field_offset(store, 20, 20, 20), 2.0f, 1e-3f);
    // 256 faces x 2 K x 1.9 s = 972.8 J is not enough to wake the neighbour, while the 2.0 s tick
    // below reaches 1024 J. The limit lies between the two.
    physics_field_tick(store, &p, 1.9f, nullptr, nullptr);
    EXPECT_EQ(brick(36, 20, 20), nullptr);
    EXPECT_EQ(brick(4, 20, 20), nullptr);
    physics_field_tick(store, &p, 2.0f, nullptr, nullptr);
    ASSERT_NE(brick(36, 20, 20), nullptr);
    // The neighbour receives heat in the very tick that wakes it, not one tick later.
    EXPECT_GT(brick(36, 20, 20)->energy_air, 0.0f);
    EXPECT_NE(brick(4, 20, 20), nullptr);
    EXPECT_NE(brick(20, 36, 20), nullptr);
}

TEST_F(PhysFieldTick, TickMovesHeatWithoutMakingOrLosingIt)
{
    load(0, 0, 0, true);
    // A floor of stone under air: both pools and mixed faces.
    for (int32_t z = 16; z < 32; z++)
        for (int32_t x = 16; x < 32; x++)
            ASSERT_TRUE(chunk_store_block_set(store, x, 16, z, block_word_make(content.ids.stone, 0, 0, 0, 256)));
    physics_params_t p = air;
    p.convective_coefficient = 10.0f;
    ASSERT_TRUE(phys_field_deposit(store, &p, 20, 20, 20, 5e7f));
    // Measured after the deposit, as the balance to keep. Only one chunk is loaded, so heat
    // spreading over the 20 ticks has no other chunk to go to and the sum over this one is
    // complete.
    double total = field_energy();
    for (int i = 0; i < 20; i++) {
        physics_field_tick(store, &p, 1.0f, nullptr, nullptr);
        // The tolerance is relative, 1e-4 of 5e7 J or 5 kJ, to allow for float rounding as heat
        // passes between bricks tick after tick.
        EXPECT_NEAR(field_energy(), total, 1e-4 * total) << "tick " << i;
    }
    // The deposit went to an air cell, so energy in the matter pool must have crossed the mixed
    // faces between the air and the stone floor.
    EXPECT_GT(brick(20, 20, 20)->energy_matter, 0.0f);
    EXPECT_NE(brick(36, 20, 20), nullptr);
    // Open to the sky the field only loses heat.
    p.sky_convective_coefficient = 5.0f;
    p.sky_radiation = 0.5f;
    // y 60 is in the chunk's top layer of bricks, y 48..63, where the open sky can draw heat from
    // it.
    ASSERT_TRUE(phys_field_deposit(store, &p, 20, 60, 20, 5e7f));
    physics_field_tick(store, &p, 1.0f, nullptr, nullptr); // statistics of the new brick
    double before = field_energy();
    for (int i = 0; i < 5; i++) {
        physics_field_tick(store, &p, 1.0f, nullptr, nullptr);
        double now = field_energy();
        // Compared with the previous tick and not with the start, so a tick that gains heat fails
        // even if the total is still below the first value.
        EXPECT_LT(now, before);
        EXPECT_GT(now, 0.0);
        before = now;
    }
}

TEST_F(PhysFieldTick, RejoinedBrickKeepsFreshStatisticsOnly)
{
    load(0, 0, 0, true);
    ASSERT_TRUE(phys_field_deposit(store, &air, 40, 40, 40, 1e7f)); // keeps the page alive
    ASSERT_TRUE(phys_field_deposit(store, &air, 4, 4, 4, 500.0f));
    physics_field_tick(store, &air, 1.0f, nullptr, nullptr);
    // 500 J is under the cut-off, so the brick leaves the field, but its record stays because the
    // brick at (40, 40, 40) keeps the page.
    ASSERT_EQ(brick(4, 4, 4), nullptr); // faded
    const float real = 4096 * c_air;
    edit(4, 4, 4)->cap_air = 777.0f;     // marks the statistics kept in the record
    ASSERT_TRUE(phys_field_deposit(store, &air, 4, 4, 4, 500.0f));
    // The planted 777 survives the rejoin, which shows that statistics one tick old are reused
    // instead of counted again.
    EXPECT_EQ(brick(4, 4, 4)->cap_air, 777.0f);
    EXPECT_EQ(brick(4, 4, 4)->age, 1);
    physics_field_tick(store, &air, 1.0f, nullptr, nullptr);
    ASSERT_EQ(brick(4, 4, 4), nullptr);
    // Enough ticks for the kept statistics to become too old to reuse. The next deposit must then
    // count afresh, and the planted 777 gives way to the real capacity.
    for (int i = 0; i < 60; i++)
        physics_field_tick(store, &air, 1.0f, nullptr, nullptr);
    ASSERT_TRUE(phys_field_deposit(store, &air, 4, 4, 4, 500.0f));
    EXPECT_NEAR(brick(4, 4, 4)->cap_air, real, real * 1e-4f);
}

TEST_F(PhysFieldTick, RebaseMovesEnergyToThePoolThatHasCapacity)
{
    // Energy in a pool without capacity moves to the other one: 200 + 100 J in 100 J/K gives 3 K,
    // and 100 + 100 J in 50 J/K gives 4 K. With no capacity on either side the energies stay put
    // and both offsets are 0, so no heat is lost.
    struct {
        const char *name;
        float cap_air, cap_matter, energy_air, energy_matter;
        float want_air, want_matter, want_offset_air, want_offset_matter;
        bool sent_air_reset, sent_matter_reset;
    } cases[] = {
        {"both pools", 100, 50, 200, 100, 200, 100, 2, 2, false, false},
        {"matter energy without matter", 100, 0, 200, 100, 300, 0, 3, 0, true, false},
        {"air energy without air", 0, 50, 100, 100, 0, 200, 0, 4, false, true},
        {"no capacity at all", 0, 0, 100, 100, 100, 100, 0, 0, false, false},
    };
    for (const auto &c : cases) {
        chunk_field_brick_t r{};
        r.cap_air = c.cap_air;
        r.cap_matter = c.cap_matter;
        r.energy_air = c.energy_air;
        r.energy_matter = c.energy_matter;
        // A non-zero old offset lets the test see the change: applied_air is the new offset less
        // this 1 K, so 2 K gives 1, 3 K gives 2 and 0 K gives -1.
        r.offset_air = 1.0f;
        _field_rebase(&air, &r);
        EXPECT_EQ(r.energy_air, c.want_air) << c.name;
        EXPECT_EQ(r.energy_matter, c.want_matter) << c.name;
        EXPECT_EQ(r.offset_air, c.want_offset_air) << c.name;
        EXPECT_EQ(r.offset_matter, c.want_offset_matter) << c.name;
        EXPECT_EQ(r.applied_air, c.want_offset_air - 1.0f) << c.name;
        // The pool that received the moved energy gets an infinite sent value, and the other
        // pool's stays finite. When nothing moves, neither is reset.
        EXPECT_EQ(std::isinf(r.sent_air), c.sent_air_reset) << c.name;
        EXPECT_EQ(std::isinf(r.sent_matter), c.sent_matter_reset) << c.name;
    }
}

} // namespace

// Brick statistics against a cell-by-cell count through the plain per-cell
// reads, over a brick of mixed content: gas records repeating and not,
// vacuum, strata, modeled blocks, and neighbours in other chunks (loaded or
// not) and inside the same chunk.
TEST_F(PhysFieldTick, BrickStatisticsMatchACellByCellCount)
{
    load(0, 0, 0, true);
    load(1, 0, 0, true);
    load(0, 0, -1, false);
    const uint16_t stone = content.ids.stone, water = content.ids.water, flue = content.ids.flue_gas;
    const uint64_t gas_air = block_word_make(content.ids.air, 0, 0, PHYS_PHASE_GAS, 256);
    // A fixed seed gives the same world on each run, so a failure can be repeated. The content
    // depends on the order of the next calls, and adding or moving one changes everything drawn
    // after it.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after few steps, so they are shifted out before
        // the remainder is taken.
        return (seed >> 8) % n;
    };
    // More distinct records than a brick's memo may keep apart, each used often.
    cell_gas_species_t records[120][2];
    for (uint32_t r = 0; r < 120; r++) {
        // Amounts run from 8 to 207. When r is a multiple of 3 both entries name flue gas, and
        // when r % 3 is 2 the second amount is 0, so a repeated species and an empty entry are
        // among the records too.
        records[r][0] = {r % 3 ? water : flue, (uint16_t)(8 + next(200))};
        records[r][1] = {flue, (uint16_t)(r % 3 == 2 ? 0 : 8 + next(200))};
    }
    // Fills a box of world cells with random content.
    auto fill = [&](int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t z0, int32_t z1) {
        for (int32_t y = y0; y < y1; y++)
            for (int32_t z = z0; z < z1; z++)
                for (int32_t x = x0; x < x1; x++) {
                    // Of the nine draws, 0 to 5 pick a special content and the other three fall to
                    // plain air, so about a third of the cells are ordinary.
                    switch (next(9)) {
                    case 0:
                        chunk_store_block_set(store, x, y, z, block_word_make(stone, 0, 0, PHYS_PHASE_SOLID, 256));
                        break;
                    case 1:
                        chunk_store_block_set(store, x, y, z,
                                              block_word_make(water, 0, 0, PHYS_PHASE_LIQUID, (uint16_t)(64 + next(3) * 64)));
                        break;
                    case 2:
                        chunk_store_block_set(store, x, y, z, block_word_make(content.ids.fern, 0, 0, PHYS_PHASE_GAS, 256));
                        break;
                    case 3: {
                        // The block word is not set first, so the record lies over what load left
                        // in the cell: air, or nothing in the chunk at z -1.
                        chunk_store_gas_set(store, x, y, z, records[next(120)], 2);
                        break;
                    }
                    case 4: {
                        chunk_store_block_set(store, x, y, z, 0);
                        // An empty word comes in two forms, with and without the vacuum mark, and
                        // the statistics have to treat both as the per-cell reads do.
                        if (next(2))
                            chunk_store_gas_vacuum_set(store, x, y, z, true);
                        break;
                    }
                    case 5: {
                        chunk_t *c = chunk_store_get(store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
                        chunk_stratum_t run{water, 256, PHYS_PHASE_LIQUID};
                        // The gas on top holds 128 units over a stratum of water, so the cell
                        // belongs to the matter pool although its block word is air.
                        chunk_store_block_set(store, x, y, z, block_word_make(content.ids.air, 0, 0, PHYS_PHASE_GAS, 128));
                        chunk_strata_set(c, chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z)),
                                         &run, 1);
                        break;
                    }
                    default:
                        chunk_store_block_set(store, x, y, z, gas_air);
                        break;
                    }
                }
    };
    // A brick at the chunk's +x, -y and -z edges, one inside, and the cells around both.
    fill(47, 65, 0, 17, -1, 17);
    // Cells 15 to 32 are the brick at 16..31 plus one layer around it, which the outer face counts
    // need to read.
    fill(15, 33, 15, 33, 15, 33);
    struct {
        const char *what;
        int32_t x, y, z;
    } bricks[] = {{"at the chunk's edges", 48, 0, 0}, {"inside the chunk", 16, 16, 16}};
    for (const auto &b : bricks) {
        const counted_t n = expect_stats_as_counted(b.x, b.y, b.z, b.what);
        const float(&cap)[2] = n.cap;
        const uint32_t mixed = n.mixed;
        // Guards against an empty success: if the random fill gave a brick without air, matter or
        // mixed faces, two zero counts would agree and prove nothing.
        EXPECT_GT(cap[0], 0.0f) << b.what;
        EXPECT_GT(cap[1], 0.0f) << b.what;
        EXPECT_GT(mixed, 0u) << b.what;
    }
}

// The same over bricks built of layers: rows of one content (air, vacuum,
// stone, water, a modeled block), rows of one content with a few gas
// records or one other cell, gas records that were set and taken away,
// differ only in a third species or lie over two palette entries, a chunk of
// one content throughout, and a brick capped by stone or open.
TEST_F(PhysFieldTick, LayeredBrickStatisticsMatchACellByCellCount)
{
    load(0, 0, 0, true);
    // Loaded without air, so that it gives the last brick in the table, which starts at y 64, a
    // single content of nothing.
    load(0, 1, 0, false);
    const uint64_t gas_air = block_word_make(content.ids.air, 0, 0, PHYS_PHASE_GAS, 256);
    const uint64_t stone = block_word_make(content.ids.stone, 0, 0, PHYS_PHASE_SOLID, 256);
    const uint64_t water = block_word_make(content.ids.water, 0, 0, PHYS_PHASE_LIQUID, 256);
    const uint64_t fern = block_word_make(content.ids.fern, 0, 0, PHYS_PHASE_GAS, 256);
    const cell_gas_species_t steam[2] = {{content.ids.water, 40}, {content.ids.flue_gas, 24}};
    const cell_gas_species_t flue[1] = {{content.ids.flue_gas, 64}};
    // What layer y (0..15) of a brick holds at cell (x, z).
    auto layer = [&](int32_t x, int32_t y, int32_t z) {
        // The low four bits give the position in the brick, so bricks next to each other get the
        // same pattern.
        const int32_t lx = x & 15, lz = z & 15;
        switch (y & 15) {
        case 0:
            chunk_store_block_set(store, x, y, z, stone);
            break;
        case 1:
        case 2:
            chunk_store_block_set(store, x, y, z, water);
            break;
        case 3:
            // Rows 0, 3, 6, 9, 12 and 15 hold one stone at lx 7 among water and the rest are
            // uniform, so a count that takes a row at a time must notice a single odd cell.
            chunk_store_block_set(store, x, y, z, lx == 7 && lz % 3 == 0 ? stone : water);
            break;
        case 4:
            chunk_store_block_set(store, x, y, z, 0);
            break;
        case 5:
            chunk_store_block_set(store, x, y, z, fern);
            break;
        case 6:
            // Records cover lx 5 to 11 in odd rows only. The cells around them keep the air from
            // load, so a row changes from plain to recorded and back.
            if (lz % 2 && lx > 4 && lx < 12)
                chunk_store_gas_set(store, x, y, z, (lx + lz) % 3 ? steam : flue, (lx + lz) % 3 ? 2 : 1);
            break;
        case 7:
            // Records set and taken away again.
            if (lz % 4 == 1) {
                chunk_store_gas_set(store, x, y, z, flue, 1);
                // The cell ends as plain air again, but only after a record has been there; the
                // statistics must not count the flue gas that was removed.
                chunk_store_gas_set(store, x, y, z, nullptr, 0);
            }
            break;
        case 8:
            // The whole layer carries records. Rows 0, 5, 10 and 15 have the single species and
            // the others the pair, so a record repeats along a row and changes between rows.
            chunk_store_gas_set(store, x, y, z, lz % 5 ? steam : flue, lz % 5 ? 2 : 1);
            break;
        case 9: {
            // Three species, the records differing only in the last one's amount.
            const cell_gas_species_t three[3] = {
                {content.ids.water, 20}, {content.ids.flue_gas, 12}, {content.ids.air, (uint16_t)(8 + 8 * (lx % 3))}};
            chunk_store_gas_set(store, x, y, z, three, 3);
            break;
        }
        case 10: {
            // One record over cells of two palette entries: half of them hold water below the gas.
            const uint16_t top = lx % 2 ? 128 : 256;
            chunk_store_block_set(store, x, y, z, block_word_make(content.ids.air, 0, 0, PHYS_PHASE_GAS, top));
            if (lx % 2) {
                const chunk_stratum_t run{content.ids.water, 256, PHYS_PHASE_LIQUID};
                chunk_store_strata_set(store, x, y, z, &run, 1);
            }
            // The same record goes over both kinds of cell, so equal gas does not mean equal pool
            // or capacity, and a result remembered by record alone would be wrong.
            chunk_store_gas_set(store, x, y, z, flue, 1);
            break;
        }
        default:
            chunk_store_block_set(store, x, y, z, gas_air);
            break;
        }
    };
    // Fills two bricks side by side, z 16..31 and z 32..47, so the face between them has layers on
    // both sides.
    for (int32_t y = 0; y < 16; y++)
        for (int32_t z = 16; z < 48; z++)
            for (int32_t x = 16; x < 32; x++)
                layer(x, y, z);
    // Records taken from the middle of the gas list stay there, marked
    // dropped, until the list is next folded.
    for (int32_t z = 16; z < 48; z += 3)
        for (int32_t x = 16; x < 32; x += 5)
            chunk_store_gas_set(store, x, 8, z, nullptr, 0);
    // A stone roof over the brick at z 32..47, partly: columns under it are closed.
    for (int32_t z = 32; z < 48; z++)
        for (int32_t x = 16; x < 32; x += 2)
            chunk_store_block_set(store, x, 40 + (z % 3), z, stone);
    // The chunk above is vacuum throughout: a brick of one content.
    struct {
        const char *what;
        // The third brick is plain air with the layers just beyond its low x side, so its outer
        // faces depend on cells outside it. The fourth starts at y 64, in the chunk above.
        int32_t x, y, z;
    } bricks[] = {{"layers open to the sky", 16, 0, 16},
                  {"layers under a partial roof", 16, 0, 32},
                  {"air and the layers' edge", 32, 0, 16},
                  {"a chunk of one content", 16, 64, 16}};
    // The returned count is not needed here, as the comparison is made inside the helper. No lower
    // bounds are checked, because a brick of one content rightly has zeros.
    for (const auto &b : bricks)
        expect_stats_as_counted(b.x, b.y, b.z, b.what);
}
