// World mirror: the client's copy of the chunks around its player, filled
// from CHUNK_DATA and kept current by the cell updates the server sends, with
// the tracked and rate-limited chunk requests, the streaming window around the
// camera, short-lived block motions for the mesher, the far-terrain hooks, the
// last cell physics readout and the server's world time. Handlers run on the
// session's network worker; the public operations on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/net_buffer.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "world/chunk_store.h"

struct client_network_t;

#define CLIENT_CHUNK_REQUESTS_MAX 512u
#define CLIENT_CHUNK_REQUESTS_PER_SECOND 256u
#define CLIENT_CHUNK_REASK_MS 5000ull
#define CLIENT_REREQUEST_EVERY_MS 2000ull
#define CLIENT_MOTION_MAX 8192u
#define CLIENT_MOTION_AGE_MS 2000u

struct client_chunk_pos_t {
    int32_t x, y, z;
};

// Arrival and release of a chunk: dimension, chunk position, the hooks' user value.
typedef void (*client_chunk_hook_t)(uint16_t dimension, const client_chunk_pos_t *chunk, void *user);
// A decoded far-terrain height region; the record is freed after the call.
typedef void (*client_height_hook_t)(const packet_height_region_data_t *region, void *user);

struct client_stream_window_t {
    int32_t x, y, z;
    int32_t radius; // at least 1
    uint8_t valid;
    uint64_t next_rerequest_ms;
};

// A chunk asked for: stays while answers are outstanding (a re-ask can bring
// a second copy after the first), up to CLIENT_CHUNK_ANSWER_WAIT_MS after the
// last ask once one answer came.
struct client_chunk_request_t {
    uint16_t dimension;
    int32_t x, y, z;
    uint64_t sent_ms;
    uint8_t asks;     // sent and not answered yet
    uint8_t answered; // a copy came
    uint8_t overflow; // an update of it could not be held
};
#define CLIENT_CHUNK_ANSWER_WAIT_MS 30000ull

// A block update of a chunk with a tracked request: the server serves a copy
// taken at its last publish, which may predate an update that reached us
// first, so every copy that comes gets the held updates again. Updates carry
// a cell's whole state, so replaying one a copy already holds changes nothing.
struct client_held_update_t {
    uint16_t dimension;
    packet_block_update_t update;
};
#define CLIENT_HELD_UPDATES_MAX 4096u

struct client_block_motion_t {
    int32_t x, y, z;
    uint8_t kind;  // 1 matter moved (value: the update's motion byte), 2 liquid level changed
    uint8_t value; // kind 2: the level before, 0 full, 1 no liquid before
    uint32_t time;
    uint32_t first_seen; // 0 until a mesher snapshot took it
};

// The chunk store with a count of its readers: a reconnect swaps in a new
// store and the old one goes with its last reader.
struct client_store_ref_t {
    chunk_store_t *store;
    std::atomic<uint32_t> refs;
};

// The mirror's fields of the session; all but the store's contents are
// guarded by the session mutex.
struct client_mirror_t {
    client_store_ref_t *store;
    client_stream_window_t window;
    client_chunk_request_t requests[CLIENT_CHUNK_REQUESTS_MAX];
    uint32_t request_count;
    uint64_t rate_start_ms;
    uint32_t rate_sent;
    client_chunk_hook_t arrival, release;
    void *chunk_user;
    client_height_hook_t height;
    void *height_user;
    packet_block_physics_response_t physics;
    uint8_t physics_valid;
    client_block_motion_t *motions;
    uint64_t motion_count, motion_capacity;
    client_held_update_t *held;
    uint32_t held_count, held_capacity;
    uint32_t held_compacted; // held_count after the last compaction (none is tried again until it grows)
    uint8_t unasked_warned; // a chunk nobody asked for was dropped on this connection
};

// --- Handlers (network worker) ----------------------------------------------

void cl_chunk_data_handle(client_network_t *net, net_buffer_t *reader);
void cl_block_update_handle(client_network_t *net, net_buffer_t *reader);
void cl_block_update_batch_handle(client_network_t *net, net_buffer_t *reader);
void cl_field_update_handle(client_network_t *net, net_buffer_t *reader);
void cl_height_region_handle(client_network_t *net, net_buffer_t *reader);
void cl_block_physics_response_handle(client_network_t *net, net_buffer_t *reader);
void cl_world_time_handle(client_network_t *net, net_buffer_t *reader);

// --- For the rest of the session ------------------------------------------

// Entering the game: the window around the spawn chunk and its 27 chunks asked for.
void cl_chunks_request(client_network_t *net);
// Empties the mirror when the dimension differs from the current one.
void cl_dimension_switch(client_network_t *net, uint16_t dimension, double x, double y, double z);
// Connect: a new empty store (the old one goes with its last reader) and the
// request, window, motion, readout and world-time state reset. Takes the mutex.
void cl_mirror_connect_reset(client_network_t *net);
// After each receive pass: publishes the changed chunks once when updates came.
void cl_mirror_publish(client_network_t *net);
// Session teardown: drops the session's store reference and the motions.
void cl_mirror_free(client_network_t *net);

// --- Public operations (any thread; 0, false or nothing for a NULL session) --

// The current store with one more reader, or NULL; give it back with
// client_store_ref_release. The store stays valid across a reconnect until then.
client_store_ref_t *client_network_store_acquire(client_network_t *net);
void client_store_ref_release(client_store_ref_t *ref);

void client_network_chunks_stream(client_network_t *net, int32_t cx, int32_t cy, int32_t cz, int32_t radius);
uint32_t client_network_chunks_request(client_network_t *net, int32_t cx, int32_t cy, int32_t cz, int32_t radius);
bool client_network_chunks_loaded(client_network_t *net, int32_t cx, int32_t cy, int32_t cz, int32_t radius);
bool client_network_stream_ready(client_network_t *net);
void client_network_chunk_hooks_set(client_network_t *net, client_chunk_hook_t arrival, client_chunk_hook_t release,
                                    void *user);
bool client_network_height_region_request(client_network_t *net, uint16_t dimension, int32_t rx, int32_t rz);
void client_network_height_hook_set(client_network_t *net, client_height_hook_t hook, void *user);
bool client_network_block_physics_query(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z);
bool client_network_block_physics_get(client_network_t *net, packet_block_physics_response_t *out);
// *out gets a new array (mem_free) of the chunk's motions younger than 2000 ms, or NULL.
size_t client_network_motion_snapshot(client_network_t *net, const client_chunk_pos_t *chunk,
                                      client_block_motion_t **out);
bool client_network_motion_pending(client_network_t *net, const client_chunk_pos_t *chunk, uint32_t window_ms);
// Stand-in until the chunk mesher lands: how many publishes would have woken it.
uint64_t cl_mirror_remesh_calls(void);
