// The kinetic and ambient field passes of a dimension, and the helpers every
// machine pass shares: status writes and heat under the physics rules, the
// change callback, and the per-dimension broadcast. Simulation thread, world
// edit lock held.
#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/sounds.h"
#include "content/statuses.h"
#include "engine/intern.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "physics/machines/kinetics.h"
#include "physics/phys_field_tick.h"
#include "physics/phys_heat.h"
#include "physics/phys_status.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

// ---- seams ----

// ---- shared helpers ----

void ws_machine_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t block_word, float delta,
                          uint32_t kind)
{
    ws_fire_on_change(user, x, y, z, block_word, delta, kind);
}

chunk_t *ws_machine_chunk_at(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    return chunk_store_get(dim->store, chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z));
}

bool ws_machine_status_set(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t status, float value)
{
    // Id 0 stands for a status that is not available, so the call reports that nothing changed
    // instead of writing a status numbered 0.
    if (status == 0)
        return false;
    status_entry_t entry{status, 0, value};
    return physics_cell_status_set(dim->store, &dim->params, x, y, z, entry, ws_fire_on_change, dim);
}

bool ws_machine_status_clear(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t status)
{
    // Callers may pass an id straight from its lookup: ws_kinetics_cell_sync does so for both of
    // its statuses without testing them first.
    if (status == 0)
        return false;
    return physics_cell_status_clear(dim->store, &dim->params, x, y, z, status, ws_fire_on_change, dim);
}

float ws_machine_heat_add(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float joules, float limit)
{
    // A NaN or infinite amount is dropped here, before it can reach the cell's heat. Negative
    // joules are let through, so the sign is the caller's business.
    if (!ws_machine_chunk_at(dim, x, y, z) || !std::isfinite(joules) || joules == 0.0f)
        return 0.0f;
    return ws_heat_add_locked(dim, x, y, z, joules, limit);
}

void ws_machine_broadcast_dim(ws_dimension_t *dim, uint16_t type, const void *payload, uint32_t size)
{
    // players_get hands over an array that this function owns, so it has to be released after the
    // loop, also when no player is in the dimension.
    ws_player_t *players = nullptr;
    uint32_t count = ws_net_ops()->players_get(g_service.network, &players);
    for (uint32_t i = 0; i < count; i++)
        if (players[i].dimension == dim->index)
            ws_net_ops()->send_reliable(g_service.network, players[i].uuid, type, payload, size);
    mem_free(players);
}

static uint64_t _ws_passes_block_get(const void *chunk, int32_t lx, int32_t ly, int32_t lz)
{
    return chunk_block_get((const chunk_t *)chunk, (uint32_t)lx, (uint32_t)ly, (uint32_t)lz);
}

// ---- kinetics ----

// Whether the block's sound loops listen to the status (only those blocks
// carry it).
static bool _ws_block_hears(uint16_t block, const char *status)
{
    const block_def_t *def = blocks_def_by_id(block);
    return def && sound_loops_read(&def->loops, intern_get(status));
}

// Called for each member by kinetics_member_each; brings the cell's rotation and strain statuses
// in line with the solved speed. Both are written only on a noticeable change, because a write
// runs the physics rules and the change callback.
static void _kinetics_rotation_sync(void *user, int32_t x, int32_t y, int32_t z, uint16_t block, float speed,
                                    float strain)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (!ws_machine_chunk_at(dim, x, y, z))
        return;
    const uint16_t rotation = status_rotation_id();
    status_entry_t old{};
    const bool has = chunk_store_status_get(dim->store, x, y, z, rotation, &old);
    // A speed below 0.001 in either direction counts as standing still, and the status is removed
    // rather than kept at a tiny value.
    if (std::fabs(speed) < 0.001f) {
        if (has)
            ws_machine_status_clear(dim, x, y, z, rotation);
    } else if (!has || std::fabs(old.value - speed) > 0.01f * std::fabs(speed)) {
        // The 1% band is relative to the new speed. With 10 stored, 10.05 differs by 0.05 against
        // a limit of 0.1005 and is skipped, while 10.2 differs by 0.2 against 0.102 and is
        // written. A reversal from 10 to -10 differs by 20, so it gets through.
        ws_machine_status_set(dim, x, y, z, rotation, speed);
    }
    const uint16_t strain_id = status_strain_id();
    if (strain_id == 0 || !_ws_block_hears(block, "base:strain"))
        return;
    // Strain is rounded to sixteenths so that small wobbles do not cause writes: 0.30 gives 4.8,
    // rounds to 5 and becomes 0.3125, and 0.03 gives 0.48, rounds to 0 and clears the status.
    // Sixteenths are exact in a float, which is why the comparison with the stored value below can
    // use plain inequality.
    const float q = roundf(16.0f * strain) * 0.0625f;
    status_entry_t was{};
    const bool had = chunk_store_status_get(dim->store, x, y, z, strain_id, &was);
    if (q <= 0.0f) {
        if (had)
            ws_machine_status_clear(dim, x, y, z, strain_id);
    } else if (!had || was.value != q) {
        ws_machine_status_set(dim, x, y, z, strain_id, q);
    }
}

// Carries the dimension and the watts-to-joules factor of one heat pass through the library's
// single user pointer. It lives on the stack of ws_kinetics_tick, so it is valid only during that
// call.
struct _ws_heat_job_t {
    ws_dimension_t *dim;
    float factor;
};

static void _kinetics_heat(void *user, int32_t x, int32_t y, int32_t z, float power)
{
    _ws_heat_job_t *job = (_ws_heat_job_t *)user;
    const float joules = power * job->factor;
    if (joules > 0.0f)
        ws_machine_heat_add(job->dim, x, y, z, joules, 0.0f);
}

// Validates members against the blocks about once a second, solves on every call, then syncs
// statuses and turns losses into heat. The early return below costs no heat, since heat is only
// made on validating ticks.
void ws_kinetics_tick(ws_dimension_t *dim, uint64_t now)
{
    if (!dim->kinetics)
        return;
    bool validated = false;
    // Kept from before the stamp is overwritten; the heat step needs it to know how much time it
    // has to cover.
    const uint64_t previous = dim->kinetics_validate_ms;
    if (now - dim->kinetics_validate_ms > 999) {
        dim->kinetics_validate_ms = now;
        validated = true;
        int32_t *positions = nullptr;
        const uint32_t n = kinetics_chunk_positions(dim->kinetics, &positions);
        for (uint32_t i = 0; i < n; i++) {
            // The positions come as three ints per chunk. A chunk that is not resident is skipped,
            // so its members are not judged against blocks that cannot be read.
            chunk_t *chunk = chunk_store_get(dim->store, positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
            if (!chunk)
                continue;
            member_chunk_cells_t cells{positions[3 * i], positions[3 * i + 1], positions[3 * i + 2], chunk,
                                       _ws_passes_block_get};
            kinetics_chunk_validate(dim->kinetics, &cells);
        }
        mem_free(positions);
    }
    const bool changed = kinetics_solve(dim->kinetics);
    if (status_rotation_id() != 0) {
        // A validating tick syncs even when the solution stayed the same, which restores a status
        // that was lost or altered in the meantime.
        if (!changed && !validated)
            return;
        kinetics_member_each(dim->kinetics, _kinetics_rotation_sync, dim);
    }
    const uint64_t gap = now - previous;
    // No heat on the first pass, where there is no earlier stamp to measure from, nor after a gap
    // of 5 s or more, which would arrive as one large burst.
    if (validated && previous != 0 && gap <= 4999) {
        float efficiency = dim->params.energy_efficiency;
        efficiency = efficiency < 0.0f ? 0.0f : efficiency > 1.0f ? 1.0f : efficiency;
        // The lost share times the elapsed seconds: efficiency 0.8 over 1000 ms gives 0.2, so a
        // member with power 50 heats its cell by 10 joules. At efficiency 1 the factor is 0 and
        // _kinetics_heat adds nothing.
        _ws_heat_job_t job{dim, (1.0f - efficiency) * (float)gap / 1000.0f};
        kinetics_power_each(dim->kinetics, _kinetics_heat, &job);
    }
}

// Solves outside the regular tick and syncs only if the result changed. It leaves the validation
// stamp alone, so the heat interval is not disturbed.
void ws_kinetics_resolve(ws_dimension_t *dim)
{
    if (dim->kinetics && kinetics_solve(dim->kinetics) && status_rotation_id() != 0)
        kinetics_member_each(dim->kinetics, _kinetics_rotation_sync, dim);
}

void ws_kinetics_cell_sync(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    if (!dim->kinetics)
        return;
    if (!kinetics_cell_update(dim->kinetics, x, y, z, chunk_store_block_get(dim->store, x, y, z)))
        return;
    kinetics_reading_t reading;
    // A successful read means the cell still holds a member, whose statuses the next sync looks
    // after. Otherwise the member is gone and no sync will visit the cell again, so its statuses
    // must be cleared here.
    if (kinetics_read(dim->kinetics, x, y, z, &reading))
        return;
    ws_machine_status_clear(dim, x, y, z, status_rotation_id());
    ws_machine_status_clear(dim, x, y, z, status_strain_id());
}

// ---- the ambient field ----

// Used only under the edit lock.
static packet_field_update_t _ws_field_update;
static uint8_t _ws_field_bytes[532];

// Called by physics_field_tick with a chunk to report. The chunk is marked dirty even if no packet
// follows, because the send threshold only spares the network.
static void _field_chunk_sync(void *user, chunk_t *chunk)
{
    ws_dimension_t *dim = (ws_dimension_t *)user;
    ws_dim_phys_dirty_mark(dim, ws_ivec3_t{chunk->x, chunk->y, chunk->z});
    packet_field_update_t *update = &_ws_field_update;
    // The buffer is shared between calls, so it is wiped first. Inactive bricks then go out as
    // zero, and a chunk without a field page sends an empty mask.
    memset(update, 0, sizeof *update);
    update->x = chunk->x, update->y = chunk->y, update->z = chunk->z;
    const chunk_field_page_t *page = chunk_field_get(chunk);
    if (page) {
        const uint64_t mask = page->active_mask;
        bool send = mask != page->sent_mask;
        for (uint32_t b = 0; !send && b < 64; b++)
            if ((mask >> b) & 1u) {
                const chunk_field_brick_t *brick = &page->bricks[b];
                // Compared with the last sent value, not the last computed one, so slow drift adds
                // up: three steps of 0.02 are sent at the third, when the difference reaches 0.06.
                // One such brick sends all active bricks of the chunk.
                send = std::fabs(brick->offset_air - brick->sent_air) >= 0.05f ||
                       std::fabs(brick->offset_matter - brick->sent_matter) >= 0.05f;
            }
        if (!send)
            return;
        update->mask = mask;
        chunk_field_page_t *edit = chunk_field_edit(chunk);
        for (uint32_t b = 0; b < 64; b++) {
            if (!((mask >> b) & 1u))
                continue;
            // Without an editable page the values are still sent, but the sent marks stay as they
            // were, so the same difference can trigger another packet later.
            const chunk_field_brick_t *brick = edit ? &edit->bricks[b] : &page->bricks[b];
            update->air[b] = brick->offset_air;
            update->wall[b] = brick->offset_matter;
            if (edit) {
                edit->bricks[b].sent_air = brick->offset_air;
                edit->bricks[b].sent_matter = brick->offset_matter;
            }
        }
        if (edit)
            edit->sent_mask = mask;
    }
    net_buffer_t writer = net_buffer_writer(_ws_field_bytes, sizeof _ws_field_bytes);
    if (packet_field_update_write(&writer, update) && net_buffer_ok(&writer))
        ws_machine_broadcast_dim(dim, PACKET_FIELD_UPDATE, _ws_field_bytes, (uint32_t)writer.position);
}

void ws_field_pass(ws_dimension_t *dim, uint64_t now)
{
    if (dim->field_pass_ms != 0 && now - dim->field_pass_ms < 1000)
        return;
    // The first pass has no earlier stamp and assumes one second. Later passes use the real gap,
    // capped at 5 s: 1250 ms gives 1.25, and 8000 ms gives 5.
    float dt = 1.0f;
    if (dim->field_pass_ms != 0) {
        dt = (float)(now - dim->field_pass_ms) / 1000.0f;
        dt = dt < 5.0f ? dt : 5.0f;
    }
    dim->field_pass_ms = now;
    physics_field_tick(dim->store, &dim->params, dt, _field_chunk_sync, dim);
}
