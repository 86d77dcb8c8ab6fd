// Worldgen strata, gates and carvers: the parsed rules of a generator
// definition that say which matter fills a cell (strata, each a condition with
// candidate blocks or a stack of layers) and which cells are hollowed out
// again (carvers). Also the generator block states: block words holding only
// an id and a phase. Built once by worldgen_create, read by chunk fill, cell
// picking and column queries on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/blocks_parse.h"
#include "engine/json.h"
#include "world/worldgen_expr.h"

#define WG_LAYERS_MAX 16
#define WG_TAG_DEPTH_MAX 8
#define WG_BOUND_OPEN 1e300

// The part shared by strata and carvers.
struct wg_gate_t {
    wg_expr_t *condition;
    const char **climates; // interned keys, owned array; NULL when unrestricted
    uint8_t climate_count;
    double depth_lo, depth_hi;
    double y_lo, y_hi;
    uint64_t mask; // variables the condition reads
};

// Candidate blocks of a stratum, layer or carver fill. gens[i] is a copy of
// the generation record of states[i]'s block (its climate array stays the
// block definition's).
struct wg_cands_t {
    uint64_t *states;
    block_generation_t *gens;
    int32_t count;
    uint8_t has_constraints;
};

struct wg_layer_t {
    wg_cands_t cands;
    uint8_t height; // sixteenths of a cell, 1..16
};

struct wg_stratum_t {
    wg_gate_t gate;
    wg_cands_t cands; // when not layered
    wg_layer_t layers[WG_LAYERS_MAX];
    int32_t layer_count; // 0: not layered
};

struct wg_carver_t {
    wg_gate_t gate;
    wg_cands_t fill;
    uint8_t has_fill;
    wg_expr_t *pressure; // atmospheres of a gas fill; NULL without
};

// Parses a `solid`, `fluid` or `gases` array. Returns the array (kept strata
// packed at its front, *count of them) or NULL with count 0 for a missing,
// non-array or empty value. ORs what the strata read into *used and raises
// the flags; the caller frees each stratum with wg_stratum_free, then the array.
wg_stratum_t *wg_strata_parse(const json_value_t *array, const wg_vars_t *vars, uint64_t *count, uint64_t *used,
                              uint8_t *selection, uint8_t *layers, uint8_t *climate_gates);
// The same for `carvers`; free each with wg_carver_free.
wg_carver_t *wg_carvers_parse(const json_value_t *array, const wg_vars_t *vars, uint64_t *count, uint64_t *used,
                              uint8_t *selection, uint8_t *climate_gates);
// Narrows the depth bounds by what the condition demands of density, which is
// depth plus cave_amplitude times a tunnels value within about +-1.
void wg_gate_depth_fold(wg_gate_t *gate, double cave_amplitude);

// The block's state at 288.15 K and 100000 Pa; 0 for id 0, the bare id
// without a definition.
uint64_t wg_state_from_def(uint16_t block);
// The state with the phase its block takes at T and P (a pressure of 0 or less
// is standard); a liquid loses its fill bits (a full cell). Id 0 and blocks
// without a definition come back unchanged.
uint64_t wg_state_phase_bake(uint64_t state, float temperature, float pressure);
// Bits of the variables below the table's count that the expression reads.
uint64_t wg_expr_mask(const wg_expr_t *expression, const wg_vars_t *vars);

void wg_cands_free(wg_cands_t *list);
void wg_gate_free(wg_gate_t *gate);
void wg_stratum_free(wg_stratum_t *stratum);
void wg_carver_free(wg_carver_t *carver);
