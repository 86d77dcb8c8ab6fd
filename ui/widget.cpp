// Widget tree: see widget.h.
//
// Registered kinds live in records that never move and are never reused: a
// widget keeps its record (and the record's serial) for its whole life, so a
// later unregister, which moves the last kind into the gap, or a replacement
// under the same name never makes it call another kind's callbacks. A record
// is freed when it has left the registry and no widget holds it. Plug-in
// element states are handed to the plug-in's free while its library is still
// loaded, when its kind goes.
#include "ui/widget.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/control/place.h"
#include "client/graphics/graphics.h"
#include "client/graphics/graphics_texture.h"
#include "engine/assets.h"
#include "engine/commands.h"
#include "engine/config.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_imgui.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"
#include "ui/ui_theme.h"

// Parses JSON element lists into arrays of widgets, draws them frame by frame with Dear ImGui, and
// frees them. Parsing resolves a type name against the registry and then the built-in names; a
// registered widget holds a counted reference to its kind until it is freed. Drawing checks the
// "when" condition, pushes the style, dispatches on the kind and pops again. In input fields,
// checkboxes and sliders a bind starting with "$" uses the window's model, and another non-empty
// bind names a configuration value. Registry and plug-in tables share one recursive mutex, which
// is also held while plug-in callbacks run.
#define _UI_WIDGET_TAG "UI"

// type.name points at this record's own name buffer, so a name copied out with the type is good
// for as long as the record lives. refs may be above 0 after live turns false; the last release
// then frees the record.
struct ui_widget_kind_t {
    ui_widget_type_t type;
    char name[64];
    uint64_t serial;
    bool live;     // still in the registry
    uint32_t refs; // widgets holding it
};

// Slots are reused. The serial tells a new registration from the one an older element was made
// under, even when both sit in the same slot.
struct _ui_widget_plugin_entry_t {
    plugin_context_t *ctx;
    ui_plugin_widget_t desc;
    char name[64];
    bool in_use;
    uint64_t serial;
};

// The adapter's per-element record.
struct _ui_widget_plugin_instance_t {
    _ui_widget_plugin_entry_t *entry; // null once the kind went
    uint64_t serial;
    void *state;
};

// Recursive because the plug-in functions register and unregister their adapter kind while they
// hold it, and because a plug-in callback run under it may call back into the registry.
static std::recursive_mutex g_types_mutex;
static bool g_types_mutex_ready = false;
// Plain storage: the records stay reachable for the whole run.
static ui_widget_kind_t *g_types[UI_WIDGET_TYPES_MAX]; // registry order
static uint64_t g_type_count = 0;
static uint64_t s_widget_serial = 0;
static _ui_widget_plugin_entry_t g_plugin_types[UI_WIDGET_PLUGIN_TYPES_MAX];
// Holds the elements whose parse succeeded, so that a departing plug-in's states can be found
// without walking the widget trees.
static std::vector<_ui_widget_plugin_instance_t *> s_widget_plugin_instances;

// The index is stored as the widget's kind, so the order has to match the UI_WIDGET_ constants of
// the built-in kinds.
static const char *const k_widget_builtin_names[9] = {"label",  "button",    "input",     "checkbox", "slider",
                                                      "image",  "container", "separator", "spacer"};

// Cuts to size and ends with a zero; a null source gives an empty string.
void ui_text_copy(char *dst, size_t size, const char *src)
{
    if (!dst || !size)
        return;
    snprintf(dst, size, "%s", src ? src : "");
}

// ---- JSON accessors and colours -------------------------------------------

const char *ui_json_str(const json_value_t *object, const char *key)
{
    // A value of the wrong type is treated like a missing one, here and in the two functions
    // below.
    if (!object || !key || !object->IsObject())
        return nullptr;
    const json_value_t *v = json_member(object, key);
    return v && v->IsString() ? v->GetString() : nullptr;
}

bool ui_json_bool(const json_value_t *object, const char *key, bool fallback)
{
    if (!object || !key || !object->IsObject())
        return fallback;
    const json_value_t *v = json_member(object, key);
    return v && v->IsBool() ? v->GetBool() : fallback;
}

double ui_json_num(const json_value_t *object, const char *key, double fallback)
{
    if (!object || !key || !object->IsObject())
        return fallback;
    const json_value_t *v = json_member(object, key);
    return v && v->IsNumber() ? v->GetDouble() : fallback;
}

static int _ui_widget_hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ui_color_parse(const char *text, uint32_t *out)
{
    if (!text || text[0] != '#')
        return false;
    const size_t n = strlen(text + 1);
    if (n != 6 && n != 8)
        return false;
    // Red ends up in the lowest byte, unlike the theme's 0xRRGGBBAA: "#ff8000" gives the bytes
    // 255, 128, 0 and the preset alpha 255, packed as 0xff0080ff.
    uint32_t bytes[4] = {0, 0, 0, 255};
    for (size_t i = 0; i < n; i += 2) {
        const int hi = _ui_widget_hex(text[1 + i]), lo = _ui_widget_hex(text[2 + i]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[i / 2] = (uint32_t)(hi * 16 + lo);
    }
    if (out)
        *out = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24;
    return true;
}

// ---- Registry --------------------------------------------------------------

bool ui_widget_registry_init(void)
{
    g_types_mutex_ready = true;
    return true;
}

// Called when a widget lets go of its kind. A kind still in the registry stays even at zero
// references; a retired one is freed with its last holder.
static void _ui_widget_kind_release_locked(ui_widget_kind_t *kind)
{
    if (kind && kind->refs)
        kind->refs--;
    if (kind && !kind->live && !kind->refs)
        mem_free(kind);
}

// Moving the last kind changes the order, so an index must not be kept across this call. A kind
// still held by widgets is left for the release function to free.
static void _ui_widget_kind_retire_locked(size_t index)
{
    ui_widget_kind_t *kind = g_types[index];
    kind->live = false;
    g_types[index] = g_types[--g_type_count]; // the last kind takes the gap
    if (!kind->refs)
        mem_free(kind);
}

static size_t _ui_widget_kind_index_locked(const char *name)
{
    for (size_t i = 0; i < g_type_count; i++)
        if (!strcmp(g_types[i]->name, name))
            return i;
    return (size_t)-1;
}

bool ui_widget_type_register(const ui_widget_type_t *type)
{
    // render and free are required because they are later called without a null check; parse may
    // be null.
    if (!type || !type->name || !type->name[0] || !type->render || !type->free)
        return false;
    std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
    const size_t at = _ui_widget_kind_index_locked(type->name);
    // A full registry still accepts a replacement, since that takes over an existing slot.
    if (at == (size_t)-1 && g_type_count >= UI_WIDGET_TYPES_MAX)
        return false;
    ui_widget_kind_t *kind = (ui_widget_kind_t *)mem_calloc_q(1, sizeof *kind);
    if (!kind)
        return false;
    kind->type = *type;
    ui_text_copy(kind->name, sizeof kind->name, type->name);
    // Points the copied type at the record's own name, since the caller's string may change or go
    // away after the call.
    kind->type.name = kind->name;
    kind->serial = ++s_widget_serial;
    kind->live = true;
    if (at != (size_t)-1) {
        // Widgets already parsed keep the old record and its callbacks.
        ui_widget_kind_t *old = g_types[at];
        old->live = false;
        g_types[at] = kind;
        if (!old->refs)
            mem_free(old);
    } else {
        g_types[g_type_count++] = kind;
    }
    return true;
}

// Widgets that hold the kind go on using its callbacks, so the code behind them must stay loaded
// until those widgets are freed.
bool ui_widget_type_unregister(const char *name)
{
    if (!name)
        return false;
    std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
    const size_t at = _ui_widget_kind_index_locked(name);
    if (at == (size_t)-1)
        return false;
    _ui_widget_kind_retire_locked(at);
    return true;
}

bool ui_widget_type_find(const char *name, ui_widget_type_t *out)
{
    if (!name)
        return false;
    std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
    const size_t at = _ui_widget_kind_index_locked(name);
    if (at == (size_t)-1)
        return false;
    // out receives a copy, but its name points into the registry's record, which this call does
    // not keep alive.
    if (out)
        *out = g_types[at]->type;
    return true;
}

uint64_t ui_widget_type_count(void)
{
    std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
    return g_type_count;
}

static bool _ui_widget_plugin_parse(ui_widget_t *widget, const json_value_t *element);
static void _ui_widget_plugin_render(ui_widget_t *widget, uint64_t window);
static void _ui_widget_plugin_free(ui_widget_t *widget);

// Every live element of the entry gives its state to the plug-in's free now,
// while the plug-in's code is still loaded; the elements then draw nothing.
static void _ui_widget_plugin_instances_orphan_locked(_ui_widget_plugin_entry_t *entry)
{
    // The instances stay in the list with null members, because their widgets still point at them
    // and free them later. Clearing entry also stops a second free of the state.
    for (_ui_widget_plugin_instance_t *instance : s_widget_plugin_instances) {
        if (instance->entry != entry || instance->serial != entry->serial)
            continue;
        if (entry->desc.free)
            entry->desc.free(entry->ctx, instance->state);
        instance->state = nullptr;
        instance->entry = nullptr;
    }
}

// Wraps a plug-in's description in an adapter kind, so the rest of the code treats it like another
// registered type. A name already in use is taken over whichever plug-in owned it, after which a
// different former owner can no longer unregister it.
bool ui_widget_plugin_register(plugin_context_t *ctx, const ui_plugin_widget_t *desc)
{
    if (!ctx || !desc || !desc->name || !desc->name[0] || !desc->render)
        return false;
    std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
    _ui_widget_plugin_entry_t *entry = nullptr;
    for (auto &e : g_plugin_types)
        if (e.in_use && !strcmp(e.name, desc->name))
            entry = &e;
    // Must run before ctx and desc are overwritten below, as the old states have to go to the old
    // free with the old context.
    if (entry) {
        _ui_widget_plugin_instances_orphan_locked(entry); // a takeover: the old owner's states go first
    } else {
        for (auto &e : g_plugin_types)
            if (!e.in_use) {
                entry = &e;
                break;
            }
    }
    if (!entry)
        return false;
    entry->ctx = ctx;
    entry->desc = *desc;
    ui_text_copy(entry->name, sizeof entry->name, desc->name);
    entry->desc.name = entry->name;
    entry->in_use = true;
    // A fresh serial parts the elements made from here on from those of an earlier use of this
    // slot.
    entry->serial = ++s_widget_serial;
    // In a takeover this replaces the adapter kind in the registry. Widgets parsed under the old
    // one keep it but draw nothing, as their instances no longer have an entry.
    const ui_widget_type_t adapter = {entry->name, _ui_widget_plugin_parse, _ui_widget_plugin_render,
                                      _ui_widget_plugin_free};
    return ui_widget_type_register(&adapter);
}

// The states are handed back while ctx and desc are still intact; once in_use is false the slot
// may go to another registration.
static void _ui_widget_plugin_entry_drop_locked(_ui_widget_plugin_entry_t *entry)
{
    _ui_widget_plugin_instances_orphan_locked(entry);
    entry->in_use = false;
    char name[64];
    ui_text_copy(name, sizeof name, entry->name);
    ui_widget_type_unregister(name);
}

bool ui_widget_plugin_unregister(plugin_context_t *ctx, const char *name)
{
    if (!name)
        return false;
    std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
    for (auto &e : g_plugin_types) {
        if (!e.in_use || strcmp(e.name, name))
            continue;
        // A name belongs to the context that registered it last; another context gets false and
        // changes nothing.
        if (e.ctx != ctx)
            return false;
        _ui_widget_plugin_entry_drop_locked(&e);
        return true;
    }
    return false;
}

void ui_widget_plugin_unregister_all(plugin_context_t *ctx)
{
    std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
    for (auto &e : g_plugin_types)
        if (e.in_use && e.ctx == ctx)
            _ui_widget_plugin_entry_drop_locked(&e);
}

// Runs with widget->type already set, which supplies the name to look up. On failure kind_data
// stays null, and the render and free adapters both accept that.
static bool _ui_widget_plugin_parse(ui_widget_t *widget, const json_value_t *element)
{
    std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
    const char *name = widget->type ? widget->type->name : "";
    _ui_widget_plugin_entry_t *entry = nullptr;
    for (auto &e : g_plugin_types)
        if (e.in_use && !strcmp(e.name, name))
            entry = &e;
    if (!entry)
        return false;
    auto *instance = (_ui_widget_plugin_instance_t *)mem_calloc_q(1, sizeof(_ui_widget_plugin_instance_t));
    if (!instance)
        return false;
    instance->entry = entry;
    instance->serial = entry->serial;
    // When the plug-in refuses the element, its free isn't called, so it has to clean up partial
    // state itself.
    if (entry->desc.parse && !entry->desc.parse(entry->ctx, element, &instance->state)) {
        mem_free(instance);
        return false;
    }
    s_widget_plugin_instances.push_back(instance);
    widget->kind_data = instance;
    return true;
}

static void _ui_widget_plugin_render(ui_widget_t *widget, uint64_t window)
{
    std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
    auto *instance = (_ui_widget_plugin_instance_t *)widget->kind_data;
    // An element whose plug-in left or was replaced draws nothing, instead of handing its state to
    // code that didn't make it.
    if (!instance || !instance->entry || !instance->entry->in_use || instance->entry->serial != instance->serial)
        return;
    float height = widget->size;
    // Looked up on each draw, so a reloaded theme takes effect at once; the numeric size is the
    // fallback.
    if (widget->size_token[0])
        height = (float)ui_theme_size(widget->size_token, height);
    // args borrows the widget's strings and lives for this call alone, so a plug-in must copy what
    // it wants to keep.
    const ui_plugin_widget_args_t args = {widget->id, widget->bind, widget->action, widget->width, height};
    instance->entry->desc.render(instance->entry->ctx, instance->state, &args, window);
}

// Gives the state back if the same registration is still there; an orphaned element has done so
// already. The instance is taken out of the list, by moving the last one into its place, before it
// is freed, so the list holds no dangling pointer.
static void _ui_widget_plugin_free(ui_widget_t *widget)
{
    std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
    auto *instance = (_ui_widget_plugin_instance_t *)widget->kind_data;
    if (!instance)
        return;
    _ui_widget_plugin_entry_t *entry = instance->entry;
    if (entry && entry->in_use && entry->serial == instance->serial && entry->desc.free)
        entry->desc.free(entry->ctx, instance->state);
    for (size_t i = 0; i < s_widget_plugin_instances.size(); i++)
        if (s_widget_plugin_instances[i] == instance) {
            s_widget_plugin_instances[i] = s_widget_plugin_instances.back();
            s_widget_plugin_instances.pop_back();
            break;
        }
    mem_free(instance);
    widget->kind_data = nullptr;
}

// ---- Styles ----------------------------------------------------------------

void ui_widget_style_parse(ui_style_t *style, const json_value_t *object)
{
    if (!style)
        return;
    // Cleared even without a style object, so a widget that has none pushes nothing.
    memset(style, 0, sizeof *style);
    if (!object || !object->IsObject())
        return;
    for (auto m = object->MemberBegin(); m != object->MemberEnd(); ++m) {
        const char *name = m->name.GetString();
        // font and font_size have fields of their own and don't use up entries.
        if (!strcmp(name, "font")) {
            if (m->value.IsString())
                ui_text_copy(style->font, sizeof style->font, m->value.GetString());
            continue;
        }
        if (!strcmp(name, "font_size")) {
            if (m->value.IsNumber())
                style->font_size = (float)m->value.GetDouble();
            continue;
        }
        if (!m->value.IsNumber() && !m->value.IsString())
            continue;
        if (style->count >= UI_STYLE_ENTRIES_MAX) {
            logger_log(LOG_WARN, _UI_WIDGET_TAG, "Widget style has more than %d entries; '%s' dropped",
                       UI_STYLE_ENTRIES_MAX, name);
            continue;
        }
        ui_style_entry_t *e = &style->entries[style->count++];
        ui_text_copy(e->name, sizeof e->name, name);
        // Numbers become sizes. A hex colour is converted now; other text, a malformed hex colour
        // included, is kept as a token and resolved when drawn, so that theme and model changes
        // show.
        if (m->value.IsNumber()) {
            e->is_size = true;
            e->size = m->value.GetDouble();
            continue;
        }
        uint32_t packed = 0;
        const char *text = m->value.GetString();
        if (text[0] == '#' && ui_color_parse(text, &packed))
            e->colour = ui_col32(packed); // the packed form reversed is 0xRRGGBBAA
        else
            ui_text_copy(e->token, sizeof e->token, text);
    }
}

// Handles one push per entry and counts them, so the pop can undo exactly as many. This relies on
// the push functions adding one level per call, even for a name they don't know.
void ui_widget_style_push(ui_style_t *style, uint64_t window)
{
    style->pushed = 0;
    style->font_pushed = false;
    for (uint8_t i = 0; i < style->count; i++) {
        const ui_style_entry_t *e = &style->entries[i];
        // A "$" path is tried as a number first, which gives a size, then as text, which gives a
        // hex colour or a theme token. If the model has neither, the path itself is passed on,
        // which keeps the push count even.
        if (e->token[0] == '$') {
            double number = 0.0;
            char text[64];
            uint32_t packed = 0;
            // The model's text names a theme colour ("error" for a refusal
            // notice); the path itself never does.
            if (ui_lua_bind_number(window, e->token, &number))
                ui_style_size_push(e->name, number);
            else if (!ui_lua_bind_string(window, e->token, text, sizeof text))
                ui_style_color_push_token(e->name, e->token);
            else if (text[0] == '#' && ui_color_parse(text, &packed))
                ui_style_color_push(e->name, ui_col32(packed));
            else
                ui_style_color_push_token(e->name, text);
        } else if (e->is_size) {
            ui_style_size_push(e->name, e->size);
        } else if (e->token[0]) {
            ui_style_color_push_token(e->name, e->token);
        } else {
            ui_style_color_push(e->name, e->colour);
        }
        style->pushed++;
    }
    if (style->font[0]) {
        ui_font_push(style->font, style->font_size);
        style->font_pushed = true;
    } else if (style->font_size > 0.0f) {
        // A size without a font applies to the "body" font.
        ui_font_push("body", style->font_size);
        style->font_pushed = true;
    }
}

void ui_widget_style_pop(ui_style_t *style)
{
    // Undone in reverse order of the push: the font first, then the entries. Resetting the
    // counters makes a second pop do nothing.
    if (style->font_pushed)
        ui_font_pop();
    style->font_pushed = false;
    for (uint8_t i = 0; i < style->pushed; i++)
        ui_style_pop();
    style->pushed = 0;
}

// ---- Parsing ---------------------------------------------------------------

static void _ui_widget_str(const json_value_t *o, const char *key, char *dst, size_t size)
{
    // Leaves dst as it was when the key is missing; widgets start out zeroed before parsing, so
    // the field then stays empty.
    const char *s = ui_json_str(o, key);
    if (s)
        ui_text_copy(dst, size, s);
}

static bool _ui_widget_parse_one(ui_widget_t *w, const json_value_t *o);

// Allocates for the full JSON length at once and fills without gaps, so count may be lower than
// that length when non-objects are skipped. A list with nothing usable gives null and 0.
static ui_widget_t *_ui_widget_children_parse(const json_value_t *array, uint64_t *count)
{
    *count = 0;
    if (!array || !array->IsArray() || array->Empty())
        return nullptr;
    ui_widget_t *out = (ui_widget_t *)mem_calloc_q(array->Size(), sizeof(ui_widget_t));
    if (!out)
        return nullptr;
    uint64_t n = 0;
    for (const json_value_t &element : array->GetArray()) {
        if (!element.IsObject())
            continue;
        if (_ui_widget_parse_one(&out[n], &element))
            n++;
    }
    if (!n) {
        mem_free(out);
        return nullptr;
    }
    *count = n;
    return out;
}

ui_widget_t *ui_widgets_parse(const json_value_t *array, uint64_t *count)
{
    uint64_t n = 0;
    ui_widget_t *out = _ui_widget_children_parse(array, &n);
    if (count)
        *count = n;
    return out;
}

// Resolves "type": the registry first, then the nine built-in names.
static void _ui_widget_type_parse(ui_widget_t *w, const char *type)
{
    {
        std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
        const size_t at = type ? _ui_widget_kind_index_locked(type) : (size_t)-1;
        if (at != (size_t)-1) {
            // A registered kind wins over a built-in of the same name. The reference is taken
            // under the lock, so the record can't be freed between lookup and use.
            w->kind = UI_WIDGET_REGISTERED;
            w->type = g_types[at];
            w->type_serial = w->type->serial;
            w->type->refs++;
            return;
        }
    }
    for (uint32_t i = 0; type && i < 9; i++)
        if (!strcmp(type, k_widget_builtin_names[i])) {
            w->kind = i;
            return;
        }
    ui_text_copy(w->text, sizeof w->text, type ? type : "(no type)");
    // A colon marks a plug-in's type, whose absence is expected: it draws nothing and logs at
    // debug level. Another unknown name is shown in red in place of the widget and logged as a
    // warning.
    if (type && strchr(type, ':')) {
        w->kind = UI_WIDGET_PLUGIN_ABSENT;
        logger_log(LOG_DEBUG, _UI_WIDGET_TAG, "Plugin widget type '%s' is not registered here; the element stays empty",
                   type);
    } else {
        w->kind = UI_WIDGET_UNKNOWN;
        logger_log(LOG_WARN, _UI_WIDGET_TAG, "Unknown widget type '%s'", w->text);
    }
}

static bool _ui_widget_parse_one(ui_widget_t *w, const json_value_t *o)
{
    // Later steps count on the zeroes: they stand for absent strings, no image, no children and no
    // history browsing.
    memset(w, 0, sizeof *w);
    _ui_widget_type_parse(w, ui_json_str(o, "type"));
    // Counts as parsed, so the element keeps its place among its siblings; its other keys,
    // children included, are not read.
    if (w->kind == UI_WIDGET_UNKNOWN || w->kind == UI_WIDGET_PLUGIN_ABSENT)
        return true;
    _ui_widget_str(o, "id", w->id, sizeof w->id);
    _ui_widget_str(o, "text", w->text, sizeof w->text);
    // on_click wins when both are given; on_change is read in its absence.
    if (ui_json_str(o, "on_click"))
        _ui_widget_str(o, "on_click", w->action, sizeof w->action);
    else
        _ui_widget_str(o, "on_change", w->action, sizeof w->action);
    _ui_widget_str(o, "bind", w->bind, sizeof w->bind);
    _ui_widget_str(o, "when", w->when, sizeof w->when);
    _ui_widget_str(o, "asset", w->asset, sizeof w->asset);
    w->wrap = ui_json_bool(o, "wrap", false);
    w->shadow = ui_json_bool(o, "shadow", false);
    w->autofocus = ui_json_bool(o, "autofocus", false);
    _ui_widget_str(o, "on_submit", w->on_submit, sizeof w->on_submit);
    _ui_widget_str(o, "history", w->history, sizeof w->history);
    _ui_widget_str(o, "on_cancel", w->on_cancel, sizeof w->on_cancel);
    w->complete = ui_json_bool(o, "complete", false);
    _ui_widget_str(o, "on_complete", w->on_complete, sizeof w->on_complete);
    w->min = ui_json_num(o, "min", 0.0);
    w->max = ui_json_num(o, "max", 100.0);
    w->step = ui_json_num(o, "step", 0.0);
    w->number = ui_json_bool(o, "number", false);
    w->width = (float)ui_json_num(o, "width", 0.0);
    // A string names a theme size that is looked up on each draw; a number is used as it stands.
    if (const char *token = ui_json_str(o, "size"))
        ui_text_copy(w->size_token, sizeof w->size_token, token);
    else
        w->size = (float)ui_json_num(o, "size", 0.0);
    ui_widget_style_parse(&w->style, json_member(o, "style"));
    const json_value_t *offset = json_member(o, "offset");
    if (offset && offset->IsArray() && offset->Size() >= 2 && (*offset)[0].IsNumber() && (*offset)[1].IsNumber()) {
        w->offset_x = (float)(*offset)[0].GetDouble();
        w->offset_y = (float)(*offset)[1].GetDouble();
    }
    const char *alignment = ui_json_str(o, "alignment");
    w->alignment = alignment && !strcmp(alignment, "center") ? 1 : alignment && !strcmp(alignment, "right") ? 2 : 0;
    // Images take their height from "height", with a numeric "size" as the fallback.
    if (w->kind == UI_WIDGET_IMAGE)
        w->size = (float)ui_json_num(o, "height", w->size);
    // Children come before the kind's own parse, so that callback can see them. A refusal is just
    // logged: the widget stays, and its render and free are still called, so both must cope with a
    // failed parse.
    if (w->kind == UI_WIDGET_CONTAINER || w->kind == UI_WIDGET_REGISTERED) {
        w->spacing = (float)ui_json_num(json_member(o, "attributes"), "spacing", 0.0);
        w->children = _ui_widget_children_parse(json_member(o, "components"), &w->child_count);
        if (w->kind == UI_WIDGET_REGISTERED && w->type->type.parse && !w->type->type.parse(w, o))
            logger_log(LOG_WARN, _UI_WIDGET_TAG, "Widget '%s' rejected its attributes", w->type->name);
    }
    // A configuration value is read once, here, and the user then edits the buffer. Model binds
    // are read while drawing instead.
    if (w->kind == UI_WIDGET_INPUT && w->bind[0] && w->bind[0] != '$') {
        char *value = config_string_get(w->bind);
        ui_text_copy(w->buffer, sizeof w->buffer, value);
        mem_free(value);
    }
    return true;
}

static void _ui_widget_image_free(ui_widget_t *w)
{
    if (!w->image)
        return;
    graphics_t *graphics = graphics_get();
    if (graphics)
        graphics_texture_destroy(graphics_vk_get(graphics), w->image);
    w->image = nullptr;
}

void ui_widgets_free(ui_widget_t *array, uint64_t count)
{
    if (!array)
        return;
    for (uint64_t i = 0; i < count; i++) {
        ui_widget_t *w = &array[i];
        _ui_widget_image_free(w);
        // The free callback runs while the reference still keeps the record alive and the children
        // still exist, so releasing and freeing the children must come after it. The callback
        // itself runs outside the lock taken here.
        if (w->kind == UI_WIDGET_REGISTERED && w->type) {
            w->type->type.free(w);
            std::lock_guard<std::recursive_mutex> guard(g_types_mutex);
            _ui_widget_kind_release_locked(w->type);
            w->type = nullptr;
        }
        ui_widgets_free(w->children, w->child_count);
    }
    mem_free(array);
}

void ui_widgets_textures_drop(ui_widget_t *array, uint64_t count)
{
    for (uint64_t i = 0; array && i < count; i++) {
        _ui_widget_image_free(&array[i]);
        // Clearing the flag lets a later draw load the image again.
        array[i].image_tried = false;
        ui_widgets_textures_drop(array[i].children, array[i].child_count);
    }
}

// ---- Actions ---------------------------------------------------------------

void ui_action_execute_ctx(uint64_t window, const char *action, const ui_action_ctx_t *ctx)
{
    if (!action || !action[0])
        return;
    if (!ui_lua_action(window, action, ctx))
        logger_log(LOG_WARN, _UI_WIDGET_TAG, "Action '%s' failed: no UI session or no window", action);
}

void ui_widget_action_ctx_init(const ui_widget_t *widget, ui_action_ctx_t *ctx)
{
    // Zeroing leaves has_checked, has_value and text unset, and callers fill in what their event
    // carries. id borrows the widget's string, so the context must not outlive the widget.
    memset(ctx, 0, sizeof *ctx);
    ctx->hand = renderer_selected_hand();
    ctx->slot = -1;
    ctx->drop_hand = 255;
    ctx->id = widget && widget->id[0] ? widget->id : nullptr;
}

void ui_form_label(const char *text, float width)
{
    ImGui::TextUnformatted(text ? text : "");
    ImGui::SetNextItemWidth(width > 0.0f ? width : ImGui::GetContentRegionAvail().x);
}

// ---- Rendering -------------------------------------------------------------

bool ui_widget_shown(ui_widget_t *widget, uint64_t window)
{
    // Sets hidden but doesn't clear it; ui_widget_render does that after drawing.
    if (!widget->when[0])
        return true;
    const bool shown = ui_lua_when(window, widget->when);
    if (!shown)
        widget->hidden = true;
    return shown;
}

// ui_widget_render walks the children of containers alone, so a registered kind has to call this,
// or draw them itself, for its children to appear.
void ui_widget_children_render(ui_widget_t *widget, uint64_t window)
{
    for (uint64_t i = 0; i < widget->child_count; i++)
        ui_widget_render(&widget->children[i], window);
}

static const char *_ui_widget_tr(const char *key)
{
    return key && key[0] ? locale_get(key) : "";
}

static void _ui_widget_align(uint32_t alignment, float width)
{
    if (!alignment)
        return;
    // With 300 left and a width of 100, centring shifts by 100 and right alignment by 200. Content
    // wider than the room stays where it is.
    float room = ImGui::GetContentRegionAvail().x - width;
    if (room <= 0.0f)
        return;
    ui_cursor_shift(alignment == 1 ? room * 0.5f : room, 0.0f);
}

static void _ui_widget_label(ui_widget_t *w, uint64_t window)
{
    char text[388];
    text[0] = 0;
    // A bound label shows the model's text, after its caption if it has one, as in "Health: 20". A
    // path that can't be read leaves the text empty.
    if (w->bind[0] == '$') {
        char value[388];
        if (ui_lua_bind_string(window, w->bind, value, sizeof value)) {
            const char *caption = _ui_widget_tr(w->text);
            if (w->text[0] && caption[0]) {
                std::string joined = std::string(caption) + ": " + value; // cut to the label's length
                ui_text_copy(text, sizeof text, joined.c_str());
            }
            else
                ui_text_copy(text, sizeof text, value);
        }
    } else {
        ui_text_copy(text, sizeof text, _ui_widget_tr(w->text));
    }
    // Wrapped text ignores alignment and shadow.
    if (w->wrap) {
        ImGui::TextWrapped("%s", text);
        return;
    }
    if (!strchr(text, '\n')) {
        _ui_widget_align(w->alignment, ImGui::CalcTextSize(text).x);
        if (w->shadow)
            ui_label_shadow(text);
        else
            ImGui::TextUnformatted(text);
        return;
    }
    // Lines centred within the widest one.
    float widest = 0.0f;
    // The first pass measures the lines, since the widest must be known before the block can be
    // aligned.
    for (const char *line = text; line;) {
        const char *end = strchr(line, '\n');
        widest = std::fmax(widest, ImGui::CalcTextSize(line, end ? end : line + strlen(line)).x);
        line = end ? end + 1 : nullptr;
    }
    _ui_widget_align(w->alignment, widest);
    // The group makes the lines count as one item for what follows. ImGui returns the cursor to
    // the line start after an item, so the position is set per line: with a widest line of 120,
    // one of 80 starts 20 further right.
    ImGui::BeginGroup();
    const float x = ImGui::GetCursorPosX();
    for (const char *line = text; line;) {
        const char *end = strchr(line, '\n');
        char one[388];
        const size_t n = (size_t)((end ? end : line + strlen(line)) - line);
        memcpy(one, line, n); // a line of text fits: both hold 388 bytes
        one[n] = 0;
        ImGui::SetCursorPosX(x + (widest - ImGui::CalcTextSize(one).x) * 0.5f);
        if (w->shadow)
            ui_label_shadow(one);
        else
            ImGui::TextUnformatted(one);
        line = end ? end + 1 : nullptr;
    }
    ImGui::EndGroup();
}

static void _ui_widget_button(ui_widget_t *w, uint64_t window)
{
    // Without a fixed width ImGui sizes the button to its text, so there is no width to align by
    // here.
    if (w->width > 0.0f)
        _ui_widget_align(w->alignment, w->width);
    ui_button_padding_push();
    const bool clicked = ImGui::Button(_ui_widget_tr(w->text), ImVec2(w->width, w->size));
    ui_button_padding_pop();
    if (clicked) {
        ui_action_ctx_t ctx;
        ui_widget_action_ctx_init(w, &ctx);
        ui_action_execute_ctx(window, w->action, &ctx);
    }
}

// Carries the widget and window through the input line's void pointer; it lives on the caller's
// stack for that one call.
struct _ui_widget_fetch_user_t {
    ui_widget_t *widget;
    uint64_t window;
};

// Position 0 means not browsing; 1 to n are the model's history entries. With three entries, going
// back gives 3, 2, 1 and then stays at 1; going forward past 3 empties the line and returns to 0.
// False means there is nothing to change.
bool _ui_widget_history_fetch(ui_widget_t *w, uint64_t window, int32_t direction, char *out, uint64_t size)
{
    const int32_t n = (int32_t)ui_lua_bind_length(window, w->history);
    if (!n)
        return false;
    if (direction < 0) {
        if (w->history_position == 0)
            w->history_position = n;
        else if (w->history_position > 1)
            w->history_position--;
    } else {
        if (w->history_position == 0)
            return false;
        if (w->history_position >= n) {
            w->history_position = 0;
            if (size)
                out[0] = 0;
            return true;
        }
        w->history_position++;
    }
    char path[128];
    snprintf(path, sizeof path, "%s[%d]", w->history, w->history_position);
    if (!ui_lua_bind_string(window, path, out, size) && size)
        out[0] = 0;
    return true;
}

// Completes the last word of a line that starts with "/". The slash isn't passed to the command
// lookup and is put back at the end.
bool _ui_widget_complete_fetch(ui_widget_t *w, uint64_t window, const char *text, char *out, uint64_t size)
{
    if (!text || text[0] != '/')
        return false;
    char completion[512] = "";
    const char *candidates[24];
    size_t total = commands_complete(text + 1, completion, sizeof completion, candidates, 24);
    if (!total)
        return false;
    // total may exceed the 24 places given for candidates, so reading is capped.
    const size_t shown = total < 24 ? total : 24;
    // Several matches are reported as one text to the on_complete action, even when no completion
    // can be written afterwards. joined must outlive that call, as ctx borrows it.
    if (total > 1 && w->on_complete[0]) {
        std::string joined;
        for (size_t i = 0; i < shown; i++) {
            if (i)
                joined += "  ";
            joined += candidates[i];
        }
        ui_action_ctx_t ctx;
        ui_widget_action_ctx_init(w, &ctx);
        ctx.text = joined.c_str();
        ui_action_execute_ctx(window, w->on_complete, &ctx);
    }
    if (!completion[0])
        return false;
    // Keeps the text up to and including the last space, or just the slash. "/give sto" keeps
    // "/give " and has "sto" replaced by the completion. A sole match also gets a trailing space,
    // ready for the next argument.
    const char *space = strrchr(text, ' ');
    const size_t keep = space ? (size_t)(space - text) + 1 : 1;
    snprintf(out, size, "%.*s%s%s", (int)keep, text, completion, total == 1 ? " " : "");
    return true;
}

static bool _ui_widget_history_cb(void *user, int32_t direction, char *out, uint64_t size)
{
    auto *u = (_ui_widget_fetch_user_t *)user;
    return _ui_widget_history_fetch(u->widget, u->window, direction, out, size);
}

static bool _ui_widget_complete_cb(void *user, const char *text, char *out, uint64_t size)
{
    auto *u = (_ui_widget_fetch_user_t *)user;
    return _ui_widget_complete_fetch(u->widget, u->window, text, out, size);
}

static void _ui_widget_input_line(ui_widget_t *w, uint64_t window)
{
    // While the field is being edited the buffer leads; reading the model then would overwrite the
    // typing.
    if (w->bind[0] == '$' && !w->active)
        ui_lua_bind_string(window, w->bind, w->buffer, sizeof w->buffer);
    ImGui::SetNextItemWidth(w->width > 0.0f ? w->width : ImGui::GetContentRegionAvail().x);
    // Focus is wanted after a submit and, with autofocus, when the window opens or the widget is
    // shown again after being hidden. refocus is cleared at once, so it holds for one frame.
    bool focus = w->refocus || (w->autofocus && (ImGui::IsWindowAppearing() || w->hidden_last));
    w->refocus = false;
    _ui_widget_fetch_user_t user = {w, window};
    char id[80];
    snprintf(id, sizeof id, "##line_%s", w->id);
    const bool submitted = ui_input_line(id, w->buffer, sizeof w->buffer, &focus, w->history[0] ? _ui_widget_history_cb : nullptr,
                                         w->complete ? _ui_widget_complete_cb : nullptr, &user);
    // Escape or a click elsewhere may end the editing in this same frame, so cancelling is judged
    // by the previous frame's state.
    const bool was_active = w->active;
    w->active = ImGui::IsItemActive();
    if (w->on_cancel[0] && was_active &&
        (ImGui::IsKeyPressed(ImGuiKey_Escape) ||
         (ImGui::IsMouseClicked(0) && !ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)))) {
        ui_action_ctx_t ctx;
        ui_widget_action_ctx_init(w, &ctx);
        // The action gets the text before the buffer is emptied. The return that follows keeps a
        // cancelled line from being submitted as well.
        ctx.text = w->buffer;
        ui_action_execute_ctx(window, w->on_cancel, &ctx);
        w->buffer[0] = 0;
        if (w->bind[0] == '$')
            ui_lua_bind_set_string(window, w->bind, "");
        return;
    }
    if (ImGui::IsItemEdited() && w->bind[0] == '$')
        ui_lua_bind_set_string(window, w->bind, w->buffer);
    // Submitting ends history browsing and asks for focus in the next frame. An empty line is
    // cleared but not sent.
    if (submitted) {
        w->history_position = 0;
        w->refocus = true;
        if (w->on_submit[0] && w->buffer[0]) {
            ui_action_ctx_t ctx;
            ui_widget_action_ctx_init(w, &ctx);
            ctx.text = w->buffer;
            ui_action_execute_ctx(window, w->on_submit, &ctx);
        }
        // The model is cleared along with the buffer, or the next frame without editing would read
        // the sent text back.
        w->buffer[0] = 0;
        if (w->bind[0] == '$')
            ui_lua_bind_set_string(window, w->bind, "");
    }
}

static void _ui_widget_input(ui_widget_t *w, uint64_t window)
{
    // A submit action or a history selects the line field, which alone handles history, completion
    // and cancelling.
    if (w->on_submit[0] || w->history[0]) {
        _ui_widget_input_line(w, window);
        return;
    }
    if (w->bind[0] == '$') {
        if (!w->active)
            ui_lua_bind_string(window, w->bind, w->buffer, sizeof w->buffer);
        ImGui::SetNextItemWidth(w->width > 0.0f ? w->width : ImGui::GetContentRegionAvail().x);
        // ImGui gives focus to the next item submitted, so this has to stand before the field.
        if (w->autofocus && ImGui::IsWindowAppearing())
            ImGui::SetKeyboardFocusHere();
        char id[80];
        snprintf(id, sizeof id, "##input_%s", w->id);
        const bool edited = ImGui::InputTextWithHint(id, _ui_widget_tr(w->text), w->buffer, sizeof w->buffer);
        w->active = ImGui::IsItemActive();
        if (edited) {
            // The model is written first, so the action already finds the new text there.
            ui_lua_bind_set_string(window, w->bind, w->buffer);
            ui_action_ctx_t ctx;
            ui_widget_action_ctx_init(w, &ctx);
            ctx.text = w->buffer;
            ui_action_execute_ctx(window, w->action, &ctx);
        }
        return;
    }
    ImGui::TextUnformatted(_ui_widget_tr(w->text));
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    if (w->autofocus && ImGui::IsWindowAppearing())
        ImGui::SetKeyboardFocusHere();
    char id[80];
    snprintf(id, sizeof id, "##input_%s", w->id);
    ImGui::InputText(id, w->buffer, sizeof w->buffer);
    // Saved when editing ends after a change, not on each keystroke.
    if (ImGui::IsItemDeactivatedAfterEdit() && w->bind[0])
        config_string_set(w->bind, w->buffer);
}

static void _ui_widget_checkbox(ui_widget_t *w, uint64_t window)
{
    bool value = false;
    const bool model = w->bind[0] == '$';
    if (model)
        ui_lua_bind_bool(window, w->bind, &value);
    else if (w->bind[0])
        value = config_bool_get(w->bind);
    if (!ImGui::Checkbox(_ui_widget_tr(w->text), &value))
        return;
    // A model bind also runs the widget's action with the new state; a configuration value is just
    // stored.
    if (model) {
        ui_lua_bind_set_bool(window, w->bind, value);
        ui_action_ctx_t ctx;
        ui_widget_action_ctx_init(w, &ctx);
        ctx.has_checked = true;
        ctx.checked = value;
        ui_action_execute_ctx(window, w->action, &ctx);
    } else if (w->bind[0]) {
        config_bool_set(w->bind, value);
    }
}

static double _ui_widget_snap(const ui_widget_t *w, double value)
{
    // Steps are counted from min, not from 0: with min 10 and step 5, 23 becomes 25. A step of 0
    // turns snapping off, and values outside min to max pass through unchanged.
    if (w->step > 0.0 && value >= w->min && value <= w->max)
        return w->min + std::round((value - w->min) / w->step) * w->step;
    return value;
}

static void _ui_widget_slider_write(ui_widget_t *w, uint64_t window, double value)
{
    if (w->bind[0] == '$') {
        ui_lua_bind_set_number(window, w->bind, value);
        ui_action_ctx_t ctx;
        ui_widget_action_ctx_init(w, &ctx);
        ctx.has_value = true;
        ctx.value = value;
        ui_action_execute_ctx(window, w->action, &ctx);
    } else if (w->bind[0]) {
        config_float_set(w->bind, value);
    }
}

static void _ui_widget_slider(ui_widget_t *w, uint64_t window)
{
    double value = 0.0;
    if (w->bind[0] == '$')
        ui_lua_bind_number(window, w->bind, &value);
    else if (w->bind[0])
        value = config_float_get(w->bind);
    if (w->text[0])
        ImGui::TextUnformatted(_ui_widget_tr(w->text));
    ImGui::SetNextItemWidth(w->width > 0.0f ? w->width : ImGui::GetContentRegionAvail().x);
    char id[80];
    snprintf(id, sizeof id, "##slider_%s", w->id);
    if (w->number) {
        if (ui_slider_number(id, &value, w->min, w->max, w->step >= 1.0 ? 0 : 3))
            _ui_widget_slider_write(w, window, _ui_widget_snap(w, value));
        return;
    }
    // During a drag the stored value is still the old one, since writing waits for the release;
    // drag_value carries the snapped position from frame to frame.
    double shown = w->active ? w->drag_value : value;
    ImGui::SliderScalar(id, ImGuiDataType_Double, &shown, &w->min, &w->max, w->step >= 1.0 ? "%.0f" : "%.3f");
    const bool active = ImGui::IsItemActive();
    if (active) {
        w->drag_value = w->step > 0.0 ? _ui_widget_snap(w, shown) : shown;
    }
    if (ImGui::IsItemDeactivatedAfterEdit())
        _ui_widget_slider_write(w, window, w->drag_value);
    // Stored last, because the choice of the shown value above needs the previous frame's state.
    w->active = active;
}

static void _ui_widget_image(ui_widget_t *w)
{
    // image_tried limits loading to one attempt, so a missing image doesn't cost a load and a
    // warning per frame. Before the assets are loaded nothing is tried, and the flag stays clear.
    if (!w->image && !w->image_tried && ui_assets_loaded() && w->asset[0]) {
        w->image_tried = true;
        uint64_t size = 0;
        const uint8_t *bytes = assets_binary_get(w->asset, ASSETS_TYPE_TEXTURE, &size);
        graphics_t *graphics = graphics_get();
        if (bytes && size && graphics)
            w->image = graphics_texture_create_from_memory(graphics_vk_get(graphics), bytes, (size_t)size);
        if (!w->image)
            logger_log(LOG_WARN, _UI_WIDGET_TAG, "Image asset '%s' is missing", w->asset);
    }
    if (!w->image) {
        // Holds the image's place in the layout, 32 by 32 unless sizes are given.
        ImGui::Dummy(ImVec2(w->width > 0 ? w->width : 32.0f, w->size > 0 ? w->size : 32.0f));
        return;
    }
    // Width and height fall back to the image's own separately, so giving one of them doesn't keep
    // the proportions.
    const ImVec2 size(w->width > 0 ? w->width : (float)w->image->width, w->size > 0 ? w->size : (float)w->image->height);
    _ui_widget_align(w->alignment, size.x);
    ImGui::Image((ImTextureID)w->image->texture_id, size, ImVec2(0, 0), ImVec2(1, 1));
}

bool ui_widget_render(ui_widget_t *w, uint64_t window)
{
    // Tested before anything is pushed, so returning here leaves ImGui's stacks balanced. True
    // tells the caller the widget is hidden.
    if (w->when[0] && !ui_lua_when(window, w->when)) {
        w->hidden = true;
        w->hidden_last = true;
        return true;
    }
    // The widget's address keeps ImGui ids apart for widgets that share an id or a caption.
    ImGui::PushID(w);
    ui_widget_style_push(&w->style, window);
    // Read again on each draw so that theme reloads show; an unknown token keeps the last size.
    if (w->size_token[0])
        w->size = (float)ui_theme_size(w->size_token, w->size);
    // Registered kinds get neither the item start nor the offset here; both are left to their own
    // render.
    if (w->kind != UI_WIDGET_REGISTERED) {
        ui_item_begin();
        if (w->offset_x != 0.0f || w->offset_y != 0.0f)
            ui_cursor_shift(w->offset_x, w->offset_y);
    }
    switch (w->kind) {
    case UI_WIDGET_LABEL: _ui_widget_label(w, window); break;
    case UI_WIDGET_BUTTON: _ui_widget_button(w, window); break;
    case UI_WIDGET_INPUT: _ui_widget_input(w, window); break;
    case UI_WIDGET_CHECKBOX: _ui_widget_checkbox(w, window); break;
    case UI_WIDGET_SLIDER: _ui_widget_slider(w, window); break;
    case UI_WIDGET_IMAGE: _ui_widget_image(w); break;
    case UI_WIDGET_CONTAINER:
        // Children run left to right in one row. A spacing of 0 is passed as -1, which tells ImGui
        // to use the style's own spacing.
        for (uint64_t i = 0; i < w->child_count; i++) {
            if (i)
                ImGui::SameLine(0.0f, w->spacing > 0.0f ? w->spacing : -1.0f);
            ui_widget_render(&w->children[i], window);
        }
        break;
    case UI_WIDGET_SEPARATOR: ImGui::Separator(); break;
    case UI_WIDGET_SPACER: ImGui::Dummy(ImVec2(w->width > 0 ? w->width : 1.0f, w->size > 0 ? w->size : 8.0f)); break;
    case UI_WIDGET_REGISTERED:
        if (w->type)
            w->type->type.render(w, window);
        break;
    case UI_WIDGET_UNKNOWN: {
        char text[140];
        snprintf(text, sizeof text, "<?%s>", w->text);
        // The type name comes from data and may hold percent signs, so it isn't used as the format
        // string.
        ImGui::TextColored(ImVec4(1.0f, 0.3f, 0.3f, 1.0f), "%s", text);
        break;
    }
    // The element of an absent plug-in ends up here and draws nothing.
    default: break;
    }
    ui_widget_style_pop(&w->style);
    ImGui::PopID();
    // Cleared after drawing, not before: the input line reads hidden_last to notice that the
    // widget has just come back.
    w->hidden = false;
    w->hidden_last = false;
    return false;
}
