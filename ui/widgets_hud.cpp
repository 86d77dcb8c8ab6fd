// Heads-up widget kinds: radial (a pie menu over a model array), tile (an
// icon tile with a cooldown), key (an input action's key glyph) and bar (a
// progress bar with a formatted text). The bar's format is never handed to
// printf: only its first conversion is replaced by the value.
#include <cstdio>
#include <cstring>

#include "engine/locale.h"
#include "engine/platform.h"
#include "ui/ui_draw.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"
#include "ui/widget.h"
#include "ui/widgets_basic_parts.h"

// Parsers keep the JSON options as text in a zeroed record on kind_data, and the renders resolve
// them on every frame: text starting with "$" is read from the window's model, while other text
// is, depending on the option, used as it is, looked up in the locale or ignored. Radial differs
// in that most of its options name fields of each array element. Its callback copies those fields
// into file-wide arrays that ui_radial reads within the same render.
#define _UI_WIDGETS_HUD_RADIAL_MAX 32

// The keys from label to current are looked up in each element, whereas hover is a path in the
// window's model that the render writes to.
struct _ui_widgets_hud_radial_t {
    char label[96], icon[96], item[96], shape[96], current[96], hover[96];
    float outer, inner;
};

struct _ui_widgets_hud_tile_t {
    char icon[96], item[96], label[96], cooldown[96], selected[96];
};

struct _ui_widgets_hud_key_t {
    char action[96];
};

struct _ui_widgets_hud_bar_t {
    char label[128];
    // Takes precedence over max when it starts with "$".
    char max_path[96];
    double max;
    char format[32];
    float height;
    bool overlay_off;
};

// Holds the text that the matching ui_radial_entry_t points to.
struct _ui_widgets_hud_entry_t {
    char label[64];
    char icon[128];
    char item[128];
    bool current;
    uint8_t shape;
};

// Shared by all radial widgets and refilled by each render, so pointers into it are good only
// until the next radial is drawn. This relies on rendering staying on the main thread.
static _ui_widgets_hud_entry_t s_ui_widgets_hud_entries[_UI_WIDGETS_HUD_RADIAL_MAX];
static ui_radial_entry_t s_ui_widgets_hud_radial[_UI_WIDGETS_HUD_RADIAL_MAX];

static void _ui_widgets_hud_key_copy(char *dst, size_t size, const json_value_t *element, const char *key,
                                     const char *fallback)
{
    const char *text = ui_json_str(element, key);
    ui_text_copy(dst, size, text ? text : fallback);
}

// The text at a path, or the literal text.
static void _ui_widgets_hud_text(uint64_t window, const char *key, char *out, size_t size)
{
    // Cleared first, so a bind that writes nothing leaves an empty string.
    out[0] = 0;
    if (key[0] == '$')
        ui_lua_bind_string(window, key, out, size);
    else
        ui_text_copy(out, size, key);
}

static void *_ui_widgets_hud_alloc(ui_widget_t *widget, size_t size)
{
    widget->kind_data = mem_calloc_q(1, size);
    return widget->kind_data;
}

// Splits the format at its first "%" into the text before, the number and the text after, then
// joins them. "HP %d!" with 42 gives "HP 42!". Later percent signs are copied as they stand, so
// "%d%" gives "42%". A format without "%" is replaced by the bare number, and max appears only
// when there is no format.
void ui_widgets_bar_text(const char *format, double value, double max, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    if (!format || !format[0]) {
        snprintf(out, size, "%.0f / %.0f", value, max);
        return;
    }
    const char *percent = strchr(format, '%');
    if (!percent) {
        snprintf(out, size, "%.0f", value);
        return;
    }
    char number[64];
    const char *rest;
    if (percent[1] == 'd') {
        // The trip through an integer cuts towards zero, as %d would, where "%.0f" alone would
        // round: 3.9 gives "3" and -3.9 gives "-3".
        snprintf(number, sizeof number, "%.0f", value < 0 ? -(double)(int64_t)-value : (double)(int64_t)value);
        rest = percent + 2;
    } else if (percent[1] == 'f') {
        snprintf(number, sizeof number, "%.2f", value);
        rest = percent + 2;
    } else if (percent[1] == '.' && percent[2] >= '0' && percent[2] <= '9' && percent[3] == 'f') {
        // One digit of precision is accepted, and it is passed on as a number: "%.1f" prints one
        // decimal. The tests stop at the first mismatch, so a short format is not read past its
        // terminator.
        snprintf(number, sizeof number, "%.*f", percent[2] - '0', value);
        rest = percent + 4;
    } else {
        snprintf(number, sizeof number, "%.0f", value);
        // An unknown conversion loses the character after "%". If "%" ends the format, only the
        // sign itself is skipped, which keeps rest on the terminator instead of beyond it.
        rest = percent[1] ? percent + 2 : percent + 1;
    }
    char whole[96];
    // The pieces of the format are passed as arguments, with the precision limiting the first to
    // the characters before "%".
    snprintf(whole, sizeof whole, "%.*s%s%s", (int)(percent - format), format, number, rest);
    ui_text_copy(out, size, whole);
}

static bool _ui_widgets_hud_radial_parse(ui_widget_t *widget, const json_value_t *element)
{
    auto *r = (_ui_widgets_hud_radial_t *)_ui_widgets_hud_alloc(widget, sizeof(_ui_widgets_hud_radial_t));
    if (!r)
        return false;
    _ui_widgets_hud_key_copy(r->label, sizeof r->label, element, "label", "$.label");
    _ui_widgets_hud_key_copy(r->icon, sizeof r->icon, element, "icon", "");
    _ui_widgets_hud_key_copy(r->item, sizeof r->item, element, "item", "");
    _ui_widgets_hud_key_copy(r->shape, sizeof r->shape, element, "shape", "");
    _ui_widgets_hud_key_copy(r->current, sizeof r->current, element, "current", "");
    _ui_widgets_hud_key_copy(r->hover, sizeof r->hover, element, "hover", "");
    r->outer = (float)ui_json_num(element, "outer", 150.0);
    r->inner = (float)ui_json_num(element, "inner", 46.0);
    return true;
}

// Carries the widget's keys into the callback and counts the entries filled so far.
struct _ui_widgets_hud_collect_t {
    const _ui_widgets_hud_radial_t *radial;
    uint32_t n;
};

// The field name after "$." of a per-element key, or null.
static const char *_ui_widgets_hud_field(const char *key)
{
    // "$.name" gives "name"; a bare "$." or text without the prefix gives null, and the caller
    // then leaves that field at its default.
    return key[0] == '$' && key[1] == '.' && key[2] ? key + 2 : nullptr;
}

static void _ui_widgets_hud_radial_each(void *user, uint32_t index, const ui_lua_element_t *element)
{
    (void)index;
    auto *c = (_ui_widgets_hud_collect_t *)user;
    // Elements beyond the 32 slots are ignored.
    if (c->n >= _UI_WIDGETS_HUD_RADIAL_MAX)
        return;
    // The slot still holds an entry from an earlier render, so it is reset before the optional
    // fields are filled.
    _ui_widgets_hud_entry_t *e = &s_ui_widgets_hud_entries[c->n];
    *e = _ui_widgets_hud_entry_t{};
    const char *field;
    if ((field = _ui_widgets_hud_field(c->radial->label)))
        ui_lua_element_string(element, field, e->label, sizeof e->label);
    if ((field = _ui_widgets_hud_field(c->radial->icon)))
        ui_lua_element_string(element, field, e->icon, sizeof e->icon);
    if ((field = _ui_widgets_hud_field(c->radial->item)))
        ui_lua_element_string(element, field, e->item, sizeof e->item);
    if ((field = _ui_widgets_hud_field(c->radial->current))) {
        char text[16] = "";
        double number = 0;
        // A number counts as current when it is not 0; failing that, only the exact text "true"
        // does.
        if (ui_lua_element_number(element, field, &number))
            e->current = number != 0;
        else if (ui_lua_element_string(element, field, text, sizeof text))
            e->current = !strcmp(text, "true");
    }
    double shape = 0;
    // Limited to 0..255 before the cast, since a value outside the byte's range must not reach it:
    // 300 gives 255, -1 gives 0 and 2.7 gives 2.
    if ((field = _ui_widgets_hud_field(c->radial->shape)) && ui_lua_element_number(element, field, &shape))
        e->shape = (uint8_t)(shape > 0 ? (shape > 255 ? 255 : shape) : 0);
    ui_radial_entry_t *out = &s_ui_widgets_hud_radial[c->n];
    out->label = e->label;
    // Empty icon and item names are passed as null, while the label is passed even when empty.
    out->icon = e->icon[0] ? e->icon : nullptr;
    out->item = e->item[0] ? e->item : nullptr;
    out->current = e->current;
    out->shape = e->shape;
    c->n++;
}

static void _ui_widgets_hud_radial_render(ui_widget_t *widget, uint64_t window)
{
    auto *r = (const _ui_widgets_hud_radial_t *)widget->kind_data;
    if (!r)
        return;
    _ui_widgets_hud_collect_t collect{r, 0};
    // Without a "$" bind the count stays 0 and the radial is still drawn, with no entries.
    if (widget->bind[0] == '$')
        ui_lua_array_each(window, widget->bind, _ui_widgets_hud_radial_each, &collect);
    const int32_t hovered = ui_radial(widget->id[0] ? widget->id : "radial", s_ui_widgets_hud_radial,
                                      (int32_t)collect.n, r->outer, r->inner);
    // Written on every frame, as text. Any result that is not positive is stored as "0", so the
    // model does not keep an old selection.
    if (r->hover[0]) {
        char text[16];
        snprintf(text, sizeof text, "%d", hovered > 0 ? hovered : 0);
        ui_lua_bind_set_string(window, r->hover, text);
    }
}

static bool _ui_widgets_hud_tile_parse(ui_widget_t *widget, const json_value_t *element)
{
    auto *t = (_ui_widgets_hud_tile_t *)_ui_widgets_hud_alloc(widget, sizeof(_ui_widgets_hud_tile_t));
    if (!t)
        return false;
    _ui_widgets_hud_key_copy(t->icon, sizeof t->icon, element, "icon", "");
    _ui_widgets_hud_key_copy(t->item, sizeof t->item, element, "item", "");
    _ui_widgets_hud_key_copy(t->label, sizeof t->label, element, "label", "");
    _ui_widgets_hud_key_copy(t->cooldown, sizeof t->cooldown, element, "cooldown", "");
    _ui_widgets_hud_key_copy(t->selected, sizeof t->selected, element, "selected", "");
    return true;
}

static void _ui_widgets_hud_tile_render(ui_widget_t *widget, uint64_t window)
{
    auto *t = (const _ui_widgets_hud_tile_t *)widget->kind_data;
    if (!t)
        return;
    char icon[128], item[128], label[128] = "";
    _ui_widgets_hud_text(window, t->icon, icon, sizeof icon);
    _ui_widgets_hud_text(window, t->item, item, sizeof item);
    // Unlike icon and item, a literal label goes through the locale, so it cannot use the shared
    // text helper.
    if (t->label[0] == '$')
        ui_lua_bind_string(window, t->label, label, sizeof label);
    else if (t->label[0])
        ui_text_copy(label, sizeof label, locale_get(t->label));
    // Cooldown and selected take effect only as paths; literal text leaves them at 0 and false.
    double cooldown = 0;
    bool selected = false;
    if (t->cooldown[0] == '$')
        ui_lua_bind_number(window, t->cooldown, &cooldown);
    if (t->selected[0] == '$')
        ui_lua_bind_bool(window, t->selected, &selected);
    ui_icon_tile(icon[0] ? icon : nullptr, item[0] ? item : nullptr, label, widget->size, (float)cooldown, selected);
}

static bool _ui_widgets_hud_key_parse(ui_widget_t *widget, const json_value_t *element)
{
    auto *k = (_ui_widgets_hud_key_t *)_ui_widgets_hud_alloc(widget, sizeof(_ui_widgets_hud_key_t));
    if (!k)
        return false;
    _ui_widgets_hud_key_copy(k->action, sizeof k->action, element, "action", "");
    return true;
}

static void _ui_widgets_hud_key_render(ui_widget_t *widget, uint64_t window)
{
    auto *k = (const _ui_widgets_hud_key_t *)widget->kind_data;
    if (!k || !k->action[0])
        return;
    char action[64];
    _ui_widgets_hud_text(window, k->action, action, sizeof action);
    // The path may resolve to nothing, in which case no key is drawn.
    if (action[0])
        ui_keycap(action, widget->size);
}

static bool _ui_widgets_hud_bar_parse(ui_widget_t *widget, const json_value_t *element)
{
    auto *b = (_ui_widgets_hud_bar_t *)_ui_widgets_hud_alloc(widget, sizeof(_ui_widgets_hud_bar_t));
    if (!b)
        return false;
    _ui_widgets_hud_key_copy(b->label, sizeof b->label, element, "label", "");
    const json_value_t *max = json_member(element, "max");
    // Set before the type is examined, so a missing max, or a string that is not a "$" path,
    // leaves the bar with a maximum of 100.
    b->max = 100.0;
    if (max && max->IsString())
        ui_text_copy(b->max_path, sizeof b->max_path, max->GetString());
    else if (max && max->IsNumber())
        b->max = max->GetDouble();
    _ui_widgets_hud_key_copy(b->format, sizeof b->format, element, "format", "");
    b->height = (float)ui_json_num(element, "height", 0.0);
    b->overlay_off = !ui_json_bool(element, "overlay", true);
    return true;
}

static void _ui_widgets_hud_bar_render(ui_widget_t *widget, uint64_t window)
{
    auto *b = (const _ui_widgets_hud_bar_t *)widget->kind_data;
    if (!b)
        return;
    double value = 0, max = b->max;
    if (widget->bind[0] == '$')
        ui_lua_bind_number(window, widget->bind, &value);
    if (b->max_path[0] == '$') {
        // Drops the default of 100, so a path that yields no number gives an empty bar instead of
        // one measured against a made-up maximum.
        max = 0;
        ui_lua_bind_number(window, b->max_path, &max);
    }
    char text[96] = "";
    if (!b->overlay_off)
        ui_widgets_bar_text(b->format, value, max, text, sizeof text);
    if (b->label[0])
        ui_label(locale_get(b->label));
    // A maximum of 0 or less shows no progress, which also avoids dividing by zero. The ratio is
    // not capped here: 150 of 100 is passed as 1.5.
    ui_progress(max > 0 ? (float)(value / max) : 0.0f, text, widget->width, b->height);
}

void ui_widgets_basic_hud_register(void)
{
    // This array is local, so registration must not keep pointers to its records; the names are
    // literals and outlive the call.
    const ui_widget_type_t kinds[] = {
        {"radial", _ui_widgets_hud_radial_parse, _ui_widgets_hud_radial_render, ui_widgets_impl_free},
        {"tile", _ui_widgets_hud_tile_parse, _ui_widgets_hud_tile_render, ui_widgets_impl_free},
        {"key", _ui_widgets_hud_key_parse, _ui_widgets_hud_key_render, ui_widgets_impl_free},
        {"bar", _ui_widgets_hud_bar_parse, _ui_widgets_hud_bar_render, ui_widgets_impl_free},
    };
    for (const ui_widget_type_t &kind : kinds)
        ui_widget_type_register(&kind);
}
