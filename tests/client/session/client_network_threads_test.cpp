// Sends from several threads while the worker owns the socket: every frame
// reaches the server whole, and getters stay consistent meanwhile. The
// mirrors of players, items, wires and views stay whole while their handlers
// run on one thread and the frame's and scripts' readers on others.
#include "client/session/client_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unordered_set>
#include <vector>

#include "client/session/client_players.h"
#include "client/session/client_views.h"
#include "client/world/items_mirror.h"
#include "net/net_channels.h"
#include "net/packets_cell.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "net/packets_world.h"
#include "world/chunk.h"
#include "world/chunk_cells.h"
#include "world/chunk_codec.h"
#include "tests/client/session/fake_server_peer.h"
#include "tests/support/log_env.h"
#include "tests/support/net_test_client.h"

// Drives one client session from many threads at once and judges it by invariants that must hold
// under every interleaving. The first test goes through a real socket to a fake peer. The other
// two open no connection and call the packet handlers directly with encoded bytes, one thread
// standing in for the network worker while others read. Atomic counters collect what the threads
// saw, and most verdicts are made on the main thread. Threads are joined before the session is
// destroyed, and the network channels are shut down last.
static testing::Environment *const _env =
    testing::AddGlobalTestEnvironment(new log_env_t(LOG_INFO, LOG_ENV_WITH_EVENTS));

// Each payload names its sending thread and its running number, so the receiving side can tell a
// lost, torn or reordered frame from a merely interleaved one.
TEST(ClientNetworkThreads, ConcurrentReliableSendsAllArriveWhole)
{
    // The session's cache folder is relative: keep it out of the build tree.
    temp_dir_t cwd;
    // The working directory belongs to the whole process, so the old one is remembered here and
    // put back at the end for the tests that run afterwards.
    std::filesystem::path saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    ASSERT_TRUE(net_channels_init());
    fake_peer_t peer;
    ASSERT_TRUE(peer.open());
    client_network_t *net = client_network_create();
    ASSERT_NE(net, nullptr);
    const uint8_t uuid[16] = {7};
    ASSERT_TRUE(client_network_connect(net, "127.0.0.1", peer.port, uuid, "Ada", ""));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.answer_handshake(0));
    // The handshake answer is handled on the session's own worker, so its effect has to be polled
    // for. Sending starts only once the state shows that the answer was taken in.
    ASSERT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_AWAITING_SERVER; }));

    constexpr int k_threads = 4, k_each = 200;
    // Refused sends are counted from four threads, hence the atomic, and the total is judged once
    // after the joins.
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < k_threads; t++)
        senders.emplace_back([&, t] {
            for (int i = 0; i < k_each; i++) {
                // Eight bytes identify a frame: the fifth send of thread 2 carries {2, 4}.
                uint32_t body[2] = {(uint32_t)t, (uint32_t)i};
                if (!client_network_send_reliable(net, PACKET_MESSAGE, body, sizeof body))
                    refused++;
                // The figures themselves are not looked at. The call is here to make a getter
                // compete with the senders and the worker for the session's state.
                client_network_stats_t stats;
                client_network_stats_get(net, &stats);
            }
        });
    for (std::thread &t : senders)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    // Holds the running number expected next from each thread. Threads may interleave freely: the
    // arrivals {0,0}, {2,0}, {0,1} are fine and leave {2, 0, 1, 0} here.
    std::vector<int> next(k_threads, 0);
    // The loop waits for exactly 4 * 200 = 800 frames, so one lost frame ends the test with the
    // index at which the wait ran out.
    for (int n = 0; n < k_threads * k_each; n++) {
        frame_t frame;
        ASSERT_TRUE(peer.wait_for(PACKET_MESSAGE, &frame)) << n;
        ASSERT_EQ(frame.payload.size(), 8u);
        uint32_t body[2];
        memcpy(body, frame.payload.data(), sizeof body);
        // Must stop the test rather than just record a failure, because the value indexes the
        // vector on the next step.
        ASSERT_LT(body[0], (uint32_t)k_threads);
        // Each thread's frames keep their order.
        EXPECT_EQ(body[1], (uint32_t)next[body[0]]++);
    }
    client_network_disconnect(net);
    // Disconnecting is asynchronous too. The test waits for the final state first, so that this
    // transition is checked separately from the teardown in destroy.
    EXPECT_TRUE(eventually([&] { return client_network_state_get(net) == CLIENT_CONN_DISCONNECTED; }));
    client_network_destroy(net);
    net_channels_shutdown();
    std::filesystem::current_path(saved_cwd);
}

// Readers of the world mirror's store keep it while connects swap in new
// ones and chunks keep arriving; each store goes with its last reader.
TEST(ClientNetworkThreads, StoreReadersOutliveConnectsAndArrivals)
{
    ASSERT_TRUE(net_channels_init());
    client_network_t *net = client_network_create();
    ASSERT_NE(net, nullptr);
    // No connection is made in this test. The mirror is reset by hand, the way a connect would do
    // it, and the chunk handler is called directly below.
    cl_mirror_connect_reset(net);
    chunk_t *chunk = chunk_create(0, 0, 0);
    // Id 7 at cell 1,1,1 is the mark the readers look for: finding it proves that the chunk was
    // decoded into the very store they hold.
    chunk_block_set(chunk, 1, 1, 1, block_word_make(7, 0, 0, 0, 256));
    // The serializer's bound covers the chunk alone, so 32 bytes are added for the packet header
    // in front. The vector is cut to the bytes really written afterwards, because the handler is
    // given its whole size.
    std::vector<uint8_t> payload(32 + chunk_serialized_bound(chunk));
    net_buffer_t writer = net_buffer_writer(payload.data(), payload.size());
    packet_chunk_data_header_t header{0, 0, 0, 0, 0};
    ASSERT_TRUE(packet_chunk_data_header_write(&writer, &header));
    ASSERT_TRUE(chunk_serialize(chunk, &writer));
    payload.resize(writer.position);
    chunk_destroy(chunk);

    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop.load()) {
            // Parsing moves the reader's position, so every pass needs a new reader that starts at
            // byte 0 of the shared payload. The payload is no longer written once the threads run.
            net_buffer_t reader = net_buffer_reader(payload.data(), payload.size());
            cl_chunk_data_handle(net, &reader);
        }
    });
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&] {
            while (!stop.load()) {
                client_store_ref_t *ref = client_network_store_acquire(net);
                if (!ref)
                    continue;
                // The edit lock keeps the chunk handler from changing cells during the read. It
                // belongs to the store, so it is unlocked before the reference is released: that
                // release may be the one that ends the store.
                chunk_store_edit_lock(ref->store);
                // A store that has just been swapped in has no such block yet, so a miss is normal
                // and only hits are counted.
                if (block_word_id(chunk_store_block_get(ref->store, 1, 1, 1)) == 7)
                    seen++;
                chunk_store_edit_unlock(ref->store);
                client_store_ref_release(ref);
            }
        });
    for (int i = 0; i < 200; i++) {
        cl_mirror_connect_reset(net);
        // The window around the spawn (chunk 0,0,0) takes the arriving chunk.
        cl_chunks_request(net);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Asked while the feeding thread still runs: the last reset was followed by a request, so the
    // chunk can still land in the newest store even if no earlier pass saw it.
    EXPECT_TRUE(eventually([&] { return seen.load() > 0; }));
    stop.store(true);
    for (std::thread &thread : threads)
        thread.join();
    client_network_destroy(net);
    net_channels_shutdown();
}

namespace {

// Turns a record into the exact bytes of its packet, with the type deduced from the writer. A
// failed write is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. Records larger than 2048 bytes need a bigger room argument, as the inventory below does.
template <typename T>
std::vector<uint8_t> encoded(bool (*write)(net_buffer_t *, const T *), const T &record, size_t room = 2048)
{
    std::vector<uint8_t> bytes(room);
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    EXPECT_TRUE(write(&w, &record));
    bytes.resize(w.position);
    return bytes;
}

// Runs a handler on the calling thread over a reader that starts at byte 0. The bytes only have to
// live until the call returns, so passing a temporary vector is fine.
void handle(void (*handler)(client_network_t *, net_buffer_t *), client_network_t *net,
            const std::vector<uint8_t> &bytes)
{
    net_buffer_t reader = net_buffer_reader(bytes.data(), bytes.size());
    handler(net, &reader);
}

} // namespace

// One thread plays the network worker's handlers, including corrections into
// another dimension that empty the mirrors; the frame (animation, snapshots,
// wire copies, takes) and script threads (copies, views) read meanwhile.
TEST(ClientNetworkThreads, PlayerItemWireAndViewMirrorsStayWholeUnderTheirReaders)
{
    ASSERT_TRUE(net_channels_init());
    client_network_t *net = client_network_create();
    ASSERT_NE(net, nullptr);
    cl_mirror_connect_reset(net);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread worker([&] {
        packet_player_inventory_t *inventory = new packet_player_inventory_t{};
        inventory->count = 10;
        for (int i = 0; i < 10; i++) {
            snprintf(inventory->slots[i].slot, sizeof inventory->slots[i].slot, "slot%d", i);
            snprintf(inventory->slots[i].item, sizeof inventory->slots[i].item, "base:stone");
            inventory->slots[i].count = 1;
        }
        // Encoded once and replayed every round. The bytes are a copy, so the large record can be
        // deleted straight away.
        const std::vector<uint8_t> inventory_bytes = encoded(packet_player_inventory_write, *inventory, 1 << 16);
        delete inventory;
        std::vector<uint8_t> bytes(1 << 15);
        for (uint32_t round = 0; round < 200; round++) {
            // Items: a batch over a recycled range of ids, motion for some, then half go.
            const uint32_t first = (round % 4) * 256 + 1;
            net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
            packet_item_spawn_batch_header_write(&w, 256);
            for (uint32_t i = 0; i < 256; i++) {
                packet_item_spawn_t spawn{};
                // The rounds cycle through four ranges that start at 1, 257, 513 and 769. Ids
                // therefore stay within 1 to 1024, which is the limit the script thread checks,
                // and round 4 spawns over what round 0 left behind.
                spawn.id = first + i, spawn.count = 1, spawn.item = 3, spawn.x = (int32_t)i;
                packet_item_spawn_write(&w, &spawn);
            }
            handle(cl_item_spawn_batch_handle, net, std::vector<uint8_t>(bytes.data(), bytes.data() + w.position));
            packet_item_motion_t motion{};
            motion.count = 24;
            for (uint16_t i = 0; i < 24; i++)
                motion.items[i] = packet_item_motion_entry_t{first + i, 1, 2, 3, 0.5f, 0.5f, 0.5f, 1.0f, 0, 0};
            handle(cl_item_motion_handle, net, encoded(packet_item_motion_write, motion));
            // Every sixteenth id goes, 16 of the 256. The others stay until a correction empties
            // the mirror or the range comes round again.
            for (uint32_t i = 0; i < 256; i += 16)
                handle(cl_item_despawn_handle, net, encoded(packet_item_despawn_write, packet_item_despawn_t{first + i}));

            // Wires: a chunk replaced, sometimes emptied.
            w = net_buffer_writer(bytes.data(), bytes.size());
            // Sixteen chunks and counts from 0 to 4 have no common factor, so a chunk gets a
            // different count each time: chunk 0 has 0 wires in round 0, 1 in round 16 and 2 in
            // round 32. The frame thread relies on the maximum of 4.
            packet_wire_chunk_header_t header{0, (int32_t)(round % 16), 0, 0, (uint16_t)(round % 5)};
            packet_wire_chunk_header_write(&w, &header);
            for (uint16_t i = 0; i < header.count; i++) {
                packet_wire_t wire{0, 0, 0, 1, 1, 1, 4, 1};
                packet_wire_write(&w, &wire);
            }
            handle(cl_wire_chunk_handle, net, std::vector<uint8_t>(bytes.data(), bytes.data() + w.position));

            // Players: joins, states, leaves and renames over eight uuids.
            packet_player_join_t join{};
            // The offsets make the four packets hit different players: round 0 joins uuid 1, moves
            // uuid 4, removes uuid 6 and renames uuid 2. Some therefore name a player who is not
            // there, and no more than eight can ever be listed.
            net_test_uuid(round % 8 + 1, join.uuid);
            snprintf(join.name, sizeof join.name, "p%u", round % 8);
            handle(cl_player_join_handle, net, encoded(packet_player_join_write, join));
            packet_player_state_t state{};
            net_test_uuid((round + 3) % 8 + 1, state.uuid);
            state.move.x = round, state.move.sequence = round;
            handle(cl_player_state_handle, net, encoded(packet_player_state_write, state));
            packet_player_leave_t leave{};
            net_test_uuid((round + 5) % 8 + 1, leave.uuid);
            handle(cl_player_leave_handle, net, encoded(packet_player_leave_write, leave));
            packet_player_rename_t rename{};
            net_test_uuid((round + 1) % 8 + 1, rename.uuid);
            snprintf(rename.name, sizeof rename.name, "r%u", round);
            handle(cl_player_rename_handle, net, encoded(packet_player_rename_write, rename));
            handle(cl_inventory_handle, net, inventory_bytes);
            handle(cl_godmode_handle, net, encoded(packet_godmode_write, packet_godmode_t{(uint8_t)(round & 1)}));
            handle(cl_player_impulse_handle, net, encoded(packet_player_impulse_write, packet_player_impulse_t{0, 1, 0}));
            packet_use_failed_t failed{};
            snprintf(failed.reason, sizeof failed.reason, "base:actions.fail.not_enough");
            handle(cl_use_failed_handle, net, encoded(packet_use_failed_write, failed));
            handle(cl_block_entity_used_handle, net,
                   encoded(packet_block_entity_used_write, packet_block_entity_used_t{0, 1, 2, 3}));

            // Views for the cells the script thread expects.
            const char text[] = "{\"slots\":[]}";
            w = net_buffer_writer(bytes.data(), bytes.size());
            // The declared length is 12, the text without its terminating zero. The cell cycles
            // through the same twelve positions that the script thread expects, so some views are
            // accepted and others arrive unasked.
            packet_block_entity_view_header_t view{0, (int32_t)(round % 12), 2, 3, (uint32_t)(sizeof text - 1)};
            packet_block_entity_view_header_write(&w, &view);
            net_buffer_write_bytes(&w, text, sizeof text - 1);
            handle(cl_block_entity_view_handle, net, std::vector<uint8_t>(bytes.data(), bytes.data() + w.position));

            // Now and then a correction into the other dimension and back.
            if (round % 20 == 19) {
                packet_player_move_t move{};
                // Corrections come in rounds 19, 39 and so on up to 199. Round 19 gives 19 / 20 =
                // 0 and so dimension 1, round 39 gives 1 and so dimension 0, and round 199 gives 9
                // and ends in dimension 0.
                move.dimension = (uint16_t)((round / 20) % 2 == 0 ? 1 : 0);
                handle(cl_player_move_handle, net, encoded(packet_player_move_write, move));
            }
        }
        stop.store(true);
    });
    std::thread frame([&] {
        client_item_t *held = nullptr;
        uint32_t capacity = 0, held_count = 0, generation = 0, epoch = 0, position_capacity = 0, wire_capacity = 0;
        uint64_t stamp = 0;
        client_chunk_pos_t *positions = nullptr;
        packet_wire_t *wires = nullptr;
        packet_inventory_slot_t slots[16];
        while (!stop.load()) {
            client_network_items_animate(net, 1.0f / 60.0f);
            // The buffer is kept from frame to frame. The count of entries it holds goes in and
            // the new count comes out, so both must stay paired with this buffer until it is freed
            // after the loop.
            held_count = client_network_items_snapshot(net, &held, &capacity, &generation, held_count);
            std::unordered_set<uint32_t> ids;
            // A repeated id or a display position that is not finite would mean that the copy was
            // taken in the middle of a change.
            for (uint32_t i = 0; i < held_count; i++)
                if (!ids.insert(held[i].id).second || !std::isfinite(held[i].display_x))
                    bad++;
            uint32_t n = client_network_wires_changed(net, &epoch, &stamp, &positions, &position_capacity, nullptr,
                                                      nullptr);
            for (uint32_t i = 0; i < n; i++)
                if (client_network_wires_copy(net, &positions[i], &wires, &wire_capacity) > 4)
                    bad++;
            uint32_t count = client_network_inventory_get(net, slots, 16);
            // Before the first inventory arrives there are 0 slots and afterwards always 10, so
            // any other number is a half-replaced inventory.
            if (count != 0 && count != 10)
                bad++;
            client_inventory_slots_free(slots, count);
            float impulse[3];
            client_network_impulse_take(net, impulse);
            double at[3];
            client_network_correction_take(net, at, nullptr, nullptr, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // about a frame's pace, sped up
        }
        client_items_free(held, held_count);
        mem_free(positions);
        mem_free(wires);
    });
    std::thread script([&] {
        for (int32_t i = 0; !stop.load(); i++) {
            client_item_t *items = nullptr;
            uint32_t count = client_network_items_get(net, &items);
            if (count > 1024)
                bad++;
            client_items_free(items, count);
            client_player_t *players = nullptr;
            if (client_network_players_get(net, &players) > 8)
                bad++;
            mem_free(players);
            client_network_block_entity_expect(net, 0, i % 12, 2, 3);
            uint32_t view_generation = 0;
            uint8_t empty = 0;
            char *text = client_network_block_entity_view_copy(net, nullptr, &view_generation, &empty);
            // A copied text is either absent or the complete JSON, so its first character is
            // enough to spot a wrong one.
            if (text && text[0] != '{')
                bad++;
            mem_free(text);
            client_block_entity_cell_t keys[CLIENT_VIEWS_MAX];
            if (client_network_block_entity_views_get(net, keys, CLIENT_VIEWS_MAX) > CLIENT_VIEWS_MAX)
                bad++;
            // Closing with a null key every 64 passes makes the readers meet views that vanish,
            // and lets the following expectations open them anew.
            if (i % 64 == 63)
                client_network_block_entity_close(net, nullptr);
            char reason[64];
            client_network_use_failed_take(net, reason, sizeof reason, nullptr);
            client_network_block_entity_used_take(net, nullptr, nullptr, nullptr);
            client_network_godmode_get(net);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The worker ends by itself after 200 rounds and then raises the stop flag, which is what ends
    // the other two loops.
    worker.join();
    frame.join();
    script.join();
    EXPECT_EQ(bad.load(), 0);
    // The last correction brought the session back to dimension 0.
    uint16_t dimension = 9;
    client_network_spawn_get(net, nullptr, &dimension);
    EXPECT_EQ(dimension, 0);
    client_network_destroy(net);
    net_channels_shutdown();
}
