// The request guards: rate windows, the chunk and height distance checks,
// and how a reported move becomes (or does not become) the server's record.
#include "server/world/sv_requests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/platform.h"
#include "net/packets_conn.h"

namespace {

// Drives the request and move handlers with a hand-built session and client, and records what they
// pass on. SetUp points the session's callbacks at free functions that write into the recorder
// behind g_rec, so a test sets up `client`, calls a handler, then compares the recorder and the
// client's fields. Requests are encoded to bytes for the handler to decode, while most moves go
// straight to sv_player_move_apply. Distances are measured from the client's start at (10, 70,
// -10) in dimension 0.
struct recorder_t {
    thread_mutex_t mutex;
    std::vector<std::vector<int32_t>> chunks;  // dimension, x, y, z
    std::vector<std::vector<int32_t>> heights; // dimension, x, z
    std::vector<packet_player_state_t> relayed;
    std::vector<packet_player_move_t> corrections;
    int validate_calls = 0;
    bool validate_result = true;
    double validate_lift = 0;
};

// The callbacks ignore their user pointer and find the recorder here, so SetUp must set this
// before a handler runs.
recorder_t *g_rec = nullptr;

void on_chunk(const uint8_t *, uint16_t d, int32_t x, int32_t y, int32_t z, void *)
{
    g_rec->chunks.push_back({d, x, y, z});
}
void on_height(const uint8_t *, uint16_t d, int32_t x, int32_t z, void *)
{
    g_rec->heights.push_back({d, x, z});
}
// Changes the move in place before answering, so a non-zero validate_lift plays a validator that
// accepts a move but corrects its height.
bool on_validate(const uint8_t *, packet_player_move_t *move, void *)
{
    g_rec->validate_calls++;
    move->y += g_rec->validate_lift;
    return g_rec->validate_result;
}
void on_relay(void *, const uint8_t *, const packet_player_state_t *state)
{
    g_rec->relayed.push_back(*state);
}
void on_correct(void *, const uint8_t *, const packet_player_move_t *move)
{
    g_rec->corrections.push_back(*move);
}

class RequestGuards : public testing::Test {
protected:
    recorder_t rec;
    sv_guard_session_t session{};
    sv_guard_client_t client{};

    void SetUp() override
    {
        g_rec = &rec;
        ASSERT_TRUE(thread_mutex_init(&rec.mutex));
        // The session only borrows the recorder's mutex, which is why it is initialised first and
        // destroyed in TearDown, after the test's last handler call.
        session.mutex = &rec.mutex;
        session.chunk_request = on_chunk;
        session.height_request = on_height;
        session.move_validate = on_validate;
        session.relay = on_relay;
        session.correct = on_correct;
        strcpy(client.address, "127.0.0.1");
        client.x = 10, client.y = 70, client.z = -10; // chunk (0, 1, -1)
        client.move_time = time_monotonic_ms_get();
    }
    void TearDown() override { thread_mutex_destroy(&rec.mutex); }

    // Tells a dropped request from a bad one: the handler must return true either way for a
    // request it can decode, and only a new entry in rec.chunks shows that it was served.
    bool chunk(uint16_t dim, int32_t x, int32_t y, int32_t z)
    {
        uint8_t bytes[32];
        net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
        packet_chunk_request_t r{dim, x, y, z};
        packet_chunk_request_write(&w, &r);
        net_buffer_t in = net_buffer_reader(bytes, w.position);
        size_t before = rec.chunks.size();
        EXPECT_TRUE(sv_chunk_request_handle(&session, &client, &in));
        return rec.chunks.size() > before;
    }
    bool height(uint16_t dim, int32_t x, int32_t z)
    {
        uint8_t bytes[32];
        net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
        packet_height_region_request_t r{dim, x, z};
        packet_height_region_request_write(&w, &r);
        net_buffer_t in = net_buffer_reader(bytes, w.position);
        size_t before = rec.heights.size();
        EXPECT_TRUE(sv_height_request_handle(&session, &client, &in));
        return rec.heights.size() > before;
    }
    // Takes the client's dimension, because a move for another one is dropped before its position
    // matters.
    packet_player_move_t move_to(double x, double y, double z, uint32_t sequence)
    {
        packet_player_move_t m{};
        m.x = x, m.y = y, m.z = z;
        m.yaw = 1.5f;
        m.sequence = sequence;
        m.dimension = client.dimension;
        return m;
    }
};

TEST_F(RequestGuards, ChunkRequestsWithinFiveChunksOnEveryAxisAreServed)
{
    // The client's chunk is (0, 1, -1), so (5, 6, 4) and (-5, -4, -6) are exactly five away on
    // each axis. In the refused rows one axis is six away, such as y = -5 against 1, or the
    // dimension differs.
    const struct {
        uint16_t dim;
        int32_t x, y, z;
        bool served;
    } cases[] = {
        {0, 0, 1, -1, true},  {0, 5, 6, 4, true},    {0, -5, -4, -6, true}, {0, 6, 1, -1, false},
        {0, 0, -5, -1, false}, {0, 0, 1, -7, false}, {1, 0, 1, -1, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(chunk(c.dim, c.x, c.y, c.z), c.served) << c.x << "," << c.y << "," << c.z << " dim " << c.dim;
    EXPECT_EQ(rec.chunks[0], (std::vector<int32_t>{0, 0, 1, -1}));
}

TEST_F(RequestGuards, HeightRequestsWithin96ColumnsAreServed)
{
    // Distance counts from column (0, -1): z = -97 and z = 95 are both 96 away, while z = -98 is
    // 97 away and refused.
    EXPECT_TRUE(height(0, 96, -97));
    EXPECT_TRUE(height(0, -96, 95));
    EXPECT_FALSE(height(0, 97, 0));
    EXPECT_FALSE(height(0, 0, -98));
    EXPECT_FALSE(height(2, 0, 0));
}

TEST_F(RequestGuards, The513thRequestInOneSecondIsDroppedAndANewWindowServesAgain)
{
    uint64_t start = 0;
    uint32_t count = 0;
    // The first call, at 5000, is more than a second past start 0 and opens a window there; the
    // rest fall at 5001 to 5511, inside it.
    for (int i = 0; i < 512; i++)
        EXPECT_TRUE(sv_rate_allow(&start, &count, 5000 + (uint64_t)i % 999));
    EXPECT_FALSE(sv_rate_allow(&start, &count, 5999));
    // 6000 is a full 1000 ms after 5000, so a new window starts with this request already counted;
    // 5999 was still in the old one.
    EXPECT_TRUE(sv_rate_allow(&start, &count, 6000));
    EXPECT_EQ(start, 6000u);
    EXPECT_EQ(count, 1u);
}

TEST_F(RequestGuards, UndecodableRequestsCloseTheConnection)
{
    // Three bytes cannot hold a dimension and its coordinates, so decoding fails and the handlers
    // return false, unlike the true they give for a request that is merely dropped.
    uint8_t short_payload[3] = {0, 0, 0};
    net_buffer_t in = net_buffer_reader(short_payload, sizeof short_payload);
    EXPECT_FALSE(sv_chunk_request_handle(&session, &client, &in));
    in = net_buffer_reader(short_payload, sizeof short_payload);
    EXPECT_FALSE(sv_height_request_handle(&session, &client, &in));
    in = net_buffer_reader(short_payload, sizeof short_payload);
    EXPECT_FALSE(sv_player_move_handle(&session, &client, &in));
}

TEST_F(RequestGuards, MovesThatCannotBeTheRecordAreRefusedWithACorrection)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char *name;
        double x, y, z;
        // God mode lifts the distance limit but not the world's bounds: 5000 is taken with it,
        // 4.0e7 is not.
        uint8_t godmode;
        bool taken;
    } cases[] = {
        {"a step", 11, 70, -10, 0, true},
        {"not finite", nan, 70, -10, 0, false},
        {"infinite", 10, inf, -10, 0, false},
        {"outside the world", 4.0e7, 70, -10, 1, false},
        {"teleport far away", 5000, 70, 5000, 0, false},
        {"far away in god mode", 5000, 70, 5000, 1, true},
    };
    // Grows with each case, so that no move is dropped for an old sequence number instead of for
    // its position.
    uint32_t sequence = 1;
    for (const auto &c : cases) {
        client.x = 10, client.y = 70, client.z = -10;
        client.godmode = c.godmode;
        client.move_time = time_monotonic_ms_get();
        rec.corrections.clear();
        packet_player_move_t m = move_to(c.x, c.y, c.z, sequence++);
        sv_player_move_apply(&session, &client, &m);
        if (c.taken) {
            EXPECT_EQ(client.x, c.x) << c.name;
            EXPECT_TRUE(rec.corrections.empty()) << c.name;
        } else {
            EXPECT_EQ(client.x, 10.0) << c.name;
            ASSERT_EQ(rec.corrections.size(), 1u) << c.name;
            EXPECT_EQ(rec.corrections[0].x, 10.0) << c.name;
            EXPECT_EQ(rec.corrections[0].sequence, 0u) << c.name;
            EXPECT_EQ(rec.corrections[0].yaw, 1.5f) << c.name;
        }
    }
    // Refused moves never reached the world service's check.
    EXPECT_EQ(rec.validate_calls, 1);
}

TEST_F(RequestGuards, ARefusedMoveWouldNotLetAChunkRequestReachFarTerrain)
{
    // x = 6400 lies in chunk 100 at 64 blocks a chunk. Had the refused move been recorded, both
    // requests below would be in range; from chunk 0 they are beyond both limits of 5 and 96.
    packet_player_move_t m = move_to(64.0 * 100, 70, 0, 1);
    sv_player_move_apply(&session, &client, &m);
    EXPECT_FALSE(chunk(0, 100, 1, 0));
    EXPECT_FALSE(height(0, 100, 0));
}

TEST_F(RequestGuards, SpeedAllowanceGrowsWithTheTimeSinceTheLastAcceptedMove)
{
    packet_player_move_t m = move_to(10 + 60, 70, -10, 1);
    client.move_time = time_monotonic_ms_get();
    // Passing the time in avoids waiting: 60 blocks are too many for 100 ms but fit the allowance
    // of 600 ms.
    EXPECT_FALSE(sv_move_plausible(&client, &m, client.move_time + 100));
    EXPECT_TRUE(sv_move_plausible(&client, &m, client.move_time + 600));
    // An idle spell counts for at most two seconds.
    packet_player_move_t far = move_to(10 + 300, 70, -10, 1);
    EXPECT_FALSE(sv_move_plausible(&client, &far, client.move_time + 60000));
}

TEST_F(RequestGuards, SequenceNumbersOnlyMoveForwardExceptZero)
{
    packet_player_move_t m7 = move_to(11, 70, -10, 7);
    sv_player_move_apply(&session, &client, &m7);
    packet_player_move_t m5 = move_to(12, 70, -10, 5);
    sv_player_move_apply(&session, &client, &m5);
    EXPECT_EQ(client.x, 11.0);
    packet_player_move_t m0 = move_to(12, 70, -10, 0);
    sv_player_move_apply(&session, &client, &m0);
    EXPECT_EQ(client.x, 12.0);
    // After 7 the number 5 was stale, but the accepted 0 reset the record and 5 now counts as
    // newer. The move aims at x = 12, where the client already is, so only move_sequence shows
    // that it was taken.
    sv_player_move_apply(&session, &client, &m5);
    EXPECT_EQ(client.x, 12.0);
    EXPECT_EQ(client.move_sequence, 5u);
}

TEST_F(RequestGuards, WithinTwoSecondsOfATeleportOnlyMovesNearTheTargetAreTaken)
{
    client.x = 100, client.y = 70, client.z = 100;
    client.teleport_target[0] = 100, client.teleport_target[1] = 70, client.teleport_target[2] = 100;
    client.teleport_time = time_monotonic_ms_get();
    client.move_time = client.teleport_time;
    packet_player_move_t far = move_to(60, 70, 100, 1); // 40 away
    sv_player_move_apply(&session, &client, &far);
    EXPECT_EQ(client.x, 100.0);
    EXPECT_TRUE(rec.relayed.empty());
    // Five blocks from the target is near enough, and taking the move clears teleport_time, which
    // ends the restriction before its two seconds are over.
    packet_player_move_t near = move_to(105, 70, 100, 2);
    sv_player_move_apply(&session, &client, &near);
    EXPECT_EQ(client.x, 105.0);
    EXPECT_EQ(client.teleport_time, 0u);
}

TEST_F(RequestGuards, ValidatorCorrectionIsStoredAndSentAndRefusalIsStillRelayed)
{
    rec.validate_lift = 1.0;
    packet_player_move_t m = move_to(11, 70, -10, 1);
    sv_player_move_apply(&session, &client, &m);
    // The validator raised 70 to 71 and still returned true; the client must be told, since its
    // own position now differs from the record.
    EXPECT_EQ(client.y, 71.0);
    ASSERT_EQ(rec.corrections.size(), 1u);
    EXPECT_EQ(rec.corrections[0].y, 71.0);

    rec.validate_lift = 0;
    rec.validate_result = false;
    rec.relayed.clear();
    packet_player_move_t refused = move_to(12, 70, -10, 2);
    sv_player_move_apply(&session, &client, &refused);
    EXPECT_EQ(client.x, 11.0);
    // The relay carries the old position under the new sequence number: x stays 11 while the
    // sequence goes on to 2.
    ASSERT_EQ(rec.relayed.size(), 1u);
    EXPECT_EQ(rec.relayed[0].move.x, 11.0);
    EXPECT_EQ(rec.relayed[0].move.sequence, 2u);
    ASSERT_EQ(rec.corrections.size(), 2u);
    EXPECT_EQ(rec.corrections[1].x, 11.0);
}

TEST_F(RequestGuards, MoveInAnotherDimensionIsDropped)
{
    packet_player_move_t m = move_to(11, 70, -10, 1);
    m.dimension = 3;
    sv_player_move_apply(&session, &client, &m);
    EXPECT_EQ(client.x, 10.0);
    EXPECT_TRUE(rec.relayed.empty());
}

} // namespace
