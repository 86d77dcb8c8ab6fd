// Framed TCP stream: receive state machine, out-queue and flush.
#include "net/net_stream.h"

#include <cstring>

#include "engine/logger.h"
#include "engine/platform.h"

// Turns a non-blocking socket's byte stream into whole frames and queues outgoing packets as
// framed bytes. Receiving keeps its progress in the stream, so a frame may arrive over many calls;
// once its header and payload are complete, the handler gets it and the payload is freed. Sending
// has two steps: append copies header and payload behind the queued bytes, and flush later pushes
// them to the socket. The unsent bytes lie between out_sent and out_used, and both the queue cap
// and the warnings measure that span.
#define NET_STREAM_TAG "NetStream"
#define NET_STREAM_WARN_INTERVAL_MS 5000u

// One throttle for every connection: a stuck server would otherwise log once
// per peer.
static log_throttle_t g_unsent_throttle;

// A cap can only lower the limit: 0, or a value at or above PACKET_PAYLOAD_MAX, gives
// PACKET_PAYLOAD_MAX.
static uint32_t _net_stream_payload_cap(const net_stream_t *s)
{
    return (s->payload_cap && s->payload_cap < PACKET_PAYLOAD_MAX) ? s->payload_cap : PACKET_PAYLOAD_MAX;
}

// Clearing header_fill is what makes the next receive start on a new header. The payload pointer
// is left alone, so callers free it and set it to null themselves.
static void _net_stream_frame_reset(net_stream_t *s)
{
    s->header_fill = 0;
    s->payload_fill = 0;
    s->length = 0;
    s->type = 0;
}

// One receive into dst; >0 bytes, 0 would block, -1 closed or failed.
static int64_t _net_stream_read(net_stream_t *s, void *dst, uint64_t want)
{
    int64_t n = socket_recv(s->socket, dst, (size_t)want);
    // Tested before the check for closure, so that an idle socket is not taken for a closed one.
    if (n == SOCKET_WOULD_BLOCK)
        return 0;
    if (n <= 0)
        return -1;
    // Any received bytes count, so a peer that is partway through a large frame still refreshes
    // the time.
    s->last_receive = time_monotonic_ms_get();
    return n;
}

// Hands the frame to the handler and frees it; false when the handler refused.
static bool _net_stream_deliver(net_stream_t *s, net_stream_handler_t handler, void *user)
{
    // Without a handler the frame is dropped and counts as accepted. The reset below happens even
    // on refusal, so a refused frame is consumed and the stream stands at a frame boundary.
    bool ok = handler ? handler(s->type, s->payload, s->length, user) : true;
    mem_free(s->payload);
    s->payload = nullptr;
    _net_stream_frame_reset(s);
    return ok;
}

int32_t net_stream_recv(net_stream_t *stream, net_stream_handler_t handler, void *user)
{
    if (!stream || !stream->socket)
        return NET_STREAM_RECV_CLOSED;
    net_stream_t *s = stream;
    for (;;) {
        // header_fill stays at 6 while a payload is pending, so a later call skips this block and
        // resumes the payload. Each read asks only for the missing bytes and so never takes any of
        // the next frame: a header arriving as 4 and then 2 bytes takes two passes.
        if (s->header_fill < PACKET_FRAME_HEADER_SIZE) {
            int64_t n = _net_stream_read(s, s->header + s->header_fill, PACKET_FRAME_HEADER_SIZE - s->header_fill);
            if (n == 0)
                return NET_STREAM_RECV_AGAIN;
            if (n < 0)
                return NET_STREAM_RECV_CLOSED;
            s->header_fill += (uint64_t)n;
            if (s->header_fill < PACKET_FRAME_HEADER_SIZE)
                continue;
            net_buffer_t b = net_buffer_reader(s->header, PACKET_FRAME_HEADER_SIZE);
            packet_frame_header_t h{};
            packet_frame_header_read(&b, &h);
            // Checked before the allocation, so an announced length above the cap costs no memory.
            if (h.length > _net_stream_payload_cap(s)) {
                logger_log(LOG_WARN, NET_STREAM_TAG, "Oversized frame (%u bytes), closing the connection", h.length);
                return NET_STREAM_RECV_CLOSED;
            }
            s->type = h.type;
            s->length = h.length;
            // An empty frame is complete with its header, so it is delivered here without an
            // allocation and with a null payload.
            if (h.length == 0) {
                logger_log(LOG_DEBUG, NET_STREAM_TAG, "TCP <- %s (0 bytes)", packet_type_name(h.type));
                if (!_net_stream_deliver(s, handler, user))
                    return NET_STREAM_RECV_REFUSED;
                continue;
            }
            s->payload = (uint8_t *)mem_alloc(h.length);
            if (!s->payload)
                return NET_STREAM_RECV_CLOSED;
            s->payload_fill = 0;
        }
        if (s->payload_fill < s->length) {
            int64_t n = _net_stream_read(s, s->payload + s->payload_fill, s->length - s->payload_fill);
            if (n == 0)
                return NET_STREAM_RECV_AGAIN;
            if (n < 0)
                return NET_STREAM_RECV_CLOSED;
            s->payload_fill += (uint64_t)n;
            if (s->payload_fill < s->length)
                continue;
        }
        logger_log(LOG_DEBUG, NET_STREAM_TAG, "TCP <- %s (%u bytes)", packet_type_name(s->type), s->length);
        if (!_net_stream_deliver(s, handler, user))
            return NET_STREAM_RECV_REFUSED;
    }
}

uint64_t net_stream_unsent_get(const net_stream_t *stream)
{
    // The comparison also keeps the unsigned subtraction below from wrapping.
    if (!stream || stream->out_sent >= stream->out_used)
        return 0;
    return stream->out_used - stream->out_sent;
}

static void _net_stream_unsent_warn(uint64_t unsent)
{
    logger_log_throttled(&g_unsent_throttle, NET_STREAM_WARN_INTERVAL_MS, LOG_WARN, NET_STREAM_TAG,
                         "A connection has %zu MB (%zu bytes) queued unsent — the peer is not draining",
                         (size_t)(unsent >> 20), (size_t)unsent);
}

bool net_stream_out_append(net_stream_t *stream, uint16_t type, const void *payload, size_t size)
{
    if (!stream || size > PACKET_PAYLOAD_MAX || (!payload && size > 0))
        return false;
    net_stream_t *s = stream;
    // The cap counts the header too: with 90 bytes unsent and a cap of 100, a 5-byte payload makes
    // an 11-byte frame, and 101 is refused.
    uint64_t frame = PACKET_FRAME_HEADER_SIZE + (uint64_t)size;
    if (s->out_cap && net_stream_unsent_get(s) + frame > s->out_cap) {
        // Once per connection, past any throttle: the caller closes it now.
        if (!s->not_draining) {
            uint64_t unsent = net_stream_unsent_get(s) + frame;
            logger_log(LOG_WARN, NET_STREAM_TAG,
                       "A connection has %zu MB (%zu bytes) queued unsent — the peer is not draining",
                       (size_t)(unsent >> 20), (size_t)unsent);
        }
        // Stays set until net_stream_buffers_free, even if a flush makes room in between.
        s->not_draining = 1;
        return false;
    }
    // Measured from out_used, not from the unsent count, because sent bytes still occupy the front
    // of the buffer until a flush rewinds or compacts it.
    uint64_t needed = s->out_used + frame;
    if (s->out_capacity < needed) {
        uint64_t cap = s->out_capacity;
        if (cap == 0)
            cap = needed <= 1024 ? 1024 : 2048;
        // Doubling keeps reallocations rare as the queue grows: an empty queue needing 5000 bytes
        // goes 2048, 4096, 8192.
        while (cap < needed)
            cap *= 2;
        // Held in a local so that a failed growth leaves the old buffer and its capacity in place.
        uint8_t *grown = (uint8_t *)mem_realloc(s->out, (size_t)cap);
        if (!grown)
            return false;
        s->out = grown;
        s->out_capacity = cap;
    }
    net_buffer_t b = net_buffer_writer(s->out + s->out_used, frame);
    packet_frame_header_t h = {(uint32_t)size, type};
    packet_frame_header_write(&b, &h);
    net_buffer_write_bytes(&b, payload, size);
    // Advanced only once the whole frame is in place; the failing returns above leave the queue as
    // it was.
    s->out_used += frame;
    uint64_t unsent = net_stream_unsent_get(s);
    // With the threshold at 8388607 bytes, the first size reported is 8388608, which the shift by
    // 20 prints as 8 MB.
    if (unsent > NET_STREAM_UNSENT_WARN)
        _net_stream_unsent_warn(unsent);
    logger_log(LOG_DEBUG, NET_STREAM_TAG, "TCP -> %s (%zu bytes)", packet_type_name(type), size);
    return true;
}

bool net_stream_flush(net_stream_t *stream, bool *drained)
{
    // Cleared first, so an error or a partly sent queue reports false.
    if (drained)
        *drained = false;
    if (!stream)
        return false;
    net_stream_t *s = stream;
    while (s->out_sent < s->out_used) {
        int64_t n = socket_send(s->socket, s->out + s->out_sent, (size_t)(s->out_used - s->out_sent));
        // A send that takes nothing is treated like would-block, so a
        // socket in a strange state cannot spin the worker here.
        if (n == SOCKET_WOULD_BLOCK || n == 0)
            break;
        if (n < 0)
            return false;
        s->out_sent += (uint64_t)n;
    }
    // Rewinding an empty queue reuses the buffer from its start without moving bytes; an already
    // empty queue also reports drained.
    if (s->out_sent >= s->out_used) {
        s->out_used = 0;
        s->out_sent = 0;
        if (drained)
            *drained = true;
        return true;
    }
    // Compact lazily, once at least half of the queue has gone out.
    if (s->out_sent > 0 && s->out_sent * 2 >= s->out_used) {
        memmove(s->out, s->out + s->out_sent, (size_t)(s->out_used - s->out_sent));
        s->out_used -= s->out_sent;
        s->out_sent = 0;
    }
    return true;
}

void net_stream_buffers_free(net_stream_t *stream)
{
    if (!stream)
        return;
    mem_free(stream->payload);
    mem_free(stream->out);
    stream->payload = nullptr;
    stream->out = nullptr;
    // A half-received frame is forgotten with its payload, so the next byte read counts as the
    // start of a header.
    _net_stream_frame_reset(stream);
    stream->out_used = 0;
    stream->out_capacity = 0;
    stream->out_sent = 0;
    stream->not_draining = 0;
}
