// Settings widget kinds: `setting`, one control per configuration key that
// writes changes back to the configuration, and `keybind`, one line per input
// action with a capture button and a clear button. Both read their row through
// "$" paths, so a `list` repeats them over the settings model's arrays.
#include "ui/widgets_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/graphics/input.h"
#include "engine/config.h"
#include "engine/locale.h"
#include "ui/ui_draw.h"
#include "ui/ui_model.h"
#include "ui/widget.h"

// Draws configuration rows and key bindings from the model on each render, keeping no data in the
// widgets themselves. The setting renderer fills a row struct from "$" paths, picks a control by
// the row's control text and hands the row to the matching helper. Numeric controls stage a moved
// value in file-level state and write it when let go, while checkboxes, options and committed text
// are written at once. Staging and text editing are shared between rows, so the row's key decides
// which row they belong to.
#define _UI_WIDGETS_SETTINGS_TEXT 256

// Shared by every `setting` widget of every window (main thread): one text
// field and one numeric control can be in progress at a time.
static char s_ui_settings_buffer[_UI_WIDGETS_SETTINGS_TEXT];
// Key of the text row being edited, empty when there is none. It stops that row from reloading its
// buffer from the model.
static char s_ui_settings_editing[64];
static bool s_ui_settings_staging = false;
// Tells which row the staged value belongs to; it has a meaning only while s_ui_settings_staging
// is true.
static char s_ui_settings_stage_key[64];
static double s_ui_settings_stage_value = 0.0;

// Snapshot of one model row, read afresh on each render and passed to the helpers. Unreadable
// strings are "" and unreadable numbers 0, so a step of 0 means no step, and ranged tells the
// snapping whether min and max count.
struct _ui_widgets_settings_row_t {
    char key[64];
    char kind[16];
    char control[16];
    char label[128];
    char description[256];
    char value[256];
    char setter[16];
    double number, min, max, step;
    bool ranged;
};

// Nothing to release: the renderers keep their data on the stack and never set kind_data.
static void _ui_widgets_settings_no_free(ui_widget_t *widget)
{
    (void)widget;
}

static void _ui_widgets_settings_str(uint64_t window, const char *path, char *out, size_t size)
{
    // A failed read must leave an empty string, because callers test the first character to see
    // whether a field is there.
    if (!ui_lua_bind_string(window, path, out, size))
        out[0] = '\0';
}

static double _ui_widgets_settings_num(uint64_t window, const char *path)
{
    double value = 0.0;
    return ui_lua_bind_number(window, path, &value) ? value : 0.0;
}

// The whole text as a 64-bit integer; false for anything else ("12a", "").
static bool _ui_widgets_settings_int(const char *text, int64_t *out)
{
    if (!text || !text[0])
        return false;
    char *end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so an old error
    // would reject a good number.
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    // Rejects out-of-range numbers, text without digits and trailing characters. Leading spaces
    // and a sign pass, since strtoll accepts them.
    if (errno || end == text || *end)
        return false;
    *out = value;
    return true;
}

// "%.Nf" with the decimals the step asks for; "%.0f" for integers.
void ui_settings_format(const char *kind, double step, char *out, size_t size)
{
    if (!strcmp(kind, "int")) {
        snprintf(out, size, "%s", "%.0f");
        return;
    }
    int decimals = 6;
    // Written as a negated test so that zero, negative and NaN steps all take this branch.
    if (!(step > 0.0))
        decimals = 3;
    else if (step >= 1.0)
        decimals = 0;
    else if (step >= 0.1)
        decimals = 1;
    else if (step >= 0.01)
        decimals = 2;
    else if (step >= 0.001)
        decimals = 3;
    else if (step >= 0.0001)
        decimals = 4;
    else if (step >= 0.00001)
        decimals = 5;
    // The doubled percent sign leaves a literal one, so a step of 0.05 gives 2 decimals and the
    // text "%.2f".
    snprintf(out, size, "%%.%df", decimals);
}

double ui_settings_snap(double value, double min, double max, double step, bool ranged)
{
    if (step > 0.0 && ranged) {
        // Steps are counted from min, not from zero: with min 0.05, step 0.1 and value 0.27, 2.2
        // steps round to 2 and give 0.25.
        value = min + step * std::round((value - min) / step);
        // Rounding can pass the end when the range is no whole number of steps: from 0 to 1 by
        // 0.6, the value 1 rounds to 1.2 and is held at 1.
        return value < min ? min : value > max ? max : value;
    }
    if (step > 0.0)
        return step * std::round(value / step);
    if (ranged)
        return value < min ? min : value > max ? max : value;
    return value;
}

static double _ui_widgets_settings_shown(const _ui_widgets_settings_row_t *row)
{
    // The model's number stays at the old value until release, so the row being moved shows its
    // staged value instead; without this the control would jump back on the next frame.
    return s_ui_settings_staging && !strcmp(s_ui_settings_stage_key, row->key) ? s_ui_settings_stage_value : row->number;
}

static void _ui_widgets_settings_stage(const _ui_widgets_settings_row_t *row, double value)
{
    // Staging a second key replaces the first one, whose value is then dropped unwritten.
    s_ui_settings_staging = true;
    snprintf(s_ui_settings_stage_key, sizeof s_ui_settings_stage_key, "%s", row->key);
    s_ui_settings_stage_value = value;
}

// A numeric control let go this frame writes its value once.
static void _ui_widgets_settings_release(const _ui_widgets_settings_row_t *row)
{
    // The query takes no argument, so this must run right after the row's control is drawn, before
    // another control takes its place.
    if (!ui_slider_released())
        return;
    // Read before staging is cleared below; afterwards the row would fall back to the model's old
    // number.
    const double value = _ui_widgets_settings_shown(row);
    if (!strcmp(row->kind, "int"))
        config_int_set(row->key, (int64_t)value);
    else
        config_float_set(row->key, value);
    s_ui_settings_staging = false;
    s_ui_settings_stage_key[0] = '\0';
}

// Writes a chosen or typed text by the row's setter and kind.
static void _ui_widgets_settings_write_text(const _ui_widgets_settings_row_t *row, const char *text)
{
    int64_t number = 0;
    // The setter is tested before the kind: a locale row goes through locale_set and its key is
    // not written here.
    if (!strcmp(row->setter, "locale"))
        locale_set(text);
    else if (!strcmp(row->kind, "int")) {
        // Text that is not a whole number, such as "12a", writes nothing and leaves the setting as
        // it was.
        if (_ui_widgets_settings_int(text, &number))
            config_int_set(row->key, number);
    } else
        config_string_set(row->key, text);
}

static void _ui_widgets_settings_select(const _ui_widgets_settings_row_t *row, uint64_t window)
{
    const uint32_t count = ui_lua_bind_length(window, "$.options");
    char path[64], value[128], label[128];
    char preview[256];
    // Starts from the raw value, so a value that matches no labelled option still shows as itself.
    snprintf(preview, sizeof preview, "%s", row->value);
    // Options are addressed as Lua arrays, which start at 1, hence the bounds from 1 to count
    // inclusive.
    for (uint32_t i = 1; i <= count; i++) {
        snprintf(path, sizeof path, "$.options[%u].value", i);
        _ui_widgets_settings_str(window, path, value, sizeof value);
        snprintf(path, sizeof path, "$.options[%u].label", i);
        _ui_widgets_settings_str(window, path, label, sizeof label);
        if (!strcmp(value, row->value) && label[0]) {
            snprintf(preview, sizeof preview, "%s", label);
            break;
        }
    }
    ui_field_label(row->label);
    // The "##v" id is the same in each row; the key pushed by the renderer keeps them apart. A
    // closed list returns before ui_combo_end, which pairs only with a successful begin.
    if (!ui_combo_begin("##v", preview))
        return;
    for (uint32_t i = 1; i <= count; i++) {
        snprintf(path, sizeof path, "$.options[%u].value", i);
        _ui_widgets_settings_str(window, path, value, sizeof value);
        snprintf(path, sizeof path, "$.options[%u].label", i);
        _ui_widgets_settings_str(window, path, label, sizeof label);
        // The index tells apart options that share the same text.
        ui_id_push_int((int32_t)i);
        if (ui_combo_item(label[0] ? label : value, !strcmp(value, row->value)))
            _ui_widgets_settings_write_text(row, value);
        ui_id_pop();
    }
    ui_combo_end();
}

static void _ui_widgets_settings_number(const _ui_widgets_settings_row_t *row)
{
    double shown = _ui_widgets_settings_shown(row);
    if (!strcmp(row->control, "percent")) {
        // The setting holds a fraction while the slider works in percent: 0.25 shows as 25, and
        // moving to 40 stages 0.4. The row's min, max and step play no part here.
        double percent = shown * 100.0;
        if (ui_slider_fmt(row->label, &percent, 0.0, 100.0, "%.0f%%"))
            _ui_widgets_settings_stage(row, percent / 100.0);
    } else {
        char format[16];
        ui_settings_format(row->kind, row->step, format, sizeof format);
        bool changed;
        if (!strcmp(row->control, "slider"))
            changed = ui_slider_fmt(row->label, &shown, row->min, row->max, format);
        else {
            // Without a step, a drag field moves by 1 for integers and by 0.1 for other kinds.
            const double speed = row->step > 0.0 ? row->step : !strcmp(row->kind, "int") ? 1.0 : 0.1;
            changed = ui_drag_number(row->label, &shown, speed, format);
        }
        if (changed)
            _ui_widgets_settings_stage(row, ui_settings_snap(shown, row->min, row->max, row->step, row->ranged));
    }
    // Comes after staging, so a change made in the very frame of the release is included in what
    // gets written.
    _ui_widgets_settings_release(row);
}

static void _ui_widgets_settings_text(const _ui_widgets_settings_row_t *row)
{
    // Reloads the model's value unless this row is marked as edited. The renderer skips empty
    // keys, so an empty mark matches no row.
    if (strcmp(s_ui_settings_editing, row->key) != 0)
        snprintf(s_ui_settings_buffer, sizeof s_ui_settings_buffer, "%s", row->value);
    ui_field_label(row->label);
    if (ui_input_text("##v", s_ui_settings_buffer, sizeof s_ui_settings_buffer)) {
        _ui_widgets_settings_write_text(row, s_ui_settings_buffer);
        // Clearing the mark lets the next frame load the value from the model again, including
        // when the typed text was not accepted.
        s_ui_settings_editing[0] = '\0';
        return;
    }
    if (ui_input_edited())
        snprintf(s_ui_settings_editing, sizeof s_ui_settings_editing, "%s", row->key);
}

static void _ui_widgets_settings_render(ui_widget_t *widget, uint64_t window)
{
    (void)widget;
    _ui_widgets_settings_row_t row{};
    _ui_widgets_settings_str(window, "$.key", row.key, sizeof row.key);
    // The key names both the setting to write and the widget's id scope, so a row without one
    // draws nothing.
    if (!row.key[0])
        return;
    _ui_widgets_settings_str(window, "$.kind", row.kind, sizeof row.kind);
    _ui_widgets_settings_str(window, "$.control", row.control, sizeof row.control);
    _ui_widgets_settings_str(window, "$.label", row.label, sizeof row.label);
    _ui_widgets_settings_str(window, "$.description", row.description, sizeof row.description);
    _ui_widgets_settings_str(window, "$.value", row.value, sizeof row.value);
    _ui_widgets_settings_str(window, "$.setter", row.setter, sizeof row.setter);
    row.number = _ui_widgets_settings_num(window, "$.number");
    row.min = _ui_widgets_settings_num(window, "$.min");
    row.max = _ui_widgets_settings_num(window, "$.max");
    row.step = _ui_widgets_settings_num(window, "$.step");
    bool ranged = false;
    // Needs both a successful read and a true value; a missing flag means no range.
    row.ranged = ui_lua_bind_bool(window, "$.ranged", &ranged) && ranged;

    // Scopes the control's id by key, since a list repeats this widget and the helpers use fixed
    // ids. The pop at the end must be reached on each path from here.
    ui_id_push_str(row.key);
    if (!strcmp(row.control, "checkbox")) {
        bool on = !strcmp(row.value, "true");
        if (ui_checkbox(row.label, &on))
            config_bool_set(row.key, on);
    } else if (!strcmp(row.control, "select")) {
        _ui_widgets_settings_select(&row, window);
    } else if (!strcmp(row.control, "percent") || !strcmp(row.control, "slider") || !strcmp(row.control, "drag")) {
        _ui_widgets_settings_number(&row);
    } else if (!strcmp(row.control, "text")) {
        _ui_widgets_settings_text(&row);
    } else {
        // Unknown controls fall back to a read-only line. The longest key and value take 63 + 2 +
        // 255 = 320 characters, which fit.
        char line[384];
        snprintf(line, sizeof line, "%s: %s", row.key, row.value);
        ui_label_disabled(line);
    }
    if (row.description[0])
        ui_tooltip(row.description);
    ui_id_pop();
}

static void _ui_widgets_settings_keybind_render(ui_widget_t *widget, uint64_t window)
{
    (void)widget;
    char action[64], label[128];
    _ui_widgets_settings_str(window, "$.action", action, sizeof action);
    _ui_widgets_settings_str(window, "$.label", label, sizeof label);
    const uint32_t slot = input_action_by_id(action);
    // An action id the input system does not know leaves no slot to bind, so the row is skipped
    // before any id is pushed.
    if (slot == INPUT_NONE)
        return;
    ui_id_push_str(action);
    static const float widths[3] = {280.0f, 200.0f, 0.0f};
    if (ui_table_begin("keybind", widths, 3)) {
        ui_table_next();
        ui_label(label);
        // Sampled before the buttons are drawn, so a click on them changes the row's text from the
        // next frame.
        const bool capturing = input_rebind_active(slot);
        char binding[INPUT_TOKEN_MAX + 32];
        const char *name = input_action_binding_name(slot);
        // The name may be null; the copy turns that into an empty string, which counts as unbound.
        snprintf(binding, sizeof binding, "%s", name ? name : "");
        const bool bound = binding[0] != '\0';
        const char *text =
            capturing ? locale_get("base:ui.input.press_key") : bound ? binding : locale_get("base:ui.input.unbound");
        ui_table_next();
        if (ui_button_sized(text, 200.0f, 0.0f))
            input_rebind_begin(slot);
        ui_table_next();
        // The button call stands last, so it is drawn only for a bound action that is not waiting
        // for a key. Writing "" removes the binding.
        if (bound && !capturing && ui_button(locale_get("base:ui.input.clear")))
            input_binding_set(slot, "");
        ui_table_end();
    }
    ui_id_pop();
}

void ui_widgets_settings_register(void)
{
    // No parse step is given, because these kinds read what they need from the model while
    // rendering.
    static const ui_widget_type_t kinds[2] = {
        {"setting", nullptr, _ui_widgets_settings_render, _ui_widgets_settings_no_free},
        {"keybind", nullptr, _ui_widgets_settings_keybind_render, _ui_widgets_settings_no_free},
    };
    for (const ui_widget_type_t &kind : kinds)
        ui_widget_type_register(&kind);
}

bool ui_settings_staging_get(char *key, size_t size, double *value)
{
    // With nothing staged, the outputs are left untouched. Either output may be null when the
    // caller does not want it.
    if (!s_ui_settings_staging)
        return false;
    if (key && size)
        snprintf(key, size, "%s", s_ui_settings_stage_key);
    if (value)
        *value = s_ui_settings_stage_value;
    return true;
}

void ui_settings_state_reset(void)
{
    // Drops a staged value without writing it to the configuration.
    s_ui_settings_staging = false;
    s_ui_settings_stage_key[0] = '\0';
    s_ui_settings_stage_value = 0.0;
    s_ui_settings_editing[0] = '\0';
    s_ui_settings_buffer[0] = '\0';
}
