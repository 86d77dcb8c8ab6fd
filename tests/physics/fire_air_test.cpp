#include "physics/fire_air.h"

#include <gtest/gtest.h>

#include "tests/content/registries_lua_fixture.h"

namespace {

testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new content_lua::environment_t);

struct air_case_t {
    const char *fuel;
    const char *oxidiser;
    uint32_t layers;
};

TEST(FireAirUse, FromBlockDefinitions)
{
    content_lua::content_t world;
    // Wood: a solid bite of 16/256 of 700 kg at 16 MJ/kg. Air: gas units weigh
    // as the condensed matter does, 16/256 of 1200 kg, 21 % of it oxygen.
    world.write("ns/blocks/wood.json", "{\"properties\": {\"density\": 700}, \"fire\": {\"heat_value_mj_kg\": 16}}");
    world.write("ns/blocks/methane.json",
                "{\"properties\": {\"density\": 0.7, \"boiling_point\": 111}, \"fire\": {\"heat_value_mj_kg\": 50}}");
    world.write("ns/blocks/air.json",
                "{\"properties\": {\"density\": 1.2, \"boiling_point\": 80}, \"fire\": {\"oxidiser\": "
                "{\"oxygen\": 0.21}}}");
    world.write("ns/blocks/oxygen.json",
                "{\"properties\": {\"density\": {\"liquid\": 1141}, \"boiling_point\": 90}}");
    world.write("ns/blocks/ash.json", "{\"properties\": {\"density\": 500}, \"fire\": {\"heat_value_mj_kg\": 0}}");
    world.write("ns/blocks/ghostgas.json", "{}");
    world.write("ns/blocks/brick.json",
                "{\"properties\": {\"density\": 2000}, \"frozen_dynamics\": {\"mass\": 1000},"
                " \"fire\": {\"heat_value_mj_kg\": 1}}");
    world.start();
    const air_case_t cases[] = {
        {"ns:wood", "ns:air", 3},        // 7e8 J / (13.1e6 * 15.75 kg) = 3.39
        {"ns:methane", "ns:air", 11},    // gas fuel weighs 16/256 of 700 kg: 10.6
        {"ns:wood", "ns:oxygen", 1},     // per-phase liquid density 1141, oxygen share 1: 0.98
        {"ns:ash", "ns:air", 0},         // no heat
        {"ns:wood", "ns:ghostgas", 0},   // no oxygen mass
        {"ns:brick", "ns:air", 0},       // pinned mass 1000 per cell: 62.5 kg at 1 MJ/kg: 0.30
        {"ns:nothing", "ns:air", 0},
    };
    for (const air_case_t &c : cases)
        EXPECT_EQ(physics_fire_air_use(blocks_id_get(c.fuel), blocks_id_get(c.oxidiser)), c.layers)
            << c.fuel << " in " << c.oxidiser;
    EXPECT_EQ(physics_fire_air_use(blocks_id_get("ns:wood"), 0), 0u);
    EXPECT_EQ(physics_fire_air_use(60000, blocks_id_get("ns:air")), 0u);
    world.stop();
}

} // namespace
