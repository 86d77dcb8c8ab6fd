// Stand-in for the model sources and item slots the window manager calls
// (see window_sources.h): no source, no built model, nothing accepted.
#include "ui/window_sources.h"

ui_lookat_source_t *ui_lookat_source_create(uint64_t) { return nullptr; }
void ui_lookat_source_tick(ui_lookat_source_t *, uint64_t) {}
void ui_lookat_source_destroy(ui_lookat_source_t *) {}

char *ui_models_settings_json_alloc(void) { return nullptr; }
char *ui_models_servers_json_alloc(void) { return nullptr; }
void ui_servers_source_acquire(void) {}
void ui_servers_source_release(void) {}
void ui_servers_source_tick(void) {}
uint32_t ui_servers_source_generation(void) { return 0; }

