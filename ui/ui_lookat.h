// Look-at tooltip: one process-wide record of what the crosshair rests on
// (a cell, a player, an item or nothing), filled from the "lookat:*" events on
// the event thread, and the model source of every window whose model is
// "lookat", which rebuilds the whole tooltip as one JSON document each drawn
// frame and merges it into the window's model. The UI session starts and
// stops the record; the sources only read it.
#pragma once

#include <cstdint>

#include "engine/json.h"

struct ui_lookat_source_t;

// UI start-up: zeroes the record and listens to the four events; false (all
// undone) when the mutex or a listener cannot be had.
bool ui_lookat_init(void);
// Detaches the listeners and lets the event thread finish any call into them
// before the mutex goes. Safe without a start.
void ui_lookat_shutdown(void);

// The per-window source (main thread). Create returns NULL when out of memory.
ui_lookat_source_t *ui_lookat_source_create(uint64_t window);
void ui_lookat_source_tick(ui_lookat_source_t *source, uint64_t window);
void ui_lookat_source_destroy(ui_lookat_source_t *source);

// One tick's tooltip built into doc (its root made an object) without
// merging it anywhere: the tick's refresh, rebuild and members. False only
// for a NULL doc. Main thread.
bool ui_lookat_model_build(json_doc_t *doc);

// Mass text of m kilograms ("500 g", "12.3 kg", "2.50 t", "0 kg").
void ui_lookat_mass_text(double kg, char *out, uint64_t size);
// "-12 Pa", "1.3 kPa", "2.50 MPa".
void ui_lookat_pressure_text(float pa, char *out, uint64_t size);
