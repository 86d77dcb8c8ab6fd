// Ambience cell and machine loops: periodic scans of the client's world copy
// that keep a few looping voices on the nearest sounding cells, matching the
// voices to each scan's candidates so that a steady source keeps its voice.
#include "audio/audio_ambience_cells.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio_ambience.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/statuses.h"
#include "engine/platform.h"
#include "world/chunk_layers.h"
#include "world/chunk_snapshot.h"
#include "world/chunk_store.h"

// Reach in cells, measured from the camera to a cell's centre. Both scans drop anything farther
// than this, and emitted voices use the same 24 as their max_dist.
#define _AMBCELLS_REACH 24.0
// Squared distance from the camera to a chunk's centre beyond which the cell scan skips the chunk.
// A corner lies about 55.4 cells from the centre, so a cell in reach puts the centre at most about
// 79.4 away, or 6,300 squared. The limit is above that and drops no chunk with a cell in reach;
// raise it if the reach grows.
#define _AMBCELLS_CHUNK_REACH_SQ 9408.0

// Voices and scan times that last between frames. An all-zero state means no voices and no scan
// yet, which is why clearing it with memset is enough.
struct _ambcells_state_t {
    // Status voices are matched to the exact cell and key, block voices to any candidate within 10
    // cells, so the two groups are kept apart and do not compete for slots.
    amb_cell_voice_t status[AMB_CELL_VOICES];
    amb_cell_voice_t block[AMB_CELL_VOICES];
    uint64_t cell_scan;
    // Tells "not scanned yet" from a scan at time 0, so the first update after a clear scans at
    // once whatever the clock reads.
    uint8_t cell_scanned;
    amb_machine_voice_t machines[AMB_MACHINE_VOICES];
    uint64_t machine_scan;
    uint8_t machine_scanned;
};

static _ambcells_state_t _ambcells;
// The machine candidates; fixed so a scan allocates nothing.
static amb_machine_source_t _ambcells_set[AMB_MACHINE_SOURCES];

// Forgets the voices without stopping them. Call amb_cell_voices_stop and amb_machine_voices_stop
// first, or loops still playing go on with their handles lost.
void amb_cells_clear(void)
{
    memset((void *)&_ambcells, 0, sizeof _ambcells);
}

// ---- the world read

struct _ambcells_world_t {
    chunk_store_t *store;
    void *ref;
    double camera[3];
};

// On true the caller holds a reader on the store and must call _ambcells_world_close. On false
// nothing is held: without a camera the reader is given back here.
static bool _ambcells_world_open(_ambcells_world_t *w)
{
    const amb_inputs_t *in = amb_inputs_get();
    w->ref = nullptr;
    w->store = in->store_acquire ? in->store_acquire(&w->ref) : nullptr;
    if (!w->store)
        return false;
    if (!in->camera_get(w->camera)) {
        in->store_release(w->ref);
        return false;
    }
    return true;
}

static void _ambcells_world_close(_ambcells_world_t *w)
{
    amb_inputs_get()->store_release(w->ref);
}

// A chunk's snapshot view, with the chunk kept alive; NULL when absent.
static const chunk_t *_ambcells_view_acquire(chunk_store_t *store, int32_t x, int32_t y, int32_t z, chunk_t **chunk,
                                             chunk_snapshot_t **snapshot)
{
    *chunk = chunk_store_acquire(store, x, y, z);
    *snapshot = *chunk ? chunk_snapshot_acquire(*chunk) : nullptr;
    // A chunk may be present without a snapshot. Its reference is then dropped here, so a NULL
    // result leaves the caller nothing to release.
    if (!*snapshot) {
        if (*chunk)
            chunk_store_release(store, *chunk);
        return nullptr;
    }
    return chunk_snapshot_chunk_get(*snapshot);
}

// Call only after a view was acquired, and do not use the view afterwards. Release runs in the
// reverse order of acquisition.
static void _ambcells_view_release(chunk_store_t *store, chunk_t *chunk, chunk_snapshot_t *snapshot)
{
    chunk_snapshot_release(snapshot);
    chunk_store_release(store, chunk);
}

// World cell coordinates from a chunk's position and a cell index. Chunk x -1 with local x 63
// gives -1 * 64 + 63 = -1, the cell just below zero.
static void _ambcells_cell_pos(const chunk_t *view, uint32_t cell, int32_t out[3])
{
    out[0] = view->x * 64 + (int32_t)chunk_cell_x(cell);
    out[1] = view->y * 64 + (int32_t)chunk_cell_y(cell);
    out[2] = view->z * 64 + (int32_t)chunk_cell_z(cell);
}

// Measures to the cell's centre, hence the 0.5: a camera at 3.5 on every axis is at distance 0
// from cell 3, 3, 3.
static double _ambcells_dist(const int32_t cell[3], const double camera[3])
{
    double dx = cell[0] + 0.5 - camera[0], dy = cell[1] + 0.5 - camera[1], dz = cell[2] + 0.5 - camera[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

static int64_t _ambcells_cells_sq(int32_t ax, int32_t ay, int32_t az, int32_t bx, int32_t by, int32_t bz)
{
    // Widened to 64 bits before subtracting, so cells far apart on either side of zero do not
    // overflow.
    int64_t dx = (int64_t)ax - bx, dy = (int64_t)ay - by, dz = (int64_t)az - bz;
    return dx * dx + dy * dy + dz * dz;
}

static const sound_ref_t *_ambcells_visual_sound(uint16_t block, uint8_t phase, float *volume)
{
    // *volume is written only when a sound is returned, so callers can try several blocks in turn
    // with one variable. A volume of zero or less in the definition counts as 1.
    const block_def_t *def = amb_inputs_get()->block_def(block);
    const block_state_visual_t *visual = def ? blocks_def_state_visual(def, phase) : nullptr;
    if (!visual || !visual->sound.count || !visual->sound.keys)
        return nullptr;
    *volume = visual->sound_volume > 0 ? visual->sound_volume : 1.0f;
    return &visual->sound;
}

// ---- cell scan

// Inserts after the entries that are not farther; a full list takes the source
// only when it is strictly nearer than its last.
static void _ambcells_insert(amb_cell_source_t *list, uint32_t *count, const amb_cell_source_t *s)
{
    if (*count == AMB_CELL_VOICES && !(s->dist < list[AMB_CELL_VOICES - 1].dist))
        return;
    uint32_t at = 0;
    while (at < *count && list[at].dist <= s->dist)
        at++;
    // With a full list n stays at the capacity, so the shift below overwrites the farthest entry.
    // Otherwise the list grows by one.
    uint32_t n = *count < AMB_CELL_VOICES ? *count + 1 : AMB_CELL_VOICES;
    for (uint32_t i = n - 1; i > at; i--)
        list[i] = list[i - 1];
    list[at] = *s;
    *count = n;
}

static void _ambcells_remove(amb_cell_source_t *list, uint32_t *count, uint32_t at)
{
    for (uint32_t i = at; i + 1 < *count; i++)
        list[i] = list[i + 1];
    (*count)--;
}

static void _ambcells_status_sources(const chunk_t *view, const double camera[3], const char *fire_key,
                                     amb_cell_source_t *list, uint32_t *count)
{
    const amb_inputs_t *in = amb_inputs_get();
    uint32_t n = chunk_status_count(view);
    for (uint32_t i = 0; i < n; i++) {
        chunk_cell_status_t entry;
        if (!chunk_status_at(view, i, &entry))
            continue;
        const status_def_t *def = nullptr;
        const status_entry_t *e = nullptr;
        // The first entry in list order with a positive value and a volume sound speaks for the
        // cell. Later ones are ignored even if stronger, so a cell adds at most one status source.
        for (uint32_t k = 0; k < entry.list.count && k < STATUS_LIST_MAX; k++) {
            const status_entry_t *c = &entry.list.entries[k];
            if (!(c->value > 0))
                continue;
            const status_def_t *d = in->status_def(c->status);
            if (d && d->has_volume && d->volume_sound && d->volume_sound[0]) {
                def = d, e = c;
                break;
            }
        }
        if (!def)
            continue;
        const char *key = def->volume_sound;
        // "fire" is a placeholder for the key the caller passes in. A NULL fire_key therefore
        // silences these cells.
        if (strcmp(key, "fire") == 0)
            key = fire_key;
        if (!key)
            continue;
        amb_cell_source_t s{};
        _ambcells_cell_pos(view, entry.cell, &s.x);
        double d = _ambcells_dist(&s.x, camera);
        if (d > _AMBCELLS_REACH)
            continue;
        float scale = def->volume_scale > 0 ? def->volume_scale : 127.0f;
        s.dist = (float)d;
        s.key = key;
        // Value relative to the scale, capped at 1.5. With the fallback scale of 127, a value of
        // 63.5 gives 0.5, 127 gives 1.0 and 254 would give 2.0 but is cut to 1.5.
        s.volume = std::fmin(e->value / scale, 1.5f);
        _ambcells_insert(list, count, &s);
    }
}

static void _ambcells_block_sources(const chunk_t *view, const double camera[3], amb_cell_source_t *list,
                                    uint32_t *count)
{
    uint32_t n = chunk_dynamics_count(view);
    for (uint32_t i = 0; i < n; i++) {
        chunk_dynamics_t awake;
        if (!chunk_dynamics_at(view, i, &awake))
            continue;
        amb_cell_source_t s{};
        _ambcells_cell_pos(view, awake.cell, &s.x);
        double d = _ambcells_dist(&s.x, camera);
        if (d > _AMBCELLS_REACH)
            continue;
        float volume = 1.0f;
        const sound_ref_t *ref = nullptr;
        uint16_t block = 0;
        chunk_strata_t strata;
        // Strata are tried from the last run down and the first one with a sound wins. The cell's
        // own block word is read only when no stratum sounds.
        if (chunk_strata_get(view, awake.cell, &strata))
            for (uint32_t r = strata.count; r-- > 0 && !ref;)
                if ((ref = _ambcells_visual_sound(strata.runs[r].block, strata.runs[r].phase, &volume)))
                    block = strata.runs[r].block;
        if (!ref) {
            uint64_t word = ck_block_word(view, awake.cell);
            if ((ref = _ambcells_visual_sound(block_word_id(word), block_word_phase(word), &volume)))
                block = block_word_id(word);
        }
        if (!ref)
            continue;
        s.dist = (float)d;
        // May draw at random from several keys, so the same cell can carry another key on the next
        // scan. This is why block voices are matched without comparing keys.
        s.key = amb_ref_pick(ref);
        s.volume = volume;
        s.block = (int16_t)block;
        if (!s.key)
            continue;
        // One voice stands for a patch of the same matter.
        uint32_t near = *count;
        // Patch radius of 10 cells, as 100 squared. The list is sorted, so the first hit is the
        // nearest entry of that block.
        for (uint32_t k = 0; k < *count && near == *count; k++)
            if (list[k].block == s.block && _ambcells_cells_sq(list[k].x, list[k].y, list[k].z, s.x, s.y, s.z) <= 100)
                near = k;
        if (near < *count) {
            if (!(s.dist < list[near].dist))
                continue;
            // Removing the farther entry first frees a place, so the insert cannot be refused and
            // the list stays sorted. Say an entry at distance 12 has a same-block cell 6 cells
            // away from it at distance 8: the nearer cell takes over the patch.
            _ambcells_remove(list, count, near);
        }
        _ambcells_insert(list, count, &s);
    }
}

// Fills both lists nearest first, each with at most AMB_CELL_VOICES entries. The counts are zeroed
// before anything can fail, so they are valid on false too.
bool amb_cell_sources_scan(const char *fire_key, amb_cell_source_t status[AMB_CELL_VOICES], uint32_t *status_count,
                           amb_cell_source_t block[AMB_CELL_VOICES], uint32_t *block_count)
{
    *status_count = *block_count = 0;
    _ambcells_world_t w;
    if (!_ambcells_world_open(&w))
        return false;
    int32_t *positions = nullptr;
    uint32_t n = chunk_store_awake_positions(w.store, 0x0f, &positions);
    for (uint32_t i = 0; i < n; i++) {
        const int32_t *p = &positions[i * 3];
        // Chunk positions are in chunks of 64 cells, so the centre of chunk 1 is at (1 + 0.5) * 64
        // = 96.
        double dx = (p[0] + 0.5) * 64 - w.camera[0], dy = (p[1] + 0.5) * 64 - w.camera[1],
               dz = (p[2] + 0.5) * 64 - w.camera[2];
        if (dx * dx + dy * dy + dz * dz > _AMBCELLS_CHUNK_REACH_SQ)
            continue;
        chunk_t *chunk;
        chunk_snapshot_t *snapshot;
        const chunk_t *view = _ambcells_view_acquire(w.store, p[0], p[1], p[2], &chunk, &snapshot);
        if (!view)
            continue;
        _ambcells_status_sources(view, w.camera, fire_key, status, status_count);
        _ambcells_block_sources(view, w.camera, block, block_count);
        _ambcells_view_release(w.store, chunk, snapshot);
    }
    // The store hands over the position array, three integers per chunk, and it is freed here on
    // the one path that fetched it.
    mem_free(positions);
    _ambcells_world_close(&w);
    return true;
}

// The slot is empty as soon as this returns, while the engine may still be fading the old sound. A
// new voice can take the slot in the same scan, so old and new overlap briefly.
static void _ambcells_voice_free(amb_cell_voice_t *v, float fade)
{
    amb_engine_get()->stop(v->voice, fade);
    memset((void *)v, 0, sizeof *v);
}

// Matches a group's voices to its candidates; claimed marks the candidates kept.
static void _ambcells_match(amb_cell_voice_t *voices, const amb_cell_source_t *list, uint32_t count, bool *claimed,
                            bool by_patch)
{
    const amb_engine_t *eng = amb_engine_get();
    for (uint32_t i = 0; i < AMB_CELL_VOICES; i++) {
        amb_cell_voice_t *v = &voices[i];
        if (!v->active)
            continue;
        uint32_t found = count;
        // Candidates come nearest first, so a voice takes the nearest unclaimed one that fits.
        // Claimed ones are skipped, or two voices could hold on to the same source.
        for (uint32_t k = 0; k < count && found == count; k++) {
            if (claimed[k])
                continue;
            bool here = by_patch ? _ambcells_cells_sq(list[k].x, list[k].y, list[k].z, v->x, v->y, v->z) <= 100
                                 : list[k].x == v->x && list[k].y == v->y && list[k].z == v->z;
            if (here)
                found = k;
        }
        // A status cell whose sound changed loses its voice but its candidate stays unclaimed, so
        // _ambcells_start begins the new sound in the same scan.
        if (found == count || (!by_patch && strcmp(list[found].key, v->key) != 0)) {
            _ambcells_voice_free(v, 0.5f);
            continue;
        }
        claimed[found] = true;
        eng->gain_set(v->voice, list[found].volume, 0.5f);
        // The engine may have ended the voice by itself. The slot is freed but the candidate stays
        // claimed, so the restart waits for the next scan.
        if (!eng->playing(v->voice))
            _ambcells_voice_free(v, 0.5f);
    }
}

// Run after _ambcells_match. Each voice still active then holds its own claimed candidate and the
// list is no longer than the slots, so every unclaimed candidate finds a free slot.
static void _ambcells_start(amb_cell_voice_t *voices, const amb_cell_source_t *list, uint32_t count,
                            const bool *claimed)
{
    const amb_engine_t *eng = amb_engine_get();
    for (uint32_t k = 0; k < count; k++) {
        if (claimed[k])
            continue;
        amb_cell_voice_t *slot = nullptr;
        for (uint32_t i = 0; i < AMB_CELL_VOICES && !slot; i++)
            if (!voices[i].active)
                slot = &voices[i];
        if (!slot)
            continue;
        const amb_cell_source_t &s = list[k];
        audio_play_opts_t opts{};
        opts.volume = s.volume;
        opts.loop = 1;
        opts.fade_in = 0.3f;
        opts.ref_dist = 3.0f;
        opts.max_dist = 24.0f;
        float pos[3] = {(float)s.x + 0.5f, (float)s.y + 0.5f, (float)s.z + 0.5f};
        uint32_t handle = eng->emit(s.key, AUDIO_CH_AMBIENCE, pos, &opts);
        // No handle means nothing started. The slot stays free and the source is tried again on
        // the next scan if it is still a candidate.
        if (!handle)
            continue;
        *slot = amb_cell_voice_t{handle, s.key, s.x, s.y, s.z, 1};
    }
}

void amb_cell_loops_update(const char *fire_key)
{
    uint64_t now = amb_inputs_get()->now_ms();
    // Scans at most twice a second. Between scans the voices play on unchanged, so a source that
    // vanishes can sound for up to about 500 ms before its fade begins.
    if (_ambcells.cell_scanned && now - _ambcells.cell_scan < 500)
        return;
    _ambcells.cell_scan = now;
    _ambcells.cell_scanned = 1;
    amb_cell_source_t status[AMB_CELL_VOICES], block[AMB_CELL_VOICES];
    uint32_t status_count = 0, block_count = 0;
    // The result can be ignored: without a world both counts are 0, so the matching below finds
    // nothing and fades out every voice.
    amb_cell_sources_scan(fire_key, status, &status_count, block, &block_count);
    bool status_claimed[AMB_CELL_VOICES] = {}, block_claimed[AMB_CELL_VOICES] = {};
    // Matching comes before starting for each group, because it frees the slots and sets the
    // claims that the start step relies on.
    _ambcells_match(_ambcells.status, status, status_count, status_claimed, false);
    _ambcells_match(_ambcells.block, block, block_count, block_claimed, true);
    _ambcells_start(_ambcells.status, status, status_count, status_claimed);
    _ambcells_start(_ambcells.block, block, block_count, block_claimed);
}

// Cuts both groups without a fade. The scan time is kept, so new loops wait for the rest of the
// 500 ms unless the state is cleared as well.
void amb_cell_voices_stop(void)
{
    for (uint32_t i = 0; i < AMB_CELL_VOICES; i++) {
        if (_ambcells.status[i].active)
            _ambcells_voice_free(&_ambcells.status[i], 0.0f);
        if (_ambcells.block[i].active)
            _ambcells_voice_free(&_ambcells.block[i], 0.0f);
    }
}

// ---- machine scan

// The block of a cell that declares loops: the strata from the top down, then
// the cell's own block.
static const block_def_t *_ambcells_machine_block(const chunk_t *view, uint32_t cell, uint16_t *id)
{
    const amb_inputs_t *in = amb_inputs_get();
    chunk_strata_t strata;
    if (chunk_strata_get(view, cell, &strata))
        for (uint32_t r = strata.count; r-- > 0;) {
            const block_def_t *def = in->block_def(strata.runs[r].block);
            if (def && def->loops.count && def->loops.loops) {
                *id = strata.runs[r].block;
                return def;
            }
        }
    *id = block_word_id(ck_block_word(view, cell));
    const block_def_t *def = in->block_def(*id);
    return def && def->loops.count && def->loops.loops ? def : nullptr;
}

// A missing name, an unknown status and a status absent from the cell all read as 0.
static float _ambcells_status_value(const status_list_t *list, const char *name)
{
    uint16_t id = name ? amb_inputs_get()->status_find(name) : 0;
    const status_entry_t *e = id ? status_list_find_const(list, id) : nullptr;
    return e ? e->value : 0.0f;
}

// Merges a source into a group of the same block and loop within 12 cells (144 squared) whose rate
// differs by no more than 10% of the larger one. Rates 1.0 and 1.1 merge, as 0.1 is below 0.11;
// 1.0 and 1.2 stay apart, as 0.2 exceeds 0.12.
static void _ambcells_machine_add(uint32_t *count, const amb_machine_source_t *s)
{
    for (uint32_t i = 0; i < *count; i++) {
        amb_machine_source_t &c = _ambcells_set[i];
        if (c.block != s->block || c.loop != s->loop || _ambcells_cells_sq(c.x, c.y, c.z, s->x, s->y, s->z) > 144)
            continue;
        if (std::fabs(c.rate - s->rate) > 0.1f * std::fmax(std::fabs(c.rate), std::fabs(s->rate)))
            continue;
        c.count++;
        // The nearest member gives the group its place, rate and volume. A member that is not
        // nearer can only raise the volume, and the count grows either way.
        if (s->dist < c.dist) {
            c.x = s->x, c.y = s->y, c.z = s->z;
            c.dist = s->dist, c.rate = s->rate, c.volume = s->volume;
        } else {
            c.volume = std::fmax(c.volume, s->volume);
        }
        return;
    }
    if (*count < AMB_MACHINE_SOURCES) {
        _ambcells_set[(*count)++] = *s;
        return;
    }
    // A full set gives up its farthest group, count included, and only for a strictly nearer
    // source. The set is unsorted during the scan, hence the search.
    uint32_t far = 0;
    for (uint32_t i = 1; i < *count; i++)
        if (_ambcells_set[i].dist > _ambcells_set[far].dist)
            far = i;
    if (s->dist < _ambcells_set[far].dist)
        _ambcells_set[far] = *s;
}

static void _ambcells_machine_cells(const chunk_t *view, const double camera[3], uint32_t *count)
{
    uint32_t n = chunk_status_count(view);
    for (uint32_t i = 0; i < n; i++) {
        chunk_cell_status_t entry;
        if (!chunk_status_at(view, i, &entry))
            continue;
        int32_t cell[3];
        _ambcells_cell_pos(view, entry.cell, cell);
        double d = _ambcells_dist(cell, camera);
        if (d > _AMBCELLS_REACH)
            continue;
        uint16_t block = 0;
        const block_def_t *def = _ambcells_machine_block(view, entry.cell, &block);
        if (!def)
            continue;
        for (uint32_t k = 0; k < def->loops.count && k < SOUND_LOOPS_MAX; k++) {
            const sound_loop_t &loop = def->loops.loops[k];
            // The sign is ignored: with a min of 2, a status of -5 runs the loop and one of 2 does
            // not, since the comparison is strict. With a min of 0, an absent status keeps the
            // loop silent.
            if (!(std::fabs(_ambcells_status_value(&entry.list, loop.while_status)) > loop.min))
                continue;
            float rate = sound_curve_eval(&loop.rate, _ambcells_status_value(&entry.list, loop.rate.by), 1.0f);
            float volume =
                loop.volume * sound_curve_eval(&loop.gain, _ambcells_status_value(&entry.list, loop.gain.by), 1.0f);
            if (!(volume > 0))
                continue;
            // Each loop of a block is a source of its own, known by its index k. The count starts
            // at 1, which keeps the log2 in the scan at zero or above.
            amb_machine_source_t s{cell[0], cell[1], cell[2], (float)d, (int16_t)block, (uint8_t)k, rate, volume, 1};
            _ambcells_machine_add(count, &s);
        }
    }
}

// Nearest first, equals kept in their order; an insertion sort, since a
// library stable sort may allocate and the set holds at most 64.
static void _amb_machine_by_dist(amb_machine_source_t *set, uint32_t count)
{
    for (uint32_t i = 1; i < count; i++) {
        amb_machine_source_t s = set[i];
        uint32_t j = i;
        for (; j > 0 && set[j - 1].dist > s.dist; j--)
            set[j] = set[j - 1];
        set[j] = s;
    }
}

// The candidates nearest first, at most AMB_MACHINE_VOICES; 0 without a world.
static uint32_t _ambcells_machine_scan(void)
{
    _ambcells_world_t w;
    if (!_ambcells_world_open(&w))
        return 0;
    uint32_t count = 0;
    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; a++) {
        // Chunks touched by a box of 24 cells each way. Camera x 10 spans -14 to 34, so chunks -1
        // and 0. Floor matters below zero, where a plain cast would turn -14 / 64 into 0. The box
        // is 48 wide, so it meets at most two chunks per axis.
        lo[a] = (int32_t)std::floor((w.camera[a] - _AMBCELLS_REACH) / 64.0);
        hi[a] = (int32_t)std::floor((w.camera[a] + _AMBCELLS_REACH) / 64.0);
    }
    for (int32_t x = lo[0]; x <= hi[0]; x++)
        for (int32_t y = lo[1]; y <= hi[1]; y++)
            for (int32_t z = lo[2]; z <= hi[2]; z++) {
                chunk_t *chunk;
                chunk_snapshot_t *snapshot;
                // Unlike the cell scan, this asks for every chunk in the box and not only the
                // awake ones. Absent chunks are skipped.
                const chunk_t *view = _ambcells_view_acquire(w.store, x, y, z, &chunk, &snapshot);
                if (!view)
                    continue;
                _ambcells_machine_cells(view, w.camera, &count);
                _ambcells_view_release(w.store, chunk, snapshot);
            }
    // The candidates hold only plain values such as cells and block ids, nothing from a snapshot,
    // so the world can be closed before they are sorted and used.
    _ambcells_world_close(&w);
    // Must come before the cut to AMB_MACHINE_VOICES, as the set is in scan order until now and
    // the nearest could be lost.
    _amb_machine_by_dist(_ambcells_set, count);
    uint32_t kept = std::min(count, (uint32_t)AMB_MACHINE_VOICES);
    for (uint32_t i = 0; i < kept; i++) {
        // Louder with each doubling of the group: 1 machine gives 1.0, 4 give 1.5, 16 or more give
        // 2.0. Four machines at volume 0.4 thus play at 0.6, and the result is clamped to 1.
        float boost = std::fmin(std::log2((float)_ambcells_set[i].count) * 0.25f + 1.0f, 2.0f);
        _ambcells_set[i].volume = std::clamp(_ambcells_set[i].volume * boost, 0.0f, 1.0f);
    }
    return kept;
}

static void _ambcells_machine_free(amb_machine_voice_t *v, float fade)
{
    amb_engine_get()->stop(v->voice, fade);
    memset((void *)v, 0, sizeof *v);
}

// Scales every machine volume by o. A changed o reaches the voices only at the next scan, up to
// about 250 ms later, and then over a 0.3 s ramp.
void amb_machine_loops_update(float o)
{
    const amb_engine_t *eng = amb_engine_get();
    uint64_t now = amb_inputs_get()->now_ms();
    if (_ambcells.machine_scanned && now - _ambcells.machine_scan < 250)
        return;
    _ambcells.machine_scan = now;
    _ambcells.machine_scanned = 1;
    uint32_t kept = _ambcells_machine_scan();
    bool claimed[AMB_MACHINE_VOICES] = {};
    for (amb_machine_voice_t &v : _ambcells.machines) {
        if (!v.active)
            continue;
        uint32_t found = kept;
        for (uint32_t k = 0; k < kept && found == kept; k++) {
            const amb_machine_source_t &c = _ambcells_set[k];
            // Rate is not compared: a machine that speeds up keeps its voice and is ramped to the
            // new rate below.
            if (!claimed[k] && c.block == v.block && c.loop == v.loop &&
                _ambcells_cells_sq(c.x, c.y, c.z, v.x, v.y, v.z) <= 144)
                found = k;
        }
        if (found == kept) {
            _ambcells_machine_free(&v, 0.5f);
            continue;
        }
        claimed[found] = true;
        const amb_machine_source_t &c = _ambcells_set[found];
        float pos[3] = {(float)c.x + 0.5f, (float)c.y + 0.5f, (float)c.z + 0.5f};
        eng->pos_set(v.voice, pos);
        eng->gain_set(v.voice, c.volume * o, 0.3f);
        eng->rate_set(v.voice, c.rate, 0.3f);
        // The voice adopts its candidate's cell, so the next scan measures the 12 cells from there
        // and the voice can follow a group whose nearest machine changes.
        v.x = c.x, v.y = c.y, v.z = c.z;
        // As with the cell voices, the candidate stays claimed, so an ended loop starts again on
        // the next scan at the earliest.
        if (!eng->playing(v.voice))
            _ambcells_machine_free(&v, 0.5f);
    }
    for (uint32_t k = 0; k < kept; k++) {
        if (claimed[k])
            continue;
        const amb_machine_source_t &c = _ambcells_set[k];
        // The block id is stored signed, and the cast back restores ids above 32767. The
        // definition is looked up again since a candidate keeps only the id and the loop index.
        const block_def_t *def = amb_inputs_get()->block_def((uint16_t)c.block);
        // A key is picked only for a new voice, so a running one keeps its sound even when the
        // loop lists several.
        const char *key = def && c.loop < def->loops.count ? amb_ref_pick(&def->loops.loops[c.loop].sound) : nullptr;
        if (!key)
            continue;
        amb_machine_voice_t *slot = nullptr;
        for (uint32_t i = 0; i < AMB_MACHINE_VOICES && !slot; i++)
            if (!_ambcells.machines[i].active)
                slot = &_ambcells.machines[i];
        if (!slot)
            continue;
        audio_play_opts_t opts{};
        opts.volume = c.volume * o;
        opts.loop = 1;
        opts.fade_in = 0.3f;
        opts.ref_dist = 3.0f;
        opts.max_dist = 24.0f;
        opts.rate = c.rate;
        float pos[3] = {(float)c.x + 0.5f, (float)c.y + 0.5f, (float)c.z + 0.5f};
        uint32_t handle = eng->emit(key, AUDIO_CH_MACHINES, pos, &opts);
        if (!handle)
            continue;
        *slot = amb_machine_voice_t{handle, c.block, c.loop, c.x, c.y, c.z, 1};
    }
}

// Cuts the machine voices without a fade and leaves the scan time alone, so a following update may
// start them again once 250 ms have passed.
void amb_machine_voices_stop(void)
{
    for (amb_machine_voice_t &v : _ambcells.machines)
        if (v.active)
            _ambcells_machine_free(&v, 0.0f);
}
