// Item and player-slot heat: the shared stack step against the cells a stack
// touches, the item pass of a dimension and the player pass over the
// inventories, and the melting or burning of hot ground stacks.
#include "server/world/ws_heat_items.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "content/blocks.h"
#include "content/block_entities.h"
#include "content/blocks_parse.h"
#include "content/item_state.h"
#include "content/items.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "physics/phys_actions.h"
#include "physics/phys_field.h"
#include "physics/phys_fire.h"
#include "physics/phys_heat.h"
#include "physics/phys_temp.h"
#include "server/program/inventory.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_items.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_use.h"
#include "world/block_edit.h"
#include "world/chunk_cells.h"
#include "world/chunk_entities.h"
#include "world/chunk_layers.h"

namespace {
// The parameters of the last column asked: the piles of a cell, and the
// cells of a column, come one after another in a pass.
struct _column_t {
    bool have = false;
    int32_t x = 0, z = 0;
    physics_params_t params;
    // The cells the last stack touched, as the contact step reads them:
    // heat moved into them leaves their matter, so the next stack in the
    // same cell reads only their temperatures. Forgotten when a stack lands.
    bool cells_have = false;
    bool cells_below = false;
    float cells_ambient = 0.0f;
    phys_contact_cell_t cell, below;
    // Their entries' deltas as the last stack's transfers left them.
    bool cell_entry = false, below_entry = false;
    float cell_raw = 0.0f, below_raw = 0.0f;
};
} // namespace

static const physics_params_t *_column_params(ws_dimension_t *dim, _column_t *column, int32_t x, int32_t z)
{
    if (!column->have || column->x != x || column->z != z) {
        ws_dim_params_at(dim, x, z, &column->params);
        column->have = true, column->x = x, column->z = z;
    }
    return &column->params;
}

// Whether the last stack lay in the cell, so its contact cells and their
// deltas are known.
static bool _column_cells_same(const _column_t *column, int32_t x, int32_t y, int32_t z, bool on_ground)
{
    return column->cells_have && column->cells_below == on_ground && column->cell.x == x && column->cell.y == y &&
           column->cell.z == z;
}

// A cell's entry: whether it has one, and its delta as stored.
static bool _cell_entry(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float *raw)
{
    chunk_dynamics_t dynamics;
    if (!chunk_store_dynamics_get(dim->store, x, y, z, &dynamics))
        return false;
    *raw = dynamics.delta;
    return true;
}

static bool _stack_heat_step(ws_dimension_t *dim, _column_t *column, int32_t x, int32_t y, int32_t z, bool on_ground,
                             bool burning, const item_def_t *def, uint32_t count, float *temperature, float dt,
                             float *out_temperature, uint16_t *out_strata, bool *out_visible);
static bool _heat_items_may_land(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const item_def_t *def,
                                 uint32_t count, float w, uint16_t *out_strata, bool *out_burns);

// ---- container slots and ground piles ----

#define _CONTAINER_SLOTS_MAX 64u

// One container's slots against its cell.
// The container hands out its own slot states, so the step writes the
// temperature in place.
static void _container_heat(ws_dimension_t *dim, chunk_t *chunk, uint32_t cell, const block_entity_type_t *type,
                            uint32_t awake, float dt)
{
    const int32_t x = chunk->x * CHUNK_SIZE + (int32_t)chunk_cell_x(cell);
    const int32_t y = chunk->y * CHUNK_SIZE + (int32_t)chunk_cell_y(cell);
    const int32_t z = chunk->z * CHUNK_SIZE + (int32_t)chunk_cell_z(cell);
    bool visible = false;
    for (uint16_t s = 0; s < _CONTAINER_SLOTS_MAX; s++) {
        // The exchange touches cells; the entity is looked up again each time.
        block_entity_t *e = chunk_block_entity_get(chunk, cell);
        if (!e || !e->payload)
            break;
        const char *item = nullptr;
        uint32_t count = 0;
        const item_state_t *state = nullptr;
        if (!type->ops.slot_get(type, e->payload, s, &item, &count, &state, nullptr))
            break;
        if (!item || count == 0 || !state || (awake == 0 && !(state->temperature > 0.0f)))
            continue;
        float *temperature = &const_cast<item_state_t *>(state)->temperature;
        float w = 0.0f;
        uint16_t strata = 0;
        bool seen = false;
        if (ws_stack_heat_step(dim, x, y, z, false, false, items_def_get(item), count, temperature, dt, &w, &strata,
                               &seen))
            visible |= seen;
    }
    visible |= ws_container_fire_pass(dim, chunk, cell, type, dt);
    if (visible) {
        chunk_block_entity_touch(chunk, cell);
        ws_block_entity_changed(dim, x, y, z);
    }
}

static void _containers_heat(ws_dimension_t *dim, float dt)
{
    int32_t *positions = nullptr;
    const uint32_t count = chunk_store_loaded_positions(dim->store, &positions);
    std::vector<uint32_t> cells;
    for (uint32_t c = 0; c < count; c++) {
        chunk_t *chunk = chunk_store_get(dim->store, positions[c * 3], positions[c * 3 + 1], positions[c * 3 + 2]);
        if (!chunk || chunk_block_entity_count(chunk) == 0)
            continue;
        const uint32_t awake = chunk_dynamics_tier_count(chunk, CHUNK_TIER_HEAT);
        cells.clear();
        for (uint32_t n = 0; n < chunk_block_entity_count(chunk); n++) {
            const block_entity_t *e = chunk_block_entity_at(chunk, n);
            const block_entity_type_t *type = e && e->payload ? block_entity_type_by_id(e->type_id) : nullptr;
            if (type && type->name && type->ops.slot_get && strcmp(type->name, "base:container") == 0)
                cells.push_back(e->cell);
        }
        for (uint32_t cell : cells) {
            const block_entity_t *e = chunk_block_entity_get(chunk, cell);
            const block_entity_type_t *type = e ? block_entity_type_by_id(e->type_id) : nullptr;
            if (type)
                _container_heat(dim, chunk, cell, type, awake, dt);
        }
    }
    mem_free(positions);
}

static_assert(CHUNK_SIZE == 64, "the chunk key below shifts by 6");

// Ground piles in resident chunks: a tracked stack or one in a chunk with
// thermal activity takes part; a hot one may melt or catch fire in its cell.
static void _items_ground_heat(ws_dimension_t *dim, float dt)
{
    ws_items_dim_t *it = dim->items;
    const chunk_t *chunk = nullptr;
    bool have_chunk = false;
    int32_t ccx = 0, ccy = 0, ccz = 0;
    _column_t column;
    for (uint64_t i = 0; it && i < it->count;) {
        ws_item_t *p = &it->piles[i];
        const int32_t cx = p->x >> 6, cy = p->y >> 6, cz = p->z >> 6;
        if (!have_chunk || cx != ccx || cy != ccy || cz != ccz) {
            chunk = ws_machine_chunk_at(dim, p->x, p->y, p->z);
            have_chunk = true, ccx = cx, ccy = cy, ccz = cz;
        }
        i++;
        if (!chunk || (!(p->state.temperature > 0.0f) && chunk_dynamics_tier_count(chunk, CHUNK_TIER_HEAT) == 0))
            continue;
        const item_def_t *def = items_def_by_id(p->item);
        // Whether the cell burns matters only to a stack at ambient.
        const bool burning = !(p->state.temperature > 0.0f) && phys_cell_burn_def(dim->store, p->x, p->y, p->z) != 0;
        const float before = p->state.temperature;
        float w = 0.0f;
        uint16_t strata = 0;
        bool visible = false;
        if (!_stack_heat_step(dim, &column, p->x, p->y, p->z, true, burning, def, p->count, &p->state.temperature, dt,
                              &w, &strata, &visible))
            continue;
        if (p->state.temperature != before)
            it->changed = 1;
        if (visible)
            ws_item_spawn_broadcast(dim, p);
        uint16_t lands_as = 0;
        bool lands_burning = false;
        if (!_heat_items_may_land(dim, p->x, p->y, p->z, def, p->count, w, &lands_as, &lands_burning))
            continue;
        // A landing changes the cell's matter.
        column.cells_have = false;
        // The pour may move piles about, so the pile is held by its id and a
        // copy of its state.
        const uint32_t id = p->id;
        const int32_t x = p->x, y = p->y, z = p->z;
        const uint32_t count = p->count;
        item_state_t state{};
        item_state_copy(&state, &p->state);
        const uint32_t used = ws_item_heat_land_locked(dim, x, y, z, def ? def->id : nullptr, def, count, &state, w);
        item_state_free(&state);
        if (used == 0)
            continue;
        it->changed = 1;
        ws_item_t *left = ws_item_find(dim, id);
        if (left && used < left->count) {
            left->count -= used;
            ws_item_spawn_broadcast(dim, left);
        } else if (left) {
            const uint64_t j = (uint64_t)(left - it->piles);
            ws_item_entity_drop(dim, j);
            ws_item_despawn_broadcast(id);
            // The last pile took this one's place.
            if (j < i)
                i = j;
        }
        have_chunk = false;
    }
}

static uint64_t _players_last_ms;
static player_slot_view_t _rows[PLAYERS_INVENTORY_ROWS_MAX];

// The cadence both passes keep: dt in seconds, or 0 when not due.
static float _cadence(uint64_t *last, uint64_t now)
{
    if (*last != 0 && now - *last < WS_HEAT_PASS_MS)
        return 0.0f;
    const float dt = *last == 0 ? 1.0f : std::fmin((float)(now - *last) / 1000.0f, WS_HEAT_STEP_MAX_S);
    *last = now;
    return dt;
}

static uint16_t _heat_items_strata_of(const item_def_t *def);

namespace {
// The stratum of an item, kept for the bracketed pass that asked: its names
// are looked up in the registries, and a pass asks it for every stack.
struct _heat_items_strata_slot_t {
    uint32_t pass;
    const item_def_t *def;
    uint16_t strata;
};
} // namespace

static thread_local _heat_items_strata_slot_t _heat_items_strata_kept[64];

uint16_t ws_item_strata_def(const item_def_t *def)
{
    const uint32_t pass = phys_heat_pass_serial();
    if (!def || pass == 0)
        return _heat_items_strata_of(def);
    _heat_items_strata_slot_t &slot = _heat_items_strata_kept[((uintptr_t)def >> 4) % 64];
    if (slot.pass != pass || slot.def != def)
        slot = _heat_items_strata_slot_t{pass, def, _heat_items_strata_of(def)};
    return slot.strata;
}

static uint16_t _heat_items_strata_of(const item_def_t *def)
{
    if (!def)
        return 0;
    const char *name = def->block && def->block[0] ? def->block : def->material;
    if (!name || !name[0])
        return 0;
    const uint16_t id = blocks_id_get(name);
    const block_def_t *block = id ? blocks_def_by_id(id) : nullptr;
    if (!block)
        return 0;
    if (block->kind == BLOCK_KIND_STRATA)
        return id;
    const uint16_t from = block->material && block->material[0] ? blocks_id_get(block->material) : 0;
    const block_def_t *made = from ? blocks_def_by_id(from) : nullptr;
    return made && made->kind == BLOCK_KIND_STRATA ? from : 0;
}

bool ws_stack_heat_step(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, bool on_ground, bool burning,
                        const item_def_t *def, uint32_t count, float *temperature, float dt, float *out_temperature,
                        uint16_t *out_strata, bool *out_visible)
{
    _column_t column;
    return _stack_heat_step(dim, &column, x, y, z, on_ground, burning, def, count, temperature, dt, out_temperature,
                            out_strata, out_visible);
}

static bool _stack_heat_step(ws_dimension_t *dim, _column_t *column, int32_t x, int32_t y, int32_t z, bool on_ground,
                             bool burning, const item_def_t *def, uint32_t count, float *temperature, float dt,
                             float *out_temperature, uint16_t *out_strata, bool *out_visible)
{
    *out_visible = false;
    const float t0 = *temperature;
    const bool same = _column_cells_same(column, x, y, z, on_ground);
    float raw = same ? column->cell_raw : 0.0f, raw_below = same ? column->below_raw : 0.0f;
    const bool entry = same ? column->cell_entry : _cell_entry(dim, x, y, z, &raw);
    const bool entry_below = !on_ground ? false : same ? column->below_entry : _cell_entry(dim, x, y - 1, z, &raw_below);
    const bool warm = (entry && std::fabs(raw) >= 1.0f) || (entry_below && std::fabs(raw_below) >= 1.0f);
    if (!burning && !(t0 > 0.0f) && !warm)
        return false;
    const uint16_t strata = ws_item_strata_def(def);
    if (!def || !strata || !blocks_def_by_id(strata))
        return false;
    // The contacts are this cell and the one below: one column's parameters.
    const physics_params_t &params = *_column_params(dim, column, x, z);
    if (!same) {
        physics_contact_cell_read(dim->store, &params, x, y, z, &column->cell);
        if (on_ground)
            physics_contact_cell_read(dim->store, &params, x, y - 1, z, &column->below);
        column->cells_ambient = physics_ambient_at(dim->store, &params, x, y, z, nullptr, nullptr);
        column->cells_have = true, column->cells_below = on_ground;
    }
    column->cell_entry = entry, column->cell_raw = raw;
    column->below_entry = entry_below, column->below_raw = raw_below;
    const float ambient = column->cells_ambient;
    const float per_layer = def->units_per_layer ? (float)def->units_per_layer : 1.0f;
    const float layers = (float)count / per_layer;
    const float v = physics_run_heat_capacity(strata, 0, 16.0f) * layers;
    float w = t0 > 0.0f ? t0 : ambient;
    const float u = w;
    if (v > 0.0f) {
        phys_body_contact_t contacts[2];
        const float delta = entry && std::isfinite(raw) ? raw : 0.0f;
        const float delta_below = entry_below && std::isfinite(raw_below) ? raw_below : 0.0f;
        const uint32_t n = physics_body_contacts_read(&params, &column->cell, delta,
                                                      on_ground ? &column->below : nullptr, delta_below, strata, w,
                                                      layers, contacts);
        for (uint32_t i = 0; i < n && i < 2; i++) {
            // The contacts are two cells, and heat moved into one leaves the
            // other as the contacts read it.
            const phys_body_contact_t &c = contacts[i];
            const float capacity = c.capacity;
            if (!(capacity > 0.0f))
                continue;
            const float reduced = v * capacity / (capacity + v);
            const float g = c.temperature;
            const float k = reduced * (w - g) * (1.0f - std::exp(-c.conductance * dt / reduced));
            if (!(std::fabs(k) >= 1.0f))
                continue;
            const bool here = c.y == y;
            float after = here ? column->cell_raw : column->below_raw;
            const phys_heat_known_t known{capacity, c.ambient, &after};
            const float taken = ws_heat_add_known_locked(dim, &params, c.x, c.y, c.z, k, w, &known);
            if (after != (here ? column->cell_raw : column->below_raw) || taken != 0.0f) {
                (here ? column->cell_entry : column->below_entry) = true;
                (here ? column->cell_raw : column->below_raw) = after;
            }
            w -= taken / v;
        }
    }
    const float off = std::fabs(w - ambient);
    const float stored = off < 1.0f && off <= std::fabs(u - ambient) ? 0.0f : w;
    if (stored != t0) {
        if ((stored == 0.0f) != (t0 == 0.0f))
            *out_visible = true;
        else
            *out_visible = std::floor(stored / 5.0f) != std::floor(t0 / 5.0f);
        *temperature = stored;
    }
    *out_temperature = w;
    *out_strata = strata;
    return true;
}

// ---- ground stacks ----

// Whether a stack at w is hot enough to melt or burn into its cell, read
// without changing anything; a pass asks it of every pile before copying one.
static bool _heat_items_may_land(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const item_def_t *def,
                                 uint32_t count, float w, uint16_t *out_strata, bool *out_burns)
{
    const uint16_t strata = ws_item_strata_def(def);
    const block_def_t *sdef = strata ? blocks_def_by_id(strata) : nullptr;
    if (!dim || !sdef || !ws_machine_chunk_at(dim, x, y, z))
        return false;
    if (blocks_sim_flags_dirty())
        blocks_sim_flags_rebuild();
    const bool burns = (blocks_sim_flags(strata) & BLOCK_SIM_CAN_BURN) != 0;
    if (!burns && !(sdef->melting_point > 0.0f && w >= sdef->melting_point))
        return false;
    if (burns && phys_cell_burn_def(dim->store, x, y, z) == 0 &&
        !(sdef->fire.ignite_temperature > 0.0f && w >= sdef->fire.ignite_temperature))
        return false;
    const uint32_t per_layer = def->units_per_layer ? def->units_per_layer : 1u;
    if (count / per_layer == 0)
        return false;
    *out_strata = strata;
    *out_burns = burns;
    return true;
}

uint32_t ws_item_heat_land_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, const char *item_id,
                                  const item_def_t *def, uint32_t count, const item_state_t *state, float w)
{
    uint16_t strata = 0;
    bool burns = false;
    if (!_heat_items_may_land(dim, x, y, z, def, count, w, &strata, &burns))
        return 0;
    const block_def_t *sdef = blocks_def_by_id(strata);
    const uint32_t per_layer = def->units_per_layer ? def->units_per_layer : 1u;
    const uint32_t layers = count / per_layer;
    const uint16_t amount = (uint16_t)(16u * layers < 256u ? 16u * layers : 256u);
    float ambient = 0.0f, pressure = 0.0f;
    physics_ambient_at(dim->store, &dim->params, x, y, z, &ambient, &pressure);
    uint8_t phase = 0;
    const uint16_t block = burns ? strata : physics_place_resolve(strata, x, y, z, w, pressure, &phase);
    if (burns)
        phase = 0;
    const uint8_t medium_phase =
        dim->medium ? physics_phase_for(blocks_def_by_id(dim->medium), ambient, pressure) : 0;
    uint16_t placed = 0;
    const block_edit_result_t result =
        block_edit_fill_add(dim->store, x, y, z, block, phase, amount, &placed, dim->medium, medium_phase);
    if (!result.ok)
        return 0;
    ws_edit_displaced(dim, &result);
    if (placed == 0)
        return 0;
    const uint32_t whole = per_layer * (uint32_t)(placed / 16u);
    const uint32_t used = count < whole ? count : whole;
    logger_log(LOG_DEBUG, WS_TAG, "Item '%s' x%u %s at (%d,%d,%d), %.0f K: %u fill unit(s) of %s",
               item_id ? item_id : "?", used, burns ? "caught fire" : "landed to melt", x, y, z, w, (unsigned)placed,
               sdef->id ? sdef->id : "?");
    ws_settled_seeded(dim, x, y, z, physics_run_heat_capacity(block, 0, (float)placed), w);
    if (state && state->paint) {
        const uint64_t word = chunk_store_block_get(dim->store, x, y, z);
        const uint64_t painted = (word & ~((uint64_t)0x1fff << BLOCK_WORD_PAINT_SHIFT)) |
                                 ((uint64_t)(state->paint & 0x1fff) << BLOCK_WORD_PAINT_SHIFT);
        chunk_store_block_set(dim->store, x, y, z, painted);
    }
    if (state)
        ws_placed_state(dim, x, y, z, block, state, used);
    if (burns && physics_cell_ignite(dim->store, &dim->params, x, y, z, strata, ws_fire_on_change, dim))
        ws_edit_propagate(dim, x, y, z);
    return used;
}

// ---- the passes ----

// A pass reads the same few matters and cell kinds thousands of times: within
// a physics pass bracket their values are kept on this thread. Returns whether
// this call opened the bracket (an enclosing pass keeps its own).
static bool _heat_items_bracket_begin(void)
{
    if (phys_heat_pass_serial() != 0)
        return false;
    phys_heat_pass_begin();
    return true;
}

static void _heat_items_bracket_end(bool opened)
{
    if (opened)
        phys_heat_pass_end();
}

void ws_items_heat_pass(ws_dimension_t *dim, uint64_t now_ms)
{
    if (!dim)
        return;
    const float dt = _cadence(&dim->items_heat_ms, now_ms);
    if (dt <= 0.0f)
        return;
    // Piles share cells: each touched cell follows up once, after the pass.
    ws_heat_defer_begin();
    const bool bracket = _heat_items_bracket_begin();
    _containers_heat(dim, dt);
    _items_ground_heat(dim, dt);
    _heat_items_bracket_end(bracket);
    ws_heat_defer_end();
}

void ws_players_heat_reset(void)
{
    _players_last_ms = 0;
}

void ws_players_heat_pass(const ws_player_t *players, uint32_t count, uint64_t now_ms)
{
    const float dt = _cadence(&_players_last_ms, now_ms);
    if (dt <= 0.0f || !players)
        return;
    ws_heat_defer_begin();
    const bool bracket = _heat_items_bracket_begin();
    for (uint32_t p = 0; p < count; p++) {
        const ws_player_t &player = players[p];
        ws_dimension_t *dim = ws_dim_get(player.dimension);
        if (!dim)
            continue;
        const int32_t x = (int32_t)std::floor(player.x), y = (int32_t)std::floor(player.y + 1.0),
                      z = (int32_t)std::floor(player.z);
        const chunk_t *chunk = ws_machine_chunk_at(dim, x, y, z);
        if (!chunk)
            continue;
        const uint32_t awake = chunk_dynamics_tier_count(chunk, CHUNK_TIER_HEAT);
        const uint32_t rows = players_inventory_get(player.uuid, _rows, PLAYERS_INVENTORY_ROWS_MAX);
        bool visible = false;
        for (uint32_t r = 0; r < rows && r < PLAYERS_INVENTORY_ROWS_MAX; r++) {
            player_slot_view_t &row = _rows[r];
            // A worn container's contents travel in its payload, not as a stack.
            if (row.has_payload || row.count == 0 || (awake == 0 && !(row.state.temperature > 0.0f)))
                continue;
            const item_def_t *def = items_def_get(row.item);
            const float before = row.state.temperature;
            float stored = before, w = 0.0f;
            uint16_t strata = 0;
            bool seen = false;
            if (!ws_stack_heat_step(dim, x, y, z, false, false, def, row.count, &stored, dt, &w, &strata, &seen))
                continue;
            if (stored != before &&
                players_slot_temperature_set(player.uuid, row.slot, row.item, row.count, before, stored))
                visible |= seen;
        }
        for (uint32_t r = 0; r < rows && r < PLAYERS_INVENTORY_ROWS_MAX; r++)
            item_state_free(&_rows[r].state);
        if (visible)
            server_inventory_send(player.uuid);
    }
    _heat_items_bracket_end(bracket);
    ws_heat_defer_end();
}
