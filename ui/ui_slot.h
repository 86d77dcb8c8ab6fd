// Item slots and the held stack: the square cells that show an item stack and
// let the player carry it with the mouse to another slot, a window that takes
// drops, or the world. Slots only report what happened to them; the callers
// (slot widget kind, window drop actions, scripts, plug-ins) send the moves.
// Main thread only, inside the UI frame. Colours are 0xRRGGBBAA.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/status_list.h"

// Drag kinds; an accept mask has bit k set when kind k may be dropped.
#define UI_DRAG_NONE 0
#define UI_DRAG_ITEM 1      // an unlimited source: taking never lowers it
#define UI_DRAG_CONTAINER 2 // a slot of a block entity's inventory
#define UI_DRAG_SLOT 3      // a slot of the player, named by its slot id

#define UI_SLOT_LANDED_MAX 32
#define UI_SLOT_LANDED_MS 700
#define UI_SLOT_PLAN_MAX 64
#define UI_SLOT_DROP_WINDOWS 16

struct ui_slot_desc_t {
    const char *id; // null: drawn, but never hovered, clicked or dropped on
    const char *item;
    uint32_t count;
    float size; // 0 or less: the theme size "slot"
    bool selected;
    uint8_t shape;
    bool unaffordable;
    const char *caption;
    const char *status[3]; // texture keys of small icons
    uint16_t paint;        // 12-bit colour, bit 12 set when painted
    status_list_t statuses;
    const char *content;
    float temperature;
    uint16_t uses_left;
    const char *slot;    // slot type whose accept rule filters drops
    uint32_t background; // 0: the theme
    const char *icon;    // placeholder texture key shown while empty
    int32_t drag;        // UI_DRAG_*; 0 is not draggable
    int32_t drag_index;
    const char *drag_slot;
    uint32_t accept;
    const char *accepts; // accept specification the held item must meet
    uint32_t stack;      // what the slot really holds; 0 means count
    uint16_t content_layers;
};

struct ui_slot_result_t {
    bool hovered;
    bool left, right;
    bool shift;
    uint32_t dropped; // drag kind of a stack dropped here this frame
    char dropped_item[128];
    uint16_t dropped_index;
    char dropped_slot[48];
    uint8_t dropped_hand; // 0 left hand, 1 right hand, 255 another slot
    uint32_t dropped_count;
};

void ui_slot(const ui_slot_desc_t *slot, ui_slot_result_t *result);
// Draws a slot without interaction; icons and placeholder are texture ids.
bool ui_item_slot(const char *id, const char *item, uint32_t count, float size, bool selected, uint8_t shape,
                  bool unaffordable, const char *caption, const uint64_t *icons, uint32_t icon_count, uint16_t paint,
                  uint32_t background, uint64_t placeholder, bool refuses);
// The image that stands for an item, or null (none, or still loading); tint
// receives its 0xRRGGBB tint, white by default.
void *ui_item_icon(const char *item, uint8_t shape, uint32_t *tint);
uint32_t ui_tint_col32(uint32_t rgb);

void ui_slot_held_frame_end(void);
bool ui_slot_held_owns_click(void);
bool ui_slot_held_active(void);
// How many the slot of this id shows as gone: the held count while it is the
// source (not for unlimited sources) plus its landed amounts not yet
// confirmed. Call inside the frame, in the slot's window and id scope.
uint32_t ui_slot_taken(const char *id);
uint32_t ui_slot_held_count(void);
// Declares the current window a drop target for the kinds in accept and
// reports a drop planned onto it into result, which the caller clears.
bool ui_slot_held_window_drop_result(uint32_t accept, ui_slot_result_t *result);

// The caption cut by whole UTF-8 characters from its end until the rest plus
// "…" is at most width wide at the given font size; the whole caption when it
// fits.
void ui_slot_caption_fit(const char *caption, float font_size, float width, char *out, uint64_t size);

// A window seed {"<key>": "<value>"} written by the JSON writer, so that a
// value holding quotes or backslashes stays one string; value_max cuts the
// value first (whole UTF-8 characters), 0 for no cut. False when it does not
// fit into size bytes.
bool ui_slot_seed_json(const char *key, const char *value, size_t value_max, char *out, size_t size);

// Where the held stack takes its clock, generation counters, world drop and
// mouse capture and item icons; a null member (or source) keeps the program's own. Tests.
struct ui_slot_source_t {
    uint64_t (*now_ms)(void);
    int32_t (*generation)(uint32_t kind);
    bool (*world_drop)(const char *slot, uint32_t count);
    bool (*mouse_captured)(void);
    void *(*item_icon)(const char *item, uint8_t shape, uint32_t *tint); // replaces the item lookup
};
void ui_slot_source_set(const ui_slot_source_t *source);
// Forgets the held stack, the landed amounts and the plans. Tests.
void ui_slot_held_reset(void);
