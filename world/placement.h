// Placement planning: where a block placed on a clicked face goes and how it
// is turned (its placement mode, the aim, neighbours it can connect to, runs of
// same-shaped blocks, gears moved aside to mesh, and the snap that sets its
// back against the clicked surface), and whether an orientation byte received
// with a block action is allowed. The client plans before it sends a block
// action; the server offers the plan to scripts and plug-ins and checks every
// received orientation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "world/chunk_store.h"

// The look-at hit and the aim. Plug-ins pass it across their interface, so
// the layout is fixed; reserved bytes are 0.
struct placement_request_t {
    int32_t at[3];    // clicked cell
    uint8_t face;     // 0 down, 1 up, 2 -z, 3 +z, 4 -x, 5 +x; anything else counts as up
    uint8_t reserved0[3];
    float look[3];    // unit look direction
    float hit[3];     // where the ray met the cell
    float eye[3];     // ray origin
    float reach;      // farthest eye-to-cell-centre distance planning may use
    float yaw;
    uint8_t alternate; // turns off connecting, extending and gear meshing
    uint8_t reserved1;
    uint16_t medium; // the dimension's medium block
};
static_assert(sizeof(placement_request_t) == 64, "placement request layout");
static_assert(offsetof(placement_request_t, face) == 12, "placement request layout");
static_assert(offsetof(placement_request_t, look) == 16, "placement request layout");
static_assert(offsetof(placement_request_t, hit) == 28, "placement request layout");
static_assert(offsetof(placement_request_t, eye) == 40, "placement request layout");
static_assert(offsetof(placement_request_t, reach) == 52, "placement request layout");
static_assert(offsetof(placement_request_t, yaw) == 56, "placement request layout");
static_assert(offsetof(placement_request_t, alternate) == 60, "placement request layout");
static_assert(offsetof(placement_request_t, medium) == 62, "placement request layout");

struct placement_plan_t {
    int32_t x, y, z;
    uint8_t orientation; // turn id in bits 0-4, snap flag in bit 5
    uint8_t extended;    // continues a run of same-shaped blocks
    uint8_t linked;      // turned to connect with a neighbour
    uint8_t meshed;      // a gear moved aside to mesh with the clicked one
};
static_assert(sizeof(placement_plan_t) == 16, "placement plan layout");
static_assert(offsetof(placement_plan_t, orientation) == 12, "placement plan layout");
static_assert(offsetof(placement_plan_t, extended) == 13, "placement plan layout");
static_assert(offsetof(placement_plan_t, linked) == 14, "placement plan layout");
static_assert(offsetof(placement_plan_t, meshed) == 15, "placement plan layout");

#define PLACEMENT_SNAP 0x20u

// The machine-network rules placement asks about. Turns are ids 0..23;
// offsets and directions are {x, y, z} from the first block.
struct placement_links_t {
    // Whether the kinetic parts of the two blocks connect across the offset;
    // false when the first block has no kinetic part.
    bool (*kinetics_link)(uint16_t block, uint8_t turn, uint16_t other, uint8_t other_turn, const int8_t offset[3]);
    // Whether the turned block has a pipe port toward the face direction.
    bool (*pipes_has_port)(uint16_t block, uint8_t turn, const int8_t direction[3]);
};

// Installs the rules (a NULL entry, or a NULL table, restores that default:
// the kinetic and pipe networks' own tests). Set it before planning starts;
// planning reads it without a lock.
void placement_links_set(const placement_links_t *links);

// False without a store, request or plan, or for a block without a
// definition; otherwise the plan is filled. Reads the store only.
bool placement_plan(chunk_store_t *store, uint16_t block, uint8_t shape, const placement_request_t *request,
                    placement_plan_t *plan);
// Whether an orientation byte may come with a placement of this block and shape.
bool placement_orient_legal(uint16_t block, uint8_t shape, uint8_t orientation);
