// Rotor slots: claiming while meshing, the per-frame advance and refresh, and
// the vec4 array the block shaders read.
#include "render/mesh/rotors.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "content/blocks.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "physics/machines/kinetics.h"
#include "world/chunk.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"
#include "world/chunk_store.h"

// Keeps a fixed table of turning cells, each slot holding a position, an axis, a speed and an
// angle. Meshing claims slots by cell and kind and gets back an index; r_rotors_frame then
// advances the angles by elapsed time, re-reads speeds from the chunk store about twice a second
// and writes one vec4 per slot. The slots are shared between the two under one mutex. Slots do not
// move while in use, so an index stays good until its slot is dropped. Index 0 stands for no slot.
// r_rotors_init has to succeed first; without it claims return 0 and the frame call writes
// nothing.
#define ROTOR_TAG "Renderer"
#define ROTOR_TWO_PI 6.28318530717958647692f
#define ROTOR_PI 3.14159265358979323846f

namespace {

struct rotors_t {
    thread_mutex_t mutex;
    uint8_t initialised;
    rotor_slot_t slots[ROTOR_SLOTS];
    uint32_t count; // one past the highest slot in use, at least 1
    uint64_t last_frame_ms;
    uint64_t last_refresh_ms;
    uint8_t frames_seen;
    uint8_t full;
};

rotors_t g_rotors;
chunk_store_t *g_rotor_store = nullptr;
// Replaces the monotonic clock when set; null goes back to time_monotonic_ms_get.
uint64_t (*g_rotor_clock)(void) = nullptr;

uint64_t _rotor_now_ms(void)
{
    return g_rotor_clock ? g_rotor_clock() : time_monotonic_ms_get();
}

// Gears on a checkerboard start half a tooth apart.
float _rotor_checker(int32_t x, int32_t y, int32_t z, uint8_t axis, uint8_t teeth)
{
    if (!teeth)
        return 0.0f;
    // Adds the two coordinates across the axis, so direct neighbours in that plane differ in
    // parity. On axis 1, x 3 and z 4 give 7, which is odd, and 8 teeth then give pi / 8, about
    // 0.393. The sum is 64-bit because two int32 coordinates can overflow 32 bits.
    int64_t sum = axis == 0 ? (int64_t)y + z : axis == 1 ? (int64_t)x + z : (int64_t)x + y;
    return (sum & 1) ? ROTOR_PI / (float)teeth : 0.0f;
}

// Brings an angle into 0 up to but not including period: -1 with a period of two pi becomes about
// 5.283.
float _rotor_wrap(float angle, float period)
{
    // fmodf keeps the sign of its first argument, hence the correction below.
    float a = fmodf(angle, period);
    if (a < 0.0f)
        a += period;
    // Adding period to a tiny negative remainder can round to period itself, which would break the
    // half-open range.
    return a >= period ? 0.0f : a;
}

// Locked. 0 when the cell has no slot of that kind.
uint16_t _rotor_find(int32_t x, int32_t y, int32_t z, uint8_t kind)
{
    for (uint32_t i = 1; i < g_rotors.count; i++) {
        const rotor_slot_t *s = &g_rotors.slots[i];
        if (s->in_use && s->x == x && s->y == y && s->z == z && s->kind == kind)
            return (uint16_t)i;
    }
    return 0;
}

// Locked: a found slot stops turning but keeps its place and angle.
uint16_t _rotor_stop(int32_t x, int32_t y, int32_t z, uint8_t kind)
{
    // A cell that never turned has no slot, so this gives 0 and claims nothing.
    uint16_t i = _rotor_find(x, y, z, kind);
    if (i) {
        g_rotors.slots[i].speed = 0.0f;
        g_rotors.slots[i].stale_since = 0;
    }
    return i;
}

// The first status of the list that turns its cell, or NULL.
const status_entry_t *_rotor_turning(const status_list_t *list)
{
    if (!list)
        return nullptr;
    for (uint32_t i = 0; i < list->count && i < STATUS_LIST_MAX; i++) {
        const status_entry_t *e = &list->entries[i];
        const status_def_t *def = status_def_by_id(e->status);
        // Near-zero values count as standing still. The sign is ignored here, as it only gives the
        // direction.
        if (def && def->rotate && fabsf(e->value) > 1e-4f)
            return e;
    }
    return nullptr;
}

} // namespace

bool r_rotors_init(void)
{
    memset(&g_rotors, 0, sizeof(g_rotors));
    // Slot 0 is reserved, so the count starts at 1 and the loops over slots begin there.
    g_rotors.count = 1;
    g_rotors.initialised = thread_mutex_init(&g_rotors.mutex) ? 1 : 0;
    return g_rotors.initialised != 0;
}

void r_rotors_reset(void)
{
    if (!g_rotors.initialised)
        return;
    thread_mutex_lock(&g_rotors.mutex);
    // Drops all slots, so indices handed out before no longer refer to anything. The frame clock
    // is kept, and clearing full lets the warning be logged again.
    memset(g_rotors.slots, 0, sizeof(g_rotors.slots));
    g_rotors.full = 0;
    g_rotors.count = 1;
    thread_mutex_unlock(&g_rotors.mutex);
}

void r_rotors_shutdown(void)
{
    if (!g_rotors.initialised)
        return;
    thread_mutex_destroy(&g_rotors.mutex);
    g_rotors.initialised = 0;
}

// With a null store the refresh finds no cells: slots stop at the next refresh and are dropped
// once stale for 1.5 seconds.
void r_rotors_store_set(chunk_store_t *store)
{
    g_rotor_store = store;
}

void r_rotors_clock_set(uint64_t (*now_ms)(void))
{
    g_rotor_clock = now_ms;
}

// Returns the cell's existing slot of this kind with its values updated and its angle untouched,
// so remeshing does not make a turning part jump. Otherwise it takes the first hole, then a new
// slot at the end, and returns 0 when the table is full. It locks the mutex itself, so the caller
// must not hold it.
uint16_t r_rotor_slot_claim(int32_t x, int32_t y, int32_t z, uint8_t kind, uint8_t axis, float speed, float factor,
                            uint8_t teeth)
{
    if (!g_rotors.initialised)
        return 0;
    thread_mutex_lock(&g_rotors.mutex);
    uint32_t free_slot = 0;
    for (uint32_t i = 1; i < g_rotors.count; i++) {
        rotor_slot_t *s = &g_rotors.slots[i];
        if (!s->in_use) {
            // Remembers the first hole but keeps searching, because the cell's own slot may come
            // later and a second one would be a duplicate.
            if (!free_slot)
                free_slot = i;
            continue;
        }
        if (s->x == x && s->y == y && s->z == z && s->kind == kind) {
            s->axis = axis;
            s->teeth = teeth;
            s->factor = factor;
            s->speed = speed;
            s->stale_since = 0;
            thread_mutex_unlock(&g_rotors.mutex);
            return (uint16_t)i;
        }
    }
    uint32_t index = free_slot;
    if (!index && g_rotors.count < ROTOR_SLOTS)
        index = g_rotors.count++;
    if (!index) {
        // Logged once until the next reset, not for each further cell.
        if (!g_rotors.full)
            logger_log(LOG_WARN, ROTOR_TAG, "All %u rotor slots in use: further turning cells draw still",
                       (unsigned)(ROTOR_SLOTS - 1));
        g_rotors.full = 1;
        thread_mutex_unlock(&g_rotors.mutex);
        return 0;
    }
    float angle = _rotor_checker(x, y, z, axis, teeth);
    // A new rotor picks up the phase of one that already turns on the same axis in the 26 cells
    // around it, so meshing gears line up. Scroll slots are left out, since their angle is a
    // texture offset and not a rotation.
    if (kind != ROTOR_KIND_SCROLL) {
        for (uint32_t i = 1; i < g_rotors.count; i++) {
            const rotor_slot_t *n = &g_rotors.slots[i];
            if (i == index || !n->in_use || n->axis != axis || n->kind == ROTOR_KIND_SCROLL ||
                fabsf(n->speed) < 1e-4f)
                continue;
            // The cell itself is excluded, as its side and main slots share a position.
            if (abs(n->x - x) > 1 || abs(n->y - y) > 1 || abs(n->z - z) > 1 || (n->x == x && n->y == y && n->z == z))
                continue;
            // Takes the neighbour's turn without its checkerboard offset and scales it by the
            // speed ratio. With no offsets, a neighbour at angle 1 and speed 2 gives a new rotor
            // of speed -2 the angle -1, stored as about 5.283. Neighbours near zero speed were
            // skipped above, which keeps the division sound.
            angle += (n->angle - _rotor_checker(n->x, n->y, n->z, n->axis, n->teeth)) * (speed / n->speed);
            break;
        }
    }
    rotor_slot_t *s = &g_rotors.slots[index];
    s->in_use = 1;
    s->x = x;
    s->y = y;
    s->z = z;
    s->kind = kind;
    s->axis = axis;
    s->teeth = teeth;
    s->factor = factor;
    s->speed = speed;
    s->angle = _rotor_wrap(angle, ROTOR_TWO_PI);
    s->stale_since = 0;
    thread_mutex_unlock(&g_rotors.mutex);
    return (uint16_t)index;
}

// Returns the main slot and writes the side port's slot, or 0, to side_slot. A turning cell claims
// its slots; a kinetic cell at rest only stops those it has, so it stays drawn at the angle where
// it halted.
uint16_t r_rotor_for_cell(const status_list_t *list, uint16_t block, uint64_t word, int32_t x, int32_t y, int32_t z,
                          uint16_t *side_slot)
{
    if (side_slot)
        *side_slot = 0;
    uint8_t orientation = block_word_orientation(word);
    uint8_t side_axis = 0;
    int8_t side_sign = 0;
    bool has_side = side_slot && kinetics_side_port(block, orientation, &side_axis, &side_sign);
    const block_def_t *def = blocks_def_by_id(block);
    bool kinetic = def && def->kinetic;
    if (const status_entry_t *turning = _rotor_turning(list)) {
        int8_t x_axis[3], up[3], front[3];
        orient_basis(orientation, x_axis, up, front);
        // The axis is the world axis the block's up vector lies on: up (0, 0, -1) gives 2. A zero
        // vector falls back to 1, the vertical.
        uint8_t axis = up[2] ? 2 : (up[1] || !up[0]) ? 1 : 0;
        uint8_t teeth = kinetic && def->gear_size ? def->teeth : 0;
        float ratio = (float)side_sign;
        // The sign is also passed as the factor, so a refresh that multiplies the status value by
        // it gets the same direction: value 3 with sign -1 gives -3 both times.
        if (has_side)
            *side_slot = r_rotor_slot_claim(x, y, z, ROTOR_KIND_SIDE, side_axis, ratio * turning->value, ratio, 0);
        return r_rotor_slot_claim(x, y, z, ROTOR_KIND_MAIN, axis, turning->value, 1.0f, teeth);
    }
    if (!kinetic || !g_rotors.initialised)
        return 0;
    thread_mutex_lock(&g_rotors.mutex);
    if (has_side)
        *side_slot = _rotor_stop(x, y, z, ROTOR_KIND_SIDE);
    uint16_t main_slot = _rotor_stop(x, y, z, ROTOR_KIND_MAIN);
    thread_mutex_unlock(&g_rotors.mutex);
    return main_slot;
}

uint16_t r_rotor_scroll_for_cell(const status_list_t *list, uint16_t block, int32_t x, int32_t y, int32_t z,
                                 float rate)
{
    if (rate == 0.0f)
        return 0;
    // The rate goes in twice: multiplied into the speed for now, and as the factor by which later
    // refreshes scale the status value.
    if (const status_entry_t *turning = _rotor_turning(list))
        return r_rotor_slot_claim(x, y, z, ROTOR_KIND_SCROLL, 0, turning->value * rate, rate, 0);
    const block_def_t *def = blocks_def_by_id(block);
    if (!def || !def->kinetic || !g_rotors.initialised)
        return 0;
    thread_mutex_lock(&g_rotors.mutex);
    uint16_t slot = _rotor_stop(x, y, z, ROTOR_KIND_SCROLL);
    thread_mutex_unlock(&g_rotors.mutex);
    return slot;
}

// Locked: a slot's speed from its cell as the client's store holds it now.
static void _rotor_refresh(rotor_slot_t *s, uint64_t now, uint16_t rotation_status)
{
    bool found = false, kinetic = false;
    float value = 0.0f;
    chunk_t *chunk = g_rotor_store ? chunk_store_acquire(g_rotor_store, chunk_coord_of(s->x), chunk_coord_of(s->y),
                                                         chunk_coord_of(s->z))
                                   : nullptr;
    if (chunk) {
        if (chunk_snapshot_t *snap = chunk_snapshot_acquire(chunk)) {
            const chunk_t *view = chunk_snapshot_chunk_get(snap);
            uint32_t lx = chunk_local_of(s->x), ly = chunk_local_of(s->y), lz = chunk_local_of(s->z);
            status_list_t list;
            if (rotation_status && chunk_status_count(view) &&
                chunk_status_get(view, chunk_cell_index(lx, ly, lz), &list)) {
                if (const status_entry_t *e = status_list_find_const(&list, rotation_status)) {
                    found = true;
                    value = e->value;
                }
            }
            const block_def_t *def = blocks_def_by_id(block_word_id(chunk_block_get(view, lx, ly, lz)));
            kinetic = def && def->kinetic;
            chunk_snapshot_release(snap);
        }
        chunk_store_release(g_rotor_store, chunk);
    }
    if (found) {
        s->speed = value * s->factor;
        s->stale_since = 0;
    } else if (kinetic) {
        s->speed = 0.0f;
        s->stale_since = 0;
    } else {
        s->speed = 0.0f;
        // Zero means not stale, so a clock reading of 0 is stored as 1.
        if (!s->stale_since)
            s->stale_since = now ? now : 1;
        else if (now - s->stale_since > 1499)
            memset(s, 0, sizeof(*s));
    }
}

// Runs once per frame under the lock: measure the step, refresh speeds when due, advance angles,
// trim the end, then write the array. Refreshing before advancing lets a new speed count in the
// same frame.
void r_rotors_frame(float (*out)[4], uint32_t count)
{
    if (!out || !g_rotors.initialised)
        return;
    uint64_t now = _rotor_now_ms();
    thread_mutex_lock(&g_rotors.mutex);
    float dt = 0.0f;
    if (g_rotors.frames_seen) {
        uint64_t ms = now > g_rotors.last_frame_ms ? now - g_rotors.last_frame_ms : 0;
        // A long pause is cut to a quarter second, so a stall of 3 seconds advances the rotors by
        // 0.25 and not by 3. The first frame has no earlier time and advances by 0.
        dt = ms >= 250 ? 0.25f : (float)ms / 1000.0f;
    }
    g_rotors.frames_seen = 1;
    g_rotors.last_frame_ms = now;
    // The second test also refreshes when the clock has gone backwards, as after a switch to
    // another clock.
    if (now - g_rotors.last_refresh_ms > 499 || now < g_rotors.last_refresh_ms) {
        g_rotors.last_refresh_ms = now;
        uint16_t rotation = status_rotation_id();
        for (uint32_t i = 1; i < g_rotors.count; i++)
            if (g_rotors.slots[i].in_use)
                _rotor_refresh(&g_rotors.slots[i], now, rotation);
    }
    for (uint32_t i = 1; i < g_rotors.count; i++) {
        rotor_slot_t *s = &g_rotors.slots[i];
        // Scroll angles wrap at 1.0 and the others at a full turn.
        if (s->in_use)
            s->angle = _rotor_wrap(s->angle + s->speed * dt, s->kind == ROTOR_KIND_SCROLL ? 1.0f : ROTOR_TWO_PI);
    }
    // Only unused slots at the end are cut off. Holes in the middle remain for later claims, as
    // moving a slot would change its index.
    while (g_rotors.count > 1 && !g_rotors.slots[g_rotors.count - 1].in_use)
        g_rotors.count--;
    uint32_t n = count < ROTOR_SLOTS ? count : ROTOR_SLOTS;
    for (uint32_t i = 0; i < n; i++) {
        const rotor_slot_t *s = &g_rotors.slots[i];
        // Slot 0 and unused slots are written as zeros, so no values from an earlier frame linger
        // in the caller's array.
        if (i == 0 || i >= g_rotors.count || !s->in_use) {
            out[i][0] = out[i][1] = out[i][2] = out[i][3] = 0.0f;
            continue;
        }
        out[i][0] = (float)s->x + 0.5f;
        out[i][1] = (float)s->y + 0.5f;
        out[i][2] = (float)s->z + 0.5f;
        // Packs axis and angle into one float. Angles stay below 6.29, so steps of 8 keep them
        // apart: axis 2 at angle 1.5 gives 17.5.
        out[i][3] = (float)s->axis * 8.0f + s->angle;
    }
    thread_mutex_unlock(&g_rotors.mutex);
}

// Copies the slot under the lock, so the caller gets a consistent record. out may be null to ask
// only whether the slot is in use, and it is left untouched when the answer is false.
bool r_rotor_slot_get(uint16_t index, rotor_slot_t *out)
{
    if (!g_rotors.initialised || index == 0 || index >= ROTOR_SLOTS)
        return false;
    thread_mutex_lock(&g_rotors.mutex);
    bool used = g_rotors.slots[index].in_use != 0;
    if (used && out)
        *out = g_rotors.slots[index];
    thread_mutex_unlock(&g_rotors.mutex);
    return used;
}
