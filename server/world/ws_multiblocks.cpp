// Multiblocks in the world: forming a pattern around a master block (member
// entities claim the other cells), unforming it when a member changes, the
// formed flag of the master's cell, the clients' MULTIBLOCK_STATE, and the
// retry pass that forms again what matches. Edit lock held throughout.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "content/blocks.h"
#include "content/multiblocks.h"
#include "content/shapes.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "server/world/ws_use.h"
#include "world/block_edit.h"
#include "world/chunk_cells.h"
#include "world/chunk_entities.h"
#include "world/chunk_layers.h"

#define _MB_RETRY_MS 1000u

// Scratch list shared by forming and unforming. Each match or cell lookup overwrites it, so its
// contents do not survive a call to ws_multiblock_unform.
static multiblock_cell_t g_mb_claims[MULTIBLOCK_CELLS_MAX]; // edit lock
// Indexed by dim->index; 0 means the retry pass has not yet run for that dimension.
static std::vector<uint64_t> _mb_retry_at;                  // per dimension, edit lock

// Describes one cell to the pattern matcher. The flags start out set and are knocked down by what
// is found, so an empty cell ends as empty and solid but not full. Ids are appended from the
// id_count passed in, which the caller must have initialised. False means only that the chunk is
// not loaded.
static bool _multiblock_probe(void *user, int32_t x, int32_t y, int32_t z, multiblock_probe_t *probe)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(dim->store, x, y, z, &cell);
    if (!chunk)
        return false;
    probe->empty = probe->full = probe->solid = 1;
    const uint64_t word = ck_block_word(chunk, cell);
    const uint16_t block = block_word_id(word);
    // The dimension's medium counts as nothing, just like id 0, so a cell filled with it satisfies
    // an "empty" requirement.
    if (block == dim->medium || block == 0) {
        probe->full = 0;
    } else {
        probe->empty = 0;
        probe->ids[probe->id_count++] = block;
        if (block_word_phase(word) != CHUNK_PHASE_SOLID)
            probe->solid = 0;
    }
    const uint8_t shape = block_word_shape(word);
    if (shape && shapes_units(shape) != 16)
        probe->full = 0;
    const block_def_t *def = blocks_def_by_id(block);
    // Only strata blocks, and ids without a definition, go on to the fill checks below. For other
    // kinds the block word and its shape have settled everything.
    if (def && def->kind != BLOCK_KIND_STRATA)
        return true;
    chunk_strata_t strata{};
    const bool has = chunk_strata_get(chunk, cell, &strata) && strata.count > 0;
    if (!has) {
        // With no runs recorded, the word's own top is the fill level, where 256 is a complete
        // cell: a top of 128 clears the full flag.
        if (block_word_top(word) < 256)
            probe->full = 0;
        return true;
    }
    for (uint8_t i = 0; i < strata.count; i++) {
        const chunk_stratum_t &run = strata.runs[i];
        if (run.block == dim->medium || run.block == 0) {
            probe->full = 0;
            continue;
        }
        probe->empty = 0;
        if (run.phase != CHUNK_PHASE_SOLID)
            probe->solid = 0;
        // Ids beyond the limit are dropped, but the flags above still take every run into account.
        // The same id can appear twice, since the word's block was already added before the runs.
        if (probe->id_count < MULTIBLOCK_PROBE_IDS_MAX)
            probe->ids[probe->id_count++] = run.block;
    }
    // The runs must reach the top of the cell: a last top of 192 leaves a gap, so the cell is not
    // full even if no run is medium.
    if (strata.runs[strata.count - 1].top != 256)
        probe->full = 0;
    return true;
}

static const char *_mb_block_name(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    const block_def_t *def = blocks_def_by_id(block_word_id(chunk_store_block_get(dim->store, x, y, z)));
    return def && def->id ? def->id : "?";
}

// Tells every player in the dimension whether the master at this cell is formed. A null pattern is
// sent as an empty string and a long one is cut to the field. If the packet cannot be written,
// nothing is sent.
static void _mb_state_broadcast(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint8_t rotation,
                                uint8_t formed, const char *pattern)
{
    packet_multiblock_state_t state{};
    state.dimension = dim->index;
    state.x = x, state.y = y, state.z = z;
    state.rotation = rotation;
    state.formed = formed;
    snprintf(state.pattern, sizeof state.pattern, "%s", pattern ? pattern : "");
    uint8_t bytes[146];
    net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
    if (!packet_multiblock_state_write(&w, &state))
        return;
    const ws_net_ops_t *net = ws_net_ops();
    ws_player_t *players = nullptr;
    const uint32_t count = net->players_get(g_service.network, &players);
    for (uint32_t i = 0; i < count; i++)
        if (players[i].dimension == dim->index)
            net->send_reliable(g_service.network, players[i].uuid, PACKET_MULTIBLOCK_STATE, bytes,
                               (uint32_t)w.position);
    mem_free(players);
}

void ws_multiblock_flag_set(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint8_t set, uint8_t broadcast)
{
    const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
    // Nothing happens for an empty cell or when the flag already has the wanted value. That lets
    // the retry pass call this for each formed master every time without causing saves or packets.
    if (block_word_id(word) == 0 || block_word_multiblock(word) == (set != 0))
        return;
    const uint64_t next = set ? word | BLOCK_WORD_MULTIBLOCK : word & ~BLOCK_WORD_MULTIBLOCK;
    if (!chunk_store_block_set(dim->store, x, y, z, next))
        return;
    chunk_store_touch(dim->store, x, y, z);
    ws_dim_dirty_mark(dim, x, y, z);
    if (broadcast)
        ws_broadcast_block_update(dim, x, y, z, ws_cell_temperature_delta(dim, x, y, z));
}

// Tells the entity's own type that its multiblock formed or came apart. Types without the hook,
// and entities without a payload, are passed over.
static void _multiblock_notify(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint8_t formed)
{
    block_entity_t *entity = ws_block_entity_at(dim, x, y, z);
    const block_entity_type_t *type = entity ? block_entity_type_by_id(entity->type_id) : nullptr;
    if (!type || !type->ops.multiblock || !entity->payload)
        return;
    block_entity_ctx_t ctx = ws_entity_ctx(dim->index, x, y, z);
    type->ops.multiblock(type, entity->payload, &ctx, formed);
    // The hook gets the payload to work on and may change it, so the entity is touched afterwards.
    chunk_store_block_entity_touch(dim->store, x, y, z);
}

// Takes a formed master apart; it does nothing for a member, an unformed master or a cell without
// an entity. It also serves as the rollback of ws_multiblock_try_form, so it has to cope with a
// pattern of which only some cells were claimed.
void ws_multiblock_unform(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    block_entity_t *master = ws_block_entity_at(dim, x, y, z);
    if (!master || !master->pattern || ws_is_member(master))
        return;
    // Copied out because the master's fields are cleared next, while the cell list, the log line
    // and the broadcast still need both values.
    const char *pattern = master->pattern;
    const uint8_t rotation = master->rotation;
    master->pattern = nullptr;
    master->rotation = 0;
    master->master_x = master->master_y = master->master_z = 0;
    chunk_store_block_entity_touch(dim->store, x, y, z);
    // The master keeps no list of its members. The cells are worked out again from pattern,
    // rotation and position, so these must be the values it was formed with.
    const uint32_t count = multiblocks_cells_get(pattern, rotation, x, y, z, g_mb_claims, MULTIBLOCK_CELLS_MAX);
    size_t released = 0;
    for (uint32_t i = 0; i < count; i++) {
        const multiblock_cell_t c = g_mb_claims[i];
        block_entity_t *member = ws_block_entity_at(dim, c.x, c.y, c.z);
        // Only members that point back at this master are removed. A cell never claimed, or one
        // that belongs to another multiblock, is left as it is.
        if (!member || !ws_is_member(member) || member->master_x != x || member->master_y != y ||
            member->master_z != z)
            continue;
        if (chunk_store_block_entity_remove(dim->store, c.x, c.y, c.z)) {
            released++;
            ws_block_entity_changed(dim, c.x, c.y, c.z);
        }
    }
    logger_log(LOG_INFO, WS_TAG, "Multiblock '%s' at (%d,%d,%d) unformed, %zu member(s) released", pattern, x, y, z,
               released);
    _mb_state_broadcast(dim, x, y, z, rotation, 0, pattern);
    ws_multiblock_flag_set(dim, x, y, z, 0, 1);
    _multiblock_notify(dim, x, y, z, 0);
    ws_block_entity_changed(dim, x, y, z);
}

static void _mb_reason(char *reason, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats a failure text, cut to the buffer. The retry pass hands in no buffer, and then the
// formatting is skipped.
static void _mb_reason(char *reason, size_t size, const char *fmt, ...)
{
    if (!reason || size == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, size, fmt, ap);
    va_end(ap);
}

// Matches the patterns around a master, checks that each cell can be claimed, and only then
// changes the world. It returns false with an empty reason if the cell has no entity or no known
// block, is itself a member, or is already formed; the other failures fill in a reason.
bool ws_multiblock_try_form(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, char *reason, size_t size)
{
    if (reason && size)
        reason[0] = '\0';
    block_entity_t *master = ws_block_entity_at(dim, x, y, z);
    const uint16_t block = block_word_id(chunk_store_block_get(dim->store, x, y, z));
    const block_def_t *def = blocks_def_by_id(block);
    if (!master || ws_is_member(master) || master->pattern || !def)
        return false;
    const char *name = nullptr;
    uint8_t rotation = 0;
    multiblock_miss_t miss{};
    // Fills the claim list, the pattern name and the rotation. A count of 0 means no match, and
    // miss then describes the cell that failed, if a pattern applied at all.
    const uint32_t count =
        multiblocks_match(block, x, y, z, _multiblock_probe, dim, &name, &rotation, g_mb_claims, MULTIBLOCK_CELLS_MAX,
                          &miss);
    if (count == 0) {
        if (!miss.pattern)
            _mb_reason(reason, size, "no pattern names '%s' as its master", def->id ? def->id : "?");
        else if (miss.probe_failed)
            _mb_reason(reason, size, "%s: (%d,%d,%d) is not loaded", miss.pattern, miss.x, miss.y, miss.z);
        else if (miss.kind == MULTIBLOCK_KIND_EMPTY)
            _mb_reason(reason, size, "%s: (%d,%d,%d) must be empty, holds %s", miss.pattern, miss.x, miss.y, miss.z,
                       _mb_block_name(dim, miss.x, miss.y, miss.z));
        else {
            const uint64_t word = chunk_store_block_get(dim->store, miss.x, miss.y, miss.z);
            uint16_t ids[16];
            uint8_t phases[16];
            block_edit_cell_slots(dim->store, miss.x, miss.y, miss.z, ids, phases);
            unsigned layers = 0;
            for (int i = 0; i < 16; i++)
                layers += ids[i] != 0 && ids[i] != dim->medium;
            // A missing block name and "*" both mean that the pattern takes any solid block here.
            const bool any = !miss.block || strcmp(miss.block, "*") == 0;
            _mb_reason(reason, size, "%s: (%d,%d,%d) must be %s%s, holds %s (fill %u, shape %u, %u layers)",
                       miss.pattern, miss.x, miss.y, miss.z, any ? "any solid block" : miss.block,
                       miss.fill ? " (full cell)" : "", _mb_block_name(dim, miss.x, miss.y, miss.z),
                       (unsigned)block_word_top(word), (unsigned)block_word_shape(word), layers);
        }
        return false;
    }
    // All cells are checked before the first one is claimed, so a conflict returns with the world
    // unchanged and nothing to roll back.
    for (uint32_t i = 0; i < count; i++) {
        const multiblock_cell_t c = g_mb_claims[i];
        block_entity_t *held = ws_block_entity_at(dim, c.x, c.y, c.z);
        if (!held)
            continue;
        // An entity that is not a member always blocks the cell. A member blocks it only while its
        // master still stands; a leftover whose master is gone or no longer formed may be claimed
        // anew.
        bool conflict = !ws_is_member(held);
        if (!conflict) {
            // With the master's cell not loaded there is no telling whether the claim still holds,
            // so it is respected.
            if (!chunk_store_cell_loaded(dim->store, held->master_x, held->master_y, held->master_z)) {
                conflict = true;
            } else {
                block_entity_t *other = ws_block_entity_at(dim, held->master_x, held->master_y, held->master_z);
                // A live master carries the same pattern and its own coordinates as its master
                // position, as set further down. The pattern is compared by pointer, so both must
                // refer to the same string object.
                conflict = other && !ws_is_member(other) && other->pattern == held->pattern &&
                           other->master_x == held->master_x && other->master_y == held->master_y &&
                           other->master_z == held->master_z;
            }
        }
        if (conflict) {
            _mb_reason(reason, size, "%s: (%d,%d,%d) already carries '%s'", name, c.x, c.y, c.z,
                       held->type_name ? held->type_name : "?");
            return false;
        }
    }
    // The master is marked before any member is placed, because ws_multiblock_unform returns at
    // once for a master without a pattern and a failed claim could then not be undone.
    master->pattern = name;
    master->rotation = rotation;
    master->master_x = x, master->master_y = y, master->master_z = z;
    chunk_store_block_entity_touch(dim->store, x, y, z);
    const uint16_t member_id = block_entity_type_index(ws_member_type());
    const block_entity_type_t *member_type = block_entity_type_by_id(member_id);
    for (uint32_t i = 0; i < count; i++) {
        // A copy, not a reference: on failure ws_multiblock_unform refills the claim list, and the
        // reason written after it still needs this cell's coordinates.
        const multiblock_cell_t c = g_mb_claims[i];
        void *instance = member_type ? block_entity_instance_create(member_type, nullptr) : nullptr;
        block_entity_t member{};
        member.type_id = member_id;
        member.type_name = ws_member_type();
        member.pattern = name;
        member.rotation = rotation;
        member.master_x = x, member.master_y = y, member.master_z = z;
        member.payload = instance;
        if (!instance || !chunk_store_block_entity_put(dim->store, c.x, c.y, c.z, &member)) {
            logger_log(LOG_WARN, WS_TAG, "'%s' at (%d,%d,%d): could not claim (%d,%d,%d); unforming", name, x, y, z,
                       c.x, c.y, c.z);
            // Releases the members placed so far, those that point at this master, and clears the
            // master's pattern, so a later attempt starts from an unformed state.
            ws_multiblock_unform(dim, x, y, z);
            _mb_reason(reason, size, "%s: could not claim (%d,%d,%d)", name, c.x, c.y, c.z);
            return false;
        }
        ws_block_entity_changed(dim, c.x, c.y, c.z);
    }
    logger_log(LOG_INFO, WS_TAG, "Multiblock '%s' formed at (%d,%d,%d), rotation %u, %zu member(s)", name, x, y, z,
               (unsigned)rotation, (size_t)count);
    _mb_state_broadcast(dim, x, y, z, rotation, 1, name);
    // Set only once every member is in place, so the flag on the master's cell does not appear for
    // an attempt that failed halfway.
    ws_multiblock_flag_set(dim, x, y, z, 1, 1);
    _multiblock_notify(dim, x, y, z, 1);
    ws_block_entity_changed(dim, x, y, z);
    return true;
}

// At most once a second per dimension, walks the loaded chunks, renews the flag of formed masters
// and tries to form the unformed ones.
void ws_multiblocks_retry(ws_dimension_t *dim, uint64_t now)
{
    if (!dim || !dim->store)
        return;
    // Grows on demand, with new entries at 0: index 3 makes the size 4.
    if (_mb_retry_at.size() <= dim->index)
        _mb_retry_at.resize(dim->index + 1u, 0);
    if (_mb_retry_at[dim->index] && now - _mb_retry_at[dim->index] < _MB_RETRY_MS)
        return;
    // 0 is reserved for "not yet run", so a clock reading of 0 is stored as 1. A call at 500 ms
    // then sees 499 ms elapsed and waits as it should.
    _mb_retry_at[dim->index] = now ? now : 1;
    int32_t *positions = nullptr;
    const uint32_t count = chunk_store_loaded_positions(dim->store, &positions);
    for (uint32_t c = 0; c < count; c++) {
        chunk_t *chunk = chunk_store_get(dim->store, positions[c * 3], positions[c * 3 + 1], positions[c * 3 + 2]);
        if (!chunk || chunk_block_entity_count(chunk) == 0)
            continue;
        // The cells are collected first because forming places member entities and a rollback
        // removes them, either of which can change the chunk's entity list while it is being
        // walked.
        std::vector<uint32_t> cells;
        for (uint32_t n = 0; n < chunk_block_entity_count(chunk); n++) {
            block_entity_t *e = chunk_block_entity_at(chunk, n);
            if (e && !ws_is_member(e))
                cells.push_back(e->cell);
        }
        for (uint32_t cell : cells) {
            // Looked up again by cell, since work on an earlier cell may have removed this entity
            // or turned it into a member.
            block_entity_t *e = chunk_block_entity_get(chunk, cell);
            if (!e || ws_is_member(e))
                continue;
            // Chunk position times 64 plus the cell's place in the chunk; this holds for negative
            // chunks too: chunk -1 with local 63 gives -1.
            const int32_t x = chunk->x * 64 + (int32_t)chunk_cell_x(cell);
            const int32_t y = chunk->y * 64 + (int32_t)chunk_cell_y(cell);
            const int32_t z = chunk->z * 64 + (int32_t)chunk_cell_z(cell);
            if (e->pattern) {
                // Puts the flag back if the block word was rewritten without it. If it is still
                // there, the call returns without a broadcast.
                ws_multiblock_flag_set(dim, x, y, z, 1, 1);
                continue;
            }
            // The block id is tested first to spare ordinary entities the full match. After one
            // success the rest of this chunk waits for the next pass, including any flags still to
            // be renewed, and the walk goes on with the next chunk.
            if (multiblocks_master_is(block_word_id(ck_block_word(chunk, cell))) &&
                ws_multiblock_try_form(dim, x, y, z, nullptr, 0))
                break;
        }
    }
    mem_free(positions);
}
