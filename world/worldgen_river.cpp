// River lattice: sites, pairings, channel validation along the terrain, the
// shared cell cache, column queries and region statistics.
#include "world/worldgen_river.h"

#include <cmath>
#include <cstring>

#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"

// Lays out river channels on a seeded lattice and answers how close a column lies to the nearest
// one. Each cell derives a jittered site, pairs it with same-level forward neighbours, and keeps
// the stretch of each pairing whose terrain fits the height band. A query turns the point into a
// cell index, fetches the surrounding 3 x 3 cells through the shared cache and measures the
// distance to their polylines. An area load copies those cells beforehand, so later columns run
// the same search without the mutex. Statistics walk the same cells and join fully connected sites
// into rivers with a union-find grid.
#define WG_TAG "Worldgen"

// The first four entries match g_edge_dirs and the last four are their opposites, so a pairing is
// seen from both of its ends.
static const int g_node_dirs[8][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}, {-1, 0}, {0, -1}, {-1, -1}, {-1, 1}};
// Each undirected pairing belongs to the cell it leaves in one of these.
static const int g_edge_dirs[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};

// ------------------------------------------------------------------ creation

static double _num(const json_value_t *object, const char *key, double fallback)
{
    double value = 0;
    return json_member_number(object, key, &value) ? value : fallback;
}

static double _at_least(double value, double floor_value) { return value < floor_value ? floor_value : value; }

// Pairings kept per site: truncated; 0 keeps one, anything else outside 1 to
// 8 keeps eight.
static int32_t _branches(double value)
{
    // Truncation comes first, so 2.9 keeps two and 0.4 becomes 0 and keeps one. The negated range
    // test also catches NaN, so the cast below sees only 1 to 8.
    double t = std::trunc(value);
    if (t == 0)
        return 1;
    if (!(t >= 1 && t <= 8))
        return 8;
    return (int32_t)t;
}

worldgen_river_t *worldgen_river_create(const json_value_t *rivers, uint64_t seed, double default_min_level,
                                        wg_river_surface_fn surface, void *user)
{
    if (!rivers || !rivers->IsObject() || !surface)
        return NULL;
    const json_value_t *disabled = json_member(rivers, "disabled");
    if (disabled && disabled->IsBool() && disabled->GetBool())
        return NULL;
    worldgen_river_t *r = (worldgen_river_t *)mem_calloc_q(1, sizeof(worldgen_river_t));
    if (!r)
        return NULL;
    r->seed = seed;
    // The raw value is kept because the default meander is a twelfth of what was given, not of the
    // clamped size: a cell_size of 12 becomes 32, but its meander defaults to 1.
    double given_cell = _num(rivers, "cell_size", 384);
    r->cell_size = _at_least(given_cell, 32);
    r->density = _num(rivers, "density", 0.55);
    r->level_step = _at_least(_num(rivers, "level_step", 16), 1);
    r->width = _at_least(_num(rivers, "width", 5), 1);
    r->bank = _at_least(_num(rivers, "bank", 8), 1);
    r->depth = _at_least(_num(rivers, "depth", 3), 1);
    r->bank_margin = _num(rivers, "bank_margin", 2);
    // Staying at least 1 above bank_margin keeps the height band in _channel_build from being
    // empty.
    r->max_relief = _at_least(_num(rivers, "max_relief", 12), r->bank_margin + 1);
    r->min_level = _num(rivers, "min_level", default_min_level);
    r->meander = _num(rivers, "meander", given_cell / 12);
    r->meander_scale = _at_least(_num(rivers, "meander_scale", 96), 1);
    double step = _at_least(_num(rivers, "validate_step", 6), 1);
    // Samples along a channel are meant to be no farther apart than width, so the defaults of step
    // 6 and width 5 give a step of 5.
    r->validate_step = step > r->width ? r->width : step;
    r->min_length = _num(rivers, "min_length", 48);
    r->max_branches = _branches(_num(rivers, "max_branches", 2));
    r->surface = surface;
    r->surface_user = user;
    if (!thread_mutex_init(&r->mutex)) {
        mem_free_q(r);
        return NULL;
    }
    // Zeroed slots have valid 0 and so count as empty. A failed allocation is tolerated:
    // _cell_query then resolves the cell on every call.
    r->cache = (wg_river_cell_t *)mem_calloc_q(WG_RIVER_CACHE, sizeof(wg_river_cell_t));
    logger_log(LOG_DEBUG, WG_TAG,
               "River lattice: cell %.0f, density %.2f, level step %.0f, channel %.0f+%.0f wide, %.0f deep, land "
               "%.0f..%.0f above the water, level >= %.0f",
               r->cell_size, r->density, r->level_step, r->width, r->bank, r->depth, r->bank_margin, r->max_relief,
               r->min_level);
    return r;
}

void worldgen_river_destroy(worldgen_river_t *lattice)
{
    if (!lattice)
        return;
    mem_free_q(lattice->cache);
    thread_mutex_destroy(&lattice->mutex);
    mem_free_q(lattice);
}

double worldgen_river_depth(const worldgen_river_t *lattice) { return lattice ? lattice->depth : 0; }

// --------------------------------------------------------------- sites

static inline uint64_t _river_u(int32_t v) { return (uint64_t)(uint32_t)v; }

// Derives a site from the seed and its cell alone, so any thread that recomputes it gets the same
// result, given a surface callback that answers consistently.
static wg_river_site_t _site_compute(const worldgen_river_t *r, int32_t cx, int32_t cz)
{
    uint64_t k = _river_u(cx) * 0x9e3779b97f4a7c15ull ^ _river_u(cz) * 0x165667b19e3779f9ull;
    // Position and activity draw from separate streams. Changing density therefore switches sites
    // on or off without moving them.
    uint64_t state = r->seed ^ 0x72697672536974ull ^ k;
    double f1 = rand_next_float(&state);
    double f2 = rand_next_float(&state);
    wg_river_site_t site = {};
    // For draws from 0 to 1 the site stays in the middle 60% of its cell: with a cell_size of 384,
    // cell 0 places it between 76.8 and 307.2. This keeps the sites of neighbouring cells apart.
    site.x = ((double)cx + 0.2 + 0.6 * f1) * r->cell_size;
    site.z = ((double)cz + 0.2 + 0.6 * f2) * r->cell_size;
    uint64_t node = r->seed ^ 0x726976724e6f64ull ^ k;
    double g = rand_next_float(&node);
    site.active = r->density > g;
    // The surface is sampled just for active sites, since the callback may be costly. With a step
    // of 16, a height of 70 gives level 64 and -5 gives -16. Levels built this way can be compared
    // with == later.
    if (site.active)
        site.level = r->level_step * std::floor(r->surface(r->surface_user, site.x, site.z) / r->level_step);
    return site;
}

static uint64_t _edge_key(const worldgen_river_t *r, int32_t ax, int32_t az, int32_t bx, int32_t bz)
{
    // The endpoints are put in a fixed order first, so A to B and B to A hash to the same key.
    // _node_keeps relies on this when both ends rank the same pairing.
    if (bx < ax || (bx == ax && bz < az)) {
        int32_t tx = ax, tz = az;
        ax = bx, az = bz, bx = tx, bz = tz;
    }
    uint64_t v = _river_u(ax) * 0x9e3779b97f4a7c15ull ^ _river_u(az) * 0x165667b19e3779f9ull ^ r->seed ^
                 _river_u(bx) * 0x27d4eb2f165667c5ull ^ _river_u(bz) * 0xc2b2ae3d27d4eb4full;
    v ^= v >> 31;
    v *= 0xbf58476d1ce4e5b9ull;
    v ^= v >> 29;
    return v;
}

// The sites of the 5 x 5 cells around one cell, computed when first asked:
// pairing a cell looks at its neighbours' neighbours, and a site may cost a
// surface sample.
struct wg_site_block_t {
    const worldgen_river_t *r;
    int32_t cx, cz; // centre
    uint32_t have;  // bit per computed site
    wg_river_site_t sites[25];

    // Accepts only cells within 2 of the centre on both axes; anything else would index outside
    // the array. The centre is entry 12, and (cx - 2, cz + 1) is 3 * 5 + 0 = 15.
    const wg_river_site_t &at(int32_t x, int32_t z)
    {
        uint32_t i = (uint32_t)((z - cz + 2) * 5 + (x - cx + 2));
        if (!(have >> i & 1)) {
            sites[i] = _site_compute(r, x, z);
            have |= 1u << i;
        }
        return sites[i];
    }
};

static void _site_block_init(const worldgen_river_t *r, int32_t cx, int32_t cz, wg_site_block_t *block)
{
    block->r = r;
    block->cx = cx;
    block->cz = cz;
    // Clearing the bits is enough, because a site is read only after its bit is set.
    block->have = 0;
}

// Whether A (at the given level) keeps its pairing with B: fewer than
// max_branches same-level neighbours of A have a smaller key than B.
static bool _node_keeps(const worldgen_river_t *r, wg_site_block_t *block, int32_t ax, int32_t az, double level,
                        int32_t bx, int32_t bz)
{
    // With max_branches 2 and neighbour keys 10, 20 and 30, the first two have 0 and 1 smaller
    // keys and are kept, while the third has 2 and is dropped. Neighbours count even if they
    // reject the pairing themselves or the terrain later refuses the channel, so a site can end up
    // with fewer channels than the limit.
    uint64_t key_b = _edge_key(r, ax, az, bx, bz);
    int32_t count = 0;
    for (const auto &d : g_node_dirs) {
        int32_t nx = ax + d[0], nz = az + d[1];
        if (nx == bx && nz == bz)
            continue;
        const wg_river_site_t &n = block->at(nx, nz);
        // Exact comparison works because equal levels come from the same floor and multiplication.
        if (!n.active || n.level != level)
            continue;
        if (_edge_key(r, ax, az, nx, nz) < key_b)
            count++;
    }
    return count < r->max_branches;
}

// Whether cell A pairs with A + direction.
static bool _pairs(const worldgen_river_t *r, wg_site_block_t *block, int32_t ax, int32_t az, int dir)
{
    int32_t bx = ax + g_edge_dirs[dir][0], bz = az + g_edge_dirs[dir][1];
    wg_river_site_t a = block->at(ax, az);
    wg_river_site_t b = block->at(bx, bz);
    // Testing a's level against min_level covers b too, since the two are equal by then.
    if (!a.active || !b.active || a.level != b.level || a.level < r->min_level)
        return false;
    // Both ends must keep the pairing. This check on B looks at B's neighbours, up to two cells
    // from the centre, which is why the site block is 5 x 5.
    if (!_node_keeps(r, block, ax, az, a.level, bx, bz) || !_node_keeps(r, block, bx, bz, a.level, ax, az))
        return false;
    // Nearly coincident sites are refused, so _channel_build can divide by the length.
    double dx = b.x - a.x, dz = b.z - a.z;
    return dx * dx + dz * dz > 1.0;
}

// ------------------------------------------------------------------ channels

static double _frac(double a)
{
    // std::trunc rounds towards zero, so a negative input leaves a negative remainder: -0.25
    // becomes 0.75.
    double f = a - std::trunc(a);
    return f < 0 ? f + 1 : f;
}

static double _wave_s(double a)
{
    // Folds the period into a triangle and smooths it: a = 0 gives -1, 0.25 gives 0 and 0.5 gives
    // 1. The value returns to -1 at a = 1, so the wave has no jump where it repeats.
    double t = a < 0.5 ? 2 * a : 2 * (1 - a);
    return 2 * t * t * (3 - 2 * t) - 1;
}

// The wave depends on the seed and world position, not on the pairing. Averaging the two axes
// keeps it between -1 and 1, and the longer z period (131.52 for a scale of 96) keeps the pattern
// from being square.
static double _meander_wave(const worldgen_river_t *r, double x, double z)
{
    uint64_t m = r->seed ^ 0x726976724d6e64ull;
    double ox = (double)(m & 0xffff), oz = (double)((m >> 20) & 0xffff);
    double u = _frac((x + ox) / r->meander_scale);
    double v = _frac((z + oz) / (r->meander_scale * 1.37));
    return (_wave_s(u) + _wave_s(v)) / 2;
}

// A point of the channel at parameter t along the pair.
static void _channel_point(const worldgen_river_t *r, const wg_river_site_t &a, double dx, double dz, double px,
                           double pz, double t, double *x, double *z)
{
    // (px, pz) is the unit normal of the straight line between the sites. The swing factor is 0 at
    // t = 0 and 1, 0.75 at t = 0.25 and 1 at the middle, so channels sharing a site still meet
    // exactly there.
    double cx = a.x + t * dx, cz = a.z + t * dz;
    double swing = (1 - (2 * t - 1) * (2 * t - 1)) * r->meander * _meander_wave(r, cx, cz);
    *x = cx + swing * px;
    *z = cz + swing * pz;
}

static bool _in_band(const worldgen_river_t *r, double x, double z, double lo, double hi)
{
    double s = r->surface(r->surface_user, x, z);
    return s >= lo && s <= hi;
}

// The channel between sites a and b, when the terrain allows one.
static bool _channel_build(const worldgen_river_t *r, const wg_river_site_t &a, const wg_river_site_t &b,
                           wg_river_edge_t *edge)
{
    // Samples the whole line, keeps its longest acceptable run, trims the cut ends and stores the
    // rest as a polyline. On a false return the edge must not be read; its fields may be unset.
    double dx = b.x - a.x, dz = b.z - a.z;
    double len = std::sqrt(dx * dx + dz * dz);
    double px = -dz / len, pz = dx / len;
    double w = r->width + r->bank;
    // For level 64 with the default margin and relief, heights from 66 to 76 are accepted.
    double lo = a.level + r->bank_margin, hi = a.level + r->max_relief;
    // A length of 384 with step 5 gives 76 + 2 = 78 samples, which is 77 gaps of just under 5. The
    // cap of 256 bounds the surface calls, so very long lines are sampled more coarsely.
    double steps = std::trunc(len / r->validate_step) + 2;
    int n = steps < 3 ? 3 : (steps > 256 ? 256 : (int)steps);
    int run_start = -1, best_e = -1, best_f = -1;
    for (int i = 0; i < n; i++) {
        double t = (double)i / (double)(n - 1), x, z;
        _channel_point(r, a, dx, dz, px, pz, t, &x, &z);
        // The centre and both outer bank edges must lie in the band. Evaluation stops at the first
        // failure, which saves surface calls.
        bool good = _in_band(r, x, z, lo, hi) && _in_band(r, x + w * px, z + w * pz, lo, hi) &&
                    _in_band(r, x - w * px, z - w * pz, lo, hi);
        if (!good) {
            run_start = -1;
            continue;
        }
        if (run_start < 0)
            run_start = i;
        // A run needs at least two samples, and the strict comparison keeps the earlier of equal
        // runs. With samples 2 to 5 and 8 to 10 good, the run from 2 to 5 wins.
        if (i > run_start && i - run_start > best_f - best_e) {
            best_e = run_start;
            best_f = i;
        }
    }
    if (best_e < 0)
        return false;
    // Sample indices become line parameters. An end cut short by bad terrain is pulled in by width
    // + bank so that the bank does not spread over the failed sample, while an end at a site stays
    // put to meet other channels. With a length of 260 and a reach of 13, a start at 0.25 moves to
    // 0.30.
    double te = (double)best_e / (n - 1), tf = (double)best_f / (n - 1), wl = w / len;
    if (best_e > 0)
        te += wl;
    if (best_f < n - 1)
        tf -= wl;
    double span = tf - te;
    // Trimming can make the span negative, which a min_length of 0 or more rejects as well. A span
    // of 0.15 over 260 is 39, too short for the default of 48.
    if (len * span < r->min_length)
        return false;
    edge->point_count = WG_RIVER_POINTS;
    // Set when the run reaches both sites. The statistics link sites only through such edges.
    edge->spans = best_e == 0 && best_f == n - 1;
    edge->level = a.level;
    // The box starts inverted so that the first point sets all four sides.
    edge->min_x = edge->min_z = 1e300;
    edge->max_x = edge->max_z = -1e300;
    for (int j = 0; j < WG_RIVER_POINTS; j++) {
        double x, z;
        _channel_point(r, a, dx, dz, px, pz, te + ((double)j / (WG_RIVER_POINTS - 1)) * span, &x, &z);
        edge->points[j][0] = x;
        edge->points[j][1] = z;
        edge->min_x = x < edge->min_x ? x : edge->min_x;
        edge->min_z = z < edge->min_z ? z : edge->min_z;
        edge->max_x = x > edge->max_x ? x : edge->max_x;
        edge->max_z = z > edge->max_z ? z : edge->max_z;
    }
    // Queries skip an edge by its box, so the box must include the bank or the outer columns would
    // lose their river.
    edge->min_x -= w;
    edge->min_z -= w;
    edge->max_x += w;
    edge->max_z += w;
    return true;
}

static void _cell_resolve(const worldgen_river_t *r, int32_t cx, int32_t cz, wg_river_cell_t *cell)
{
    cell->cx = cx;
    cell->cz = cz;
    // A cell without channels is marked valid too, so the cache remembers the empty result.
    cell->valid = 1;
    cell->edge_count = 0;
    wg_site_block_t block;
    _site_block_init(r, cx, cz, &block);
    wg_river_site_t a = block.at(cx, cz);
    if (!a.active)
        return;
    for (int dir = 0; dir < 4; dir++) {
        if (!_pairs(r, &block, cx, cz, dir))
            continue;
        wg_river_site_t b = block.at(cx + g_edge_dirs[dir][0], cz + g_edge_dirs[dir][1]);
        // The edge is built straight into the next free entry. When the build fails, edge_count
        // stays the same and the next direction overwrites it.
        wg_river_edge_t *edge = &cell->edges[cell->edge_count];
        if (_channel_build(r, a, b, edge)) {
            edge->direction = (uint8_t)dir;
            cell->edge_count++;
        }
    }
}

// ------------------------------------------------------------------- cache

static uint32_t _slot_of(int32_t cx, int32_t cz)
{
    // Maps a cell to one fixed slot. The mask works only while WG_RIVER_CACHE is a power of two;
    // cells that share a slot replace each other.
    uint64_t key = (_river_u(cx) << 32) | _river_u(cz);
    uint64_t h = (key ^ (key >> 33)) * 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return (uint32_t)(h & (WG_RIVER_CACHE - 1));
}

// Copies the header and the edges of the cell wanted: all of them, or with
// only_at only those whose box holds that point.
static void _cell_copy(const wg_river_cell_t *from, wg_river_cell_t *to, const double *only_at)
{
    to->cx = from->cx;
    to->cz = from->cz;
    to->valid = from->valid;
    to->edge_count = 0;
    // Copies only the edges in use, which shortens the time under the lock and leaves unset
    // entries alone. Filtering by box cannot change a point query, since _river_nearest would pass
    // over those edges anyway.
    for (uint8_t i = 0; i < from->edge_count && i < WG_RIVER_EDGES; i++) {
        const wg_river_edge_t *e = &from->edges[i];
        if (only_at && !(only_at[0] >= e->min_x && only_at[0] <= e->max_x && only_at[1] >= e->min_z &&
                         only_at[1] <= e->max_z))
            continue;
        to->edges[to->edge_count++] = *e;
    }
}

// The cell's content from the cache, resolving it (outside the lock) on a miss.
static void _cell_query(worldgen_river_t *r, int32_t cx, int32_t cz, wg_river_cell_t *out, const double *only_at)
{
    if (!r->cache) {
        wg_river_cell_t cell;
        _cell_resolve(r, cx, cz, &cell);
        _cell_copy(&cell, out, only_at);
        return;
    }
    wg_river_cell_t *slot = &r->cache[_slot_of(cx, cz)];
    thread_mutex_lock(&r->mutex);
    // The coordinates must be compared because many cells share a slot. The copy is made under the
    // lock, as another thread may refill the slot right after it is released.
    if (slot->valid && slot->cx == cx && slot->cz == cz) {
        _cell_copy(slot, out, only_at);
        thread_mutex_unlock(&r->mutex);
        return;
    }
    thread_mutex_unlock(&r->mutex);
    wg_river_cell_t cell;
    // Resolving calls the surface many times, so the lock is not held. Two threads may resolve the
    // same cell at once, which costs time but gives equal contents.
    _cell_resolve(r, cx, cz, &cell);
    thread_mutex_lock(&r->mutex);
    // The whole cell is stored, not the filtered edges, because the next query may ask about
    // another point.
    _cell_copy(&cell, slot, NULL);
    thread_mutex_unlock(&r->mutex);
    _cell_copy(&cell, out, only_at);
}

// Lattice index of a coordinate, held inside the int32 range.
static int32_t _lattice_of(const worldgen_river_t *r, double v)
{
    double c = std::floor(v / r->cell_size);
    // NaN fails this comparison and falls back to cell 0. The limits below stop several hundred
    // short of the int32 ends, leaving room for the neighbour offsets added by callers.
    if (!(c == c))
        return 0;
    c = c < -2147483000.0 ? -2147483000.0 : (c > 2147483000.0 ? 2147483000.0 : c);
    return (int32_t)c;
}

// ------------------------------------------------------------------ queries

// Nearest channel over the 3 x 3 lattice cells around the point's own, cell(dx,
// dz) giving each (-1..1); edges whose box leaves the point out are passed
// over.
template <typename Cell>
static bool _river_nearest(const worldgen_river_t *r, double x, double z, double *strength, double *level, Cell cell)
{
    // An edge is stored with the cell it leaves, so a channel passing the point may belong to a
    // neighbour, hence the 3 x 3 search.
    double best = 1e300, best_level = 0;
    for (int32_t dz = -1; dz <= 1; dz++) {
        for (int32_t dx = -1; dx <= 1; dx++) {
            // The pointer may refer to a buffer that the next call overwrites, as in
            // worldgen_river_at, so each cell is finished before the next is asked for.
            const wg_river_cell_t *c = cell(dx, dz);
            for (uint8_t e = 0; e < c->edge_count && e < WG_RIVER_EDGES; e++) {
                const wg_river_edge_t *edge = &c->edges[e];
                if (!(x >= edge->min_x && x <= edge->max_x && z >= edge->min_z && z <= edge->max_z))
                    continue;
                if (edge->point_count < 2)
                    continue;
                for (uint32_t i = 0; i + 1 < edge->point_count && i + 1 < WG_RIVER_POINTS; i++) {
                    double ax = edge->points[i][0], az = edge->points[i][1];
                    double sx = edge->points[i + 1][0] - ax, sz = edge->points[i + 1][1] - az;
                    double l2 = sx * sx + sz * sz, t = 0;
                    // Projects the point onto the segment and clamps to its ends. For a segment
                    // from (0, 0) to (10, 0) and the point (4, 3), t is 0.4 and the squared
                    // distance 9. A segment of zero length keeps t = 0 and avoids dividing by
                    // zero.
                    if (l2 > 0) {
                        t = ((x - ax) * sx + (z - az) * sz) / l2;
                        t = t < 0 ? 0 : (t > 1 ? 1 : t);
                    }
                    double qx = ax + t * sx - x, qz = az + t * sz - z;
                    double d2 = qx * qx + qz * qz;
                    // On equal distances the first channel visited wins. Both callers share this
                    // loop order, so they settle ties alike.
                    if (d2 < best) {
                        best = d2;
                        best_level = edge->level;
                    }
                }
            }
        }
    }
    double reach = r->width + r->bank;
    // Also covers the case where no edge was found, as best is then still 1e300.
    if (best > reach * reach)
        return false;
    double d = std::sqrt(best), s = 1;
    // Strength is 1 up to width from the centre line and then falls smoothly. With width 5 and
    // bank 8, a distance of 9 gives k = 0.5 and strength 0.5, and a distance of 13 gives 0.
    if (d > r->width) {
        double k = (d - r->width) / r->bank;
        k = k < 1 ? k : 1;
        s = 1 - k * k * (3 - 2 * k);
    }
    if (strength)
        *strength = s;
    if (level)
        *level = best_level;
    return true;
}

bool worldgen_river_at(worldgen_river_t *lattice, double x, double z, double *strength, double *level)
{
    if (!lattice)
        return false;
    worldgen_river_t *r = lattice;
    int32_t fx = _lattice_of(r, x), fz = _lattice_of(r, z);
    double at[2] = {x, z};
    wg_river_cell_t cell;
    return _river_nearest(r, x, z, strength, level, [&](int32_t dx, int32_t dz) {
        _cell_query(r, fx + dx, fz + dz, &cell, at);
        return (const wg_river_cell_t *)&cell;
    });
}

bool worldgen_river_area_load(worldgen_river_t *lattice, double x0, double z0, double x1, double z1,
                              worldgen_river_area_t *area)
{
    if (!area)
        return false;
    // Cleared first, so an area whose load fails answers false instead of reading old cells.
    area->lattice = NULL;
    if (!lattice)
        return false;
    int32_t ax = _lattice_of(lattice, x0), az = _lattice_of(lattice, z0);
    int32_t bx = _lattice_of(lattice, x1), bz = _lattice_of(lattice, z1);
    // The 3 is the rectangle's own cell plus a border cell on each side: one cell needs 3 per axis
    // and two need 4, which is the array's limit. The 64-bit sum keeps distant corners from
    // overflowing.
    if (bx < ax || bz < az || (int64_t)bx - ax + 3 > WG_RIVER_AREA || (int64_t)bz - az + 3 > WG_RIVER_AREA)
        return false;
    area->fx = ax - 1;
    area->fz = az - 1;
    area->nx = bx - ax + 3;
    area->nz = bz - az + 3;
    for (int32_t j = 0; j < area->nz; j++)
        for (int32_t i = 0; i < area->nx; i++)
            _cell_query(lattice, area->fx + i, area->fz + j, &area->cells[j * WG_RIVER_AREA + i], NULL);
    area->lattice = lattice;
    return true;
}

bool worldgen_river_area_at(const worldgen_river_area_t *area, double x, double z, double *strength, double *level)
{
    if (!area || !area->lattice)
        return false;
    const worldgen_river_t *r = area->lattice;
    int32_t fx = _lattice_of(r, x) - area->fx, fz = _lattice_of(r, z) - area->fz;
    // Border cells lack some of their own neighbours in the area, so only the inner cells can be
    // answered from it.
    if (fx < 1 || fz < 1 || fx > area->nx - 2 || fz > area->nz - 2)
        return worldgen_river_at(area->lattice, x, z, strength, level);
    return _river_nearest(r, x, z, strength, level, [&](int32_t dx, int32_t dz) {
        return (const wg_river_cell_t *)&area->cells[(fz + dz) * WG_RIVER_AREA + fx + dx];
    });
}

static uint32_t _root_of(uint32_t *parent, uint32_t i)
{
    // Each step links an entry to its grandparent, which shortens the path for later lookups
    // without changing the root.
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

uint64_t worldgen_river_stats_cells(const worldgen_river_t *lattice, double x0, double z0, double x1, double z1)
{
    if (!lattice)
        return 0;
    // The corners may come in either order. The subtraction is done in 64 bits, and the limits in
    // _lattice_of keep even the largest product within uint64.
    const int64_t cx0 = _lattice_of(lattice, x0 < x1 ? x0 : x1), cx1 = _lattice_of(lattice, x0 < x1 ? x1 : x0);
    const int64_t cz0 = _lattice_of(lattice, z0 < z1 ? z0 : z1), cz1 = _lattice_of(lattice, z0 < z1 ? z1 : z0);
    return (uint64_t)(cx1 - cx0 + 1) * (uint64_t)(cz1 - cz0 + 1);
}

void worldgen_river_stats(worldgen_river_t *lattice, double x0, double z0, double x1, double z1,
                          worldgen_river_stats_t *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof(*out));
    if (!lattice)
        return;
    worldgen_river_t *r = lattice;
    int32_t cx0 = _lattice_of(r, x0 < x1 ? x0 : x1), cx1 = _lattice_of(r, x0 < x1 ? x1 : x0);
    int32_t cz0 = _lattice_of(r, z0 < z1 ? z0 : z1), cz1 = _lattice_of(r, z0 < z1 ? z1 : z0);
    uint64_t nx = (uint64_t)((int64_t)cx1 - cx0 + 1), nz = (uint64_t)((int64_t)cz1 - cz0 + 1);
    // The grid has one extra column and row for forward neighbours beyond the rectangle. With nx =
    // 3, gw is 4 and cell (2, 1) has index 1 * 4 + 2 = 6.
    uint64_t gw = nx + 1, entries = (nx + 1) * (nz + 1);
    // Without the grid only the counts of the cells and edges are taken.
    uint32_t *parent = NULL, *count = NULL;
    // The limit keeps every index within uint32_t. Beyond it, or when memory runs out, the river
    // count, mean and longest stay 0.
    if (entries < (1ull << 31)) {
        parent = (uint32_t *)mem_alloc_q(entries * sizeof(uint32_t));
        count = (uint32_t *)mem_calloc_q(entries, sizeof(uint32_t));
    }
    bool grid = parent && count;
    for (uint64_t i = 0; grid && i < entries; i++)
        parent[i] = (uint32_t)i;
    wg_river_cell_t cell;
    for (uint64_t gz = 0; gz < nz; gz++) {
        for (uint64_t gx = 0; gx < nx; gx++) {
            int32_t cx = (int32_t)(cx0 + (int64_t)gx), cz = (int32_t)(cz0 + (int64_t)gz);
            out->cells++;
            wg_site_block_t block;
            _site_block_init(r, cx, cz, &block);
            wg_river_site_t a = block.at(cx, cz);
            if (a.active) {
                out->nodes++;
                for (const auto &d : g_edge_dirs) {
                    // These counters are taken before the level floor, branch limit and terrain
                    // check, so pairs, level_matched and edges show how many candidates remain
                    // after each stage.
                    wg_river_site_t b = block.at(cx + d[0], cz + d[1]);
                    if (!b.active)
                        continue;
                    out->pairs++;
                    if (b.level == a.level)
                        out->level_matched++;
                }
            }
            _cell_query(r, cx, cz, &cell, NULL);
            out->edges += cell.edge_count;
            if (!grid)
                continue;
            uint64_t self = gz * gw + gx;
            for (uint8_t e = 0; e < cell.edge_count; e++) {
                const wg_river_edge_t *edge = &cell.edges[e];
                if (!edge->spans || edge->direction >= 4)
                    continue;
                // Counted before the bounds test, so a channel leaving the rectangle still adds to
                // its river's length. Direction (1, -1) from the first row leads to row -1, which
                // has no entry to join.
                count[self]++;
                int64_t ngx = (int64_t)gx + g_edge_dirs[edge->direction][0];
                int64_t ngz = (int64_t)gz + g_edge_dirs[edge->direction][1];
                if (ngx < 0 || ngz < 0 || (uint64_t)ngx >= gw || (uint64_t)ngz > nz)
                    continue;
                uint32_t root_self = _root_of(parent, (uint32_t)self);
                uint32_t root_other = _root_of(parent, (uint32_t)((uint64_t)ngz * gw + (uint64_t)ngx));
                if (root_other != root_self)
                    parent[root_other] = root_self;
            }
        }
    }
    if (!grid) {
        mem_free_q(parent);
        mem_free_q(count);
        return;
    }
    // Moves each count to its root, so that afterwards a river's whole edge count sits in one
    // entry.
    for (uint64_t i = 0; i < entries; i++) {
        uint32_t root = _root_of(parent, (uint32_t)i);
        if (root != i && count[i]) {
            count[root] += count[i];
            count[i] = 0;
        }
    }
    uint64_t total = 0, longest_entry = 0;
    for (uint64_t i = 0; i < entries; i++) {
        // A root with no count is a site without a full channel, and is not a river.
        if (parent[i] != i || count[i] == 0)
            continue;
        out->rivers++;
        total += count[i];
        if (count[i] > out->longest) {
            out->longest = count[i];
            longest_entry = i;
        }
    }
    out->mean = out->rivers ? (double)total / out->rivers : 0;
    if (out->rivers) {
        // The entry is the root of the longest river, so the reported position is one site of that
        // river, not necessarily an end of it.
        wg_river_site_t site = _site_compute(r, (int32_t)(cx0 + (int64_t)(longest_entry % gw)),
                                             (int32_t)(cz0 + (int64_t)(longest_entry / gw)));
        out->longest_x = site.x;
        out->longest_z = site.z;
    }
    mem_free_q(parent);
    mem_free_q(count);
}
