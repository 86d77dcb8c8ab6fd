// Framed TCP stream: one connection's receive state (frames reassembled from a
// non-blocking socket and handed to a handler) and its out-queue of framed
// packets. Used by the server's and the client's network sessions. No lock of
// its own: the owning session holds its mutex around net_stream_out_append
// and net_stream_flush; only the session's network worker receives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/sockets.h"
#include "net/packet_types.h"

// The throttled "not draining" warning starts above this many unsent bytes.
#define NET_STREAM_UNSENT_WARN 0x7FFFFFu

enum {
    NET_STREAM_RECV_AGAIN = 0,   // no more data for now
    NET_STREAM_RECV_REFUSED = 1, // the handler returned false
    NET_STREAM_RECV_CLOSED = 2,  // peer closed, socket error, oversized frame or no memory
};

// Zero-initialised it is an empty stream once its socket is set.
struct net_stream_t {
    socket_t *socket;       // not owned
    uint64_t last_receive;  // monotonic ms of the last received byte
    uint8_t header[PACKET_FRAME_HEADER_SIZE];
    uint64_t header_fill;
    uint16_t type;
    uint32_t length;
    uint8_t *payload; // exactly length bytes while a frame is received
    uint64_t payload_fill;
    uint8_t *out;
    uint64_t out_used;
    uint64_t out_capacity;
    uint64_t out_sent;
    // Largest payload accepted from the peer; 0 means PACKET_PAYLOAD_MAX.
    // A session holds a connection that has not finished its handshake to a
    // small frame so that a stranger cannot make it allocate 8 MiB.
    uint32_t payload_cap;
    // Most unsent bytes the out-queue may hold; 0 means no cap. An append
    // that would pass it is refused and marks the peer as not draining.
    uint64_t out_cap;
    uint8_t not_draining;
};

// Called once per complete frame; payload is NULL when length is 0 and is
// valid only during the call.
typedef bool (*net_stream_handler_t)(uint16_t type, const uint8_t *payload, uint32_t length, void *user);

// Reads and delivers frames until the socket would block, the handler refuses
// one or the connection ends; returns a NET_STREAM_RECV_* value.
int32_t net_stream_recv(net_stream_t *stream, net_stream_handler_t handler, void *user);
// Queues one framed packet. False (queue unchanged) for a size above
// PACKET_PAYLOAD_MAX, NULL payload with size above 0, no memory, or when the
// queue would pass out_cap (then not_draining is set: close the peer).
bool net_stream_out_append(net_stream_t *stream, uint16_t type, const void *payload, size_t size);
// Sends queued bytes until the socket would block. False only on a socket
// error. *drained (optional) becomes true when the whole queue went out.
bool net_stream_flush(net_stream_t *stream, bool *drained);
// Bytes queued and not yet sent.
uint64_t net_stream_unsent_get(const net_stream_t *stream);
// Frees both buffers and resets every counter; socket and caps are kept.
void net_stream_buffers_free(net_stream_t *stream);
