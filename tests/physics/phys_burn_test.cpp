// Fire consumption and smoke: bites of condensed, modeled and gas fuel, the
// smoke list, release during and at the end of a bite, heat carried by smoke,
// choking, and the oxidiser taken for the smoke.
#include "physics/phys_burn.h"

#include <gtest/gtest.h>

#include <cmath>

#include "content/blocks.h"
#include "content/status_list.h"
#include "physics/phys_air.h"
#include "physics/phys_field.h"
#include "physics/phys_fire.h"
#include "physics/phys_gas.h"
#include "physics/phys_heat.h"
#include "physics/phys_temp.h"
#include "tests/support/fire_world_fixture.h"
#include "world/chunk_cells.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Smoke may leave the burning cell, so the tests add up gas over a cube around it instead of
// looking at one cell. pressure() supplies the value that the burn functions expect from their
// caller.
class PhysBurn : public fire_world_test_t {
protected:
    // Units of a gas over the cube of side 2r+1 around a cell.
    uint32_t gas_around(int32_t x, int32_t y, int32_t z, uint16_t species, int32_t r = 2)
    {
        uint32_t sum = 0;
        for (int32_t dy = -r; dy <= r; dy++)
            for (int32_t dz = -r; dz <= r; dz++)
                for (int32_t dx = -r; dx <= r; dx++)
                    sum += gas_units(x + dx, y + dy, z + dz, species);
        return sum;
    }
    float temperature(int32_t x, int32_t y, int32_t z) { return physics_cell_temperature(store, &params, x, y, z); }
    float pressure(int32_t x, int32_t y, int32_t z) { return physics_cell_pressure(store, &params, x, y, z); }
};

// The list starts with the spent gas, followed by what the burning action produces. One packet is
// 16 units, and the returned count covers the whole list: the soot makes one packet, the spent gas
// the rest of what the bite's heat calls for.
TEST_F(PhysBurn, SmokeListLeadsWithTheSpentGas)
{
    const auto &ids = content.ids;
    cell(5, 5, 5, ids.wood);
    phys_run_t list[PHYS_RUNS_MAX];
    uint32_t n = 0;
    uint32_t packets = _bite_smoke(store, &params, ids.wood, PHYS_PHASE_SOLID, 5, 5, 5, 600.0f,
                                   PHYS_PRESSURE_STANDARD, list, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(list[0].matter, ids.flue_gas);
    EXPECT_EQ(list[1].matter, f.soot);
    EXPECT_EQ(list[1].thickness, 16);
    // The spent gas covers the bite's heat less the packet the soot makes.
    float heat = phys_run_mass(ids.wood, PHYS_PHASE_SOLID, 16) * 16.0e6f;
    EXPECT_EQ(list[0].thickness, (phys_fire_air_packets(heat, ids.air) - 1) * 16);
    EXPECT_EQ(packets, list[0].thickness / 16u + 1u);
    // No burning action: the spent gas alone, at least one packet.
    cell(6, 5, 5, f.straw);
    // The list and n still hold the wood's result here, so the function has to write the count
    // afresh and not add to it.
    packets = _bite_smoke(store, &params, f.straw, PHYS_PHASE_SOLID, 6, 5, 5, 600.0f, PHYS_PRESSURE_STANDARD, list, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(list[0].matter, ids.flue_gas);
    EXPECT_GE(packets, 1u);
}

// 32 units of straw are two bites of 16. The result tells whether fuel is left: true after the
// first bite, false after the second.
TEST_F(PhysBurn, BiteWithoutActionStillGivesSpentGas)
{
    const auto &ids = content.ids;
    cell(5, 5, 5, f.straw, 0, 32);
    float t = 700.0f, heat = -1.0f;
    EXPECT_TRUE(phys_fire_consume_layer(store, &params, 5, 5, 5, f.straw, &t, pressure(5, 5, 5), &heat));
    phys_run_t runs[PHYS_RUNS_MAX];
    ASSERT_EQ(phys_cell_runs(store, 5, 5, 5, runs, nullptr), 1u);
    EXPECT_EQ(runs[0].thickness, 16);
    EXPECT_GE(gas_around(5, 5, 5, ids.flue_gas), 16u);
    EXPECT_EQ(gas_around(5, 5, 5, f.soot), 0u);
    EXPECT_FALSE(phys_fire_consume_layer(store, &params, 5, 5, 5, f.straw, &t, pressure(5, 5, 5), &heat));
    EXPECT_EQ(phys_fire_fuel_def(store, &params, 5, 5, 5, 0), 0);
    // The burnt-out cell must match the empty state that belongs to these params, not merely lack
    // straw.
    EXPECT_EQ(chunk_store_block_get(store, 5, 5, 5), phys_empty_state(&params));
}

// A modeled block cannot get thinner, so the layers still to burn are counted in the fuel_left
// status, bound to the log's id. The log has three: two bites bring the count to 2 and then 1, and
// the third removes the block together with the status.
TEST_F(PhysBurn, ModeledFuelBurnsItsLayersThenGoesWhole)
{
    const auto &ids = content.ids;
    cell(5, 5, 5, f.log);
    float t = 800.0f, heat = 0.0f;
    // Layers 3 and 2 leave the block whole and only send gas off.
    uint32_t spent = 0;
    for (float left : {2.0f, 1.0f}) {
        EXPECT_TRUE(phys_fire_consume_layer(store, &params, 5, 5, 5, f.log, &t, pressure(5, 5, 5), &heat));
        // Compared with the amount after the previous bite, because the gas of earlier bites stays
        // around the cell.
        EXPECT_GE(gas_around(5, 5, 5, ids.flue_gas), spent + 16) << "every bite gives spent gas";
        spent = gas_around(5, 5, 5, ids.flue_gas);
        EXPECT_EQ(block_word_id(chunk_store_block_get(store, 5, 5, 5)), f.log);
        EXPECT_EQ(status_block(5, 5, 5, ids.fuel_left), f.log);
        EXPECT_EQ(status_value(5, 5, 5, ids.fuel_left), left);
    }
    uint32_t soot_before = gas_around(5, 5, 5, f.soot);
    // Each layer sends off 48 units of soot, which is three packets, and two layers have burnt so
    // far.
    EXPECT_EQ(soot_before, 2u * 48u) << "each layer sent one bite's smoke";
    EXPECT_FALSE(phys_fire_consume_layer(store, &params, 5, 5, 5, f.log, &t, pressure(5, 5, 5), &heat));
    EXPECT_NE(block_word_id(chunk_store_block_get(store, 5, 5, 5)), f.log);
    EXPECT_FALSE(has_status(5, 5, 5, ids.fuel_left));
    EXPECT_GE(gas_around(5, 5, 5, ids.flue_gas), spent + 16);
    // The last layer: the whole block, one bite's worth of products.
    EXPECT_EQ(gas_around(5, 5, 5, f.soot) - soot_before, 48u);
}

TEST_F(PhysBurn, SmokeReleasedDuringABiteIsNotReleasedAgain)
{
    const auto &ids = content.ids;
    cell(5, 5, 5, ids.wood, 0, 64);
    float t = 800.0f;
    float p = pressure(5, 5, 5);
    phys_run_t list[PHYS_RUNS_MAX];
    uint32_t n = 0;
    uint32_t m = _bite_smoke(store, &params, ids.wood, PHYS_PHASE_SOLID, 5, 5, 5, t, p, list, &n);
    // With at least three packets, some are out at half time and some still wait, which the checks
    // below rely on.
    ASSERT_GE(m, 3u);
    const float cycle = 60.0f;
    // Half the cycle left: the packets due by then go, the rest wait.
    phys_fire_smoke(store, &params, 5, 5, 5, ids.wood, cycle / 2, cycle, &t, p);
    uint32_t due = 0;
    // Repeats the release schedule: the packets are spread evenly over the cycle, and the next one
    // is due once the time left is no more than the share of those after it. With 4 packets and 30
    // of 60 left, 30 <= 45 and 30 <= 30 hold but 30 <= 15 does not, so 2 are due.
    while (due < m && cycle / 2 <= (float)(m - due - 1) * cycle / (float)m)
        due++;
    ASSERT_GT(due, 0u);
    EXPECT_EQ(status_block(5, 5, 5, ids.smoke), ids.wood);
    // The status holds the packets still to come. That is how a repeated call, and the end of the
    // bite, know what has already gone.
    EXPECT_EQ(status_value(5, 5, 5, ids.smoke), (float)(m - due));
    EXPECT_EQ(gas_around(5, 5, 5, ids.flue_gas) + gas_around(5, 5, 5, f.soot), due * 16);
    // Calling again at the same time releases nothing more.
    phys_fire_smoke(store, &params, 5, 5, 5, ids.wood, cycle / 2, cycle, &t, p);
    EXPECT_EQ(status_value(5, 5, 5, ids.smoke), (float)(m - due));
    // The bite's end lets out only the rest.
    float heat = 0.0f;
    EXPECT_TRUE(phys_fire_consume_layer(store, &params, 5, 5, 5, ids.wood, &t, p, &heat));
    // Had the end of the bite released its full smoke again, the sum would be more than m packets.
    EXPECT_EQ(gas_around(5, 5, 5, ids.flue_gas) + gas_around(5, 5, 5, f.soot), m * 16);
    EXPECT_EQ(gas_around(5, 5, 5, f.soot), 16u);
    EXPECT_FALSE(has_status(5, 5, 5, ids.smoke));
}

// Gas burns in whole packets of 16 units, and the result tells whether at least one is left.
// Asking 40 of 40 burns two packets and leaves 8, too little to go on. A cell with 15 burns
// nothing.
TEST_F(PhysBurn, GasFuelBurnsInWholePackets)
{
    struct {
        uint16_t units, ask;
        uint32_t left;
        bool more;
    } cases[] = {{64, 16, 48, true}, {40, 40, 8, false}, {31, 16, 15, false}, {15, 16, 15, false}};
    int32_t x = 2;
    for (const auto &c : cases) {
        gas(x, 5, 5, {{f.methane, c.units}});
        float t = 900.0f;
        EXPECT_EQ(phys_fire_consume_gas(store, &params, x, 5, 5, f.methane, &t, pressure(x, 5, 5), c.ask), c.more)
            << c.units << " asked " << c.ask;
        EXPECT_EQ(gas_units(x, 5, 5, f.methane), c.left) << c.units << " asked " << c.ask;
        x += 3;
    }
}

// The smoke takes its part of the cell's excess over ambient by heat capacity: of 100 degrees the
// cell keeps 100 x (1 - g / c). The stored delta and the caller's temperature must both drop by
// the same amount.
TEST_F(PhysBurn, HotSmokeTakesTheCellsExcessHeat)
{
    cell(5, 5, 5, f.ash); // no pores: the smoke leaves the cell
    float ambient = 0.0f;
    physics_ambient_at(store, &params, 5, 5, 5, &ambient, nullptr);
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 5, 5, 5, 100.0f, 0.0f, 3));
    // Measured before the smoke is released, as this is the capacity the excess heat is shared out
    // by.
    float c = physics_cell_heat_capacity(store, &params, 5, 5, 5);
    phys_run_t gases[1] = {{f.soot, 32, PHYS_PHASE_GAS}};
    float g = phys_gas_heat_capacity(f.soot, 32);
    // Smoke with a larger capacity than the cell would turn the expected remainder negative.
    ASSERT_LT(g, c);
    float t = ambient + 100.0f;
    _smoke_out(store, &params, 5, 5, 5, gases, 1, &t);
    EXPECT_NEAR(phys_cell_delta(store, 5, 5, 5), 100.0f * (1.0f - g / c), 0.01f);
    EXPECT_NEAR(t, ambient + 100.0f * (1.0f - g / c), 0.01f);
    EXPECT_EQ(gas_around(5, 5, 5, f.soot), 32u);
}

TEST_F(PhysBurn, FullCellChokesAGasFireAndRefusesABite)
{
    const auto &ids = content.ids;
    // Four species fill the record's slots: soot and spent gas have no room.
    cell(5, 5, 5, ids.wood, 0, 128);
    gas(5, 5, 5, {{f.halon, 16}, {f.oxygen, 16}, {f.methane, 16}, {ids.water, 16}});
    // Stone on all six sides leaves the smoke no neighbour to escape to.
    for (const auto &n : PHYS_NEIGHBOURS)
        cell(5 + n[0], 5 + n[1], 5 + n[2], ids.stone);
    float t = 900.0f, heat = 0.0f;
    // False is also the answer when the last fuel has burnt, so the thickness is read afterwards
    // to show that this bite was refused.
    EXPECT_FALSE(phys_fire_consume_layer(store, &params, 5, 5, 5, ids.wood, &t, pressure(5, 5, 5), &heat));
    phys_run_t runs[PHYS_RUNS_MAX];
    ASSERT_EQ(phys_cell_runs(store, 5, 5, 5, runs, nullptr), 1u);
    EXPECT_EQ(runs[0].thickness, 128) << "nothing consumed";
    // Whether a fire chokes depends on the amount it would burn: 16 units have smoke to place, 0
    // units have none.
    EXPECT_TRUE(phys_fire_gas_chokes(store, &params, 5, 5, 5, ids.wood, t, pressure(5, 5, 5), 16));
    EXPECT_FALSE(phys_fire_gas_chokes(store, &params, 5, 5, 5, ids.wood, t, pressure(5, 5, 5), 0));
    // Open air: methane burns freely.
    gas(8, 5, 5, {{f.methane, 32}});
    EXPECT_FALSE(phys_fire_gas_chokes(store, &params, 8, 5, 5, f.methane, t, pressure(8, 5, 5), 16));
}

TEST_F(PhysBurn, FinishingABiteNeedsOneInProgress)
{
    const auto &ids = content.ids;
    cell(5, 5, 5, ids.wood, 0, 64);
    // Without a smoke status on the cell no bite is under way, so the wood must stay at 64 units.
    phys_fire_finish_bite(store, &params, 5, 5, 5, ids.wood);
    phys_run_t runs[PHYS_RUNS_MAX];
    ASSERT_EQ(phys_cell_runs(store, 5, 5, 5, runs, nullptr), 1u);
    EXPECT_EQ(runs[0].thickness, 64);
    // Two packets of wood smoke still waiting is what marks a bite as begun. Finishing it turns
    // one layer of 16 units from wood into ash and clears the status.
    ASSERT_TRUE(chunk_store_status_set(store, 5, 5, 5, status_entry_t{ids.smoke, ids.wood, 2.0f}));
    phys_fire_finish_bite(store, &params, 5, 5, 5, ids.wood);
    uint32_t n = phys_cell_runs(store, 5, 5, 5, runs, nullptr);
    uint32_t wood = 0, ash = 0;
    // Sums over all runs, so the check does not depend on the order or number of layers in the
    // cell.
    for (uint32_t i = 0; i < n; i++) {
        wood += runs[i].matter == ids.wood ? runs[i].thickness : 0;
        ash += runs[i].matter == f.ash ? runs[i].thickness : 0;
    }
    EXPECT_EQ(wood, 48u);
    EXPECT_EQ(ash, 16u);
    EXPECT_FALSE(has_status(5, 5, 5, ids.smoke));
}

TEST_F(PhysBurn, BreathingInAnOxidiserGasTakesItFromTheCellThenNeighbours)
{
    const auto &ids = content.ids;
    // Without a medium the oxygen has to come out of the gas stored in cells.
    params.medium = 0;
    cell(5, 5, 5, 0);
    gas(5, 5, 5, {{f.oxygen, 32}});
    gas(5, 4, 5, {{f.oxygen, 48}});
    gas(5, 6, 5, {{f.oxygen, 48}});
    // Four packets are 64 units: 32 from the cell itself, then 32 of the 48 in the cell below. The
    // cell above is not touched because the need is met by then.
    phys_fire_breathe(store, &params, 5, 5, 5, 4);
    EXPECT_EQ(gas_units(5, 5, 5, f.oxygen), 0u);
    EXPECT_EQ(gas_units(5, 4, 5, f.oxygen), 16u);
    EXPECT_EQ(gas_units(5, 6, 5, f.oxygen), 48u);
    // A scripted flame: its spent gas goes up the flue and it takes as much oxidiser.
    float per_packet = 13100000.0f * phys_gas_mass(f.oxygen, 16);
    uint32_t used = physics_cell_breathe(store, &params, 5, 5, 5, per_packet * 2, 0, 0.0f);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(gas_around(5, 5, 5, ids.flue_gas), 32u);
    // 16 + 48 units were left and two packets take 32 of them; the sum leaves open which neighbour
    // gave them.
    EXPECT_EQ(gas_units(5, 4, 5, f.oxygen) + gas_units(5, 6, 5, f.oxygen), 32u);
    // Nothing to breathe far away.
    EXPECT_EQ(physics_cell_breathe(store, &params, 12, 12, 12, per_packet, 0, 0.0f), 0u);
}

TEST_F(PhysBurn, BreathingTheMediumNeverRemovesGas)
{
    const auto &ids = content.ids;
    float per_packet = 13100000.0f * phys_gas_mass(ids.air, 16) * 0.21f;
    EXPECT_EQ(phys_fire_breathe(store, &params, 5, 5, 5, 3), 0.0f);
    // The heat needs three packets and products already make one, so two packets of spent gas, 32
    // units, are added, while the returned count is the full three.
    uint32_t used = physics_cell_breathe(store, &params, 5, 5, 5, per_packet * 3, 1, 0.0f);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(gas_around(5, 5, 5, ids.flue_gas), 32u);
    // The medium is not stored as gas in these cells, and breathing it must not create such a
    // record.
    EXPECT_EQ(gas_around(5, 5, 5, ids.air), 0u);
    // Products covering the whole heat: no spent gas, the count stands.
    EXPECT_EQ(physics_cell_breathe(store, &params, 5, 5, 5, per_packet, 4, 0.0f), 4u);
    EXPECT_EQ(physics_cell_breathe(nullptr, &params, 5, 5, 5, per_packet, 0, 0.0f), 0u);
}

// The temperature comes from a script and may be infinite or not a number. The flame must still
// burn its one packet, while the deltas stored in the cells around stay finite.
TEST_F(PhysBurn, ScriptedFlameOfNoFiniteTemperatureStoresOnlyFiniteDeltas)
{
    const auto &ids = content.ids;
    float per_packet = 13100000.0f * phys_gas_mass(ids.air, 16) * 0.21f;
    const float temperatures[] = {INFINITY, -INFINITY, NAN};
    for (float t : temperatures) {
        SCOPED_TRACE(t);
        EXPECT_EQ(physics_cell_breathe(store, &params, 5, 5, 5, per_packet, 0, t), 1u);
        // The range goes one cell further up than down, so spent gas rising from the flame is
        // covered too.
        for (int32_t y = 3; y <= 8; y++)
            for (int32_t z = 3; z <= 7; z++)
                for (int32_t x = 3; x <= 7; x++) {
                    chunk_dynamics_t d{};
                    // Cells without a dynamics record are skipped, as they have no delta to check.
                    if (chunk_store_dynamics_get(store, x, y, z, &d)) {
                        EXPECT_TRUE(std::isfinite(d.delta)) << x << " " << y << " " << z;
                    }
                }
    }
    // Shows that gas was really released, so the finite deltas do not come from flames that did
    // nothing.
    EXPECT_GT(gas_around(5, 5, 5, ids.flue_gas), 0u);
}

} // namespace
