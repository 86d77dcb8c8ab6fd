// The client's asset sync against a fake framed server that sends what a real
// one never would (unsafe names, huge sizes, overruns, bad compression,
// silence), the cache's name rules, and the pruner over a real folder tree.
#include "client/session/client_assets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/cache/server_cache.h"
#include "client/session/client_network.h"
#include "engine/events.h"
#include "engine/platform.h"
#include "net/net_channels.h"
#include "net/net_compress.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "tests/client/session/fake_server_peer.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"

// Plays an asset sync against a real client session: connect, handshake, server status, the
// client's request, then a manifest, chunks and two closing packets. The session works at its own
// pace, so results are awaited by polling its state and its log, then read from the cache folder
// on disk. Several tests mark the log's length before they act and search from there. The bundle
// name, cache folder and pruner tests need no session and call their functions directly. The
// static initialiser registers the environment before the tests run; googletest owns it.
static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

namespace fs = std::filesystem;

namespace {

const uint8_t k_uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One bundle as the fake server announces and sends it. The sizes stand apart from the bytes so
// that a test can lie: base/huge.bin announces 0xFFFFFFFF stored bytes and has nothing to send.
struct bundle_t {
    std::string name;
    std::vector<uint8_t> stored;
    uint32_t raw_size;
    uint32_t stored_size; // as announced; may differ from stored.size()
    uint8_t compressed;
};

bundle_t plain_bundle(const std::string &name, const std::string &text)
{
    return {name, std::vector<uint8_t>(text.begin(), text.end()), (uint32_t)text.size(), (uint32_t)text.size(), 0};
}

// raw_size is the text's length and stored_size the compressed one, so the client has to unpack
// the bytes to get the content back.
bundle_t packed_bundle(const std::string &name, const std::string &text)
{
    size_t size = 0;
    uint8_t *bytes = net_compress_alloc(text.data(), text.size(), &size);
    bundle_t bundle{name, std::vector<uint8_t>(bytes, bytes + size), (uint32_t)text.size(), (uint32_t)size, 1};
    mem_free(bytes);
    return bundle;
}

// The session in a temporary working folder, for its relative cache path.
class ClientAssets : public testing::Test {
protected:
    // Moves into the temporary folder before a session exists, since the cache path is relative
    // and would otherwise land in the directory the tests were started from.
    void SetUp() override
    {
        saved_ = fs::current_path();
        fs::current_path(tmp_.path());
        ASSERT_TRUE(net_channels_init());
        ASSERT_TRUE(peer.open());
    }
    void TearDown() override
    {
        client_network_destroy(net);
        events_flush();
        net_channels_shutdown();
        fs::current_path(saved_);
    }
    // The timeouts travel in an environment variable, so it has to be set before the session is
    // created. Without an argument the variable is removed, or a value from an earlier test in the
    // same process would carry over.
    void create(const char *timeouts = nullptr)
    {
        if (timeouts)
            setenv("MAPLORN_TEST_CLIENT_TIMEOUTS", timeouts, 1);
        else
            unsetenv("MAPLORN_TEST_CLIENT_TIMEOUTS");
        net = client_network_create();
        ASSERT_NE(net, nullptr);
    }
    std::string folder() const { return "cache/servers/127.0.0.1_" + std::to_string(peer.port); }
    // Connects, answers the handshake, says ready and reads the request.
    void reach_request(packet_assets_request_t *request = nullptr, uint64_t server_key = 1)
    {
        ASSERT_TRUE(client_network_connect(net, "127.0.0.1", peer.port, k_uuid, "Ada", ""));
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.answer_handshake(0));
        packet_server_status_t status{};
        status.phase = 2;
        // Decides what the client asks for. A key equal to that of its cache brings a request with
        // count 0; the default 1 makes it list the keys it holds, as
        // ObsoleteBundlesGoUnlessStoredAgain checks.
        status.asset_set_key = server_key;
        uint8_t bytes[256];
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
        ASSERT_TRUE(packet_server_status_write(&buffer, &status));
        ASSERT_TRUE(peer.send(PACKET_SERVER_STATUS, buffer));
        frame_t frame;
        ASSERT_TRUE(peer.wait_for(PACKET_ASSETS_REQUEST, &frame));
        if (request) {
            net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
            // Allocates inside request; the caller releases it with packet_assets_request_free.
            ASSERT_TRUE(packet_assets_request_read_alloc(&reader, request));
        }
    }
    // Announces the bundles in order, and that order gives the index send_chunk refers to.
    // obsolete carries the keys of bundles the client should drop.
    void send_manifest(const std::vector<bundle_t> &bundles, const std::vector<uint64_t> &obsolete = {})
    {
        std::vector<packet_asset_bundle_t> entries;
        for (const bundle_t &b : bundles) {
            packet_asset_bundle_t entry{};
            snprintf(entry.name, sizeof entry.name, "%s", b.name.c_str());
            entry.key = net_asset_bundle_key(entry.name, b.raw_size);
            entry.raw_size = b.raw_size;
            entry.stored_size = b.stored_size;
            entry.compressed = b.compressed;
            entries.push_back(entry);
        }
        packet_assets_manifest_t manifest{(uint32_t)entries.size(), entries.data(), (uint32_t)obsolete.size(),
                                          (uint64_t *)obsolete.data()};
        std::vector<uint8_t> bytes(65536);
        net_buffer_t buffer = net_buffer_writer(bytes.data(), bytes.size());
        ASSERT_TRUE(packet_assets_manifest_write(&buffer, &manifest));
        ASSERT_TRUE(peer.send(PACKET_ASSETS_MANIFEST, buffer));
    }
    // Sends one piece of a bundle without checking it against the manifest, so a test can pass a
    // wrong index or range. It returns bool, which lets the caller assert in the test body.
    bool send_chunk(uint32_t index, uint32_t offset, const uint8_t *bytes, uint32_t length)
    {
        std::vector<uint8_t> frame(length + 16);
        net_buffer_t buffer = net_buffer_writer(frame.data(), frame.size());
        packet_asset_chunk_t chunk{index, offset, length, bytes};
        return packet_asset_chunk_write(&buffer, &chunk) && peer.send(PACKET_ASSETS_CHUNK, buffer);
    }
    // Ends the sync with two packets that have no payload. It comes after the last chunk, and the
    // session then goes on to CLIENT_CONN_IN_GAME.
    void finish_sync()
    {
        net_buffer_t empty = net_buffer_writer(nullptr, 0);
        ASSERT_TRUE(peer.send(PACKET_REGISTRY_SYNC, empty));
        ASSERT_TRUE(peer.send(PACKET_ASSETS_END, empty));
    }
    std::string log_since(size_t start) const { return log_text().substr(start); }
    bool logged(const std::string &line, size_t start = 0)
    {
        return eventually([&] { return log_since(start).find(line) != std::string::npos; });
    }

    temp_dir_t tmp_;
    fs::path saved_;
    fake_peer_t peer;
    client_network_t *net = nullptr;
};

} // namespace

TEST(ClientBundleName, RefusesNamesThatLeaveOrOverwriteTheCache)
{
    struct name_case_t {
        const char *name;
        bool safe;
    };
    // Refused are empty names, a leading slash, backslashes, control bytes, empty, "." and ".."
    // segments, and the cache's own manifest.json, last_used and lod. lodge/x.json passes, which
    // shows that lod is matched as a whole first segment and not as a prefix.
    const name_case_t cases[] = {
        {"base/blocks/stone.json", true}, {"base/shaders/sky", true},   {"lodge/x.json", true},
        {"", false},                      {"/etc/passwd", false},       {"\\x", false},
        {"a\\b", false},                  {"../x", false},              {"base/../../x", false},
        {"manifest.json", false},         {"last_used", false},         {"lod", false},
        {"lod/region.mll", false},        {"manifest.json.tmp", false}, {"a//b", false},
        {"a/", false},                    {"./a", false},               {"a/./b", false},
        {"bad\x01name", false},           {"tab\there", false},         {"del\x7f", false},
    };
    for (const name_case_t &c : cases)
        EXPECT_EQ(cl_bundle_name_safe(c.name), c.safe) << "'" << c.name << "'";
}

TEST(ClientCacheFolder, HostKeepsOnlyPlainCharacters)
{
    char out[128];
    // The slashes, backslash and colon are dropped and the dots stay; without separators they are
    // just part of one name, "....etcxyz", followed by the port.
    ASSERT_TRUE(cl_cache_folder_format(nullptr, "../../etc/x\\y:z", 1983, out, sizeof out));
    EXPECT_STREQ(out, "cache/servers/....etcxyz_1983");
    ASSERT_TRUE(cl_cache_folder_format(nullptr, "..", 7, out, sizeof out));
    EXPECT_STREQ(out, "cache/servers/host_7");
    const uint8_t world[16] = {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_TRUE(cl_cache_folder_format(world, "ignored", 1, out, sizeof out));
    EXPECT_STREQ(out, "cache/servers/12340000-0000-0000-0000-000000000001");
    // The path needs 14 characters for cache/servers/, 36 for the id and one for the terminator,
    // 51 together, so 20 must fail rather than give a shortened path.
    char small[20];
    EXPECT_FALSE(cl_cache_folder_format(world, "x", 1, small, sizeof small));
}

// Nine bundles, two good and seven bad: five names, one damaged stream and one impossible size.
// The bad ones are skipped with a log line each, and the session still gets into the game.
TEST_F(ClientAssets, HostileBundlesAreRefusedWhileTheRestCompletes)
{
    create();
    reach_request();
    ASSERT_EQ(client_network_state_get(net), CLIENT_CONN_SYNCING_ASSETS);
    bundle_t broken = packed_bundle("base/broken.json", std::string(400, 'b'));
    // Damages the middle byte and cuts three from the end, then announces the shortened length.
    // The transfer itself is therefore complete, and the failure shows at decompression.
    broken.stored[broken.stored.size() / 2] ^= 0xFF;
    broken.stored.resize(broken.stored.size() - 3);
    broken.stored_size = (uint32_t)broken.stored.size();
    std::vector<bundle_t> bundles = {
        packed_bundle("base/blocks/ok.json", std::string(300, 'a')),
        plain_bundle("../x", "escape"),
        plain_bundle("a\\b", "backslash"),
        plain_bundle("manifest.json", "{\"evil\":1}"),
        plain_bundle("lod/r.mll", "far"),
        plain_bundle("ctl\x01name", "control"),
        broken,
        {"base/huge.bin", {}, 16, 0xFFFFFFFFu, 0},
        plain_bundle("base/plain.txt", "hello"),
    };
    size_t start = log_text().size();
    send_manifest(bundles);
    // Chunks go out for the refused names as well, so the client has to take data for bundles it
    // will not store without closing. base/huge.bin has no bytes and is judged on its announced
    // size.
    for (uint32_t i = 0; i < bundles.size(); i++)
        if (!bundles[i].stored.empty()) {
            ASSERT_TRUE(send_chunk(i, 0, bundles[i].stored.data(), (uint32_t)bundles[i].stored.size()));
        }
    finish_sync();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_IN_GAME; }));
    for (const char *line : {"Unsafe bundle name '../x' ignored", "Unsafe bundle name 'a\\b' ignored",
                             "Unsafe bundle name 'manifest.json' ignored", "Unsafe bundle name 'lod/r.mll' ignored",
                             "Unsafe bundle name 'ctl\x01name' ignored",
                             "Bundle 'base/broken.json' failed to decompress, skipped",
                             "Bundle 'base/huge.bin' is too large", "Asset sync complete (2 bundle(s) stored, 0 dropped)",
                             "7 asset bundle(s) could not be cached"})
        EXPECT_TRUE(logged(line, start)) << line;
    EXPECT_EQ(test_read_file(folder() + "/base/blocks/ok.json"), std::string(300, 'a'));
    EXPECT_EQ(test_read_file(folder() + "/base/plain.txt"), "hello");
    EXPECT_FALSE(fs::exists("cache/servers/x"));
    EXPECT_FALSE(fs::exists(folder() + "/lod"));
    EXPECT_FALSE(fs::exists(folder() + "/base/huge.bin"));
    EXPECT_FALSE(fs::exists(folder() + "/base/broken.json"));
    // Holds the two stored bundles with their unpacked sizes: 300 for ok.json, not its compressed
    // length.
    EXPECT_EQ(test_read_file(folder() + "/manifest.json"), "{\"base/blocks/ok.json\":300,\"base/plain.txt\":5}");
    EXPECT_FALSE(fs::exists(folder() + "/manifest.json.tmp"));
}

// Faults of the transfer itself, unlike a bad bundle, end the connection. Each case gets a new
// session and a new peer, and the log has to name its reason.
TEST_F(ClientAssets, ImpossibleTransfersCloseWithTheirReason)
{
    struct close_case_t {
        const char *what;
        std::vector<bundle_t> bundles;
        uint32_t index, offset, length; // the chunk sent after the manifest
        bool raw_manifest;              // a manifest that does not decode instead
        const char *reason;
    };
    // Nine times 256 MiB announces 2304 MiB in total. No bytes are ever sent for them, so the
    // announced sizes alone have to trigger the refusal.
    std::vector<bundle_t> quarter_gib;
    for (int i = 0; i < 9; i++)
        quarter_gib.push_back({"base/big" + std::to_string(i), {}, 1, 256u << 20, 0});
    // The overrun starts at 10 and runs 20 bytes, to 30 in a bundle of 25. The index case names
    // bundle 1 when the manifest has just bundle 0.
    const close_case_t cases[] = {
        {"overrun", {{"base/a", {}, 25, 25, 0}}, 0, 10, 20, false, "Asset chunk overruns bundle"},
        {"index", {{"base/a", {}, 25, 25, 0}}, 1, 0, 5, false, "Asset chunk out of range"},
        {"malformed", {}, 0, 0, 0, true, "Malformed asset manifest"},
        {"over the sync's cap", quarter_gib, 0, 0, 0, false, "Out of memory receiving assets"},
    };
    for (const close_case_t &c : cases) {
        create();
        reach_request();
        size_t start = log_text().size();
        if (c.raw_manifest) {
            uint8_t bytes[8] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4};
            net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
            // The bytes were not put in through the buffer's writers, so its position is moved by
            // hand to mark all eight as written.
            buffer.position = sizeof bytes;
            ASSERT_TRUE(peer.send(PACKET_ASSETS_MANIFEST, buffer));
        } else {
            send_manifest(c.bundles);
            if (c.length) {
                std::vector<uint8_t> bytes(c.length, 7);
                ASSERT_TRUE(send_chunk(c.index, c.offset, bytes.data(), c.length));
            }
        }
        EXPECT_TRUE(logged(std::string(": ") + c.reason, start)) << c.what;
        EXPECT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; })) << c.what;
        // net becomes null after this so that TearDown does not destroy the same session again.
        // The peer is then destroyed and rebuilt in the same storage, because the fixture's
        // helpers use that member.
        client_network_destroy(net);
        net = nullptr;
        peer.~fake_peer_t();
        new (&peer) fake_peer_t();
        ASSERT_TRUE(peer.open());
    }
}

TEST_F(ClientAssets, StalledSyncAsksThreeTimesThenGivesUp)
{
    // The third value is the stall time in milliseconds, so an unanswered request is repeated
    // after about 300 ms.
    create("10000,60000,300");
    // Marked before the first request: on a busy machine the first 300 ms
    // stall can pass before this thread runs again.
    size_t start = log_text().size();
    reach_request();
    // reach_request has read the first request and nothing answers it, so the three read here are
    // repeats, four requests in total.
    for (int i = 1; i <= 3; i++) {
        ASSERT_TRUE(peer.wait_for(PACKET_ASSETS_REQUEST, nullptr, 5000)) << i;
        EXPECT_TRUE(logged("asking again (" + std::to_string(i) + "/3)", start)) << i;
    }
    EXPECT_TRUE(logged("base:ui.connect.not_responding", start));
    EXPECT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
}

TEST_F(ClientAssets, ObsoleteBundlesGoUnlessStoredAgain)
{
    create();
    std::string dir = folder();
    // Two bundles exist on disk, while gone.json is listed in the manifest without a file, so it
    // counts as missing and its key is not sent.
    tmp_.write(dir + "/base/old.json", "old");
    tmp_.write(dir + "/base/keep.json", "keep");
    tmp_.write(dir + "/manifest.json", "{\"base/old.json\":3,\"base/keep.json\":4,\"base/gone.json\":9}");
    packet_assets_request_t request{};
    reach_request(&request);
    uint64_t old_key = net_asset_bundle_key("base/old.json", 3), keep_key = net_asset_bundle_key("base/keep.json", 4);
    EXPECT_TRUE(logged("Asset cache is missing 1 of 3 cached bundle(s)"));
    ASSERT_EQ(request.count, 2u);
    // The set key is the sum of the keys present, so their order does not matter.
    EXPECT_EQ(request.asset_set_key, old_key + keep_key);
    packet_assets_request_free(&request);
    bundle_t keep = plain_bundle("base/keep.json", "kept!");
    // Both cached keys are declared obsolete, but keep.json comes again in the same sync with 5
    // bytes instead of 4. Deleting it for its old key would lose the new file, so just old.json is
    // dropped.
    send_manifest({keep}, {old_key, keep_key});
    ASSERT_TRUE(send_chunk(0, 0, keep.stored.data(), (uint32_t)keep.stored.size()));
    finish_sync();
    EXPECT_TRUE(logged("Asset sync complete (1 bundle(s) stored, 1 dropped)"));
    EXPECT_FALSE(fs::exists(dir + "/base/old.json"));
    EXPECT_EQ(test_read_file(dir + "/base/keep.json"), "kept!");
    // gone.json was neither sent nor declared obsolete, and its entry stays although it has no
    // file.
    EXPECT_EQ(test_read_file(dir + "/manifest.json"), "{\"base/keep.json\":5,\"base/gone.json\":9}");
}

TEST_F(ClientAssets, MatchingCacheAsksForNothing)
{
    create();
    std::string dir = folder();
    tmp_.write(dir + "/base/a.json", "{}");
    tmp_.write(dir + "/manifest.json", "{\"base/a.json\":2}");
    packet_assets_request_t request{};
    reach_request(&request, net_asset_bundle_key("base/a.json", 2));
    EXPECT_EQ(request.count, 0u);
    EXPECT_EQ(request.asset_set_key, net_asset_bundle_key("base/a.json", 2));
    packet_assets_request_free(&request);
    EXPECT_TRUE(logged("Requested assets (1 cached bundle(s), already in sync)"));
    send_manifest({});
    finish_sync();
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_IN_GAME; }));
    EXPECT_TRUE(logged("Asset sync complete (0 bundle(s) stored, 0 dropped)"));
    // Stamped even when nothing was stored; the pruner ranks folders by this file.
    EXPECT_TRUE(fs::exists(dir + "/last_used"));
}

namespace {

// Builds one server folder for the pruner. A null last_used leaves the stamp file out, and
// lod_bytes of 0 leaves out the lod folder.
void folder_make(const std::string &root, const std::string &name, const char *last_used, size_t lod_bytes = 0)
{
    fs::create_directories(root + "/" + name);
    if (last_used) {
        FILE *f = fopen((root + "/" + name + "/last_used").c_str(), "w");
        fputs(last_used, f);
        fclose(f);
    }
    if (lod_bytes) {
        fs::create_directories(root + "/" + name + "/lod");
        std::string bytes(lod_bytes, 'l');
        FILE *f = fopen((root + "/" + name + "/lod/r.mll").c_str(), "w");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
}

size_t folders_in(const std::string &root)
{
    size_t count = 0;
    for (const auto &entry : fs::directory_iterator(root))
        count += entry.is_directory();
    return count;
}

} // namespace

TEST(ClientCachePruner, KeepsSixtyFourFoldersDroppingTheOldest)
{
    temp_dir_t tmp;
    std::string root = tmp.file("servers");
    folder_make(root, "own", "1");
    for (int i = 0; i < 70; i++) {
        char name[16];
        snprintf(name, sizeof name, "w%02d", i);
        // w00 has no stamp (counts as 0); the rest are stamped 1000 + i.
        folder_make(root, name, i == 0 ? nullptr : std::to_string(1000 + i).c_str());
    }
    // A cap of 0 turns pruning off, the limit on the folder count included: own and the 70 others
    // remain.
    cl_cache_prune_run(root.c_str(), "own", 0);
    EXPECT_EQ(folders_in(root), 71u);
    // The size cap is far from reached here, so the count rules: 71 less 64 makes 7 to drop. own
    // is stamped 1, older than w01, yet it stays, so w00 to w06 go.
    cl_cache_prune_run(root.c_str(), "own", 4096);
    EXPECT_EQ(folders_in(root), 64u);
    EXPECT_TRUE(fs::exists(root + "/own"));
    for (int i = 0; i < 70; i++) {
        char name[16];
        snprintf(name, sizeof name, "w%02d", i);
        EXPECT_EQ(fs::exists(root + "/" + name), i >= 7) << name;
    }
}

TEST(ClientCachePruner, FarTerrainGoesFirstThenWholeFolders)
{
    temp_dir_t tmp;
    std::string root = tmp.file("servers");
    // 614400 bytes. Four make 2457600; dropping those of a and b leaves 1228800, still above
    // 1048576, so c's has to go too and 614400 remain.
    const size_t lod = 600 * 1024;
    folder_make(root, "own", "9", lod);
    folder_make(root, "a", "1", lod);
    folder_make(root, "b", "2", lod);
    folder_make(root, "c", "3", lod);
    // 2.4 MB of far terrain over a 1 MB cap: the own folder counts but stays;
    // the others' lod folders go oldest first, after which the total fits and
    // no whole folder has to go.
    cl_cache_prune_run(root.c_str(), "own", 1);
    EXPECT_TRUE(fs::exists(root + "/own/lod"));
    EXPECT_FALSE(fs::exists(root + "/a/lod"));
    EXPECT_FALSE(fs::exists(root + "/b/lod"));
    EXPECT_FALSE(fs::exists(root + "/c/lod"));
    EXPECT_TRUE(fs::exists(root + "/c"));
    EXPECT_TRUE(fs::exists(root + "/a"));
}

// Links in the cache lead out of it: a linked server folder is not a server
// folder, a linked "lod" counts nothing, and a link inside a "lod" goes as a
// link. Only what really lies in the cache is measured and removed.
TEST(ClientCachePruner, NeverFollowsALinkOutOfTheCache)
{
    temp_dir_t tmp;
    std::string root = tmp.file("servers"), outside = tmp.file("elsewhere");
    const size_t lod = 600 * 1024;
    folder_make(outside, "world", "1", lod);
    tmp.write("elsewhere/big.bin", std::string(3 * lod, 'x'));
    folder_make(outside, "lodb", nullptr, lod);
    folder_make(root, "own", "9", lod);
    folder_make(root, "a", "2", lod);
    folder_make(root, "b", "3");
    ASSERT_EQ(symlink((outside + "/world").c_str(), (root + "/linked").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/big.bin").c_str(), (root + "/a/lod/out.bin").c_str()), 0);
    // If b's linked lod were counted, dropping a's would leave 1228800 bytes, over the cap, and
    // b's would go as well.
    ASSERT_EQ(symlink((outside + "/lodb/lod").c_str(), (root + "/b/lod").c_str()), 0);
    // 1.2 MB of real far terrain over a 1 MB cap: only a's goes.
    cl_cache_prune_run(root.c_str(), "own", 1);
    EXPECT_FALSE(fs::exists(root + "/a/lod"));
    EXPECT_TRUE(fs::exists(root + "/a"));
    EXPECT_TRUE(fs::exists(root + "/own/lod/r.mll"));
    EXPECT_TRUE(fs::is_symlink(root + "/linked"));
    EXPECT_TRUE(fs::is_symlink(root + "/b/lod"));
    // The targets keep their full size, so removing a/lod took away the link and not big.bin.
    EXPECT_EQ(fs::file_size(outside + "/world/lod/r.mll"), lod);
    EXPECT_EQ(fs::file_size(outside + "/lodb/lod/r.mll"), lod);
    EXPECT_EQ(fs::file_size(outside + "/big.bin"), 3 * lod);
    EXPECT_EQ(test_read_file(outside + "/world/last_used"), "1");
}
