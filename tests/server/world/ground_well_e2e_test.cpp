// The test server's built ground against the real server program: the well
// other end-to-end tests stand a player in is dry, and stays dry, however
// much water was in or over the shaft while it was built.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

namespace {

// Prints `body`'s value and returns it ("" after 60 s).
std::string server_ask(net_test_server_t &server, const std::string &body)
{
    return server.answer("= " + body);
}

// A Lua expression: the shaft cells that are not gas and the shell cells
// that are not stone, as "<wet> <broken>".
std::string well_state(const int32_t c[3])
{
    const std::string at = std::to_string(c[0]) + " + x, " + std::to_string(c[1]) + " + y, " + std::to_string(c[2]) +
                           " + z";
    return "(function() local wet, broken = 0, 0 "
           "for y = -1, 6 do for z = -2, 2 do for x = -2, 2 do "
           "local b = d:getBlock({" + at + "}) "
           "local inside = y >= 0 and y <= 5 and math.abs(x) <= 1 and math.abs(z) <= 1 "
           "if inside and (not b or b.phase ~= 'gas') then wet = wet + 1 end "
           "if not inside and (not b or b.id ~= 'base:stone') then broken = broken + 1 end "
           "end end end return wet .. ' ' .. broken end)()";
}

struct well_case_t {
    const char *name;
    const char *seed;
    // Builds after the first: each has water queued into the shaft's top
    // cells just before it, which lands and falls while its edits are on
    // their way (whether it falls past a cleared cell is up to the ticks, so
    // it is tried several times).
    int pours;
};

TEST(GroundBuild, ShaftIsDryAndStaysDryOverWater)
{
    const well_case_t cases[] = {
        {"spawn under a lake", "4", 0},
        {"water falling into a well built before", "1", 4},
    };
    for (const well_case_t &k : cases) {
        SCOPED_TRACE(k.name);
        temp_dir_t tmp;
        net_test_server_t server;
        server.console = true;
        ASSERT_TRUE(server.start(tmp, {"--server.spawn-pregen-radius=0", std::string("--world.seed=") + k.seed}));
        uint8_t uuid[16];
        net_test_uuid(9, uuid);
        int32_t c[3];
        {
            net_test_seat_t seat;
            ASSERT_TRUE(net_test_seat(&seat, server.port, "Well", uuid)) << server.log();
            c[0] = (int32_t)std::floor(seat.response.spawn_x);
            c[1] = (int32_t)std::floor(seat.response.spawn_y);
            c[2] = (int32_t)std::floor(seat.response.spawn_z);
        }
        const std::string cell = "{" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + " + 2, " +
                                 std::to_string(c[2]) + "}";
        // The world's water stands in the shaft-to-be where the case says so.
        if (k.pours == 0)
            ASSERT_EQ(server_ask(server, "(d:getBlock(" + cell + ") or {}).phase"), "liquid") << server.output();
        for (int round = 0; round <= k.pours; round++) {
            SCOPED_TRACE("build " + std::to_string(round));
            if (round > 0)
                ASSERT_TRUE(server.console_line("local d = Worlds.current():dim() for z = -1, 1 do for x = -1, 1 do "
                                                "d:setBlock({" + std::to_string(c[0]) + " + x, " +
                                                std::to_string(c[1]) + " + 5, " + std::to_string(c[2]) +
                                                " + z}, 'base:water', nil, true) end end"));
            ASSERT_TRUE(server.ground_build(c)) << server.output();
            // Forty ticks on, water still in the air would have landed.
            const std::string start = server_ask(server, "Worlds.current():time()");
            ASSERT_FALSE(start.empty()) << server.output();
            for (std::string later;
                 (later = server_ask(server, "Worlds.current():time() >= " + start + " + 40")) != "true";)
                ASSERT_EQ(later, "false") << server.output();
            ASSERT_EQ(server_ask(server, well_state(c)), "0 0") << server.output();
        }
        server.stop();
    }
}

} // namespace
