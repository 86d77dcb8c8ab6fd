// Electric matrix: complex symmetric admittance store, sparse LDL^T
// elimination and substitution. See electric_matrix.h.
#include "physics/electric_matrix.h"

#include <cstring>
#include <vector>

#include "engine/platform.h"

// Solves networks of complex admittances: branches are stamped into a sparse symmetric matrix,
// which is factorised and then used to solve for a right-hand side in place. Index 0 is the
// reference, whose value is fixed at zero, so it has no pivot and no stored off-diagonal entries.
// The order of calls is reset, stamp, factorise, solve. Factorising overwrites the matrix, so it
// must be reset and stamped again before the next factorisation, while one factor can serve many
// solves. Rows keep their entries unsorted, and a scratch array maps columns to positions during
// elimination.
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
    // Stored at once because the old block may be gone after the reallocation. If the second one
    // fails, capacity keeps its old value, which both arrays still satisfy.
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

// Prepares an n by n matrix of zeros. Rows keep their arrays and just have their counts cleared,
// so stamping a similar network again needs few allocations.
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
        // New rows need null pointers and zero capacity, because _row_grow reallocates from
        // whatever they hold.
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
    // Runs to capacity and not n, since rows beyond the current size may still own arrays from a
    // larger earlier use.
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
    // A branch from a node to itself, or one with zero admittance, changes nothing. This succeeds
    // before the range check is reached.
    if (i == j || (y.real() == 0.0 && y.imag() == 0.0))
        return true;
    if (!electric_matrix_ready(matrix) || i >= matrix->n || j >= matrix->n)
        return false;
    // A branch to the reference adds to the other node's diagonal alone.
    if (i == 0) {
        matrix->diagonal[j] += y;
        return true;
    }
    matrix->diagonal[i] += y;
    if (j == 0)
        return true;
    matrix->diagonal[j] += y;
    // Stores both mirror entries, which elimination relies on. An admittance of 3 between nodes 1
    // and 2 adds 3 to both diagonals and -3 to (1,2) and (2,1).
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
    // The sum is made in 64 bits so that it cannot wrap. Doubling from 64 ends at 4194304 entries,
    // the first capacity above the grow limit.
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

// Eliminates row r: records its pivot and entries, then updates the rows of
// its neighbours (Schur complement), creating fill-in where needed.
static bool _eliminate(electric_factor_t *factor, electric_matrix_t *matrix, uint32_t r, int64_t *scratch)
{
    electric_complex_t p = matrix->diagonal[r];
    // std::norm is the squared magnitude. The negated test refuses a NaN pivot as well as a zero
    // one, before anything is recorded.
    if (!(std::norm(p) > 0.0))
        return false;
    electric_matrix_row_t *row = &matrix->rows[r];
    // Reserving first means the entry array does not move during this elimination, so the copy
    // pointer below stays valid.
    if (!_factor_entries_reserve(factor, row->count))
        return false;
    electric_pivot_t *pivot = &factor->pivots[factor->pivot_count++];
    pivot->row = r;
    pivot->value = p;
    pivot->first = factor->entry_count;
    pivot->count = row->count;
    electric_factor_entry_t *copy = factor->entries + factor->entry_count;
    for (uint32_t k = 0; k < row->count; k++) {
        copy[k].column = row->columns[k];
        copy[k].value = row->values[k];
    }
    factor->entry_count += row->count;

    for (uint32_t k = 0; k < pivot->count; k++) {
        uint32_t c = copy[k].column;
        electric_complex_t v = copy[k].value;
        // Uses v * v without a conjugate because the matrix is symmetric, not Hermitian. With
        // pivot 2 and entries -1 to c and d, the diagonal of c drops by 0.5 and entry (c,d)
        // changes by -0.5.
        matrix->diagonal[c] -= v * v / p;
        electric_matrix_row_t *rc = &matrix->rows[c];
        // Scratch must be all -1 on entry. It now gives each column's position in row c, which
        // avoids a search for every update.
        for (uint32_t e = 0; e < rc->count; e++)
            scratch[rc->columns[e]] = e;
        int64_t at = scratch[r];
        if (at >= 0) {
            uint32_t last = rc->count - 1;
            // Cleared here because the clean-up loop below visits just the columns still in the
            // row, and r is about to leave it.
            scratch[r] = -1;
            if ((uint32_t)at != last) {
                // Fills the gap with the last entry, then corrects that entry's position in
                // scratch.
                rc->columns[at] = rc->columns[last];
                rc->values[at] = rc->values[last];
                scratch[rc->columns[at]] = at;
            }
            rc->count--;
        }
        bool ok = true;
        for (uint32_t m = 0; m < pivot->count && ok; m++) {
            uint32_t d = copy[m].column;
            if (d == c)
                continue;
            electric_complex_t delta = -(copy[m].value * v / p);
            int64_t pos = scratch[d];
            if (pos >= 0) {
                rc->values[pos] += delta;
            } else if (rc->count < rc->capacity || _row_grow(rc)) {
                rc->columns[rc->count] = d;
                rc->values[rc->count] = delta;
                scratch[d] = rc->count;
                rc->count++;
            } else {
                ok = false;
            }
        }
        // Runs before the failure test, so scratch is back to -1 on both paths.
        for (uint32_t e = 0; e < rc->count; e++)
            scratch[rc->columns[e]] = -1;
        if (!ok)
            return false;
    }
    return true;
}

static void _heap_push(std::vector<uint64_t> &heap, uint64_t key)
{
    heap.push_back(key);
    size_t i = heap.size() - 1;
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (heap[parent] <= heap[i])
            break;
        std::swap(heap[parent], heap[i]);
        i = parent;
    }
}

// Removes the smallest key and sinks the moved last key into place. The heap must not be empty.
static uint64_t _heap_pop(std::vector<uint64_t> &heap)
{
    uint64_t top = heap[0];
    heap[0] = heap.back();
    heap.pop_back();
    size_t i = 0, n = heap.size();
    for (;;) {
        size_t l = 2 * i + 1, r = l + 1, m = i;
        if (l < n && heap[l] < heap[m])
            m = l;
        if (r < n && heap[r] < heap[m])
            m = r;
        if (m == i)
            break;
        std::swap(heap[m], heap[i]);
        i = m;
    }
    return top;
}

bool electric_factorise(electric_factor_t *factor, electric_matrix_t *matrix, const electric_factor_t *previous)
{
    if (!factor || !electric_matrix_ready(matrix))
        return false;
    uint32_t n = matrix->n;
    uint32_t m = n ? n - 1 : 0;
    // The factor may be its own previous order: keep that order before freeing.
    std::vector<uint32_t> order;
    // Any order of the same rows gives a usable elimination, so just the pivot count has to match.
    // If the pattern of connections has changed, the old order may create more fill-in.
    bool reuse = previous && previous->valid && previous->pivot_count == m && m > 0;
    if (reuse) {
        order.resize(m);
        for (uint32_t k = 0; k < m; k++)
            order[k] = previous->pivots[k].row;
    }
    electric_factor_free(factor);
    // With no rows besides the reference there is nothing to eliminate, and the empty factor
    // counts as valid.
    if (m == 0) {
        factor->valid = 1;
        return true;
    }
    factor->pivots = (electric_pivot_t *)mem_alloc_q(sizeof(electric_pivot_t) * m);
    if (!factor->pivots)
        return false;
    std::vector<int64_t> scratch(n, -1);

    bool ok = true;
    if (reuse) {
        for (uint32_t k = 0; k < m && ok; k++) {
            uint32_t r = order[k];
            ok = r > 0 && r < n && _eliminate(factor, matrix, r, scratch.data());
        }
    } else {
        std::vector<uint64_t> heap;
        heap.reserve(m > _HEAP_FIRST_CAPACITY ? m : _HEAP_FIRST_CAPACITY);
        std::vector<uint8_t> eliminated(n, 0);
        // The entry count sits in the high half, so the sparsest row comes out first and ties go
        // to the lower row number. Row 3 with 2 entries has key 0x200000003.
        for (uint32_t r = 1; r < n; r++)
            _heap_push(heap, ((uint64_t)matrix->rows[r].count << 32) | r);
        while (ok && !heap.empty()) {
            uint64_t key = _heap_pop(heap);
            uint32_t r = (uint32_t)key;
            // Keys are not updated in place. Neighbours are pushed again after each elimination,
            // so a key whose count no longer matches, or whose row is done, is skipped.
            if (eliminated[r] || (uint32_t)(key >> 32) != matrix->rows[r].count)
                continue;
            eliminated[r] = 1;
            ok = _eliminate(factor, matrix, r, scratch.data());
            if (!ok)
                break;
            const electric_pivot_t *pivot = &factor->pivots[factor->pivot_count - 1];
            for (uint32_t k = 0; k < pivot->count; k++) {
                uint32_t c = factor->entries[pivot->first + k].column;
                _heap_push(heap, ((uint64_t)matrix->rows[c].count << 32) | c);
            }
        }
    }
    factor->valid = ok && factor->pivot_count == m;
    return factor->valid;
}

// x holds the right-hand side on entry and the solution on return, indexed by row. Without a valid
// factor, just x[0] is changed.
void electric_factor_solve(const electric_factor_t *factor, electric_complex_t *x)
{
    if (!x)
        return;
    x[0] = 0.0;
    if (!factor || !factor->valid || factor->pivot_count == 0)
        return;
    for (uint32_t k = 0; k < factor->pivot_count; k++) {
        const electric_pivot_t *pivot = &factor->pivots[k];
        // The quotient stays in w and x keeps the undivided value, because the backward pass does
        // its own division by the pivot.
        electric_complex_t w = x[pivot->row] / pivot->value;
        const electric_factor_entry_t *e = factor->entries + pivot->first;
        for (uint32_t i = 0; i < pivot->count; i++)
            x[e[i].column] -= e[i].value * w;
    }
    // Goes in reverse because a pivot's entries refer to rows eliminated after it, whose values
    // must be final first. For diagonals 2 and 2, coupling -1 and input 3, 0, the forward pass
    // gives 3, 1.5 and this one gives 2, 1.
    for (uint32_t k = factor->pivot_count; k-- > 0;) {
        const electric_pivot_t *pivot = &factor->pivots[k];
        electric_complex_t sum = x[pivot->row];
        const electric_factor_entry_t *e = factor->entries + pivot->first;
        for (uint32_t i = 0; i < pivot->count; i++)
            sum -= e[i].value * x[e[i].column];
        x[pivot->row] = sum / pivot->value;
    }
}
