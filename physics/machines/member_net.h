// Member network: the store under every machine network (electric terminal
// blocks, kinetic shafts and gears, pipes). It keeps the member blocks of one
// dimension grouped by chunk, each with a fixed-size payload owned by its kind,
// and floods them into networks through the kind's port callbacks: components
// inside a chunk depth-first, then networks across chunks breadth-first. A
// passive library without threads or locks: the world service calls it under
// its edit lock.
//
// Rebuilds are lazy. Every change of membership, links or payload marks the
// member's chunk; the next member_net_solve recomputes the components of the
// marked chunks only and then joins all components into networks again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_buffer.h"

struct member_net_t;

// Largest member payload a store can read from a save or re-orient in place.
#define MEMBER_NET_PAYLOAD_MAX 1024u
// The offsets callback writes at most this many (dx, dy, dz) triples.
#define MEMBER_NET_OFFSETS_MAX 21u
// Local cell index bound: x in bits 0-5, z in 6-11, y in 12-17.
#define MEMBER_NET_CELLS 0x40000u
// Network index of a member that has no network.
#define MEMBER_NET_NO_NETWORK 0xFFFFFFFFu
// Chunk positions a member may have on each axis: one chunk short of both ends
// of i32 cells, so that a kind stepping to a neighbour cell stays inside i32.
#define MEMBER_NET_CHUNK_MIN (-(1 << 25) + 1)
#define MEMBER_NET_CHUNK_MAX ((1 << 25) - 2)

// How callbacks and lookups see one member. payload is NULL when the kind has
// no member payload; it stays valid until the next change of the store.
struct member_view_t {
    int32_t x, y, z;
    uint16_t block;
    uint8_t orientation;
    void *payload;
};

// A network of the last rebuild as seen by a kind without a network payload.
struct member_network_t {
    uint8_t jammed;
    uint32_t members;
};

struct member_net_ops_t {
    uint64_t member_payload_size;    // bytes per member, 0 = none
    uint64_t component_payload_size; // bytes per component, 0 = none
    uint64_t network_payload_size;   // bytes per network, 0 = none
    uint64_t saved_payload_size;     // bytes `write` emits per member (size bound only)
    uint8_t save_version;            // first byte of the save section
    uint8_t oldest_save_version;     // oldest section `read` still understands; 0 = save_version only
    void *user;                      // first argument of every callback
    // Required: whether a block id is a member kind.
    bool (*is_member)(void *user, uint16_t block);
    // Required: neighbour offsets the member reaches, as (dx, dy, dz) triples
    // into a 64-byte buffer; returns the triple count (at most 21 are used).
    uint32_t (*offsets)(void *user, uint16_t block, uint8_t orientation, int8_t out[64]);
    // Required: whether a connects to b across offset (a to b), and the ratio
    // (speed of b = ratio x speed of a); *ratio is preset to 0.
    bool (*link)(void *user, const member_view_t *a, const member_view_t *b, const int8_t offset[3], float *ratio);
    // Optional: one member joins its component's payload.
    void (*comp_add)(void *user, void *component_payload, const member_view_t *member, float member_ratio);
    // Optional: one component joins its network's payload.
    void (*net_add)(void *user, void *network_payload, const void *component_payload, float component_ratio);
    // Optional: a network is complete.
    void (*net_solve)(void *user, void *network_payload, bool jammed, uint32_t members);
    // Optional: a rebuild starts; the old networks are still readable.
    void (*before_build)(void *user, member_net_t *store, void *context);
    // Optional: called at the end of every solve that had work to do.
    void (*after_build)(void *user, member_net_t *store);
    // Required with a member payload: one payload to and from a save.
    void (*write)(void *user, net_buffer_t *buffer, const void *payload);
    // Reads into a zeroed 1024-byte buffer, as the section's version wrote it.
    void (*read)(void *user, net_buffer_t *buffer, void *payload, uint8_t version);
};

// The cells of one loaded chunk as a validation walk reads them: its chunk
// position and a reader of the block word at a local cell (0..63 each).
struct member_chunk_cells_t {
    int32_t cx, cy, cz;
    const void *chunk;
    uint64_t (*block_get)(const void *chunk, int32_t lx, int32_t ly, int32_t lz);
};

typedef void (*member_leave_fn_t)(void *user, const member_view_t *old_member);
typedef void (*member_each_fn_t)(void *user, const member_view_t *member, void *network, uint32_t network_index,
                                 float ratio);

// NULL when ops is NULL, a required callback is missing or memory runs out.
// The table is copied.
member_net_t *member_net_create(const member_net_ops_t *ops);
void member_net_destroy(member_net_t *store);

// Applies the block at a cell: adds, re-orients (payload kept), replaces (fresh
// zeroed payload) or removes the member. Before a replacement or removal the
// old payload is copied to old_payload (when given) and *had_member set true.
// Returns whether the store changed; false also when memory runs out or the
// cell lies outside the chunk range above (no member is added there).
bool member_net_cell_update(member_net_t *store, int32_t x, int32_t y, int32_t z, uint64_t block_word,
                            uint8_t orientation, void *old_payload, bool *had_member);
// Compares every member of a just-loaded chunk with the chunk's cells and
// applies the differences, calling on_leave (optional) for a member whose
// block changed or stopped being a member kind. Returns whether anything changed.
bool member_net_chunk_validate(member_net_t *store, const member_chunk_cells_t *chunk, member_leave_fn_t on_leave,
                               void *user);
// A new array of (cx, cy, cz) triples, one per chunk record in table order,
// that the caller frees with mem_free; 0 and NULL when empty or out of memory.
uint32_t member_net_chunk_positions(member_net_t *store, int32_t **out);

bool member_net_find(member_net_t *store, int32_t x, int32_t y, int32_t z, member_view_t *out);
// Changes whenever member payloads may move (a member added or removed):
// payload pointers taken under one value stay valid while it holds.
uint64_t member_net_layout(const member_net_t *store);
// The member's payload changed in a way that matters to its component.
void member_net_touch(member_net_t *store, int32_t x, int32_t y, int32_t z);
// The member's links changed: its chunk's networks are void until the next solve.
void member_net_relink(member_net_t *store, int32_t x, int32_t y, int32_t z);
// Sets only the save flag (payload changes that affect no network).
void member_net_mark_save(member_net_t *store);

// Rebuilds when needed and returns true; false when there was nothing to do.
bool member_net_solve(member_net_t *store, void *context);

// The network payload of the member's network (the member_network_t record
// when the kind has no network payload), with the member's speed ratio to it
// and its index; NULL without a member, before its chunk has components, or
// while its chunk waits for relinking (except inside before_build).
void *member_net_network_of(member_net_t *store, int32_t x, int32_t y, int32_t z, float *ratio, uint32_t *index);
uint32_t member_net_network_count(const member_net_t *store);
// Network payload, or the member_network_t record without one; NULL out of range.
void *member_net_network(member_net_t *store, uint32_t index);
bool member_net_network_jammed(const member_net_t *store, uint32_t index);
uint32_t member_net_network_members(const member_net_t *store, uint32_t index);
// Every member, chunks in table order and cells in order; the network part as
// member_net_network_of gives it (NULL, 0xFFFFFFFF and 0 without one).
void member_net_each(member_net_t *store, member_each_fn_t fn, void *user);
// Returns the save flag and clears it.
bool member_net_dirty_take(member_net_t *store);
// 6 for an empty or NULL store; else 6 + per chunk 16 + members x (7 + saved payload).
uint64_t member_net_serialized_bound(const member_net_t *store);
bool member_net_serialize(const member_net_t *store, net_buffer_t *buffer, uint8_t caller_version);
// Adds what the section holds to the store. A section of a version outside
// oldest_save_version..save_version or of another caller version is refused
// before anything is added; members with a bad
// cell, orientation, block or chunk position are skipped. False also for a truncated section,
// which keeps what was read before the break.
bool member_net_deserialize(member_net_t *store, net_buffer_t *buffer, uint8_t caller_version);
