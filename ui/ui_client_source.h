// The "client" model source of the heads-up display and the hotbar notice.
// create, tick and destroy are declared in window_sources.h; the pieces of
// the tick are public so that they are tested on fixture inventories and use
// views. UI thread only.
#pragma once

#include <cstdint>

#include "engine/json.h"

struct packet_inventory_slot_t;
struct renderer_use_view_t;
struct slot_def_t;

// Sets the notice (text cut to 127, colour token to 31 characters); a null or
// empty text empties it and keeps the colour token. ui_hotbar_notice_set
// (the mailbox's entry) lands here.
void ui_client_notice_set(const char *text, const char *colour);
// 1 for 1500 ms after the notice was set, fading to 0 over 500 ms; empties
// the notice at 2000 ms. 0 without a notice.
float ui_client_notice_alpha(void);
const char *ui_client_notice_text(void);
const char *ui_client_notice_color(void);

// Adds "slots" and "hud" to root for the inventory copy and slot definitions.
void ui_client_source_slots_json(json_doc_t *doc, json_value_t *root, const packet_inventory_slot_t *inv,
                                 uint32_t inv_count, const slot_def_t *defs, uint32_t def_count, uint8_t hand);
// Adds "actions" to root; a null view gives the hidden object.
void ui_client_source_actions_json(json_doc_t *doc, json_value_t *root, const renderer_use_view_t *view);
// The hand-change and use-refusal notices of one tick.
void ui_client_source_notices(bool connected, uint8_t hand, const packet_inventory_slot_t *inv, uint32_t inv_count,
                              bool has_refusal, const char *refusal_key, uint8_t refusal_flag);

// Tests: the notice clock (null for the monotonic clock) and a fresh state.
typedef uint64_t (*ui_client_source_clock_fn)(void);
void ui_client_source_clock_set(ui_client_source_clock_fn now_ms);
void ui_client_source_reset(void);
