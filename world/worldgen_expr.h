// Worldgen expressions: the small formula language of generator definitions
// (surface height, strata and carver conditions, carver pressure, feature
// conditions), compiled once to a postfix program and evaluated per cell by
// chunk fill and column queries without allocating.
#pragma once

#include <cstddef>
#include <cstdint>

#define WG_VARS_MAX 32
#define WG_VAR_NAME_SIZE 32
#define WG_VARS_BUILTIN 17
#define WG_EXPR_STACK 64

// Indexes of the built-in variables; custom channels follow from 17 on.
enum {
    WG_VAR_CURRENT_Y = 0,
    WG_VAR_SURFACE = 1,
    WG_VAR_DEPTH = 2,
    WG_VAR_SEA_LEVEL = 3,
    WG_VAR_DENSITY = 4,
    WG_VAR_CONTINENTALNESS = 5,
    WG_VAR_BASE = 6,
    WG_VAR_EROSION = 7,
    WG_VAR_TEMPERATURE = 8,
    WG_VAR_HUMIDITY = 9,
    WG_VAR_TUNNELS = 10,
    WG_VAR_TUNNELS2 = 11,
    WG_VAR_MOUNTAINS = 12,
    WG_VAR_CAVERNS = 13,
    WG_VAR_AMBIENT_TEMPERATURE = 14,
    WG_VAR_RIVER = 15,
    WG_VAR_RIVER_LEVEL = 16,
};

// Variable names of one generator; a name's slot is its index.
struct wg_vars_t {
    char names[WG_VARS_MAX][WG_VAR_NAME_SIZE];
    uint32_t count;
};

enum {
    WG_OP_CONST = 0,
    WG_OP_VAR = 1,
    WG_OP_NEG = 2,
    WG_OP_NOT = 3,
    WG_OP_ADD = 4,
    WG_OP_SUB = 5,
    WG_OP_MUL = 6,
    WG_OP_DIV = 7,
    WG_OP_LT = 8,
    WG_OP_LE = 9,
    WG_OP_GT = 10,
    WG_OP_GE = 11,
    WG_OP_EQ = 12,
    WG_OP_NE = 13,
    WG_OP_AND = 14,
    WG_OP_OR = 15,
    WG_OP_MIN = 16,
    WG_OP_MAX = 17,
    WG_OP_CLAMP = 18,
    WG_OP_ABS = 19,
    WG_OP_FLOOR = 20,
    WG_OP_LERP = 21,
    WG_OP_SMOOTHSTEP = 22,
    WG_OP_SPLINE = 23,
};

// argument: the variable index for WG_OP_VAR, the argument count for
// WG_OP_SPLINE, else 0. constant: read by WG_OP_CONST only.
struct wg_op_t {
    uint8_t opcode;
    int16_t argument;
    double constant;
};

struct wg_expr_t {
    wg_op_t *ops;
    uint64_t count;
    uint64_t mask; // bit i: reads variable i
    // 1: runs to its end on any input (see the lane evaluator), 2: may stop
    // early, 0: not known yet. Set once by the compiler.
    uint8_t straight;
    // First op of the subtree that ends at each op: set by the compiler for
    // a straight program of at most 128 ops, else NULL.
    int16_t *starts;
};

// What an expression is evaluated over. Expressions read only values; the
// climate key and the pressure serve climate gates and phase baking.
struct wg_cell_vars_t {
    double values[WG_VARS_MAX];
    const char *climate_key;
    double pressure;
};

// A new table holding the 17 built-in names, or NULL when memory runs out.
wg_vars_t *worldgen_vars_create(void);
void worldgen_vars_destroy(wg_vars_t *table);
// Index of the name (exact match), or -1.
int worldgen_vars_find(const wg_vars_t *table, const char *name);
// Index of the added name, or -1 when the name is empty, present, longer than
// 31 characters or not an identifier, or the table is full.
int worldgen_vars_add(wg_vars_t *table, const char *name);
// 17 for a NULL table.
uint32_t worldgen_vars_count(const wg_vars_t *table);

// Compiles text against the table (the built-ins alone when NULL). Returns an
// expression the caller frees with worldgen_expr_destroy, or NULL: silently
// for NULL or empty text and out of memory, with one warn line for bad text.
wg_expr_t *worldgen_expr_compile(const char *text, const wg_vars_t *table);
void worldgen_expr_destroy(wg_expr_t *expression);
// 0 for a NULL argument or a program that overflows the 64-entry stack.
double worldgen_expr_eval(const wg_expr_t *expression, const wg_cell_vars_t *values);
// Non-zero (NaN included) is true; false for a NULL argument.
bool worldgen_expr_eval_bool(const wg_expr_t *expression, const wg_cell_vars_t *values);
// worldgen_expr_eval over n lanes (n <= 64) at once: variable i of lane j is
// rows[i][j] when bit i of varying is set, else rows[i][0]; rows of unread
// variables may be NULL. Each out[j] equals the single evaluation bit for bit.
void worldgen_expr_eval_lanes(const wg_expr_t *expression, const double *const *rows, uint64_t varying, uint32_t n,
                              double *out);
// Which lanes of need (bit j for lane j, as in worldgen_expr_eval_lanes) the
// expression is non-zero at; 0 for the lanes outside need. Each bit equals
// worldgen_expr_eval_lanes(...)[j] != 0, but && and || ask their right side
// only at the lanes their left side leaves open, and comparisons of a
// variable with a constant run without the evaluator. Rows that vary hold
// 64 values.
uint64_t worldgen_expr_eval_mask(const wg_expr_t *expression, const double *const *rows, uint64_t varying,
                                 uint64_t need);
bool worldgen_expr_uses(const wg_expr_t *expression, uint32_t index);
// True when a condition reads variable index only through its square, summed
// with other terms and held below a bound by < or <= (and such comparisons
// joined by && and ||). The condition can then only turn false as the
// variable moves away from 0, so a cell where it fails with the variable at 0
// fails for every value: a caller may sample that channel only where the
// condition holds at 0. False for a condition that does not read it.
bool worldgen_expr_falls_with_square(const wg_expr_t *expression, uint32_t index);
// Bounds of the expression's value when each variable i lies in [lo[i], hi[i]]:
// every evaluation over such values gives a result in [*out_lo, *out_hi]
// (rounding allowed for). Unknown parts come out as (-inf, inf); a condition
// is certainly false when the result is [0, 0]. False, with (-inf, inf), for a
// NULL argument or a malformed program.
bool worldgen_expr_interval(const wg_expr_t *expression, const double *lo, const double *hi, double *out_lo,
                            double *out_hi);
// The interval of variable index that the expression, read as a condition,
// requires wherever it holds; (-1e300, 1e300) when nothing is known. The
// interval may come out empty (lo > hi). Either output may be NULL.
void worldgen_expr_var_bounds(const wg_expr_t *expression, uint32_t index, double *lo, double *hi);
