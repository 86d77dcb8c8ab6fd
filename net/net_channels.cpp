// Plug-in message channels: the channel table, the peer's names for the same
// channels, and the hand-over of framed messages to the attached transport.
#include "net/net_channels.h"

#include <atomic>
#include <cstring>

#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "net/net_buffer.h"

// Keeps a fixed table of named channels, carries messages between them and an attached transport,
// and runs the handler of the channel a message arrives on. A sent message gets a two-byte channel
// id in front and goes to the transport's callbacks; a received one has that id read off and
// mapped back to a local slot. The two sides may number the same channel differently, so the side
// whose transport has a broadcast callback uses its own ids on the wire, and the other side
// translates through the peer's name table. One mutex guards the table, the peer names and the
// transport. Callbacks and handlers run after it is released, on copies taken under it. Nothing
// but init works before init has succeeded.
#define NET_CHANNELS_TAG "NetChannels"

// One table slot; its index plus one is the channel's id. A slot of all zeros is free, which is
// why clearing it with memset is enough to remove a channel.
struct net_channel_t {
    char name[NET_CHANNEL_NAME_MAX + 1];
    uint32_t flags;
    net_channel_handler_t handler;
    void *user;
    plugin_context_t *owner;
    uint16_t peer_id; // the peer's id of the same name, 0 when it has none
    bool used;
};

struct net_channels_state_t {
    thread_mutex_t mutex;
    net_channel_t slots[NET_CHANNELS_MAX];
    // Entry i holds the name the peer uses for its id i + 1; an empty string means that id has no
    // known name.
    char peer_names[NET_CHANNELS_MAX][NET_CHANNEL_NAME_MAX + 1];
    net_channels_transport_t transport;
    bool attached;
    bool peer_table_received;
};

// Tested before each use of the mutex, which exists only between a successful init and shutdown.
static std::atomic<bool> g_started{false};
static net_channels_state_t g_state;
// Handlers running per slot, so that unregistering can wait them out.
static std::atomic<uint32_t> g_running[NET_CHANNELS_MAX];
// The channel whose handler runs on this thread (0 none).
static thread_local uint16_t t_dispatching = 0;

// Ids start at 1 so that 0 can mean no channel. Passing this check also makes channel - 1 a valid
// index into the slots and the running counters.
static bool _net_channels_id_valid(uint16_t channel)
{
    return channel >= 1 && channel <= NET_CHANNELS_MAX;
}

// Expects the lock held. Should the peer list a name twice, the lowest id wins.
static uint16_t _net_channels_peer_id_find_locked(const char *name)
{
    for (uint16_t i = 0; i < NET_CHANNELS_MAX; i++)
        if (g_state.peer_names[i][0] && strcmp(g_state.peer_names[i], name) == 0)
            return (uint16_t)(i + 1);
    return 0;
}

static const char *_net_channels_kind(uint32_t flags)
{
    return (flags & NET_CHANNEL_RELIABLE) ? "reliable" : "datagram";
}

bool net_channels_init(void)
{
    // A second init changes nothing, so channels that are already registered survive it.
    if (g_started.load())
        return true;
    memset(&g_state, 0, sizeof g_state);
    if (!thread_mutex_init(&g_state.mutex))
        return false;
    // Set last, so that the other calls are refused until the table is zeroed and the mutex
    // exists.
    g_started.store(true);
    return true;
}

void net_channels_shutdown(void)
{
    // The exchange lets one caller through, so repeated shutdowns destroy the mutex once.
    if (!g_started.exchange(false))
        return;
    thread_mutex_destroy(&g_state.mutex);
    memset(&g_state, 0, sizeof g_state);
}

uint16_t net_channels_register(plugin_context_t *owner, const char *name, uint32_t flags,
                               net_channel_handler_t handler, void *user)
{
    if (!g_started.load() || !name || !name[0] || !handler)
        return 0;
    // Only the two kind bits are compared: both set or neither set is refused, while other bits
    // pass and are stored with the flags.
    uint32_t kind = flags & (NET_CHANNEL_RELIABLE | NET_CHANNEL_DATAGRAM);
    if (kind != NET_CHANNEL_RELIABLE && kind != NET_CHANNEL_DATAGRAM) {
        logger_log(LOG_WARN, NET_CHANNELS_TAG, "Channel '%s' needs exactly one of RELIABLE / DATAGRAM", name);
        return 0;
    }
    if (strlen(name) > NET_CHANNEL_NAME_MAX) {
        logger_log(LOG_WARN, NET_CHANNELS_TAG, "Channel name '%s' is too long (max %d)", name, NET_CHANNEL_NAME_MAX);
        return 0;
    }
    thread_mutex_lock(&g_state.mutex);
    // The first free slot is remembered but the scan goes on, because a channel of the same name
    // may sit in a later slot.
    int free_slot = -1;
    for (int i = 0; i < NET_CHANNELS_MAX; i++) {
        if (!g_state.slots[i].used) {
            if (free_slot < 0)
                free_slot = i;
        } else if (strcmp(g_state.slots[i].name, name) == 0) {
            thread_mutex_unlock(&g_state.mutex);
            logger_log(LOG_WARN, NET_CHANNELS_TAG, "Channel '%s' is already registered", name);
            return 0;
        }
    }
    if (free_slot < 0) {
        thread_mutex_unlock(&g_state.mutex);
        logger_log(LOG_WARN, NET_CHANNELS_TAG, "No free channel slot for '%s' (max %d)", name, NET_CHANNELS_MAX);
        return 0;
    }
    net_channel_t *s = &g_state.slots[free_slot];
    memset(s, 0, sizeof *s);
    memcpy(s->name, name, strlen(name) + 1);
    s->flags = flags;
    s->handler = handler;
    s->user = user;
    s->owner = owner;
    // Looked up now so that a channel registered after the peer's table arrived can send at once,
    // without waiting for another table.
    s->peer_id = _net_channels_peer_id_find_locked(name);
    s->used = true;
    uint16_t id = (uint16_t)(free_slot + 1);
    // Copied under the lock, since the callbacks below run without it.
    net_channels_transport_t transport = g_state.transport;
    bool attached = g_state.attached;
    thread_mutex_unlock(&g_state.mutex);

    logger_log(LOG_INFO, NET_CHANNELS_TAG, "Registered channel '%s' (%s) as %u", name, _net_channels_kind(flags),
               (unsigned)id);
    // The transport is told outside the lock, so it may read the table back.
    if (attached && transport.broadcast && transport.table_changed &&
        (!transport.is_connected || transport.is_connected(transport.user)))
        transport.table_changed(transport.user);
    return id;
}

bool net_channels_unregister(uint16_t channel)
{
    if (!g_started.load() || !_net_channels_id_valid(channel))
        return false;
    thread_mutex_lock(&g_state.mutex);
    net_channel_t *s = &g_state.slots[channel - 1];
    if (!s->used) {
        thread_mutex_unlock(&g_state.mutex);
        return false;
    }
    char name[NET_CHANNEL_NAME_MAX + 1];
    // The name is saved for the log line because the slot is wiped next.
    memcpy(name, s->name, sizeof name);
    // Clearing the slot under the lock comes before the wait. Dispatch raises the running count
    // under the same lock, so a call of the old handler is either already counted or no longer
    // finds the channel.
    memset(s, 0, sizeof *s);
    net_channels_transport_t transport = g_state.transport;
    bool attached = g_state.attached;
    thread_mutex_unlock(&g_state.mutex);

    // A plug-in unregisters before its library goes away: its handler must
    // not still be running on the receiving thread.
    while (g_running[channel - 1].load() != 0 && t_dispatching != channel)
        thread_sleep_ms(1);
    logger_log(LOG_INFO, NET_CHANNELS_TAG, "Unregistered channel '%s' (%u)", name, (unsigned)channel);
    if (attached && transport.broadcast && transport.table_changed)
        transport.table_changed(transport.user);
    return true;
}

// Checks the message and builds its frame; false (frame untouched) when it
// may not be sent. Expects the lock held.
static bool _net_channels_frame_locked(uint16_t channel, const void *data, uint64_t size, uint8_t **out_frame,
                                       bool *out_reliable)
{
    const net_channel_t *s = &g_state.slots[channel - 1];
    if (!s->used || !g_state.attached)
        return false;
    // The id the receiver knows: ours on the side that owns the ids, else the
    // peer's id of the same name (none: the peer has no such channel).
    uint16_t wire_id = g_state.transport.broadcast ? channel : s->peer_id;
    if (wire_id == 0)
        return false;
    // The kind picks both the size limit and the delivery mode handed to the transport; the limit
    // applies to the payload without the two id bytes.
    bool reliable = (s->flags & NET_CHANNEL_RELIABLE) != 0;
    uint64_t limit = reliable ? NET_CHANNEL_RELIABLE_LIMIT : NET_CHANNEL_DATAGRAM_LIMIT;
    if (size > limit) {
        logger_log(LOG_WARN, NET_CHANNELS_TAG, "Channel %u: %zu bytes exceed the %s limit", (unsigned)channel,
                   (size_t)size, reliable ? "reliable" : "datagram");
        return false;
    }
    // The caller owns the frame once this returns true and frees it after the transport call. The
    // two extra bytes hold the id, so 10 bytes of data make a 12-byte frame.
    uint8_t *frame = (uint8_t *)mem_alloc((size_t)size + 2);
    if (!frame)
        return false;
    net_buffer_t b = net_buffer_writer(frame, size + 2);
    // Little-endian, as net_channels_receive expects: id 258 goes out as the bytes 2, 1.
    net_buffer_write_u16(&b, wire_id);
    net_buffer_write_bytes(&b, data, size);
    *out_frame = frame;
    *out_reliable = reliable;
    return true;
}

bool net_channels_send(uint16_t channel, const uint8_t *peer_uuid, const void *data, uint64_t size)
{
    if (!g_started.load() || !_net_channels_id_valid(channel) || !peer_uuid || (!data && size > 0))
        return false;
    thread_mutex_lock(&g_state.mutex);
    uint8_t *frame = nullptr;
    bool reliable = false;
    // The frame is built under the lock because the slot and its peer id may change; the data is
    // copied into it, so the transport call needs no lock.
    bool ok = _net_channels_frame_locked(channel, data, size, &frame, &reliable);
    net_channels_transport_t transport = g_state.transport;
    thread_mutex_unlock(&g_state.mutex);
    if (!ok)
        return false;
    uint8_t peer[16];
    memcpy(peer, peer_uuid, sizeof peer);
    // The send callback cannot be null here: attach refuses a transport without one, and framing
    // fails when nothing is attached.
    ok = transport.send(transport.user, peer, reliable, frame, size + 2);
    mem_free(frame);
    return ok;
}

bool net_channels_broadcast(uint16_t channel, const void *data, uint64_t size)
{
    if (!g_started.load() || !_net_channels_id_valid(channel) || (!data && size > 0))
        return false;
    thread_mutex_lock(&g_state.mutex);
    uint8_t *frame = nullptr;
    bool reliable = false;
    // The callback is tested first, so the side without one gets false before a frame is
    // allocated.
    bool ok = g_state.transport.broadcast && _net_channels_frame_locked(channel, data, size, &frame, &reliable);
    net_channels_transport_t transport = g_state.transport;
    thread_mutex_unlock(&g_state.mutex);
    if (!ok)
        return false;
    transport.broadcast(transport.user, reliable, frame, size + 2);
    mem_free(frame);
    // True means the frame was handed over; the broadcast callback's outcome is not looked at.
    return true;
}

bool net_channels_peer_info(const uint8_t *peer_uuid, net_peer_info_t *out)
{
    if (!out)
        return false;
    // Zeroed before the checks, so a refused call leaves a blank record and not stale data.
    memset(out, 0, sizeof *out);
    if (!g_started.load() || !peer_uuid)
        return false;
    thread_mutex_lock(&g_state.mutex);
    net_channels_transport_t transport = g_state.transport;
    bool attached = g_state.attached && transport.peer_info;
    thread_mutex_unlock(&g_state.mutex);
    if (!attached)
        return false;
    uint8_t peer[16];
    memcpy(peer, peer_uuid, sizeof peer);
    return transport.peer_info(transport.user, peer, out);
}

bool net_channels_transport_attach(const net_channels_transport_t *transport)
{
    if (!g_started.load() || !transport || !transport->send)
        return false;
    thread_mutex_lock(&g_state.mutex);
    // The struct is copied, so the caller's own need not outlive this call, but the callbacks and
    // the user pointer in it must stay valid while attached. Attaching again replaces the earlier
    // transport and keeps the peer names.
    g_state.transport = *transport;
    g_state.attached = true;
    thread_mutex_unlock(&g_state.mutex);
    return true;
}

void net_channels_transport_detach(void)
{
    if (!g_started.load())
        return;
    thread_mutex_lock(&g_state.mutex);
    memset(&g_state.transport, 0, sizeof g_state.transport);
    g_state.attached = false;
    memset(g_state.peer_names, 0, sizeof g_state.peer_names);
    g_state.peer_table_received = false;
    // Peer ids belong to the connection that supplied them. Local channels stay registered and are
    // matched again when new peer names arrive.
    for (net_channel_t &s : g_state.slots)
        s.peer_id = 0;
    thread_mutex_unlock(&g_state.mutex);
}

bool net_channels_transport_set(const net_channels_transport_t *transport)
{
    if (!transport) {
        net_channels_transport_detach();
        return g_started.load();
    }
    return net_channels_transport_attach(transport);
}

uint16_t net_channels_find(const char *name)
{
    if (!g_started.load() || !name || !name[0])
        return 0;
    thread_mutex_lock(&g_state.mutex);
    uint16_t id = 0;
    for (int i = 0; i < NET_CHANNELS_MAX && !id; i++)
        if (g_state.slots[i].used && strcmp(g_state.slots[i].name, name) == 0)
            id = (uint16_t)(i + 1);
    thread_mutex_unlock(&g_state.mutex);
    return id;
}

bool net_peer_equals(const uint8_t *a, const uint8_t *b)
{
    // Peer ids are 16 raw bytes. A null on either side gives false, even when both are null.
    return a && b && memcmp(a, b, 16) == 0;
}

bool net_channels_table_write(net_buffer_t *buffer)
{
    if (!g_started.load() || !buffer)
        return false;
    thread_mutex_lock(&g_state.mutex);
    uint16_t count = 0;
    // Counting and writing happen under one lock, so the count in front matches the entries that
    // follow. Slots 0 and 2 in use give count 2, then id 1 with its name and id 3 with its name.
    for (const net_channel_t &s : g_state.slots)
        count += s.used ? 1 : 0;
    net_buffer_write_u16(buffer, count);
    for (int i = 0; i < NET_CHANNELS_MAX; i++) {
        if (!g_state.slots[i].used)
            continue;
        net_buffer_write_u16(buffer, (uint16_t)(i + 1));
        net_buffer_write_string(buffer, g_state.slots[i].name);
    }
    thread_mutex_unlock(&g_state.mutex);
    return net_buffer_ok(buffer);
}

// Maps every local channel to the peer's id of the same name; returns how
// many matched.
static uint32_t _net_channels_remap_locked(void)
{
    uint32_t matched = 0;
    for (net_channel_t &s : g_state.slots) {
        // Every slot is assigned, matched or not, so an id from an earlier table cannot linger.
        s.peer_id = s.used ? _net_channels_peer_id_find_locked(s.name) : 0;
        matched += s.peer_id ? 1 : 0;
    }
    return matched;
}

bool net_channels_table_read(net_buffer_t *buffer)
{
    if (!g_started.load() || !buffer)
        return false;
    uint16_t count = net_buffer_read_u16(buffer);
    if (!net_buffer_ok(buffer))
        return false;
    // Read before locking: the names are bounded, the table is not touched.
    char names[NET_CHANNELS_MAX][NET_CHANNEL_NAME_MAX + 1];
    // Ids the peer does not mention keep an empty name, which the lookup skips.
    memset(names, 0, sizeof names);
    for (uint32_t i = 0; i < count; i++) {
        char name[NET_CHANNEL_NAME_MAX + 1];
        uint16_t id = net_buffer_read_u16(buffer);
        net_buffer_read_string(buffer, name, sizeof name);
        if (!net_buffer_ok(buffer))
            break;
        // An id outside the table is dropped only after its name has been read, so the cursor
        // stands at the next entry.
        if (id >= 1 && id <= NET_CHANNELS_MAX)
            memcpy(names[id - 1], name, sizeof name);
    }
    thread_mutex_lock(&g_state.mutex);
    // The whole table is replaced and remapped under one lock, so no send or dispatch sees new
    // names with old ids.
    memcpy(g_state.peer_names, names, sizeof names);
    g_state.peer_table_received = true;
    uint32_t matched = _net_channels_remap_locked();
    thread_mutex_unlock(&g_state.mutex);
    logger_log(LOG_DEBUG, NET_CHANNELS_TAG, "Server offers %u channel(s); %u of ours matched by name",
               (unsigned)count, matched);
    return true;
}

void net_channels_table_clear(void)
{
    if (!g_started.load())
        return;
    thread_mutex_lock(&g_state.mutex);
    memset(g_state.peer_names, 0, sizeof g_state.peer_names);
    g_state.peer_table_received = false;
    // With every peer name empty nothing matches, so this sets all peer ids to 0.
    _net_channels_remap_locked();
    thread_mutex_unlock(&g_state.mutex);
}

bool net_channels_receive(const uint8_t *peer_uuid, net_buffer_t *buffer)
{
    if (!buffer)
        return false;
    uint16_t id = net_buffer_read_u16(buffer);
    if (!net_buffer_ok(buffer))
        return false;
    uint64_t size = net_buffer_remaining_get(buffer);
    // The message is not copied: the handler gets a pointer into the buffer's memory, good only as
    // long as that memory is.
    const uint8_t *message = buffer->data + buffer->position;
    // The rest of the buffer counts as the message and is consumed, even if dispatch then refuses
    // it.
    buffer->position += size;
    return net_channels_dispatch(id, peer_uuid, size ? message : nullptr, size);
}

void net_channels_peer_names_set(const char *const *names, uint16_t count)
{
    if (!g_started.load())
        return;
    if (!names)
        count = 0;
    if (count > NET_CHANNELS_MAX)
        count = NET_CHANNELS_MAX;
    thread_mutex_lock(&g_state.mutex);
    memset(g_state.peer_names, 0, sizeof g_state.peer_names);
    // The position in the list is the id, less one. A null or overlong name leaves its entry
    // empty, so the names after it keep their ids.
    for (uint16_t i = 0; i < count; i++) {
        // The peer's names are bounded like ours; longer ones cannot match.
        if (names[i] && strlen(names[i]) <= NET_CHANNEL_NAME_MAX)
            memcpy(g_state.peer_names[i], names[i], strlen(names[i]) + 1);
    }
    _net_channels_remap_locked();
    thread_mutex_unlock(&g_state.mutex);
}

uint16_t net_channels_peer_id_get(uint16_t channel)
{
    if (!g_started.load() || !_net_channels_id_valid(channel))
        return 0;
    thread_mutex_lock(&g_state.mutex);
    uint16_t id = g_state.slots[channel - 1].used ? g_state.slots[channel - 1].peer_id : 0;
    thread_mutex_unlock(&g_state.mutex);
    return id;
}

bool net_channels_dispatch(uint16_t peer_channel, const uint8_t *peer_uuid, const void *data, uint64_t size)
{
    // Refusing id 0 matters for the lookup below, since unmatched channels have peer_id 0 and
    // would otherwise be taken for the target.
    if (!g_started.load() || !_net_channels_id_valid(peer_channel) || !peer_uuid || (!data && size > 0))
        return false;
    thread_mutex_lock(&g_state.mutex);
    int slot = -1;
    if (g_state.attached && g_state.transport.broadcast) {
        // The side that owns the ids receives them as its own.
        if (g_state.slots[peer_channel - 1].used)
            slot = peer_channel - 1;
    } else {
        // Names are unique among the used slots, so at most one of them carries a given peer id
        // and the first hit is enough.
        for (int i = 0; i < NET_CHANNELS_MAX; i++)
            if (g_state.slots[i].used && g_state.slots[i].peer_id == peer_channel) {
                slot = i;
                break;
            }
    }
    if (slot < 0) {
        thread_mutex_unlock(&g_state.mutex);
        return false;
    }
    // The slot is copied so that the handler can run without the lock and may itself register,
    // send or unregister.
    net_channel_t s = g_state.slots[slot];
    // Raised before the lock is released; otherwise an unregister could slip in between, see 0 and
    // return while the handler is about to start.
    g_running[slot].fetch_add(1);
    thread_mutex_unlock(&g_state.mutex);

    // Saved and put back because a handler may dispatch another message on the same thread;
    // without that, the outer channel would lose its mark.
    uint16_t outer = t_dispatching;
    t_dispatching = (uint16_t)(slot + 1);
    s.handler(s.owner, (uint16_t)(slot + 1), peer_uuid, data, size, s.user);
    t_dispatching = outer;
    g_running[slot].fetch_sub(1);
    return true;
}

bool net_channels_info_get(uint16_t channel, char *name, size_t capacity, uint32_t *out_flags)
{
    // Emptied before the checks, so an unknown channel leaves an empty name; out_flags is left as
    // it was in that case.
    if (name && capacity)
        name[0] = '\0';
    if (!g_started.load() || !_net_channels_id_valid(channel))
        return false;
    thread_mutex_lock(&g_state.mutex);
    const net_channel_t *s = &g_state.slots[channel - 1];
    bool used = s->used;
    if (used) {
        if (name && capacity) {
            size_t n = strlen(s->name);
            // A name that does not fit is cut: "chat" with capacity 4 becomes "cha", and the call
            // still returns true.
            if (n >= capacity)
                n = capacity - 1;
            memcpy(name, s->name, n);
            name[n] = '\0';
        }
        if (out_flags)
            *out_flags = s->flags;
    }
    thread_mutex_unlock(&g_state.mutex);
    return used;
}
