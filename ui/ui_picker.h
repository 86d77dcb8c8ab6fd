// Shape picker model source ("shapes"): a short press of the shape-select
// action runs the picker window's "tap" action; holding it opens the picker,
// which lists the build shapes in the window's model and claims the game
// pointer to steer the hover, and releasing runs "pick" with the hovered
// entry. The window renderer ticks it on the UI thread.
#pragma once

#include <cstdint>

struct registry_t;
struct ui_shapes_source_t;

// Holding the action at least this long opens the picker.
#define UI_PICKER_HOLD_MS 200
// Entries of the list, the full block's first.
#define UI_PICKER_ENTRIES_MAX 32
// Input action slot of "shape_select".
#define UI_PICKER_ACTION 12

// Sets the window's model to a closed, empty picker; null on allocation failure.
ui_shapes_source_t *ui_shapes_source_create(uint64_t window);
// One step; nothing for a null source.
void ui_shapes_source_tick(ui_shapes_source_t *source, uint64_t window);
void ui_shapes_source_destroy(ui_shapes_source_t *source);

// Where the picker reads time, input and the hand; a null member (or a null
// source) keeps the program's own. Tests.
struct ui_picker_source_t {
    uint64_t (*now_ms)(void);
    // The player steers the game: the main screen, outside menu mode.
    bool (*in_game)(void);
    bool (*held)(void);
    registry_t *(*shapes)(void);
    uint8_t (*build_shape)(void);
    void (*held_item)(char *key, uint64_t size);
};
void ui_picker_source_set(const ui_picker_source_t *source);
