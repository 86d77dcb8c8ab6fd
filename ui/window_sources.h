// What the window manager calls in the model sources and the item slots.
// Each source's own module takes these over when it lands; until then
// window_sources_standin.cpp gives the empty answers (no source, no model).
#pragma once

#include <cstdint>

#include "engine/json.h"

struct ui_console_source_t;
struct ui_client_source_t;
struct ui_lookat_source_t;
struct ui_chat_source_t;
struct ui_shapes_source_t;

ui_console_source_t *ui_console_source_create(uint64_t window);
void ui_console_source_tick(ui_console_source_t *source, uint64_t window);
void ui_console_source_destroy(ui_console_source_t *source);
ui_client_source_t *ui_client_source_create(uint64_t window);
void ui_client_source_tick(ui_client_source_t *source, uint64_t window);
void ui_client_source_destroy(ui_client_source_t *source);
ui_lookat_source_t *ui_lookat_source_create(uint64_t window);
void ui_lookat_source_tick(ui_lookat_source_t *source, uint64_t window);
void ui_lookat_source_destroy(ui_lookat_source_t *source);
ui_chat_source_t *ui_chat_source_create(uint64_t window);
void ui_chat_source_tick(ui_chat_source_t *source, uint64_t window);
void ui_chat_source_destroy(ui_chat_source_t *source);
ui_shapes_source_t *ui_shapes_source_create(uint64_t window);
void ui_shapes_source_tick(ui_shapes_source_t *source, uint64_t window);
void ui_shapes_source_destroy(ui_shapes_source_t *source);

// Builders: heap JSON text the caller frees with mem_free, or NULL.
char *ui_models_items_json_alloc(void);
char *ui_models_item_info_json_alloc(const char *item);
char *ui_models_settings_json_alloc(void);
char *ui_models_servers_json_alloc(void);
uint32_t ui_models_items_count(void);
void ui_servers_source_acquire(void);
void ui_servers_source_release(void);
void ui_servers_source_tick(void);
uint32_t ui_servers_source_generation(void);

// Item slots: the accept filter of a window and the held stack's drop.
uint32_t ui_slot_accept_parse(const json_value_t *spec);
struct ui_slot_drop_t {
    const char *drop; // "item", "container" or "slot"
    const char *item;
    const char *slot;
    int32_t index;
    uint32_t count;
    int32_t hand; // 255 for none
};
bool ui_slot_held_window_drop(uint64_t window, uint32_t accept, ui_slot_drop_t *out);
