// The real maplorn client, headless, against a framed peer that plays a
// hostile server over loopback: what the peer floods the client with stays
// bounded in memory and in the log.
#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "net/net_channels.h"
#include "net/net_compress.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "tests/client/session/fake_server_peer.h"
#include "tests/support/client_process.h"
#include "tests/support/test_support.h"
#include "world/chunk.h"
#include "world/chunk_codec.h"

namespace {

size_t count_in(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

// Resident memory of a process in KiB; 0 when it cannot be read.
uint64_t rss_kib(int pid)
{
    std::string status = test_read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 6, nullptr, 10);
}

// CHUNK_DATA at a position: a chunk whose cells cycle through eight blocks,
// so the client must keep a full index array for it, packed with zstd (a
// few KiB on the wire, far more in memory).
struct chunk_bytes_t {
    std::vector<uint8_t> packed;
    uint32_t raw_size = 0;

    chunk_bytes_t()
    {
        chunk_t *chunk = chunk_create(0, 0, 0);
        for (uint32_t y = 0; y < 64; y++)
            for (uint32_t z = 0; z < 64; z++)
                for (uint32_t x = 0; x < 64; x++)
                    chunk_block_set(chunk, x, y, z, block_word_make((uint16_t)(1 + (x * 7 + y * 3 + z) % 8), 0, 0, 0, 256));
        uint64_t bound = chunk_serialized_bound(chunk);
        std::vector<uint8_t> raw(bound);
        net_buffer_t writer = net_buffer_writer(raw.data(), bound);
        EXPECT_TRUE(chunk_serialize(chunk, &writer));
        chunk_destroy(chunk);
        raw_size = (uint32_t)writer.position;
        size_t size = 0;
        uint8_t *bytes = net_compress_alloc(raw.data(), raw_size, &size);
        packed.assign(bytes, bytes + size);
        mem_free(bytes);
    }
    std::vector<uint8_t> at(int32_t x, int32_t y, int32_t z) const
    {
        std::vector<uint8_t> out(32 + packed.size());
        net_buffer_t buffer = net_buffer_writer(out.data(), out.size());
        packet_chunk_data_header_t header{0, x, y, z, raw_size};
        EXPECT_TRUE(packet_chunk_data_header_write(&buffer, &header));
        net_buffer_write_bytes(&buffer, packed.data(), packed.size());
        out.resize(buffer.position);
        return out;
    }
};

class HostileServer : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net_channels_init());
        ASSERT_TRUE(peer.open());
    }
    // Starts the client, lets it through the handshake and waits for its
    // asset request.
    void join()
    {
        ASSERT_TRUE(run.start(tmp, {"--headless", "--connect=127.0.0.1:" + std::to_string(peer.port)}));
        ASSERT_TRUE(peer.accept(20000));
        ASSERT_TRUE(peer.answer_handshake(0));
        packet_server_status_t status{};
        status.phase = 2;
        status.asset_set_key = 1;
        uint8_t bytes[256];
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
        ASSERT_TRUE(packet_server_status_write(&buffer, &status));
        ASSERT_TRUE(peer.send(PACKET_SERVER_STATUS, buffer));
        ASSERT_TRUE(peer.wait_for(PACKET_ASSETS_REQUEST, nullptr, 20000));
    }
    void TearDown() override
    {
        if (run.process) {
            run.signal(SIGTERM);
            EXPECT_TRUE(run.finish());
            EXPECT_EQ(run.code, 0);
        }
        net_channels_shutdown();
    }
    void send_bytes(uint16_t type, const std::vector<uint8_t> &payload)
    {
        net_buffer_t buffer = net_buffer_reader(payload.data(), payload.size());
        buffer.position = payload.size();
        ASSERT_TRUE(peer.send(type, buffer));
    }
    void send_manifest(std::vector<packet_asset_bundle_t> entries)
    {
        packet_assets_manifest_t manifest{(uint32_t)entries.size(), entries.data(), 0, nullptr};
        std::vector<uint8_t> bytes(64 + entries.size() * 300);
        net_buffer_t buffer = net_buffer_writer(bytes.data(), bytes.size());
        ASSERT_TRUE(packet_assets_manifest_write(&buffer, &manifest));
        ASSERT_TRUE(peer.send(PACKET_ASSETS_MANIFEST, buffer));
    }
    // Ends the sync; the client then enters the game.
    void finish_sync()
    {
        net_buffer_t empty = net_buffer_writer(nullptr, 0);
        ASSERT_TRUE(peer.send(PACKET_REGISTRY_SYNC, empty));
        ASSERT_TRUE(peer.send(PACKET_ASSETS_END, empty));
        ASSERT_TRUE(run.wait_log("Asset sync complete"));
    }
    // A ping answered means the client has handled every frame sent before it.
    void settle()
    {
        uint8_t bytes[16];
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
        uint64_t value = ++ping;
        ASSERT_TRUE(packet_ping_write(&buffer, value));
        ASSERT_TRUE(peer.send(PACKET_PING, buffer));
        frame_t frame;
        while (peer.wait_for(PACKET_PONG, &frame, 30000)) {
            net_buffer_t reader = net_buffer_reader(frame.payload.data(), frame.payload.size());
            uint64_t answered = 0;
            if (packet_ping_read(&reader, &answered) && answered == value)
                return;
        }
        FAIL() << "no answer to the ping";
    }

    temp_dir_t tmp;
    client_process_t run;
    fake_peer_t peer;
    uint64_t ping = 0;
};

} // namespace

TEST_F(HostileServer, ChunksNobodyAskedForAreDroppedAndMemoryStaysFlat)
{
    join();
    send_manifest({});
    finish_sync();
    // The spawn (10.5, 70, -3) lies in chunk (0,1,-1): the client asks for it.
    frame_t frame;
    ASSERT_TRUE(peer.wait_for(PACKET_CHUNK_REQUEST, &frame, 20000));
    chunk_bytes_t chunk;
    send_bytes(PACKET_CHUNK_DATA, chunk.at(0, 1, -1));
    settle();
    ASSERT_TRUE(run.wait_log("Received chunk (0,1,-1)"));

    uint64_t before = rss_kib(run.process->pid);
    ASSERT_GT(before, 0u);
    // Far outside the streaming window, never requested.
    const int32_t flood = 500;
    for (int32_t i = 0; i < flood; i++) {
        send_bytes(PACKET_CHUNK_DATA, chunk.at(1000 + i % 40, i / 40, 500));
        if (i % 100 == 99)
            settle();
    }
    settle();
    uint64_t after = rss_kib(run.process->pid);
    std::string log = run.log();
    EXPECT_EQ(count_in(log, "Received chunk ("), 1u);
    EXPECT_EQ(count_in(log, "nobody asked for"), 1u) << log;
    // Each kept chunk would cost the client well over 100 KiB.
    EXPECT_LT(after, before + 64 * 1024) << "RSS " << before << " KiB -> " << after << " KiB";

    // A chunk of the window is still taken.
    send_bytes(PACKET_CHUNK_DATA, chunk.at(1, 1, -1));
    settle();
    EXPECT_TRUE(run.wait_log("Received chunk (1,1,-1)"));
}

// Broken chunks inside the window are refused; a server that sends them on
// every frame still gets only a line now and then in the log.
TEST_F(HostileServer, BrokenChunksInTheWindowLogAtAThrottledRate)
{
    join();
    send_manifest({});
    finish_sync();
    ASSERT_TRUE(peer.wait_for(PACKET_CHUNK_REQUEST, nullptr, 20000));
    std::vector<uint8_t> garbage(512, 0xA5);
    for (int i = 0; i < 1000; i++) {
        std::vector<uint8_t> out(32 + garbage.size());
        net_buffer_t buffer = net_buffer_writer(out.data(), out.size());
        // Half claim a packed payload that does not unpack, half a raw one that does not parse.
        packet_chunk_data_header_t header{0, 0, 1, -1, i % 2 ? 4096u : 0u};
        ASSERT_TRUE(packet_chunk_data_header_write(&buffer, &header));
        net_buffer_write_bytes(&buffer, garbage.data(), garbage.size());
        out.resize(buffer.position);
        send_bytes(PACKET_CHUNK_DATA, out);
    }
    settle();
    std::string log = run.log();
    size_t lines = count_in(log, "Undecompressable chunk payload") + count_in(log, "Malformed chunk payload");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 4u) << log;
    EXPECT_EQ(count_in(log, "Received chunk ("), 0u);
}

TEST_F(HostileServer, AHostileManifestLogsOneLinePerKindOfFault)
{
    // Thousands of entries too large to take and a hundred that never arrive.
    std::vector<packet_asset_bundle_t> entries;
    for (int i = 0; i < 3000; i++) {
        packet_asset_bundle_t entry{};
        snprintf(entry.name, sizeof entry.name, "base/huge%04d.bin", i);
        entry.raw_size = 16;
        entry.stored_size = 0xFFFFFFFFu;
        entries.push_back(entry);
    }
    for (int i = 0; i < 100; i++) {
        packet_asset_bundle_t entry{};
        snprintf(entry.name, sizeof entry.name, "base/short%03d.bin", i);
        entry.raw_size = entry.stored_size = 8;
        entries.push_back(entry);
    }
    join();
    send_manifest(entries);
    finish_sync();
    std::string log = run.log();
    EXPECT_EQ(count_in(log, "is too large"), 1u);
    EXPECT_EQ(count_in(log, "Bundle 'base/huge0000.bin' is too large (4294967295 stored, 16 raw bytes), skipped "
                            "(3000 too large in this manifest)"),
              1u);
    size_t underran = count_in(log, "underran");
    EXPECT_GE(underran, 1u);
    EXPECT_LE(underran, 16u);
    EXPECT_EQ(count_in(log, "3100 asset bundle(s) could not be cached"), 1u);
}

// The pruner that runs at every handshake measures and removes only what lies
// in the cache: a server folder that is a link to another place is left alone,
// however old and however large what it leads to.
TEST_F(HostileServer, TheCachePrunerLeavesWhatALinkLeadsTo)
{
    namespace fs = std::filesystem;
    const uintmax_t far_terrain = 300ull << 20; // sparse: nothing on the disk
    tmp.write("config.json", "{\"cache\": {\"disk_mb\": 256}}");
    for (const char *folder : {"cache/servers/real", "elsewhere/world"}) {
        tmp.write(std::string(folder) + "/lod/r.mll", "");
        fs::resize_file(tmp.file(std::string(folder) + "/lod/r.mll"), far_terrain);
    }
    tmp.write("cache/servers/real/last_used", "2");
    tmp.write("elsewhere/world/last_used", "1");
    ASSERT_EQ(symlink(tmp.file("elsewhere/world").c_str(), tmp.file("cache/servers/linked").c_str()), 0);
    join();
    ASSERT_TRUE(run.wait_log("removed 'cache/servers/real/lod'"));
    EXPECT_EQ(fs::file_size(tmp.file("elsewhere/world/lod/r.mll")), far_terrain);
    EXPECT_TRUE(fs::is_symlink(tmp.file("cache/servers/linked")));
    EXPECT_EQ(run.log().find("linked"), std::string::npos);
}
