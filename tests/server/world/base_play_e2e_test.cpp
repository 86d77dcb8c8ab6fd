// The shipped base content as a player meets it: the real server on a fresh
// world in a temporary folder and a codec-built client over loopback. The
// console builds the ground near the player; everything the player does goes
// through the wire protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <set>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "content/action_index.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/registries.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "content/item_state.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/world_content_fixture.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using clock_type = std::chrono::steady_clock;

// The next frame of the type whose decoded record passes the test, within ms.
template <typename T, typename F>
bool next_of(net_test_client_t &client, uint16_t type, bool (*read)(net_buffer_t *, T *), F test, T *out,
             int ms = 20000)
{
    const auto until = clock_type::now() + std::chrono::milliseconds(ms);
    net_test_frame_t frame;
    for (;;) {
        const int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
        if (left <= 0 || !client.wait_for(type, &frame, left))
            return false;
        *out = T{};
        if (net_test_client_t::decode(frame, read, out) && test(*out))
            return true;
    }
}

class BasePlay : public testing::Test {
protected:
    void SetUp() override
    {
        static bool loaded = false;
        if (!loaded) {
            ASSERT_NE(assets_init(), nullptr);
            ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
            events_flush();
            ASSERT_NE(locale_init(), nullptr);
            ASSERT_NE(registries_init(), nullptr);
            events_flush();
            loaded = true;
        }
    }

    // A server with its console, and alice joined at her spawn cell c.
    void start(bool op = false)
    {
        server.console = true;
        std::vector<std::string> args = {"--world.seed=11"};
        if (op)
            args.push_back("--op=alice");
        ASSERT_TRUE(start_server(args)) << server.log();
        join();
    }
    // alice only talks through the console once she is in: the server keeps
    // her ten minutes, as a loaded machine's slow ticks drew a case past the
    // idle limit, and her chunks went with her.
    bool start_server(const std::vector<std::string> &args)
    {
        setenv("MAPLORN_TEST_NET_TIMEOUTS", "10000,600000", 1);
        const bool started = server.start(tmp, args);
        unsetenv("MAPLORN_TEST_NET_TIMEOUTS");
        return started;
    }
    void join()
    {
        uint8_t uuid[16];
        net_test_uuid(5, uuid);
        packet_handshake_response_t response{};
        ASSERT_TRUE(client.connect(server.port));
        ASSERT_TRUE(client.handshake("alice", uuid, &response));
        ASSERT_EQ(response.status, PACKET_HANDSHAKE_ACCEPTED);
        net_test_assets_t assets;
        ASSERT_TRUE(client.assets_sync(0, {}, &assets));
        c[0] = (int32_t)std::floor(response.spawn_x);
        c[1] = (int32_t)std::floor(response.spawn_y);
        c[2] = (int32_t)std::floor(response.spawn_z);
        ASSERT_TRUE(lua_until("Players.get('alice') ~= nil", "true"));
        ASSERT_TRUE(server.console_line("D = Worlds.current():dim()"));
    }
    void restart()
    {
        client.close();
        ASSERT_EQ(server.stop(), 0) << server.log();
        ASSERT_TRUE(start_server({"--world.seed=11"})) << server.log();
        const int32_t kept[3] = {c[0], c[1], c[2]};
        join();
        // The same cells, and alice back on the floor.
        memcpy(c, kept, sizeof c);
        ASSERT_TRUE(server.console_line("Players.get('alice'):teleport({" + std::to_string(c[0]) + " + 0.5, " +
                                        std::to_string(c[1]) + ", " + std::to_string(c[2]) + " + 0.5})"));
        ASSERT_TRUE(lua_until("math.floor(Players.get('alice').pos.y)", std::to_string(c[1])));
        keep_chunks();
    }

    // As a game client does, asks for the chunks around the floor: that keeps them resident.
    void keep_chunks()
    {
        std::set<std::array<int32_t, 3>> chunks;
        for (int dx : {-3, 3})
            for (int dy : {-2, 2})
                for (int dz : {-3, 3})
                    chunks.insert({(c[0] + dx) >> 6, (c[1] + dy) >> 6, (c[2] + dz) >> 6});
        for (const auto &k : chunks)
            ASSERT_TRUE(client.send_packet(PACKET_CHUNK_REQUEST, packet_chunk_request_write,
                                           packet_chunk_request_t{0, k[0], k[1], k[2]}));
        for (size_t i = 0; i < chunks.size(); i++) {
            net_test_frame_t frame;
            ASSERT_TRUE(client.wait_for(PACKET_CHUNK_DATA, &frame, 20000)) << server.log();
        }
    }

    // What the console printed for the expression.
    std::string lua(const std::string &expr)
    {
        const std::string tag = "@" + std::to_string(++asked);
        EXPECT_TRUE(server.console_line("print('" + tag + "', " + expr + ")"));
        const std::string needle = tag + "\t";
        const std::string failed = "\"return print('" + tag + "',";
        for (int i = 0; i < 2000; i++) {
            const std::string out = server.output();
            const size_t at = out.find(needle);
            if (at != std::string::npos) {
                const size_t end = out.find('\n', at);
                if (end != std::string::npos)
                    return out.substr(at + needle.size(), end - at - needle.size());
            }
            if (out.find(failed) != std::string::npos)
                return "<error in " + expr + ">";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "<no answer to " + expr + ">";
    }
    // Polls until the expression prints want (queued edits land on a tick).
    bool lua_until(const std::string &expr, const std::string &want, int seconds = 20)
    {
        const auto until = clock_type::now() + std::chrono::seconds(seconds);
        std::string got;
        while (clock_type::now() < until) {
            got = lua(expr);
            if (got == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << expr << " printed " << got << ", not " << want;
        return false;
    }
    // The cell at c + (dx, dy, dz) as a Lua position.
    std::string at(int dx, int dy, int dz) const
    {
        return "{" + std::to_string(c[0] + dx) + ", " + std::to_string(c[1] + dy) + ", " +
               std::to_string(c[2] + dz) + "}";
    }
    // Sets the cell through the console and waits until it holds the block.
    void set(int dx, int dy, int dz, const std::string &block)
    {
        ASSERT_TRUE(server.console_line("D:setBlock(" + at(dx, dy, dz) + ", '" + block + "')"));
        ASSERT_TRUE(lua_until("D:getBlock(" + at(dx, dy, dz) + ").id", block));
    }
    // An open 7 x 3 x 7 room around the spawn on a stone floor.
    // A 7 x 7 stone floor above the terrain on a stone pillar, with alice
    // moved onto it: no slope, water or spawn scatter in the way.
    void clearing()
    {
        const std::string column = "{x = " + std::to_string(c[0]) + ", z = " + std::to_string(c[2]) + "}";
        const std::string ground = lua("D:surface(" + column + ")");
        ASSERT_GT(atoi(ground.c_str()), 0) << ground;
        c[1] = std::max(atoi(ground.c_str()), 62) + 12;
        ASSERT_TRUE(server.console_line("Players.get('alice'):teleport({" + std::to_string(c[0]) + " + 0.5, " +
                                        std::to_string(c[1]) + ", " + std::to_string(c[2]) + " + 0.5})"));
        ASSERT_TRUE(lua_until("D:getBlock(" + at(3, -1, 3) + ").id", "base:air"));
        keep_chunks();
        ASSERT_TRUE(server.console_line("D:fillBlock({" + std::to_string(c[0]) + ", " + ground + " + 1, " +
                                        std::to_string(c[2]) + "}, " + at(0, -2, 0) + ", 'base:stone')"));
        ASSERT_TRUE(lua_until("D:getBlock(" + at(0, -2, 0) + ").id", "base:stone"));
        ASSERT_TRUE(server.console_line("D:fillBlock(" + at(-3, -1, -3) + ", " + at(3, -1, 3) + ", 'base:stone')"));
        for (int dx : {-3, 3})
            for (int dz : {-3, 3}) {
                ASSERT_TRUE(lua_until("D:getBlock(" + at(dx, -1, dz) + ").id", "base:stone"));
            }
    }
    // Puts a stack into a hand through the console and waits for the inventory.
    void hold(const char *slot, const char *item, uint32_t count)
    {
        char line[256];
        snprintf(line, sizeof line, "Players.get('alice'):setSlot('%s', {item = '%s', count = %u})", slot, item,
                 count);
        ASSERT_TRUE(server.console_line(line));
        ASSERT_EQ(slot_count(slot, item, count), count) << server.log();
    }
    // The count of the item in the slot of the next inventory that shows want
    // there (a few seconds), else what the last one showed.
    uint32_t slot_count(const char *slot, const char *item, uint32_t want, std::string *where = nullptr)
    {
        packet_player_inventory_t inventory{};
        uint32_t count = UINT32_MAX;
        next_of(
            client, PACKET_PLAYER_INVENTORY, packet_player_inventory_read,
            [&](packet_player_inventory_t &inv) {
                count = 0;
                for (uint8_t i = 0; i < inv.count; i++)
                    if ((!slot || strcmp(inv.slots[i].slot, slot) == 0) && strcmp(inv.slots[i].item, item) == 0) {
                        count = inv.slots[i].count;
                        if (where)
                            *where = inv.slots[i].slot;
                    }
                packet_player_inventory_free(&inv);
                return count == want;
            },
            &inventory, 8000);
        return count;
    }
    uint16_t action(const char *name)
    {
        const int32_t index = actions_def_index(actions_def_get(name));
        EXPECT_GE(index, 0) << name;
        return (uint16_t)index;
    }
    bool use(int dx, int dy, int dz, uint16_t action_index, uint8_t hand, uint8_t terminal = 0)
    {
        packet_item_use_t u{};
        u.x = c[0] + dx, u.y = c[1] + dy, u.z = c[2] + dz;
        u.face = 1;
        u.hand = hand;
        u.action = action_index;
        u.terminal = terminal;
        return client.send_packet(PACKET_ITEM_USE, packet_item_use_write, u);
    }
    // The next use notice (or refusal) the player receives.
    std::string notice()
    {
        packet_use_failed_t n{};
        if (!next_of(client, PACKET_USE_FAILED, packet_use_failed_read, [](const packet_use_failed_t &) { return true; },
                     &n, 10000))
            return "<none>";
        return n.reason;
    }
    // Places the block from the right hand into c + (dx, dy, dz) and waits for it.
    void place(int dx, int dy, int dz, const char *block, uint8_t orientation = 0)
    {
        hold("base:right_hand", block, 1);
        packet_block_action_t p{};
        p.x = c[0] + dx, p.y = c[1] + dy, p.z = c[2] + dz;
        p.block = blocks_id_get(block);
        p.orientation = orientation;
        p.hand = 1;
        ASSERT_NE(p.block, 0) << block;
        ASSERT_TRUE(client.send_packet(PACKET_BLOCK_ACTION, packet_block_action_write, p));
        packet_block_update_t u{};
        ASSERT_TRUE(next_of(
            client, PACKET_BLOCK_UPDATE, packet_block_update_read,
            [&](const packet_block_update_t &b) { return b.x == p.x && b.y == p.y && b.z == p.z && b.block == p.block; },
            &u))
            << block << "\n"
            << server.log();
    }
    // Wires terminal ta of cell a to terminal tb of cell b with the wire in the right hand.
    void wire(const int a[3], uint8_t ta, const int b[3], uint8_t tb)
    {
        ASSERT_TRUE(use(a[0], a[1], a[2], PACKET_ACTION_WIRE_TOOL, 1, ta));
        ASSERT_EQ(notice(), "base:actions.wire.first");
        ASSERT_TRUE(use(b[0], b[1], b[2], PACKET_ACTION_WIRE_TOOL, 1, tb));
        ASSERT_EQ(notice(), "base:actions.wire.laid") << server.log();
    }
    // The physics readout of c + (dx, dy, dz) that passes the test, asked again until it does.
    bool readout(int dx, int dy, int dz, packet_block_physics_response_t *out,
                 const std::function<bool(const packet_block_physics_response_t &)> &test, int seconds = 20)
    {
        const auto until = clock_type::now() + std::chrono::seconds(seconds);
        while (clock_type::now() < until) {
            if (!client.send_packet(PACKET_BLOCK_PHYSICS_QUERY, packet_block_physics_query_write,
                                    packet_chunk_request_t{0, c[0] + dx, c[1] + dy, c[2] + dz}))
                return false;
            const bool got = next_of(
                client, PACKET_BLOCK_PHYSICS_RESPONSE, packet_block_physics_response_read,
                [&](const packet_block_physics_response_t &r) {
                    return r.x == c[0] + dx && r.y == c[1] + dy && r.z == c[2] + dz;
                },
                out, 5000);
            if (got && out->valid && test(*out))
                return true;

            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    temp_dir_t tmp;
    net_test_server_t server;
    net_test_client_t client;
    int32_t c[3] = {0, 0, 0};
    int asked = 0;
};

TEST_F(BasePlay, AFlintPickCraftedFromItemsOnTheGroundMinesStone)
{
    start();
    clearing();
    set(-2, 0, 0, "base:stone");

    // Two flint and a stick set down on the floor of one cell.
    const int32_t pile[3] = {c[0] + 2, c[1], c[2]};
    for (const auto &[item, count] : {std::pair<const char *, uint32_t>{"base:flint", 2},
                                      std::pair<const char *, uint32_t>{"base:stick/base.oak", 1}}) {
        hold("base:right_hand", item, count);
        packet_item_place_t drop{};
        drop.x = pile[0], drop.y = pile[1] - 1, drop.z = pile[2];
        drop.face = 1;
        drop.hand = 1;
        drop.aim_x = 0.5f, drop.aim_z = 0.5f;
        drop.orientation = 255;
        ASSERT_TRUE(client.send_packet(PACKET_ITEM_PLACE, packet_item_place_write, drop));
        packet_item_spawn_t spawn{};
        const uint16_t id = items_id_get(item);
        ASSERT_TRUE(next_of(
            client, PACKET_ITEM_SPAWN, packet_item_spawn_read,
            [&](packet_item_spawn_t &s) {
                item_state_free(&s.state);
                return s.item == id && s.x == pile[0] && s.y == pile[1] && s.z == pile[2];
            },
            &spawn))
            << item << "\n"
            << server.log();
    }

    ASSERT_TRUE(use(2, 0, 0, action("base:actions/craft/flint_pick"), 1));
    std::string hand;
    ASSERT_EQ(slot_count(nullptr, "base:flint_pick", 1, &hand), 1u) << server.log();

    // The pick mines a layer of the stone and the player receives it.
    ASSERT_TRUE(use(-2, 0, 0, action("base:actions/using/mine"), hand == "base:right_hand" ? 1 : 0));
    ASSERT_EQ(slot_count(nullptr, "base:stone", 1), 1u) << server.log();
    EXPECT_EQ(lua("D:getBlock(" + at(-2, 0, 0) + ").fill"), "15");
    EXPECT_EQ(server.stop(), 0);
}

// Accumulator, lamp and relay in one loop; the relay's control terminal on
// the accumulator's plus side closes it and the lamp's input reads that side
// through a switch. The lamp's filament is its 24 ohm output; with 0.05 ohm
// inside the accumulator, 0.01 ohm of closed relay and copper wires of 1 mm2
// (0.0168 ohm a metre) it draws 12 V over their sum.
double loop_current(const int32_t a[3], const int32_t l[3], const int32_t r[3])
{
    // Terminal points of the unturned blocks: accumulator p (0.3, 1, 0.5) and
    // n (0.7, 1, 0.5); lamp p and relay s at (0, .5, .5), lamp n and relay m at (1, .5, .5).
    auto length = [](const int32_t p[3], const double dp[3], const int32_t q[3], const double dq[3]) {
        double sum = 0.0;
        for (int i = 0; i < 3; i++)
            sum += (p[i] + dp[i] - q[i] - dq[i]) * (p[i] + dp[i] - q[i] - dq[i]);
        return std::sqrt(sum);
    };
    const double plus[3] = {0.3, 1, 0.5}, minus[3] = {0.7, 1, 0.5}, left[3] = {0, 0.5, 0.5}, right[3] = {1, 0.5, 0.5};
    const double metres = length(a, plus, l, left) + length(l, right, r, left) + length(r, right, a, minus);
    return 12.0 / (24.0 + 0.05 + 0.01 + metres / (59600000.0 * 0.000001));
}

TEST_F(BasePlay, ALampWiredToACellThroughASwitchDrawsItsCurrentAndShinesAfterARestart)
{
    start();
    clearing();
    place(-2, 0, 1, "base:accumulator");
    place(0, 0, 1, "base:lamp");
    place(2, 0, 1, "base:relay");
    place(0, 0, -1, "base:switch");
    const int acc[3] = {-2, 0, 1}, lamp[3] = {0, 0, 1}, relay[3] = {2, 0, 1}, sw[3] = {0, 0, -1};
    hold("base:right_hand", "base:copper_wire", 8);
    wire(acc, 0, lamp, 0);
    wire(lamp, 1, relay, 1);
    wire(relay, 2, acc, 1);
    wire(relay, 0, acc, 0);
    wire(lamp, 2, sw, 0);
    wire(sw, 1, acc, 0);
    EXPECT_EQ(lua("Players.get('alice'):inventory()['base:right_hand'].count"), "2") << "one wire item a span";
    // A new cell is flat; the console charges it full (10 Ah).
    ASSERT_EQ(lua("D:getBlock(" + at(acc[0], acc[1], acc[2]) + "):electricCharge(36000)"), "true");

    const int32_t a[3] = {c[0] - 2, c[1], c[2] + 1}, l[3] = {c[0], c[1], c[2] + 1}, r[3] = {c[0] + 2, c[1], c[2] + 1};
    const double expected = loop_current(a, l, r);
    const uint16_t current = status_id_get("base:current");
    const uint16_t operate = action("base:actions/using/operate");
    // The lamp is there with its three wires, draws no current and shows no current status.
    auto dark = [&](const char *when) {
        SCOPED_TRACE(when);
        packet_block_physics_response_t out{};
        EXPECT_TRUE(readout(0, 0, 1, &out, [&](const packet_block_physics_response_t &x) {
            for (uint8_t i = 0; i < x.status_count; i++)
                if (x.statuses[i].status == current)
                    return false;
            return x.electric.wire_count == 3 && std::fabs(x.electric.i_dc) < 0.001;
        })) << out.electric.i_dc << " A, " << out.electric.wire_count << " wires";
    };
    // A new switch is open: the lamp's input reads nothing and it stays dark.
    dark("as placed");

    auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        packet_block_physics_response_t out{};
        const uint16_t signal = status_id_get("base:signal");
        const bool lit = readout(0, 0, 1, &out, [&](const packet_block_physics_response_t &x) {
            bool shows = false;
            for (uint8_t i = 0; i < x.status_count; i++)
                shows |= x.statuses[i].status == signal;
            return shows && (x.electric.flags & 1) &&
                   std::fabs(std::fabs(x.electric.i_dc) - expected) <= 0.01 * expected;
        });
        EXPECT_TRUE(lit) << "lamp current " << out.electric.i_dc << " A, expected " << expected << " A, "
                         << (int)out.status_count << " statuses\n"
                         << server.log();
        EXPECT_EQ(out.electric.wire_count, 3u);
        // The lamp's signal is what makes it shine.
        status_list_t list{};
        for (uint8_t i = 0; i < out.status_count; i++)
            if (out.statuses[i].status == signal) {
                ASSERT_TRUE(status_list_set(&list, out.statuses[i]));
            }
        ASSERT_EQ(list.count, 1u);
        block_props_t props = blocks_def_get(intern_get("base:lamp"))->props;
        EXPECT_EQ(props.luminosity_intensity, 0.0f) << "a lamp without its signal is dark";
        ASSERT_TRUE(status_list_props_apply(&list, &props));
        EXPECT_EQ(props.luminosity_intensity, 1.0f);

        // The current the server reads through the filament lights it too.
        status_entry_t carried{};
        const bool reads = readout(0, 0, 1, &out, [&](const packet_block_physics_response_t &x) {
            for (uint8_t i = 0; i < x.status_count; i++)
                if (x.statuses[i].status == current) {
                    carried = x.statuses[i];
                    return std::fabs(carried.value - expected) <= 0.01 * expected;
                }
            return false;
        });
        EXPECT_TRUE(reads) << "current status " << carried.value << " A, expected " << expected << " A";
        status_list_t by_current{};
        ASSERT_TRUE(status_list_set(&by_current, carried));
        block_props_t lit_props = blocks_def_get(intern_get("base:lamp"))->props;
        ASSERT_TRUE(status_list_props_apply(&by_current, &lit_props));
        EXPECT_GT(lit_props.luminosity_intensity, 0.99f) << "half an ampere lights the lamp fully";
    };
    // The player flips the switch until it shows the state wanted: a click
    // inside the action's cooldown is ignored, as a player sees.
    const std::string closed = "D:getBlock(" + at(sw[0], sw[1], sw[2]) + "):entity().closed";
    auto flip = [&](const char *want) {
        for (int i = 0; i < 20; i++) {
            ASSERT_TRUE(use(sw[0], sw[1], sw[2], operate, 1));
            for (int j = 0; j < 10; j++) {
                if (lua(closed) == want)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        FAIL() << "the switch never showed closed = " << want;
    };
    flip("true");
    check("switched on");
    restart();
    check("after a restart");

    // Opened again, the lamp goes dark; closed, it shines.
    flip("false");
    dark("switched off");
    flip("true");
    check("switched on again");

    // Cutting the relay's control wire opens it: the lamp goes dark.
    hold("base:right_hand", "base:copper_wire", 1);
    packet_item_use_t cut{};
    cut.x = c[0] + relay[0], cut.y = c[1] + relay[1], cut.z = c[2] + relay[2];
    cut.hand = 1;
    cut.action = PACKET_ACTION_WIRE_TOOL;
    cut.terminal = 0;
    cut.cut = 1;
    ASSERT_TRUE(client.send_packet(PACKET_ITEM_USE, packet_item_use_write, cut));
    EXPECT_EQ(notice(), "base:actions.wire.cut_done");
    dark("relay control cut");
    EXPECT_EQ(server.stop(), 0);
}
TEST_F(BasePlay, AHandCrankTurnsAShaftThroughAGearPairAtTheRatioOfTheirTeeth)
{
    start();
    clearing();
    // Upright shafts: the crank over the small gear (12 teeth), the large gear
    // (24 teeth) a diagonal step away, an axle over the large gear.
    place(1, 0, 1, "base:small_gear");
    place(1, 1, 1, "base:hand_crank");
    place(2, 0, 2, "base:large_gear");
    place(2, 1, 2, "base:axle");
    // The player turns the crank: 60 rpm with up to 100 N m, for a while.
    ASSERT_TRUE(use(1, 1, 1, action("base:actions/using/operate"), 1));

    packet_block_physics_response_t crank{}, axle{};
    ASSERT_TRUE(readout(1, 1, 1, &crank, [](const packet_block_physics_response_t &x) {
        return x.kinetic.state == 2 && x.kinetic.members == 4;
    })) << (int)crank.kinetic.state << " with " << crank.kinetic.members << " members\n"
        << server.log();
    ASSERT_TRUE(readout(2, 1, 2, &axle, [](const packet_block_physics_response_t &x) { return x.kinetic.state == 2; }));
    // 60 rpm is 2 pi rad/s; the crank's own friction slows it a little below.
    EXPECT_NEAR(crank.kinetic.speed, 2.0 * M_PI, 0.01 * 2.0 * M_PI);
    EXPECT_NEAR(axle.kinetic.speed / crank.kinetic.speed, -12.0 / 24.0, 0.0005);
    // Left alone, the crank stops and so does the train.
    EXPECT_TRUE(readout(2, 1, 2, &axle, [](const packet_block_physics_response_t &x) {
        return std::fabs(x.kinetic.speed) < 0.01;
    }, 60)) << axle.kinetic.speed;
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(BasePlay, ABlastFurnaceFormsInItsBrickRingAndUnformsWhenABrickGoes)
{
    start();
    clearing();
    for (int dx = -1; dx <= 1; dx++)
        for (int dz = -1; dz <= 1; dz++)
            if (dx || dz)
                set(1 + dx, 0, 1 + dz, "base:brick");
    hold("base:right_hand", "base:blast_furnace", 1);
    packet_block_action_t p{};
    p.x = c[0] + 1, p.y = c[1], p.z = c[2] + 1;
    p.block = blocks_id_get("base:blast_furnace");
    p.hand = 1;
    ASSERT_TRUE(client.send_packet(PACKET_BLOCK_ACTION, packet_block_action_write, p));
    packet_multiblock_state_t state{};
    auto of_master = [&](uint8_t formed) {
        return [&, formed](const packet_multiblock_state_t &m) {
            return m.x == p.x && m.y == p.y && m.z == p.z && m.formed == formed;
        };
    };
    ASSERT_TRUE(next_of(client, PACKET_MULTIBLOCK_STATE, packet_multiblock_state_read, of_master(1), &state))
        << server.log();
    EXPECT_STREQ(state.pattern, "base:multiblocks/blast_furnace");

    // A brick dug out with an iron pick breaks the ring.
    hold("base:right_hand", "base:iron_pick", 1);
    ASSERT_TRUE(use(2, 0, 1, action("base:actions/using/mine"), 1));
    ASSERT_TRUE(next_of(client, PACKET_MULTIBLOCK_STATE, packet_multiblock_state_read, of_master(0), &state))
        << server.log();
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(BasePlay, APumpMovesAPoolThroughAPipeIntoATankAndNoWaterIsLost)
{
    start();
    clearing();
    // Along +z: a walled pool of one cell of water, the pump (drawing at its
    // first port, on the -z side when unturned), a straight pipe, the tank, a stone end.
    const int walls[4][3] = {{1, 0, -2}, {3, 0, -2}, {2, 0, -3}, {2, 0, 2}};
    for (const auto &w : walls)
        set(w[0], w[1], w[2], "base:stone");
    place(2, 0, -1, "base:pump");
    place(2, 0, 0, "base:straight_pipe");
    place(2, 0, 1, "base:tank");
    set(2, 0, -2, "base:water");
    const std::string pool = "D:getBlock(" + at(2, 0, -2) + ").fill";
    ASSERT_TRUE(lua_until(pool, "16"));
    // A roof a cell above, held against gravity: water open to the sky
    // evaporates, and a layer gone to the air is no layer lost by the pump.
    // The air over the pool stays open at the sides, so the pump draws
    // against no vacuum.
    ASSERT_TRUE(server.console_line("D:fillBlock(" + at(2, 2, -2) + ", " + at(2, 2, -2) +
                                    ", 'base:stone', {frozen = 'gravity'}, true)"));
    ASSERT_TRUE(lua_until("D:getBlock(" + at(2, 2, -2) + ").id", "base:stone"));
    ASSERT_TRUE(lua_until(pool, "16"));
    // The two counts are read one after the other while the pump runs: a
    // layer moved between the reads would count in neither. Only a reading
    // with the pool the same before and after the tank's counts.
    const std::string water = "(function() for _ = 1, 20 do local before = " + pool + " local p = D:pipe(" +
                              at(2, 0, 1) + ") local n = p and p.liquid and p.liquid.layers or 0 if " + pool +
                              " == before then return before .. ' ' .. n end end return 'unsettled' end)()";
    ASSERT_EQ(lua(water), "16 0");
    // The player works the pump, again whenever its last stroke is spent.
    const uint16_t operate = action("base:actions/using/operate");
    const std::string stroke = "D:getBlock(" + at(2, 0, -1) + "):entity().left";
    ASSERT_TRUE(use(2, 0, -1, operate, 1));
    // Where the water is when the count is off: the pool's runs and gases,
    // the cell over it, the tank's network.
    const std::string detail =
        "(function() local b = D:getBlock(" + at(2, 0, -2) + ") local p = D:pipe(" + at(2, 0, 1) +
        ") or {} local s = b.id .. ' fill ' .. b.fill .. string.format(' %.1f C', b.temperature) "
        "for _, r in ipairs(b.layers or {}) do s = s .. ' run ' .. r.id .. '/' .. r.phase end "
        "for _, g in ipairs(b.gases or {}) do s = s .. ' gas ' .. g.id .. ' ' .. tostring(g.quantity) end "
        "return s .. '; over it ' .. D:getBlock(" + at(2, 1, -2) + ").id .. '; network of ' .. tostring(p.members) .. "
        "' volume ' .. tostring(p.volume) end)()";

    // Every reading holds the sixteen layers, in the pool or in the tank's network.
    const auto until = clock_type::now() + std::chrono::seconds(90);
    std::string now;
    int seen = 0;
    while (clock_type::now() < until) {
        if (atof(lua(stroke).c_str()) <= 0.0)
            ASSERT_TRUE(use(2, 0, -1, operate, 1)) << server.log();
        now = lua(water);
        int in_pool = -1, in_tank = -1;
        ASSERT_EQ(sscanf(now.c_str(), "%d %d", &in_pool, &in_tank), 2) << now;
        EXPECT_EQ(in_pool + in_tank, 16) << now << ": " << lua(detail);
        if (in_pool > 0 && in_pool < 16)
            seen++;
        if (in_tank == 16)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(now, "0 16") << lua(detail) << "\n" << server.log();
    EXPECT_GT(seen, 0) << "the pool emptied in one step";
    packet_block_physics_response_t tank{};
    ASSERT_TRUE(readout(2, 0, 1, &tank, [](const packet_block_physics_response_t &x) {
        return x.pipe.liquid_layers == 16;
    }));
    EXPECT_EQ(tank.pipe.liquid, blocks_id_get("base:water"));
    EXPECT_EQ(tank.pipe.volume, 65u);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(BasePlay, CoalLitWithFlintBurnsAndHeatsItsCell)
{
    start();
    clearing();
    set(1, 0, 1, "base:coal");
    const std::string coal = "D:getBlock(" + at(1, 0, 1) + ")";
    const double cold = atof(lua(coal + ".temperature").c_str());
    hold("base:right_hand", "base:flint", 4);
    ASSERT_TRUE(use(1, 0, 1, action("base:actions/using/ignite"), 1));
    ASSERT_TRUE(lua_until(coal + ".is_burning", "true")) << notice() << server.log();
    EXPECT_TRUE(lua_until(coal + ".temperature > " + std::to_string(cold + 100), "true", 60)) << server.log();
    EXPECT_TRUE(lua_until("D:getBlock(" + at(1, 1, 1) + ").temperature > " + std::to_string(cold + 10), "true", 60));
    EXPECT_EQ(server.stop(), 0);
}

// A 6502 runs a loop from a 256-byte memory: it stores 1 at $F1, then 0 at
// $F0. Address line 7 (high only for those writes) clocks a D flip-flop that
// takes data line 0 and drives the lamp. On the write's first step the memory
// still answers the previous address, the store's operand byte, whose bit 0
// is the byte stored: the two drivers agree on line 0.
TEST_F(BasePlay, AProcessorRunningAProgramFromAByteMemoryBlinksALamp)
{
    start();
    clearing();
    const int acc[3] = {-3, 0, -2}, clk[3] = {-2, 0, -2}, cpu[3] = {-1, 0, -2}, mem[3] = {0, 0, -2},
              tap_a[3] = {1, 0, -2}, tap_d[3] = {2, 0, -2}, dff[3] = {3, 0, -2}, lamp[3] = {3, 0, -3};
    const struct {
        const int *at;
        const char *block;
    } parts[] = {{acc, "base:accumulator"}, {clk, "base:clock"},     {cpu, "base:processor"},
                 {mem, "base:byte_memory"}, {tap_a, "base:bus_tap"}, {tap_d, "base:bus_tap"},
                 {dff, "base:d_flipflop"},  {lamp, "base:lamp"}};
    for (const auto &part : parts)
        place(part.at[0], part.at[1], part.at[2], part.block);

    hold("base:right_hand", "base:copper_wire", 64);
    // Supply: p and n chained from the accumulator through every part.
    const int *chain[] = {acc, clk, cpu, mem, dff, lamp};
    for (uint8_t pole = 0; pole < 2; pole++)
        for (size_t i = 0; i + 1 < sizeof chain / sizeof *chain; i++)
            wire(chain[i], pole, chain[i + 1], pole);
    // Terminals: clock q 2; processor clk 2, addr 6, rw 7, data 8; memory
    // addr 2, rd 3, en 4, data 5; taps bus 0, lines 1..8; flip-flop d 2,
    // clk 3, q 4; lamp x 2. The memory is always enabled.
    wire(clk, 2, cpu, 2);
    wire(cpu, 7, mem, 3);
    wire(tap_d, 1, dff, 2);
    wire(tap_a, 8, dff, 3);
    wire(mem, 4, cpu, 0);
    wire(dff, 4, lamp, 2);
    hold("base:right_hand", "base:bus_cable", 8);
    wire(cpu, 6, mem, 2);
    wire(cpu, 6, tap_a, 0);
    wire(cpu, 8, mem, 5);
    wire(cpu, 8, tap_d, 0);

    const std::string memory = "D:getBlock(" + at(mem[0], mem[1], mem[2]) + ")";
    ASSERT_EQ(lua(memory + ":electricMemoryWrite(0, 'A9 01 85 F1 A9 00 85 F0 4C 00 00')"), "11");
    // A bus cycle every fourth step: the memory answers within it.
    ASSERT_EQ(lua("D:getBlock(" + at(clk[0], clk[1], clk[2]) + "):electricValue(2)"), "true");
    ASSERT_EQ(lua("D:getBlock(" + at(acc[0], acc[1], acc[2]) + "):electricCharge(36000)"), "true");

    // The lamp's signal comes and goes with the loop.
    const std::string lit = "D:getBlock(" + at(lamp[0], lamp[1], lamp[2]) + ").status['base:signal'] ~= nil";
    const auto until = clock_type::now() + std::chrono::seconds(40);
    int changes = 0;
    std::string last = lua(lit);
    while (clock_type::now() < until && changes < 6) {
        const std::string now = lua(lit);
        if (now != last)
            changes++;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(changes, 6) << "lamp signal changed " << changes << " times; processor "
                          << lua("(function() local e = D:getBlock(" + at(cpu[0], cpu[1], cpu[2]) +
                                 "):electric() or {} return tostring(e.logic_out) .. ' ' .. tostring(e.v_dc) end)()")
                          << "\n"
                          << server.log();
    EXPECT_EQ(server.stop(), 0);
}

// Coal burning in a furnace heats the ore beside it past its melting point:
// the ore becomes iron in its slot, layer for layer, and the fire eats its
// coal a layer at a time.
TEST_F(BasePlay, AFurnaceLitWithFlintBurnsItsCoalAndSmeltsTheIronOreItHolds)
{
    start();
    clearing();
    place(1, 0, 1, "base:furnace");
    const std::string furnace = "D:getBlock(" + at(1, 0, 1) + ")";
    const std::string contents = "(function() local e = " + furnace +
                                 ":entity() local t = {} for _, s in ipairs(e.slots) do if type(s) == 'table' and "
                                 "s.item then t[#t + 1] = s.item .. '=' .. s.count end end table.sort(t) return "
                                 "table.concat(t, ' ') end)()";
    const std::string lit = furnace + ".status['base:lit'] ~= nil";
    ASSERT_EQ(lua(furnace + ":offerEntity('base:iron_ore', 2)"), "2");
    hold("base:right_hand", "base:flint", 4);
    const uint16_t light = action("base:actions/using/light_fire");

    // Ore alone does not burn.
    ASSERT_TRUE(use(1, 0, 1, light, 1));
    EXPECT_EQ(notice(), "base:actions.fail.no_fuel");
    EXPECT_EQ(lua(lit), "false");

    ASSERT_EQ(lua(furnace + ":offerEntity('base:coal', 3)"), "3");
    ASSERT_EQ(lua(contents), "base:coal=3 base:iron_ore=2");
    ASSERT_TRUE(use(1, 0, 1, light, 1));
    ASSERT_TRUE(lua_until(lit, "true")) << server.log();
    // The first bite took a layer of coal as it started.
    EXPECT_EQ(lua(contents), "base:coal=2 base:iron_ore=2");

    const auto until = clock_type::now() + std::chrono::seconds(120);
    std::string now = lua(contents);
    while (now.find("base:iron_ore") != std::string::npos && clock_type::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        now = lua(contents);
    }
    // A bite of coal lasts four minutes: the second layer is still there.
    EXPECT_EQ(now, "base:coal=2 base:iron=2") << server.log();
    EXPECT_EQ(lua(lit), "true");
    const double hot = atof(lua("(function() for _, s in ipairs(" + furnace +
                                ":entity().slots) do if type(s) == 'table' and s.item == 'base:iron' then return "
                                "s.temperature end end return 0 end)()")
                                .c_str());
    // Celsius in the view; the ore turns at 1500 K.
    EXPECT_GE(hot + 273.15, 1500.0) << "the iron keeps the heat the ore had";
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(BasePlay, IronOreHeatedPastItsMeltingPointSmeltsToIron)
{
    start();
    clearing();
    // A brick crucible on the stone floor holds the melt.
    const int walls[4][3] = {{0, 0, 1}, {2, 0, 1}, {1, 0, 0}, {1, 0, 2}};
    for (const auto &w : walls)
        set(w[0], w[1], w[2], "base:brick");
    set(1, 0, 1, "base:iron_ore");
    // A furnace's worth of heat, in steps capped at 1300 C (the ore melts at 1227 C).
    const std::string ore = "D:getBlock(" + at(1, 0, 1) + ")";
    const std::string iron = "(function() local b = " + ore + " if b.id == 'base:iron' then return true end for _, l in "
                             "ipairs(b.layers) do if l.id == 'base:iron' then return true end end return false end)()";
    const auto until = clock_type::now() + std::chrono::seconds(60);
    std::string now = lua(iron);
    while (now != "true" && clock_type::now() < until) {
        lua(ore + ":addHeat(1e9, 1300)");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        now = lua(iron);
    }
    EXPECT_EQ(now, "true") << lua(ore + ".id .. ' ' .. " + ore + ".temperature") << "\n" << server.log();
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
