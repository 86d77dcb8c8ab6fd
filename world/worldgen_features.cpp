// Worldgen feature definitions: parsing placed features and features from
// their assets, freeing them, and the small lists and memo they use.
#include "world/worldgen_features.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "content/blocks.h"
#include "content/items.h"
#include "engine/assets.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"

// Turns a JSON array of placed-feature keys into settings plus placement modifiers, in two asset
// lookups: the key gives the placed feature, and its "feature" member gives the feature.
// worldgen_features_parse drives the work: for each key it parses the type's settings first,
// because the type decides which modifiers are accepted, and then the modifiers in their JSON
// order. An unusable entry is skipped, so one bad key does not cost the others. Kept modifiers own
// their layer strings, climate array and noise until worldgen_features_destroy. The position and
// item lists grow by doubling, and the tree memo is made only when a tree was kept.
#define WG_TAG "Worldgen"

// ------------------------------------------------------------------ lists

bool wf_pos_list_push(wf_pos_list_t *list, int32_t x, int32_t y, int32_t z)
{
    if (!list)
        return false;
    if (list->count == list->capacity) {
        // Capacity runs 8, 16, 32 and so on. A zeroed list needs no setup, as count and capacity
        // are then equal and the first push allocates.
        uint32_t capacity = list->capacity ? list->capacity * 2 : 8;
        // The result goes to a local first, so when memory runs out the list still holds its old
        // array and entries.
        wf_pos_t *grown = (wf_pos_t *)mem_realloc_q(list->items, (size_t)capacity * sizeof(wf_pos_t));
        if (!grown)
            return false;
        list->items = grown;
        list->capacity = capacity;
    }
    list->items[list->count++] = {x, y, z};
    return true;
}

void wf_pos_list_free(wf_pos_list_t *list)
{
    if (!list)
        return;
    mem_free_q(list->items);
    // Resetting all three fields lets the list be filled again: the next push starts at eight
    // entries.
    list->items = NULL;
    list->count = list->capacity = 0;
}

// Returns nothing, unlike wf_pos_list_push: a spawn that finds no memory is dropped silently and
// the list stays as it was.
void wf_item_spawn_push(worldgen_item_spawns_t *list, int32_t x, int32_t y, int32_t z, uint16_t item, int32_t count)
{
    if (!list)
        return;
    if (list->count == list->capacity) {
        uint32_t capacity = list->capacity ? list->capacity * 2 : 8;
        worldgen_item_spawn_t *grown =
            (worldgen_item_spawn_t *)mem_realloc_q(list->items, (size_t)capacity * sizeof(worldgen_item_spawn_t));
        if (!grown)
            return;
        list->items = grown;
        list->capacity = capacity;
    }
    list->items[list->count++] = {x, y, z, item, count};
}

// Frees the array but not the list struct itself, which stays with the caller.
void worldgen_item_spawns_free(worldgen_item_spawns_t *list)
{
    if (!list)
        return;
    mem_free_q(list->items);
    list->items = NULL;
    list->count = list->capacity = 0;
}

// ------------------------------------------------------------------ tree memo

wf_tree_memo_t *wf_tree_memo_create(void)
{
    wf_tree_memo_t *memo = (wf_tree_memo_t *)mem_calloc_q(1, sizeof(wf_tree_memo_t));
    if (!memo)
        return NULL;
    // The slots must start zeroed: wf_tree_memo_destroy frees the trees pointer of each one,
    // whether or not it was ever filled.
    memo->slots = (wf_tree_memo_slot_t *)mem_calloc_q(WF_TREE_MEMO_SLOTS, sizeof(wf_tree_memo_slot_t));
    // The mutex is set up last, and only when the slots exist, so the failure path never has a
    // live mutex to destroy.
    if (!memo->slots || !thread_mutex_init(&memo->mutex)) {
        mem_free_q(memo->slots);
        mem_free_q(memo);
        return NULL;
    }
    return memo;
}

// Frees the slots without taking the mutex, so the caller must first make sure that no thread
// still uses the memo.
void wf_tree_memo_destroy(wf_tree_memo_t *memo)
{
    if (!memo)
        return;
    for (uint32_t i = 0; i < WF_TREE_MEMO_SLOTS; i++)
        mem_free_q(memo->slots[i].trees);
    thread_mutex_destroy(&memo->mutex);
    mem_free_q(memo->slots);
    mem_free_q(memo);
}

// ------------------------------------------------------------------ parsing helpers

static int32_t _wf_int(double v)
{
    // Rounds toward zero and saturates: 2.9 gives 2, -2.9 gives -2, 1e12 gives INT32_MAX and NaN
    // gives 0. The range checks must precede the cast, since converting a double outside the int32
    // range is undefined in C++.
    double t = std::trunc(v);
    // The negated comparison is true for NaN as well as for values that are too small; t != t then
    // tells the two apart.
    if (!(t >= (double)INT32_MIN))
        return t != t ? 0 : INT32_MIN;
    if (t > (double)INT32_MAX)
        return INT32_MAX;
    return (int32_t)t;
}

static double _wf_num(const json_value_t *object, const char *key, double fallback)
{
    double v = 0;
    return json_member_number(object, key, &v) ? v : fallback;
}

// A {min, max} pair: max defaults to the larger of min and its own default and
// ends at least min; a minimum below 1 is then raised to 1.
static void _wf_range(const json_value_t *config, const char *key, int32_t def_min, int32_t def_max, int32_t *min,
                      int32_t *max)
{
    const json_value_t *pair = json_member(config, key);
    int32_t lo = def_min, hi;
    double v = 0;
    // Only an object is read here: a bare number such as "height": 5 is ignored and the defaults
    // apply.
    if (pair && pair->IsObject() && json_member_number(pair, "min", &v))
        lo = _wf_int(v);
    // With a default maximum of 8, a pair giving only min 5 becomes 5 to 8, and one giving only
    // min 10 becomes 10 to 10. An explicit max of 2 beside min 5 is lifted to 5 below.
    hi = lo > def_max ? lo : def_max;
    if (pair && pair->IsObject() && json_member_number(pair, "max", &v))
        hi = _wf_int(v);
    if (hi < lo)
        hi = lo;
    if (lo < 1)
        lo = 1;
    *min = lo;
    *max = hi;
}

// A block id from config[key]; logs and gives 0 for a name that names no block.
static uint16_t _wf_block(const char *feature_key, const json_value_t *config, const char *key)
{
    // A missing key gives 0 without a log line, so callers can treat a block as optional and
    // decide themselves whether 0 is acceptable.
    const char *name = json_member_string(config, key);
    if (!name)
        return 0;
    uint16_t id = blocks_id_get(name);
    if (id == 0)
        logger_log(LOG_WARN, WG_TAG, "Feature '%s' references unknown block '%s' for '%s'", feature_key, name, key);
    return id;
}

static void _wf_placement_free(wf_placement_t *p)
{
    // Works for every kind of modifier, because pointers a kind does not use were zeroed by
    // _wf_modifier_parse.
    for (uint32_t i = 0; i < p->layer_count; i++)
        mem_free_q(p->layers[i]);
    mem_free_q(p->layers);
    noise_destroy(p->noise);
    // Only the array is freed. Its strings come from intern_get and are not owned by the
    // placement, unlike the layer names, which are copies.
    mem_free_q((void *)p->climates);
    memset(p, 0, sizeof *p);
}

// Frees what the feature owns but not the feature, which lives inside the features array.
static void _wf_feature_free(wf_placed_feature_t *f)
{
    for (uint32_t i = 0; i < f->placement_count; i++)
        _wf_placement_free(&f->placements[i]);
    mem_free_q(f->placements);
    f->placements = NULL;
    f->placement_count = 0;
}

static bool _wf_layers_parse(const json_value_t *value, wf_placement_t *p)
{
    if (!value)
        return false;
    // An upper bound for the allocation: one for a string, the length for an array, 0 for other
    // types. layer_count tells how many slots are really used.
    size_t n = value->IsString() ? 1 : value->IsArray() ? value->Size() : 0;
    if (n == 0)
        return false;
    p->layers = (char **)mem_calloc_q(n, sizeof(char *));
    if (!p->layers)
        return false;
    // Skips entries that are not strings, empty strings and failed copies, so ["a", 3, ""] fills
    // one of three slots. The text is copied, so the placement does not depend on the JSON staying
    // loaded.
    auto add = [p](const json_value_t &v) {
        if (!v.IsString() || v.GetStringLength() == 0)
            return;
        char *copy = string_duplicate_alloc(v.GetString());
        if (copy)
            p->layers[p->layer_count++] = copy;
    };
    if (value->IsString())
        add(*value);
    else
        for (const json_value_t &v : value->GetArray())
            add(v);
    // With no usable name the array is released here, because a rejected modifier must own
    // nothing: the caller reuses its slot without freeing it.
    if (p->layer_count == 0) {
        mem_free_q(p->layers);
        p->layers = NULL;
        return false;
    }
    return true;
}

static bool _wf_climates_parse(const json_value_t *value, wf_placement_t *p)
{
    if (!value)
        return false;
    size_t n = value->IsString() ? 1 : value->IsArray() ? value->Size() : 0;
    if (n == 0)
        return false;
    // Built in a local and handed to p only on success, so a failure leaves p untouched.
    const char **list = (const char **)mem_calloc_q(n, sizeof(const char *));
    if (!list)
        return false;
    uint32_t count = 0;
    if (value->IsString())
        list[count++] = intern_get(value->GetString());
    else
        for (const json_value_t &v : value->GetArray())
            if (v.IsString())
                list[count++] = intern_get(v.GetString());
    if (count == 0) {
        mem_free_q(list);
        return false;
    }
    p->climates = list;
    p->climate_count = count;
    return true;
}

// Maps the "type" string to a kind. A new modifier needs a row here, and a case in
// _wf_modifier_parse only if it has settings or restrictions; kinds such as "in_chunk" pass
// through the default case.
static const struct {
    const char *name;
    int32_t kind;
} k_wf_modifiers[] = {
    {"count", WF_PLACE_COUNT},
    {"in_chunk", WF_PLACE_IN_CHUNK},
    {"on_surface", WF_PLACE_ON_SURFACE},
    {"on_ground", WF_PLACE_ON_GROUND},
    {"on_seabed", WF_PLACE_ON_SEABED},
    {"underground", WF_PLACE_UNDERGROUND},
    {"in_cave", WF_PLACE_IN_CAVE},
    {"height_range", WF_PLACE_HEIGHT_RANGE},
    {"on_layer", WF_PLACE_ON_LAYER},
    {"on_cell", WF_PLACE_ON_CELL},
    {"temperature_range", WF_PLACE_TEMPERATURE_RANGE},
    {"humidity_range", WF_PLACE_HUMIDITY_RANGE},
    {"chance", WF_PLACE_CHANCE},
    {"noise_threshold", WF_PLACE_NOISE_THRESHOLD},
    {"in_climate", WF_PLACE_IN_CLIMATE},
    {"in_river", WF_PLACE_IN_RIVER},
};

// Fills p from one modifier object; false (logged, nothing owned) to skip it.
static bool _wf_modifier_parse(const json_value_t *m, bool tree, const char *placed_key, uint64_t seed,
                               wf_placement_t *p)
{
    // The slot may hold remains of a modifier rejected just before, since worldgen_features_parse
    // moves on only after a success. Clearing it also gives _wf_placement_free NULL for unused
    // pointers.
    memset(p, 0, sizeof *p);
    const char *type = json_member_string(m, "type");
    int32_t kind = -1;
    for (const auto &entry : k_wf_modifiers)
        if (type && strcmp(type, entry.name) == 0)
            kind = entry.kind;
    if (kind < 0) {
        logger_log(LOG_WARN, WG_TAG, "Skipping unknown placement modifier '%s'", type ? type : "(none)");
        return false;
    }
    p->kind = kind;
    // Stand for no limit on either side; kinds with a real range overwrite them below.
    p->real_min = -1e300;
    p->real_max = 1e300;
    switch (kind) {
    case WF_PLACE_ON_SEABED:
        // Only the modifier is dropped; the tree feature stays, with its other modifiers.
        if (tree) {
            logger_log(LOG_WARN, WG_TAG, "Skipping 'on_seabed' placement modifier on an analytic (tree) feature");
            return false;
        }
        break;
    case WF_PLACE_UNDERGROUND:
    case WF_PLACE_IN_CAVE:
        if (tree) {
            logger_log(LOG_WARN, WG_TAG, "Skipping '%s' placement modifier on an analytic (tree) feature", type);
            return false;
        }
        break;
    case WF_PLACE_COUNT:
        p->min = _wf_int(_wf_num(m, "min", 1));
        // The maximum defaults to the parsed minimum, so {"min": 3} alone means exactly 3.
        p->max = _wf_int(_wf_num(m, "max", p->min));
        break;
    case WF_PLACE_HEIGHT_RANGE:
        // Both int32 limits are exact as doubles, so a bound left out returns from _wf_int
        // unchanged and leaves that side open.
        p->min = _wf_int(_wf_num(m, "min", INT32_MIN));
        p->max = _wf_int(_wf_num(m, "max", INT32_MAX));
        break;
    case WF_PLACE_ON_LAYER:
    case WF_PLACE_ON_CELL:
        if (!_wf_layers_parse(json_member(m, "layer"), p)) {
            logger_log(LOG_WARN, WG_TAG, "Skipping %s placement modifier without a 'layer'", type);
            return false;
        }
        break;
    case WF_PLACE_TEMPERATURE_RANGE:
    case WF_PLACE_HUMIDITY_RANGE:
        p->real_min = _wf_num(m, "min", -1e300);
        p->real_max = _wf_num(m, "max", 1e300);
        break;
    case WF_PLACE_CHANCE: {
        double chance = 0;
        // Written as a negated range test so that NaN is refused too.
        if (!json_member_number(m, "p", &chance) || !(chance >= 0 && chance <= 1)) {
            logger_log(LOG_WARN, WG_TAG, "Skipping chance placement modifier without a 'p' in [0, 1]");
            return false;
        }
        // For this kind real_min holds the probability, and real_max keeps its unlimited default.
        p->real_min = chance;
        break;
    }
    case WF_PLACE_NOISE_THRESHOLD: {
        const char *salt = json_member_string(m, "salt");
        const json_value_t *config = json_member(m, "noise");
        // The salt, or the placed feature's key without one, is mixed into the seed. Modifiers
        // sharing a salt get the same noise seed even in different placed features, so a common
        // salt and config make their patterns coincide. Nothing after this can fail once the noise
        // exists, so no error path has to destroy it.
        p->noise = config ? noise_create(config, seed ^ string_hash(salt ? salt : placed_key)) : NULL;
        if (!p->noise) {
            logger_log(LOG_WARN, WG_TAG, "Skipping noise_threshold placement modifier without a 'noise' config");
            return false;
        }
        p->real_min = _wf_num(m, "min", -1e300);
        p->real_max = _wf_num(m, "max", 1e300);
        break;
    }
    case WF_PLACE_IN_CLIMATE:
        if (!_wf_climates_parse(json_member(m, "climate"), p)) {
            logger_log(LOG_WARN, WG_TAG, "Skipping in_climate placement modifier without a 'climate'");
            return false;
        }
        break;
    case WF_PLACE_IN_RIVER:
        // The lower bound defaults to a small positive number, not to an open range as in the
        // other kinds.
        p->real_min = _wf_num(m, "min", 0.0001);
        p->real_max = _wf_num(m, "max", 1e300);
        break;
    default:
        break;
    }
    return true;
}

static void _wf_paint_parse(const char *feature_key, const json_value_t *config, wf_placed_feature_t *f)
{
    const json_value_t *state = json_member(config, "state");
    const char *paint = json_member_string(state, "paint");
    if (!paint)
        return;
    if (strcmp(paint, "random") == 0) {
        f->paint_mode = WF_PAINT_RANDOM;
        return;
    }
    // Any other text is ignored without a log line, and the paint fields stay zero.
    if (paint[0] != '#')
        return;
    // Bit 12 is always set and the three hex digits fill the bits below it, the first digit
    // lowest: "#abc" gives 0x1000 | 0xa | 0xb0 | 0xc00 = 0x1cba, and "#000" gives 0x1000.
    uint16_t value = 0x1000;
    for (int i = 0; i < 3; i++) {
        // A string that ends early, such as "#ab", yields -1 at its terminator, and the return
        // below keeps the loop from reading past it.
        int digit = paint[1 + i] ? string_hex_value(paint[1 + i]) : -1;
        if (digit < 0) {
            logger_log(LOG_WARN, WG_TAG, "Feature '%s' has malformed state.paint '%s'", feature_key, paint);
            return;
        }
        value |= (uint16_t)(digit << (4 * i));
    }
    // Set only once all three digits are good, so malformed paint leaves the feature unpainted but
    // still usable.
    f->paint_mode = WF_PAINT_FIXED;
    f->paint = value;
}

// The position of a name is the value stored in the tree's shape, so the order must match the
// WF_TREE_ constants. The lookup loop has the length 5 written out and must change with the table.
static const char *const k_wf_shapes[] = {"round", "conical", "columnar", "umbrella", "weeping"};

// Fills the type's settings; false (logged) drops the placed feature.
static bool _wf_settings_parse(const char *feature_key, const json_value_t *feature, wf_placed_feature_t *f)
{
    // Expects f zeroed by the caller. A false return may leave some fields set, but nothing
    // allocated, so the slot can simply be cleared and reused.
    const char *type = json_member_string(feature, "type");
    const json_value_t *config = json_member(feature, "config");
    if (type && strcmp(type, "single_block") == 0) {
        f->type = WF_FEATURE_SINGLE_BLOCK;
        const char *name = json_member_string(config, "block");
        uint16_t id = name ? blocks_id_get(name) : 0;
        if (id == 0) {
            logger_log(LOG_WARN, WG_TAG, "Feature '%s' references unknown block '%s'", feature_key,
                       name ? name : "(none)");
            return false;
        }
        f->block_word = id;
        _wf_paint_parse(feature_key, config, f);
        return true;
    }
    if (type && strcmp(type, "column") == 0) {
        f->type = WF_FEATURE_COLUMN;
        f->column_block = _wf_block(feature_key, config, "block");
        // An unknown name has already been logged by _wf_block; this line also covers a config
        // with no "block" at all.
        if (f->column_block == 0) {
            logger_log(LOG_WARN, WG_TAG, "Feature '%s' resolved no column block", feature_key);
            return false;
        }
        _wf_range(config, "height", 1, 1, &f->column_min, &f->column_max);
        return true;
    }
    if (type && strcmp(type, "item") == 0) {
        f->type = WF_FEATURE_ITEM;
        const char *name = json_member_string(config, "item");
        f->item = name ? items_id_get(name) : 0;
        if (f->item == 0) {
            logger_log(LOG_WARN, WG_TAG, "Feature '%s' references unknown item '%s'", feature_key,
                       name ? name : "(none)");
            return false;
        }
        _wf_range(config, "count", 1, 1, &f->item_min, &f->item_max);
        return true;
    }
    if (type && strcmp(type, "tree") == 0) {
        f->type = WF_FEATURE_TREE;
        wf_tree_config_t *t = &f->tree;
        t->trunk = _wf_block(feature_key, config, "trunk");
        t->wood = _wf_block(feature_key, config, "wood");
        t->leaves = _wf_block(feature_key, config, "leaves");
        // One known material is enough: a tree with only leaves is kept, its trunk and wood
        // staying 0.
        if (!t->trunk && !t->wood && !t->leaves) {
            logger_log(LOG_WARN, WG_TAG, "Feature '%s' resolved no tree material at all", feature_key);
            return false;
        }
        _wf_range(config, "height", 4, 8, &t->height_min, &t->height_max);
        _wf_range(config, "foliage_radius", 2, 3, &t->radius_min, &t->radius_max);
        _wf_range(config, "foliage_height", 2, 3, &t->foliage_min, &t->foliage_max);
        // Set before the lookup, so both a missing and an unknown shape end up round.
        t->shape = WF_TREE_ROUND;
        const char *shape = json_member_string(config, "shape");
        if (shape) {
            int32_t found = -1;
            for (int32_t i = 0; i < 5; i++)
                if (strcmp(shape, k_wf_shapes[i]) == 0)
                    found = i;
            if (found < 0)
                logger_log(LOG_WARN, WG_TAG, "Feature '%s' has unknown tree shape '%s', using round", feature_key,
                           shape);
            else
                t->shape = found;
        }
        // The chance is 1 unless the attachment object gives its own; without such an object the
        // attachment block stays 0.
        t->attachment_chance = 1.0f;
        const json_value_t *attachment = json_member(config, "attachment");
        if (attachment && attachment->IsObject()) {
            t->attachment = _wf_block(feature_key, attachment, "block");
            t->attachment_chance = (float)_wf_num(attachment, "chance", 1.0);
        }
        return true;
    }
    logger_log(LOG_WARN, WG_TAG, "Feature '%s' has unknown type '%s'", feature_key, type ? type : "(none)");
    return false;
}

// ------------------------------------------------------------------ parse / destroy

worldgen_features_t *worldgen_features_parse(const json_value_t *value, uint64_t seed)
{
    // NULL covers no array, an empty one, lack of memory and, further down, a list in which no
    // entry was usable.
    if (!value || !value->IsArray() || value->Empty())
        return NULL;
    worldgen_features_t *out = (worldgen_features_t *)mem_calloc_q(1, sizeof(worldgen_features_t));
    if (!out)
        return NULL;
    // One slot per key is the upper bound, so the array never has to grow while it is filled.
    out->features = (wf_placed_feature_t *)mem_calloc_q(value->Size(), sizeof(wf_placed_feature_t));
    if (!out->features) {
        mem_free_q(out);
        return NULL;
    }
    bool any_tree = false;
    for (const json_value_t &element : value->GetArray()) {
        const char *placed_key = element.IsString() ? element.GetString() : NULL;
        const json_doc_t *placed = placed_key ? assets_json_get(placed_key) : NULL;
        if (!placed || !placed->IsObject()) {
            logger_log(LOG_WARN, WG_TAG, "Placed feature '%s' not found", placed_key ? placed_key : "(none)");
            continue;
        }
        const char *feature_key = json_member_string(placed, "feature");
        const json_doc_t *feature = feature_key ? assets_json_get(feature_key) : NULL;
        if (!feature || !feature->IsObject()) {
            logger_log(LOG_WARN, WG_TAG, "Feature '%s' not found", feature_key ? feature_key : "(none)");
            continue;
        }
        // A slot is claimed only by the count++ at the end of the loop. Each continue before that
        // leaves it to the next key, which is why it is cleared again: if the third key fails, the
        // fourth lands at index 2.
        wf_placed_feature_t *f = &out->features[out->count];
        memset(f, 0, sizeof *f);
        if (!_wf_settings_parse(feature_key, feature, f))
            continue;
        bool tree = f->type == WF_FEATURE_TREE;
        const json_value_t *placement = json_member(placed, "placement");
        // A missing or empty placement list is no error: the feature is kept with no modifiers.
        if (placement && placement->IsArray() && !placement->Empty()) {
            f->placements = (wf_placement_t *)mem_calloc_q(placement->Size(), sizeof(wf_placement_t));
            // The feature owns nothing yet at this point, so leaving its slot unclaimed leaks
            // nothing.
            if (!f->placements)
                continue;
            // Rejected modifiers leave no gap: the accepted ones sit side by side in JSON order.
            for (const json_value_t &m : placement->GetArray())
                if (_wf_modifier_parse(&m, tree, placed_key, seed, &f->placements[f->placement_count]))
                    f->placement_count++;
        }
        any_tree = any_tree || tree;
        out->count++;
    }
    if (out->count == 0) {
        worldgen_features_destroy(out);
        return NULL;
    }
    // A failed creation does not fail the parse, so tree_memo can be NULL even when trees are
    // present.
    if (any_tree)
        out->tree_memo = wf_tree_memo_create();
    logger_log(LOG_DEBUG, WG_TAG, "Loaded %zu placed feature(s)", out->count);
    return out;
}

void worldgen_features_destroy(worldgen_features_t *features)
{
    if (!features)
        return;
    // The modifiers' own memory goes first, because the pointers to it live in the array freed
    // below.
    for (size_t i = 0; i < features->count; i++)
        _wf_feature_free(&features->features[i]);
    wf_tree_memo_destroy(features->tree_memo);
    mem_free_q(features->features);
    mem_free_q(features);
}

// True for trees only, and false for NULL. worldgen_features_parse makes the same type test itself
// when it filters modifiers and decides on the memo, so a new analytic type has to be added in
// both places.
bool wf_feature_is_analytic(const wf_placed_feature_t *feature)
{
    return feature && feature->type == WF_FEATURE_TREE;
}
