// Slot and status JSON: the object of one player slot (a hand, another slot or
// a sub-slot of a carried container), the map and the rows of a status list,
// built into a caller's JSON document for the heads-up display and look-at
// models. Called on the main thread inside a model source's tick, on copies.
#pragma once

#include <cstdint>

#include "engine/json.h"

struct packet_inventory_slot_t;
struct slot_def_t;
struct status_list_t;

// The caller's copy of the inventory.
struct _slots_view_t {
    const packet_inventory_slot_t *slots;
    uint32_t count;
};

// A new object in doc's pool for the slot (sub_index -1) or its sub-slot
// sub_index, not attached (the caller moves it into an array); NULL when the
// document has no room or an argument is missing.
json_value_t *_slot_json(json_doc_t *doc, const _slots_view_t *view, const slot_def_t *def, int32_t sub_index,
                         uint8_t selected_hand);
// The status map of list (an empty object for NULL or an empty list), added
// to parent under name when parent is an object and name is set; name is not
// copied and must outlive doc.
void ui_status_map_json(json_doc_t *doc, json_value_t *parent, const char *name, const status_list_t *list);
// The status rows of list (an empty array for NULL), attached the same way.
void ui_status_rows_json(json_doc_t *doc, json_value_t *parent, const char *name, const status_list_t *list);
