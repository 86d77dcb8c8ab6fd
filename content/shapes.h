// Shapes: the partial block forms (slabs, stairs, posts) a cell may hold, read
// from the "shapes/" assets into the "shape" registry. Physics, placement,
// meshing and plug-ins look them up by their u8 id; id 0 is the full cell.
#pragma once

#include <cstdint>

#include "content/registry.h"
#include "content/registries.h"

#define SHAPE_BOXES_MAX 15u
// Orientation bit of shapes_boxes_placed asking for the snap offset.
#define SHAPE_ORIENT_SNAP 0x20u

enum {
    SHAPE_PLACEMENT_YAW = 1,
    SHAPE_PLACEMENT_AXIS = 3,
};

// One collision box in cell units (0 to 1 spans the cell).
struct shape_box_t {
    float min[3];
    float max[3];
};

struct shape_def_t {
    const char *id;    // interned asset key, "ns:shapes/path"
    const char *model; // interned model key, or NULL
    float volume;      // filled fraction of the cell
    shape_box_t *boxes; // owned
    uint8_t box_count; // 0..15
    uint8_t placement; // SHAPE_PLACEMENT_*
    bool snap;
};

// Creates the "shape" registry in the set, listens for asset loads and loads
// at once. False for NULL.
bool shape_registry_init(registries_t *registries);
// Stops listening and waits for queued events; the set destroys the registry.
void shape_registry_shutdown(void);

registry_t *shapes_registry_get(void);
// The index of a shape id, 0 when unknown.
uint32_t shapes_id_get(const char *name);
const shape_def_t *shapes_def_get(const char *name);

// The lookups below take the id modulo 256, read lock-free from any thread and
// allocate nothing.
const shape_def_t *shapes_def_by_id(uint32_t id);
// Sixteenths of a cell the shape fills: 16 for id 0, 0 without a definition,
// else at least 1.
uint32_t shapes_units(uint32_t id);
// Offset (out, three floats) that moves the lowest box to z 0, turned by the
// orientation (turn id 0..23); zero without definition or boxes.
void shapes_snap_shift(uint32_t id, uint32_t orientation, float *out);
// The boxes as placed in the world cell; out has room for 15. Bit 0x20 of the
// orientation asks for the snap offset, the rest is the turn id. Returns the
// box count (0 without definition or boxes).
uint32_t shapes_boxes_placed(uint32_t id, uint32_t orientation, shape_box_t *out);
