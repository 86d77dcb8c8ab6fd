// The codec-built loopback test client.
#include "tests/support/net_test_client.h"

#include <chrono>
#include <cstring>

#include "engine/platform.h"
#include "net/packet_types.h"

// Plays one game client against a server, over a TCP stream of framed packets and a UDP socket.
// Outgoing packets are queued in stream_ and flushed; incoming ones are read by pump, copied into
// frames_ by _frame_keep and taken out in order by receive, on which wait_for and assets_sync
// build. Nothing is read in the background: frames arrive only while a call pumps. connect comes
// first, then handshake, which stores the token datagram_send uses, then the asset sync.
void net_test_uuid(uint32_t n, uint8_t out[16])
{
    memset(out, 0, 16);
    // A fixed first byte keeps the id from being all zero when n is 0.
    out[0] = 0x7E;
    // The number fills the last four bytes in the machine's own byte order, so different numbers
    // give different ids.
    memcpy(out + 12, &n, sizeof(n));
}

net_test_client_t::~net_test_client_t()
{
    close();
}

void net_test_client_t::close()
{
    net_stream_buffers_free(&stream_);
    socket_destroy(tcp);
    socket_destroy(udp);
    // Cleared pointers let close() run again, as it does in connect and the destructor, without
    // destroying a socket twice.
    tcp = udp = nullptr;
    stream_ = net_stream_t{};
}

bool net_test_client_t::connect(uint16_t server_port, const char *server_host, const char *local)
{
    // Drops an earlier connection, so one client object can connect again.
    close();
    port = server_port;
    host = server_host;
    closed_ = false;
    frames_.clear();
    tcp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    // The order matters: local is bound before connecting because it sets the source address, and
    // TCP turns non-blocking only afterwards, so that the connect itself waits. UDP binds port 0,
    // which lets the system choose a free one. After a failure the sockets stay until the next
    // close().
    if (!tcp || !udp || (local && !socket_bind(tcp, local, 0)) || !socket_connect(tcp, server_host, server_port) ||
        !socket_nonblocking_set(tcp, true) ||
        !socket_bind(udp, "127.0.0.1", 0) || !socket_nonblocking_set(udp, true))
        return false;
    stream_.socket = tcp;
    return true;
}

bool net_test_client_t::send(uint16_t type, const void *payload, size_t size)
{
    // This only queues the frame; the loop below pushes it out.
    if (!tcp || !net_stream_out_append(&stream_, type, payload, size))
        return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        bool drained = false;
        if (!net_stream_flush(&stream_, &drained))
            return false;
        if (drained)
            return true;
        // The socket is non-blocking, so a full send buffer leaves bytes queued; wait up to 20 ms
        // for room, then flush again.
        socket_poll_entry_t entry = {tcp, SOCKET_POLL_WRITE, 0};
        socket_poll(&entry, 1, 20);
    }
    return false;
}

bool net_test_client_t::send_raw(const void *bytes, size_t size)
{
    const uint8_t *p = (const uint8_t *)bytes;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (size > 0 && std::chrono::steady_clock::now() < end) {
        int64_t n = socket_send(tcp, p, size);
        if (n == SOCKET_ERROR)
            return false;
        // A send may take only part of the bytes, so the pointer and the remaining size move on
        // together.
        if (n > 0) {
            p += n;
            size -= (size_t)n;
            continue;
        }
        socket_poll_entry_t entry = {tcp, SOCKET_POLL_WRITE, 0};
        socket_poll(&entry, 1, 20);
    }
    // False here means the five seconds ran out with bytes left; a size of 0 succeeds without a
    // send.
    return size == 0;
}

static bool _frame_keep(uint16_t type, const uint8_t *payload, uint32_t length, void *user)
{
    std::deque<net_test_frame_t> *frames = (std::deque<net_test_frame_t> *)user;
    // The payload is copied, so the queued frame does not depend on the stream's receive buffer.
    frames->push_back({type, std::vector<uint8_t>(payload, payload + length)});
    return true;
}

// Reads what arrives within timeout_ms (stopping at the first frame).
bool net_test_client_t::pump(int timeout_ms)
{
    // False means that reading is no longer possible; a quiet time-out below still returns true.
    if (!tcp || closed_)
        return false;
    socket_poll_entry_t entry = {tcp, SOCKET_POLL_READ, 0};
    if (socket_poll(&entry, 1, timeout_ms) <= 0)
        return true;
    // Frames that come in together with the close are already queued by now, so receive can still
    // hand them out.
    if (net_stream_recv(&stream_, _frame_keep, &frames_) == NET_STREAM_RECV_CLOSED)
        closed_ = true;
    return true;
}

bool net_test_client_t::receive(net_test_frame_t *frame, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The first look always reads, so that a zero timeout takes what has already arrived.
    for (bool first = true; frames_.empty(); first = false) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                       .count();
        // Waits in slices of at most 50 ms: with 120 ms left and no data it polls for 50, 50 and
        // about 20. Bytes that do not complete a frame just lead to another round. closed_ matters
        // only once the queue is empty, so frames received before a close are still delivered.
        if ((left <= 0 && !first) || closed_ || !pump(left <= 0 ? 0 : left < 50 ? left : 50))
            return false;
    }
    *frame = std::move(frames_.front());
    frames_.pop_front();
    return true;
}

bool net_test_client_t::wait_for(uint16_t type, net_test_frame_t *frame, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                       .count();
        net_test_frame_t got;
        // The time left shrinks with each unwanted frame, so a steady flow of other packets cannot
        // extend the wait. Unlike receive, a zero timeout fails without looking.
        if (left <= 0 || !receive(&got, left))
            return false;
        if (got.type == type) {
            *frame = std::move(got);
            return true;
        }
        skipped.push_back(std::move(got));
    }
}

bool net_test_client_t::wait_closed(int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_ && std::chrono::steady_clock::now() < end) {
        pump(50);
        // Dropped on each round so that unread frames do not pile up; frames queued before the
        // call go too.
        frames_.clear();
    }
    return closed_;
}

bool net_test_client_t::handshake(const char *name, const uint8_t uuid[16], packet_handshake_response_t *response,
                                  const char *password, uint32_t version, packet_server_status_t *status)
{
    packet_handshake_request_t request{};
    request.protocol_version = version;
    memcpy(request.client_id, uuid, 16);
    // snprintf cuts a name that is too long and still terminates it; the password below is treated
    // alike.
    snprintf(request.name, sizeof(request.name), "%s", name);
    snprintf(request.password, sizeof(request.password), "%s", password);
    if (!send_packet(PACKET_HANDSHAKE_REQUEST, packet_handshake_request_write, request))
        return false;
    // A sanitized server on a loaded machine can take seconds to answer; the
    // waits return as soon as the answer is in.
    const int answer_ms = 60000;
    net_test_frame_t frame;
    if (!wait_for(PACKET_HANDSHAKE_RESPONSE, &frame, answer_ms) ||
        !decode(frame, packet_handshake_response_read, response))
        return false;
    token = response->session_token;
    // A refusal is also an answer, so it returns true without waiting for a status packet. Callers
    // have to check response->status themselves, as join does.
    if (response->status != PACKET_HANDSHAKE_ACCEPTED)
        return true;
    net_test_frame_t status_frame;
    if (!wait_for(PACKET_SERVER_STATUS, &status_frame, answer_ms))
        return false;
    // The status frame is decoded even when the caller does not want it, so a malformed one still
    // fails the handshake.
    packet_server_status_t ignored;
    return decode(status_frame, packet_server_status_read, status ? status : &ignored);
}

bool net_test_client_t::assets_sync(uint64_t set_key, const std::vector<uint64_t> &cached, net_test_assets_t *out,
                                    int timeout_ms)
{
    packet_assets_request_t request{set_key, (uint32_t)cached.size(), (uint64_t *)cached.data()};
    // Room for the fixed fields plus eight bytes a key, so three cached keys get 40 bytes; only
    // the part written, b.position, is sent.
    std::vector<uint8_t> bytes(16 + cached.size() * 8);
    net_buffer_t b = net_buffer_writer(bytes.data(), bytes.size());
    if (!packet_assets_request_write(&b, &request) || !send(PACKET_ASSETS_REQUEST, bytes.data(), (size_t)b.position))
        return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool started = false;
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                       .count();
        net_test_frame_t frame;
        if (left <= 0 || !receive(&frame, left))
            return false;
        if (frame.type == PACKET_ASSETS_MANIFEST)
            started = true;
        // World packets (climate cells, say) may come between the asset
        // packets on a slow server; they are not part of the stream.
        bool asset_stream = frame.type == PACKET_ASSETS_MANIFEST || frame.type == PACKET_ASSETS_CHUNK ||
                            frame.type == PACKET_REGISTRY_SYNC || frame.type == PACKET_PLUGIN_CHANNELS ||
                            frame.type == PACKET_ASSETS_END;
        // Until the manifest arrives even asset frame types go to skipped, so out->types begins
        // with the manifest.
        if (!started || !asset_stream) {
            skipped.push_back(std::move(frame));
            continue;
        }
        out->types.push_back(frame.type);
        if (frame.type == PACKET_ASSETS_MANIFEST) {
            packet_assets_manifest_t manifest;
            net_buffer_t r = net_buffer_reader(frame.payload.data(), frame.payload.size());
            if (!packet_assets_manifest_read_alloc(&r, &manifest))
                return false;
            // The lists are copied out before the manifest's own arrays are freed.
            out->bundles.assign(manifest.bundles, manifest.bundles + manifest.bundle_count);
            out->obsolete.assign(manifest.obsolete, manifest.obsolete + manifest.obsolete_count);
            packet_assets_manifest_free(&manifest);
        } else if (frame.type == PACKET_ASSETS_CHUNK) {
            packet_asset_chunk_t chunk;
            if (!decode(frame, packet_asset_chunk_read, &chunk))
                return false;
            // The bytes belong to this frame, which ends with the loop pass, so the pointer is
            // cleared before the record is kept.
            chunk.bytes = nullptr;
            out->chunks.push_back(chunk);
            out->chunk_bytes += chunk.length;
        } else if (frame.type == PACKET_ASSETS_END) {
            return true;
        }
    }
}

// timeout_ms bounds the asset sync alone; the handshake waits by its own limit.
bool net_test_client_t::join(const char *name, const uint8_t uuid[16], int timeout_ms)
{
    packet_handshake_response_t response;
    if (!handshake(name, uuid, &response) || response.status != PACKET_HANDSHAKE_ACCEPTED)
        return false;
    net_test_assets_t assets;
    return assets_sync(0, {}, &assets, timeout_ms);
}

bool net_test_client_t::datagram_send(uint16_t type, bool with_token, const void *payload, size_t size)
{
    // Two bytes of type and four of token before the payload. Without the token fewer are sent: a
    // 10-byte payload takes 12 of the 16 bytes.
    std::vector<uint8_t> datagram(6 + size);
    net_buffer_t b = net_buffer_writer(datagram.data(), datagram.size());
    net_buffer_write_u16(&b, type);
    if (with_token)
        net_buffer_write_u32(&b, token);
    net_buffer_write_bytes(&b, payload, size);
    return socket_send_to(udp, datagram.data(), (size_t)b.position, host.c_str(), port) == (int64_t)b.position;
}

bool net_test_client_t::datagram_receive(net_test_frame_t *frame, int timeout_ms)
{
    socket_poll_entry_t entry = {udp, SOCKET_POLL_READ, 0};
    if (socket_poll(&entry, 1, timeout_ms) <= 0)
        return false;
    uint8_t bytes[2048];
    char address[64];
    uint16_t from = 0;
    int64_t n = socket_recv_from(udp, bytes, sizeof(bytes), address, sizeof(address), &from);
    // Covers a failed read as well as a datagram too short to hold a type.
    if (n < 2)
        return false;
    // The type is little-endian: bytes 0x34 0x12 give 0x1234. A datagram of exactly two bytes has
    // an empty payload.
    frame->type = (uint16_t)(bytes[0] | (bytes[1] << 8));
    frame->payload.assign(bytes + 2, bytes + n);
    return true;
}

// Takes the same steps as join after connecting, but keeps the handshake response in the seat for
// the test to read.
bool net_test_seat(net_test_seat_t *seat, uint16_t port, const char *name, const uint8_t uuid[16])
{
    if (!seat->client.connect(port) || !seat->client.handshake(name, uuid, &seat->response) ||
        seat->response.status != PACKET_HANDSHAKE_ACCEPTED)
        return false;
    net_test_assets_t assets;
    return seat->client.assets_sync(0, {}, &assets);
}
