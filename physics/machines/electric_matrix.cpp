// Electric matrix: complex symmetric admittance store, sparse LDL^T
// elimination and substitution. See electric_matrix.h.
#include "physics/machines/electric_matrix.h"

#include <cstring>

#include "engine/platform.h"

#define _ROW_FIRST_CAPACITY 4u
#define _FACTOR_FIRST_CAPACITY 64u
// A full entry list above this capacity is not grown any more.
#define _FACTOR_GROW_LIMIT 3999999u
#define _HEAP_FIRST_CAPACITY 64u

static bool _row_grow(electric_matrix_row_t *row)
{
    uint32_t capacity = row->capacity ? row->capacity * 2 : _ROW_FIRST_CAPACITY;
    if (capacity < row->capacity)
        return false;
    uint32_t *columns = (uint32_t *)mem_realloc(row->columns, sizeof(uint32_t) * capacity);
    if (!columns)
        return false;
    row->columns = columns;
    electric_complex_t *values = (electric_complex_t *)mem_realloc(row->values, sizeof(electric_complex_t) * capacity);
    if (!values)
        return false;
    row->values = values;
    row->capacity = capacity;
    return true;
}

// Adds delta to entry (i, column), appending it when the row lacks it.
static bool _row_add(electric_matrix_row_t *row, uint32_t column, electric_complex_t delta)
{
    for (uint32_t k = 0; k < row->count; k++) {
        if (row->columns[k] == column) {
            row->values[k] += delta;
            return true;
        }
    }
    if (row->count == row->capacity && !_row_grow(row))
        return false;
    row->columns[row->count] = column;
    row->values[row->count] = delta;
    row->count++;
    return true;
}

bool electric_matrix_reset(electric_matrix_t *matrix, uint32_t n)
{
    if (!matrix)
        return false;
    if (n > matrix->capacity || !matrix->rows) {
        uint32_t capacity = n > matrix->capacity ? n : matrix->capacity;
        if (capacity == 0)
            capacity = 1;
        electric_matrix_row_t *rows =
            (electric_matrix_row_t *)mem_realloc(matrix->rows, sizeof(electric_matrix_row_t) * capacity);
        if (!rows)
            return false;
        memset(rows + matrix->capacity, 0, sizeof(electric_matrix_row_t) * (capacity - matrix->capacity));
        matrix->rows = rows;
        electric_complex_t *diagonal =
            (electric_complex_t *)mem_realloc(matrix->diagonal, sizeof(electric_complex_t) * capacity);
        if (!diagonal)
            return false; // rows grew but stay within the old count: still consistent
        matrix->diagonal = diagonal;
        matrix->capacity = capacity;
    }
    matrix->n = n;
    for (uint32_t r = 0; r < n; r++) {
        matrix->rows[r].count = 0;
        matrix->diagonal[r] = 0.0;
    }
    return true;
}

bool electric_matrix_ready(const electric_matrix_t *matrix)
{
    return matrix && matrix->rows && matrix->diagonal;
}

void electric_matrix_free(electric_matrix_t *matrix)
{
    if (!matrix)
        return;
    for (uint32_t r = 0; matrix->rows && r < matrix->capacity; r++) {
        mem_free(matrix->rows[r].columns);
        mem_free(matrix->rows[r].values);
    }
    mem_free(matrix->rows);
    mem_free(matrix->diagonal);
    memset(matrix, 0, sizeof(*matrix));
}

bool electric_matrix_stamp(electric_matrix_t *matrix, uint32_t i, uint32_t j, electric_complex_t y)
{
    if (i == j || (y.real() == 0.0 && y.imag() == 0.0))
        return true;
    if (!electric_matrix_ready(matrix) || i >= matrix->n || j >= matrix->n)
        return false;
    if (i == 0) {
        matrix->diagonal[j] += y;
        return true;
    }
    matrix->diagonal[i] += y;
    if (j == 0)
        return true;
    matrix->diagonal[j] += y;
    return _row_add(&matrix->rows[i], j, -y) && _row_add(&matrix->rows[j], i, -y);
}

void electric_factor_free(electric_factor_t *factor)
{
    if (!factor)
        return;
    mem_free(factor->pivots);
    mem_free(factor->entries);
    memset(factor, 0, sizeof(*factor));
}

static bool _factor_entries_reserve(electric_factor_t *factor, uint32_t more)
{
    while (factor->entry_count + (uint64_t)more > factor->entry_capacity) {
        if (factor->entry_capacity > _FACTOR_GROW_LIMIT)
            return false;
        uint32_t capacity = factor->entry_capacity ? factor->entry_capacity * 2 : _FACTOR_FIRST_CAPACITY;
        electric_factor_entry_t *entries = (electric_factor_entry_t *)mem_realloc_q(
            factor->entries, sizeof(electric_factor_entry_t) * capacity);
        if (!entries)
            return false;
        factor->entries = entries;
        factor->entry_capacity = capacity;
    }
    return true;
}

// Work arrays of one factorisation: where[d] is the position of column d in
// the row being eliminated (-1 when absent); hit[k] records, per entry k of
// that row, the last neighbour row that already held its column.
struct _elim_work_t {
    int32_t *where;
    uint32_t *hit;
    uint32_t stamp;
};

// A complex product without the library's NaN recovery: the operands are
// finite admittances, and the result is the same in that case.
static inline electric_complex_t _mul(electric_complex_t a, electric_complex_t b)
{
    return electric_complex_t(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// The product for one pass: a matrix whose values are all real (a DC pass)
// keeps them real, and multiplying only the real parts gives the same bits.
// u v / p for one pass. A matrix whose values are all real (a DC pass) stays
// real, and real arithmetic then gives the same bits as the complex form.
// A complex pass multiplies by 1 / p instead: a complex division is a
// library call, and this runs for every pair of a row's entries. The product
// u v is formed first so that entries (c, d) and (d, c) stay equal.
template <bool REAL>
static inline electric_complex_t _update(electric_complex_t u, electric_complex_t v, electric_complex_t p,
                                         electric_complex_t inv_p)
{
    if (REAL)
        return electric_complex_t(u.real() * v.real() / p.real(), 0.0);
    return _mul(_mul(u, v), inv_p);
}

// Eliminates row r: records its pivot and entries, then updates the rows of
// its neighbours (Schur complement), creating fill-in where needed. Each
// neighbour row is walked once: its columns shared with row r are updated in
// place, column r is removed (the last entry moves into its place), and the
// columns of row r it lacks are appended in row r's order.
template <bool REAL>
static bool _eliminate(electric_factor_t *factor, electric_matrix_t *matrix, uint32_t r, _elim_work_t *work)
{
    electric_complex_t p = matrix->diagonal[r];
    if (!(std::norm(p) > 0.0))
        return false;
    electric_matrix_row_t *row = &matrix->rows[r];
    if (!_factor_entries_reserve(factor, row->count))
        return false;
    electric_pivot_t *pivot = &factor->pivots[factor->pivot_count++];
    pivot->row = r;
    pivot->value = p;
    pivot->first = factor->entry_count;
    pivot->count = row->count;
    electric_factor_entry_t *copy = factor->entries + factor->entry_count;
    const uint32_t count = row->count;
    for (uint32_t k = 0; k < count; k++) {
        copy[k].column = row->columns[k];
        copy[k].value = row->values[k];
    }
    factor->entry_count += count;

    const electric_complex_t inv_p = REAL ? electric_complex_t(1.0 / p.real(), 0.0) : 1.0 / p;
    int32_t *where = work->where;
    uint32_t *hit = work->hit;
    for (uint32_t k = 0; k < count; k++)
        where[copy[k].column] = (int32_t)k;
    bool ok = true;
    for (uint32_t k = 0; k < count && ok; k++) {
        const uint32_t c = copy[k].column;
        const electric_complex_t v = copy[k].value;
        matrix->diagonal[c] -= _update<REAL>(v, v, p, inv_p);
        electric_matrix_row_t *rc = &matrix->rows[c];
        const uint32_t stamp = ++work->stamp;
        hit[k] = stamp;
        int64_t at = -1;
        uint32_t shared = 1; // c itself
        uint32_t *columns = rc->columns;
        electric_complex_t *values = rc->values;
        for (uint32_t e = 0; e < rc->count; e++) {
            const uint32_t d = columns[e];
            if (d == r) {
                at = e;
                continue;
            }
            const int32_t j = where[d];
            if (j >= 0) {
                values[e] -= _update<REAL>(copy[j].value, v, p, inv_p);
                hit[j] = stamp;
                shared++;
            }
        }
        if (at >= 0) {
            uint32_t last = rc->count - 1;
            columns[at] = columns[last];
            values[at] = values[last];
            rc->count--;
        }
        // Row c already holds every column of row r: nothing to fill in.
        for (uint32_t j = 0; j < count && shared < count; j++) {
            if (hit[j] == stamp)
                continue;
            if (rc->count == rc->capacity && !_row_grow(rc)) {
                ok = false;
                break;
            }
            rc->columns[rc->count] = copy[j].column;
            rc->values[rc->count] = -_update<REAL>(copy[j].value, v, p, inv_p);
            rc->count++;
        }
    }
    for (uint32_t k = 0; k < count; k++)
        where[copy[k].column] = -1;
    return ok;
}

// A binary min-heap of (entry count << 32 | row) keys, grown by doubling.
struct _heap_t {
    uint64_t *keys;
    uint32_t count;
    uint32_t capacity;
};

static bool _heap_push(_heap_t *heap, uint64_t key)
{
    if (heap->count == heap->capacity) {
        uint32_t capacity = heap->capacity ? heap->capacity * 2 : _HEAP_FIRST_CAPACITY;
        uint64_t *keys = (uint64_t *)mem_realloc_q(heap->keys, sizeof(uint64_t) * capacity);
        if (!keys)
            return false;
        heap->keys = keys;
        heap->capacity = capacity;
    }
    uint64_t *h = heap->keys;
    uint32_t i = heap->count++;
    while (i > 0) {
        uint32_t parent = (i - 1) / 2;
        if (h[parent] <= key)
            break;
        h[i] = h[parent];
        i = parent;
    }
    h[i] = key;
    return true;
}

static uint64_t _heap_pop(_heap_t *heap)
{
    uint64_t *h = heap->keys;
    uint64_t top = h[0];
    uint64_t key = h[--heap->count];
    uint32_t n = heap->count, i = 0;
    for (;;) {
        uint32_t l = 2 * i + 1;
        if (l >= n)
            break;
        uint32_t m = l + 1 < n && h[l + 1] < h[l] ? l + 1 : l;
        if (key <= h[m])
            break;
        h[i] = h[m];
        i = m;
    }
    if (n > 0)
        h[i] = key;
    return top;
}

// Minimum degree: the row with the fewest off-diagonal entries goes next,
// the lower row on ties; keys whose count is stale are skipped.
template <bool REAL>
static bool _minimum_degree(electric_factor_t *factor, electric_matrix_t *matrix, _elim_work_t *work)
{
    uint32_t n = matrix->n;
    _heap_t heap{};
    uint8_t *eliminated = (uint8_t *)mem_calloc_q(n, 1);
    // The count each row was last pushed with. While a row keeps that count
    // its key is still in the heap and still current, so pushing the same key
    // again would only add a duplicate that is skipped when popped.
    uint32_t *pushed = (uint32_t *)mem_alloc_q(sizeof(uint32_t) * n);
    bool ok = eliminated && pushed;
    for (uint32_t r = 1; r < n && ok; r++) {
        pushed[r] = matrix->rows[r].count;
        ok = _heap_push(&heap, ((uint64_t)pushed[r] << 32) | r);
    }
    while (ok && heap.count > 0) {
        uint64_t key = _heap_pop(&heap);
        uint32_t r = (uint32_t)key;
        if (eliminated[r] || (uint32_t)(key >> 32) != matrix->rows[r].count)
            continue;
        eliminated[r] = 1;
        ok = _eliminate<REAL>(factor, matrix, r, work);
        if (!ok)
            break;
        const electric_pivot_t *pivot = &factor->pivots[factor->pivot_count - 1];
        const electric_factor_entry_t *entries = factor->entries + pivot->first;
        for (uint32_t k = 0; k < pivot->count && ok; k++) {
            uint32_t c = entries[k].column;
            if (pushed[c] == matrix->rows[c].count)
                continue;
            pushed[c] = matrix->rows[c].count;
            ok = _heap_push(&heap, ((uint64_t)pushed[c] << 32) | c);
        }
    }
    mem_free(heap.keys);
    mem_free(eliminated);
    mem_free(pushed);
    return ok;
}

// Whether every stamped value has a zero imaginary part. Elimination keeps
// such a matrix real, so it can run on the real parts alone.
static bool _all_real(const electric_matrix_t *matrix)
{
    for (uint32_t r = 0; r < matrix->n; r++) {
        if (matrix->diagonal[r].imag() != 0.0)
            return false;
        const electric_matrix_row_t *row = &matrix->rows[r];
        for (uint32_t k = 0; k < row->count; k++)
            if (row->values[k].imag() != 0.0)
                return false;
    }
    return true;
}

bool electric_factorise(electric_factor_t *factor, electric_matrix_t *matrix, const electric_factor_t *previous)
{
    if (!factor || !electric_matrix_ready(matrix))
        return false;
    uint32_t n = matrix->n;
    uint32_t m = n ? n - 1 : 0;
    // The factor may be its own previous order: keep that order before freeing.
    uint32_t *order = nullptr;
    bool reuse = previous && previous->valid && previous->pivot_count == m && m > 0;
    if (reuse) {
        order = (uint32_t *)mem_alloc_q(sizeof(uint32_t) * m);
        if (!order) {
            electric_factor_free(factor);
            return false;
        }
        for (uint32_t k = 0; k < m; k++)
            order[k] = previous->pivots[k].row;
    }
    electric_factor_free(factor);
    if (m == 0) {
        factor->valid = 1;
        return true;
    }
    factor->pivots = (electric_pivot_t *)mem_alloc_q(sizeof(electric_pivot_t) * m);
    if (!factor->pivots) {
        mem_free(order);
        return false;
    }
    // The hit stamps count neighbour visits, at most one per factor entry,
    // so they cannot wrap within one factorisation.
    _elim_work_t work{};
    work.where = (int32_t *)mem_alloc_q(sizeof(int32_t) * n);
    work.hit = (uint32_t *)mem_calloc_q(n, sizeof(uint32_t));
    if (!work.where || !work.hit) {
        mem_free(work.where);
        mem_free(work.hit);
        mem_free(order);
        return false;
    }
    memset(work.where, 0xff, sizeof(int32_t) * n);

    bool real = _all_real(matrix);
    bool ok = true;
    if (reuse) {
        for (uint32_t k = 0; k < m && ok; k++) {
            uint32_t r = order[k];
            ok = r > 0 && r < n &&
                 (real ? _eliminate<true>(factor, matrix, r, &work) : _eliminate<false>(factor, matrix, r, &work));
        }
    } else {
        ok = real ? _minimum_degree<true>(factor, matrix, &work) : _minimum_degree<false>(factor, matrix, &work);
    }
    mem_free(work.where);
    mem_free(work.hit);
    mem_free(order);
    factor->valid = ok && factor->pivot_count == m;
    return factor->valid;
}

void electric_factor_solve(const electric_factor_t *factor, electric_complex_t *x)
{
    if (!x)
        return;
    x[0] = 0.0;
    if (!factor || !factor->valid || factor->pivot_count == 0)
        return;
    for (uint32_t k = 0; k < factor->pivot_count; k++) {
        const electric_pivot_t *pivot = &factor->pivots[k];
        electric_complex_t w = x[pivot->row] / pivot->value;
        const electric_factor_entry_t *e = factor->entries + pivot->first;
        for (uint32_t i = 0; i < pivot->count; i++)
            x[e[i].column] -= _mul(e[i].value, w);
    }
    for (uint32_t k = factor->pivot_count; k-- > 0;) {
        const electric_pivot_t *pivot = &factor->pivots[k];
        electric_complex_t sum = x[pivot->row];
        const electric_factor_entry_t *e = factor->entries + pivot->first;
        for (uint32_t i = 0; i < pivot->count; i++)
            sum -= _mul(e[i].value, x[e[i].column]);
        x[pivot->row] = sum / pivot->value;
    }
}
