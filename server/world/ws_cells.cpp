// After-edit steps and change reporting: packing a cell into BLOCK_UPDATE,
// settling and propagating an edited cell, the refusal notices, the physics
// change callbacks and the batched broadcast of changed cells.
#include <algorithm>
#include <cmath>
#include <vector>
#include <cstdio>
#include <cstring>

#include "content/blocks.h"
#include "content/items.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/packets_conn.h"
#include "net/packets_player.h"
#include "net/packets_world.h"
#include "content/actions.h"
#include "physics/phys_field.h"
#include "physics/phys_heat.h"
#include "physics/phys_runs.h"
#include "physics/phys_status.h"
#include "physics/phys_temp.h"
#include "physics/phys_walls.h"
#include "server/program/players.h"
#include "server/world/vapour_budget.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_items.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_use.h"
#include "world/chunk_cells.h"
#include "world/climate.h"
#include "world/dimensions.h"

// Edits end in ws_edit_settled, which works out the cell's temperature offset, wakes and settles
// the cell, syncs its members, propagates to the neighbours, marks the chunk for saving and sends
// the update at once. Changes from the physics callback gather in the dimension's changed_cells
// instead and go out in batches when ws_bcast_flush finds its interval over. Heat added between
// ws_heat_defer_begin and ws_heat_defer_end takes a third way: temperature-only changes wait in a
// thread-local list and get one merged follow-up when the outermost pair closes. Updates on all
// three ways are packed by ws_block_update_pack.
static void _ws_members_sync(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    ws_block_entity_sync(dim, x, y, z);
    ws_kinetics_cell_sync(dim, x, y, z);
    ws_pipes_cell_sync(dim, x, y, z);
    ws_electric_cell_sync(dim, x, y, z);
}

// ---- packing ----

bool ws_block_update_pack(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float delta,
                          packet_block_update_t *out)
{
    // Cleared before the checks, so a false return leaves an all-zero update. A loaded cell
    // without a block still returns true and goes out as its coordinates with block 0, plus any
    // gas and statuses it has.
    memset(out, 0, sizeof *out);
    if (!dim || !dim->store)
        return false;
    uint32_t cell;
    chunk_t *chunk = chunk_store_cell_chunk(dim->store, x, y, z, &cell);
    if (!chunk)
        return false;
    out->x = x, out->y = y, out->z = z;
    const uint64_t word = ck_block_word(chunk, cell);
    if (block_word_id(word) != 0) {
        out->block = block_word_id(word);
        out->shape = block_word_shape(word);
        // Bits 24 to 29 of the word hold the orientation, so the result stays within 0 to 63; a
        // word of 0x05000000 gives 5.
        out->orientation = (uint8_t)((word >> 24) & 0x3f);
        out->paint = block_word_paint(word);
        out->amount = block_word_top(word);
        out->phase = block_word_phase(word);
        out->flags = block_word_multiblock(word) ? PACKET_BLOCK_UPDATE_MULTIBLOCK_MASTER : 0;
        // A delta that is not finite goes out as 0, so a NaN or infinity from a caller does not
        // reach the players.
        out->temperature = std::isfinite(delta) ? delta : 0.0f;
        chunk_dynamics_t dyn;
        if (chunk_dynamics_get(chunk, cell, &dyn)) {
            out->dynamics = dyn.fall_a;
            // The fall is sent in steps of 64 and stops at 255 instead of wrapping in the byte:
            // 1000 becomes 15, and 16320 (255 * 64) or more becomes 255.
            out->fall = dyn.fall >= 16320 ? 255 : (uint8_t)(dyn.fall / 64);
        }
        chunk_strata_t strata;
        if (chunk_strata_get(chunk, cell, &strata)) {
            // Runs beyond PACKET_STRATA_MAX are left out; the loop fills exactly strata_count
            // entries, so the count and the array agree.
            out->strata_count = std::min<uint8_t>(strata.count, PACKET_STRATA_MAX);
            for (uint8_t i = 0; i < out->strata_count; i++) {
                out->strata[i].matter = strata.runs[i].block;
                out->strata[i].amount = strata.runs[i].top;
                out->strata[i].stratum = strata.runs[i].phase;
            }
        }
    }
    // Read outside the block branch, because a cell can hold gas with or without a block in it.
    cell_gas_t gas;
    if (chunk_gas_get(chunk, cell, &gas)) {
        // A gas record with no species means vacuum. A cell with no record at all keeps vacuum and
        // gas_count both 0, so the two cases stay apart in the packet.
        out->vacuum = gas.count == 0 ? 1 : 0;
        out->gas_count = std::min<uint8_t>(gas.count, PACKET_GASES_MAX);
        for (uint8_t i = 0; i < out->gas_count; i++) {
            out->gases[i].gas = gas.species[i].block;
            out->gases[i].units = gas.species[i].amount;
        }
    }
    // A status without a definition is skipped without using up a slot, so PACKET_STATUSES_MAX
    // limits the known ones only.
    status_list_t statuses;
    if (chunk_status_get(chunk, cell, &statuses))
        for (uint8_t i = 0; i < statuses.count && out->status_count < PACKET_STATUSES_MAX; i++)
            if (status_def_by_id(statuses.entries[i].status))
                out->statuses[out->status_count++] = statuses.entries[i];
    return true;
}

// Packs and serialises one cell into bytes, which must have room for WS_BLOCK_UPDATE_MAX. A result
// of 0 means either that the cell could not be packed or that the write failed; callers send
// nothing then.
uint32_t ws_block_update_bytes(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float delta, uint8_t *bytes)
{
    packet_block_update_t update;
    if (!ws_block_update_pack(dim, x, y, z, delta, &update))
        return 0;
    net_buffer_t w = net_buffer_writer(bytes, WS_BLOCK_UPDATE_MAX);
    return packet_block_update_write(&w, &update) ? (uint32_t)w.position : 0;
}

float ws_cell_temperature_delta(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    return dim && dim->store ? phys_cell_delta(dim->store, x, y, z) : 0.0f;
}

// The update is packed once and the same bytes go to each player of the dimension, however far
// away. The batched path in _ws_bcast_dim limits by distance instead.
void ws_broadcast_block_update(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float delta)
{
    const ws_net_ops_t *net = ws_net_ops();
    ws_player_t *players = nullptr;
    const uint32_t count = net->players_get(g_service.network, &players);
    // Heat passes tell thousands of cells a tick: with nobody in the
    // dimension the update is not worth packing.
    uint32_t first = 0;
    // Finds the first player of the dimension; the sending loop starts there, so nobody before
    // that index is looked at twice.
    while (first < count && players[first].dimension != dim->index)
        first++;
    uint8_t bytes[WS_BLOCK_UPDATE_MAX];
    const uint32_t size = first < count ? ws_block_update_bytes(dim, x, y, z, delta, bytes) : 0;
    for (uint32_t i = first; size > 0 && i < count; i++)
        if (players[i].dimension == dim->index)
            net->send_reliable(g_service.network, players[i].uuid, PACKET_BLOCK_UPDATE, bytes, size);
    // The array from players_get belongs to the caller, so it is freed here even when nothing was
    // packed or sent.
    mem_free(players);
}

void ws_send_block_update(ws_dimension_t *dim, const uint8_t player[16], int32_t x, int32_t y, int32_t z)
{
    uint8_t bytes[WS_BLOCK_UPDATE_MAX];
    uint32_t size = ws_block_update_bytes(dim, x, y, z, ws_cell_temperature_delta(dim, x, y, z), bytes);
    if (size > 0)
        ws_net_ops()->send_reliable(g_service.network, player, PACKET_BLOCK_UPDATE, bytes, size);
}

// Goes to players of every dimension, with the dimension carried in the packet. Only the player
// whose uuid equals except is left out; a null except leaves out nobody.
void ws_player_action_send(uint16_t dimension, const uint8_t except[16], uint8_t kind, int32_t x, int32_t y,
                           int32_t z, uint16_t value)
{
    packet_player_action_t action{dimension, kind, x, y, z, value};
    uint8_t bytes[32];
    net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
    if (!packet_player_action_write(&w, &action))
        return;
    const ws_net_ops_t *net = ws_net_ops();
    ws_player_t *players = nullptr;
    uint32_t count = net->players_get(g_service.network, &players);
    for (uint32_t i = 0; i < count; i++)
        if (!except || memcmp(players[i].uuid, except, 16) != 0)
            net->send_reliable(g_service.network, players[i].uuid, PACKET_PLAYER_ACTION, bytes, (uint32_t)w.position);
    mem_free(players);
}

// ---- notices ----

bool ws_use_notice_send(const uint8_t player[16], const char *key, uint8_t notice)
{
    if (!player || !key)
        return false;
    packet_use_failed_t packet{};
    // A key longer than the reason field is cut to fit and stays terminated.
    snprintf(packet.reason, sizeof packet.reason, "%s", key);
    packet.notice = notice;
    uint8_t bytes[160];
    net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
    if (!packet_use_failed_write(&w, &packet))
        return false;
    return ws_net_ops()->send_reliable(g_service.network, player, PACKET_USE_FAILED, bytes, (uint32_t)w.position);
}

bool ws_use_failed_send(const uint8_t player[16], const char *key)
{
    return ws_use_notice_send(player, key, 0);
}

bool ws_block_entity_used_send(const uint8_t player[16], uint16_t dimension, int32_t x, int32_t y, int32_t z)
{
    if (!player)
        return false;
    packet_block_entity_used_t used{dimension, x, y, z};
    uint8_t bytes[32];
    net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
    if (!packet_block_entity_used_write(&w, &used))
        return false;
    return ws_net_ops()->send_reliable(g_service.network, player, PACKET_BLOCK_ENTITY_USED, bytes,
                                       (uint32_t)w.position);
}

void ws_refuse(ws_dimension_t *dim, const uint8_t player[16], int32_t x, int32_t y, int32_t z, const char *key)
{
    if (!player)
        return;
    // The stored state of the cell goes first and the reason second, so the player's view of the
    // cell is put right even when the use changed nothing. Without a player there is nobody to
    // tell and the call does nothing.
    ws_send_block_update(dim, player, x, y, z);
    ws_use_failed_send(player, key);
}

static const char *_ws_phase_text(uint8_t phase)
{
    return phase == 0 ? "solid" : phase == 1 ? "liquid" : phase == 2 ? "gas" : "?";
}

// FNV-1a over the texts that tell one refusal from another.
static uint64_t _ws_refusal_kind(const char *what, const char *reason, const char *key)
{
    uint64_t hash = 14695981039346656037ull;
    for (const char *text : {what, reason, key}) {
        for (const char *p = text ? text : ""; *p; p++)
            hash = (hash ^ (uint8_t)*p) * 1099511628211ull;
        // The 0xff byte closes each text, so "ab" with "c" hashes differently from "a" with "bc".
        // A null text counts as an empty one and still adds its separator.
        hash = (hash ^ 0xff) * 1099511628211ull;
    }
    return hash;
}

void ws_use_refusal_log(ws_dimension_t *dim, const uint8_t player[16], uint8_t god_mode, const action_def_t *action,
                        const packet_item_use_t *request, uint8_t quiet, const char *key, const char *reason)
{
    if (!dim || !request)
        return;
    player_record_t record{};
    const bool named = player && players_record_get(player, &record);
    const char *what = action && action->id ? action->id : god_mode ? "god-mode break" : "action-less use";
    const int32_t x = request->x, y = request->y, z = request->z;
    uint16_t matter = 0;
    uint8_t phase = 0, layer = 0;
    // A slot of 1 to 16 names one layer of the cell, and the report is then about that layer. Any
    // other value falls back to the cell's block word and is reported as layer 0.
    const uint8_t slot = block_edit_harvest_slot(dim->store, x, y, z, request->aimed_slot, dim->medium);
    if (slot >= 1 && slot <= 16) {
        uint16_t ids[16];
        uint8_t phases[16];
        block_edit_cell_slots(dim->store, x, y, z, ids, phases);
        // Slots count from 1 and the arrays from 0, so slot 1 reads ids[0].
        matter = ids[slot - 1], phase = phases[slot - 1], layer = slot;
    } else {
        const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
        matter = block_word_id(word), phase = block_word_phase(word);
    }
    const block_def_t *def = blocks_def_by_id(matter);
    // Kelvin to Celsius: 293.15 K is logged as 20 C.
    const float celsius = physics_cell_temperature(dim->store, &dim->params, x, y, z) - 273.15f;
    char statuses[160] = "";
    status_list_t list{};
    chunk_store_status_list_get(dim->store, x, y, z, &list);
    size_t used = 0;
    // snprintf returns the length it wanted, so used can pass the end of the buffer: at 150 with
    // 20 more characters it becomes 170. The loop condition stops there, before sizeof statuses -
    // used could wrap around as an unsigned value.
    for (uint8_t i = 0; i < list.count && i < STATUS_LIST_MAX && used < sizeof statuses - 1; i++) {
        const char *name = status_name(list.entries[i].status);
        int n = snprintf(statuses + used, sizeof statuses - used, "%s%s=%.0f", i ? "," : "", name ? name : "?",
                         (double)list.entries[i].value);
        if (n < 0)
            break;
        used += (size_t)n;
    }
    statuses[159] = '\0';
    char line[512];
    snprintf(line, sizeof line, "Refused %s's %s at (%d,%d,%d) on %s (%s, layer %u, %.0f C, statuses [%s])%s: %s%s%s",
             named ? record.name : "?", what, x, y, z, def && def->id ? def->id : "-", _ws_phase_text(phase),
             (unsigned)layer, (double)celsius, statuses, god_mode ? " [god mode]" : "", reason ? reason : "unspecified",
             key ? " \xe2\x80\x94 told " : "", key ? key : "");
    // A player can send uses as fast as the connection carries them: each
    // kind of refusal (the use and its reason) once per interval.
    static log_throttle_keyed_t throttle;
    // The throttle is keyed by the player and the kind of refusal, so one player's repeats do not
    // silence another player or a different reason. A refusal without a player has no such key and
    // is logged each time.
    if (player)
        logger_log_throttled_keyed(&throttle, player, _ws_refusal_kind(what, reason, key), WS_THROTTLE_MS,
                                   quiet ? LOG_DEBUG : LOG_INFO, WS_TAG, "%s", line);
    else
        logger_log(quiet ? LOG_DEBUG : LOG_INFO, WS_TAG, "%s", line);
}

// ---- settling ----

void ws_dim_dirty_mark(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    ws_dim_save_mark(dim, ws_ivec3_t{chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)});
}

// Follow-up on the surroundings of a changed cell. piles_above is passed as false by heat adds
// that left the matter as it was, since the cell then still holds whatever lay on it.
void ws_edit_propagate_ex(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, bool piles_above)
{
    phys_wake_neighbours(dim->store, x, y, z, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT, false);
    physics_cell_wet_spread(dim->store, &dim->params, x, y, z, ws_fire_on_change, dim);
    // A wall that went or changed may leave gas behind it pressing on nothing.
    physics_wall_changed(dim->store, &dim->params, x, y, z);
    if (piles_above)
        ws_items_drop_above(dim, x, y, z);
}

void ws_edit_propagate(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    ws_edit_propagate_ex(dim, x, y, z, true);
}

float ws_matter_cap(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    return dim && dim->store ? physics_cell_matter_heat_capacity(dim->store, &dim->params, x, y, z) : 0.0f;
}

// Hands over the part of the latent heat that belonged to matter already removed from the cell.
// before is the heat capacity from before the removal, so it must be read with ws_matter_cap ahead
// of the edit and this called after it. With before 1000, now 250 and 80 J banked, the share is
// 0.75: 60 J are returned and 20 J stay.
float ws_latent_take(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float before)
{
    // Written as a negated comparison so that a NaN is turned away along with 0 and negative
    // values.
    if (!dim || !dim->store || !(before > 0.0f))
        return 0.0f;
    chunk_dynamics_t dyn{};
    if (!chunk_store_dynamics_get(dim->store, x, y, z, &dyn) || !(dyn.latent > 0.0f))
        return 0.0f;
    const float now = ws_matter_cap(dim, x, y, z);
    // A cell whose capacity stayed the same or grew gives a share of 0, and the bank is left
    // untouched.
    const float share = now < before ? (before - now) / before : 0.0f;
    if (share <= 0.0f)
        return 0.0f;
    const float taken = dyn.latent * share;
    chunk_store_dynamics_set_latent(dim->store, x, y, z, dyn.latent - taken);
    return taken;
}

// A seed that depends only on the cell and the salt, so the same inputs repeat the same value.
// Going through uint32_t first keeps a negative coordinate from sign-extending over all the higher
// bits. Cell (1, 2, 3) with salt 0 gives (1 << 40) ^ (2 << 20) ^ 3.
uint64_t ws_cell_rng(int32_t x, int32_t y, int32_t z, uint64_t salt)
{
    return salt ^ (uint64_t)(uint32_t)z ^ ((uint64_t)(uint32_t)y << 20) ^ ((uint64_t)(uint32_t)x << 40);
}

// The common end of an edit, run after the cell's new content is stored. With seeded set,
// temperature is absolute and replaces the cell's own; otherwise it is ignored and the stored
// offset stays.
void ws_edit_settled(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float temperature, bool seeded)
{
    float ambient = physics_ambient_at(dim->store, &dim->params, x, y, z, nullptr, nullptr);
    // Cells keep their temperature as an offset from the ambient one: seeding 300 K where the
    // ambient is 280 K gives 20.
    float delta = seeded ? temperature - ambient : phys_cell_delta(dim->store, x, y, z);
    if (!std::isfinite(delta))
        delta = 0.0f;
    const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
    chunk_strata_t strata;
    cell_gas_t gas;
    // The strata and the gas are fetched only to learn whether they exist; a cell without a block
    // still holds something if either is there.
    const bool holds = block_word_id(word) != 0 || chunk_store_strata_get(dim->store, x, y, z, &strata) ||
                       chunk_store_gas_get(dim->store, x, y, z, &gas);
    if (!holds) {
        // An emptied cell loses its dynamics record, so the temperature and motion of the matter
        // that left do not pass to whatever comes next.
        chunk_store_dynamics_clear(dim->store, x, y, z);
        delta = 0.0f;
    } else {
        chunk_store_dynamics_wake(dim->store, x, y, z, delta, 0.0f, CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
    }
    if (blocks_sim_flags_dirty())
        blocks_sim_flags_rebuild();
    physics_cell_status_settle(dim->store, &dim->params, x, y, z, ws_fire_on_change, dim);
    _ws_members_sync(dim, x, y, z);
    ws_edit_propagate(dim, x, y, z);
    ws_dim_dirty_mark(dim, x, y, z);
    ws_broadcast_block_update(dim, x, y, z, delta);
}

// Settles a cell after new matter of the given heat capacity and absolute temperature was put in,
// mixing it with what was there. With a whole capacity of 400, 100 of it placed at 50 above
// ambient and the rest at 10 above, the offset becomes (300 * 10 + 100 * 50) / 400 = 20.
void ws_settled_seeded(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float capacity, float temperature)
{
    float ambient = physics_ambient_at(dim->store, &dim->params, x, y, z, nullptr, nullptr);
    chunk_cell_run_t runs[CHUNK_RUNS_MAX];
    uint32_t n = chunk_store_cell_runs_get(dim->store, x, y, z, runs);
    float whole = 0.0f;
    uint16_t bottom = 0;
    for (uint32_t i = 0; i < n; i++) {
        // top is measured from the cell's floor, so a run's thickness is its top less the top of
        // the run below: tops of 4 and 16 are runs of 4 and 12.
        whole += physics_run_heat_capacity(runs[i].block, runs[i].phase, (float)(runs[i].top - bottom));
        bottom = runs[i].top;
    }
    float delta;
    // With no heat capacity there is nothing to weigh against, and the division below would be by
    // zero; the given temperature is taken outright.
    if (whole <= 0.0f) {
        delta = temperature - ambient;
    } else {
        // A negative capacity, or one above the whole, means that all the matter counts as placed,
        // which keeps whole - placed from going below 0.
        float placed = capacity < 0.0f || capacity > whole ? whole : capacity;
        float current = phys_cell_delta(dim->store, x, y, z);
        delta = ((whole - placed) * current + placed * (temperature - ambient)) / whole;
    }
    // The ambient is added back because ws_edit_settled expects an absolute temperature for a
    // seeded cell and subtracts it again.
    ws_edit_settled(dim, x, y, z, ambient + delta, true);
}

// Settles the cells an edit pushed matter or gas into. They are not seeded, so each keeps its
// stored offset and the 0.0f passed as temperature has no effect.
void ws_edit_displaced(ws_dimension_t *dim, const block_edit_result_t *result)
{
    if (!result->ok)
        return;
    if (result->gas_moved)
        ws_edit_settled(dim, result->gas_x, result->gas_y, result->gas_z, 0.0f, false);
    for (uint8_t i = 0; i < result->cell_count && i < BLOCK_EDIT_CELLS_MAX && result->ok; i++)
        ws_edit_settled(dim, result->cells[i].x, result->cells[i].y, result->cells[i].z, 0.0f, false);
}

// ---- world operation callbacks ----

void ws_fire_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t block_word, float delta, uint32_t flags)
{
    (void)block_word, (void)delta;
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (!dim)
        return;
    ws_dim_dirty_mark(dim, x, y, z);
    // Bit 0 asks for the members to be synced as well; a change without it, such as one of
    // temperature alone, skips that work.
    if (flags & 1u)
        _ws_members_sync(dim, x, y, z);
    // The offset is read again from the store and the delta handed to the callback goes unused.
    ws_broadcast_block_update(dim, x, y, z, ws_cell_temperature_delta(dim, x, y, z));
}

// Looks up the parameters of the column at x, z for this one call. A caller that already has them
// can go straight to ws_heat_add_with_locked.
float ws_heat_add_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float joules, float limit)
{
    if (!dim || !dim->store)
        return 0.0f;
    physics_params_t params;
    ws_dim_params_at(dim, x, z, &params);
    return ws_heat_add_with_locked(dim, &params, x, y, z, joules, limit);
}

// ---- heat follow-up ----

namespace {
// A cell a heat pass warmed or cooled, its follow-up held until the pass ends.
struct _heat_touch_t {
    ws_dimension_t *dim;
    uint64_t key;
    int32_t x, y, z;
};
} // namespace

// Depth and list are both per thread, so a begin and its end must run on the same thread, and a
// pass on one thread does not defer heat added on another.
static thread_local uint32_t _heat_defer_depth;
static thread_local std::vector<_heat_touch_t> _heat_touched;

// Packs y into the top 24 bits and z and x into 20 bits each, so sorting by key orders cells by y,
// then z, then x. A coordinate of -1 becomes 0xFFFFF in its field. Two cells share a key only when
// x or z differ by a multiple of 1048576 or y by one of 16777216.
static uint64_t _heat_key(int32_t x, int32_t y, int32_t z)
{
    return ((uint64_t)(uint32_t)y << 40) ^ ((uint64_t)((uint32_t)z & 0xFFFFFu) << 20) ^ ((uint32_t)x & 0xFFFFFu);
}

// The change callback of a deferred transfer: only a temperature change waits.
static void _heat_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t block_word, float delta,
                            uint32_t flags)
{
    // A change of anything besides temperature is reported at once, since only temperature can
    // wait for the end of the pass.
    if (flags & ~(uint32_t)PHYS_CHANGE_TEMPERATURE) {
        ws_fire_on_change(user, x, y, z, block_word, delta, flags);
        return;
    }
    ws_dimension_t *dim = (ws_dimension_t *)user;
    const uint64_t key = _heat_key(x, y, z);
    // A pile's cell and the one below come up again for every pile there.
    const size_t n = _heat_touched.size();
    // Looks back over the last four entries only, which keeps the check cheap in a long list.
    // Repeats that lie further apart are removed by the sort and unique in ws_heat_defer_end.
    for (size_t i = n > 4 ? n - 4 : 0; i < n; i++)
        if (_heat_touched[i].key == key && _heat_touched[i].dim == dim)
            return;
    _heat_touched.push_back(_heat_touch_t{dim, key, x, y, z});
}

// Pairs nest: each begin needs its own ws_heat_defer_end, and only the outermost end runs the
// follow-ups.
void ws_heat_defer_begin(void)
{
    _heat_defer_depth++;
}

namespace {
// The neighbours a batch of follow-ups wakes in one chunk, one bit a cell:
// setting bits drops the repeats and reading them back sorts the cells.
struct _ws_cells_wake_chunk_t {
    int32_t cx, cy, cz;
    // All zero between batches: _ws_cells_wake_batch clears each word as it reads it, so a reused
    // entry starts without old cells.
    std::vector<uint64_t> bits;
};
} // namespace

static thread_local std::vector<_ws_cells_wake_chunk_t> _ws_cells_wake_chunks;
static thread_local std::vector<uint32_t> _ws_cells_wake_cells;
// Open addressing over the chunks of a batch: slot i holds an index into the
// chunks + 1, 0 for none. A pass over piles in many chunks asks it often.
static thread_local std::vector<uint32_t> _ws_cells_wake_slots;

// Each coordinate is multiplied by its own odd constant, which mixes the high bits best; that is
// why the callers take the slot from bit 40 upwards.
static uint64_t _ws_cells_wake_hash(int32_t cx, int32_t cy, int32_t cz)
{
    return ((uint64_t)(uint32_t)cx * 0x9E3779B97F4A7C15ull) ^ ((uint64_t)(uint32_t)cy * 0xC2B2AE3D27D4EB4Full) ^
           ((uint64_t)(uint32_t)cz * 0x165667B19E3779F9ull);
}

// The batch's entry of the chunk, added when new.
static size_t _ws_cells_wake_chunk(int32_t cx, int32_t cy, int32_t cz, size_t *used)
{
    std::vector<_ws_cells_wake_chunk_t> &chunks = _ws_cells_wake_chunks;
    std::vector<uint32_t> &slots = _ws_cells_wake_slots;
    // Checked before a possible insert. With 64 slots the table grows to 128 once 32 chunks are in
    // use, since 2 * 33 is above 64. A free slot therefore remains and the probing loops end.
    // Sizes start at 64 and double, so size - 1 works as a mask.
    if (slots.size() < 2 * (*used + 1)) {
        // Grown (and refilled) to keep the table at most half full.
        slots.assign(slots.empty() ? 64 : slots.size() * 2, 0);
        for (size_t c = 0; c < *used; c++) {
            size_t at = (size_t)(_ws_cells_wake_hash(chunks[c].cx, chunks[c].cy, chunks[c].cz) >> 40) & (slots.size() - 1);
            while (slots[at])
                at = (at + 1) & (slots.size() - 1);
            slots[at] = (uint32_t)c + 1;
        }
    }
    size_t at = (size_t)(_ws_cells_wake_hash(cx, cy, cz) >> 40) & (slots.size() - 1);
    for (; slots[at]; at = (at + 1) & (slots.size() - 1)) {
        const _ws_cells_wake_chunk_t &c = chunks[slots[at] - 1];
        if (c.cx == cx && c.cy == cy && c.cz == cz)
            return slots[at] - 1;
    }
    // Entries from *used onwards are left from earlier batches; one of those is taken over with
    // its bit storage before a new one is allocated.
    if (*used == chunks.size())
        chunks.push_back(_ws_cells_wake_chunk_t{0, 0, 0, std::vector<uint64_t>(CHUNK_MASK_WORDS)});
    chunks[*used].cx = cx, chunks[*used].cy = cy, chunks[*used].cz = cz;
    slots[at] = (uint32_t)*used + 1;
    return (*used)++;
}

// The neighbour wakes of the follow-ups of count touched cells of one
// dimension: neighbouring piles share most of them, so each neighbour is
// woken once, and each chunk's in one merge of its awake list rather than a
// search per wake. Waking moves no matter, so the same cells hold matter
// whichever order the wakes come in.
static void _ws_cells_wake_batch(ws_dimension_t *dim, const _heat_touch_t *touched, size_t count)
{
    std::vector<_ws_cells_wake_chunk_t> &chunks = _ws_cells_wake_chunks;
    size_t used = 0, last = 0;
    for (size_t i = 0; i < count; i++)
        for (uint32_t f = 0; f < 6; f++) {
            const int32_t nx = touched[i].x + PHYS_NEIGHBOURS[f][0], ny = touched[i].y + PHYS_NEIGHBOURS[f][1],
                          nz = touched[i].z + PHYS_NEIGHBOURS[f][2];
            // A neighbour without matter has nothing to wake, so it takes no bit and may save its
            // chunk an entry.
            if (physics_cell_matterless(dim->store, nx, ny, nz))
                continue;
            const int32_t cx = chunk_coord_of(nx), cy = chunk_coord_of(ny), cz = chunk_coord_of(nz);
            // Consecutive neighbours tend to lie in the same chunk, so the last one is tried
            // before the table. The test against used also covers the first round, when no entry
            // exists yet.
            if (last >= used || chunks[last].cx != cx || chunks[last].cy != cy || chunks[last].cz != cz)
                last = _ws_cells_wake_chunk(cx, cy, cz, &used);
            const uint32_t cell = chunk_cell_index(chunk_local_of(nx), chunk_local_of(ny), chunk_local_of(nz));
            // One bit for each cell: cell 130 is bit 2 of word 2. Setting it again changes
            // nothing, which is how shared neighbours are woken once.
            chunks[last].bits[cell >> 6] |= 1ull << (cell & 63);
        }
    std::vector<uint32_t> &cells = _ws_cells_wake_cells;
    for (size_t c = 0; c < used; c++) {
        _ws_cells_wake_chunk_t &wake = chunks[c];
        cells.clear();
        // Read back and cleared together: a batch sets few of the words.
        for (uint32_t w = 0; w < CHUNK_MASK_WORDS; w++) {
            uint64_t word = wake.bits[w];
            if (!word)
                continue;
            wake.bits[w] = 0;
            // word &= word - 1 drops the lowest set bit, so the cells come out in ascending order,
            // as chunk_dynamics_wake_sorted needs them.
            for (; word; word &= word - 1)
                cells.push_back(w * 64 + (uint32_t)__builtin_ctzll(word));
        }
        chunk_t *chunk = chunk_store_get(dim->store, wake.cx, wake.cy, wake.cz);
        if (chunk)
            chunk_dynamics_wake_sorted(chunk, cells.data(), (uint32_t)cells.size(),
                                       CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
    }
    // The next batch counts its chunks from 0 again, so a slot left filled would point at an entry
    // that no longer stands for that chunk.
    std::fill(_ws_cells_wake_slots.begin(), _ws_cells_wake_slots.end(), 0);
    // A pass over many chunks leaves no large pool behind.
    if (chunks.size() > 16) {
        chunks.resize(16);
        _ws_cells_wake_slots.clear();
    }
}

// Whether some player is in the dimension.
static bool _ws_cells_dim_watched(const ws_dimension_t *dim)
{
    const ws_net_ops_t *net = ws_net_ops();
    ws_player_t *players = nullptr;
    const uint32_t count = net->players_get(g_service.network, &players);
    bool watched = false;
    for (uint32_t i = 0; i < count && !watched; i++)
        watched = players[i].dimension == dim->index;
    mem_free(players);
    return watched;
}

// The follow-up of heat moved into or out of a cell: its neighbours wake,
// the chunk is saved and the players see the new temperature.
void ws_heat_defer_end(void)
{
    // An end without a begin is ignored, and an inner end only lowers the depth.
    if (_heat_defer_depth == 0 || --_heat_defer_depth > 0)
        return;
    std::vector<_heat_touch_t> touched;
    // Taken out of the thread's list before any follow-up runs, so heat deferred from within one
    // would gather in a fresh list and not in the one being walked.
    touched.swap(_heat_touched);
    // Sorted by dimension index and then key, which puts the cells of one dimension side by side
    // for the batches below and equal cells next to each other, as std::unique requires.
    std::sort(touched.begin(), touched.end(), [](const _heat_touch_t &a, const _heat_touch_t &b) {
        return a.dim != b.dim ? a.dim->index < b.dim->index : a.key < b.key;
    });
    touched.erase(std::unique(touched.begin(), touched.end(),
                              [](const _heat_touch_t &a, const _heat_touch_t &b) {
                                  return a.dim == b.dim && a.key == b.key;
                              }),
                  touched.end());
    for (size_t i = 0; i < touched.size();) {
        size_t j = i;
        while (j < touched.size() && touched[j].dim == touched[i].dim)
            j++;
        ws_dimension_t *dim = touched[i].dim;
        _ws_cells_wake_batch(dim, &touched[i], j - i);
        // Asked once a batch: with nobody in the dimension no cell's
        // temperature needs reading for an update.
        const bool watched = _ws_cells_dim_watched(dim);
        for (size_t k = i; k < j; k++) {
            const _heat_touch_t &t = touched[k];
            // The same steps as in ws_edit_propagate_ex, without the neighbour wakes, already done
            // by the batch, and without dropping piles, since the cell's matter did not change.
            physics_cell_wet_spread(dim->store, &dim->params, t.x, t.y, t.z, ws_fire_on_change, dim);
            physics_wall_changed(dim->store, &dim->params, t.x, t.y, t.z);
            ws_dim_dirty_mark(dim, t.x, t.y, t.z);
            if (watched)
                ws_broadcast_block_update(dim, t.x, t.y, t.z, ws_cell_temperature_delta(dim, t.x, t.y, t.z));
        }
        i = j;
    }
    touched.clear();
    // Gives the emptied vector back so its memory serves the next pass, unless follow-ups have put
    // new entries in the thread's list, which must not be lost.
    if (_heat_touched.empty())
        _heat_touched.swap(touched);
}

static float _heat_add_in(ws_dimension_t *dim, const physics_params_t *column, int32_t x, int32_t y, int32_t z,
                          float joules, float limit, const phys_heat_known_t *known);

float ws_heat_add_with_locked(ws_dimension_t *dim, const physics_params_t *column, int32_t x, int32_t y, int32_t z,
                              float joules, float limit)
{
    return _heat_add_in(dim, column, x, y, z, joules, limit, nullptr);
}

// known is used only while a deferral is open. Outside one the call does the same as
// ws_heat_add_with_locked.
float ws_heat_add_known_locked(ws_dimension_t *dim, const physics_params_t *column, int32_t x, int32_t y, int32_t z,
                               float joules, float limit, const phys_heat_known_t *known)
{
    return _heat_add_in(dim, column, x, y, z, joules, limit, known);
}

static float _heat_add_in(ws_dimension_t *dim, const physics_params_t *column, int32_t x, int32_t y, int32_t z,
                          float joules, float limit, const phys_heat_known_t *known)
{
    if (!dim || !dim->store || !column)
        return 0.0f;
    const physics_params_t &params = *column;
    // Deferred, the follow-up wakes the neighbours (motion and heat) once.
    // A deferred add changes only the cell's temperature and latent bank,
    // never its matter, and reports the cell through _heat_on_change itself
    // whenever it takes heat, so the cell's follow-up is already queued.
    if (_heat_defer_depth > 0) {
        return known ? physics_cell_heat_add_known(dim->store, &params, x, y, z, joules, limit, known,
                                                   _heat_on_change, dim)
                     : physics_cell_heat_add_unwoken(dim->store, &params, x, y, z, joules, limit, _heat_on_change,
                                                     dim);
    }
    // Kept from before the add, to tell afterwards whether the heat changed the block word.
    const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
    const float taken = physics_cell_heat_add(dim->store, &params, x, y, z, joules, limit, ws_fire_on_change, dim);
    // Only exactly 0 skips the follow-up; a negative amount is heat drawn out and needs it as
    // well.
    if (taken == 0.0f)
        return 0.0f;
    // Heat alone leaves the cell's matter as it was, and with it whether it
    // holds the piles above; when the matter changed, those it no longer
    // holds fall.
    const bool same = chunk_store_block_get(dim->store, x, y, z) == word;
    ws_edit_propagate_ex(dim, x, y, z, !same);
    ws_dim_dirty_mark(dim, x, y, z);
    ws_broadcast_block_update(dim, x, y, z, ws_cell_temperature_delta(dim, x, y, z));
    return taken;
}

// ---- physics callbacks ----

void ws_physics_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t block_word, float delta,
                          uint32_t kind)
{
    (void)block_word;
    ws_dimension_t *dim = (ws_dimension_t *)user;
    if (!dim)
        return;
    // When the list cannot take the cell, its update is sent straight away rather than lost.
    // Otherwise it waits for ws_bcast_flush.
    if (!ws_ivec_append(&dim->changed_cells, ws_ivec3_t{x, y, z}))
        ws_broadcast_block_update(dim, x, y, z, delta);
    ws_dim_phys_dirty_mark(dim, ws_ivec3_t{chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)});
    // Bit 0 marks a change that may let go of what lies on the cell and may alter its members;
    // other kinds skip both.
    if (kind & 1u) {
        ws_items_drop_above(dim, x, y, z);
        _ws_members_sync(dim, x, y, z);
    }
}

static bool _ws_carries_vapour(const ws_vent_context_t *context, uint16_t block)
{
    if (!context->definition || context->index > 63)
        return false;
    dimension_vapour_t vapour{};
    // The dimension names its vapour by a tag, so a block counts when it carries that tag; without
    // a tag name nothing does.
    return dimension_vapour_get(context->definition, &vapour) && vapour.matter && vapour.matter[0] &&
           blocks_def_has_tag(block, vapour.matter);
}

void ws_physics_on_vent(void *user, uint16_t species, uint16_t units, int32_t x, int32_t y, int32_t z)
{
    (void)y;
    const ws_vent_context_t *context = (const ws_vent_context_t *)user;
    if (!context || species == 0 || !blocks_def_by_id(species))
        return;
    // An x of INT32_MIN stands for a vent without a place. No column can then be credited with
    // vapour, but the pollution and greenhouse shares below still count.
    if (x != INT32_MIN && _ws_carries_vapour(context, species))
        weather_vapour_add(context->index, x, z, physics_matter_mass(species, 1, (float)units));
    // 16 units fill a cell, and the context's rates are per full cell. 8 units at a pollution rate
    // of 2 with a block multiplier of 3 add 2 * 0.5 * 3 = 3.
    const float cells = (float)units / 16.0f;
    const block_def_t *def = blocks_def_by_id(species);
    const float pollution = blocks_def_has_tag(species, "base:pollution")
                                ? context->pollution * cells * (def ? def->pollution_multiplier : 1.0f)
                                : 0.0f;
    const float greenhouse = blocks_def_has_tag(species, "base:greenhouse_gas") ? context->greenhouse * cells : 0.0f;
    if (pollution != 0.0f || greenhouse != 0.0f)
        climate_atmosphere_add(context->index, pollution, greenhouse);
}

void ws_physics_on_exchange(void *user, uint16_t matter, uint8_t phase, int32_t units, int32_t x, int32_t y,
                            int32_t z)
{
    (void)y;
    const ws_vent_context_t *context = (const ws_vent_context_t *)user;
    if (!context || matter == 0 || units == 0 || !_ws_carries_vapour(context, matter))
        return;
    // The mass is worked out from the size of the amount and the sign put back below, so negative
    // units take vapour out of the column. Widening to 64 bits first lets even INT32_MIN be
    // negated without overflow.
    const float mass = physics_matter_mass(matter, phase, (float)std::llabs((int64_t)units));
    weather_vapour_add(context->index, x, z, units < 0 ? -mass : mass);
}

void ws_physics_on_action_item(void *user, const char *item, uint32_t count, int32_t x, int32_t y, int32_t z,
                               int32_t cap, int32_t exact, int32_t hang_face)
{
    const ws_vent_context_t *context = (const ws_vent_context_t *)user;
    if (!context || !item || count == 0)
        return;
    const uint16_t id = items_id_get(item);
    if (id == 0)
        return;
    // The item is only queued here, for the edit queue to place later. An unknown item, a count of
    // 0 or a command that cannot be had means no item and no report.
    ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_ITEM_PLACE, context->index);
    if (!cmd)
        return;
    cmd->god_mode = 1;
    cmd->cell[0] = x, cmd->cell[1] = y, cmd->cell[2] = z;
    cmd->item = id;
    cmd->count = count;
    cmd->cap = cap > 0 ? (uint32_t)cap : 0;
    cmd->exact = exact ? 1 : 0;
    // Faces run from 0 to 5; any other value is stored as 255, for no face.
    cmd->hang_face = hang_face >= 0 && hang_face < 6 ? (uint8_t)hang_face : 255;
    ws_edit_push(cmd, true);
}

// ---- change broadcast ----

static bool _ws_cell_chunk_less(const ws_ivec3_t &a, const ws_ivec3_t &b)
{
    // The chunk comes first and the cell second, so each chunk's cells form one run and repeats of
    // a cell end up adjacent; _ws_bcast_dim relies on both. A chunk is 64 cells wide, and the
    // shift rounds down: x = -1 lies in chunk -1, not 0.
    const int32_t ka[6] = {a.x >> 6, a.y >> 6, a.z >> 6, a.x, a.y, a.z};
    const int32_t kb[6] = {b.x >> 6, b.y >> 6, b.z >> 6, b.x, b.y, b.z};
    return std::lexicographical_compare(ka, ka + 6, kb, kb + 6);
}

static void _ws_batch_send(const std::vector<const ws_player_t *> &to, uint8_t *batch, uint32_t size, uint16_t count)
{
    // The count is known only after the cells are packed, so the header goes last into the two
    // bytes left free at the front.
    net_buffer_t header = net_buffer_writer(batch, 2);
    packet_block_update_batch_header_write(&header, count);
    for (const ws_player_t *p : to)
        ws_net_ops()->send_reliable(g_service.network, p->uuid, PACKET_BLOCK_UPDATE_BATCH, batch, size);
}

static void _ws_bcast_dim(ws_dimension_t *dim, const ws_player_t *players, uint32_t count)
{
    ws_ivec3_t *cells = dim->changed_cells.data;
    std::sort(cells, cells + dim->changed_cells.count, _ws_cell_chunk_less);
    // Static, so all calls share this one buffer and two flushes must not run at the same time.
    static uint8_t batch[2 + WS_BCAST_BATCH * WS_BLOCK_UPDATE_MAX];
    std::vector<const ws_player_t *> to;
    uint64_t i = 0;
    while (i < dim->changed_cells.count) {
        const int32_t cx = cells[i].x >> 6, cy = cells[i].y >> 6, cz = cells[i].z >> 6;
        uint64_t end = i;
        while (end < dim->changed_cells.count && (cells[end].x >> 6) == cx && (cells[end].y >> 6) == cy &&
               (cells[end].z >> 6) == cz)
            end++;
        // Rebuilt for each chunk with the players of this dimension at most WS_BCAST_REACH chunks
        // away on each axis. It holds pointers into the caller's array, which must stay in place
        // until the sends are done.
        to.clear();
        for (uint32_t p = 0; p < count; p++)
            if (players[p].dimension == dim->index &&
                std::llabs((int64_t)ws_chunk_of_d(players[p].x) - cx) <= WS_BCAST_REACH &&
                std::llabs((int64_t)ws_chunk_of_d(players[p].y) - cy) <= WS_BCAST_REACH &&
                std::llabs((int64_t)ws_chunk_of_d(players[p].z) - cz) <= WS_BCAST_REACH)
                to.push_back(&players[p]);
        // With nobody near or the chunk not loaded, the run is skipped and its changes are
        // dropped, not kept for a later flush.
        if (!to.empty() && chunk_store_get(dim->store, cx, cy, cz)) {
            uint32_t size = 2;
            uint16_t packed = 0;
            for (uint64_t k = i; k < end; k++) {
                // A cell that changed several times since the last flush is sent once; the update
                // is packed now, so it carries the latest state.
                if (k > i && cells[k].x == cells[k - 1].x && cells[k].y == cells[k - 1].y &&
                    cells[k].z == cells[k - 1].z)
                    continue;
                uint32_t n = ws_block_update_bytes(dim, cells[k].x, cells[k].y, cells[k].z,
                                                   ws_cell_temperature_delta(dim, cells[k].x, cells[k].y, cells[k].z),
                                                   batch + size);
                // size stays where it was, so the next cell is written over whatever a failed
                // write left behind.
                if (n == 0)
                    continue;
                size += n;
                // A full batch goes out at once and the buffer starts again behind the header, so
                // no more than WS_BCAST_BATCH updates are ever in it.
                if (++packed == WS_BCAST_BATCH) {
                    _ws_batch_send(to, batch, size, packed);
                    size = 2;
                    packed = 0;
                }
            }
            if (packed > 0)
                _ws_batch_send(to, batch, size, packed);
        }
        i = end;
    }
    // Only the count is reset; the allocation stays for the next interval.
    dim->changed_cells.count = 0;
}

void ws_bcast_flush(const ws_player_t *players, uint32_t count, uint64_t now)
{
    // Until the interval has passed the changes stay in changed_cells and go on gathering. One
    // timestamp serves all dimensions, so they flush together.
    if (now - g_service.last_broadcast < WS_BCAST_MS)
        return;
    g_service.last_broadcast = now;
    for (uint64_t d = 0; d < g_service.dimension_count; d++)
        if (g_service.dimensions[d].changed_cells.count > 0)
            _ws_bcast_dim(&g_service.dimensions[d], players, count);
}
