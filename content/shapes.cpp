// Shapes: loads the "shapes/" assets into the "shape" registry after every
// asset load and answers the per-cell shape questions of physics and placement.
#include "content/shapes.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "engine/platform.h"
#include "engine/str.h"

// Builds one shape_def_t per JSON asset under the folder, hands it to the registry, and answers
// geometry questions from those definitions. A rescan runs at init and again whenever the asset
// load event arrives; it sweeps the registry, so shapes whose assets are gone are dropped. Lookups
// fetch the registry pointer from an atomic and then read a definition by index or name. They find
// nothing until init has published that pointer, and again after shutdown has cleared it.
#define SHAPES_TAG "Shapes"
#define SHAPES_FOLDER "shapes/"
// Also the modulus applied to incoming ids, so the index space and the wrapping of ids change
// together.
#define SHAPES_CAPACITY 256u
// Volumes far above a cell would overflow the unit count; no shape needs more.
#define SHAPES_UNITS_MAX 65535.0

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// registry set up behind it.
static std::atomic<registry_t *> g_shape_registry{nullptr};
// 0 means not listening. A plain variable, because only init and shutdown touch it.
static uint64_t g_shape_listener = 0;

// Serves as the registry's destroy callback and cleans up a definition whose filling failed. The
// id and model strings are interned, so they are not freed here.
static void _shape_def_destroy(void *definition)
{
    shape_def_t *def = (shape_def_t *)definition;
    if (!def)
        return;
    mem_free(def->boxes);
    mem_free(def);
}

// Anything missing or not a number becomes 0, and elements past the third are ignored: [0.5, "x"]
// gives 0.5, 0, 0.
static void _shape_vec3_read(const json_value_t *value, float out[3])
{
    out[0] = out[1] = out[2] = 0.0f;
    if (!value || !value->IsArray())
        return;
    uint32_t size = value->Size() < 3 ? value->Size() : 3;
    for (uint32_t i = 0; i < size; i++) {
        const json_value_t &element = (*value)[i];
        out[i] = element.IsNumber() ? json_to_f32(element.GetDouble()) : 0.0f;
    }
}

// The id is used only in the warning. An unknown mode falls back to yaw instead of failing the
// whole shape.
static uint8_t _shape_mode_parse(const char *id, const char *mode)
{
    if (string_equals(mode, "yaw"))
        return SHAPE_PLACEMENT_YAW;
    if (string_equals(mode, "axis"))
        return SHAPE_PLACEMENT_AXIS;
    logger_log(LOG_WARN, SHAPES_TAG, "Shape '%s': unknown placement mode '%s' (yaw | axis)", id, mode);
    return SHAPE_PLACEMENT_YAW;
}

// Fills def from the document root (an object); false when the boxes cannot be allocated.
static bool _shape_def_fill(shape_def_t *def, const json_value_t *root)
{
    const json_value_t *model = json_member(root, "model");
    if (model && model->IsString())
        def->model = intern_get(model->GetString());
    // Without a number the volume stays 0 from the zeroed allocation, which shapes_units later
    // reports as 1.
    const json_value_t *volume = json_member(root, "volume");
    if (volume && volume->IsNumber())
        def->volume = json_to_f32(volume->GetDouble());

    const json_value_t *collision = json_member(root, "collision");
    if (collision && collision->IsArray() && collision->Size() > 0) {
        // The limit counts elements looked at, not boxes stored: of 16 entries whose first is a
        // string, 15 are looked at and 14 boxes result.
        uint32_t looked = collision->Size() < SHAPE_BOXES_MAX ? collision->Size() : SHAPE_BOXES_MAX;
        def->boxes = (shape_box_t *)mem_calloc(looked, sizeof(shape_box_t));
        if (!def->boxes)
            return false;
        uint32_t count = 0;
        for (uint32_t i = 0; i < looked; i++) {
            const json_value_t &element = (*collision)[i];
            if (!element.IsObject())
                continue;
            // Writing at count instead of i leaves no gaps where elements were skipped.
            _shape_vec3_read(json_member(&element, "min"), def->boxes[count].min);
            _shape_vec3_read(json_member(&element, "max"), def->boxes[count].max);
            count++;
        }
        def->box_count = (uint8_t)count;
        // Leaves the same state as a shape without a collision list: no boxes and a count of 0.
        if (count == 0) {
            mem_free(def->boxes);
            def->boxes = nullptr;
        }
    }

    def->placement = SHAPE_PLACEMENT_YAW;
    const json_value_t *placement = json_member(root, "placement");
    if (placement && placement->IsString()) {
        // The plain string form sets only the mode; snap can be switched on only through the
        // object form.
        def->placement = _shape_mode_parse(def->id, placement->GetString());
    } else if (placement && placement->IsObject()) {
        const json_value_t *mode = json_member(placement, "mode");
        if (mode && mode->IsString())
            def->placement = _shape_mode_parse(def->id, mode->GetString());
        const json_value_t *snap = json_member(placement, "snap");
        def->snap = snap && snap->IsBool() && snap->GetBool();
    }
    return true;
}

static void _shape_rescan(registry_t *registry)
{
    assets_key_list_t list = {};
    assets_json_keys_collect(SHAPES_FOLDER, &list);
    registry_sweep_begin(registry);
    uint32_t registered = 0;
    for (uint32_t i = 0; i < list.count; i++) {
        const char *key = list.keys[i];
        const char *colon = key ? string_find_char(key, ':') : nullptr;
        // sizeof counts the terminator, so it is 8 and colon[8] is the first character after
        // "shapes/". "base:shapes/" is skipped and "base:shapes/slab" passes. The comparison has
        // to come first, as it proves the string reaches that far.
        if (!colon || strncmp(colon + 1, SHAPES_FOLDER, sizeof(SHAPES_FOLDER) - 1) != 0 ||
            colon[sizeof(SHAPES_FOLDER)] == '\0')
            continue;
        const char *id = intern_get(key);
        if (!id)
            continue;
        // NULL for a file that exists but did not parse: its old definition stays.
        json_doc_t *document = assets_json_get(id);
        // _shape_def_fill relies on the zeroed memory for every field the document leaves out.
        shape_def_t *def =
            document && document->IsObject() ? (shape_def_t *)mem_calloc(1, sizeof(shape_def_t)) : nullptr;
        if (def) {
            def->id = id;
            if (!_shape_def_fill(def, document)) {
                // The registry does not own the definition yet, so it must be freed here.
                _shape_def_destroy(def);
                def = nullptr;
            }
        }
        if (!def) {
            logger_log(LOG_WARN, SHAPES_TAG, "Failed to parse shape definition '%s'", id);
            // Marks the id as seen so that the sweep end spares it. This path also covers failed
            // allocations.
            registry_sweep_keep(registry, id);
            continue;
        }
        // The registry takes ownership even when it returns -1, so def must not be freed after
        // this call.
        if (registry_register(registry, id, def) >= 0)
            registered++;
    }
    mem_free(list.keys);
    uint32_t dropped = registry_sweep_end(registry);
    // Sent after the sweep has ended, so that listeners meet the final set of shapes.
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, SHAPES_TAG, "Shape registry ready: %u shape(s), %u dropped", registered, dropped);
}

static void _shape_assets_finished(event_t *event, void *user)
{
    (void)event;
    (void)user;
    registry_t *registry = g_shape_registry.load(std::memory_order_acquire);
    if (registry)
        _shape_rescan(registry);
}

bool shape_registry_init(registries_t *registries)
{
    if (!registries || !registries->add)
        return false;
    registry_t *registry = registries->add("shape", SHAPES_CAPACITY, _shape_def_destroy);
    if (!registry) {
        logger_log(LOG_ERROR, SHAPES_TAG, "Failed to create the shape registry");
        return false;
    }
    // Published before the first rescan, because the load listener takes its registry from here.
    g_shape_registry.store(registry, std::memory_order_release);
    // A second init keeps the listener it has, so one load never rescans twice.
    if (!g_shape_listener) {
        uint32_t type = events_type_register("assets:load_finished");
        g_shape_listener = type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, _shape_assets_finished, nullptr);
    }
    if (!g_shape_listener)
        logger_log(LOG_WARN, SHAPES_TAG, "Not listening for asset loads; shapes won't refresh on reload");
    _shape_rescan(registry);
    return true;
}

void shape_registry_shutdown(void)
{
    if (g_shape_listener) {
        // Unlisten first, then flush, then clear the pointer: a rescan already queued still finds
        // its registry, and no new one can follow.
        events_unlisten(g_shape_listener);
        g_shape_listener = 0;
    }
    events_flush();
    g_shape_registry.store(nullptr, std::memory_order_release);
}

registry_t *shapes_registry_get(void)
{
    return g_shape_registry.load(std::memory_order_acquire);
}

// Expects the whole asset key, such as "base:shapes/slab", since that is what the rescan
// registers.
uint32_t shapes_id_get(const char *name)
{
    registry_t *registry = shapes_registry_get();
    if (!registry || !name)
        return 0;
    int32_t index = registry_index_get(registry, name);
    return index > 0 ? (uint32_t)index : 0;
}

const shape_def_t *shapes_def_get(const char *name)
{
    registry_t *registry = shapes_registry_get();
    if (!registry || !name)
        return nullptr;
    return (const shape_def_t *)registry_def_get(registry, name);
}

const shape_def_t *shapes_def_by_id(uint32_t id)
{
    // Wraps instead of rejecting: 261 reads index 5, and 256 becomes 0, which has no definition
    // here.
    id %= SHAPES_CAPACITY;
    registry_t *registry = shapes_registry_get();
    if (id == 0 || !registry)
        return nullptr;
    return (const shape_def_t *)registry_def_by_index(registry, id);
}

uint32_t shapes_units(uint32_t id)
{
    if (id % SHAPES_CAPACITY == 0)
        return 16;
    const shape_def_t *def = shapes_def_by_id(id);
    if (!def)
        return 0;
    // Rounds to the nearest sixteenth: a volume of 0.47 gives 7.52, plus 0.5 is 8.02, so 8 units.
    // Volumes above 1 are not cut to 16; 1.5 gives 24.
    double units = std::trunc(16.0 * (double)def->volume + 0.5);
    // A negative or NaN volume still fills one unit, like a tiny one.
    if (!(units >= 1.0))
        return 1;
    // The cap is applied before the cast, since converting a double outside the integer's range is
    // undefined.
    return units > SHAPES_UNITS_MAX ? (uint32_t)SHAPES_UNITS_MAX : (uint32_t)units;
}

void shapes_snap_shift(uint32_t id, uint32_t orientation, float *out)
{
    if (!out)
        return;
    out[0] = out[1] = out[2] = 0.0f;
    const shape_def_t *def = shapes_def_by_id(id);
    if (!def || def->box_count == 0 || !def->boxes)
        return;
    // Starting at 1 limits the downward shift to one cell, even when every box begins higher.
    float m = 1.0f;
    for (uint32_t i = 0; i < def->box_count; i++)
        if (def->boxes[i].min[2] < m)
            m = def->boxes[i].min[2];
    // A shape whose lowest box starts at z 0.5 gets -0.5, one starting at -0.25 gets +0.25. The
    // offset is in the unturned shape's axes, hence the turn that follows.
    float shift[3] = {0.0f, 0.0f, -m};
    orient_apply_dir((uint8_t)orientation, shift, out);
}

uint32_t shapes_boxes_placed(uint32_t id, uint32_t orientation, shape_box_t *out)
{
    const shape_def_t *def = shapes_def_by_id(id);
    if (!out || !def || def->box_count == 0 || !def->boxes)
        return 0;
    // 0x25 splits into turn 5 plus the snap request; the bit must be gone before the value reaches
    // the orient functions.
    uint8_t turn = (uint8_t)(orientation & ~SHAPE_ORIENT_SNAP);
    float shift[3] = {0.0f, 0.0f, 0.0f};
    if (orientation & SHAPE_ORIENT_SNAP)
        shapes_snap_shift(id, turn, shift);
    uint32_t count = def->box_count < SHAPE_BOXES_MAX ? def->box_count : SHAPE_BOXES_MAX;
    for (uint32_t i = 0; i < count; i++) {
        float box[6] = {def->boxes[i].min[0], def->boxes[i].min[1], def->boxes[i].min[2],
                        def->boxes[i].max[0], def->boxes[i].max[1], def->boxes[i].max[2]};
        float turned[6];
        orient_apply_aabb(turn, box, turned);
        for (int axis = 0; axis < 3; axis++) {
            // The shift has already been turned, so it is added after the box is turned; added
            // earlier it would be turned twice.
            out[i].min[axis] = turned[axis] + shift[axis];
            out[i].max[axis] = turned[axis + 3] + shift[axis];
        }
    }
    return count;
}
