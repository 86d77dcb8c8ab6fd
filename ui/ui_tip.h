// Tooltip parts: the record behind the look-at tooltip and the pieces the
// tooltip's tick calls on the main thread: the looked-at cell's composition,
// the target's name and id, a shape's display name, a block entity's lines,
// and the kinetic, pipe and electric readout texts. Shared by ui_lookat.cpp,
// ui_tip.cpp and ui_lookat_machines.cpp only.
#pragma once

#include <cstdint>

#include "client/control/lookat.h"
#include "engine/json.h"
#include "engine/threads.h"

struct packet_block_physics_response_t;

#define TIP_COMPS_MAX 8

struct tip_comp_t {
    uint16_t block;
    uint8_t phase; // 0 solid, 1 liquid, 2 gas
    char name[96];
    int32_t percent;
};

// The mutex guards kind to generation; the rest is the main thread's.
struct tip_state_t {
    thread_mutex_t mutex;
    uint64_t listeners[4]; // block, player, item, none
    uint32_t kind;         // lookat_kind_t
    lookat_block_event_t block_event;
    lookat_player_event_t player_event;
    lookat_item_event_t item_event;
    uint64_t generation;
    uint64_t built_generation;
    char target_name[128];
    char target_id[96];
    uint16_t single_block;
    uint8_t single_phase;
    uint16_t seen_block;
    uint8_t seen_phase;
    uint16_t title_block;
    int32_t comp_count;
    tip_comp_t comps[TIP_COMPS_MAX];
    bool started;
};

extern tip_state_t g_tip;

// Rewrites comp_count, comps, single_block and single_phase for the cell.
void _tip_build_composition(const lookat_block_event_t *event);
// Target name, id and title block of a block target (after the composition).
void _tip_rebuild(const lookat_block_event_t *event);
void _tip_rebuild_item(const lookat_item_event_t *event);
void _shape_name(uint8_t shape, char *dst, uint64_t size);
// A multiblock type's display name, by the same rule as a shape's.
void _tip_multiblock_name(const char *type_id, char *dst, uint64_t size);
// Adds "entity_lines" (always an array) to object from a block entity's JSON line list.
void _lookat_entity_lines(json_doc_t *doc, json_value_t *object, const char *lines);

// The readout's sections as members of object; nothing when object is not one.
void _lookat_kinetics(json_doc_t *doc, json_value_t *object, const packet_block_physics_response_t *readout);
void _lookat_pipes(json_doc_t *doc, json_value_t *object, const packet_block_physics_response_t *readout);
void _lookat_electric(json_doc_t *doc, json_value_t *object, const packet_block_physics_response_t *readout);
// SI text ("%.2f M", "%.1f k" or "%.0f " then the unit), signed when asked.
void _lookat_si_text(double value, const char *unit, bool is_signed, char *out, uint64_t size);
// Logic pin levels ("1 0 1 ", "0x00FF ", "Z "), "-" without pins.
void _logic_pins(uint64_t values, uint64_t high_z, uint8_t count, uint16_t bus_mask, char *out, uint64_t size);
