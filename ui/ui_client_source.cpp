// The "client" model source of the heads-up display: each render of its
// window gathers the player's state (slots, hands, mode flags, action hints)
// into one JSON object merged into the window's Lua model; and the hotbar
// notice, the one-line message above the hotbar that fades out. UI thread.
#include <cstdio>
#include <cstring>

#include "client/control/place.h"
#include "client/control/use.h"
#include "client/launcher/launcher.h"
#include "client/session/client_commands.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/update/updater.h"
#include "content/display_names.h"
#include "content/items.h"
#include "content/slots.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "engine/platform.h"
#include "net/packets_player.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_client_source.h"
#include "ui/ui_model.h"
#include "ui/ui_slot_json.h"
#include "ui/window_sources.h"

// Each tick gathers the mode flags, slot lists, notice and action hints into one JSON object and
// gives it to the window's Lua model. The tick copies the inventory once, and that copy feeds both
// the slot lists and the hand-change notice. The notice lives in statics shared by all sources and
// without a lock, so the calls belong on one thread. Within a tick the notice is updated first,
// then its fade is computed, then its text is read.
#define _UI_CLIENT_SOURCE_SLOTS 128
#define _UI_CLIENT_SOURCE_NOTICE_MS 1500u
#define _UI_CLIENT_SOURCE_FADE_MS 500u

struct ui_client_source_t {
    uint8_t unused;
};

static char s_ui_client_notice[128];
static char s_ui_client_notice_color[32];
// Time the notice was last set. Clearing the text leaves it stale, which does not show because the
// alpha calculation stops at an empty text.
static uint64_t s_ui_client_notice_ms;
// Hand seen by the last connected tick, 0 or 1; 255 means none yet.
static uint8_t s_ui_client_prev_hand = 255;
static ui_client_source_clock_fn s_ui_client_clock;

static uint64_t _ui_client_source_now(void)
{
    return s_ui_client_clock ? s_ui_client_clock() : time_monotonic_ms_get();
}

void ui_client_source_clock_set(ui_client_source_clock_fn now_ms)
{
    s_ui_client_clock = now_ms;
}

void ui_client_source_reset(void)
{
    s_ui_client_notice[0] = 0;
    s_ui_client_notice_color[0] = 0;
    s_ui_client_notice_ms = 0;
    s_ui_client_prev_hand = 255;
}

void ui_client_notice_set(const char *text, const char *colour)
{
    if (!text || !text[0]) {
        s_ui_client_notice[0] = 0;
        return;
    }
    snprintf(s_ui_client_notice, sizeof s_ui_client_notice, "%s", text);
    snprintf(s_ui_client_notice_color, sizeof s_ui_client_notice_color, "%s", colour ? colour : "");
    s_ui_client_notice_ms = _ui_client_source_now();
}

float ui_client_notice_alpha(void)
{
    if (!s_ui_client_notice[0])
        return 0.0f;
    // Elapsed 1500 still gives 1, 1750 gives 1 - 250/500 = 0.5, and 2000 falls through to the
    // clearing below.
    const uint64_t elapsed = _ui_client_source_now() - s_ui_client_notice_ms;
    if (elapsed <= _UI_CLIENT_SOURCE_NOTICE_MS)
        return 1.0f;
    if (elapsed < _UI_CLIENT_SOURCE_NOTICE_MS + _UI_CLIENT_SOURCE_FADE_MS)
        return 1.0f - (float)(elapsed - _UI_CLIENT_SOURCE_NOTICE_MS) / (float)_UI_CLIENT_SOURCE_FADE_MS;
    s_ui_client_notice[0] = 0;
    return 0.0f;
}

const char *ui_client_notice_text(void)
{
    return s_ui_client_notice;
}

const char *ui_client_notice_color(void)
{
    return s_ui_client_notice_color;
}

ui_client_source_t *ui_client_source_create(uint64_t window)
{
    (void)window;
    return (ui_client_source_t *)mem_calloc_q(1, sizeof(ui_client_source_t));
}

void ui_client_source_destroy(ui_client_source_t *source)
{
    mem_free(source);
}

// The label cut to 159 characters with its first ": " made ":\n".
static void _ui_client_source_name(const char *label, char out[160])
{
    snprintf(out, 160, "%s", label ? label : "");
    if (char *colon = strstr(out, ": "))
        colon[1] = '\n';
}

// Strings are copied into the document's allocator, so neither the entry nor the local name buffer
// has to outlive the JSON value.
static json_value_t _entry_json(json_doc_t *doc, const renderer_use_entry_t *e, bool selected)
{
    json_allocator_t &a = doc->GetAllocator();
    json_value_t o(rapidjson::kObjectType);
    char name[160];
    _ui_client_source_name(e->label, name);
    o.AddMember("icon", json_value_t(e->icon ? e->icon : "", a), a);
    o.AddMember("item", json_value_t(e->item ? e->item : "", a), a);
    o.AddMember("name", json_value_t(name, a), a);
    o.AddMember("cooldown", json_value_t((double)e->cooldown), a);
    o.AddMember("selected", json_value_t(selected), a);
    return o;
}

// Counts the entries, decides which of the primary, secondary and use indices can be shown, then
// writes those hints and an array of the use entries. The hidden object has progress 0 when there
// are no entries, but keeps the view's progress when there are entries and none can be shown.
void ui_client_source_actions_json(json_doc_t *doc, json_value_t *root, const renderer_use_view_t *view)
{
    json_allocator_t &a = doc->GetAllocator();
    json_value_t o(rapidjson::kObjectType);
    if (!view || view->count == 0) {
        o.AddMember("visible", false, a);
        o.AddMember("progress", 0.0, a);
        root->AddMember("actions", o, a);
        return;
    }
    const uint32_t n = view->count < R_USE_ENTRIES_MAX ? view->count : R_USE_ENTRIES_MAX;
    uint32_t kinds[3] = {};
    // The input that fires an entry, not what it does, sorts the hints.
    for (uint32_t i = 0; i < n; i++)
        if (view->entries[i].click < 3)
            kinds[view->entries[i].click]++;
    // A negative index means no entry. Index 2 with n = 2 fails too, so the reads below stay
    // within the counted entries.
    auto valid = [&](int8_t index) { return index >= 0 && (uint32_t)index < n; };
    // A hidden entry is dropped only when it is the sole one with its click value: with two
    // entries of click 0, kinds[0] is 2 and a hidden primary is still shown. valid comes first
    // because it guards the array read.
    const bool has_primary = valid(view->primary) && !(view->entries[view->primary].hidden && kinds[0] == 1);
    const bool has_secondary = valid(view->secondary) && !(view->entries[view->secondary].hidden && kinds[2] == 1);
    const bool has_use = valid(view->use);
    if (!(has_primary || has_secondary || has_use)) {
        o.AddMember("visible", false, a);
        o.AddMember("progress", (double)view->progress, a);
        root->AddMember("actions", o, a);
        return;
    }
    o.AddMember("visible", true, a);
    o.AddMember("has_primary", has_primary, a);
    o.AddMember("has_secondary", has_secondary, a);
    o.AddMember("has_use", has_use, a);
    // A gap needs a second hint: with primary and use but no secondary, gap_primary is true and
    // gap_secondary false.
    o.AddMember("gap_primary", has_primary && (has_use || has_secondary), a);
    o.AddMember("gap_secondary", has_secondary && has_use, a);
    if (has_primary)
        o.AddMember("primary", _entry_json(doc, &view->entries[view->primary], true), a);
    if (has_secondary)
        o.AddMember("secondary", _entry_json(doc, &view->entries[view->secondary], true), a);
    json_value_t uses(rapidjson::kArrayType);
    // With view->use at -1 no index matches, so the list is still sent, with nothing selected.
    for (uint32_t i = 0; i < n; i++)
        if (view->entries[i].click == R_USE_CLICK_USE)
            uses.PushBack(_entry_json(doc, &view->entries[i], (int32_t)i == view->use), a);
    o.AddMember("uses", uses, a);
    char use_name[160] = "";
    if (has_use)
        _ui_client_source_name(view->entries[view->use].label, use_name);
    o.AddMember("use_name", json_value_t(use_name, a), a);
    o.AddMember("progress", (double)view->progress, a);
    root->AddMember("actions", o, a);
}

// The first inventory record of the slot that holds an item, or null.
static const packet_inventory_slot_t *_ui_client_source_find(const packet_inventory_slot_t *inv, uint32_t count,
                                                             const char *slot)
{
    // A matching record with an empty item does not end the search, so a later record of the same
    // slot can still be found.
    for (uint32_t i = 0; i < count; i++)
        if (!strcmp(inv[i].slot, slot) && inv[i].item[0])
            return &inv[i];
    return nullptr;
}

// sub is -1 for the slot itself and counts from 0 for the places in its container. A null result
// adds nothing.
static void _ui_client_source_push(json_doc_t *doc, json_value_t *array, const _slots_view_t *view,
                                   const slot_def_t *def, int32_t sub, uint8_t hand)
{
    if (json_value_t *o = _slot_json(doc, view, def, sub, hand))
        array->PushBack(*o, doc->GetAllocator());
}

// Both arrays follow definition order but place container contents differently, hence the second
// pass. Take slot A carrying a container of 2 and slot B, with A, its contents and B all on the
// hud: slots becomes A, A0, A1, B, while hud becomes A, B, A0, A1.
void ui_client_source_slots_json(json_doc_t *doc, json_value_t *root, const packet_inventory_slot_t *inv,
                                 uint32_t inv_count, const slot_def_t *defs, uint32_t def_count, uint8_t hand)
{
    json_allocator_t &a = doc->GetAllocator();
    json_value_t slots(rapidjson::kArrayType), hud(rapidjson::kArrayType);
    const _slots_view_t view{inv, inv_count};
    for (uint32_t i = 0; i < def_count; i++) {
        const slot_def_t *def = &defs[i];
        _ui_client_source_push(doc, &slots, &view, def, -1, hand);
        if (def->hud)
            _ui_client_source_push(doc, &hud, &view, def, -1, hand);
        // An inventory count of 0 skips the search, which also covers the null inv the tick passes
        // when its allocation failed.
        if (def->kind != SLOT_KIND_CONTAINER || inv_count == 0)
            continue;
        if (const packet_inventory_slot_t *carried = _ui_client_source_find(inv, inv_count, def->id)) {
            const uint32_t n = slots_container_count(def, carried->item) & 0xFFFF;
            for (uint32_t s = 0; s < n; s++)
                _ui_client_source_push(doc, &slots, &view, def, (int32_t)s, hand);
        }
    }
    for (uint32_t i = 0; i < def_count; i++) {
        const slot_def_t *def = &defs[i];
        if (def->kind != SLOT_KIND_CONTAINER || !def->container_hud || inv_count == 0)
            continue;
        if (const packet_inventory_slot_t *carried = _ui_client_source_find(inv, inv_count, def->id)) {
            const uint32_t n = slots_container_count(def, carried->item) & 0xFFFF;
            for (uint32_t s = 0; s < n; s++)
                _ui_client_source_push(doc, &hud, &view, def, (int32_t)s, hand);
        }
    }
    root->AddMember("slots", slots, a);
    root->AddMember("hud", hud, a);
}

// A hand switch shows the status text of the newly held item, and a refused use shows its
// localized reason. The refusal is handled last, so it wins when both fall in one tick.
void ui_client_source_notices(bool connected, uint8_t hand, const packet_inventory_slot_t *inv, uint32_t inv_count,
                              bool has_refusal, const char *refusal_key, uint8_t refusal_flag)
{
    // Forgetting the hand makes the next connected tick only record it: 255 to 1 shows nothing,
    // while 0 to 1 shows the item in the new hand.
    if (!connected) {
        s_ui_client_prev_hand = 255;
        return;
    }
    if (hand != s_ui_client_prev_hand) {
        if (s_ui_client_prev_hand != 255) {
            char text[128] = "";
            const packet_inventory_slot_t *held = _ui_client_source_find(inv, inv_count, slots_hand_id(hand == 1));
            if (held)
                names_item_status(items_def_get(held->item), held->item, &held->state.statuses, text, sizeof text);
            // An empty hand or an item without status text clears the notice, so the text of the
            // other hand's item does not linger.
            if (text[0])
                ui_client_notice_set(text, "");
            else
                s_ui_client_notice[0] = 0;
        }
        s_ui_client_prev_hand = hand;
    }
    if (has_refusal) {
        const char *text = locale_get(refusal_key);
        if (text && text[0])
            ui_client_notice_set(text, refusal_flag == 0 ? "error" : "");
        else
            s_ui_client_notice[0] = 0;
    }
}

void ui_client_source_tick(ui_client_source_t *source, uint64_t window)
{
    if (!source)
        return;
    client_network_t *net = client_network_get();
    // Any screen but the main one counts as not connected, so a session behind it gives empty slot
    // lists and no hints, and the remembered hand is reset.
    const bool connected = net && ui_screen_current() == UI_SCREEN_MAIN;
    json_doc_t doc;
    doc.SetObject();
    json_allocator_t &a = doc.GetAllocator();
    const bool menu_mode = ui_menu_mode_active(), overlay = ui_menu_overlay_active();
    const bool godmode = net && client_network_godmode_get(net);
    const bool op = client_commands_operator();
    const uint8_t hand = renderer_selected_hand() ? 1 : 0;
    doc.AddMember("menu_mode", menu_mode, a);
    doc.AddMember("menu_overlay", overlay, a);
    doc.AddMember("captured", renderer_mouse_captured() != 0, a);
    doc.AddMember("godmode", godmode, a);
    doc.AddMember("godmode_button", json_value_t(rapidjson::StringRef(godmode ? "button_active" : "button")), a);
    doc.AddMember("operator", op, a);
    doc.AddMember("tools", op && overlay, a);
    doc.AddMember("singleplayer_available", launcher_server_available(), a);
    doc.AddMember("updater_available", updater_state_get() != 0, a);
    doc.AddMember("connected", connected, a);
    doc.AddMember("selected_hand", (int)hand, a);

    // If either allocation fails both counts stay 0, and the tick still publishes its model, with
    // empty slot lists.
    auto *inv = (packet_inventory_slot_t *)mem_calloc_q(_UI_CLIENT_SOURCE_SLOTS, sizeof(packet_inventory_slot_t));
    auto *defs = (slot_def_t *)mem_calloc_q(_UI_CLIENT_SOURCE_SLOTS, sizeof(slot_def_t));
    uint32_t inv_count = 0, def_count = 0;
    if (connected && inv && defs) {
        inv_count = client_network_inventory_get(net, inv, _UI_CLIENT_SOURCE_SLOTS);
        def_count = slots_snapshot(defs, _UI_CLIENT_SOURCE_SLOTS);
    }
    ui_client_source_slots_json(&doc, &doc, inv, inv_count, defs, def_count, hand);

    char reason[128] = "";
    uint8_t flag = 0;
    const bool refused = net && client_network_use_failed_take(net, reason, sizeof reason, &flag);
    ui_client_source_notices(connected, hand, inv, inv_count, refused, reason, flag);
    // Must follow the slot lists and the notices, which read inv, and precede the release of the
    // array itself.
    client_inventory_slots_free(inv, inv_count);
    mem_free(inv);
    mem_free(defs);

    // Asked before the text is copied: a notice that expires in this call goes out with alpha 0
    // and an empty text together.
    const float alpha = ui_client_notice_alpha();
    json_value_t notice(rapidjson::kObjectType);
    notice.AddMember("text", json_value_t(s_ui_client_notice, a), a);
    notice.AddMember("alpha", (double)alpha, a);
    notice.AddMember("color", json_value_t(s_ui_client_notice_color, a), a);
    doc.AddMember("notice", notice, a);

    renderer_use_view_t view;
    // view is uninitialised, so its count may be read only after renderer_use_view_get has
    // returned true.
    const bool has_view = connected && !menu_mode && renderer_use_view_get(&view) && view.count > 0;
    ui_client_source_actions_json(&doc, &doc, has_view ? &view : nullptr);

    char *text = json_write_alloc(&doc, 0, nullptr);
    // Without the text nothing is set, so the window keeps its previous model.
    if (!text)
        return;
    ui_lua_model_set_json(window, text);
    mem_free(text);
}
