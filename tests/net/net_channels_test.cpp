// Plug-in message channels: registration rules and their warnings, framing and
// size limits on a transport made of plain functions, peer-name mapping on
// receipt, and the lifecycle of the table.
#include "net/net_channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/logger.h"
#include "tests/support/packet_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

// The fake session: records what the channel table hands it.
struct sent_t {
    // Empty for a broadcast, which has no single receiver.
    std::vector<uint8_t> peer;
    // The whole frame as handed to the transport: two bytes of channel id, low byte first, then
    // the payload.
    std::vector<uint8_t> frame;
    bool reliable;
    bool broadcast;
};

struct fake_session_t {
    std::vector<sent_t> sent;
    // Counts the table_changed calls, which is how the tests see whether the transport was told of
    // a registration or removal.
    uint32_t table_changes = 0;
    // The answer of fake_is_connected; a test flips it to change what the table does on its next
    // registration.
    bool connected = true;
    // What fake_send returns. The frame is recorded either way, so a test can let the transport
    // refuse without losing sight of the attempt.
    bool send_result = true;
};

// The callbacks that need the session get it back through the user pointer that transport_for
// stored.
fake_session_t *session_of(void *user) { return (fake_session_t *)user; }

bool fake_send(void *user, const uint8_t *peer, bool reliable, const void *frame, uint64_t size)
{
    const uint8_t *f = (const uint8_t *)frame;
    // Peer and frame are copied, so the tests can inspect them after the call without leaning on
    // the sender's memory.
    session_of(user)->sent.push_back({{peer, peer + 16}, {f, f + size}, reliable, false});
    return session_of(user)->send_result;
}

void fake_broadcast(void *user, bool reliable, const void *frame, uint64_t size)
{
    const uint8_t *f = (const uint8_t *)frame;
    session_of(user)->sent.push_back({{}, {f, f + size}, reliable, true});
}

bool fake_peer_info(void *user, const uint8_t *peer, net_peer_info_t *out)
{
    (void)user;
    // Echoing the peer into the uuid lets a test check that the right peer reached the transport;
    // the other values are constants.
    memcpy(out->uuid, peer, 16);
    strcpy(out->name, "alice");
    strcpy(out->address, "127.0.0.1:4000");
    out->ping_ms = 42;
    out->connected = 1;
    return true;
}

void fake_table_changed(void *user) { session_of(user)->table_changes++; }
bool fake_is_connected(void *user) { return session_of(user)->connected; }

// Leaving out the broadcast callback does more than disable broadcasting: the tests of the client
// side use such a transport, those of the server side one that has it.
net_channels_transport_t transport_for(fake_session_t *s, bool with_broadcast = true)
{
    // Value initialisation clears any member that is not assigned below.
    net_channels_transport_t t{};
    t.user = s;
    t.send = fake_send;
    t.broadcast = with_broadcast ? fake_broadcast : nullptr;
    t.peer_info = fake_peer_info;
    t.table_changed = fake_table_changed;
    t.is_connected = fake_is_connected;
    return t;
}

struct received_t {
    plugin_context_t *owner;
    uint16_t channel;
    std::vector<uint8_t> peer;
    std::vector<uint8_t> data;
};
// Filled by record_handler in the order of delivery and emptied by SetUp, so the counts in each
// test start at zero.
std::vector<received_t> g_received;

void record_handler(plugin_context_t *owner, uint16_t channel, const uint8_t *peer, const void *data, uint64_t size,
                    void *user)
{
    // The payload is copied for the checks after dispatch. A non-null user must point to an int,
    // which counts the calls.
    const uint8_t *d = (const uint8_t *)data;
    g_received.push_back({owner, channel, {peer, peer + 16}, {d, d + size}});
    if (user)
        (*(int *)user)++;
}

// Makes distinct pointers that serve as labels: fake_owner(3) is address 192. There is no object
// behind them, so the tests compare them and must not follow them.
plugin_context_t *fake_owner(uintptr_t n) { return (plugin_context_t *)(void *)(n * 64); }

const uint8_t peer_a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class NetChannels : public ::testing::Test {
protected:
    // Each test begins with a started, empty table and no transport, so the first registration
    // gets id 1. Many tests rely on that number.
    void SetUp() override
    {
        ASSERT_TRUE(net_channels_init());
        g_received.clear();
    }
    // Also runs after tests that shut the table down themselves, which is fine because a repeated
    // shutdown does nothing.
    void TearDown() override { net_channels_shutdown(); }
    // Holds the log files into which stderr_capture_t redirects the warnings.
    temp_dir_t dir;
};

TEST_F(NetChannels, RefusedBeforeInitialisation)
{
    // SetUp has already started the table, so it must be stopped to reach the state under test.
    net_channels_shutdown();
    net_peer_info_t info;
    // 0 is the refusal value of a registration; real ids start at 1.
    EXPECT_EQ(net_channels_register(nullptr, "debug:x", NET_CHANNEL_RELIABLE, record_handler, nullptr), 0);
    EXPECT_FALSE(net_channels_unregister(1));
    EXPECT_FALSE(net_channels_send(1, peer_a, "x", 1));
    EXPECT_FALSE(net_channels_broadcast(1, "x", 1));
    EXPECT_FALSE(net_channels_peer_info(peer_a, &info));
    net_channels_shutdown(); // not started: nothing happens
    EXPECT_TRUE(net_channels_init());
    // A repeated start succeeds and is not counted: the single shutdown in TearDown ends it.
    EXPECT_TRUE(net_channels_init()); // second call
}

TEST_F(NetChannels, RegisterHandsOutSlotsFromOneAndLogsTheKind)
{
    // Has to exist before the registrations, or their log lines would go past it.
    stderr_capture_t cap(dir.file("log.txt"));
    EXPECT_EQ(net_channels_register(fake_owner(1), "debug:chat", NET_CHANNEL_RELIABLE, record_handler, nullptr), 1);
    EXPECT_EQ(net_channels_register(fake_owner(1), "debug:pos", NET_CHANNEL_DATAGRAM, record_handler, nullptr), 2);
    EXPECT_TRUE(cap.has("Registered channel 'debug:chat' (reliable) as 1")) << cap.text();
    EXPECT_TRUE(cap.has("Registered channel 'debug:pos' (datagram) as 2")) << cap.text();
    char name[64];
    uint32_t flags = 0;
    EXPECT_TRUE(net_channels_info_get(2, name, sizeof name, &flags));
    EXPECT_STREQ(name, "debug:pos");
    EXPECT_EQ(flags, NET_CHANNEL_DATAGRAM);
}

TEST_F(NetChannels, RegisterRefusals)
{
    // The longest allowed name and one a single letter longer.
    std::string name63(63, 'n'), name64(64, 'n');
    // Takes slot 1 for the duplicate row below. It also shows that a null owner is accepted, so no
    // row is refused for that.
    ASSERT_EQ(net_channels_register(nullptr, "dup:x", NET_CHANNEL_RELIABLE, record_handler, nullptr), 1);
    struct case_t {
        const char *what;
        const char *name;
        uint32_t flags;
        net_channel_handler_t handler;
        std::string warning; // "" = refused silently
    };
    // A kind is missing with flags 0 and doubled with 3. The duplicate row passes other flags than
    // the first registration might have, because the name alone decides.
    const case_t cases[] = {
        {"no kind", "a:b", 0, record_handler, "Channel 'a:b' needs exactly one of RELIABLE / DATAGRAM"},
        {"both kinds", "a:b", 3, record_handler, "Channel 'a:b' needs exactly one of RELIABLE / DATAGRAM"},
        {"name over 63", name64.c_str(), 1, record_handler,
         "Channel name '" + name64 + "' is too long (max 63)"},
        {"already registered", "dup:x", 2, record_handler, "Channel 'dup:x' is already registered"},
        {"null name", nullptr, 1, record_handler, ""},
        {"empty name", "", 1, record_handler, ""},
        {"null handler", "a:b", 1, nullptr, ""},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // A capture for each row, so that a silent refusal can be checked against an empty log.
        stderr_capture_t cap(dir.file("log.txt"));
        EXPECT_EQ(net_channels_register(nullptr, c.name, c.flags, c.handler, nullptr), 0);
        if (c.warning.empty()) {
            EXPECT_EQ(cap.text(), "");
        } else {
            EXPECT_TRUE(cap.has("[W]") && cap.has("[NetChannels] " + c.warning)) << cap.text();
        }
    }
    // Slot 2 proves that none of the refused calls above used up a slot.
    EXPECT_EQ(net_channels_register(nullptr, name63.c_str(), 1, record_handler, nullptr), 2);
}

TEST_F(NetChannels, SixtyFiveChannelsDoNotFit)
{
    // The expected id is the loop counter, so this also checks that slots are handed out in rising
    // order without gaps.
    for (int i = 1; i <= NET_CHANNELS_MAX; i++)
        ASSERT_EQ(net_channels_register(nullptr, ("p:c" + std::to_string(i)).c_str(), 1, record_handler, nullptr), i);
    {
        // The inner block ends the capture before the test goes on.
        stderr_capture_t cap(dir.file("log.txt"));
        EXPECT_EQ(net_channels_register(nullptr, "p:extra", 1, record_handler, nullptr), 0);
        EXPECT_TRUE(cap.has("No free channel slot for 'p:extra' (max 64)")) << cap.text();
    }
    // A freed slot is the first free one again.
    ASSERT_TRUE(net_channels_unregister(17));
    // 17 lies in the middle of the table, so an allocator that only looked behind the last slot
    // would fail here.
    EXPECT_EQ(net_channels_register(nullptr, "p:extra", 1, record_handler, nullptr), 17);
}

TEST_F(NetChannels, UnregisterClearsTheSlotAndLogs)
{
    uint16_t id = net_channels_register(nullptr, "debug:x", 1, record_handler, nullptr);
    stderr_capture_t cap(dir.file("log.txt"));
    EXPECT_TRUE(net_channels_unregister(id));
    EXPECT_TRUE(cap.has("Unregistered channel 'debug:x' (1)")) << cap.text();
    // The id is stale now, and 0 and 65 lie just outside the valid range; each is refused rather
    // than used as an index.
    EXPECT_FALSE(net_channels_unregister(id));
    EXPECT_FALSE(net_channels_unregister(0));
    EXPECT_FALSE(net_channels_unregister(65));
    EXPECT_FALSE(net_channels_info_get(id, nullptr, 0, nullptr));
    // The name is free again.
    EXPECT_EQ(net_channels_register(nullptr, "debug:x", 1, record_handler, nullptr), 1);
}

TEST_F(NetChannels, SendFramesTheIdBeforeTheBytes)
{
    fake_session_t session;
    net_channels_transport_t t = transport_for(&session);
    ASSERT_TRUE(net_channels_transport_attach(&t));
    net_channels_register(nullptr, "a:one", NET_CHANNEL_RELIABLE, record_handler, nullptr);
    // The extra bit 0x100 does not stop the registration: exactly one of the two kind bits is
    // required, other bits are let through. Being second also gives the channel id 2, which
    // differs from the first slot.
    uint16_t id = net_channels_register(nullptr, "a:two", NET_CHANNEL_DATAGRAM | 0x100, record_handler, nullptr);
    ASSERT_EQ(id, 2);
    EXPECT_TRUE(net_channels_send(id, peer_a, "hey", 3));
    // No data with a size of 0 is a valid empty message; the frame is then just the id.
    EXPECT_TRUE(net_channels_send(id, peer_a, nullptr, 0));
    ASSERT_EQ(session.sent.size(), 2u);
    EXPECT_EQ(session.sent[0].peer, std::vector<uint8_t>(peer_a, peer_a + 16));
    EXPECT_EQ(session.sent[0].frame, (std::vector<uint8_t>{2, 0, 'h', 'e', 'y'}));
    EXPECT_FALSE(session.sent[0].reliable); // a datagram channel, whatever other bits it carries
    EXPECT_EQ(session.sent[1].frame, (std::vector<uint8_t>{2, 0}));

    // The transport's refusal has to reach the caller of send.
    session.send_result = false;
    EXPECT_FALSE(net_channels_send(id, peer_a, "x", 1));
}

TEST_F(NetChannels, SendRefusals)
{
    fake_session_t session;
    uint16_t id = net_channels_register(nullptr, "a:one", NET_CHANNEL_RELIABLE, record_handler, nullptr);
    // The channel exists, so the missing transport is what refuses.
    EXPECT_FALSE(net_channels_send(id, peer_a, "x", 1)); // no transport yet
    net_channels_transport_t t = transport_for(&session);
    ASSERT_TRUE(net_channels_transport_attach(&t));
    EXPECT_FALSE(net_channels_send(0, peer_a, "x", 1));
    EXPECT_FALSE(net_channels_send(65, peer_a, "x", 1));
    // NULL data is refused once the size is not 0; compare the empty message, which passes.
    EXPECT_FALSE(net_channels_send(id, peer_a, nullptr, 1));
    EXPECT_FALSE(net_channels_send(id, nullptr, "x", 1));
    EXPECT_FALSE(net_channels_send(id + 1, peer_a, "x", 1)); // empty slot
    EXPECT_TRUE(session.sent.empty());
    // Detaching leaves the channel registered and only takes away the way out.
    net_channels_transport_detach();
    EXPECT_FALSE(net_channels_send(id, peer_a, "x", 1));
    EXPECT_TRUE(session.sent.empty());
}

TEST_F(NetChannels, SizeLimitsPerKind)
{
    fake_session_t session;
    net_channels_transport_t t = transport_for(&session);
    ASSERT_TRUE(net_channels_transport_attach(&t));
    uint16_t rel = net_channels_register(nullptr, "a:rel", NET_CHANNEL_RELIABLE, record_handler, nullptr);
    uint16_t dgm = net_channels_register(nullptr, "a:dgm", NET_CHANNEL_DATAGRAM, record_handler, nullptr);
    // One buffer serves all rows; the size passed with it decides how much counts.
    std::vector<uint8_t> big(NET_CHANNEL_RELIABLE_LIMIT + 1, 7);
    struct case_t {
        uint16_t channel;
        uint64_t size;
        bool ok;
        const char *warning;
    };
    // The warning names 8388607 bytes as one too many, so the limit is 8388606. With the two id
    // bytes the largest frame is 8388608 bytes, which is 2 to the power 23.
    const case_t cases[] = {
        {rel, NET_CHANNEL_RELIABLE_LIMIT, true, nullptr},
        {rel, NET_CHANNEL_RELIABLE_LIMIT + 1, false, "Channel 1: 8388607 bytes exceed the reliable limit"},
        {dgm, 1400, true, nullptr},
        {dgm, 1401, false, "Channel 2: 1401 bytes exceed the datagram limit"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.size);
        // Emptied for each row, so that entry 0 is the send and entry 1 the broadcast of this row.
        session.sent.clear();
        stderr_capture_t cap(dir.file("log.txt"));
        EXPECT_EQ(net_channels_send(c.channel, peer_a, big.data(), c.size), c.ok);
        EXPECT_EQ(net_channels_broadcast(c.channel, big.data(), c.size), c.ok);
        EXPECT_EQ(session.sent.size(), c.ok ? 2u : 0u);
        if (c.ok) {
            // The limits count the payload alone: 1400 bytes are allowed on a datagram channel
            // although the frame grows to 1402.
            EXPECT_EQ(session.sent[0].frame.size(), c.size + 2);
            EXPECT_EQ(session.sent[0].reliable, c.channel == rel);
            EXPECT_TRUE(session.sent[1].broadcast);
            EXPECT_EQ(session.sent[1].reliable, c.channel == rel);
        } else {
            EXPECT_TRUE(cap.has(c.warning)) << cap.text();
        }
    }
}

TEST_F(NetChannels, BroadcastNeedsTheTransportsBroadcast)
{
    fake_session_t session;
    net_channels_transport_t t = transport_for(&session, false);
    ASSERT_TRUE(net_channels_transport_attach(&t));
    uint16_t id = net_channels_register(nullptr, "a:one", NET_CHANNEL_RELIABLE, record_handler, nullptr);
    // The channel and the transport are both in place; the null broadcast callback alone makes
    // this fail.
    EXPECT_FALSE(net_channels_broadcast(id, "x", 1));
    t = transport_for(&session, true);
    // A second attach replaces the first transport without a detach in between.
    ASSERT_TRUE(net_channels_transport_attach(&t));
    EXPECT_TRUE(net_channels_broadcast(id, "x", 1));
    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(session.sent[0].frame, (std::vector<uint8_t>{1, 0, 'x'}));
}

TEST_F(NetChannels, PeerInfoClearsAndAsksTheTransport)
{
    net_peer_info_t info;
    // Filled with a non-zero pattern, so zeros afterwards can only come from the call.
    memset(&info, 0xCC, sizeof info);
    EXPECT_FALSE(net_channels_peer_info(peer_a, &info));
    EXPECT_EQ(info.ping_ms, 0u); // cleared even without a transport
    EXPECT_EQ(info.name[0], '\0');
    EXPECT_FALSE(net_channels_peer_info(peer_a, nullptr));

    fake_session_t session;
    net_channels_transport_t t = transport_for(&session);
    ASSERT_TRUE(net_channels_transport_attach(&t));
    EXPECT_TRUE(net_channels_peer_info(peer_a, &info));
    EXPECT_EQ(memcmp(info.uuid, peer_a, 16), 0);
    EXPECT_STREQ(info.name, "alice");
    EXPECT_EQ(info.ping_ms, 42u);

    // Plug-ins built on their own read the name and the two flags at fixed offsets.
    EXPECT_EQ(offsetof(net_peer_info_t, name), 0u);
    // These offsets are a binary contract: fields may not be moved or inserted before them, or
    // separately built plug-ins would read the wrong bytes.
    EXPECT_EQ(offsetof(net_peer_info_t, in_game), 64u);
    EXPECT_EQ(offsetof(net_peer_info_t, god_mode), 65u);
}

TEST_F(NetChannels, TransportHearsOfTableChanges)
{
    fake_session_t session;
    net_channels_transport_t t = transport_for(&session);
    ASSERT_TRUE(net_channels_transport_attach(&t));
    uint16_t id = net_channels_register(nullptr, "a:one", 1, record_handler, nullptr);
    EXPECT_EQ(session.table_changes, 1u);
    // The table asks is_connected when a channel is registered, so flipping the flag here affects
    // the next registration.
    session.connected = false;
    uint16_t id2 = net_channels_register(nullptr, "a:two", 1, record_handler, nullptr);
    EXPECT_EQ(session.table_changes, 1u); // not connected: not told of a registration
    EXPECT_TRUE(net_channels_unregister(id2));
    EXPECT_EQ(session.table_changes, 2u); // an unregistration reaches any attached transport
    session.connected = true;
    net_channels_unregister(65); // refused: nothing to tell
    EXPECT_EQ(session.table_changes, 2u);
    EXPECT_TRUE(net_channels_unregister(id));
    EXPECT_EQ(session.table_changes, 3u);
}

TEST_F(NetChannels, ReceivedMessagesReachTheChannelOfTheSameName)
{
    // Handed over as the user pointer, so the count shows that the handler received the user value
    // of its own channel.
    int calls = 0;
    uint16_t chat = net_channels_register(fake_owner(3), "debug:chat", 1, record_handler, &calls);
    uint16_t pos = net_channels_register(fake_owner(4), "debug:pos", 2, record_handler, nullptr);
    ASSERT_EQ(chat, 1);
    ASSERT_EQ(pos, 2);
    // The peer numbered its channels differently and has one we lack.
    const char *peer_names[] = {"debug:pos", nullptr, "other:x", "debug:chat"};
    // The position in the array plus one is the peer's id: debug:pos is 1, the null entry leaves 2
    // unused, other:x is 3, debug:chat is 4.
    net_channels_peer_names_set(peer_names, 4);
    EXPECT_EQ(net_channels_peer_id_get(chat), 4);
    EXPECT_EQ(net_channels_peer_id_get(pos), 1);

    // Peer id 4 leads to the name debug:chat and from there to local slot 1. Taking 4 as a local
    // id would find nothing.
    EXPECT_TRUE(net_channels_dispatch(4, peer_a, "hi", 2));
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].owner, fake_owner(3));
    // The handler sees the local id, not the 4 that came in.
    EXPECT_EQ(g_received[0].channel, chat);
    EXPECT_EQ(g_received[0].peer, std::vector<uint8_t>(peer_a, peer_a + 16));
    EXPECT_EQ(g_received[0].data, (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_EQ(calls, 1);

    EXPECT_FALSE(net_channels_dispatch(3, peer_a, "x", 1)); // no local channel of that name
    EXPECT_FALSE(net_channels_dispatch(2, peer_a, "x", 1)); // unused peer id
    EXPECT_FALSE(net_channels_dispatch(0, peer_a, "x", 1));

    // Unregistering drops the mapping; registering again restores it.
    ASSERT_TRUE(net_channels_unregister(chat));
    EXPECT_FALSE(net_channels_dispatch(4, peer_a, "x", 1));
    EXPECT_EQ(net_channels_register(fake_owner(3), "debug:chat", 1, record_handler, nullptr), 1);
    // The peer's names outlive the local channel, which is why the mapping returns without a
    // second net_channels_peer_names_set.
    EXPECT_EQ(net_channels_peer_id_get(1), 4);
    EXPECT_TRUE(net_channels_dispatch(4, peer_a, "x", 1));
}

TEST_F(NetChannels, ShutdownClearsEverything)
{
    fake_session_t session;
    net_channels_transport_t t = transport_for(&session);
    ASSERT_TRUE(net_channels_transport_attach(&t));
    ASSERT_EQ(net_channels_register(nullptr, "a:one", 1, record_handler, nullptr), 1);
    const char *peer_names[] = {"a:one"};
    net_channels_peer_names_set(peer_names, 1);
    // Channel, peer names and transport are all in place at this point, so each check after the
    // restart looks for one leftover.
    net_channels_shutdown();
    ASSERT_TRUE(net_channels_init());
    EXPECT_FALSE(net_channels_info_get(1, nullptr, 0, nullptr));
    EXPECT_EQ(net_channels_register(nullptr, "a:one", 1, record_handler, nullptr), 1); // no duplicate left
    // The same name is registered again, so a surviving list of peer names would give 1 here.
    EXPECT_EQ(net_channels_peer_id_get(1), 0);
    EXPECT_FALSE(net_channels_send(1, peer_a, "x", 1)); // no transport left
    EXPECT_TRUE(session.sent.empty());
}

// Unregistering while the handler runs on the receiving thread returns only
// after the handler is done, so the plug-in's code can go away safely.
std::atomic<bool> g_in_handler{false}, g_release{false}, g_handler_done{false};

// Reports its entry, then holds the dispatching thread until the test releases it. The done flag
// is set last, so seeing it true means that the handler's work is over.
void slow_handler(plugin_context_t *, uint16_t, const uint8_t *, const void *, uint64_t, void *)
{
    g_in_handler = true;
    while (!g_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_handler_done = true;
}

TEST_F(NetChannels, UnregisterWaitsForARunningHandler)
{
    // The flags are globals and would keep their values if the test ran twice in one process.
    g_in_handler = false;
    g_release = false;
    g_handler_done = false;
    uint16_t id = net_channels_register(nullptr, "a:slow", 1, slow_handler, nullptr);
    const char *peer_names[] = {"a:slow"};
    net_channels_peer_names_set(peer_names, 1);
    // Stands in for the receiving thread, which stays inside dispatch for as long as the handler
    // is held.
    std::thread receiver([] { net_channels_dispatch(1, peer_a, "x", 1); });
    // Unregistering may start only once the handler is really running; started earlier, it could
    // remove the channel first and there would be nothing to wait for.
    while (!g_in_handler.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> done_when_returned{false};
    std::thread plugin([&] {
        net_channels_unregister(id);
        // Read straight after the call returns. An unregister that did not wait would find the
        // flag still false while the handler is held.
        done_when_returned = g_handler_done.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // room for a wrong early return
    g_release = true;
    // Both threads are joined before the result is read, and before the locals that the lambda
    // holds by reference go away.
    plugin.join();
    receiver.join();
    EXPECT_TRUE(done_when_returned.load());
}

// Runs inside dispatch on the same thread. If unregister waited for the running handler here as it
// does for other threads, it would wait for itself forever.
void self_unregistering_handler(plugin_context_t *, uint16_t channel, const uint8_t *, const void *, uint64_t,
                                void *user)
{
    *(bool *)user = net_channels_unregister(channel);
}

TEST_F(NetChannels, HandlerMayUnregisterItsOwnChannel)
{
    bool result = false;
    net_channels_register(nullptr, "a:once", 1, self_unregistering_handler, &result);
    const char *peer_names[] = {"a:once"};
    net_channels_peer_names_set(peer_names, 1);
    // The message counts as delivered even though its channel is gone by the time dispatch
    // returns.
    EXPECT_TRUE(net_channels_dispatch(1, peer_a, "x", 1));
    EXPECT_TRUE(result);
    EXPECT_FALSE(net_channels_dispatch(1, peer_a, "x", 1));
}


// The server's side: its transport broadcasts, it owns the ids, envelopes and
// the PLUGIN_CHANNELS table carry its own ids.
TEST_F(NetChannels, ServerTableListsItsOwnIdsAndNames)
{
    fake_session_t session;
    net_channels_transport_t t = transport_for(&session);
    ASSERT_TRUE(net_channels_transport_set(&t));
    ASSERT_EQ(net_channels_register(nullptr, "a:chat", NET_CHANNEL_RELIABLE, record_handler, nullptr), 1);
    ASSERT_EQ(net_channels_register(nullptr, "a:gone", NET_CHANNEL_RELIABLE, record_handler, nullptr), 2);
    ASSERT_EQ(net_channels_register(nullptr, "a:pos", NET_CHANNEL_DATAGRAM, record_handler, nullptr), 3);
    // Leaves a hole between ids 1 and 3, to show that the table carries slot ids and not running
    // numbers.
    ASSERT_TRUE(net_channels_unregister(2));
    uint8_t mem[NET_CHANNELS_TABLE_MAX];
    net_buffer_t w = net_buffer_writer(mem, sizeof mem);
    ASSERT_TRUE(net_channels_table_write(&w));
    bytes_t expect;
    // The layout is a u16 count, then for each channel its u16 id and its name as a string with a
    // u16 length. The channel after the hole keeps id 3.
    expect.u16(2).u16(1).str("a:chat").u16(3).str("a:pos");
    EXPECT_EQ(std::vector<uint8_t>(mem, mem + w.position), expect.v);
    EXPECT_EQ(net_channels_find("a:pos"), 3);
    EXPECT_EQ(net_channels_find("a:gone"), 0);

    // An envelope from a client names the server's id and reaches it directly.
    bytes_t envelope;
    envelope.u16(3).raw("xy");
    // No peer names were set in this test, so id 3 can only be taken as the table's own.
    net_buffer_t r = net_buffer_reader(envelope.v.data(), envelope.v.size());
    EXPECT_TRUE(net_channels_receive(peer_a, &r));
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].channel, 3);
    EXPECT_EQ(g_received[0].data, (std::vector<uint8_t>{'x', 'y'}));
}

TEST_F(NetChannels, FullTableFitsItsBuffer)
{
    // The number and colon keep the names distinct, and the padding brings each to the maximum
    // length. That makes the largest table that can be written, so raising the slot count or the
    // name length must raise NET_CHANNELS_TABLE_MAX with it.
    for (int i = 0; i < NET_CHANNELS_MAX; i++) {
        std::string name = std::to_string(i) + ":";
        name.resize(NET_CHANNEL_NAME_MAX, 'n');
        ASSERT_NE(net_channels_register(nullptr, name.c_str(), NET_CHANNEL_RELIABLE, record_handler, nullptr), 0);
    }
    uint8_t mem[NET_CHANNELS_TABLE_MAX];
    net_buffer_t w = net_buffer_writer(mem, sizeof mem);
    EXPECT_TRUE(net_channels_table_write(&w));
}

// The client's side: no broadcast; the server's table maps its ids to ours
// by name, envelopes go out under the server's ids and come in under them.
class NetChannelsClient : public NetChannels {
protected:
    void SetUp() override
    {
        // The base SetUp comes first, because the table must be started before it can take a
        // transport or channels.
        NetChannels::SetUp();
        // The missing broadcast callback is what puts the table on the client's side.
        t = transport_for(&session, false);
        ASSERT_TRUE(net_channels_transport_set(&t));
        chat = net_channels_register(fake_owner(1), "a:chat", NET_CHANNEL_RELIABLE, record_handler, nullptr);
        pos = net_channels_register(fake_owner(2), "a:pos", NET_CHANNEL_DATAGRAM, record_handler, nullptr);
        mine = net_channels_register(fake_owner(3), "a:mine", NET_CHANNEL_RELIABLE, record_handler, nullptr);
        // The tests below write these local ids as plain numbers, so the order of registration
        // matters.
        ASSERT_EQ(chat, 1);
        ASSERT_EQ(pos, 2);
        ASSERT_EQ(mine, 3);
    }
    bool read_table(const std::vector<uint8_t> &bytes)
    {
        // A fresh reader for each call starts at the first byte with no failure left from an
        // earlier one.
        net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
        return net_channels_table_read(&r);
    }
    bool receive(const std::vector<uint8_t> &bytes)
    {
        net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
        return net_channels_receive(peer_a, &r);
    }
    fake_session_t session;
    net_channels_transport_t t;
    uint16_t chat = 0, pos = 0, mine = 0;
};

TEST_F(NetChannelsClient, ChannelsMapToTheServersIdsByName)
{
    const uint8_t server[16] = {};
    // Before the table arrives nothing can be sent.
    EXPECT_FALSE(net_channels_send(chat, server, "x", 1));
    // The server's ids differ from ours and its order is reversed, so a mapping by position or by
    // equal id would be caught. Its b:other has no local partner and is passed over.
    ASSERT_TRUE(read_table(bytes_t().u16(3).u16(5).str("a:pos").u16(9).str("a:chat").u16(12).str("b:other").v));
    EXPECT_EQ(net_channels_peer_id_get(chat), 9);
    EXPECT_EQ(net_channels_peer_id_get(pos), 5);
    // The server did not list a:mine, and 0 stands for having no server id.
    EXPECT_EQ(net_channels_peer_id_get(mine), 0);

    EXPECT_TRUE(net_channels_send(chat, server, "hi", 2));
    ASSERT_EQ(session.sent.size(), 1u);
    // The frame carries the server's id 9 and not the local 1.
    EXPECT_EQ(session.sent[0].frame, (std::vector<uint8_t>{9, 0, 'h', 'i'}));

    // A channel the server does not offer refuses quietly.
    stderr_capture_t cap(dir.file("log.txt"));
    EXPECT_FALSE(net_channels_send(mine, server, "x", 1));
    EXPECT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(cap.text(), "");

    // Registering after the table maps at once.
    ASSERT_TRUE(net_channels_unregister(chat));
    uint16_t again = net_channels_register(fake_owner(1), "a:chat", NET_CHANNEL_RELIABLE, record_handler, nullptr);
    // The server's table survives the removal of a local channel, so the same name finds id 9
    // again.
    EXPECT_EQ(net_channels_peer_id_get(again), 9);
}

TEST_F(NetChannelsClient, EnvelopesReachTheChannelOfTheSameNameOrAreDropped)
{
    ASSERT_TRUE(read_table(bytes_t().u16(2).u16(5).str("a:pos").u16(9).str("a:chat").v));
    struct case_t {
        const char *what;
        std::vector<uint8_t> envelope;
        bool delivered;
        uint16_t channel;
    };
    // Server id 1 is refused although a local channel 1 exists: ids that are not in the server's
    // table are not tried as local ones. An envelope with just an id is still a message, with an
    // empty payload.
    const case_t cases[] = {
        {"server id 5 is our pos", bytes_t().u16(5).raw("p").v, true, 2},
        {"server id 9 is our chat", bytes_t().u16(9).v, true, 1},
        {"server id 1 is unknown", bytes_t().u16(1).raw("p").v, false, 0},
        {"id 0", bytes_t().u16(0).raw("p").v, false, 0},
        {"id 65", bytes_t().u16(65).raw("p").v, false, 0},
        {"one byte", bytes_t().u8(5).v, false, 0},
        {"nothing", {}, false, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        g_received.clear();
        stderr_capture_t cap(dir.file("log.txt"));
        EXPECT_EQ(receive(c.envelope), c.delivered);
        ASSERT_EQ(g_received.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(g_received[0].channel, c.channel);
            // The two id bytes are taken off before the handler runs, so the envelope of two bytes
            // arrives with size 0.
            EXPECT_EQ(g_received[0].data.size(), c.envelope.size() - 2);
        } else {
            EXPECT_EQ(cap.text(), ""); // drops are silent
        }
    }
}

TEST_F(NetChannelsClient, RegistrationsAreNotAnnouncedToTheServer)
{
    // The server owns the ids; the client has no table to resend.
    EXPECT_EQ(session.table_changes, 0u);
    uint16_t extra = net_channels_register(nullptr, "a:extra", NET_CHANNEL_RELIABLE, record_handler, nullptr);
    ASSERT_NE(extra, 0);
    EXPECT_TRUE(net_channels_unregister(extra));
    EXPECT_EQ(session.table_changes, 0u);
}

TEST_F(NetChannelsClient, TableEntriesThatFailEndTheListAndClearForgetsIt)
{
    // The third entry's name is too long: the first two stay.
    bytes_t table;
    // The 64 letters exceed the limit of 63 and end the reading there, so the well-formed a:chat
    // behind them is never reached and stays unmapped.
    table.u16(4).u16(5).str("a:pos").u16(70).str("a:mine").u16(9).str(std::string(64, 'c')).u16(9).str("a:chat");
    // A list cut short still counts as read; the call returns false when even the count is
    // missing.
    ASSERT_TRUE(read_table(table.v));
    EXPECT_EQ(net_channels_peer_id_get(pos), 5);
    EXPECT_EQ(net_channels_peer_id_get(mine), 0); // id 70 is outside 1 to 64
    EXPECT_EQ(net_channels_peer_id_get(chat), 0);
    EXPECT_FALSE(read_table({1})); // not even a count

    // A new table replaces the old one whole.
    ASSERT_TRUE(read_table(bytes_t().u16(1).u16(9).str("a:chat").v));
    // a:pos was mapped by the table before and is absent from this one, so its id must not linger.
    EXPECT_EQ(net_channels_peer_id_get(pos), 0);
    EXPECT_EQ(net_channels_peer_id_get(chat), 9);

    net_channels_table_clear();
    EXPECT_EQ(net_channels_peer_id_get(chat), 0);
    // Id 9 led to a:chat until the clear; now it is unknown, and sending on the channel is refused
    // as well.
    EXPECT_FALSE(receive(bytes_t().u16(9).raw("x").v));
    const uint8_t server[16] = {};
    EXPECT_FALSE(net_channels_send(chat, server, "x", 1));
    EXPECT_TRUE(session.sent.empty());
    EXPECT_TRUE(net_peer_equals(server, server));
    EXPECT_FALSE(net_peer_equals(server, peer_a));
    // A null peer equals no real one, and the comparison must not read through it.
    EXPECT_FALSE(net_peer_equals(server, nullptr));
}

} // namespace
