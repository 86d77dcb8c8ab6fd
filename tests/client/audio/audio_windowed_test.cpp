// The windowed maplorn with SDL's disk output: a sound started from a script
// reaches the captured samples, and nothing sounds before it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/packet_types.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "tests/support/client_process.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"
#include "tests/support/x_pointer.h"
#include "tests/support/xvfb_display.h"

namespace {

// The bound of a step that waits on the client's frames, in seconds. On
// lavapipe with the machine loaded a single frame has taken half a minute
// (the main thread waits in the present for the rasteriser), and sounds,
// scripts and windows all move a frame at a time; a pass still returns as
// soon as its event shows.
const int _frames_bound_s = 300;

// Samples in the capture so far (the device writes it as it plays).
size_t capture_size(const std::string &path)
{
    std::error_code error;
    uintmax_t bytes = std::filesystem::file_size(path, error);
    return error ? 0 : (size_t)(bytes / 4);
}

// Samples [from, to) of the capture.
std::vector<float> capture_range(const std::string &path, size_t from, size_t to)
{
    std::vector<float> out(to > from ? to - from : 0);
    std::ifstream in(path, std::ios::binary);
    in.seekg((std::streamoff)(from * 4));
    in.read((char *)out.data(), (std::streamsize)(out.size() * 4));
    out.resize((size_t)in.gcount() / 4);
    return out;
}

// Polls the capture until it holds at_least samples; false after 120 s.
bool capture_grown(client_process_t &run, const std::string &path, size_t at_least)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (capture_size(path) < at_least && std::chrono::steady_clock::now() < until) {
        run.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return capture_size(path) >= at_least;
}

// Reads the capture as it grows from sample from on until a sound shows and
// half a second follows it. Returns its first sample (SIZE_MAX when none came
// in time) and the loudest stereo frame from there on (both sides together).
size_t capture_sound_after(client_process_t &run, const std::string &path, size_t from, int seconds, float *peak)
{
    size_t at = from & ~(size_t)1, first = SIZE_MAX;
    *peak = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until && (first == SIZE_MAX || at < first + 48000)) {
        run.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t size = capture_size(path) & ~(size_t)1;
        std::vector<float> fresh = capture_range(path, at, size);
        for (size_t i = 0; i + 1 < fresh.size(); i += 2) {
            for (size_t k = 0; k < 2 && first == SIZE_MAX; k++)
                if (std::fabs(fresh[i + k]) > 1e-4f)
                    first = at + i + k;
            if (first != SIZE_MAX)
                *peak = std::fmax(*peak, std::hypot(fresh[i], fresh[i + 1]));
        }
        at += fresh.size() & ~(size_t)1;
    }
    return first;
}

bool file_wait(const std::string &path, client_process_t &run, int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
        run.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::filesystem::exists(path);
}

TEST(AudioWindowed, ScriptedClickReachesTheCapture)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t tmp;
    // Silent until the capture has some length, then the click, then a wait
    // for its end; then the welcome screen's button is clicked from outside,
    // and the script quits once told.
    tmp.write("click.lua",
              "local function note(kind, value)\n"
              "  local f = io.open('result.txt', 'a'); f:write(kind, '\\t', tostring(value), '\\n'); f:close()\n"
              "end\n"
              "local function size()\n"
              "  local f = io.open('capture.raw', 'rb'); if not f then return 0 end\n"
              "  local n = f:seek('end'); f:close(); return n\n"
              "end\n"
              "local t = os.clock()\n"
              "while size() < 48000 * 8 / 4 and os.clock() - t < 60 do end\n"
              "note('before', size())\n"
              "local h = Audio.play('base:sounds/ui/click', {channel = 'ui'})\n"
              "note('handle', h)\n"
              "t = os.clock()\n"
              "while Audio.playing(h) and os.clock() - t < 60 do end\n"
              "local s = size(); t = os.clock()\n"
              "while size() < s + 48000 * 8 / 4 and os.clock() - t < 60 do end\n"
              "note('after', size())\n"
              "local t0 = now()\n"
              "while not io.open('clicked') and now() - t0 < 600 do wait(0.05) end\n"
              "quit()\n");
    client_process_t run;
    run.env = x.client_env();
    run.env.push_back("SDL_AUDIODRIVER=disk");
    run.env.push_back("SDL_DISKAUDIOFILE=" + tmp.file("capture.raw"));
    ASSERT_TRUE(run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.msaa=0",
                                "--exec=" + tmp.file("click.lua")}));
    // The script's click has ended before the button is clicked: a loaded
    // machine's start-up outlasted a bound of two minutes, and the button's
    // search then began at the capture's start, where the script's click is.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_frames_bound_s);
    while (test_read_file(tmp.file("result.txt")).find("after\t") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        run.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string notes = test_read_file(tmp.file("result.txt"));
    ASSERT_NE(notes.find("after\t"), std::string::npos) << notes << run.log();
    // The welcome screen's Continue button, clicked through the X server,
    // clicks too: after the click, not before. A click can go unseen, so it
    // is repeated; each waits for its sound as long as a loaded machine's
    // few frames take.
    const std::string capture = tmp.file("capture.raw");
    size_t quiet = std::stoul(notes.substr(notes.find("after\t") + 6)) / 4;
    size_t clicked = capture_size(capture), button = SIZE_MAX;
    float button_peak = 0;
    for (int attempt = 0; attempt < 5 && button == SIZE_MAX; attempt++) {
        ASSERT_TRUE(x_pointer_click(x.display, 320, 325));
        button = capture_sound_after(run, capture, quiet, 30, &button_peak);
    }
    tmp.write("clicked", "");
    ASSERT_TRUE(run.finish(120000)) << run.log();
    ASSERT_NE(button, SIZE_MAX) << "no button click in the capture\n" << run.log();
    EXPECT_GE(button, clicked) << "sound before the button was clicked";
    // Flat, so both sides carry the click's 0.7 at the master's 0.75.
    EXPECT_NEAR(button_peak, 0.7f * 0.75f * std::sqrt(2.0f), 0.1f);
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.log().find("Audio ready (48000 Hz, 2 channels, 64 voices)"), std::string::npos) << run.log();
    std::string results = test_read_file(tmp.file("result.txt"));
    ASSERT_NE(results.find("handle\t"), std::string::npos) << results;
    ASSERT_EQ(results.find("handle\tnil"), std::string::npos) << results;
    size_t before = std::stoul(results.substr(results.find("before\t") + 7));

    std::string raw = test_read_file(tmp.file("capture.raw"));
    std::vector<float> samples(raw.size() / 4);
    memcpy(samples.data(), raw.data(), samples.size() * 4);
    ASSERT_GT(samples.size(), before / 4);
    // Nothing sounds until the script started the click.
    size_t first = samples.size();
    float peak = 0;
    size_t loud = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        float a = std::fabs(samples[i]);
        if (a > 1e-4f && first == samples.size())
            first = i;
        peak = std::fmax(peak, a);
        loud += a > 0.05f;
    }
    ASSERT_LT(first, samples.size()) << "silent capture of " << samples.size() << " samples";
    EXPECT_GE(first, before / 4);
    // The click: 40 ms at 0.7 times the default master volume 0.75.
    EXPECT_NEAR(peak, 0.7f * 0.75f, 0.08f);
    EXPECT_GT(loud, 200u);
}

// One client run against a real server, all channels muted but "machines":
// a sound the server emits reaches the capture after the console asked for
// it, and not before. Then the script opens "interaction": another player's
// block placed beside the player sounds after the placement was sent, with
// silence before it; and so does the player's own, placed with the secondary
// button held on the aimed floor.
TEST(AudioWindowed, ServerEmitAndAnotherPlayersBlockReachTheCapture)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t server_tmp, tmp;
    net_test_server_t server;
    server.console = true;
    ASSERT_TRUE(server.start(server_tmp, {"--server.spawn-pregen-radius=0"}));
    // Bob's first visit shows the spawn, where ground is built; he comes back
    // there later to place a block (a seat that stays silent is timed out).
    uint8_t bob_uuid[16];
    net_test_uuid(7, bob_uuid);
    int32_t c[3];
    {
        net_test_seat_t bob;
        ASSERT_TRUE(net_test_seat(&bob, server.port, "Bob", bob_uuid)) << server.log();
        c[0] = (int32_t)std::floor(bob.response.spawn_x);
        c[1] = (int32_t)std::floor(bob.response.spawn_y);
        c[2] = (int32_t)std::floor(bob.response.spawn_z);
    }
    ASSERT_TRUE(server.ground_build(c)) << server.log();
    tmp.write("config.json", "{\"player\": {\"name\": \"Ada\"}, \"audio\": {\"volume\": {\"master\": 1, "
                             "\"music\": 0, \"ambience\": 0, \"environment\": 0, \"interaction\": 0, "
                             "\"ui\": 0, \"machines\": 1}}}");
    tmp.write("steps.lua", "local function exists(n) local f = io.open(n, 'r') if f then f:close() end return f end\n"
                           "local function mark(n, text) local f = io.open(n, 'w') f:write(text or '') f:close() end\n"
                           // The player's eye in the dry well: a spawn under
                           // a lake hears the emit muffled until then.
                           "while not exists('well') do wait(0.05) end\n"
                           "local w = io.open('well', 'r') local wx, wy, wz = w:read('*n', '*n', '*n') w:close()\n"
                           "while true do\n"
                           "  local p = Camera.position()\n"
                           // Where the eye is and what the client holds at
                           // the well's foot, for a wait that runs out.
                           "  local cell = Client.cellAt({wx, wy, wz})\n"
                           "  mark('where', p and (p.x .. ' ' .. p.y .. ' ' .. p.z) or 'none')\n"
                           "  mark('foot', cell and (tostring(cell.id) .. ' ' .. tostring(cell.phase)) or 'none')\n"
                           "  if p and math.floor(p.x) == wx and math.floor(p.z) == wz and p.y >= wy and p.y < wy + 5 "
                           "then break end\n"
                           "  wait(0.05)\n"
                           "end\n"
                           // Two shots: a whole frame has passed since, whose
                           // ambience heard the eye out of any lake (a loaded
                           // machine took longer over a frame than the test
                           // gives the fade).
                           "Screenshot.take() Screenshot.take()\n"
                           "mark('inwell')\n"
                           "while not exists('unmute') do wait(0.05) end\n"
                           "Audio.setVolume('interaction', 1)\n"
                           "mark('unmuted')\n"
                           // Then the player's own placement: the camera looks
                           // straight down on the floor cell the test names.
                           "while not exists('aim') do wait(0.05) end\n"
                           "local f = io.open('aim', 'r') local x, y, z = f:read('*n', '*n', '*n') f:close()\n"
                           "Camera.setLocked(true)\n"
                           "Camera.setPosition{x = x + 0.5, y = y + 2.5, z = z + 0.5}\n"
                           "Camera.setDirection{yaw = 0, pitch = -89}\n"
                           "while true do\n"
                           "  local t = LookAt.target()\n"
                           "  if t and t.pos and t.pos.x == x and t.pos.y == y and t.pos.z == z then break end\n"
                           "  mark('seen', t and t.pos and (t.pos.x .. ' ' .. t.pos.y .. ' ' .. t.pos.z) or 'none')\n"
                           "  wait(0.05)\n"
                           "end\n"
                           "while true do\n"
                           "  local h = Client.inventory()['base:right_hand']\n"
                           "  if h and h.item == 'base:leaves' then break end\n"
                           "  wait(0.05)\n"
                           "end\n"
                           "mark('aimed')\n"
                           // Each press and release of the secondary button
                           // as the client's input saw it, numbered.
                           "local n, down = 0, false\n"
                           "while not exists('done') do\n"
                           "  local now_down = Input.isPressed('secondary')\n"
                           "  if now_down ~= down then\n"
                           "    down = now_down\n"
                           "    if down then n = n + 1 end\n"
                           "    mark((down and 'down_' or 'up_') .. n)\n"
                           "  end\n"
                           "  wait(0.01)\n"
                           "end\n");
    client_process_t run;
    run.env = x.client_env();
    run.env.push_back("SDL_AUDIODRIVER=disk");
    const std::string capture = tmp.file("capture.raw");
    run.env.push_back("SDL_DISKAUDIOFILE=" + capture);
    ASSERT_TRUE(run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.msaa=0",
                                "--connect=127.0.0.1:" + std::to_string(server.port),
                                "--graphics.shadow-quality=0", "--graphics.bloom=0", "--graphics.lod-distance=0",
                                "--graphics.fluid-refraction=0", "--graphics.clouds=0", "--graphics.volumetric=0",
                                "--graphics.render-distance=1", "--exec=" + tmp.file("steps.lua")}));
    ASSERT_TRUE(run.wait_log("World ready", _frames_bound_s * 1000)) << run.log() << server.log();
    // Players land anywhere near the spawn: both stand on the built ground.
    const std::string well = "{" + std::to_string(c[0]) + " + 0.5, " + std::to_string(c[1]) + ", " +
                             std::to_string(c[2]) + " + 0.5}";
    ASSERT_TRUE(server.console_line("Players.get('Ada'):teleport(" + well + ")"));
    tmp.write("well", std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + "\n");
    ASSERT_TRUE(file_wait(tmp.file("inwell"), run, _frames_bound_s))
        << "eye at " << test_read_file(tmp.file("where")) << ", the client's cell at the foot "
        << test_read_file(tmp.file("foot")) << "\n"
        << run.log() << server.log();
    // Half a second of capture past the arrival (the muffling of a spawn in
    // water fades in 0.3 s), then the emit.
    ASSERT_TRUE(capture_grown(run, capture, capture_size(capture) + 48000));
    size_t asked = capture_size(capture);
    ASSERT_TRUE(server.console_line("Worlds.current():dim():playSound({0, 64, 0}, 'base:sounds/place', "
                                    "{volume = 1, ref_dist = 100000, max_dist = 200000, channel = 'machines'})"));
    float peak = 0;
    size_t first = capture_sound_after(run, capture, 0, _frames_bound_s, &peak);
    ASSERT_NE(first, SIZE_MAX) << "silent capture of " << capture_size(capture) << " samples\n" << run.log();
    EXPECT_GE(first, asked) << "sound before the emit was asked for";
    // The place sound peaks at 0.7; with master and channel at 1 and the
    // listener well inside the reference distance it comes through whole,
    // shared between the sides by a constant-power pan.
    EXPECT_NEAR(peak, 0.7f, 0.1f);

    // Another player's placement, on the channel just opened.
    tmp.write("unmute", "");
    ASSERT_TRUE(file_wait(tmp.file("unmuted"), run, _frames_bound_s)) << run.log();
    size_t quiet = capture_size(capture);
    ASSERT_TRUE(capture_grown(run, capture, quiet + 24000));
    net_test_seat_t bob;
    ASSERT_TRUE(net_test_seat(&bob, server.port, "Bob", bob_uuid)) << server.log();
    ASSERT_TRUE(server.console_line("Players.get('Bob'):teleport(" + well + ")"));
    ASSERT_TRUE(server.console_line("Players.get('Bob'):setSlot('base:right_hand', {item = 'base:leaves', count = 64})"));
    net_test_frame_t frame;
    for (bool held = false; !held;) {
        ASSERT_TRUE(bob.client.wait_for(PACKET_PLAYER_INVENTORY, &frame, 60000)) << server.log();
        packet_player_inventory_t inventory{};
        if (!net_test_client_t::decode(frame, packet_player_inventory_read, &inventory))
            continue;
        for (uint8_t i = 0; i < inventory.count; i++)
            held = held || strcmp(inventory.slots[i].item, "base:leaves") == 0;
        packet_player_inventory_free(&inventory);
    }
    // Where the server now has him, as a client answers a teleport.
    packet_player_move_t move{};
    move.x = c[0] + 0.5, move.y = c[1], move.z = c[2] + 0.5;
    move.dimension = bob.response.spawn_dimension;
    move.flags = 1;
    move.sequence = 1;
    ASSERT_TRUE(bob.client.send_packet(PACKET_PLAYER_MOVE, packet_player_move_write, move));
    size_t placed = capture_size(capture);
    packet_block_action_t place{};
    place.x = c[0] + 1, place.y = c[1], place.z = c[2];
    // A slab of leaves: most blocks name place sounds of their own, which the
    // base content does not ship; leaves fall back to the built-in one.
    ASSERT_TRUE(server.console_line(
        "print('place_ids', Registry.index('block', 'base:leaves'), Registry.index('shape', 'base:shapes/slab'))"));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         server.output().find("place_ids\t") == std::string::npos && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string out = server.output();
    size_t at = out.find("place_ids\t");
    ASSERT_NE(at, std::string::npos) << out;
    char *rest = nullptr;
    place.block = (uint16_t)strtol(out.c_str() + at + strlen("place_ids\t"), &rest, 10);
    place.shape = (uint8_t)strtol(rest, nullptr, 10);
    place.hand = 1;
    ASSERT_NE(place.block, 0);
    ASSERT_TRUE(bob.client.send_packet(PACKET_BLOCK_ACTION, packet_block_action_write, place));
    // What Bob hears back tells a refused placement from a silent one: the
    // leaves spent, or a refusal.
    std::string heard;
    for (bool done = false; !done && bob.client.receive(&frame, 30000);) {
        packet_use_failed_t failed{};
        if (frame.type == PACKET_USE_FAILED && net_test_client_t::decode(frame, packet_use_failed_read, &failed))
            heard += std::string(" refused: ") + failed.reason, done = true;
        if (frame.type == PACKET_PLAYER_INVENTORY)
            heard += " inventory", done = true;
    }
    first = capture_sound_after(run, capture, quiet, _frames_bound_s, &peak);
    ASSERT_NE(first, SIZE_MAX) << "no placement sound;" << heard << "\n" << run.log() << server.log();
    EXPECT_GE(first, placed) << "sound before the block was placed";
    EXPECT_GT(peak, 0.3f);

    // The player's own placement: leaves in hand (the script waits for them),
    // the floor of a corner of the shaft aimed at, the secondary button held
    // until it sounds.
    ASSERT_TRUE(server.console_line("Players.get('Ada'):setSlot('base:right_hand', {item = 'base:leaves', count = 64})"));
    const int32_t floor[3] = {c[0] - 1, c[1] - 1, c[2] - 1};
    tmp.write("aim", std::to_string(floor[0]) + " " + std::to_string(floor[1]) + " " + std::to_string(floor[2]) + "\n");
    if (!file_wait(tmp.file("aimed"), run, _frames_bound_s)) {
        // What the server has in the corner the look stopped short of.
        const std::string corner = "{" + std::to_string(floor[0]) + ", " + std::to_string(floor[1] + 1) + ", " +
                                   std::to_string(floor[2]) + "}";
        server.console_line("local d = Worlds.current():dim() local b = d:getBlock(" + corner +
                            ") print('corner', b.id, b.phase) for _, r in ipairs(d:items(" + corner +
                            ", 2)) do print('corner_item', r.id, r.item, r.x, r.y, r.z) end");
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             server.output().find("corner\t") == std::string::npos && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        FAIL() << "aimed at " << std::ifstream(tmp.file("seen")).rdbuf() << " for " << floor[0] << " " << floor[1]
               << " " << floor[2] << "\n"
               << run.log() << server.log() << server.output();
    }
    ASSERT_TRUE(capture_grown(run, capture, capture_size(capture) + 24000));
    quiet = capture_size(capture);
    size_t own = SIZE_MAX, pressed = quiet;
    for (int attempt = 1; attempt <= 3 && own == SIZE_MAX; attempt++) {
        // A press that only takes the pointer back from a menu does not act:
        // the next one does. Each press is held until the client saw it and
        // then a while for it to act on it, each release until it saw that.
        const std::string n = std::to_string(attempt);
        pressed = capture_size(capture);
        ASSERT_TRUE(x_pointer_button(x.display, 320, 180, 3, true));
        ASSERT_TRUE(file_wait(tmp.file("down_" + n), run, _frames_bound_s)) << run.log();
        own = capture_sound_after(run, capture, pressed, 60, &peak);
        ASSERT_TRUE(x_pointer_button(x.display, 320, 180, 3, false));
        ASSERT_TRUE(file_wait(tmp.file("up_" + n), run, _frames_bound_s)) << run.log();
    }
    ASSERT_NE(own, SIZE_MAX) << "no sound of the player's own placement\n" << run.log();
    EXPECT_GE(own, pressed) << "sound before the button was pressed";
    EXPECT_GT(peak, 0.3f);
    // The press placed the leaves: the sound is the placement's.
    const std::string cell = "{" + std::to_string(floor[0]) + ", " + std::to_string(floor[1] + 1) + ", " +
                             std::to_string(floor[2]) + "}";
    bool landed = false;
    for (int i = 0; i < 1200 && !landed; i++) {
        ASSERT_TRUE(server.console_line("print('own_cell', Worlds.current():dim():getBlock(" + cell + ").id)"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        landed = server.output().find("own_cell\tbase:leaves") != std::string::npos;
    }
    EXPECT_TRUE(landed) << server.output();
    tmp.write("done", "");

    // Leaving saves the far terrain and ends the session a frame at a time.
    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish(_frames_bound_s * 1000)) << run.log();
}

} // namespace
