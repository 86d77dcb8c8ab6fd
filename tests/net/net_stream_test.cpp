// Framed stream over a real non-blocking socket pair: frames reassembled from
// single bytes, size limits, refusals by the handler, the out-queue's growth,
// flush and compaction, and a long exchange with partial reads and writes.
#include "net/net_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

// A copy of one delivered frame. The null flag is kept apart because an empty vector can't tell a
// null payload from a valid pointer with length 0.
struct frame_t {
    uint16_t type;
    std::vector<uint8_t> payload;
    bool null_payload;
};

struct sink_t {
    std::vector<frame_t> frames;
    // The default is an index no frame reaches, so a fresh sink accepts everything.
    size_t refuse_at = SIZE_MAX; // index of the frame the handler refuses
};

// Copies the payload, so the tests can compare it after the stream has moved on to other frames.
// The frame is recorded before the verdict, which means a refused frame still shows up in the
// list.
bool sink_handler(uint16_t type, const uint8_t *payload, uint32_t length, void *user)
{
    sink_t *s = (sink_t *)user;
    s->frames.push_back({type, payload ? std::vector<uint8_t>(payload, payload + length) : std::vector<uint8_t>{},
                         payload == nullptr});
    return s->frames.size() - 1 != s->refuse_at;
}

// A connected pair of non-blocking stream sockets with small buffers, so that
// large transfers go in many partial reads and writes.
class NetStream : public ::testing::Test {
protected:
    // Index 0 is the receiving end, used by rx, and index 1 the sending end, used by tx and by the
    // raw writes. Both streams are reset here but the sink is not, so a test that calls this again
    // must clear the sink itself if it has collected frames.
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        for (int i = 0; i < 2; i++) {
            int size = 4096;
            setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            sock[i] = socket_t{fds[i], SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP};
        }
        rx = net_stream_t{};
        rx.socket = &sock[0];
        tx = net_stream_t{};
        tx.socket = &sock[1];
    }
    // Some tests call this by hand between cases and then SetUp again, so it has to cope with a
    // peer that is already closed. The buffers are freed through the streams before the sockets
    // go.
    void TearDown() override
    {
        net_stream_buffers_free(&rx);
        net_stream_buffers_free(&tx);
        close_peer();
        if (sock[0].fd >= 0)
            close(sock[0].fd);
    }
    // Raw bytes from the far end; returns how many went out.
    size_t raw_send(const std::vector<uint8_t> &bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return where SIGPIPE would end
        // the test program. An error, including a full socket buffer, counts as 0 bytes sent.
        ssize_t n = send(sock[1].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return n < 0 ? 0 : (size_t)n;
    }
    void close_peer()
    {
        if (sock[1].fd >= 0)
            close(sock[1].fd);
        // Marking the descriptor as closed lets a test close the peer early without TearDown
        // closing the same number a second time.
        sock[1].fd = -1;
    }
    // Builds the wire format by hand: four bytes of length and two of type, both low byte first,
    // then the payload. The length is passed separately so that a header can announce more than
    // follows; 65537 becomes 1, 0, 1, 0.
    static std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t> &payload, uint32_t length)
    {
        std::vector<uint8_t> f(6 + payload.size());
        for (int i = 0; i < 4; i++)
            f[i] = (uint8_t)(length >> (8 * i));
        f[4] = (uint8_t)type;
        f[5] = (uint8_t)(type >> 8);
        std::copy(payload.begin(), payload.end(), f.begin() + 6);
        return f;
    }
    static std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t> &payload)
    {
        return frame(type, payload, (uint32_t)payload.size());
    }
    socket_t sock[2];
    net_stream_t rx, tx;
    sink_t sink;
    temp_dir_t dir;
};

TEST_F(NetStream, HeaderArrivingOneByteAtATimeIsReassembled)
{
    std::vector<uint8_t> bytes = frame(PACKET_PING, {1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<uint8_t> empty = frame(PACKET_ASSETS_END, {});
    bytes.insert(bytes.end(), empty.begin(), empty.end());
    rx.last_receive = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        ASSERT_EQ(raw_send({bytes[i]}), 1u);
        ASSERT_EQ(net_stream_recv(&rx, sink_handler, &sink), NET_STREAM_RECV_AGAIN);
        // The first frame is 6 + 8 = 14 bytes and the second is a bare 6-byte header, 20 in all.
        // The count must therefore turn 1 at i = 13 and 2 at i = 19, with no frame handed over
        // early or late.
        size_t expect = i + 1 >= bytes.size() ? 2 : (i + 1 >= 14 ? 1 : 0);
        ASSERT_EQ(sink.frames.size(), expect) << "after byte " << i;
    }
    EXPECT_GT(rx.last_receive, 0u);
    EXPECT_EQ(sink.frames[0].type, PACKET_PING);
    EXPECT_EQ(sink.frames[0].payload, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // A zero-length frame comes with a null payload.
    EXPECT_EQ(sink.frames[1].type, PACKET_ASSETS_END);
    EXPECT_TRUE(sink.frames[1].null_payload);
    // With no header bytes held and no payload buffer, the stream is back at a frame boundary.
    EXPECT_EQ(rx.header_fill, 0u);
    EXPECT_EQ(rx.payload, nullptr);
}

TEST_F(NetStream, OversizedHeaderClosesTheConnection)
{
    // A cap of 0 leaves PACKET_PAYLOAD_MAX as the limit, while a cap of 65536 refuses 65537. Both
    // limits are tried at one byte over.
    struct case_t {
        uint32_t cap;
        uint32_t length;
    } cases[] = {{0, PACKET_PAYLOAD_MAX + 1}, {0, 0xFFFFFFFFu}, {65536, 65537}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.length);
        // A closed result ends the stream, so each case gets a new socket pair. The cap has to be
        // set after SetUp, which clears rx.
        TearDown();
        SetUp();
        rx.payload_cap = c.cap;
        stderr_capture_t cap(dir.file("log.txt"));
        // Just the 6-byte header is sent, so the refusal has to come from the announced length,
        // before any payload arrives.
        raw_send(frame(PACKET_CHUNK_DATA, {}, c.length));
        EXPECT_EQ(net_stream_recv(&rx, sink_handler, &sink), NET_STREAM_RECV_CLOSED);
        EXPECT_TRUE(cap.has("[NetStream] Oversized frame (" + std::to_string(c.length) +
                            " bytes), closing the connection"))
            << cap.text();
        EXPECT_EQ(rx.payload, nullptr); // nothing was allocated for it
        EXPECT_TRUE(sink.frames.empty());
    }
}

TEST_F(NetStream, LargestPayloadPassesEvenWhenHeldToACap)
{
    // The same two limits as in the oversized test, now met exactly: a length equal to the limit
    // must pass.
    struct case_t {
        uint32_t cap;
        uint32_t length;
    } cases[] = {{0, PACKET_PAYLOAD_MAX}, {65536, 65536}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.length);
        TearDown();
        SetUp();
        rx.payload_cap = c.cap;
        sink = sink_t{};
        std::vector<uint8_t> payload(c.length);
        // The i * 7 term repeats every 256 bytes; the shifted term adds one more every 4096, so a
        // block delivered at the wrong offset is likely to show up in the comparison.
        for (size_t i = 0; i < payload.size(); i++)
            payload[i] = (uint8_t)(i * 7 + (i >> 12));
        std::vector<uint8_t> bytes = frame(PACKET_CHUNK_DATA, payload);
        size_t sent = 0;
        int result = NET_STREAM_RECV_AGAIN;
        // One thread plays both ends, so sending and receiving must alternate: the socket buffers
        // are far smaller than the frame. A send that finds them full returns an error, which is
        // ignored because the receive below makes room for the next try.
        while (sent < bytes.size()) {
            ssize_t n = send(sock[1].fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t)n;
            result = net_stream_recv(&rx, sink_handler, &sink);
            ASSERT_EQ(result, NET_STREAM_RECV_AGAIN);
        }
        ASSERT_EQ(sink.frames.size(), 1u);
        EXPECT_EQ(sink.frames[0].payload.size(), c.length);
        EXPECT_TRUE(sink.frames[0].payload == payload);
    }
}

TEST_F(NetStream, TwoFramesInOneBurstAndAHandlerThatRefuses)
{
    std::vector<uint8_t> burst = frame(PACKET_PING, {1});
    std::vector<uint8_t> second = frame(PACKET_PONG, {2, 2});
    burst.insert(burst.end(), second.begin(), second.end());
    ASSERT_EQ(raw_send(burst), burst.size());
    // A single call must go on past the first complete frame and deliver both.
    EXPECT_EQ(net_stream_recv(&rx, sink_handler, &sink), NET_STREAM_RECV_AGAIN);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[1].type, PACKET_PONG);

    // Refusing the first leaves the second unread in the socket.
    sink = sink_t{};
    sink.refuse_at = 0;
    ASSERT_EQ(raw_send(burst), burst.size());
    EXPECT_EQ(net_stream_recv(&rx, sink_handler, &sink), NET_STREAM_RECV_REFUSED);
    ASSERT_EQ(sink.frames.size(), 1u);
    uint8_t peek[16];
    // The burst is 7 + 8 = 15 bytes, and the 8 of the second frame must still be in the socket.
    // MSG_PEEK looks without taking them, so the next receive can read that frame; its index is 1,
    // which the sink accepts.
    EXPECT_EQ(recv(sock[0].fd, peek, sizeof peek, MSG_PEEK), (ssize_t)second.size());
    EXPECT_EQ(net_stream_recv(&rx, sink_handler, &sink), NET_STREAM_RECV_AGAIN);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[1].payload, (std::vector<uint8_t>{2, 2}));
}

TEST_F(NetStream, PeerClosingEndsTheConnectionEvenMidFrame)
{
    std::vector<uint8_t> bytes = frame(PACKET_MESSAGE, {1, 2, 3, 4});
    bytes.resize(8); // header and two payload bytes
    raw_send(bytes);
    EXPECT_EQ(net_stream_recv(&rx, sink_handler, &sink), NET_STREAM_RECV_AGAIN);
    close_peer();
    // End of stream closes the connection even though 2 of the 4 payload bytes were already held,
    // and the partial frame is not handed to the handler.
    EXPECT_EQ(net_stream_recv(&rx, sink_handler, &sink), NET_STREAM_RECV_CLOSED);
    EXPECT_TRUE(sink.frames.empty());
}

TEST_F(NetStream, OutQueueStartsSmallAndDoubles)
{
    // The capacity must hold the payload plus its 6-byte header. 1018 + 6 fills 1024 exactly, 1019
    // + 6 = 1025 needs 2048, and 5000 + 6 = 5006 doubles from 1024 through 2048 and 4096 to 8192.
    struct case_t {
        size_t first;
        size_t capacity;
    } cases[] = {{1, 1024}, {1018, 1024}, {1019, 2048}, {1500, 2048}, {5000, 8192}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.first);
        net_stream_t s{};
        std::vector<uint8_t> payload(c.first, 9);
        ASSERT_TRUE(net_stream_out_append(&s, PACKET_MESSAGE, payload.data(), payload.size()));
        EXPECT_EQ(s.out_capacity, c.capacity);
        EXPECT_EQ(s.out_used, c.first + 6);
        net_stream_buffers_free(&s);
    }
    net_stream_t s{};
    std::vector<uint8_t> payload(1000, 1);
    ASSERT_TRUE(net_stream_out_append(&s, PACKET_MESSAGE, payload.data(), payload.size()));
    ASSERT_TRUE(net_stream_out_append(&s, PACKET_MESSAGE, payload.data(), payload.size()));
    // Each frame takes 1006 bytes, so two make 2012 and fit in 2048, while the third brings the
    // total to 3018 and forces 4096.
    EXPECT_EQ(s.out_capacity, 2048u);
    ASSERT_TRUE(net_stream_out_append(&s, PACKET_MESSAGE, payload.data(), payload.size()));
    EXPECT_EQ(s.out_capacity, 4096u);
    // Refusals leave the queue as it was.
    EXPECT_FALSE(net_stream_out_append(&s, PACKET_MESSAGE, nullptr, 1));
    std::vector<uint8_t> over(PACKET_PAYLOAD_MAX + 1);
    EXPECT_FALSE(net_stream_out_append(&s, PACKET_CHUNK_DATA, over.data(), over.size()));
    EXPECT_EQ(s.out_used, 3018u);
    // A null payload is valid when the length is 0: the frame is just its header and adds 6 bytes.
    EXPECT_TRUE(net_stream_out_append(&s, PACKET_ASSETS_END, nullptr, 0));
    EXPECT_EQ(s.out_used, 3024u);
    net_stream_buffers_free(&s);
    EXPECT_EQ(s.out, nullptr);
    EXPECT_EQ(s.out_capacity, 0u);
}

TEST_F(NetStream, FlushSendsAllAndReportsDrained)
{
    ASSERT_TRUE(net_stream_out_append(&tx, PACKET_PING, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    ASSERT_TRUE(net_stream_out_append(&tx, PACKET_ASSETS_END, nullptr, 0));
    bool drained = false;
    ASSERT_TRUE(net_stream_flush(&tx, &drained));
    EXPECT_TRUE(drained);
    EXPECT_EQ(tx.out_used, 0u);
    EXPECT_EQ(tx.out_sent, 0u);
    // Larger than the 20 bytes due, so extra output would be noticed.
    uint8_t got[64];
    ASSERT_EQ(recv(sock[0].fd, got, sizeof got, 0), 20);
    // Length 8, type 6 and the eight payload bytes, then length 0 and type 25.
    const uint8_t expect[20] = {8, 0, 0, 0, 6, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 25, 0};
    EXPECT_EQ(0, memcmp(got, expect, 20));
    // An empty queue is drained at once.
    drained = false;
    EXPECT_TRUE(net_stream_flush(&tx, &drained));
    EXPECT_TRUE(drained);
}

TEST_F(NetStream, PartialFlushCompactsOnlyOnceHalfHasGone)
{
    // Far more than the socket pair buffers.
    std::vector<uint8_t> payload(300000);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (uint8_t)(i % 251);
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(net_stream_out_append(&tx, (uint16_t)(PACKET_CHUNK_DATA), payload.data(), payload.size()));
    // Four frames of 300006 bytes make 1200024.
    uint64_t queued = tx.out_used;
    bool drained = true;
    // A full socket is not a failure: flush returns true and reports through the flag that bytes
    // remain.
    ASSERT_TRUE(net_stream_flush(&tx, &drained));
    EXPECT_FALSE(drained);
    ASSERT_GT(tx.out_sent, 0u);
    // out_used still includes the bytes already sent, and out_sent marks how far into the queue
    // they reach. Moving the remainder to the front waits until at least half has gone, which
    // saves copying a large tail for each small write.
    EXPECT_LT(tx.out_sent * 2, tx.out_used); // less than half out: not compacted
    EXPECT_EQ(tx.out_used, queued);

    // Read and flush in turns; the queue is compacted whenever half is out.
    bool compacted = false;
    for (int round = 0; round < 100000 && !drained; round++) {
        EXPECT_EQ(net_stream_recv(&rx, sink_handler, &sink), NET_STREAM_RECV_AGAIN);
        uint64_t used_before = tx.out_used;
        ASSERT_TRUE(net_stream_flush(&tx, &drained));
        if (!drained) {
            // After a flush that leaves data behind, either the queue was just compacted and
            // out_sent is 0, or less than half is out. A drop in out_used is the sign of a
            // compaction.
            EXPECT_TRUE(tx.out_sent == 0 || tx.out_sent * 2 < tx.out_used);
            compacted |= tx.out_used < used_before;
        }
    }
    ASSERT_TRUE(drained);
    EXPECT_TRUE(compacted);
    EXPECT_EQ(tx.out_used, 0u);
    // Drained means the socket has taken all the bytes, not that the far end has read them, so the
    // last frames may still have to be received.
    while (sink.frames.size() < 4)
        ASSERT_EQ(net_stream_recv(&rx, sink_handler, &sink), NET_STREAM_RECV_AGAIN);
    for (const frame_t &f : sink.frames)
        EXPECT_TRUE(f.payload == payload);
}

TEST_F(NetStream, ManyFramesSurvivePartialReadsAndWrites)
{
    std::mt19937 gen(42);
    std::vector<frame_t> sent;
    size_t next = 0;
    bool drained = false;
    // Runs until 3000 frames are queued and all of them have come back. The round limit keeps a
    // stalled stream from hanging the test; the final count then fails.
    for (int round = 0; round < 200000 && (sent.size() < 3000 || sink.frames.size() < sent.size()); round++) {
        if (sent.size() < 3000 && (gen() % 3 == 0)) {
            // About a quarter of the frames may be as long as 19999 bytes and the rest stay below
            // 64, zero included, so headers and payloads get split at many different points.
            uint32_t len = gen() % 4 == 0 ? gen() % 20000 : gen() % 64;
            frame_t f{(uint16_t)(1 + gen() % 101), std::vector<uint8_t>(len), len == 0};
            for (uint8_t &b : f.payload)
                b = (uint8_t)gen();
            ASSERT_TRUE(net_stream_out_append(&tx, f.type, f.payload.data(), f.payload.size()));
            sent.push_back(std::move(f));
        }
        ASSERT_TRUE(net_stream_flush(&tx, &drained));
        ASSERT_EQ(net_stream_recv(&rx, sink_handler, &sink), NET_STREAM_RECV_AGAIN);
        // The position carries over between rounds, so each frame is compared once and in the
        // order it was queued.
        for (; next < sink.frames.size(); next++) {
            ASSERT_EQ(sink.frames[next].type, sent[next].type) << next;
            ASSERT_TRUE(sink.frames[next].payload == sent[next].payload) << next;
            ASSERT_EQ(sink.frames[next].null_payload, sent[next].payload.empty());
        }
    }
    EXPECT_EQ(sink.frames.size(), 3000u);
}

TEST_F(NetStream, OutQueueCapMarksThePeerAsNotDraining)
{
    // Each frame takes 4006 bytes. Two make 8012 and fit under the cap; a third would make 12018,
    // so it is refused and the queue stays at 8012. The warning names the total that was refused,
    // which comes to 0 in whole megabytes.
    tx.out_cap = 10000;
    std::vector<uint8_t> payload(4000, 3);
    stderr_capture_t cap(dir.file("log.txt"));
    ASSERT_TRUE(net_stream_out_append(&tx, PACKET_MESSAGE, payload.data(), payload.size()));
    ASSERT_TRUE(net_stream_out_append(&tx, PACKET_MESSAGE, payload.data(), payload.size()));
    EXPECT_EQ(tx.not_draining, 0);
    uint64_t used = tx.out_used;
    EXPECT_FALSE(net_stream_out_append(&tx, PACKET_MESSAGE, payload.data(), payload.size()));
    EXPECT_EQ(tx.not_draining, 1);
    EXPECT_EQ(tx.out_used, used);
    EXPECT_TRUE(cap.has("[NetStream] A connection has 0 MB (12018 bytes) queued unsent — the peer is not draining"))
        << cap.text();
    // Sent bytes no longer count against the cap.
    bool drained = false;
    ASSERT_TRUE(net_stream_flush(&tx, &drained));
    // Receiving empties the socket so that the next flush can go on. Once drained, the same
    // payload is accepted again, although the flag was raised earlier.
    while (!drained) {
        net_stream_recv(&rx, sink_handler, &sink);
        ASSERT_TRUE(net_stream_flush(&tx, &drained));
    }
    EXPECT_TRUE(net_stream_out_append(&tx, PACKET_MESSAGE, payload.data(), payload.size()));
}

TEST_F(NetStream, LargeUnsentQueueWarnsWithoutACap)
{
    // The throttle is shared by the whole program: only the first run in a
    // process can see the line.
    static int runs = 0;
    std::vector<uint8_t> payload(PACKET_PAYLOAD_MAX, 1);
    stderr_capture_t cap(dir.file("log.txt"));
    ASSERT_TRUE(net_stream_out_append(&tx, PACKET_CHUNK_DATA, payload.data(), payload.size()));
    ASSERT_TRUE(net_stream_out_append(&tx, PACKET_CHUNK_DATA, payload.data(), payload.size()));
    // Without a cap a large backlog is reported but not refused: both appends succeed and the peer
    // isn't marked.
    EXPECT_EQ(tx.not_draining, 0);
    if (runs++ == 0) {
        // Two appends, yet one line: the throttle holds back a repeat.
        EXPECT_EQ(count_of(cap.text(), "the peer is not draining"), 1u) << cap.text();
        EXPECT_TRUE(cap.has("A connection has 8 MB (8388614 bytes) queued unsent")) << cap.text();
    }
}

} // namespace
