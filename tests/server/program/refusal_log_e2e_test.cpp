// Refusals a plain player can repeat as fast as its connection carries them,
// against the real server: each kind is logged once per interval per player,
// with the count of the ones left out on the next line, and one player's flood
// does not hide another's first refusal.
#include "net/packet_types.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

// The final COMMAND_RUN_REPLY or COMMAND_RESPONSE of request id.
bool final_of(net_test_client_t &client, uint16_t type, uint32_t id)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    net_test_frame_t frame;
    while (std::chrono::steady_clock::now() < until) {
        if (!client.wait_for(type, &frame, 500))
            continue;
        packet_command_response_t packet{};
        bool ok = type == PACKET_COMMAND_RESPONSE
                      ? net_test_client_t::decode(frame, packet_command_response_read_alloc, &packet)
                      : net_test_client_t::decode(frame, packet_command_run_reply_read_alloc, &packet);
        if (!ok)
            continue;
        const bool done = packet.request_id == id && packet.final;
        packet_command_response_free(&packet);
        if (done)
            return true;
    }
    return false;
}

struct flood_t {
    const char *name;
    const char *logged; // the refusal's line, up to where the count would follow
    bool (*send)(net_test_client_t &client, uint32_t id);
    uint16_t answer; // what the last request is answered with
};

bool send_godmode(net_test_client_t &client, uint32_t id)
{
    (void)id;
    return client.send_packet(PACKET_GODMODE, packet_godmode_write, packet_godmode_t{1});
}

bool send_exec(net_test_client_t &client, uint32_t id)
{
    packet_command_run_t packet{};
    packet.request_id = id;
    snprintf(packet.text, sizeof packet.text, "exec print(1)");
    return client.send_packet(PACKET_COMMAND_RUN, packet_command_run_write, packet);
}

bool send_remote(net_test_client_t &client, uint32_t id)
{
    packet_command_request_t packet{};
    packet.request_id = id;
    snprintf(packet.line, sizeof packet.line, "os.exit()");
    return client.send_packet(PACKET_COMMAND_REQUEST, packet_command_request_write, packet);
}

TEST(RefusalLog, RepeatedRefusalsLogOncePerIntervalPerPlayerWithTheCount)
{
    temp_dir_t dir;
    net_test_server_t server;
    ASSERT_TRUE(server.start(dir));
    net_test_client_t nemo, ivy;
    uint8_t uuid[16];
    net_test_uuid(51, uuid);
    ASSERT_TRUE(nemo.connect(server.port));
    ASSERT_TRUE(nemo.join("nemo", uuid));
    net_test_uuid(52, uuid);
    ASSERT_TRUE(ivy.connect(server.port));
    ASSERT_TRUE(ivy.join("ivy", uuid));

    const flood_t floods[] = {
        {"god mode", "Non-op player 'nemo' (", send_godmode, PACKET_GODMODE},
        {"god mode answer", "God mode disabled for nemo", nullptr, 0},
        {"exec", "Non-op 'nemo' tried to run '/exec', denied", send_exec, PACKET_COMMAND_RUN_REPLY},
        {"remote", "Non-op 'nemo' tried to run a remote command, denied", send_remote, PACKET_COMMAND_RESPONSE},
    };
    const uint32_t count = 300;
    uint32_t id = 0;
    for (const flood_t &f : floods) {
        if (!f.send)
            continue;
        for (uint32_t i = 0; i < count; i++)
            ASSERT_TRUE(f.send(nemo, ++id)) << f.name;
        net_test_frame_t frame;
        if (f.answer == PACKET_GODMODE) {
            for (uint32_t i = 0; i < count; i++)
                ASSERT_TRUE(nemo.wait_for(PACKET_GODMODE, &frame, 20000)) << i;
        } else {
            ASSERT_TRUE(final_of(nemo, f.answer, id)) << f.name;
        }
    }
    // Another player's refusals still show at once.
    ASSERT_TRUE(send_exec(ivy, ++id));
    ASSERT_TRUE(final_of(ivy, PACKET_COMMAND_RUN_REPLY, id));
    ASSERT_TRUE(server.wait_log("Non-op 'ivy' tried to run '/exec', denied"));
    std::string log = server.log();
    for (const flood_t &f : floods)
        EXPECT_EQ(count_of(log, f.logged), 1u) << f.name;
    EXPECT_NE(log.find("requested god mode on, denied\n"), std::string::npos) << "the first line is the plain one";

    // Once the interval is over, the next refusal carries the count.
    const std::string counted = "Non-op 'nemo' tried to run '/exec', denied (+";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.log().find(counted) == std::string::npos && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(send_exec(nemo, ++id));
        ASSERT_TRUE(final_of(nemo, PACKET_COMMAND_RUN_REPLY, id));
    }
    log = server.log();
    const size_t at = log.find(counted);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(std::strtoul(log.c_str() + at + counted.size(), nullptr, 10), count - 1);
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.stop(), 0);
}

// Item uses the world service refuses: each kind (the use and its reason)
// once per interval per player.
TEST(RefusalLog, RepeatedUseRefusalsLogOncePerKind)
{
    temp_dir_t dir;
    net_test_server_t server;
    server.console = true;
    ASSERT_TRUE(server.start(dir));
    net_test_seat_t seat;
    uint8_t uuid[16];
    net_test_uuid(53, uuid);
    ASSERT_TRUE(net_test_seat(&seat, server.port, "nemo", uuid));
    packet_item_use_t use{};
    use.x = (int32_t)seat.response.spawn_x, use.y = (int32_t)seat.response.spawn_y - 1;
    use.z = (int32_t)seat.response.spawn_z;
    // The scattered spawn may stand over anything: stone under the target.
    const std::string cell = "{x = " + std::to_string(use.x) + ", y = " + std::to_string(use.y) +
                             ", z = " + std::to_string(use.z) + "}";
    ASSERT_TRUE(server.console_line("D = Worlds.current():dim() D:setBlock(" + cell +
                                    ", 'base:stone', {frozen = 'gravity'}, true)"));
    bool ground = false;
    for (int i = 0; i < 400 && !ground; i++) {
        ASSERT_TRUE(server.console_line("print('ground', D:getBlock(" + cell + ").id)"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ground = server.output().find("ground\tbase:stone") != std::string::npos;
    }
    ASSERT_TRUE(ground) << server.output();
    use.face = 1;
    use.action = PACKET_ACTION_NONE;
    for (int i = 0; i < 300; i++)
        ASSERT_TRUE(seat.client.send_packet(PACKET_ITEM_USE, packet_item_use_write, use));
    // Uses run in order: once this one is logged, the flood before it ran.
    use.action = 60000;
    ASSERT_TRUE(seat.client.send_packet(PACKET_ITEM_USE, packet_item_use_write, use));
    ASSERT_TRUE(server.wait_log("Refused nemo's action-less use", 20000));
    ASSERT_TRUE(server.wait_log("no player action by that index", 20000));
    const std::string log = server.log();
    EXPECT_EQ(count_of(log, "only god mode breaks without one"), 1u);
    EXPECT_EQ(count_of(log, "no player action by that index"), 1u);
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
