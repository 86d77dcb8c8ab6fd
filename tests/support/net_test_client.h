// End-to-end test support: a loopback client built on the real packet codecs.
// It connects over TCP and UDP, performs the handshake, reads the asset
// stream, and sends and receives any packet by its codec, so that tests speak
// to the real server exactly as a game client would.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "engine/sockets.h"
#include "net/net_buffer.h"
#include "net/net_stream.h"
#include "net/packets_conn.h"
#include "net/packets_player.h"

struct net_test_frame_t {
    uint16_t type;
    std::vector<uint8_t> payload;
};

// What one asset synchronisation delivered, in arrival order.
struct net_test_assets_t {
    std::vector<uint16_t> types;               // every frame type from the manifest to ASSETS_END
    std::vector<packet_asset_bundle_t> bundles; // the manifest's bundles
    std::vector<uint64_t> obsolete;
    std::vector<packet_asset_chunk_t> chunks; // bytes point nowhere: only the index, offset and length
    uint64_t chunk_bytes = 0;
};

class net_test_client_t {
public:
    net_test_client_t() = default;
    ~net_test_client_t();
    net_test_client_t(const net_test_client_t &) = delete;
    net_test_client_t &operator=(const net_test_client_t &) = delete;

    // A blocking TCP connect to host:port, then non-blocking; and a UDP socket.
    // local, when given, is the address the TCP side connects from (another
    // loopback address makes another peer).
    bool connect(uint16_t port, const char *host = "127.0.0.1", const char *local = nullptr);
    void close();

    // One framed packet over TCP; flushed at once (bounded wait).
    bool send(uint16_t type, const void *payload, size_t size);
    // Encodes packet with write and sends it.
    template <typename T> bool send_packet(uint16_t type, bool (*write)(net_buffer_t *, const T *), const T &packet)
    {
        std::vector<uint8_t> bytes(1 << 16);
        net_buffer_t b = net_buffer_writer(bytes.data(), bytes.size());
        if (!write(&b, &packet))
            return false;
        return send(type, bytes.data(), (size_t)b.position);
    }
    // Raw bytes on the TCP socket, no framing.
    bool send_raw(const void *bytes, size_t size);

    // The next TCP frame within timeout_ms; false on time-out or close.
    bool receive(net_test_frame_t *frame, int timeout_ms = 5000);
    // The next frame of that type; the frames skipped on the way are kept in skipped.
    bool wait_for(uint16_t type, net_test_frame_t *frame, int timeout_ms = 5000);
    // True once the server closed the connection within timeout_ms (frames
    // that arrive meanwhile are read and dropped).
    bool wait_closed(int timeout_ms);
    bool closed() const { return closed_; }

    // HANDSHAKE_REQUEST and its response (and the SERVER_STATUS after an
    // accepted one, into status when given).
    bool handshake(const char *name, const uint8_t uuid[16], packet_handshake_response_t *response,
                   const char *password = "", uint32_t version = PROTOCOL_VERSION,
                   packet_server_status_t *status = nullptr);
    // ASSETS_REQUEST with the set key and the cached keys, then every frame up
    // to ASSETS_END.
    bool assets_sync(uint64_t set_key, const std::vector<uint64_t> &cached, net_test_assets_t *out,
                     int timeout_ms = 120000);
    // Handshake and assets: the player is then in game.
    bool join(const char *name, const uint8_t uuid[16], int timeout_ms = 120000);

    // A datagram to the server's game port: u16 type, the session token when
    // with_token, then the payload.
    bool datagram_send(uint16_t type, bool with_token, const void *payload, size_t size);
    bool datagram_receive(net_test_frame_t *frame, int timeout_ms = 2000);

    // Decodes a frame's payload with read; the frame's bytes must outlive what
    // the record points into.
    template <typename T> static bool decode(const net_test_frame_t &frame, bool (*read)(net_buffer_t *, T *), T *out)
    {
        net_buffer_t b = net_buffer_reader(frame.payload.data(), frame.payload.size());
        return read(&b, out);
    }

    socket_t *tcp = nullptr;
    socket_t *udp = nullptr;
    uint16_t port = 0;
    std::string host;
    uint32_t token = 0;
    std::vector<net_test_frame_t> skipped;

private:
    bool pump(int timeout_ms);
    net_stream_t stream_{};
    std::deque<net_test_frame_t> frames_;
    bool closed_ = false;
};

// A 16-byte id made from a small number, for tests that need many players.
void net_test_uuid(uint32_t n, uint8_t out[16]);

// A player in game on a loopback server, with the answer to its handshake.
struct net_test_seat_t {
    net_test_client_t client;
    packet_handshake_response_t response{};
};

// Connects to port and joins as name (handshake accepted, assets synced).
bool net_test_seat(net_test_seat_t *seat, uint16_t port, const char *name, const uint8_t uuid[16]);
