// Worldgen feature definitions: the placed features a generator definition
// lists (single blocks, block columns, item piles and trees) with their
// placement modifiers, parsed from their assets once per generator, plus the
// small growable lists placement works on and the locked memo of per-column
// trees. Parsing runs with worldgen_create; placement reads the records from
// any chunk-pool or height-pool thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/json.h"
#include "engine/threads.h"
#include "world/noise.h"

enum {
    WF_FEATURE_SINGLE_BLOCK = 0,
    WF_FEATURE_COLUMN = 1,
    WF_FEATURE_ITEM = 2,
    WF_FEATURE_TREE = 3,
};

// Placement modifier kinds.
enum {
    WF_PLACE_COUNT = 0,
    WF_PLACE_IN_CHUNK = 1,
    WF_PLACE_ON_SURFACE = 2,
    WF_PLACE_ON_GROUND = 3,
    WF_PLACE_ON_SEABED = 4,
    WF_PLACE_UNDERGROUND = 5,
    WF_PLACE_IN_CAVE = 6,
    WF_PLACE_HEIGHT_RANGE = 7,
    WF_PLACE_ON_LAYER = 8,
    WF_PLACE_ON_CELL = 9,
    WF_PLACE_TEMPERATURE_RANGE = 10,
    WF_PLACE_HUMIDITY_RANGE = 11,
    WF_PLACE_CHANCE = 12,
    WF_PLACE_NOISE_THRESHOLD = 13,
    WF_PLACE_IN_CLIMATE = 14,
    WF_PLACE_IN_RIVER = 15,
};

enum {
    WF_TREE_ROUND = 0,
    WF_TREE_CONICAL = 1,
    WF_TREE_COLUMNAR = 2,
    WF_TREE_UMBRELLA = 3,
    WF_TREE_WEEPING = 4,
};

enum {
    WF_PAINT_NONE = 0,
    WF_PAINT_FIXED = 1,
    WF_PAINT_RANDOM = 2,
};

#define WF_TREE_MEMO_SLOTS 32768u
#define WF_TREE_MEMO_CLEAR_ABOVE 16383u

struct wf_tree_config_t {
    uint16_t trunk;
    uint16_t wood;
    uint16_t leaves;
    int32_t height_min, height_max;
    int32_t radius_min, radius_max;
    int32_t foliage_min, foliage_max;
    int32_t shape;
    uint16_t attachment;
    float attachment_chance;
};

struct wf_placement_t {
    int32_t kind;
    int32_t min, max;           // count, height_range
    double real_min, real_max;  // ranges; chance keeps p in real_min
    char **layers;              // owned copies
    uint32_t layer_count;
    noise_t *noise;             // owned
    const char **climates;      // interned keys, owned array
    uint32_t climate_count;
};

struct wf_placed_feature_t {
    int32_t type;
    // single_block
    uint64_t block_word;
    int32_t paint_mode;
    uint16_t paint;
    // column
    uint16_t column_block;
    int32_t column_min, column_max;
    // item
    uint16_t item;
    int32_t item_min, item_max;
    // tree
    wf_tree_config_t tree;
    wf_placement_t *placements;
    uint32_t placement_count;
};

struct wf_tree_t {
    int32_t x, y, z;
    uint32_t feature;
};

struct wf_tree_list_t {
    wf_tree_t *trees;
    uint32_t count;
    uint32_t capacity;
};

struct wf_tree_memo_slot_t {
    int32_t cx, cz;
    uint8_t used;
    wf_tree_t *trees; // owned, exactly count long
    uint32_t count;
    uint32_t capacity;
};

struct wf_tree_memo_t {
    thread_mutex_t mutex;
    wf_tree_memo_slot_t *slots; // WF_TREE_MEMO_SLOTS
    uint32_t used;
};

struct worldgen_features_t {
    wf_placed_feature_t *features;
    size_t count;
    wf_tree_memo_t *tree_memo; // only when a feature is a tree
};

struct wf_pos_t {
    int32_t x, y, z;
};

struct wf_pos_list_t {
    wf_pos_t *items;
    uint32_t count;
    uint32_t capacity;
};

struct worldgen_item_spawn_t {
    int32_t x, y, z; // world cell
    uint16_t item;
    int32_t count;
};

// Items the features of one chunk fill ask for; zeroed when empty.
struct worldgen_item_spawns_t {
    worldgen_item_spawn_t *items;
    uint32_t count;
    uint32_t capacity;
};

// The placed features of a definition's `features` value, or NULL when none
// was loaded (not an array, empty, every entry broken, out of memory).
worldgen_features_t *worldgen_features_parse(const json_value_t *features, uint64_t seed);
void worldgen_features_destroy(worldgen_features_t *features);
bool wf_feature_is_analytic(const wf_placed_feature_t *feature);

// NULL when memory or the mutex cannot be had (trees are then recomputed).
wf_tree_memo_t *wf_tree_memo_create(void);
void wf_tree_memo_destroy(wf_tree_memo_t *memo);

// Appends; grows to 8, then doubles. False (nothing added) when growth fails.
bool wf_pos_list_push(wf_pos_list_t *list, int32_t x, int32_t y, int32_t z);
void wf_pos_list_free(wf_pos_list_t *list);
// Appends a spawn; a NULL list or a failed growth drops it.
void wf_item_spawn_push(worldgen_item_spawns_t *list, int32_t x, int32_t y, int32_t z, uint16_t item, int32_t count);
void worldgen_item_spawns_free(worldgen_item_spawns_t *list);
