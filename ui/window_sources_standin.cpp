// Stand-in for the model sources and item slots the window manager calls
// (see window_sources.h): no source, no built model, nothing accepted.
#include "ui/window_sources.h"

char *ui_models_items_json_alloc(void) { return nullptr; }
char *ui_models_item_info_json_alloc(const char *) { return nullptr; }
char *ui_models_settings_json_alloc(void) { return nullptr; }
char *ui_models_servers_json_alloc(void) { return nullptr; }
uint32_t ui_models_items_count(void) { return 0; }
void ui_servers_source_acquire(void) {}
void ui_servers_source_release(void) {}
void ui_servers_source_tick(void) {}
uint32_t ui_servers_source_generation(void) { return 0; }

