// Item tooltips: the panel describing an item under the mouse (preview, name
// with statuses, description, material properties, mass, a note). Each call
// draws only while the last item drawn is hovered. Main thread, UI frame.
#pragma once

#include <cstddef>
#include <cstdint>

struct ui_slot_desc_t;

// ui_item_tooltip and ui_item_tooltip_note are operations of ui_draw.h.
void ui_item_tooltip_desc(const ui_slot_desc_t *slot);
// The note of a slot's tooltip (temperature, statuses, content, uses) into
// out, lines joined by "\n"; ambient_k is the player's ambient temperature,
// 0 when unknown. Returns its length.
size_t ui_item_tooltip_note_build(const ui_slot_desc_t *slot, float ambient_k, char *out, size_t size);
// The property and mass lines the tooltip shows for count items (count 0:
// one unit); returns how many were written.
uint32_t ui_item_tooltip_lines(const char *item, uint32_t count, char lines[][96], uint32_t max);
