// The server browser source on the real event bus, configuration and libcurl,
// with an HTTP server on 127.0.0.1 (python3 as a child) for the icons and, end
// to end, a real `server` on loopback answering the direct query: the stored
// list and its rename write-back, the online window on an injected clock, one
// download per URL, the size cap, refused answers and redirects, and a release
// that does not wait for a download held open. Discovery never broadcasts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/graphics/graphics_texture.h"
#include "client/session/client_network.h"
#include "engine/config.h"
#include "engine/json.h"
#include "engine/process.h"
#include "tests/client/ui/ui_window_fixture.h"
#include "tests/support/http_child.h"
#include "tests/support/net_test_server.h"
#include "ui/ui_servers.h"
#include "ui/ui_texture.h"

namespace {

// Serves the folder in argv[1] and prints "GET <path>" for every request.
// /tofile redirects to a file URL; /hold sends its headers and then holds the
// connection open; a missing file is a 404 with a body.
const char *const k_icon_http_script = R"PY(
import http.server, socketserver, sys, time
root = sys.argv[1]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def do_GET(self):
        print('GET %s' % self.path, flush=True)
        if self.path == '/tofile':
            self.send_response(302)
            self.send_header('Location', 'file://' + root + '/small.png')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if self.path == '/hold':
            self.send_response(200)
            self.send_header('Content-Length', '100000')
            self.end_headers()
            self.wfile.write(b'x' * 10)
            self.wfile.flush()
            time.sleep(30)
            return
        if self.path == '/missing':
            body = b'not here, but bytes all the same'
            self.send_response(404)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        return super().do_GET()
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(('127.0.0.1', 0), H)
print('PORT %d' % s.server_address[1], flush=True)
s.serve_forever()
)PY";

struct icon_http_t : test_http_child_t {
    explicit icon_http_t(const std::string &root) : test_http_child_t(k_icon_http_script, root) {}
};

std::atomic<uint64_t> g_now{1000};
std::atomic<int> g_broadcasts{0};
std::vector<size_t> g_made; // byte counts of the textures made, in order
uint64_t test_now(void)
{
    return g_now.load();
}
void test_broadcast(client_network_t *)
{
    g_broadcasts++;
}
graphics_texture_t *test_texture_make(const void *bytes, size_t size)
{
    (void)bytes;
    g_made.push_back(size);
    auto *texture = (graphics_texture_t *)mem_calloc(1, sizeof(graphics_texture_t));
    texture->texture_id = texture;
    return texture;
}
void test_texture_destroy(graphics_texture_t *texture)
{
    mem_free(texture);
}
bool textures_ready(void)
{
    return true;
}

class UiServers : public ui_window_test_t {
protected:
    json_doc_t model;

    void SetUp() override
    {
        ui_window_test_t::SetUp();
        ASSERT_TRUE(config_json_register("servers", "[]", "List of known servers", nullptr));
        g_now = 1000;
        g_broadcasts = 0;
        g_made.clear();
        const ui_servers_hooks_t hooks = {test_now, test_broadcast, test_texture_make, test_texture_destroy};
        ui_servers_hooks_set(&hooks);
        ui_texture_source_t textures{};
        textures.ready = textures_ready;
        ui_texture_source_set(&textures);
    }
    void TearDown() override
    {
        ui_servers_source_release();
        ui_texture_source_set(nullptr);
        ui_servers_hooks_set(nullptr);
        ui_window_test_t::TearDown();
    }
    static void announce(const char *host, uint16_t port, const char *name, const std::string &icon = "")
    {
        net_server_info_event_t info{};
        snprintf(info.host, sizeof info.host, "%s", host);
        info.port = port;
        snprintf(info.name, sizeof info.name, "%s", name);
        snprintf(info.description, sizeof info.description, "About %s", name);
        snprintf(info.icon, sizeof info.icon, "%s", icon.c_str());
        info.players = 3;
        info.max_players = 10;
        info.rtt_ms = 7;
        ASSERT_TRUE(events_dispatch(events_type_register("net:server_info"), &info, sizeof info));
        events_flush();
    }
    void build()
    {
        char *text = ui_models_servers_json_alloc();
        ASSERT_NE(text, nullptr);
        ASSERT_TRUE(json_parse(&model, text, strlen(text), nullptr, nullptr));
        mem_free(text);
    }
    // The model's row for an address, as compact JSON; "<none>" without one.
    std::string row(const char *address)
    {
        build();
        for (const json_value_t &r : model["servers"].GetArray())
            if (!strcmp(r["address"].GetString(), address)) {
                std::string out;
                json_write(&r, 0, &out);
                return out;
            }
        return "<none>";
    }
    std::string member(const char *address, const char *name)
    {
        build();
        for (const json_value_t &r : model["servers"].GetArray())
            if (!strcmp(r["address"].GetString(), address)) {
                std::string out;
                json_write(&r[name], 0, &out);
                return out;
            }
        return "<none>";
    }
    // Ticks until the source's generation moves past the one it has now
    // (with the clock held still, only an icon result moves it), bounded.
    static bool next_change(int timeout_ms = 20000)
    {
        const uint32_t from = ui_servers_source_generation();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            ui_servers_source_tick();
            if (ui_servers_source_generation() != from)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

} // namespace

TEST_F(UiServers, StoredServersAreListedAndAnAnnouncedNameIsWrittenBackToTheFirstMatch)
{
    ASSERT_TRUE(config_json_set("servers", R"([{"name": "Old", "address": "127.0.0.1:4000", "password": "pw"},
        {"name": "Home", "address": "localhost"}, {"name": "Broken", "address": "127.0.0.1:70000"}, 5,
        {"name": "Other", "address": "127.0.0.1:4001", "password": "x"}])"));
    ui_servers_source_acquire();
    ui_servers_source_tick();
    EXPECT_EQ(row("127.0.0.1:4000"), R"({"name":"Old","address":"127.0.0.1:4000","password":"pw","description":"",)"
                                     R"("online":false,"stored":true,"rtt_ms":0,"players":0,"max_players":0,"icon":""})");
    // A host without a port is port 1983 and keeps the address as written.
    EXPECT_EQ(member("localhost", "stored"), "true");
    build();
    EXPECT_EQ(model["servers"].Size(), 3u); // the unparsable address and the number are skipped

    const uint32_t before = ui_servers_source_generation();
    announce("127.0.0.1", 4000, "New");
    ui_servers_source_tick();
    EXPECT_GT(ui_servers_source_generation(), before);
    EXPECT_EQ(row("127.0.0.1:4000"), R"({"name":"New","address":"127.0.0.1:4000","password":"pw",)"
                                     R"("description":"About New","online":true,"stored":true,"rtt_ms":7,)"
                                     R"("players":3,"max_players":10,"icon":""})");
    char *stored = config_json_get("servers");
    EXPECT_STREQ(stored, R"([{"address":"127.0.0.1:4000","password":"pw","name":"New"},)"
                         R"({"name":"Home","address":"localhost"},{"name":"Broken","address":"127.0.0.1:70000"},5,)"
                         R"({"name":"Other","address":"127.0.0.1:4001","password":"x"}])");
    mem_free(stored);
    // An empty name keeps the one the entry has; a stranger joins unstored.
    announce("127.0.0.1", 4000, "");
    announce("127.0.0.2", 5000, "Stranger");
    ui_servers_source_tick();
    EXPECT_EQ(member("127.0.0.1:4000", "name"), R"("New")");
    EXPECT_EQ(member("127.0.0.2:5000", "stored"), "false");

    // Dropping servers from the list clears their stored flag; only the
    // never-seen ones go.
    ASSERT_TRUE(config_json_set("servers", R"([{"name": "Other", "address": "127.0.0.1:4001"}])"));
    events_flush();
    frame(); // the configuration change moves the UI generation on
    ui_servers_source_tick();
    EXPECT_EQ(member("127.0.0.1:4000", "stored"), "false");
    EXPECT_EQ(row("localhost"), "<none>");
    EXPECT_EQ(member("127.0.0.1:4001", "password"), R"("")");
}

TEST_F(UiServers, AServerSeen12000MsAgoIsOnlineAndOneMsLaterOffline)
{
    ui_servers_source_acquire();
    announce("127.0.0.3", 2000, "Clocked");
    ui_servers_source_tick();
    struct {
        uint64_t now;
        const char *online;
    } cases[] = {{1000, "true"}, {13000, "true"}, {13001, "false"}, {12000, "true"}};
    for (const auto &c : cases) {
        g_now = c.now;
        ui_servers_source_tick();
        EXPECT_EQ(member("127.0.0.3:2000", "online"), c.online) << c.now;
    }
    // Without a client network session nothing is broadcast or queried.
    EXPECT_EQ(g_broadcasts.load(), 0);
}

TEST_F(UiServers, IconsDownloadOncePerUrlWithinTheCapAndOnlyFromA2xxWebAnswer)
{
    temp_dir_t web;
    web.write("small.png", "tiny icon");
    web.write("exact.png", std::string(UI_SERVERS_ICON_MAX, 'a'));
    web.write("over.png", std::string(UI_SERVERS_ICON_MAX + 1, 'b'));
    icon_http_t http(web.path());
    ASSERT_GT(http.port, 0);
    ui_servers_source_acquire();
    struct {
        uint16_t port;
        const char *path;
        size_t made; // bytes handed on; 0 for a missing icon
    } cases[] = {
        {4100, "/exact.png", UI_SERVERS_ICON_MAX},
        {4101, "/over.png", 0},
        {4102, "/missing", 0},
        {4103, "/tofile", 0},
        {4104, "/small.png", 9},
        {4105, "file:", 0}, // not a web address at all
    };
    const auto url = [&](const char *path) {
        return strcmp(path, "file:") ? http.url(path) : "file://" + web.file("small.png");
    };
    for (const auto &c : cases) {
        g_made.clear();
        announce("127.0.0.1", c.port, "Iconic", url(c.path));
        ui_servers_source_tick();
        ASSERT_TRUE(next_change()) << c.path;
        const std::string address = "127.0.0.1:" + std::to_string(c.port);
        if (c.made) {
            ASSERT_EQ(g_made.size(), 1u) << c.path;
            EXPECT_EQ(g_made[0], c.made) << c.path;
            EXPECT_EQ(member(address.c_str(), "icon"), "\"servers:icon/" + address + "\"") << c.path;
        } else {
            EXPECT_TRUE(g_made.empty()) << c.path;
            EXPECT_EQ(member(address.c_str(), "icon"), R"("")") << c.path;
        }
    }
    // The redirect was asked for, its target never fetched over the file.
    EXPECT_EQ(http.count("GET /tofile"), 1u);
    // Announced again with the same URLs: nothing is fetched again, failed or not.
    for (const auto &c : cases)
        announce("127.0.0.1", c.port, "Iconic", url(c.path));
    announce("127.0.0.1", 4103, "Iconic", http.url("/small.png?v=2"));
    ui_servers_source_tick();
    ASSERT_TRUE(next_change());
    EXPECT_EQ(member("127.0.0.1:4103", "icon"), R"("servers:icon/127.0.0.1:4103")");
    for (const auto &c : cases) {
        if (strcmp(c.path, "file:") != 0) {
            EXPECT_EQ(http.count(std::string("GET ") + c.path), 1u) << c.path;
        }
    }
}

TEST_F(UiServers, ReleaseWhileADownloadIsHeldOpenDoesNotWaitForIt)
{
    temp_dir_t web;
    icon_http_t http(web.path());
    ASSERT_GT(http.port, 0);
    ui_servers_source_acquire();
    announce("127.0.0.1", 4200, "Slow", http.url("/hold"));
    ui_servers_source_tick();
    ASSERT_TRUE(http.wait_for("GET /hold", 10000));
    const auto start = std::chrono::steady_clock::now();
    ui_servers_source_release();
    const auto took = std::chrono::steady_clock::now() - start;
    // The transfer's own limit is 15 s; the release aborts it instead.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(ui_servers_source_generation(), 0u);
}

TEST_F(UiServers, AStoredRealServerAnswersTheQueryWithItsNameAndIcon)
{
    temp_dir_t web, tmp;
    web.write("icon.png", "server icon bytes");
    icon_http_t http(web.path());
    ASSERT_GT(http.port, 0);
    net_test_server_t server;
    // Discoverable, so it answers queries; it listens on 127.0.0.1 only.
    ASSERT_TRUE(server.start(tmp, {"--server.name=Stone Hall", "--server.icon=" + http.url("/icon.png"),
                                   "--server.discoverable=true"}));
    const std::string address = "127.0.0.1:" + std::to_string(server.port);
    ASSERT_TRUE(config_json_set("servers", ("[{\"name\": \"Saved\", \"address\": \"" + address + "\"}]").c_str()));
    client_network_t *net = client_network_create();
    ASSERT_NE(net, nullptr);
    ui_servers_source_acquire();
    ui_servers_source_tick();
    EXPECT_EQ(g_broadcasts.load(), 1);
    // The answer comes back through the session's worker, then the icon.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (member(address.c_str(), "icon") == R"("")" && std::chrono::steady_clock::now() < until) {
        ui_servers_source_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(member(address.c_str(), "name"), R"("Stone Hall")");
    EXPECT_EQ(member(address.c_str(), "online"), "true");
    EXPECT_EQ(member(address.c_str(), "icon"), "\"servers:icon/" + address + "\"");
    ASSERT_EQ(g_made.size(), 1u);
    EXPECT_EQ(g_made[0], strlen("server icon bytes"));
    char *stored = config_json_get("servers");
    EXPECT_EQ(std::string(stored), "[{\"address\":\"" + address + "\",\"name\":\"Stone Hall\"}]");
    mem_free(stored);
    // The next round waits 5000 ms.
    g_now = 5999;
    ui_servers_source_tick();
    EXPECT_EQ(g_broadcasts.load(), 1);
    g_now = 6000;
    ui_servers_source_tick();
    EXPECT_EQ(g_broadcasts.load(), 2);
    ui_servers_source_release();
    client_network_destroy(net);
    server.stop();
}
