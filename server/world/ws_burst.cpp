// Bursts and explosions: the burst record the sources queue, the blast walk
// over the open cells around the wall, the walls it cracks and breaks, the
// items it throws and the players it pushes, the heat it leaves, its report
// and sound; crack growth, the wall load readout and the sound broadcast.
// Bursts run in the edit drain on the simulation thread, edit lock held.
#include "server/world/ws_burst.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/items.h"
#include "content/statuses.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_world.h"
#include "physics/phys_heat.h"
#include "physics/phys_status.h"
#include "physics/phys_temp.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_use.h"
#include "server/world/ws_items.h"
#include "world/chunk_cells.h"

// The edge length cubed gives a byte for each offset the walk can reach, so a larger reach costs
// memory and clearing time by its cube.
#define _BURST_CELLS (WS_BURST_SIDE * WS_BURST_SIDE * WS_BURST_SIDE)
#define _BURST_DESC_MAX 384u
#define _BURST_PLAYER_KG 80.0f
#define _BURST_SPEED_MAX 40.0f
#define _PI 3.14159265358979323846

// Down, up, -x, +x, -z, +z.
static const int32_t _STEPS[6][3] = {{0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};

// ---- working state ----

// One burst at a time: the drain applies them in turn on one thread.
struct _blast_t {
    // It outlives the walk: the throwing of items and players tests it afterwards to learn whom
    // the blast reached.
    std::vector<uint8_t> visited; // a byte per cell of the cube: cheaper to test than bits
    std::vector<int32_t> queue;   // cube indices
    int32_t breaks[WS_BURST_BREAKS_MAX][3];
    uint32_t break_count;
};
// The vectors are kept between bursts so that their storage is reused. The contents belong to the
// last walk, and a second thread or a nested burst would overwrite them.
static _blast_t _blast;
// 0 until the first burst that dispatches its event registers the type; the id is reused from then
// on.
static uint32_t _burst_event;

// Each offset must lie within -WS_BURST_REACH..WS_BURST_REACH; it is shifted to start at 0 and
// packed with z running fastest, then y, then x. The walk unpacks in the same order, so the two
// must change together.
static inline int32_t _cube_index(int32_t dx, int32_t dy, int32_t dz)
{
    return ((dx + WS_BURST_REACH) * WS_BURST_SIDE + (dy + WS_BURST_REACH)) * WS_BURST_SIDE + (dz + WS_BURST_REACH);
}

// Null for block 0, an unknown block or a definition without an id; callers put their own
// placeholder in its place. The text belongs to the definition and is not freed.
static const char *_block_name(uint16_t block)
{
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    return def && def->id ? def->id : nullptr;
}

// A cell without the status, or content that defines no cracked status, reads as 0. The value is
// in points, and 100 means cracked through.
static float _crack_of(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    status_entry_t entry;
    const uint16_t id = status_cracked_id();
    if (id == 0 || !chunk_store_status_get(dim->store, x, y, z, id, &entry))
        return 0.0f;
    return entry.value;
}

static bool _crack_set(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float crack)
{
    const uint16_t id = status_cracked_id();
    if (id == 0)
        return false;
    status_entry_t entry{id, 0, crack};
    // The simulation flags are brought up to date before the status goes in, as the change is
    // handed on to the physics and to ws_fire_on_change.
    if (blocks_sim_flags_dirty())
        blocks_sim_flags_rebuild();
    return physics_cell_status_set(dim->store, &dim->params, x, y, z, entry, ws_fire_on_change, dim);
}

// ---- cracks ----

float ws_crack_grow_locked(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, float load, float seconds,
                           float burst_time, float *previous)
{
    // Residency is tested before the store is read, so a missing dimension or chunk reads as crack
    // 0.
    const float crack = dim && ws_machine_chunk_at(dim, x, y, z) ? _crack_of(dim, x, y, z) : 0.0f;
    if (previous)
        *previous = crack;
    // The negated comparison also refuses a NaN burst_time, and isfinite refuses a NaN or infinite
    // load, so neither can end up in a stored status. A load of 1 or less never cracks a wall.
    if (!dim || load <= 1.0f || !(burst_time > 0.0f) || crack >= 100.0f || !std::isfinite(load) ||
        !ws_machine_chunk_at(dim, x, y, z))
        return crack;
    // Growth is proportional to the load above 1. With a flaw factor of 1, a load of 1.5 for 1 s
    // against a burst_time of 10 s adds 0.5 * 100 * 1 / 10 = 5 points; a load of 2 cracks the wall
    // through in exactly burst_time.
    const float grown =
        std::fmin(100.0f, crack + physics_wall_flaw(x, y, z) * ((load - 1.0f) * 100.0f * seconds / burst_time));
    // When the write fails the old crack is returned, so the caller sees what the cell really
    // holds.
    if (!_crack_set(dim, x, y, z, grown))
        return crack;
    return grown;
}

// ---- sources ----

bool ws_burst_queue(ws_dimension_t *dim, const ws_burst_t *burst)
{
    // Only queues: the record is copied into an edit command, so the caller's burst may live on
    // its stack. The world changes later, when the drain reaches the command and ws_burst_apply
    // runs.
    if (!dim || !burst)
        return false;
    ws_edit_cmd_t *cmd = ws_edit_cmd_alloc(WS_EDIT_BURST, dim->index);
    if (!cmd)
        return false;
    cmd->god_mode = 1;
    cmd->burst = *burst;
    cmd->cell[0] = burst->wall_x, cmd->cell[1] = burst->wall_y, cmd->cell[2] = burst->wall_z;
    return ws_edit_push(cmd, true);
}

void ws_physics_on_burst(void *user, int32_t wx, int32_t wy, int32_t wz, int32_t gx, int32_t gy, int32_t gz, float dp)
{
    // The context carries a dimension index, not a pointer, and the dimension is looked up for
    // each call; a burst for one that is gone is dropped.
    const ws_vent_context_t *vent = (const ws_vent_context_t *)user;
    ws_dimension_t *dim = vent ? ws_dim_get(vent->index) : nullptr;
    if (!dim)
        return;
    // The record has a vessel and is not forced, so ws_burst_apply checks the wall again. Its own
    // energy is 0: all the energy comes from the vessel's gas.
    ws_burst_t burst{wx, wy, wz, gx, gy, gz, 1, 0, dp, 0.0f};
    ws_burst_queue(dim, &burst);
}

bool world_service_explode(uint16_t dimension, int32_t x, int32_t y, int32_t z, float energy)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // energy; infinity needs the second test.
    if (!dim || !(energy > 0.0f) || !std::isfinite(energy))
        return false;
    // Forced and without a vessel: the burst goes off whatever the cell holds, and the given
    // energy is its whole payload.
    ws_burst_t burst{x, y, z, 0, 0, 0, 0, 1, 0.0f, energy};
    return ws_burst_queue(dim, &burst);
}

// ---- the description ----

struct _desc_t {
    char text[_BURST_DESC_MAX];
    size_t length;
};

// Appends the piece whole or not at all.
static void _desc_add(_desc_t *d, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void _desc_add(_desc_t *d, const char *format, ...)
{
    char piece[_BURST_DESC_MAX];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    // Room is kept for the terminator: at length 380 a piece of 3 characters fits, ending at 383,
    // while one of 4 is dropped. A dropped piece leaves the text valid, and a later, shorter one
    // may still be added.
    if (n < 0 || (size_t)n >= sizeof piece || d->length + (size_t)n >= _BURST_DESC_MAX)
        return;
    memcpy(d->text + d->length, piece, (size_t)n + 1);
    d->length += (size_t)n;
}

// Reads the live store, so it has to run before the wall is broken and before energy is drawn from
// the vessel; afterwards it would describe the aftermath.
static void _describe(ws_dimension_t *dim, const physics_params_t *params, const ws_burst_t *b, uint16_t wall_block,
                      float rating, _desc_t *out)
{
    out->text[0] = 0, out->length = 0;
    const char *name = _block_name(wall_block);
    _desc_add(out, "wall %s rating %.0f kPa", name ? name : "-", rating / 1000.0f);
    phys_wall_load_t load;
    if (physics_wall_load(dim->store, params, b->wall_x, b->wall_y, b->wall_z, &load))
        _desc_add(out, " (%u thick: %.0f kPa held, far side %.0f kPa%s)", (unsigned)load.thickness,
                  load.rating_sum / 1000.0f, load.outside_pressure / 1000.0f, load.open ? "" : ", sealed");
    if (!b->has_vessel)
        return;
    const int32_t vx = b->vessel_x, vy = b->vessel_y, vz = b->vessel_z;
    const char *vessel = _block_name(block_word_id(chunk_store_block_get(dim->store, vx, vy, vz)));
    _desc_add(out, "; vessel (%d,%d,%d) %s %.0f C %.0f kPa free %u/%u gas [", vx, vy, vz, vessel ? vessel : "-",
              physics_cell_temperature(dim->store, params, vx, vy, vz) - 273.15f,
              physics_cell_pressure(dim->store, params, vx, vy, vz) / 1000.0f,
              physics_cell_free_volume(dim->store, params, vx, vy, vz), 256u);
    cell_gas_t gas;
    if (chunk_store_gas_get(dim->store, vx, vy, vz, &gas))
        for (uint32_t i = 0; i < gas.count && i < 4; i++) {
            const char *g = _block_name(gas.species[i].block);
            _desc_add(out, "%s%s=%u", i ? " " : "", g ? g : "?", (unsigned)gas.species[i].amount);
        }
    _desc_add(out, "]");
}

// ---- the blast ----

static void _break_cell(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z)
{
    ws_edit_grant_t grants[WS_GRANTS_MAX];
    uint8_t count = 0;
    // Taken before the break, because the cell may have no rating afterwards. The physics is told
    // of a wall change if the cell was a wall before or is one after.
    const bool was_wall = physics_wall_rating(dim->store, &dim->params, x, y, z) > 0.0f;
    if (!ws_cell_break_locked(dim->index, x, y, z, grants, &count))
        return;
    // The break hands its yield over as grants. Each is laid down at the cell as items, and its
    // state is then freed here, so a grant must not be used after its turn.
    for (uint8_t i = 0; i < count && i < WS_GRANTS_MAX; i++) {
        ws_item_place_overflow_locked(dim, x, y, z, items_id_get(grants[i].item), grants[i].count,
                                      &grants[i].state);
        item_state_free(&grants[i].state);
    }
    if (was_wall || physics_wall_rating(dim->store, &dim->params, x, y, z) > 0.0f)
        physics_wall_changed(dim->store, &dim->params, x, y, z);
}

// The walk over the open cells the overpressure reaches; walls on its edge
// crack or join the break list. Returns the cells visited.
static uint32_t _blast_walk(ws_dimension_t *dim, const physics_params_t *params, int32_t wx, int32_t wy, int32_t wz,
                            float energy, float ambient_pressure)
{
    _blast_t &s = _blast;
    // Clears the marks of the previous burst; without this its cells would count as already
    // reached and would block the new walk.
    s.visited.assign(_BURST_CELLS, 0);
    s.queue.clear();
    s.break_count = 0;
    // An ambient pressure of zero or less cannot scale the overpressure, so one standard
    // atmosphere stands in.
    const float p0 = ambient_pressure > 0.0f ? ambient_pressure : 101325.0f;
    const uint16_t cracked = status_cracked_id();
    uint32_t visited = 1;
    s.visited[(size_t)_cube_index(0, 0, 0)] = 1;
    s.queue.push_back(_cube_index(0, 0, 0));
    // The queue grows inside the loop, so it is walked by index; a push may move the storage and
    // would invalidate an iterator or a reference.
    for (size_t head = 0; head < s.queue.size(); head++) {
        const int32_t index = s.queue[head];
        // Undoes _cube_index: the remainder gives z, the next digit y and the leading one x, each
        // shifted back by the reach.
        const int32_t dz = index % WS_BURST_SIDE - WS_BURST_REACH;
        const int32_t dy = (index / WS_BURST_SIDE) % WS_BURST_SIDE - WS_BURST_REACH;
        const int32_t dx = index / (WS_BURST_SIDE * WS_BURST_SIDE) - WS_BURST_REACH;
        // The distance is the straight line from the centre, not the path walked. The blast does
        // find its way round corners, but the detour does not weaken it.
        const float distance = std::sqrt((float)(dx * dx + dy * dy + dz * dz));
        // A cell with too little overpressure is not expanded further, yet it stays marked, so
        // items and players in it still count as reached.
        if (physics_blast_overpressure(energy, distance, p0) < WS_BURST_MIN_PA)
            continue;
        for (const int32_t *step : _STEPS) {
            const int32_t nx = dx + step[0], ny = dy + step[1], nz = dz + step[2];
            if (nx < -WS_BURST_REACH || nx > WS_BURST_REACH || ny < -WS_BURST_REACH || ny > WS_BURST_REACH ||
                nz < -WS_BURST_REACH || nz > WS_BURST_REACH)
                continue;
            const int32_t n = _cube_index(nx, ny, nz);
            if (s.visited[(size_t)n])
                continue;
            // Marked before its kind is known, so each cell is examined at most once per burst. A
            // wall touching several open cells is loaded only from the first that reaches it, not
            // once per face.
            s.visited[(size_t)n] = 1;
            visited++;
            const int32_t x = wx + nx, y = wy + ny, z = wz + nz;
            if (physics_cell_free_volume(dim->store, params, x, y, z) > 0) {
                // With the queue full the cell stays marked as reached, but the blast does not
                // spread on from it.
                if (s.queue.size() < WS_BURST_QUEUE_MAX)
                    s.queue.push_back(n);
                continue;
            }
            // A cell that is neither open nor a rated wall stops the blast and takes no damage.
            const float rating = physics_wall_rating(dim->store, params, x, y, z);
            if (!(rating > 0.0f))
                continue;
            // The pressure is taken at the shared face, half a step beyond the open cell's centre:
            // from dx = 2 stepping to +x, fx is 2.5.
            const float fx = (float)dx + 0.5f * (float)step[0], fy = (float)dy + 0.5f * (float)step[1],
                        fz = (float)dz + 0.5f * (float)step[2];
            const float face = physics_blast_overpressure(energy, std::sqrt(fx * fx + fy * fy + fz * fz), p0);
            if (!(face > rating))
                continue;
            // Points grow with the excess over the rating: 150 kPa on a wall rated 100 kPa adds
            // 50, and twice the rating adds 100, which breaks even an uncracked wall.
            const float added = (face / rating - 1.0f) * 100.0f;
            // Without a cracked status nothing can be remembered between bursts, so a wall breaks
            // only if this one blast reaches 100 points by itself.
            const float crack = cracked ? _crack_of(dim, x, y, z) + added : added;
            if (crack < 100.0f) {
                if (cracked)
                    _crack_set(dim, x, y, z, crack);
            } else if (s.break_count < WS_BURST_BREAKS_MAX) {
                s.breaks[s.break_count][0] = x, s.breaks[s.break_count][1] = y, s.breaks[s.break_count][2] = z;
                s.break_count++;
            }
        }
    }
    // Breaking waits until the walk has ended. A wall removed earlier would become an open cell
    // and let the same blast pass through it.
    for (uint32_t i = 0; i < s.break_count; i++)
        _break_cell(dim, s.breaks[i][0], s.breaks[i][1], s.breaks[i][2]);
    return visited;
}

// Valid only after _blast_walk has run for the same centre, since it reads the marks that walk
// left. Positions outside the cube count as not reached.
static bool _visited_at(int32_t wx, int32_t wy, int32_t wz, int32_t x, int32_t y, int32_t z)
{
    const int32_t dx = x - wx, dy = y - wy, dz = z - wz;
    if (dx < -WS_BURST_REACH || dx > WS_BURST_REACH || dy < -WS_BURST_REACH || dy > WS_BURST_REACH ||
        dz < -WS_BURST_REACH || dz > WS_BURST_REACH)
        return false;
    return _blast.visited[(size_t)_cube_index(dx, dy, dz)] != 0;
}

// The three components are a change of velocity. False means the packet was not written or sent,
// and the caller then counts no energy for that player.
static bool _impulse_send(const uint8_t uuid[16], float dx, float dy, float dz)
{
    packet_player_impulse_t impulse{dx, dy, dz};
    uint8_t bytes[16];
    net_buffer_t b = net_buffer_writer(bytes, sizeof bytes);
    if (!packet_player_impulse_write(&b, &impulse))
        return false;
    return ws_net_ops()->send_reliable(g_service.network, uuid, PACKET_PLAYER_IMPULSE, bytes, (uint32_t)b.position);
}

// Pushes the players of the dimension the blast reached; returns the energy
// their pushes took.
// Loose piles in the visited cells take a share of the blast as an impulse
// (a hung pile is torn loose); returns the kinetic energy they took.
static float _items_throw(ws_dimension_t *dim, int32_t wx, int32_t wy, int32_t wz, const float direction[3],
                          float energy)
{
    ws_items_dim_t *it = dim->items;
    float spent = 0.0f;
    // Piles are served in list order from one budget, so the loop ends once the energy is spent
    // and later piles get nothing.
    for (uint64_t i = 0; it && i < it->count && energy > spent; i++) {
        ws_item_t *p = &it->piles[i];
        if (!_visited_at(wx, wy, wz, p->x, p->y, p->z))
            continue;
        float v[3] = {p->x + p->ox - (wx + 0.5f), p->y + p->oy - (wy + 0.5f), p->z + p->oz - (wz + 0.5f)};
        const float d = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // Closer than 0.3 to the centre the direction is poorly defined and the division could be
        // by zero, so the push follows the burst's own direction instead.
        if (d > 0.3f)
            v[0] /= d, v[1] /= d, v[2] /= d;
        else
            v[0] = direction[0], v[1] = direction[1], v[2] = direction[2];
        const float m = ws_item_mass(p);
        if (!(m > 0.0f))
            continue;
        const float reach = std::fmax(0.5f, d);
        // The pile gets the part of a sphere's surface that an area of 0.25 covers, but no more
        // than is left. With 10000 J at distance 2 that is 0.25 * 10000 / 50.3, about 50 J, which
        // throws 0.5 kg at about 14 m/s. The floor of 0.5 on the distance bounds the share close
        // to the centre.
        const float share = std::fmin(0.25f * energy / (float)(4.0 * _PI * reach * reach), energy - spent);
        if (!(share > 0.0f))
            continue;
        const float speed = std::fmin(_BURST_SPEED_MAX, std::sqrt(2.0f * share / m));
        if (ws_item_glued(p))
            p->face = 255;
        p->vx += speed * v[0], p->vy += speed * v[1], p->vz += speed * v[2];
        // The pile is woken and its rest count restarted, so that the new velocity is not left on
        // a pile that counts as at rest.
        p->awake = 1;
        p->rest_steps = 0;
        // Charges the energy of the capped speed, not the share, so what the cap held back stays
        // available for others and for the heat.
        spent += 0.5f * m * speed * speed;
    }
    return spent;
}

// Pushes the players of the dimension the blast reached and returns the energy of their pushes
// alone; spent is what the items took before them, and the two together never pass energy. Offline
// delivery does not count: a push that fails to send costs nothing.
static float _players_push(ws_dimension_t *dim, int32_t wx, int32_t wy, int32_t wz, const float direction[3],
                           float energy, float spent)
{
    ws_player_t *players = nullptr;
    const uint32_t count = ws_net_ops()->players_get(g_service.network, &players);
    float thrown = 0.0f;
    for (uint32_t i = 0; i < count && energy - spent - thrown > 0.0f; i++) {
        const ws_player_t &p = players[i];
        if (p.dimension != dim->index)
            continue;
        const int32_t fx = (int32_t)std::floor(p.x), fy = (int32_t)std::floor(p.y), fz = (int32_t)std::floor(p.z);
        // A player counts as reached if the cell of the feet or the one 0.9 higher was visited: at
        // y = 64.5 these are cells 64 and 65. A low obstacle in front of the feet alone gives no
        // cover.
        if (!_visited_at(wx, wy, wz, fx, fy, fz) && !_visited_at(wx, wy, wz, fx, (int32_t)std::floor(p.y + 0.9), fz))
            continue;
        float v[3] = {(float)(p.x - (wx + 0.5)), (float)(p.y + 0.9 - (wy + 0.5)), (float)(p.z - (wz + 0.5))};
        const float d = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (d > 0.3f)
            v[0] /= d, v[1] /= d, v[2] /= d;
        else
            v[0] = direction[0], v[1] = direction[1], v[2] = direction[2];
        const float reach = std::fmax(0.5f, d);
        // Same rule as for the items with an area of 1.08: 100000 J at distance 3 gives about 955
        // J, which moves 80 kg at about 4.9 m/s.
        const float share =
            std::fmin(1.08f * energy / (float)(4.0 * _PI * reach * reach), energy - spent - thrown);
        if (!(share > 0.0f))
            continue;
        const float speed = std::fmin(_BURST_SPEED_MAX, std::sqrt(2.0f * share / _BURST_PLAYER_KG));
        // A push too slow to notice is not worth a packet and takes no energy.
        if (speed < 0.05f)
            continue;
        if (_impulse_send(p.uuid, speed * v[0], speed * v[1], speed * v[2]))
            thrown += 0.5f * _BURST_PLAYER_KG * speed * speed;
    }
    // players_get hands over the array, so it is released here after the last use.
    mem_free(players);
    return thrown;
}

static void _burst_sound(ws_dimension_t *dim, int32_t x, int32_t y, int32_t z, uint16_t wall_block, float energy)
{
    // The floor of 1 J keeps the logarithm finite for a burst without energy.
    const float e = std::fmax(energy, 1.0f);
    // The range grows with the cube root of the energy, so eight times the energy doubles it: 10
    // kJ gives 24, 80 kJ gives 48. It is held between 24 and 256.
    const float range = std::fmin(256.0f, std::fmax(24.0f, 24.0f * std::cbrt(e / 10000.0f)));
    // Each tenfold of energy adds 0.1: 0.45 at 1 kJ, 0.65 at 100 kJ, and full volume from about
    // 316 MJ.
    const float volume = std::fmin(1.0f, std::fmax(0.45f, 0.1f * std::log10(e / 1000.0f) + 0.45f));
    const double at[3] = {x + 0.5, y + 0.5, z + 0.5};
    world_service_sound_emit(dim->index, at, e >= 1000000.0f ? "base:sounds/burst" : "base:sounds/burst_small",
                             volume, 0.125f * range, range, nullptr);
    // The wall's own break sound plays on top, over half the range. The block id was read before
    // the break, because the cell may be empty by now.
    const block_def_t *def = wall_block ? blocks_def_by_id(wall_block) : nullptr;
    const sound_ref_t *ref = def ? &def->sounds[BLOCK_SOUND_BREAK] : nullptr;
    if (!ref || ref->count == 0 || !ref->keys)
        return;
    // The variant is picked by a hash of the position, so the same cell always gives the same
    // sound for a given block. The products are unsigned, so they wrap without undefined
    // behaviour.
    const uint32_t pick = ((uint32_t)y * 19349663u ^ (uint32_t)x * 73856093u ^ (uint32_t)z * 83492791u) % ref->count;
    const char *key = ref->keys[pick];
    if (key && key[0] && strlen(key) <= WS_SOUND_KEY_MAX)
        world_service_sound_emit(dim->index, at, key, 1.0f, range / 16.0f, range / 2.0f, nullptr);
}

void ws_burst_apply(ws_dimension_t *dim, const ws_burst_t *b, ws_burst_outcome_t *out)
{
    // Cleared before any check, so a burst that is refused leaves applied at 0.
    if (out)
        memset(out, 0, sizeof *out);
    if (!dim || !b)
        return;
    const int32_t wx = b->wall_x, wy = b->wall_y, wz = b->wall_z;
    physics_params_t params;
    ws_dim_params_at(dim, wx, wz, &params);
    const float rating = physics_wall_rating(dim->store, &params, wx, wy, wz);
    const uint32_t free_volume = physics_cell_free_volume(dim->store, &params, wx, wy, wz);
    const float crack = _crack_of(dim, wx, wy, wz);
    // Between queueing and draining the wall may have been mended, replaced or opened. An unforced
    // burst therefore goes on only if the cell is still cracked through and closed.
    if (!b->forced && (crack < 100.0f || free_volume > 0))
        return;
    const bool cracked_through = crack >= 100.0f;

    float ambient_t = 0.0f, ambient_p = 0.0f;
    physics_ambient(&params, wx, wy, wz, &ambient_t, &ambient_p);
    // Read while the wall still stands; the log line, the event and the sound use it after the
    // break.
    const uint16_t wall_block = block_word_id(chunk_store_block_get(dim->store, wx, wy, wz));
    _desc_t desc;
    _describe(dim, &params, b, wall_block, rating, &desc);

    float vessel_energy = 0.0f;
    // The vessel's energy is measured before the wall is broken, while its gas is still enclosed.
    // blast_kinetic scales it to the part that can do work in the blast.
    if (b->has_vessel)
        vessel_energy = params.blast_kinetic * physics_blast_energy(dim->store, &params, b->vessel_x, b->vessel_y,
                                                                    b->vessel_z, ambient_p, PHYS_BLAST_CELLS);
    // A NaN, infinite or negative energy counts as 0, so it cannot spread into the sums below.
    const float payload = std::isfinite(b->energy) && b->energy > 0.0f ? b->energy : 0.0f;
    const float energy = vessel_energy + payload;

    // The source cell goes first, so that the walk starts from an opening. An explosion in an open
    // cell, or in a solid one with neither rating nor full crack, breaks nothing here.
    if (free_volume == 0 && (rating > 0.0f || cracked_through))
        _break_cell(dim, wx, wy, wz);

    float direction[3] = {0.0f, 1.0f, 0.0f};
    // With a vessel the push points from it out through the wall; without one the default is
    // straight up.
    if (b->has_vessel)
        direction[0] = (float)(wx - b->vessel_x), direction[1] = (float)(wy - b->vessel_y),
        direction[2] = (float)(wz - b->vessel_z);

    uint32_t visited = 0;
    float thrown = 0.0f;
    if (energy > 0.0f) {
        // The walk must come first, as both throws rely on its marks. Items draw on the energy
        // before the players, who share what remains.
        visited = _blast_walk(dim, &params, wx, wy, wz, energy, ambient_p);
        thrown = _items_throw(dim, wx, wy, wz, direction, energy);
        if (g_service.network && energy - thrown > 0.0f)
            thrown += _players_push(dim, wx, wy, wz, direction, energy, thrown);
    }

    float drawn = 0.0f;
    // The thrown energy is charged to vessel and payload in proportion: with 8000 J from the
    // vessel, 2000 J of payload and 500 J thrown, the vessel owes 400 J. Without energy the
    // division is skipped.
    const float draw = energy > 0.0f ? vessel_energy * thrown / energy : 0.0f;
    if (draw > 0.0f)
        drawn = physics_blast_draw(dim->store, &params, b->vessel_x, b->vessel_y, b->vessel_z, ambient_p, draw,
                                   PHYS_BLAST_CELLS, ws_fire_on_change, dim);

    // What was not thrown of the source's own energy heats the spot.
    float heat = payload - (thrown - drawn);
    // The burst cell itself (i = -1) is heated first, then its six neighbours take what it left.
    // In the example above 2000 - (500 - 400) = 1900 J are handed out; a rest of 1 J or less is
    // let go.
    for (int32_t i = -1; i < 6 && heat > 1.0f; i++) {
        const int32_t x = wx + (i < 0 ? 0 : _STEPS[i][0]), y = wy + (i < 0 ? 0 : _STEPS[i][1]),
                      z = wz + (i < 0 ? 0 : _STEPS[i][2]);
        heat -= ws_heat_add_locked(dim, x, y, z, heat, 0.0f);
    }

    const char *name = _block_name(wall_block);
    logger_log(LOG_INFO, WS_TAG, "Burst at (%d,%d,%d) %s: dp %.0f Pa, %.0f J (%.0f J thrown) \xe2\x80\x94 %s", wx, wy,
               wz, name ? name : "-", b->dp, energy, thrown, desc.text);
    char event[512];
    int n = snprintf(event, sizeof event,
                     "{\"dim\":%u,\"x\":%d,\"y\":%d,\"z\":%d,\"block\":\"%s\",\"dp\":%.0f,\"energy\":%.0f}",
                     (unsigned)dim->index, wx, wy, wz, name ? name : "", b->dp, energy);
    // A truncated event would be broken JSON, so it is not dispatched at all. The length passed on
    // includes the terminator.
    if (n > 0 && (size_t)n < sizeof event) {
        if (_burst_event == 0)
            _burst_event = events_type_register("base:burst");
        events_dispatch(_burst_event, event, (uint64_t)n + 1);
    }
    _burst_sound(dim, wx, wy, wz, wall_block, energy);
    if (out) {
        out->applied = 1;
        out->visited = visited;
        out->broken = _blast.break_count;
        out->energy = energy;
        out->thrown = thrown;
    }
}

// ---- readouts and sounds ----

bool world_service_sim_wall_load(uint16_t dimension, int32_t x, int32_t y, int32_t z, phys_wall_load_t *out)
{
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim || !out || !ws_machine_chunk_at(dim, x, y, z))
        return false;
    // The parameters are those for the cell's own column, as in ws_burst_apply, so the readout and
    // a burst judge the wall alike.
    physics_params_t params;
    ws_dim_params_at(dim, x, z, &params);
    return physics_wall_load(dim->store, &params, x, y, z, out);
}

bool world_service_wall_load(uint16_t dimension, int32_t x, int32_t y, int32_t z, phys_wall_load_t *out)
{
    // A thread that already holds the edit lock goes straight to the form that expects it and does
    // not take the lock a second time.
    if (world_service_edit_held())
        return world_service_sim_wall_load(dimension, x, y, z, out);
    if (!ws_dim_get(dimension))
        return false;
    ws_edit_lock();
    const bool ok = world_service_sim_wall_load(dimension, x, y, z, out);
    ws_edit_unlock();
    return ok;
}

bool world_service_sound_emit(uint16_t dimension, const double position[3], const char *sound_key, float volume,
                              float distance_near, float distance_far, const char *channel)
{
    // The key's length is checked here because the copy into the packet would cut a longer one
    // silently and name a different sound.
    if (!position || !sound_key || !sound_key[0] || strlen(sound_key) > WS_SOUND_KEY_MAX || !g_service.network)
        return false;
    ws_dimension_t *dim = ws_dim_get(dimension);
    if (!dim)
        return false;
    packet_sound_emit_t packet{};
    packet.dimension = dimension;
    packet.x = position[0], packet.y = position[1], packet.z = position[2];
    // A volume that is not finite becomes silence; others are clamped to 0..1. The distance tests
    // below turn NaN and negative values into 0.
    packet.volume = std::isfinite(volume) ? std::fmin(1.0f, std::fmax(0.0f, volume)) : 0.0f;
    packet.reference_distance = distance_near > 0.0f ? distance_near : 0.0f;
    packet.max_distance = distance_far > 0.0f ? distance_far : 0.0f;
    snprintf(packet.sound, sizeof packet.sound, "%s", sound_key);
    if (channel)
        snprintf(packet.channel, sizeof packet.channel, "%s", channel);
    uint8_t bytes[2 + 24 + 12 + 2 + 128 + 2 + 32 + 16];
    net_buffer_t b = net_buffer_writer(bytes, sizeof bytes);
    if (!packet_sound_emit_write(&b, &packet))
        return false;
    ws_machine_broadcast_dim(dim, PACKET_SOUND_EMIT, bytes, (uint32_t)b.position);
    return true;
}
