// A server that speaks the framing and nothing else, for the client session's
// tests: the test decides what it answers.
#pragma once

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "engine/sockets.h"
#include "net/net_stream.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "tests/support/net_test_server.h"

// Plays the server end of one client connection so that a test can script each answer. A test
// calls open, lets the client connect, then calls accept, which ties the stream to the new
// connection; the framed sends and the waits need that step first. Incoming bytes are read only
// inside the wait methods, where the stream hands each frame to a collector that queues it, and
// the waiting call then takes frames from that queue. Waits poll against a steady-clock deadline,
// so a silent client ends in false, not a hang.
struct frame_t {
    uint16_t type;
    std::vector<uint8_t> payload;
};

struct fake_peer_t {
    socket_t *listener = nullptr;
    socket_t *conn = nullptr;
    socket_t *udp = nullptr;   // on the game port
    socket_t *spoof = nullptr; // same host, another port
    uint16_t port = 0;
    net_stream_t stream{};
    // Received but not yet examined; wait_for consumes this queue, while seen keeps the type even
    // of frames that were dropped.
    std::deque<frame_t> frames;
    std::vector<uint16_t> seen; // every frame type received, in order

    bool open()
    {
        port = net_test_free_port();
        listener = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
        udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
        spoof = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
        // The chain stops at the first failure and leaves cleanup to the destructor. TCP and UDP
        // have separate port spaces, so listener and udp can share one number; binding spoof to
        // port 0 lets the system pick a different one.
        return port && listener && udp && spoof && socket_reuse_addr_set(listener, true) &&
               socket_bind(listener, "127.0.0.1", port) && socket_listen(listener, 4) &&
               socket_nonblocking_set(listener, true) && socket_bind(udp, "127.0.0.1", port) &&
               socket_bind(spoof, "127.0.0.1", 0) && socket_nonblocking_set(udp, true);
    }
    ~fake_peer_t()
    {
        net_stream_buffers_free(&stream);
        // Sockets never created are still null after a partial open. The stream's socket is the
        // same pointer as conn, so it is destroyed once, through conn.
        for (socket_t *s : {conn, listener, udp, spoof})
            if (s)
                socket_destroy(s);
    }
    bool accept(int timeout_ms = 5000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            char address[64];
            uint16_t from = 0;
            conn = socket_accept(listener, address, sizeof address, &from);
            if (conn) {
                socket_nonblocking_set(conn, true);
                stream.socket = conn;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    static bool _collect(uint16_t type, const uint8_t *payload, uint32_t length, void *user)
    {
        // Copies the payload, so the queued frame does not depend on the stream's buffer.
        frame_t frame{type, std::vector<uint8_t>(payload, payload + length)};
        ((fake_peer_t *)user)->seen.push_back(type);
        ((fake_peer_t *)user)->frames.push_back(std::move(frame));
        return true;
    }
    // The next frame of the type (others are dropped); false on time-out or close.
    bool wait_for(uint16_t type, frame_t *out, int timeout_ms = 5000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            // Queued frames come before the socket, since one receive may have delivered several.
            // With A, B, C queued, waiting for B drops A, returns B and leaves C for the next
            // call.
            while (!frames.empty()) {
                frame_t frame = std::move(frames.front());
                frames.pop_front();
                if (frame.type == type) {
                    if (out)
                        *out = std::move(frame);
                    return true;
                }
            }
            socket_poll_entry_t entry{conn, SOCKET_POLL_READ, 0};
            // The short poll lets the loop recheck its deadline at least about every 20 ms.
            socket_poll(&entry, 1, 20);
            // Frames that arrived together with the close are still searched on the next pass
            // before giving up.
            if (net_stream_recv(&stream, _collect, this) == NET_STREAM_RECV_CLOSED && frames.empty())
                return false;
        }
        return false;
    }
    // True once the client closed the connection.
    bool wait_closed(int timeout_ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            socket_poll_entry_t entry{conn, SOCKET_POLL_READ, 0};
            socket_poll(&entry, 1, 20);
            // Frames read while waiting stay queued for a later wait_for.
            if (net_stream_recv(&stream, _collect, this) == NET_STREAM_RECV_CLOSED)
                return true;
        }
        return false;
    }
    bool send(uint16_t type, const net_buffer_t &buffer)
    {
        // The position is taken as the payload length, so a buffer wrapped around finished bytes
        // must have its position moved to the end first.
        if (!net_stream_out_append(&stream, type, buffer.data, (size_t)buffer.position))
            return false;
        return net_stream_flush(&stream, nullptr);
    }
    // Bypasses the framing, so a test can send malformed or partial frames; a short write counts
    // as failure.
    bool send_raw(const void *bytes, size_t size) { return socket_send(conn, bytes, size) == (int64_t)size; }
    bool answer_handshake(uint8_t status)
    {
        if (!wait_for(PACKET_HANDSHAKE_REQUEST, nullptr))
            return false;
        packet_handshake_response_t response{};
        response.status = status;
        response.player_id[0] = 0xAB;
        // With chunks 64 blocks wide this spawn falls in chunk (0,1,-1): 70 / 64 rounds down to 1
        // and -3 / 64 to -1. Tests that expect chunk requests around it depend on these values.
        response.spawn_x = 10.5;
        response.spawn_y = 70;
        response.spawn_z = -3;
        response.tick_rate = 20;
        response.world_tick = 100;
        response.session_token = 77;
        uint8_t bytes[256];
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
        return packet_handshake_response_write(&buffer, &response) && send(PACKET_HANDSHAKE_RESPONSE, buffer);
    }
    // A datagram of type and payload from the game port or the stranger's.
    bool datagram(bool from_game_port, uint16_t client_port, uint16_t type, const void *payload, size_t size)
    {
        uint8_t bytes[1500];
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof bytes);
        net_buffer_write_u16(&buffer, type);
        net_buffer_write_bytes(&buffer, payload, size);
        socket_t *from = from_game_port ? udp : spoof;
        return socket_send_to(from, bytes, (size_t)buffer.position, "127.0.0.1", client_port) ==
               (int64_t)buffer.position;
    }
};

template <typename F> inline bool eventually(F condition, int timeout_ms = 5000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check catches a condition that came true during the final sleep, and gives a zero
    // timeout one evaluation. The condition can run many times, so it must tolerate repetition.
    return condition();
}

