// Electric matrix: the complex symmetric nodal admittance store that the
// circuit solver stamps into, its sparse LDL^T elimination in minimum-degree
// order with fill-in, and the substitution that solves with the factor.
// Row 0 is the circuit's reference node: never stored, eliminated or solved.
// Not thread-safe: one matrix per electric store, used by its solving thread.
#pragma once

#include <complex>
#include <cstdint>

typedef std::complex<double> electric_complex_t;

// Off-diagonal entries of one row, unsorted parallel lists.
struct electric_matrix_row_t {
    uint32_t *columns;
    electric_complex_t *values;
    uint32_t count;
    uint32_t capacity;
};

struct electric_matrix_t {
    uint32_t n;
    uint32_t capacity; // rows with storage; grows, never shrinks
    electric_matrix_row_t *rows;
    electric_complex_t *diagonal;
};

struct electric_pivot_t {
    uint32_t row;
    electric_complex_t value;
    uint32_t first; // index of its first entry in the factor's entry list
    uint32_t count;
};

struct electric_factor_entry_t {
    uint32_t column;
    electric_complex_t value; // the row's off-diagonal value when it was eliminated
};

struct electric_factor_t {
    electric_pivot_t *pivots;
    uint32_t pivot_count;
    electric_factor_entry_t *entries;
    uint32_t entry_count;
    uint32_t entry_capacity;
    uint8_t valid;
};

// An entry list is never grown past this many entries (the fill-in cap).
#define ELECTRIC_FACTOR_ENTRY_CAP 4194304u

// Makes room for n rows, sets the row count to n and empties every row
// (keeping its storage). False when storage cannot grow; the matrix then
// keeps its old rows.
bool electric_matrix_reset(electric_matrix_t *matrix, uint32_t n);
// The row and diagonal storage exist.
bool electric_matrix_ready(const electric_matrix_t *matrix);
void electric_matrix_free(electric_matrix_t *matrix);
// Adds a branch of admittance y between rows i and j (either may be 0, the
// reference). False when a row's list cannot grow or a row is out of range.
bool electric_matrix_stamp(electric_matrix_t *matrix, uint32_t i, uint32_t j, electric_complex_t y);

// Factorises rows 1..n-1, consuming the matrix. With a valid previous factor
// of the same size its pivot order is reused (a zero pivot then fails; there
// is no fallback), else a minimum-degree order is found. False on a zero
// pivot, the entry cap or an allocation failure; the factor is then invalid.
// The factor may be the same object as previous.
bool electric_factorise(electric_factor_t *factor, electric_matrix_t *matrix, const electric_factor_t *previous);
// Solves in place over x indexed by row; x[0] becomes 0. An invalid factor
// only zeroes x[0].
void electric_factor_solve(const electric_factor_t *factor, electric_complex_t *x);
void electric_factor_free(electric_factor_t *factor);
