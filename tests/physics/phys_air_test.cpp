// Air supply of fires: the share of oxidiser around a cell, fire killers,
// the oxidiser a fire draws on, packets for a heat and the spent gas.
#include "physics/phys_air.h"

#include <gtest/gtest.h>

#include "content/blocks.h"
#include "physics/phys_fire.h"
#include "physics/phys_kept.h"
#include "physics/phys_runs.h"
#include "tests/support/fire_world_fixture.h"
#include "world/chunk_cells.h"

namespace {

// GoogleTest takes ownership of the environment and deletes it, so the bare new has no matching
// delete. Registering it from a static initialiser gets it in place before RUN_ALL_TESTS starts.
// The unnamed namespace keeps this g_env apart from the equally named ones in the other test
// files.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

class PhysAir : public fire_world_test_t {
protected:
    // Uses the fixture's own params. A test that changes a parameter works on a copy and calls
    // phys_fire_neighbour_air with it directly, as PoorAirBlocksIgnition does.
    void air(int32_t x, int32_t y, int32_t z, float *share, bool *killed)
    {
        phys_fire_neighbour_air(store, &params, x, y, z, share, killed);
    }
};

// Nothing is placed around the wood, so the cells beside it stand for the medium. Both outputs
// start at the opposite of what is expected, so a call that leaves them untouched fails.
TEST_F(PhysAir, OpenAirOffersTheMediumsOxygen)
{
    cell(5, 5, 5, content.ids.wood);
    float share = 0.0f;
    bool killed = true;
    air(5, 5, 5, &share, &killed);
    EXPECT_FLOAT_EQ(share, 0.21f);
    EXPECT_FALSE(killed);
    EXPECT_TRUE(phys_fire_neighbour_has(store, &params, 5, 5, 5, 0));
    EXPECT_FALSE(phys_fire_neighbour_has(store, &params, 5, 5, 5, PHYS_FIRE_KILLED));
    // It may ignite at 0.15 and keeps burning down to 0.105.
    EXPECT_EQ(physics_cell_ignite_blocker(store, &params, 5, 5, 5, 0), PHYS_IGNITE_OK);
    // The keep value is a factor on the ignition minimum, so raising that minimum also raises the
    // share below which a burning fire goes out. The tolerance covers the rounding of the float
    // product.
    EXPECT_NEAR(params.fire_min_oxygen * params.fire_oxygen_keep, 0.105f, 1e-6f);
}

TEST_F(PhysAir, VacuumOffersNoAir)
{
    cell(5, 5, 5, content.ids.air, PHYS_PHASE_GAS);
    // The vacuum mark has to win over both the air block in the cell and the medium around it. The
    // open neighbours would still offer 0.21, so a share of 0 also shows that physics_cell_air
    // judges the cell itself.
    ASSERT_TRUE(chunk_store_gas_vacuum_set(store, 5, 5, 5, true));
    float share = 1.0f;
    bool killed = true;
    physics_cell_air(store, &params, 5, 5, 5, &share, &killed);
    EXPECT_EQ(share, 0.0f);
    EXPECT_FALSE(killed);
    // A world without a medium: empty cells offer nothing either.
    physics_params_t bare = params;
    bare.medium = 0;
    cell(7, 7, 7, 0);
    physics_cell_air(store, &bare, 7, 7, 7, &share, &killed);
    EXPECT_EQ(share, 0.0f);
}

// Halon gas kills by its share of the gas around the fire: one neighbour of six is too little,
// three of six are enough. Liquid halon kills from a single neighbour, but not from the fire's own
// cell.
TEST_F(PhysAir, KillersAroundAFire)
{
    const auto &ids = content.ids;
    struct {
        const char *name;
        int halon_gas_neighbours; // neighbours holding one cell of halon gas
        bool condensed_neighbour; // a neighbour holding liquid halon
        bool condensed_self;      // the fire's own cell holding liquid halon
        bool killed;
    } cases[] = {
        {"clean air", 0, false, false, false},
        {"one of six neighbours of halon", 1, false, false, false},
        {"half the neighbours' gas is halon", 3, false, false, true},
        {"liquid halon beside", 0, true, false, true},
        {"its own liquid halon does not count", 0, false, true, false},
    };
    int32_t x = 2;
    for (const auto &c : cases) {
        int32_t y = 5, z = 5;
        // Wood fills 128 of the cell's 256 units, which leaves room above it for the liquid halon
        // of the condensed_self case.
        cell(x, y, z, ids.wood, 0, 128);
        if (c.condensed_self)
            strata(x, y, z, {{f.halon, 192, PHYS_PHASE_LIQUID}});
        for (int i = 0; i < c.halon_gas_neighbours; i++) {
            // The cases use at most three neighbours, so the index runs from 2 to 4 and each round
            // picks a different cell.
            const int8_t *n = PHYS_NEIGHBOURS[2 + i];
            gas(x + n[0], y + n[1], z + n[2], {{f.halon, 16}});
        }
        if (c.condensed_neighbour)
            cell(x, y + 1, z, f.halon, PHYS_PHASE_LIQUID, 64);
        float share = 0.0f;
        bool killed = false;
        air(x, y, z, &share, &killed);
        EXPECT_EQ(killed, c.killed) << c.name;
        // The ignition check has to agree with the killed flag: what puts a fire out must also
        // keep it from being lit.
        EXPECT_EQ(physics_cell_ignite_blocker(store, &params, x, y, z, 0), c.killed ? PHYS_IGNITE_KILLED : 0)
            << c.name;
        // Fires stand three cells apart, so the neighbour at x + 1 of one case and at x - 1 of the
        // next are different cells and no halon counts twice.
        x += 3;
    }
}

// The other neighbours still offer air at 0.21, so a result of 1.0 shows that the share is not an
// average: 32 units of liquid oxygen in one neighbour settle it.
TEST_F(PhysAir, CondensedOxidiserGivesAFullShare)
{
    cell(5, 5, 5, content.ids.wood);
    cell(5, 4, 5, f.oxygen, PHYS_PHASE_LIQUID, 32);
    float share = 0.0f;
    bool killed = false;
    air(5, 5, 5, &share, &killed);
    EXPECT_EQ(share, 1.0f);
}

TEST_F(PhysAir, PoorAirBlocksIgnition)
{
    // Halon gas everywhere around dilutes the air without killing in any one cell.
    physics_params_t p = params;
    // At the default limit this much halon could count as a killer. With the limit at 1.0 the
    // refusal has to come from the thin oxygen, which the NO_AIR result below tells apart from
    // KILLED.
    p.fire_gas_share = 1.0f;
    cell(5, 5, 5, content.ids.wood);
    for (const auto &n : PHYS_NEIGHBOURS)
        gas(5 + n[0], 5 + n[1], 5 + n[2], {{f.halon, 12}});
    // Written again at 128 units, so half of the cell is left for the halon added next.
    cell(5, 5, 5, content.ids.wood, 0, 128);
    gas(5, 5, 5, {{f.halon, 12}});
    float share = 0.0f;
    bool killed = false;
    phys_fire_neighbour_air(store, &p, 5, 5, 5, &share, &killed);
    EXPECT_FALSE(killed);
    EXPECT_LT(share, p.fire_min_oxygen);
    EXPECT_EQ(physics_cell_ignite_blocker(store, &p, 5, 5, 5, 0), PHYS_IGNITE_NO_AIR);
    EXPECT_FALSE(physics_cell_ignite(store, &p, 5, 5, 5, 0, nullptr, nullptr));
}

TEST_F(PhysAir, WhichOxidiser)
{
    bool is_medium = false;
    // With a medium that feeds fire, the medium is the answer and is_medium is set, so a caller
    // can tell it from gas held in cells.
    EXPECT_EQ(_fire_oxidiser(store, &params, 5, 5, 5, &is_medium), content.ids.air);
    EXPECT_TRUE(is_medium);
    physics_params_t bare = params;
    bare.medium = 0;
    // Without a medium the oxidiser has to be found in the gas of the cells around. Halon mixed
    // into one of them must not hide the oxygen, and a place with no gas nearby gives 0.
    gas(5, 4, 5, {{f.oxygen, 32}});
    gas(5, 6, 5, {{f.oxygen, 48}, {f.halon, 16}});
    EXPECT_EQ(_fire_oxidiser(store, &bare, 5, 5, 5, &is_medium), f.oxygen);
    EXPECT_FALSE(is_medium);
    EXPECT_EQ(_fire_oxidiser(store, &bare, 9, 9, 9, &is_medium), 0);
}

TEST_F(PhysAir, PacketsForAHeat)
{
    const auto &ids = content.ids;
    float m16 = phys_gas_mass(ids.air, 16);
    // A mass of zero would make per_packet zero as well, and the cases below would no longer
    // differ in heat.
    ASSERT_GT(m16, 0.0f);
    // Heat that one packet of 16 units can feed: its mass, times the 0.21 of it that is oxygen,
    // times the heat released per mass of oxygen.
    float per_packet = 13100000.0f * m16 * 0.21f;
    struct {
        float heat;
        uint32_t packets;
    } cases[] = {{0.0f, 0}, {-5.0f, 0}, {per_packet * 0.49f, 0}, {per_packet * 0.51f, 1}, {per_packet * 3.0f, 3}};
    for (const auto &c : cases)
        EXPECT_EQ(phys_fire_air_packets(c.heat, ids.air), c.packets) << c.heat;
    EXPECT_EQ(phys_fire_air_packets(per_packet, 0), 0u);
    // One bite of wood, as the content function reports it.
    float bite = phys_run_mass(ids.wood, PHYS_PHASE_SOLID, 16) * 16000000.0f;
    EXPECT_EQ(physics_fire_air_use(ids.wood, ids.air), phys_fire_air_packets(bite, ids.air));
}

// The spent gas is the packets the heat needs, less those the products already make, capped by the
// oxidiser available, at 16 units each. Four packets of heat with one already made give 3 x 16 =
// 48 units. The minimum of one packet holds when no product has been made yet; with products
// present, a small heat adds nothing.
TEST_F(PhysAir, SpentGas)
{
    const auto &ids = content.ids;
    float per_packet = 13100000.0f * phys_gas_mass(ids.air, 16) * 0.21f;
    struct {
        const char *name;
        float heat;
        uint32_t already, available;
        bool made;
        uint16_t units;
    } cases[] = {
        {"no heat, nothing made yet: one packet", 0.0f, 0, 100, true, 16},
        {"four packets of heat", per_packet * 4, 0, 100, true, 64},
        {"less the packets products already make", per_packet * 4, 1, 100, true, 48},
        {"products already make them all", per_packet * 4, 4, 100, false, 0},
        {"capped by the oxidiser at hand", per_packet * 4, 0, 2, true, 32},
        {"little heat with products: none", per_packet * 0.2f, 2, 100, false, 0},
    };
    for (const auto &c : cases) {
        phys_run_t run{};
        EXPECT_EQ(_spent_run(ids.air, c.heat, c.already, c.available, &run), c.made) << c.name;
        // The run's fields are compared when a run was made; after a false result the test expects
        // nothing of them.
        if (c.made) {
            EXPECT_EQ(run.matter, ids.flue_gas) << c.name;
            EXPECT_EQ(run.thickness, c.units) << c.name;
            EXPECT_EQ(run.phase, PHYS_PHASE_GAS) << c.name;
        }
    }
    phys_run_t run{};
    EXPECT_FALSE(_spent_run(f.halon, per_packet, 0, 100, &run)); // no spent gas named
    // The question is asked for the medium in params: flue gas is what air is spent into, while
    // soot is a product of burning and does not count.
    EXPECT_TRUE(phys_fire_spent_def(&params, ids.flue_gas));
    EXPECT_FALSE(phys_fire_spent_def(&params, f.soot));
    // A bite with no products in open air: the spent run joins the list.
    phys_run_t list[PHYS_RUNS_MAX];
    cell(5, 5, 5, ids.wood);
    uint32_t n = phys_fire_spent(store, &params, 5, 5, 5, ids.wood, phys_run_mass(ids.wood, 0, 16), 0, list, 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(list[0].matter, ids.flue_gas);
    // The amount follows from wood's heat, so the check is for the minimum of one packet.
    EXPECT_GE(list[0].thickness, 16);
}

// A gas step asks the medium's spent gas once under the era it read: the
// answer is the definitions', for the medium asked, and follows a reload
// that names another spent gas under the same ids.
TEST_F(PhysAir, SpentGasUnderAnEraFollowsTheDefinitions)
{
    // Ids are copied before the reload, so the later checks compare with the values the first
    // answers were given for.
    const uint16_t flue = content.ids.flue_gas, halon = f.halon;
    physics_params_t other = params, none = params;
    other.medium = f.oxygen; // spent into flue gas as well
    none.medium = 0;
    physics_params_t killer = params;
    killer.medium = halon; // names no spent gas
    // The second round repeats the same questions when answers from the first may already be kept,
    // so a wrongly kept one would show.
    for (int round = 0; round < 2; round++) {
        const uint32_t era = phys_kept_era();
        // Zero is the value for "no era" used further down, so a real era must differ from it.
        ASSERT_NE(era, 0u);
        EXPECT_EQ(phys_fire_spent_in(era, &params), flue) << round;
        EXPECT_EQ(phys_fire_spent_in(era, &killer), 0) << round;
        EXPECT_EQ(phys_fire_spent_in(era, &params), flue) << "asked again after another medium, " << round;
        EXPECT_EQ(phys_fire_spent_in(era, &other), flue) << round;
        EXPECT_EQ(phys_fire_spent_in(0, &params), flue) << "no era keeps nothing, " << round;
        EXPECT_EQ(phys_fire_spent_in(0, &killer), 0) << round;
        EXPECT_EQ(phys_fire_spent_in(era, &none), 0) << round;
        EXPECT_EQ(phys_fire_spent_in(era, nullptr), 0) << round;
    }
    // The last answer kept is air's, so the reload must be what renews it.
    EXPECT_EQ(phys_fire_spent_in(phys_kept_era(), &params), flue);
    const uint16_t air = params.medium;
    // The definition has to be written between stop and start, since start is what loads it.
    content.stop();
    content.write("base/blocks/air.json", R"({"collision": false, "solid": false, "item": false,
        "states": {"gas": {"solid": false}},
        "properties": {"density": {"gas": 1.204, "liquid": 870}, "heat_capacity": 1005,
        "thermal_conductivity": 0.026, "viscosity": 1.81e-05, "melting_point": 60, "boiling_point": 79},
        "fire": {"oxidiser": {"oxygen": 0.21, "spent": "base:halon"}}})");
    content.start();
    // The ids must be unchanged: params still holds the old id of air, and a new answer has to
    // come from the new definition rather than from renumbered blocks.
    ASSERT_EQ(blocks_id_get("base:air"), air);
    ASSERT_EQ(blocks_id_get("base:halon"), halon);
    const uint32_t era = phys_kept_era();
    EXPECT_EQ(phys_fire_spent_in(era, &params), halon) << "the reloaded air spends into halon";
    EXPECT_TRUE(phys_fire_spent_def(&params, halon));
    EXPECT_FALSE(phys_fire_spent_def(&params, flue));
    // Oxygen's definition was not rewritten, so its spent gas stays flue gas while air's has
    // changed.
    EXPECT_EQ(phys_fire_spent_in(era, &other), flue);
}

} // namespace
