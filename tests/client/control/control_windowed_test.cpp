// Player control end to end in single play: the real maplorn on its own Xvfb
// screen with lavapipe, driven by X test key events, against the server it
// launches. A second client on the same server watches the player walk; F2
// and Shift+F2 take screenshots with and without the interface.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <stb/stb_image.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "net/packets_conn.h"
#include "net/packets_player.h"
#include "tests/support/client_process.h"
#include "tests/support/net_test_client.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

// Xlib and the XTest extension loaded at run time, with the few types and
// key symbols used here (Xlib's header would clash with the JSON headers).
struct Display;
typedef unsigned long KeySym;
typedef unsigned char KeyCode;
typedef int Bool;
const Bool True = 1, False = 0;
const KeySym XK_w = 0x0077, XK_F2 = 0xffbf, XK_Shift_L = 0xffe1;

struct x_input_t {
    void *x11 = nullptr, *xtst = nullptr;
    Display *display = nullptr;
    Display *(*open)(const char *) = nullptr;
    int (*close)(Display *) = nullptr;
    KeyCode (*keycode)(Display *, KeySym) = nullptr;
    int (*flush)(Display *) = nullptr;
    int (*key_event)(Display *, unsigned int, Bool, unsigned long) = nullptr;

    bool start(const std::string &name)
    {
        x11 = dlopen("libX11.so.6", RTLD_NOW);
        xtst = dlopen("libXtst.so.6", RTLD_NOW);
        if (!x11 || !xtst)
            return false;
        open = (Display * (*)(const char *)) dlsym(x11, "XOpenDisplay");
        close = (int (*)(Display *))dlsym(x11, "XCloseDisplay");
        keycode = (KeyCode(*)(Display *, KeySym))dlsym(x11, "XKeysymToKeycode");
        flush = (int (*)(Display *))dlsym(x11, "XFlush");
        key_event = (int (*)(Display *, unsigned int, Bool, unsigned long))dlsym(xtst, "XTestFakeKeyEvent");
        if (!open || !close || !keycode || !flush || !key_event)
            return false;
        display = open(name.c_str());
        return display != nullptr;
    }
    ~x_input_t()
    {
        if (display)
            close(display);
        // The libraries stay loaded: Xlib keeps handlers registered for the process.
    }
    void key(KeySym sym, bool down)
    {
        key_event(display, keycode(display, sym), down ? True : False, 0);
        flush(display);
    }
};

// How many of the crosshair's four arms (3 to 10 pixels from the centre)
// show: a white core with its dark edge beside it, across the arm.
int crosshair_arms(const std::string &path, bool *ok)
{
    std::string bytes = test_read_file(path);
    int w = 0, h = 0, n = 0;
    stbi_uc *pixels = stbi_load_from_memory((const stbi_uc *)bytes.data(), (int)bytes.size(), &w, &h, &n, 3);
    *ok = pixels != nullptr;
    if (!pixels)
        return 0;
    auto sum = [&](int x, int y) {
        const stbi_uc *p = pixels + ((size_t)y * w + x) * 3;
        return p[0] + p[1] + p[2];
    };
    const int cx = w / 2, cy = h / 2;
    const int arms[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    int lit = 0;
    for (const auto &a : arms) {
        bool seen = false;
        for (int d = 5; d <= 8 && !seen; d++) {
            int hi = 0, lo = 3 * 255;
            for (int s = -3; s <= 3; s++) {
                int v = sum(cx + a[0] * d + a[1] * s, cy + a[1] * d + a[0] * s);
                hi = std::max(hi, v), lo = std::min(lo, v);
            }
            seen = hi >= 3 * 200 && hi - lo >= 150;
        }
        lit += seen;
    }
    stbi_image_free(pixels);
    return lit;
}

// "Saved <path>" lines of the client's log, in order.
std::vector<std::string> saved_shots(const std::string &log)
{
    std::vector<std::string> out;
    for (size_t at = log.find("Saved screenshots/"); at != std::string::npos;
         at = log.find("Saved screenshots/", at + 1)) {
        size_t end = log.find_first_of("\r\n", at);
        out.push_back(log.substr(at + 6, end - at - 6));
    }
    return out;
}

} // namespace

TEST(ControlWindowed, HeldForwardWalksTheWatcherSeesItAndF2TakesShots)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t tmp;
    // The launcher's server, with room for the watcher beside the player.
    tmp.write("server", std::string("#!/bin/sh\n"
                                    "next=\"\"\n"
                                    "for a in \"$@\"; do\n"
                                    "  if [ \"$next\" = 1 ]; then a=4; next=\"\"; fi\n"
                                    "  if [ \"$a\" = \"--server.max-players\" ]; then next=1; fi\n"
                                    "  set -- \"$@\" \"$a\"; shift\n"
                                    "done\n"
                                    "exec ") +
                            MAPLORN_BINARY_DIR + "/server --assets-dir=" + MAPLORN_BASE_ASSETS_DIR +
                            " --server.spawn-pregen-radius=0 --logs-dir=" + tmp.file("server-logs") +
                            " \"$@\"\n");
    chmod(tmp.file("server").c_str(), 0755);
    client_process_t run;
    run.env = x.client_env();
    ASSERT_TRUE(run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.msaa=0",
                                "--graphics.render-distance=1",
                                "--graphics.shadow-quality=0", "--graphics.bloom=0", "--graphics.lod-distance=0",
                                "--graphics.fluid-refraction=0",
                                "--launch=walk", "--world.seed=5"}));
    ASSERT_TRUE(run.wait_log("World ready", 120000)) << run.log();
    std::string log = run.log();
    const std::string marker = "Singleplayer 'walk' on 127.0.0.1:";
    size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << log;
    uint16_t port = (uint16_t)std::stoul(log.substr(at + marker.size()));

    net_test_client_t bob;
    ASSERT_TRUE(bob.connect(port));
    uint8_t bob_id[16];
    net_test_uuid(77, bob_id);
    ASSERT_TRUE(bob.join("bob", bob_id)) << client_process_t::logs_in(tmp.file("server-logs"));
    uint8_t ping[8];
    net_buffer_t pw = net_buffer_writer(ping, sizeof ping);
    ASSERT_TRUE(packet_ping_write(&pw, 1));
    ASSERT_TRUE(bob.datagram_send(PACKET_PING, true, ping, sizeof ping)); // makes bob's datagram port known

    // The player's position as bob hears it. Bob pings and reads his stream
    // as a game client does: the server closes a connection silent for half a
    // minute, and on a loaded machine these waits can last that long.
    auto pinged = std::chrono::steady_clock::now();
    auto heard = [&](double *px, double *pz, int timeout_ms) {
        net_test_frame_t frame;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            run.drain();
            if (std::chrono::steady_clock::now() - pinged > std::chrono::seconds(2)) {
                pinged = std::chrono::steady_clock::now();
                uint8_t bytes[16];
                net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
                if (packet_ping_write(&w, 2))
                    bob.send(PACKET_PING, bytes, (size_t)w.position);
            }
            while (bob.receive(&frame, 1)) {
            }
            if (!bob.datagram_receive(&frame, 200))
                continue;
            packet_player_state_t state{};
            if (frame.type == PACKET_PLAYER_STATE && net_test_client_t::decode(frame, packet_player_state_read, &state) &&
                memcmp(state.uuid, bob_id, 16) != 0) {
                *px = state.move.x, *pz = state.move.z;
                return true;
            }
        }
        return false;
    };
    double x0 = 0, z0 = 0;
    ASSERT_TRUE(heard(&x0, &z0, 90000)) << run.log();

    x_input_t input;
    ASSERT_TRUE(input.start(x.display));
    input.key(XK_w, true);
    double x1 = x0, z1 = z0;
    bool walked = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!walked && std::chrono::steady_clock::now() < until)
        if (heard(&x1, &z1, 1000))
            walked = std::hypot(x1 - x0, z1 - z0) > 0.5;
    input.key(XK_w, false);
    EXPECT_TRUE(walked) << "from " << x0 << "," << z0 << " to " << x1 << "," << z1 << "\n" << run.log();

    // F2 with the interface, Shift+F2 without; each outcome goes to the chat.
    input.key(XK_F2, true);
    input.key(XK_F2, false);
    ASSERT_TRUE(run.wait_log("Screenshot saved as screenshots/", 30000)) << run.log();
    // Shift stays down until the shot is saved: the action reads it when the
    // press reaches the event thread.
    input.key(XK_Shift_L, true);
    input.key(XK_F2, true);
    input.key(XK_F2, false);
    until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (saved_shots(run.log()).size() < 2 && std::chrono::steady_clock::now() < until)
        run.wait_log("Saved screenshots/", 200);
    input.key(XK_Shift_L, false);
    std::vector<std::string> shots = saved_shots(run.log());
    ASSERT_EQ(shots.size(), 2u) << run.log();
    if (const char *keep = getenv("MAPLORN_KEEP_SHOTS"))
        for (size_t i = 0; i < shots.size(); i++)
            std::ofstream(std::string(keep) + "/shot" + std::to_string(i) + ".png") << test_read_file(tmp.file(shots[i]));
    // The world shows in both; only the first carries the crosshair, whose
    // four white arms no stretch of ground repeats.
    bool read_ok = false;
    EXPECT_EQ(crosshair_arms(tmp.file(shots[0]), &read_ok), 4) << shots[0];
    EXPECT_TRUE(read_ok);
    EXPECT_LT(crosshair_arms(tmp.file(shots[1]), &read_ok), 4) << shots[1];
    EXPECT_TRUE(read_ok);

    bob.close();
    run.signal(SIGTERM);
    ASSERT_TRUE(run.finish(60000));
    EXPECT_EQ(run.code, 0) << run.out;
}
