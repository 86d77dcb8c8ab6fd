// Slot and status JSON: a player slot as the 27 keys widgets read (item,
// placements over both hands, hotkeys, container figures, item state), and
// status lists as a map by name and as labelled rows.
#include "ui/ui_slot_json.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "client/graphics/input.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/display_names.h"
#include "content/item_state.h"
#include "content/items.h"
#include "content/slots.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "engine/locale.h"
#include "net/packets_player.h"
#include "render/world/renderer.h"
#include "world/block_edit.h"

// Turns a player's inventory records and slot definitions into rapidjson objects for widgets.
// _slot_json looks up the record of one slot id, works out hand figures, accept rule and hotkeys
// from it, then writes the members in one run and hands the statuses to ui_status_map_json.
// ui_status_rows_json works apart from that, straight from a status list. Nodes and copied strings
// come from the document's allocator, so they live as long as the document and are not freed one
// by one.
#define _UI_SLOT_JSON_ID_MAX 32
#define _UI_SLOT_JSON_TEXT_MAX 128
#define _UI_SLOT_JSON_ACCEPTS_MAX 160
#define _UI_SLOT_JSON_LEFT "base:left_hand"
#define _UI_SLOT_JSON_RIGHT "base:right_hand"

// The first record of the slot that holds an item, or NULL.
static const packet_inventory_slot_t *_ui_slot_json_find(const _slots_view_t *view, const char *id)
{
    for (uint32_t i = 0; view->slots && i < view->count; i++) {
        const packet_inventory_slot_t *slot = &view->slots[i];
        // A record with an empty item counts as absent, so callers get null for an emptied slot
        // just as for a missing one. The length limit lets an id fill the whole field without a
        // terminator.
        if (slot->item[0] && strncmp(slot->slot, id, sizeof slot->slot) == 0)
            return slot;
    }
    return nullptr;
}

// The display name of an input action's binding, "" for no action, an
// unknown one or an unbound one.
static void _ui_slot_json_binding(const char *action, char *out, size_t size)
{
    out[0] = '\0';
    if (!action || !action[0])
        return;
    uint32_t slot = input_action_by_id(action);
    if (slot == INPUT_NONE)
        return;
    const char *name = input_action_binding_name(slot);
    snprintf(out, size, "%s", name ? name : "");
}

// placements is worked out from the one stack, unaffordable from both hands together, so
// placements can be 0 while unaffordable is false.
struct _ui_slot_json_hand_t {
    uint32_t placements;
    bool unaffordable;
    uint32_t shape;
};

// A slot that is no hand (hand below 0) passes its count through as placements, with shape 0 and
// never unaffordable. An empty hand still reports its build shape, with 0 placements.
static _ui_slot_json_hand_t _ui_slot_json_hand(const _slots_view_t *view, int32_t hand, const char *item,
                                               uint32_t count)
{
    _ui_slot_json_hand_t out{count, false, 0};
    if (hand < 0)
        return out;
    out.shape = renderer_build_shape_get_hand((uint32_t)hand);
    if (!item[0]) {
        out.placements = 0;
        return out;
    }
    uint32_t need = 0;
    const item_def_t *item_def = items_def_get(item);
    const block_def_t *block = item_def && item_def->block ? blocks_def_get(item_def->block) : nullptr;
    if (block) {
        const uint32_t cost = block_edit_place_cost(block, (uint8_t)out.shape);
        // A cost of 0 wraps need to 4294967295, which is at least as large as any total, so the
        // result is unaffordable; the next line guards the division for the same case.
        need = cost - 1u; // a cost of 0 can never be met
        // Whole placements only: 10 items at a cost of 4 give 2. An item without a block never
        // gets here and keeps its count.
        out.placements = cost ? count / cost : 0;
    }
    uint32_t total = 0;
    // Adds up the stacks of this item in both hands, this hand's own included; a different item in
    // the other hand adds nothing.
    for (const char *id : {_UI_SLOT_JSON_LEFT, _UI_SLOT_JSON_RIGHT}) {
        const packet_inventory_slot_t *held = _ui_slot_json_find(view, id);
        if (held && strncmp(held->item, item, sizeof held->item) == 0)
            total += held->count;
    }
    // Since need is the cost less one, this asks whether total is below the cost. At cost 4, need
    // is 3, and 2 items in each hand make a total of 4, which is enough. Without a block need
    // stays 0, so a single item will do.
    out.unaffordable = need >= total;
    return out;
}

json_value_t *_slot_json(json_doc_t *doc, const _slots_view_t *view, const slot_def_t *def, int32_t sub_index,
                         uint8_t selected_hand)
{
    if (!doc || !view || !def || !def->id)
        return nullptr;
    json_allocator_t &alloc = doc->GetAllocator();
    // The object is constructed in place in pool memory and its destructor is never run, so the
    // caller must not delete it.
    void *room = alloc.Malloc(sizeof(json_value_t));
    if (!room)
        return nullptr;
    json_value_t *object = new (room) json_value_t(rapidjson::kObjectType);
    const bool sub = sub_index >= 0;

    char id[_UI_SLOT_JSON_ID_MAX];
    if (sub) {
        // The fallback builds the id as the parent id, a slash and the index, so the lookup below
        // still has a terminated string to compare.
        if (!slots_sub_id(def->id, (uint16_t)sub_index, id, sizeof id))
            snprintf(id, sizeof id, "%s/%d", def->id, (int)sub_index);
    } else {
        snprintf(id, sizeof id, "%s", def->id);
    }
    const packet_inventory_slot_t *record = _ui_slot_json_find(view, id);
    const char *item = record ? record->item : "";
    const uint32_t count = record ? record->count : 0;
    item_state_t empty_state{};
    // An empty slot reads the zeroed local state, so the members below are written the same way
    // with or without a record.
    const item_state_t &state = record ? record->state : empty_state;

    // A sub-slot is never a hand, and neither is any slot besides the two named ones; -1 then also
    // goes out as the index.
    const int32_t hand = sub ? -1 : strcmp(id, _UI_SLOT_JSON_LEFT) == 0 ? 0 : strcmp(id, _UI_SLOT_JSON_RIGHT) == 0 ? 1 : -1;
    const _ui_slot_json_hand_t figures = _ui_slot_json_hand(view, hand, item, count);
    const packet_inventory_slot_t *parent = sub ? _ui_slot_json_find(view, def->id) : nullptr;
    const packet_inventory_slot_t *own = sub ? nullptr : record;

    char name[_UI_SLOT_JSON_TEXT_MAX];
    names_slot(id, name, sizeof name);

    char accepts[_UI_SLOT_JSON_ACCEPTS_MAX];
    if (!sub) {
        if (def->accepts_any || !def->accepts)
            snprintf(accepts, sizeof accepts, "*");
        else
            snprintf(accepts, sizeof accepts, "#%s", def->accepts);
    } else {
        // The rule belongs to the container item lying in the parent slot. With no item there, or
        // no rule for this index, the sub-slot reports that it takes anything.
        const char *rule = parent ? slots_container_accepts(parent->item, (uint16_t)sub_index) : nullptr;
        snprintf(accepts, sizeof accepts, "%s", rule ? rule : "*");
    }

    const char *hotkey_action = nullptr;
    if (!sub)
        hotkey_action = def->hotkey;
    else if (sub_index < def->container_hotkey_count)
        hotkey_action = def->container_hotkeys[sub_index];
    char hotkey[_UI_SLOT_JSON_TEXT_MAX];
    _ui_slot_json_binding(hotkey_action, hotkey, sizeof hotkey);
    // For a hand the reported action is the one that selects it, while the hotkey text above still
    // comes from the slot's own action. The two members can therefore name different bindings.
    const char *candidate = hand == 0 ? "select_lefthand" : hand == 1 ? "select_righthand" : hotkey_action;
    char candidate_binding[_UI_SLOT_JSON_TEXT_MAX];
    _ui_slot_json_binding(candidate, candidate_binding, sizeof candidate_binding);

    const bool container = def->kind == SLOT_KIND_CONTAINER;
    const bool opens = !sub && container && def->on_hotkey == SLOT_HOTKEY_OPEN;
    // Asks the definition about the item now in the slot, so an empty container slot provides 0,
    // as does a sub-slot.
    const uint32_t provides = !sub && container && own ? slots_container_count(def, own->item) : 0;

    char paint[8] = "";
    if (!color12_format(state.paint, paint))
        paint[0] = '\0';
    const item_def_t *content = state.content ? items_def_by_id(state.content) : nullptr;

    // Values are copied because several come from local buffers that end with this call. Keys are
    // only referenced, so pass string literals. A null value becomes an empty string.
    auto text = [&](const char *key, const char *value) {
        json_value_t v;
        v.SetString(value ? value : "", alloc);
        object->AddMember(rapidjson::StringRef(key), v, alloc);
    };
    auto number = [&](const char *key, auto value) { object->AddMember(rapidjson::StringRef(key), value, alloc); };

    text("id", id);
    text("name", name);
    // These two members exist for sub-slots alone: a plain slot has 25 keys, so readers must not
    // expect parent or sub_index there.
    if (sub) {
        text("parent", def->id);
        number("sub_index", (int)sub_index);
    }
    text("item", item);
    number("count", (unsigned)count);
    number("placements", (unsigned)figures.placements);
    number("unaffordable", figures.unaffordable);
    number("shape", (int)figures.shape);
    number("selected", hand != -1 && hand == (int32_t)selected_hand);
    number("index", (int)hand);
    number("hud", sub ? def->container_hud : def->hud);
    text("background", sub ? def->container_background : def->background);
    text("icon", sub ? "" : def->icon);
    text("accepts", accepts);
    text("group", def->group);
    text("hotkey", hotkey);
    // An action without a binding is left out, so a widget is not given a key that cannot be
    // pressed.
    text("hotkey_action", candidate && candidate_binding[0] ? candidate : "");
    number("opens", opens);
    number("provides", (unsigned)provides);
    text("paint", paint);
    ui_status_map_json(doc, object, "status", &state.statuses);
    text("content", content && content->id ? content->id : "");
    // Integer division drops a part layer: 40 units give 2.
    number("content_layers", (unsigned)(state.content_units / 16));
    // In float, so 293.15 K reads as 20 exactly.
    number("temperature", state.temperature > 0.0f ? (double)(state.temperature - 273.15f) : 0.0);
    number("uses_left", (unsigned)state.uses_left);
    number("payload", (state.flags & ITEM_STATE_FLAG_PAYLOAD) != 0);
    return object;
}

// Entries are keyed by status name, so the last of several equal names wins. If parent is not an
// object or name is null, the map is built and then dropped.
void ui_status_map_json(json_doc_t *doc, json_value_t *parent, const char *name, const status_list_t *list)
{
    if (!doc)
        return;
    json_allocator_t &alloc = doc->GetAllocator();
    json_value_t map(rapidjson::kObjectType);
    // The second bound keeps the loop inside the fixed array even if count is larger.
    for (uint32_t i = 0; list && i < list->count && i < STATUS_LIST_MAX; i++) {
        const status_entry_t &entry = list->entries[i];
        const char *status = status_name(entry.status);
        if (!status)
            continue;
        json_value_t value(rapidjson::kObjectType);
        const block_def_t *block = entry.block ? blocks_def_by_id(entry.block) : nullptr;
        if (block && block->id) {
            json_value_t ref;
            ref.SetString(block->id, alloc);
            value.AddMember("ref", ref, alloc);
        }
        value.AddMember("value", (double)entry.value, alloc);
        // A second entry of the same name takes the first one's place.
        auto found = map.FindMember(status);
        if (found != map.MemberEnd()) {
            // Assignment moves the new value in and leaves the key as it was, so the object never
            // holds two members of one name.
            found->value = value;
            continue;
        }
        json_value_t key;
        key.SetString(status, alloc);
        map.AddMember(key, value, alloc);
    }
    if (parent && parent->IsObject() && name)
        parent->AddMember(rapidjson::StringRef(name), map, alloc);
}

// Unlike the map, this keeps list order and gives repeated statuses a row each.
void ui_status_rows_json(json_doc_t *doc, json_value_t *parent, const char *name, const status_list_t *list)
{
    if (!doc)
        return;
    json_allocator_t &alloc = doc->GetAllocator();
    json_value_t rows(rapidjson::kArrayType);
    for (uint32_t i = 0; list && i < list->count && i < STATUS_LIST_MAX; i++) {
        const status_entry_t &entry = list->entries[i];
        const status_def_t *def = status_def_by_id(entry.status);
        // A status without a label gets no row, though the map may still list it.
        if (!def || !def->label)
            continue;
        char detail[_UI_SLOT_JSON_TEXT_MAX];
        names_status_detail(&entry, 0, detail, sizeof detail);
        json_value_t row(rapidjson::kObjectType), label, ref, style;
        const char *translated = locale_get(def->label);
        // Without a translation the label key itself is shown.
        label.SetString(translated ? translated : def->label, alloc);
        ref.SetString(detail, alloc);
        style.SetString(def->style ? def->style : "text", alloc);
        row.AddMember("label", label, alloc);
        row.AddMember("ref", ref, alloc);
        row.AddMember("style", style, alloc);
        rows.PushBack(row, alloc);
    }
    if (parent && parent->IsObject() && name)
        parent->AddMember(rapidjson::StringRef(name), rows, alloc);
}
