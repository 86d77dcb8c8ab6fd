// Stand-in for the model sources and item slots the window manager calls
// (see window_sources.h): no source, no built model, nothing accepted.
#include "ui/window_sources.h"

ui_lookat_source_t *ui_lookat_source_create(uint64_t) { return nullptr; }
void ui_lookat_source_tick(ui_lookat_source_t *, uint64_t) {}
void ui_lookat_source_destroy(ui_lookat_source_t *) {}

