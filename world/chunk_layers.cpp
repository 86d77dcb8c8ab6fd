// Chunk layers: awake cells, strata, gas and status lists, the field page and
// light hints, each list in its own copy-on-write page sorted by cell index.
#include "world/chunk_layers.h"

#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/statuses.h"
#include "engine/platform.h"
#include "world/chunk_rank.h"

// Position of cell among the records page[first, end) sorted by a leading
// u32 cell, or where it would go, as a page position; *found tells which. A
// cell step reads one cell and its neighbours again and again, and those sit
// close together in the list, so the search starts where this thread last
// looked in the same page at the same height (one place per layer of four,
// so the layers above and below keep their own) and gallops out from there
// instead of bisecting the whole list, which misses the cache on a busy
// chunk. The places are page positions, so an edit at the front of the awake
// list, which moves its start and not its entries, keeps them. A place is
// only a start: the answer is the lower bound whatever the page holds.
template <typename T>
static uint32_t _ck_search(const T *page, uint32_t first, uint32_t end, uint32_t cell, bool *found) {
    static thread_local const T *hint_page[4] __attribute__((tls_model("initial-exec"))) = {NULL, NULL, NULL, NULL};
    static thread_local uint32_t hint_place[4] __attribute__((tls_model("initial-exec"))) = {0, 0, 0, 0};
    const uint32_t slot = (cell >> 12) & 3;
    uint32_t lo = first, hi = end;
    if (hint_page[slot] == page && hint_place[slot] >= first && hint_place[slot] < end) {
        const uint32_t h = hint_place[slot], at = page[h].cell;
        if (at == cell) {
            *found = true;
            return h;
        }
        uint32_t step = 1;
        if (at < cell) {
            lo = h + 1;
            while (h + step < end && page[h + step].cell < cell) {
                lo = h + step + 1;
                step *= 2;
            }
            hi = h + step < end ? h + step : end;
        } else {
            hi = h;
            while (step <= h - first && page[h - step].cell >= cell) {
                hi = h - step;
                step *= 2;
            }
            lo = step <= h - first ? h - step + 1 : first;
        }
    }
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (page[mid].cell < cell) lo = mid + 1;
        else hi = mid;
    }
    hint_page[slot] = page;
    hint_place[slot] = lo;
    *found = lo < end && page[lo].cell == cell;
    return lo;
}

// Lists shorter than this are searched; a longer one gets a rank index from
// its writer, which costs about 41 KB and a pass over the list to build.
#define CK_RANK_MIN 256

// A rank index over count records, or NULL when memory runs out.
template <typename T> static chunk_rank_t *_ck_rank_new(const T *list, uint32_t count) {
    chunk_rank_t *rank = (chunk_rank_t *)mem_alloc_q(sizeof(chunk_rank_t));
    if (!rank) return NULL;
    chunk_rank_build(rank, list, count, sizeof(T));
    chunk_rank_aside_clear(rank);
    return rank;
}

// Copies a shared list page (capacity entries, count copied).
template <typename T> static bool _ck_list_unshare(T **list, uint32_t count, uint32_t capacity) {
    if (!ck_page_shared(*list)) return true;
    T *copy = (T *)ck_page_alloc((size_t)capacity * sizeof(T));
    if (!copy) return false;
    if (count) memcpy(copy, *list, (size_t)count * sizeof(T));
    ck_page_release(*list);
    *list = copy;
    return true;
}

// Grows an unshared list page to hold need entries.
template <typename T> static bool _ck_list_grow(T **list, uint32_t *capacity, uint32_t need) {
    if (*capacity >= need) return true;
    uint32_t grown = ck_list_capacity(*capacity, need);
    void *page = ck_page_realloc(*list, (size_t)grown * sizeof(T));
    if (!page) return false;
    *list = (T *)page;
    *capacity = grown;
    return true;
}

bool ck_dynamics_unshare(chunk_t *chunk) {
    if (!ck_page_shared(chunk->dynamics)) return true;
    chunk_dynamics_t *copy =
        (chunk_dynamics_t *)ck_page_alloc((size_t)chunk->dynamics_capacity * sizeof(chunk_dynamics_t));
    if (!copy) return false;
    if (chunk->dynamics_count)
        memcpy(copy + chunk->dynamics_front, chunk->dynamics + chunk->dynamics_front,
               (size_t)chunk->dynamics_count * sizeof(chunk_dynamics_t));
    ck_page_release(chunk->dynamics);
    chunk->dynamics = copy;
    return true;
}
bool ck_gas_unshare(chunk_t *chunk) { return _ck_list_unshare(&chunk->gas, chunk->gas_count, chunk->gas_capacity); }
bool ck_status_unshare(chunk_t *chunk) {
    return _ck_list_unshare(&chunk->statuses, chunk->status_count, chunk->status_capacity);
}
bool ck_field_unshare(chunk_t *chunk) { return _ck_list_unshare(&chunk->field, 1, 1); }

// Awake cells

static uint8_t _ck_tiers(uint8_t tiers) {
    tiers &= CHUNK_TIER_ALL;
    return tiers ? tiers : (uint8_t)(CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
}

// The awake list keeps spare slots at both ends of its page (dynamics_front
// of them before the first entry), and an entry added or dropped moves the
// shorter side of the list only. Heat wakes cells low in a chunk as often as
// high, and a list with room at its end alone moved half of itself per wake.
static inline chunk_dynamics_t *_ck_dyn(const chunk_t *chunk) { return chunk->dynamics + chunk->dynamics_front; }

// Moves the entries to the start of the page (for the whole-list edits).
static void _ck_dynamics_flatten(chunk_t *chunk) {
    if (!chunk->dynamics_front) return;
    memmove(chunk->dynamics, _ck_dyn(chunk), (size_t)chunk->dynamics_count * sizeof(chunk_dynamics_t));
    chunk->dynamics_front = 0;
}

// A spare slot before the first entry (front) or after the last, growing the
// unshared page or centring the entries in it; false when memory runs out.
static bool _ck_dynamics_room(chunk_t *chunk, bool front) {
    const uint32_t count = chunk->dynamics_count;
    if (front ? chunk->dynamics_front > 0 : chunk->dynamics_front + count < chunk->dynamics_capacity) return true;
    uint32_t spare = chunk->dynamics_capacity - count;
    if (spare < 8 || spare < count / 4) {
        if (!_ck_list_grow(&chunk->dynamics, &chunk->dynamics_capacity, count + 8 + count / 4)) return false;
        spare = chunk->dynamics_capacity - count;
    }
    const uint32_t first = spare / 2;
    memmove(chunk->dynamics + first, _ck_dyn(chunk), (size_t)count * sizeof(chunk_dynamics_t));
    chunk->dynamics_front = first;
    return true;
}

// Position of cell in the awake page's list (not the page), or where it would go.
static uint32_t _ck_dynamics_search(const chunk_t *chunk, uint32_t cell, bool *found) {
    if (chunk->dynamics_rank && cell <= CHUNK_CELL_MAX) {
        *found = chunk_rank_has(chunk->dynamics_rank, cell);
        return chunk_rank_place(chunk->dynamics_rank, cell);
    }
    const uint32_t first = chunk->dynamics_front;
    return _ck_search(chunk->dynamics, first, first + chunk->dynamics_count, cell, found) - first;
}

// Gives a long list its rank index (kept from then on); a list left without
// one for want of memory is still searched.
static void _ck_dynamics_rank_due(chunk_t *chunk) {
    if (!chunk->dynamics_rank && chunk->dynamics_count >= CK_RANK_MIN)
        chunk->dynamics_rank = _ck_rank_new(_ck_dyn(chunk), chunk->dynamics_count);
}

// After an edit of the whole list (nothing pending then).
static void _ck_dynamics_rank_rebuild(chunk_t *chunk) {
    if (chunk->dynamics_rank)
        chunk_rank_build(chunk->dynamics_rank, _ck_dyn(chunk), chunk->dynamics_count, sizeof(chunk_dynamics_t));
    else _ck_dynamics_rank_due(chunk);
}

// A wake of a new cell in the middle of a long list moved a quarter of the
// list on average, and the first pass over a fresh scene wakes thousands. A
// list with a rank index instead puts a new entry more than a few places from
// either end into small sorted side runs; reads, positions and edits see
// them and the page as the one list they make, and the runs are merged into
// the page when they fill up, before a whole-list edit, a publish or a save.
#define CK_DYN_NEAR 32 // entries a wake may move in the page directly

// Whether the side runs are due for a merge, which moves the whole page.
// Inserts into a run move its entries above them, so the runs are merged
// once they hold 64 + n/64 entries; but a pass sweeping up a fresh scene
// wakes the layers below, beside and above the cell it steps, each in
// rising order, and those land at the ends of their runs and move nothing.
// Runs that have moved fewer entries than they hold (removals count too)
// wait until they are half the page's size, which spares a first pass two
// dozen merges; the next read by position merges them.
static uint32_t _ck_dynamics_side_limit(const chunk_t *chunk) { return 64 + chunk->dynamics_count / 64; }

static bool _ck_dynamics_side_full(const chunk_t *chunk) {
    const uint32_t side = chunk->dynamics_pending_count;
    if (side < _ck_dynamics_side_limit(chunk)) return false;
    return chunk->dynamics_side_moved >= side || side >= 64 + chunk->dynamics_count / 2;
}

// Cells fall asleep all over a long list, and dropping each entry moved a
// quarter of the list on average. An entry more than a few places from
// either end of a list with a rank index is instead dropped in place: its
// tier bits cleared, still in the page and counted by the rank, so the
// places of the others hold. A wake of its cell takes the slot again. Reads
// by cell step over it; reads by position, a fold (publish, save, whole-list
// edits) and too many of them squeeze them out.
static uint32_t _ck_dynamics_dead_limit(const chunk_t *chunk) { return 32 + chunk->dynamics_count / 8; }

// Squeezes the dropped entries out of the page; false when memory runs out
// (a page with dropped entries is never shared, so it does not).
static bool _ck_dynamics_squeeze(chunk_t *chunk) {
    if (!chunk->dynamics_dead) return true;
    if (!ck_dynamics_unshare(chunk)) return false;
    chunk_dynamics_t *list = _ck_dyn(chunk);
    chunk_rank_t *rank = chunk->dynamics_rank;
    uint64_t layers = 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < chunk->dynamics_count; i++) {
        if (!ck_dynamics_dropped(&list[i])) {
            if (kept != i) list[kept] = list[i];
            kept++;
        } else if (rank) {
            chunk_rank_bit_set(rank, list[i].cell, false);
            layers |= 1ull << (list[i].cell >> 12);
        }
    }
    chunk->dynamics_count = kept;
    chunk->dynamics_dead = 0;
    if (rank) chunk_rank_recount_layers(rank, layers);
    return true;
}

// The side entry of a cell the rank marks aside.
static __attribute__((noinline)) chunk_dynamics_t *_ck_dynamics_pending_find(const chunk_t *chunk, uint32_t cell) {
    for (uint32_t r = 0; r < CHUNK_DYN_RUNS; r++) {
        const uint32_t n = chunk->dynamics_side_count[r];
        chunk_dynamics_t *run = chunk->dynamics_side[r];
        if (!n || cell < run[0].cell || cell > run[n - 1].cell) continue;
        bool found;
        const uint32_t at = _ck_search(run, 0, n, cell, &found);
        if (found) return &run[at];
    }
    return NULL;
}

// The run holding a side entry, or -1 for a page entry.
static int _ck_dynamics_run_of(const chunk_t *chunk, const chunk_dynamics_t *entry) {
    for (uint32_t r = 0; r < CHUNK_DYN_RUNS; r++)
        if (entry >= chunk->dynamics_side[r] && entry < chunk->dynamics_side[r] + chunk->dynamics_side_count[r])
            return (int)r;
    return -1;
}

// Room in side run r for need entries; false when memory runs out.
static bool _ck_dynamics_run_room(chunk_t *chunk, uint32_t r, uint32_t need) {
    if (chunk->dynamics_side_capacity[r] >= need) return true;
    const uint32_t grown = ck_list_capacity(chunk->dynamics_side_capacity[r], need);
    chunk_dynamics_t *run =
        (chunk_dynamics_t *)mem_realloc_q(chunk->dynamics_side[r], (size_t)grown * sizeof(chunk_dynamics_t));
    if (!run) return false;
    chunk->dynamics_side[r] = run;
    chunk->dynamics_side_capacity[r] = grown;
    return true;
}

// Joins the side runs into the first, in order, from the top down so each
// entry moves once; false (nothing changed) when memory runs out.
static bool _ck_dynamics_runs_join(chunk_t *chunk) {
    const uint32_t total = chunk->dynamics_pending_count;
    if (chunk->dynamics_side_count[0] == total) return true;
    if (!_ck_dynamics_run_room(chunk, 0, total)) return false;
    uint32_t left[CHUNK_DYN_RUNS];
    for (uint32_t r = 0; r < CHUNK_DYN_RUNS; r++) left[r] = chunk->dynamics_side_count[r];
    chunk_dynamics_t *out = chunk->dynamics_side[0];
    for (uint32_t at = total; at-- > 0;) {
        uint32_t top = CHUNK_DYN_RUNS;
        for (uint32_t r = 0; r < CHUNK_DYN_RUNS; r++)
            if (left[r] && (top == CHUNK_DYN_RUNS ||
                            chunk->dynamics_side[r][left[r] - 1].cell > chunk->dynamics_side[top][left[top] - 1].cell))
                top = r;
        out[at] = chunk->dynamics_side[top][--left[top]];
    }
    chunk->dynamics_side_count[0] = total;
    for (uint32_t r = 1; r < CHUNK_DYN_RUNS; r++) chunk->dynamics_side_count[r] = 0;
    return true;
}

// Merges a sorted side list into the sorted page below it, from the top down
// so each record moves once, in place; below(cell) is the number of page
// records under the cell, so the page records between two side records move
// as one block. The page must have room for both.
template <typename T, typename Below>
static void _ck_merge_down(T *list, uint32_t count, const T *side, uint32_t side_count, Below below_of) {
    uint32_t out = count + side_count, above = count;
    for (uint32_t next = side_count; next-- > 0;) {
        const uint32_t below = below_of(side[next].cell, above), run = above - below;
        out -= run;
        if (run && out != below) memmove(&list[out], &list[below], (size_t)run * sizeof(T));
        list[--out] = side[next];
        above = below;
    }
}

bool ck_dynamics_fold(chunk_t *chunk) {
    if (!chunk) return true;
    if (!_ck_dynamics_squeeze(chunk)) return false;
    if (!chunk->dynamics_pending_count) return true;
    if (!ck_dynamics_unshare(chunk) || !_ck_dynamics_runs_join(chunk)) return false;
    const uint32_t count = chunk->dynamics_count, total = count + chunk->dynamics_pending_count;
    // The rank describes the page alone until the recount below.
    const chunk_dynamics_t *side = chunk->dynamics_side[0];
    chunk_rank_t *rank = chunk->dynamics_rank;
    if (chunk->dynamics_front + total > chunk->dynamics_capacity) {
        // A page that must grow is merged into its new one: growing it in
        // place first copied every entry twice more (grow, then shift down).
        const uint32_t grown = ck_list_capacity(chunk->dynamics_capacity, total + total / 8);
        chunk_dynamics_t *page = (chunk_dynamics_t *)ck_page_alloc((size_t)grown * sizeof(chunk_dynamics_t));
        if (!page) return false;
        const chunk_dynamics_t *list = _ck_dyn(chunk);
        uint32_t from = 0, out = 0;
        for (uint32_t j = 0; j < chunk->dynamics_pending_count; j++) {
            const uint32_t below = chunk_rank_place(rank, side[j].cell);
            if (below > from) memcpy(&page[out], &list[from], (size_t)(below - from) * sizeof(chunk_dynamics_t));
            out += below - from;
            from = below;
            page[out++] = side[j];
        }
        if (count > from) memcpy(&page[out], &list[from], (size_t)(count - from) * sizeof(chunk_dynamics_t));
        ck_page_release(chunk->dynamics);
        chunk->dynamics = page;
        chunk->dynamics_capacity = grown;
        chunk->dynamics_front = 0;
    } else {
        _ck_merge_down(_ck_dyn(chunk), count, side, chunk->dynamics_pending_count,
                       [rank](uint32_t cell, uint32_t) { return chunk_rank_place(rank, cell); });
    }
    uint64_t layers = 0;
    for (uint32_t i = 0; i < chunk->dynamics_pending_count; i++) {
        chunk_rank_bit_set(rank, side[i].cell, true);
        chunk_rank_aside_set(rank, side[i].cell, false);
        layers |= 1ull << (side[i].cell >> 12);
    }
    chunk_rank_recount_layers(rank, layers);
    chunk->dynamics_count = total;
    chunk->dynamics_pending_count = 0;
    chunk->dynamics_side_count[0] = 0;
    chunk->dynamics_side_moved = 0;
    return true;
}

// The entry at list position n, page or side list, the runs joined. Side
// entry j sits at list position place(j) + j, rising with j. The passes walk
// the list in order, so the writer keeps the stretch of positions its last
// read fell in and steps to the next one; any other read bisects the side list.
static chunk_dynamics_t *_ck_dynamics_nth(const chunk_t *chunk, uint32_t n) {
    const uint32_t pending = chunk->dynamics_pending_count;
    if (!pending) return &_ck_dyn(chunk)[n];
    const chunk_rank_t *rank = chunk->dynamics_rank;
    chunk_dynamics_t *side = chunk->dynamics_side[0];
    auto position = [&](uint32_t j) { return j < pending ? chunk_rank_place(rank, side[j].cell) + j : UINT32_MAX; };
    chunk_t *kept = (chunk_t *)chunk; // writer-private, like the side list itself
    uint32_t before;
    const bool valid = kept->dynamics_nth_changes == chunk->changes && kept->dynamics_nth_pending == pending;
    if (valid && n >= kept->dynamics_nth_from && n <= kept->dynamics_nth_to) {
        before = kept->dynamics_nth_before;
    } else if (valid && kept->dynamics_nth_before < pending && n == kept->dynamics_nth_to + 1) {
        // Just past a side entry: the next stretch runs to the next one.
        before = kept->dynamics_nth_before + 1;
        kept->dynamics_nth_before = before;
        kept->dynamics_nth_from = n;
        kept->dynamics_nth_to = position(before);
    } else {
        uint32_t lo = 0, hi = pending;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (position(mid) < n) lo = mid + 1;
            else hi = mid;
        }
        before = lo;
        kept->dynamics_nth_changes = chunk->changes;
        kept->dynamics_nth_pending = pending;
        kept->dynamics_nth_before = before;
        kept->dynamics_nth_from = before ? position(before - 1) + 1 : 0;
        kept->dynamics_nth_to = position(before);
    }
    if (before < pending && kept->dynamics_nth_to == n) return &side[before];
    return &_ck_dyn(chunk)[n - before];
}

static inline __attribute__((always_inline)) chunk_dynamics_t *_ck_dynamics_find(const chunk_t *chunk, uint32_t cell) {
    if (!chunk) return NULL;
    const chunk_rank_t *rank = chunk->dynamics_rank;
    if (rank && cell <= CHUNK_CELL_MAX) {
        // A side list exists only beside a rank index.
        if (chunk_rank_has(rank, cell)) {
            chunk_dynamics_t *entry = &_ck_dyn(chunk)[chunk_rank_place(rank, cell)];
            return ck_dynamics_dropped(entry) ? NULL : entry;
        }
        return chunk_rank_aside_has(rank, cell) ? _ck_dynamics_pending_find(chunk, cell) : NULL;
    }
    if (!chunk->dynamics_count) return NULL;
    bool found;
    uint32_t at = _ck_dynamics_search(chunk, cell, &found);
    return found ? &_ck_dyn(chunk)[at] : NULL;
}

// Whether the entry lies in the page rather than a side run.
static bool _ck_dynamics_in_page(const chunk_t *chunk, const chunk_dynamics_t *entry) {
    return _ck_dynamics_run_of(chunk, entry) < 0;
}

bool ck_dynamics_get_search(const chunk_t *chunk, uint32_t cell, chunk_dynamics_t *out) {
    const chunk_dynamics_t *entry = _ck_dynamics_find(chunk, cell);
    if (!entry) return false;
    if (out) *out = *entry;
    return true;
}

uint32_t chunk_dynamics_count(const chunk_t *chunk) {
    return chunk ? chunk->dynamics_count - chunk->dynamics_dead + chunk->dynamics_pending_count : 0;
}

// Makes the list ready for reads by position: dropped entries squeezed out
// and the side runs joined, or merged into the page when they are past the
// plain limit. A pass reads by position once, before it steps; side runs a
// sweep left long would make every later read of their cells a search.
static bool _ck_dynamics_positional(chunk_t *chunk) {
    if (!_ck_dynamics_squeeze(chunk)) return false;
    if (chunk->dynamics_pending_count >= _ck_dynamics_side_limit(chunk)) return ck_dynamics_fold(chunk);
    return _ck_dynamics_runs_join(chunk);
}

bool ck_dynamics_at_search(const chunk_t *chunk, uint32_t n, chunk_dynamics_t *out) {
    if (!chunk || n >= chunk_dynamics_count(chunk)) return false;
    // Positions are those of the list without dropped entries; only the
    // writer reads a live chunk by position.
    if (!_ck_dynamics_positional((chunk_t *)chunk)) return false;
    if (out) *out = *_ck_dynamics_nth(chunk, n);
    return true;
}

// Adds a new entry to a side run; false (nothing changed) when it has no room.
static bool _ck_dynamics_pending_add(chunk_t *chunk, const chunk_dynamics_t *entry) {
    // The run whose last entry lies closest below the cell takes it at its
    // end, else an empty run; failing both, the run where it moves fewest.
    const uint32_t cell = entry->cell;
    uint32_t pick = CHUNK_DYN_RUNS, empty = CHUNK_DYN_RUNS;
    for (uint32_t r = 0; r < CHUNK_DYN_RUNS; r++) {
        const uint32_t n = chunk->dynamics_side_count[r];
        if (!n) {
            if (empty == CHUNK_DYN_RUNS) empty = r;
        } else if (chunk->dynamics_side[r][n - 1].cell < cell &&
                   (pick == CHUNK_DYN_RUNS ||
                    chunk->dynamics_side[r][n - 1].cell >
                        chunk->dynamics_side[pick][chunk->dynamics_side_count[pick] - 1].cell)) {
            pick = r;
        }
    }
    if (pick == CHUNK_DYN_RUNS) pick = empty;
    uint32_t at = 0;
    if (pick != CHUNK_DYN_RUNS) {
        at = chunk->dynamics_side_count[pick];
    } else {
        uint32_t fewest = UINT32_MAX;
        for (uint32_t r = 0; r < CHUNK_DYN_RUNS; r++) {
            bool found;
            const uint32_t n = chunk->dynamics_side_count[r];
            const uint32_t place = _ck_search(chunk->dynamics_side[r], 0, n, cell, &found);
            if (n - place < fewest) {
                fewest = n - place;
                pick = r;
                at = place;
            }
        }
    }
    const uint32_t n = chunk->dynamics_side_count[pick];
    if (!_ck_dynamics_run_room(chunk, pick, n + 1)) return false;
    chunk_dynamics_t *run = chunk->dynamics_side[pick];
    memmove(&run[at + 1], &run[at], (size_t)(n - at) * sizeof(chunk_dynamics_t));
    run[at] = *entry;
    chunk->dynamics_side_count[pick]++;
    chunk->dynamics_pending_count++;
    chunk->dynamics_side_moved += n - at;
    chunk_rank_aside_set(chunk->dynamics_rank, cell, true);
    return true;
}

// Adds a new entry at list position at of the page.
static bool _ck_dynamics_page_add(chunk_t *chunk, uint32_t at, const chunk_dynamics_t *entry) {
    const uint32_t count = chunk->dynamics_count;
    const bool front = at < count - at;
    if (!_ck_dynamics_room(chunk, front)) return false;
    chunk_dynamics_t *list = _ck_dyn(chunk);
    if (front) {
        memmove(list - 1, list, (size_t)at * sizeof(chunk_dynamics_t));
        chunk->dynamics_front--;
        list--;
    } else {
        memmove(&list[at + 1], &list[at], (size_t)(count - at) * sizeof(chunk_dynamics_t));
    }
    list[at] = *entry;
    chunk->dynamics_count++;
    if (chunk->dynamics_rank) chunk_rank_insert(chunk->dynamics_rank, entry->cell);
    else _ck_dynamics_rank_due(chunk);
    return true;
}

// The entry at place when it still holds cell, else NULL. Only positions
// inside the present list and side list are read, and lists hold a cell
// once, so an edit since the place was taken can never pass for it.
static chunk_dynamics_t *_ck_dynamics_placed(const chunk_t *chunk, uint32_t cell, uint32_t place) {
    chunk_dynamics_t *entry;
    if (place & CK_DYN_ASIDE) {
        const uint32_t r = (place & ~CK_DYN_ASIDE) >> CK_DYN_RUN_SHIFT, j = place & ((1u << CK_DYN_RUN_SHIFT) - 1);
        if (r >= CHUNK_DYN_RUNS || j >= chunk->dynamics_side_count[r]) return NULL;
        entry = &chunk->dynamics_side[r][j];
    } else {
        if (place >= chunk->dynamics_count) return NULL;
        entry = &_ck_dyn(chunk)[place];
        if (ck_dynamics_dropped(entry)) return NULL;
    }
    return entry->cell == cell ? entry : NULL;
}

bool ck_dynamics_find_search(const chunk_t *chunk, uint32_t cell, chunk_dynamics_t *out, uint32_t *place) {
    const chunk_dynamics_t *entry = _ck_dynamics_find(chunk, cell);
    if (!entry) {
        *place = CHUNK_DYN_NOWHERE;
        return false;
    }
    if (out) *out = *entry;
    const int r = _ck_dynamics_run_of(chunk, entry);
    *place = r < 0 ? (uint32_t)(entry - _ck_dyn(chunk))
                   : CK_DYN_ASIDE | (uint32_t)r << CK_DYN_RUN_SHIFT | (uint32_t)(entry - chunk->dynamics_side[r]);
    return true;
}

static bool _ck_dynamics_wake_new(chunk_t *chunk, uint32_t cell, float delta, float kept, uint8_t tiers);

bool ck_dynamics_wake_search(chunk_t *chunk, uint32_t cell, uint32_t place, float delta, float kept, uint8_t tiers) {
    if (!chunk || cell > CHUNK_CELL_MAX) return false;
    if (!ck_dynamics_unshare(chunk)) return false;
    tiers = _ck_tiers(tiers);
    // Unsharing copies the page at the same positions, so the place holds.
    chunk_dynamics_t *current = place == CHUNK_DYN_NOWHERE ? NULL : _ck_dynamics_placed(chunk, cell, place);
    if (!current) current = _ck_dynamics_find(chunk, cell);
    if (current) {
        ck_dynamics_rewake(chunk, current, delta, kept, tiers);
        return true;
    }
    return _ck_dynamics_wake_new(chunk, cell, delta, kept, tiers);
}

bool ck_dynamics_wake_keep_search(chunk_t *chunk, uint32_t cell, float delta, float kept, uint8_t tiers, uint8_t keep) {
    if (!chunk || cell > CHUNK_CELL_MAX) return false;
    if (!ck_dynamics_unshare(chunk)) return false;
    tiers = _ck_tiers(tiers);
    chunk_dynamics_t *current = _ck_dynamics_find(chunk, cell);
    if (current) {
        ck_dynamics_rewake(chunk, current, (keep & CHUNK_KEEP_DELTA) ? current->delta : delta,
                           (keep & CHUNK_KEEP_KEPT) ? current->kept : kept, tiers);
        return true;
    }
    return _ck_dynamics_wake_new(chunk, cell, delta, kept, tiers);
}

// chunk_dynamics_wake of a cell without an entry (page writable, tiers made).
static bool _ck_dynamics_wake_new(chunk_t *chunk, uint32_t cell, float delta, float kept, uint8_t tiers) {
    chunk_dynamics_t entry = {};
    entry.cell = cell;
    entry.delta = delta;
    entry.kept = kept;
    entry.tiers = tiers;
    bool found;
    const uint32_t at = _ck_dynamics_search(chunk, cell, &found), count = chunk->dynamics_count;
    if (found) {
        // The cell's entry dropped in place: the slot takes it again.
        _ck_dyn(chunk)[at] = entry;
        chunk->dynamics_dead--;
        ck_tier_counts_add(chunk, tiers, 1);
        chunk->changes++;
        return true;
    }
    const bool aside = chunk->dynamics_rank && at > CK_DYN_NEAR && count - at > CK_DYN_NEAR;
    if (aside && _ck_dynamics_pending_add(chunk, &entry)) {
        if (_ck_dynamics_side_full(chunk)) ck_dynamics_fold(chunk);
    } else if (!_ck_dynamics_page_add(chunk, at, &entry)) {
        return false;
    }
    ck_tier_counts_add(chunk, tiers, 1);
    chunk->changes++;
    return true;
}

bool chunk_dynamics_set(chunk_t *chunk, uint32_t cell, float delta, float kept) {
    return chunk_dynamics_wake(chunk, cell, delta, kept, 3);
}

bool chunk_dynamics_delta_add(chunk_t *chunk, uint32_t n, float x) {
    if (!chunk || n >= chunk_dynamics_count(chunk) || !_ck_dynamics_positional(chunk) || !ck_dynamics_unshare(chunk))
        return false;
    _ck_dynamics_nth(chunk, n)->delta += x;
    chunk->changes++;
    return true;
}

// The cell's entry found as entry (NULL: none) made writable; NULL when
// memory runs out. Only a copied page moves it.
static chunk_dynamics_t *_ck_dynamics_writable(chunk_t *chunk, uint32_t cell, chunk_dynamics_t *entry) {
    if (!entry || !_ck_dynamics_in_page(chunk, entry) || !ck_page_shared(chunk->dynamics)) return entry;
    if (!ck_dynamics_unshare(chunk)) return NULL;
    return _ck_dynamics_find(chunk, cell);
}

// The cell's entry made writable, or NULL when it has none (or memory ran out).
static chunk_dynamics_t *_ck_dynamics_edit(chunk_t *chunk, uint32_t cell) {
    return _ck_dynamics_writable(chunk, cell, _ck_dynamics_find(chunk, cell));
}

bool chunk_dynamics_set_latent(chunk_t *chunk, uint32_t cell, float joules) {
    chunk_dynamics_t *entry = _ck_dynamics_edit(chunk, cell);
    if (!entry) return false;
    entry->latent = joules;
    chunk->changes++;
    return true;
}

bool chunk_dynamics_glow_sent_set(chunk_t *chunk, uint32_t cell, uint8_t band) {
    chunk_dynamics_t *entry = _ck_dynamics_edit(chunk, cell);
    if (!entry) return false;
    entry->glow_sent = band;
    return true;
}

bool chunk_dynamics_fall_set(chunk_t *chunk, uint32_t cell, uint16_t fall, uint8_t state_a, uint8_t state_b) {
    chunk_dynamics_t *entry = _ck_dynamics_edit(chunk, cell);
    if (!entry) return false;
    entry->fall = fall;
    entry->fall_a = state_a;
    entry->fall_b = state_b;
    return true;
}

bool chunk_dynamics_heat_in_set(chunk_t *chunk, uint32_t cell, uint8_t marker) {
    chunk_dynamics_t *current = _ck_dynamics_find(chunk, cell);
    if (!current) return false;
    if (current->heat_in == marker) return true;
    chunk_dynamics_t *entry = _ck_dynamics_writable(chunk, cell, current);
    if (!entry) return false;
    entry->heat_in = marker;
    return true;
}

// Drops an entry (writable: the page unshared when it lies there).
static void _ck_dynamics_remove(chunk_t *chunk, chunk_dynamics_t *entry) {
    const int r = _ck_dynamics_run_of(chunk, entry);
    if (r >= 0) {
        const uint32_t at = (uint32_t)(entry - chunk->dynamics_side[r]);
        chunk_rank_aside_set(chunk->dynamics_rank, entry->cell, false);
        const uint32_t moved = chunk->dynamics_side_count[r] - at - 1;
        memmove(entry, entry + 1, (size_t)moved * sizeof(chunk_dynamics_t));
        chunk->dynamics_side_count[r]--;
        chunk->dynamics_pending_count--;
        chunk->dynamics_side_moved += moved;
        if (_ck_dynamics_side_full(chunk)) ck_dynamics_fold(chunk);
        return;
    }
    chunk_dynamics_t *list = _ck_dyn(chunk);
    const uint32_t at = (uint32_t)(entry - list);
    const uint32_t after = chunk->dynamics_count - at - 1;
    if (chunk->dynamics_rank && at > CK_DYN_NEAR && after > CK_DYN_NEAR) {
        const uint32_t cell = entry->cell;
        *entry = chunk_dynamics_t{};
        entry->cell = cell;
        chunk->dynamics_dead++;
        if (chunk->dynamics_dead >= _ck_dynamics_dead_limit(chunk)) _ck_dynamics_squeeze(chunk);
        return;
    }
    if (chunk->dynamics_rank) chunk_rank_remove(chunk->dynamics_rank, entry->cell);
    if (at < after) {
        memmove(list + 1, list, (size_t)at * sizeof(chunk_dynamics_t));
        chunk->dynamics_front++;
    } else {
        memmove(&list[at], &list[at + 1], (size_t)after * sizeof(chunk_dynamics_t));
    }
    chunk->dynamics_count--;
}

static void _ck_dynamics_tier_clear(chunk_t *chunk, uint32_t cell, chunk_dynamics_t *current, uint8_t tiers) {
    if (!current || !(current->tiers & tiers)) return;
    chunk_dynamics_t *entry = _ck_dynamics_writable(chunk, cell, current);
    if (!entry) return;
    ck_tier_counts_add(chunk, (uint8_t)(entry->tiers & tiers), -1);
    entry->tiers &= (uint8_t)~tiers;
    if (!(entry->tiers & CHUNK_TIER_ALL)) _ck_dynamics_remove(chunk, entry);
    chunk->changes++;
}

void chunk_dynamics_tier_clear(chunk_t *chunk, uint32_t cell, uint8_t tiers) {
    _ck_dynamics_tier_clear(chunk, cell, _ck_dynamics_find(chunk, cell), tiers);
}

void ck_dynamics_tier_clear_search(chunk_t *chunk, uint32_t cell, uint32_t place, uint8_t tiers) {
    chunk_dynamics_t *current = chunk && place != CHUNK_DYN_NOWHERE ? _ck_dynamics_placed(chunk, cell, place) : NULL;
    _ck_dynamics_tier_clear(chunk, cell, current ? current : _ck_dynamics_find(chunk, cell), tiers);
}

void chunk_dynamics_clear(chunk_t *chunk, uint32_t cell) {
    chunk_dynamics_t *entry = _ck_dynamics_edit(chunk, cell);
    if (!entry) return;
    ck_tier_counts_add(chunk, entry->tiers, -1);
    _ck_dynamics_remove(chunk, entry);
    chunk->changes++;
}

static bool _ck_mask_bit(const uint64_t *mask, uint32_t cell) { return (mask[cell >> 6] >> (cell & 63)) & 1; }

bool chunk_dynamics_wake_mask(chunk_t *chunk, const uint64_t *mask, uint8_t tiers) {
    if (!chunk || !mask) return false;
    tiers = _ck_tiers(tiers);
    uint32_t set = 0;
    for (uint32_t w = 0; w < CHUNK_MASK_WORDS; w++) set += (uint32_t)__builtin_popcountll(mask[w]);
    if (!set) return true;
    if (!ck_dynamics_fold(chunk)) return false;
    uint32_t overlap = 0;
    for (uint32_t i = 0; i < chunk->dynamics_count; i++) overlap += _ck_mask_bit(mask, _ck_dyn(chunk)[i].cell);
    uint32_t total = chunk->dynamics_count + set - overlap;
    if (!ck_dynamics_unshare(chunk)) return false;
    _ck_dynamics_flatten(chunk);
    if (!_ck_list_grow(&chunk->dynamics, &chunk->dynamics_capacity, total)) return false;
    // Merge from the top down so existing entries move at most once, in place.
    int64_t old = (int64_t)chunk->dynamics_count - 1;
    uint32_t out = total;
    for (int32_t w = CHUNK_MASK_WORDS - 1; w >= 0; w--) {
        uint64_t bits = mask[w];
        while (bits) {
            uint32_t bit = 63 - (uint32_t)__builtin_clzll(bits);
            bits &= ~(1ull << bit);
            uint32_t cell = (uint32_t)w * 64 + bit;
            while (old >= 0 && chunk->dynamics[old].cell > cell) chunk->dynamics[--out] = chunk->dynamics[old--];
            chunk_dynamics_t entry = {};
            if (old >= 0 && chunk->dynamics[old].cell == cell) entry = chunk->dynamics[old--];
            else entry.cell = cell;
            ck_tier_counts_add(chunk, (uint8_t)(tiers & ~entry.tiers), 1);
            entry.tiers |= tiers;
            chunk->dynamics[--out] = entry;
        }
    }
    chunk->dynamics_count = total;
    _ck_dynamics_rank_rebuild(chunk);
    chunk->changes++;
    return true;
}

bool chunk_dynamics_wake_sorted(chunk_t *chunk, const uint32_t *cells, uint32_t n, uint8_t tiers) {
    if (!chunk || !cells) return false;
    if (!n) return true;
    tiers = _ck_tiers(tiers);
    // A few cells of a long list: each one's search costs less than a merge.
    if ((uint64_t)n * 16 < chunk_dynamics_count(chunk)) {
        bool ok = true;
        for (uint32_t i = 0; i < n; i++) {
            chunk_dynamics_t d;
            uint32_t place = CHUNK_DYN_NOWHERE;
            const bool found = chunk_dynamics_find(chunk, cells[i], &d, &place);
            const float delta = found && std::isfinite(d.delta) ? d.delta : 0.0f;
            ok &= chunk_dynamics_wake_at(chunk, cells[i], place, delta, 0.0f, tiers);
        }
        return ok;
    }
    if (cells[n - 1] > CHUNK_CELL_MAX) return false;
    if (!ck_dynamics_fold(chunk)) return false;
    uint32_t overlap = 0;
    {
        const chunk_dynamics_t *list = _ck_dyn(chunk);
        for (uint32_t i = 0, j = 0; i < chunk->dynamics_count && j < n;) {
            if (list[i].cell < cells[j]) i++;
            else if (list[i].cell > cells[j]) j++;
            else overlap++, i++, j++;
        }
    }
    const uint32_t total = chunk->dynamics_count + n - overlap;
    if (!ck_dynamics_unshare(chunk)) return false;
    _ck_dynamics_flatten(chunk);
    if (!_ck_list_grow(&chunk->dynamics, &chunk->dynamics_capacity, total)) return false;
    // Merge from the top down so existing entries move at most once, in place.
    int64_t old = (int64_t)chunk->dynamics_count - 1;
    uint32_t out = total;
    for (uint32_t j = n; j-- > 0;) {
        const uint32_t cell = cells[j];
        while (old >= 0 && chunk->dynamics[old].cell > cell) chunk->dynamics[--out] = chunk->dynamics[old--];
        chunk_dynamics_t entry = {};
        if (old >= 0 && chunk->dynamics[old].cell == cell) entry = chunk->dynamics[old--];
        else entry.cell = cell;
        if (!std::isfinite(entry.delta)) entry.delta = 0.0f;
        entry.kept = 0.0f;
        ck_tier_counts_add(chunk, (uint8_t)(tiers & ~entry.tiers), 1);
        entry.tiers |= tiers;
        chunk->dynamics[--out] = entry;
    }
    chunk->dynamics_count = total;
    _ck_dynamics_rank_rebuild(chunk);
    chunk->changes++;
    return true;
}

bool chunk_dynamics_tier_clear_mask(chunk_t *chunk, const uint64_t *mask, uint8_t tiers) {
    if (!chunk || !mask || !tiers) return true;
    if (!ck_dynamics_fold(chunk)) return false;
    bool any = false;
    for (uint32_t i = 0; i < chunk->dynamics_count && !any; i++)
        any = (_ck_dyn(chunk)[i].tiers & tiers) && _ck_mask_bit(mask, _ck_dyn(chunk)[i].cell);
    if (!any) return true;
    if (!ck_dynamics_unshare(chunk)) return false;
    _ck_dynamics_flatten(chunk);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < chunk->dynamics_count; i++) {
        chunk_dynamics_t entry = chunk->dynamics[i];
        if (_ck_mask_bit(mask, entry.cell)) {
            ck_tier_counts_add(chunk, (uint8_t)(entry.tiers & tiers), -1);
            entry.tiers &= (uint8_t)~tiers;
            if (!(entry.tiers & CHUNK_TIER_ALL)) continue;
        }
        chunk->dynamics[kept++] = entry;
    }
    chunk->dynamics_count = kept;
    _ck_dynamics_rank_rebuild(chunk);
    chunk->changes++;
    return true;
}

uint32_t chunk_dynamics_tier_count(const chunk_t *chunk, uint8_t tiers) {
    if (!chunk) return 0;
    uint32_t sum = 0;
    for (uint32_t b = 0; b < 4; b++)
        if (tiers & (1u << b)) sum += chunk->tier_counts[b];
    return sum;
}

// Lowest tier bit of tiers, or -1.
static int _ck_tier_lowest(uint8_t tiers) {
    for (int b = 0; b < 4; b++)
        if (tiers & (1u << b)) return b;
    return -1;
}

uint64_t chunk_dynamics_tier_stamp_get(const chunk_t *chunk, uint8_t tiers) {
    int b = _ck_tier_lowest(tiers);
    return chunk && b >= 0 ? chunk->tier_stamps[b] : 0;
}

void chunk_dynamics_tier_stamp_set(chunk_t *chunk, uint8_t tiers, uint64_t stamp) {
    if (!chunk) return;
    for (uint32_t b = 0; b < 4; b++)
        if (tiers & (1u << b)) chunk->tier_stamps[b] = stamp;
}

uint32_t chunk_dynamics_tier_cursor_get(const chunk_t *chunk, uint8_t tiers) {
    int b = _ck_tier_lowest(tiers);
    return chunk && b >= 0 ? chunk->tier_cursors[b] : 0;
}

void chunk_dynamics_tier_cursor_set(chunk_t *chunk, uint8_t tiers, uint32_t cursor) {
    if (!chunk) return;
    for (uint32_t b = 0; b < 4; b++)
        if (tiers & (1u << b)) chunk->tier_cursors[b] = cursor;
}

// Strata

bool chunk_strata_set(chunk_t *chunk, uint32_t cell, const chunk_stratum_t *runs, uint32_t count) {
    if (!chunk || cell > CHUNK_CELL_MAX) return false;
    if (count > CHUNK_STRATA_MAX) count = CHUNK_STRATA_MAX;
    if (count && !runs) return false;
    uint32_t x = chunk_cell_x(cell), y = chunk_cell_y(cell), z = chunk_cell_z(cell);
    chunk_cell_desc_t entry;
    ck_cell_desc(&entry, chunk, x, y, z);
    entry.strata_count = (uint8_t)count;
    for (uint32_t i = 0; i < CHUNK_STRATA_MAX; i++) entry.strata[i] = i < count ? runs[i] : chunk_stratum_t{};
    return ck_cell_desc_set(chunk, x, y, z, &entry);
}

// Gas layer

// A busy pass adds and drops gas records all over a list of thousands, and
// shifting the tail for each edit copied most of the list every time. An edit
// away from the end instead drops a record in place (marked dead, still in
// order, so searches step over it) or puts a new one into a small sorted side
// list; both fold back into the page when the side list fills up, and before
// anything reads the list by position, saves it or shares it. A cell is in at
// most one of the page (live or dead) and the side list.
#define CK_GAS_NEAR 16 // records an edit may shift in the page directly

static bool _ck_gas_is_dead(const cell_gas_t *record) { return record->reserved == CK_GAS_DEAD; }

// Side-list records tolerated before a merge: each costs the reads of aside
// cells a search and an insert a shift, and the merge moves the page, so a
// longer list may wait for more. Dead records cost a read nothing (it steps
// over them as over live ones), and squeezing them out reads the whole page,
// so many more of them wait.
static uint32_t _ck_gas_side_limit(const chunk_t *chunk) { return 32 + chunk->gas_count / 64; }
static uint32_t _ck_gas_dead_limit(const chunk_t *chunk) { return 32 + chunk->gas_count / 4; }

static uint32_t _ck_gas_pending_search(const chunk_t *chunk, uint32_t cell, bool *found) {
    return _ck_search(chunk->gas_pending, 0, chunk->gas_pending_count, cell, found);
}

// Place of cell in the gas page, dead records included.
static inline __attribute__((always_inline)) uint32_t _ck_gas_page_search(const chunk_t *chunk, uint32_t cell,
                                                                          bool *found) {
    if (chunk->gas_rank && cell <= CHUNK_CELL_MAX) {
        *found = chunk_rank_has(chunk->gas_rank, cell);
        return chunk_rank_place(chunk->gas_rank, cell);
    }
    return _ck_search(chunk->gas, 0, chunk->gas_count, cell, found);
}

// The rank's aside cells are the side list's, so a read missing the page
// searches the side list only for a cell it holds.
static void _ck_gas_rank_due(chunk_t *chunk) {
    if (chunk->gas_rank || chunk->gas_count < CK_RANK_MIN) return;
    chunk->gas_rank = _ck_rank_new(chunk->gas, chunk->gas_count);
    for (uint32_t i = 0; chunk->gas_rank && i < chunk->gas_pending_count; i++)
        chunk_rank_aside_set(chunk->gas_rank, chunk->gas_pending[i].cell, true);
}

// Merges the side list into the page; dead records stay where they are.
static bool _ck_gas_merge(chunk_t *chunk) {
    if (!chunk->gas_pending_count) return true;
    if (!ck_gas_unshare(chunk)) return false;
    const uint32_t count = chunk->gas_count, total = count + chunk->gas_pending_count;
    if (!_ck_list_grow(&chunk->gas, &chunk->gas_capacity, total)) return false;
    cell_gas_t *gas = chunk->gas;
    chunk_rank_t *rank = chunk->gas_rank;
    // The rank still describes the page as it was, and the records below
    // above have not moved yet.
    _ck_merge_down(gas, count, chunk->gas_pending, chunk->gas_pending_count, [gas, rank](uint32_t cell, uint32_t above) {
        if (rank) return chunk_rank_place(rank, cell);
        uint32_t lo = 0, hi = above;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (gas[mid].cell < cell) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    });
    if (rank) {
        uint64_t layers = 0;
        for (uint32_t i = 0; i < chunk->gas_pending_count; i++) {
            chunk_rank_bit_set(rank, chunk->gas_pending[i].cell, true);
            chunk_rank_aside_set(rank, chunk->gas_pending[i].cell, false);
            layers |= 1ull << (chunk->gas_pending[i].cell >> 12);
        }
        chunk_rank_recount_layers(rank, layers);
    }
    chunk->gas_count = total;
    chunk->gas_pending_count = 0;
    _ck_gas_rank_due(chunk);
    return true;
}

bool ck_gas_fold(chunk_t *chunk) {
    if (!chunk || (!chunk->gas_dead && !chunk->gas_pending_count)) return true;
    if (chunk->gas_dead) {
        if (!ck_gas_unshare(chunk)) return false;
        cell_gas_t *gas = chunk->gas;
        chunk_rank_t *rank = chunk->gas_rank;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < chunk->gas_count; i++) {
            if (!_ck_gas_is_dead(&gas[i])) gas[kept++] = gas[i];
            else if (rank) chunk_rank_bit_set(rank, gas[i].cell, false);
        }
        chunk->gas_count = kept;
        chunk->gas_dead = 0;
        if (rank) chunk_rank_recount(rank);
    }
    return _ck_gas_merge(chunk);
}

// A full side list merges into the page, but dead records are squeezed out
// only once enough of them gather: that pass reads the whole page, while
// the merge moves blocks between side records and reads little else.
// A failed fold leaves the edits pending, which every read still honours.
static void _ck_gas_fold_due(chunk_t *chunk) {
    if (chunk->gas_dead >= _ck_gas_dead_limit(chunk)) ck_gas_fold(chunk);
    else if (chunk->gas_pending_count >= _ck_gas_side_limit(chunk)) _ck_gas_merge(chunk);
}

bool ck_gas_get_search(const chunk_t *chunk, uint32_t cell, cell_gas_t *out) {
    if (!chunk) return false;
    bool found = false;
    const chunk_rank_t *rank = chunk->gas_rank;
    if (rank && cell <= CHUNK_CELL_MAX) {
        if (chunk_rank_has(rank, cell)) {
            const cell_gas_t *record = &chunk->gas[chunk_rank_place(rank, cell)];
            if (_ck_gas_is_dead(record)) return false;
            if (out) *out = *record;
            return true;
        }
        if (!chunk_rank_aside_has(rank, cell)) return false;
    } else if (chunk->gas_count) {
        uint32_t at = _ck_gas_page_search(chunk, cell, &found);
        if (found) {
            if (_ck_gas_is_dead(&chunk->gas[at])) return false;
            if (out) *out = chunk->gas[at];
            return true;
        }
    }
    if (!chunk->gas_pending_count) return false;
    uint32_t at = _ck_gas_pending_search(chunk, cell, &found);
    if (!found) return false;
    if (out) *out = chunk->gas_pending[at];
    return true;
}

uint32_t chunk_gas_count(const chunk_t *chunk) {
    return chunk ? chunk->gas_count - chunk->gas_dead + chunk->gas_pending_count : 0;
}

bool chunk_gas_at(const chunk_t *chunk, uint32_t n, cell_gas_t *out) {
    if (!chunk) return false;
    // Positions are the folded list's; only the writer calls this on a live chunk.
    if (!ck_gas_fold((chunk_t *)chunk)) return false;
    if (n >= chunk->gas_count) return false;
    if (out) *out = chunk->gas[n];
    return true;
}

// Adds a record for a cell the chunk has none for; at is its place in the page.
static bool _ck_gas_insert(chunk_t *chunk, uint32_t at, const cell_gas_t *record) {
    cell_gas_t *gas = chunk->gas;
    bool before = at > 0 && _ck_gas_is_dead(&gas[at - 1]), after = at < chunk->gas_count && _ck_gas_is_dead(&gas[at]);
    if (before || after) {
        // A dead neighbour's slot keeps the page in order.
        if (!ck_gas_unshare(chunk)) return false;
        cell_gas_t *slot = &chunk->gas[before ? at - 1 : at];
        if (chunk->gas_rank) {
            chunk_rank_remove(chunk->gas_rank, slot->cell);
            chunk_rank_insert(chunk->gas_rank, record->cell);
        }
        *slot = *record;
        chunk->gas_dead--;
        chunk->changes++;
        return true;
    }
    if (chunk->gas_count - at <= CK_GAS_NEAR) {
        if (!ck_gas_unshare(chunk)) return false;
        if (!_ck_list_grow(&chunk->gas, &chunk->gas_capacity, chunk->gas_count + 1)) return false;
        memmove(&chunk->gas[at + 1], &chunk->gas[at], (size_t)(chunk->gas_count - at) * sizeof(cell_gas_t));
        chunk->gas[at] = *record;
        chunk->gas_count++;
        if (chunk->gas_rank) chunk_rank_insert(chunk->gas_rank, record->cell);
        chunk->changes++;
        _ck_gas_rank_due(chunk);
        return true;
    }
    bool found;
    uint32_t side = _ck_gas_pending_search(chunk, record->cell, &found);
    if (chunk->gas_pending_count == chunk->gas_pending_capacity) {
        uint32_t grown = ck_list_capacity(chunk->gas_pending_capacity, chunk->gas_pending_count + 1);
        cell_gas_t *list = (cell_gas_t *)mem_realloc_q(chunk->gas_pending, (size_t)grown * sizeof(cell_gas_t));
        if (!list) return false;
        chunk->gas_pending = list;
        chunk->gas_pending_capacity = grown;
    }
    memmove(&chunk->gas_pending[side + 1], &chunk->gas_pending[side],
            (size_t)(chunk->gas_pending_count - side) * sizeof(cell_gas_t));
    chunk->gas_pending[side] = *record;
    chunk->gas_pending_count++;
    if (chunk->gas_rank) chunk_rank_aside_set(chunk->gas_rank, record->cell, true);
    chunk->changes++;
    _ck_gas_fold_due(chunk);
    return true;
}

// Removes the live record at place at of the page.
static bool _ck_gas_remove(chunk_t *chunk, uint32_t at) {
    if (!ck_gas_unshare(chunk)) return false;
    if (chunk->gas_count - at - 1 <= CK_GAS_NEAR) {
        if (chunk->gas_rank) chunk_rank_remove(chunk->gas_rank, chunk->gas[at].cell);
        memmove(&chunk->gas[at], &chunk->gas[at + 1], (size_t)(chunk->gas_count - at - 1) * sizeof(cell_gas_t));
        chunk->gas_count--;
    } else {
        chunk->gas[at].reserved = CK_GAS_DEAD;
        chunk->gas_dead++;
    }
    chunk->changes++;
    _ck_gas_fold_due(chunk);
    return true;
}

// Where the cell's record lies: in the page (*page true, dead ones included)
// or the side list; *found false when it is in neither, at then being its
// place in the page.
struct ck_gas_place_t {
    bool found;
    bool page;
    uint32_t at;
};

static inline __attribute__((always_inline)) ck_gas_place_t _ck_gas_place(const chunk_t *chunk, uint32_t cell) {
    ck_gas_place_t place = {false, true, 0};
    if (chunk->gas_count) place.at = _ck_gas_page_search(chunk, cell, &place.found);
    if (place.found || !chunk->gas_pending_count) return place;
    if (chunk->gas_rank && !chunk_rank_aside_has(chunk->gas_rank, cell)) return place;
    bool found;
    uint32_t side = _ck_gas_pending_search(chunk, cell, &found);
    if (found) place = {true, false, side};
    return place;
}

// Writes a record over the cell's existing one (live, dead or pending); a
// record without species (not a vacuum) removes it.
static bool _ck_gas_replace(chunk_t *chunk, const ck_gas_place_t &place, const cell_gas_t *record, bool remove) {
    if (!place.page) {
        cell_gas_t *entry = &chunk->gas_pending[place.at];
        if (remove) {
            if (chunk->gas_rank) chunk_rank_aside_set(chunk->gas_rank, entry->cell, false);
            memmove(entry, entry + 1, (size_t)(chunk->gas_pending_count - place.at - 1) * sizeof(cell_gas_t));
            chunk->gas_pending_count--;
        } else {
            if (entry->count == record->count && memcmp(entry->species, record->species, sizeof(record->species)) == 0)
                return true;
            *entry = *record;
        }
        chunk->changes++;
        return true;
    }
    const cell_gas_t &old = chunk->gas[place.at];
    if (_ck_gas_is_dead(&old)) {
        if (remove) return true;
        if (!ck_gas_unshare(chunk)) return false;
        chunk->gas[place.at] = *record;
        chunk->gas_dead--;
        chunk->changes++;
        return true;
    }
    if (remove) return _ck_gas_remove(chunk, place.at);
    if (old.count == record->count && memcmp(old.species, record->species, sizeof(record->species)) == 0) return true;
    if (!ck_gas_unshare(chunk)) return false;
    chunk->gas[place.at] = *record;
    chunk->changes++;
    return true;
}

bool chunk_gas_set(chunk_t *chunk, uint32_t cell, const cell_gas_species_t *pairs, uint32_t count) {
    if (!chunk || cell > CHUNK_CELL_MAX) return false;
    if (count > 255) count = 255;
    cell_gas_t record = {};
    record.cell = cell;
    // Pairs copied from a record (rising species, none zero) make that record as they stand.
    uint32_t plain = 0;
    if (pairs && count <= CHUNK_GAS_SPECIES_MAX)
        for (uint16_t below = 0; plain < count && pairs[plain].block > below && pairs[plain].amount; plain++) {
            record.species[plain] = pairs[plain];
            below = pairs[plain].block;
        }
    if (plain == count) {
        record.count = (uint8_t)count;
        count = 0;
    } else {
        memset(record.species, 0, sizeof(record.species));
    }
    for (uint32_t i = 0; pairs && i < count; i++) {
        cell_gas_species_t pair = pairs[i];
        if (!pair.block || !pair.amount) continue;
        uint32_t at = 0;
        while (at < record.count && record.species[at].block < pair.block) at++;
        if (at < record.count && record.species[at].block == pair.block) {
            uint32_t sum = (uint32_t)record.species[at].amount + pair.amount;
            record.species[at].amount = (uint16_t)(sum > CHUNK_GAS_AMOUNT_MAX ? CHUNK_GAS_AMOUNT_MAX : sum);
            continue;
        }
        if (record.count == CHUNK_GAS_SPECIES_MAX) return false;
        for (uint32_t i = record.count; i > at; i--) record.species[i] = record.species[i - 1];
        record.species[at] = pair;
        record.count++;
    }
    // New amounts over the cell's live record, in a page the writer alone holds, go straight in.
    const chunk_rank_t *rank = chunk->gas_rank;
    if (rank && record.count && chunk_rank_has(rank, cell)) {
        cell_gas_t *old = &chunk->gas[chunk_rank_place(rank, cell)];
        if (!_ck_gas_is_dead(old)) {
            if (old->count == record.count && memcmp(old->species, record.species, sizeof(record.species)) == 0)
                return true;
            if (!ck_page_shared(chunk->gas)) {
                *old = record;
                chunk->changes++;
                return true;
            }
        }
    }
    ck_gas_place_t place = _ck_gas_place(chunk, cell);
    if (place.found) return _ck_gas_replace(chunk, place, &record, record.count == 0);
    if (!record.count) return true;
    return _ck_gas_insert(chunk, place.at, &record);
}

bool chunk_gas_vacuum_set(chunk_t *chunk, uint32_t cell, bool on) {
    if (!chunk || cell > CHUNK_CELL_MAX) return false;
    ck_gas_place_t place = _ck_gas_place(chunk, cell);
    const cell_gas_t *current = !place.found ? NULL : place.page ? &chunk->gas[place.at] : &chunk->gas_pending[place.at];
    bool live = current && !(place.page && _ck_gas_is_dead(current));
    cell_gas_t record = {};
    record.cell = cell;
    if (on) {
        if (live) return true;
        if (current) return _ck_gas_replace(chunk, place, &record, false);
        return _ck_gas_insert(chunk, place.at, &record);
    }
    if (live && current->count == 0) return _ck_gas_replace(chunk, place, &record, true);
    return true;
}

// Status layer

bool chunk_status_get(const chunk_t *chunk, uint32_t cell, status_list_t *out) {
    if (out) memset(out, 0, sizeof(*out));
    const chunk_cell_status_t *entry = ck_status_find(chunk, cell);
    if (!entry) return false;
    if (out) *out = entry->list;
    return true;
}

static bool _ck_list_has(const status_list_t *list, uint16_t id) {
    return list && status_list_find_const(list, id) != NULL;
}

bool chunk_status_set(chunk_t *chunk, uint32_t cell, const status_list_t *list) {
    if (!chunk || cell > CHUNK_CELL_MAX) return false;
    bool empty = !list || list->count == 0;
    bool found = false;
    uint32_t at = chunk->status_count ? _ck_search(chunk->statuses, 0, chunk->status_count, cell, &found) : 0;
    if (!found && empty) return true;
    status_list_t old = {};
    if (found) {
        old = chunk->statuses[at].list;
        if (status_list_equal(&old, empty ? NULL : list)) return true;
    }
    if (!ck_status_unshare(chunk)) return false;
    if (empty) {
        memmove(&chunk->statuses[at], &chunk->statuses[at + 1],
                (size_t)(chunk->status_count - at - 1) * sizeof(chunk_cell_status_t));
        chunk->status_count--;
    } else if (found) {
        chunk->statuses[at].list = *list;
    } else {
        if (!_ck_list_grow(&chunk->statuses, &chunk->status_capacity, chunk->status_count + 1)) return false;
        memmove(&chunk->statuses[at + 1], &chunk->statuses[at],
                (size_t)(chunk->status_count - at) * sizeof(chunk_cell_status_t));
        chunk_cell_status_t entry = {};
        entry.cell = cell;
        entry.list = *list;
        chunk->statuses[at] = entry;
        chunk->status_count++;
    }
    uint16_t frozen = status_frozen_id();
    if (frozen) {
        bool had = _ck_list_has(&old, frozen), has = !empty && _ck_list_has(list, frozen);
        if (had && !has) chunk->frozen_count--;
        if (has && !had) chunk->frozen_count++;
    }
    chunk->changes++;
    uint32_t x = chunk_cell_x(cell), y = chunk_cell_y(cell), z = chunk_cell_z(cell);
    chunk_cell_desc_t entry;
    ck_cell_desc(&entry, chunk, x, y, z);
    if (block_word_id(entry.word) != 0 && ck_cell_integrity(chunk, cell) != block_word_integrity(entry.word))
        ck_cell_desc_set(chunk, x, y, z, &entry);
    return true;
}

uint32_t chunk_status_count(const chunk_t *chunk) { return chunk ? chunk->status_count : 0; }

bool chunk_status_at(const chunk_t *chunk, uint32_t n, chunk_cell_status_t *out) {
    if (!chunk || n >= chunk->status_count) return false;
    if (out) *out = chunk->statuses[n];
    return true;
}

// Field page

const chunk_field_page_t *chunk_field_get(const chunk_t *chunk) { return chunk ? chunk->field : NULL; }

chunk_field_page_t *chunk_field_edit(chunk_t *chunk) {
    if (!chunk) return NULL;
    if (chunk->field) {
        if (!ck_field_unshare(chunk)) return NULL;
    } else {
        chunk->field = (chunk_field_page_t *)ck_page_calloc(sizeof(chunk_field_page_t));
        if (!chunk->field) return NULL;
    }
    chunk->changes++;
    return chunk->field;
}

void chunk_field_clear(chunk_t *chunk) {
    if (!chunk || !chunk->field) return;
    ck_page_release(chunk->field);
    chunk->field = NULL;
    chunk->changes++;
}

// Light hints

static bool _ck_luminous(uint16_t id) {
    const block_def_t *def = blocks_def_by_id(id);
    return def && def->props.luminosity_intensity > 0.0f;
}

bool chunk_has_luminous_block(const chunk_t *chunk) {
    if (!chunk) return false;
    for (uint32_t i = 0; i < chunk->palette_count; i++) {
        const chunk_cell_desc_t &entry = chunk->palette[i];
        if (_ck_luminous(block_word_id(entry.word))) return true;
        for (uint32_t r = 0; r < entry.strata_count && r < CHUNK_STRATA_MAX; r++)
            if (_ck_luminous(entry.strata[r].block)) return true;
    }
    return false;
}

bool chunk_has_emitter_hint(const chunk_t *chunk) {
    if (!chunk) return false;
    for (uint32_t b = 0; b < 4; b++)
        if (chunk->tier_counts[b]) return true;
    if (chunk->status_count) return true;
    return chunk_has_luminous_block(chunk);
}
