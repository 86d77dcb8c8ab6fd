// Shape picker model source: press tracking, the list of build shapes kept in
// the window's model, and the picker's opening, closing and actions.
#include "ui/ui_picker.h"

#include <cstdio>
#include <cstring>

#include "client/control/player_control.h"
#include "client/graphics/input.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "render/world/renderer.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"

// Turns the state of one input action into taps, openings and picks of a shape picker, and keeps
// the picker's entries in the window's model. Each tick first times the press, then refreshes the
// entries if their inputs changed, and last opens or closes, so an opening picker already shows
// the current list. State between ticks lives in the per-window source; the functions that supply
// time, input and shapes are shared by all windows and can be replaced.
#define _UI_PICKER_ITEM 128
#define _UI_PICKER_LABEL_KEY 96

struct ui_shapes_source_t {
    // Whether the action was held at the previous tick; press_ms has meaning only while this is
    // set.
    uint8_t pressed;
    uint64_t press_ms;
    uint8_t open;
    // From here on, the inputs of the last list built, kept to notice a change.
    uint32_t shape_count;
    uint64_t generation;
    uint8_t shape;
    char held_item[_UI_PICKER_ITEM];
    // Zero until the first build, which forces it even if the inputs happen to equal the zeroed
    // fields.
    uint8_t built;
};

static ui_picker_source_t g_ui_picker_source;

void ui_picker_source_set(const ui_picker_source_t *source)
{
    g_ui_picker_source = source ? *source : ui_picker_source_t{};
}

static uint64_t _ui_picker_now_ms(void)
{
    return g_ui_picker_source.now_ms ? g_ui_picker_source.now_ms() : time_monotonic_ms_get();
}

static bool _ui_picker_in_game(void)
{
    if (g_ui_picker_source.in_game)
        return g_ui_picker_source.in_game();
    return ui_screen_current() == UI_SCREEN_MAIN && !ui_menu_mode_active();
}

static bool _ui_picker_held(void)
{
    return g_ui_picker_source.held ? g_ui_picker_source.held() : input_action_active(UI_PICKER_ACTION);
}

static registry_t *_ui_picker_shapes(void)
{
    return g_ui_picker_source.shapes ? g_ui_picker_source.shapes() : shapes_registry_get();
}

static uint8_t _ui_picker_build_shape(void)
{
    return g_ui_picker_source.build_shape ? g_ui_picker_source.build_shape() : renderer_build_shape_get();
}

static void _ui_picker_held_item(char *key, uint64_t size)
{
    // Ended at the front before the call and at the last byte after it, so the key is a proper
    // string even if nothing was written or it filled the buffer. The size must be at least 1.
    key[0] = '\0';
    if (g_ui_picker_source.held_item)
        g_ui_picker_source.held_item(key, size);
    else
        renderer_held_item_get(key, size);
    key[size - 1] = '\0';
}

ui_shapes_source_t *ui_shapes_source_create(uint64_t window)
{
    // Zeroed memory is the right start: not pressed, not open, nothing built.
    ui_shapes_source_t *source = (ui_shapes_source_t *)mem_calloc(1, sizeof(ui_shapes_source_t));
    if (source)
        ui_lua_model_set_json(window, "{\"open\":false,\"hover\":0,\"entries\":[]}");
    return source;
}

void ui_shapes_source_destroy(ui_shapes_source_t *source)
{
    mem_free(source);
}

static void _ui_picker_entry_add(json_doc_t *doc, uint32_t shape, const char *id, const char *label_key, bool current,
                                 const char *item)
{
    json_allocator_t &a = doc->GetAllocator();
    json_value_t entry(rapidjson::kObjectType);
    entry.AddMember("shape", json_value_t(shape), a);
    // Only the full block passes no id, so its entry lacks the member. An empty hand likewise
    // leaves out "item".
    if (id)
        entry.AddMember("id", json_value_t(id, a), a);
    entry.AddMember("label", json_value_t(locale_get(label_key), a), a);
    entry.AddMember("current", json_value_t(current), a);
    if (item[0])
        entry.AddMember("item", json_value_t(item, a), a);
    (*doc)["entries"].PushBack(entry, a);
}

static void _ui_picker_entries_build(uint64_t window, registry_t *shapes, uint32_t slot_count, uint8_t current,
                                     const char *item)
{
    json_doc_t doc;
    doc.SetObject();
    doc.AddMember("entries", json_value_t(rapidjson::kArrayType), doc.GetAllocator());
    // Added outside the loop, so the list has this entry even without a registry.
    _ui_picker_entry_add(&doc, 0, nullptr, "base:shapes.none", current == 0, item);
    uint32_t added = 0;
    // Slot 0 is skipped because shape 0 is the full block above. That entry also counts towards
    // the limit: 31 from the registry make 32.
    for (uint32_t i = 1; i < slot_count && added < UI_PICKER_ENTRIES_MAX - 1; i++) {
        const registry_entry_t *entry = registry_entry_by_index(shapes, i);
        // Gaps are skipped but numbers are kept: with slots 1 and 3 live the entries carry shapes
        // 0, 1 and 3, so a position in the list is not a shape number.
        if (!entry || !entry->live || !entry->name || !entry->name[0])
            continue;
        // Labels are looked up by the id with its path turned into dots.
        char label_key[_UI_PICKER_LABEL_KEY];
        // Works on a copy, as the registry's name must stay intact for the id: "base:a/b" is
        // looked up as "base:a.b".
        string_copy(label_key, entry->name, sizeof label_key);
        for (char *p = label_key; *p; p++)
            if (*p == '/')
                *p = '.';
        _ui_picker_entry_add(&doc, i, entry->name, label_key, current == i, item);
        added++;
    }
    char *text = json_write_alloc(&doc, 0, nullptr);
    if (text)
        ui_lua_model_set_json(window, text);
    mem_free(text);
}

void ui_shapes_source_tick(ui_shapes_source_t *source, uint64_t window)
{
    if (!source)
        return;
    // 1. The press.
    bool should_open = false;
    const bool in_game = _ui_picker_in_game();
    // Leaving the game counts as letting go, which closes an open picker; a short press cut off
    // this way runs no tap.
    const bool held = in_game && _ui_picker_held();
    ui_action_ctx_t ctx{};
    ctx.hand = 0;
    ctx.slot = -1;
    if (held) {
        const uint64_t now = _ui_picker_now_ms();
        // The clock starts at the first held tick only. Pressed at 1000 ms, the picker stays
        // closed at 1199 and opens at 1200.
        if (!source->pressed)
            source->press_ms = now;
        should_open = source->open || now - source->press_ms >= UI_PICKER_HOLD_MS;
    } else if (in_game && source->pressed && !source->open) {
        // Runs once, on the tick of the release, and only if the picker never opened during the
        // press.
        ui_lua_action(window, "tap", &ctx);
    }
    // Stored after the tests above, which need the previous tick's state.
    source->pressed = held;

    // 2. and 3. The list, rebuilt only when what it shows changed.
    registry_t *shapes = _ui_picker_shapes();
    const uint32_t slot_count = shapes ? registry_slot_count(shapes) : 0;
    const uint8_t shape = _ui_picker_build_shape();
    char item[_UI_PICKER_ITEM];
    _ui_picker_held_item(item, sizeof item);
    const uint64_t generation = ui_generation_get();
    // The generation is included because labels are translated text that can change while the
    // shapes stay the same.
    if (!source->built || source->shape_count != slot_count || source->generation != generation ||
        source->shape != shape || strcmp(source->held_item, item) != 0) {
        _ui_picker_entries_build(window, shapes, slot_count, shape, item);
        source->shape_count = slot_count;
        source->generation = generation;
        source->shape = shape;
        string_copy(source->held_item, item, sizeof source->held_item);
        source->built = 1;
    }

    // 4. Open or close.
    if (should_open) {
        // Sent only on the tick that opens: repeating it would reset the hover while the player
        // steers. The entries are not named here, so the call has to merge into the model.
        if (!source->open)
            ui_lua_model_set_json(window, "{\"open\":true,\"hover\":0}");
        float x = 0, y = 0;
        ui_screen_center_get(&x, &y);
        // Claimed again on each open tick with the current centre, so it follows a change of the
        // screen's size.
        _ui_game_pointer_claim(x, y);
        source->open = 1;
    } else if (source->open) {
        // Has to be read before the model is reset below, which sets it back to 0.
        double hover = 0;
        if (!ui_lua_bind_number(window, "$.hover", &hover))
            hover = 0;
        _ui_game_pointer_release();
        ui_lua_model_set_json(window, "{\"open\":false,\"hover\":0}");
        // Below 1 nothing is hovered, and the picker closes without a pick; a hover of 2 runs
        // "pick" with index 2.
        if (hover >= 1) {
            ctx.index = (int32_t)hover;
            ui_lua_action(window, "pick", &ctx);
        }
        source->open = 0;
    }
}
