// Item tooltips: the panel that describes an item under the mouse (preview,
// name with statuses, description, material properties, mass and a note),
// and the note a slot builds from its stack. Main thread, inside the UI frame.
#include "ui/ui_item_tooltip.h"

#include <imgui.h>

#include <cstdio>
#include <cstring>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/display_names.h"
#include "content/items.h"
#include "engine/locale.h"
#include "render/world/renderer_views.h"
#include "ui/ui_draw.h"
#include "ui/ui_slot.h"
#include "ui/ui_theme.h"

// Turns an item id into tooltip content by following it to its item definition, then to its
// material's block definition, whose ten properties are copied into an array that runs parallel to
// a table of labels and units. One filter decides which properties appear, both in the text lines
// of ui_item_tooltip_lines and in the drawn panel. The public tooltip calls lead to one drawing
// function, which acts only while the last submitted ImGui item is hovered, so they belong right
// after that item. For a slot, ui_item_tooltip_desc first builds a note from its state and then
// passes it to that function.
struct _ui_item_tooltip_prop_t {
    const char *label;
    const char *unit; // null: the value alone
};

// The order must match the array filled by _ui_item_tooltip_values, and the two index constants
// below must follow any row that moves.
static const _ui_item_tooltip_prop_t k_ui_item_tooltip_props[] = {
    {"base:ui.items.props.density", "kg/m3"},      {"base:ui.items.props.hardness", nullptr},
    {"base:ui.items.props.strength", "Pa"},        {"base:ui.items.props.luminosity", nullptr},
    {"base:ui.items.props.radioactivity", "Bq/kg"}, {"base:ui.items.props.magnetism", nullptr},
    {"base:ui.items.props.fertility", nullptr},    {"base:ui.items.props.melting_point", "K"},
    {"base:ui.items.props.boiling_point", "K"},    {"base:ui.items.props.pollution_multiplier", nullptr},
};
#define _UI_ITEM_TOOLTIP_LUMINOSITY 3
#define _UI_ITEM_TOOLTIP_POLLUTION 9

// Gives null at the first missing link: no definition, no material, or no block for that material.
// Callers then leave out the property rows.
static const block_def_t *_ui_item_tooltip_block(const item_def_t *def)
{
    const char *material = def ? items_def_material(def) : nullptr;
    return material ? blocks_def_get(material) : nullptr;
}

static void _ui_item_tooltip_values(const block_def_t *b, double out[10])
{
    out[0] = b->props.density;
    out[1] = b->props.hardness;
    out[2] = b->props.strength;
    out[3] = b->props.luminosity_intensity;
    out[4] = b->props.radioactivity;
    out[5] = b->props.magnetism;
    out[6] = b->fertility;
    out[7] = b->melting_point;
    out[8] = b->boiling_point;
    out[9] = b->pollution_multiplier;
}

// A multiplier has no effect at 1, so pollution shows at any other value, 0 included; the other
// properties show only above zero.
static bool _ui_item_tooltip_shown(uint32_t i, double value)
{
    return i == _UI_ITEM_TOOLTIP_POLLUTION ? value != 1.0 : value > 0.0;
}

// Writes at most max lines, cuts each to 95 characters plus the terminator, and returns how many
// were written. It needs no hovered item and draws nothing.
uint32_t ui_item_tooltip_lines(const char *item, uint32_t count, char lines[][96], uint32_t max)
{
    const item_def_t *def = item ? items_def_get(item) : nullptr;
    const block_def_t *block = _ui_item_tooltip_block(def);
    uint32_t n = 0;
    if (block) {
        double values[10];
        _ui_item_tooltip_values(block, values);
        for (uint32_t i = 0; i < 10 && n < max; i++) {
            if (!_ui_item_tooltip_shown(i, values[i]))
                continue;
            const _ui_item_tooltip_prop_t &p = k_ui_item_tooltip_props[i];
            char value[48];
            if (p.unit)
                snprintf(value, sizeof value, "%g %s", values[i], p.unit);
            else
                snprintf(value, sizeof value, "%g", values[i]);
            snprintf(lines[n++], 96, "%s: %s", locale_get(p.label), value);
        }
    }
    if (def && items_def_material(def) && n < max) {
        // A count of 0 is taken as one item, so callers without a stack still get a unit mass.
        const double mass = items_def_unit_mass(def) * (count ? count : 1);
        if (mass > 0) {
            const char *label = locale_get("base:ui.items.props.mass");
            // Below one kilogram the mass is shown in grams: 0.25 becomes 250 g, while 2 becomes
            // 2.00 kg.
            if (mass < 1.0)
                snprintf(lines[n++], 96, "%s: %.0f g", label, mass * 1000.0);
            else
                snprintf(lines[n++], 96, "%s: %.2f kg", label, mass);
        }
    }
    return n;
}

static void _ui_item_tooltip_draw(const char *item, const status_list_t *statuses, const char *note, uint32_t count)
{
    if (!item || !item[0] || !ImGui::IsItemHovered())
        return;
    // An id without a definition still gets a preview and a title; the parts that need the
    // definition are skipped.
    const item_def_t *def = items_def_get(item);
    ImGui::BeginTooltip();
    const float p = (float)ui_theme_size("slot_preview", 72.0);
    uint32_t tint = 0xFFFFFF;
    if (void *icon = ui_item_icon(item, 0, &tint)) {
        ImGui::Image((ImTextureID)icon, ImVec2(p, p), ImVec2(0, 0), ImVec2(1, 1),
                     ImGui::ColorConvertU32ToFloat4(ui_tint_col32(tint)));
    } else {
        // The position is read before Dummy, which reserves the square and moves the cursor on;
        // the outline takes the icon's place at the same size.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(p, p));
        ImGui::GetWindowDrawList()->AddRect(at, ImVec2(at.x + p, at.y + p), IM_COL32(150, 150, 150, 120), 4.0f);
    }
    char title[128];
    names_item_status(def, item, statuses, title, sizeof title);
    ui_font_push("bold", 0.0f);
    ImGui::TextUnformatted(title);
    ui_font_pop();
    // Measured after the bold font is popped, so the width follows the surrounding font: at 13
    // pixels it is 286.
    const float wrap = 22.0f * ImGui::GetFontSize();
    if (def && def->description) {
        const char *text = locale_get(def->description);
        if (text && text[0]) {
            // ImGui takes the wrap position as an x within the window, not a width, hence the
            // cursor's x is added.
            ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
            ImGui::TextUnformatted(text);
            ImGui::PopTextWrapPos();
        }
    }
    const block_def_t *block = _ui_item_tooltip_block(def);
    if (block) {
        double values[10];
        _ui_item_tooltip_values(block, values);
        // A first pass over the filter keeps the separator from appearing with no row below it.
        bool any = false;
        for (uint32_t i = 0; i < 10; i++)
            any |= _ui_item_tooltip_shown(i, values[i]);
        if (any)
            ImGui::Separator();
        for (uint32_t i = 0; i < 10; i++) {
            if (!_ui_item_tooltip_shown(i, values[i]))
                continue;
            const _ui_item_tooltip_prop_t &prop = k_ui_item_tooltip_props[i];
            char value[48];
            if (prop.unit)
                snprintf(value, sizeof value, "%g %s", values[i], prop.unit);
            else
                snprintf(value, sizeof value, "%g", values[i]);
            ImGui::Text("%s: %s", locale_get(prop.label), value);
            const uint16_t light = block->props.luminosity_color;
            // Bit 0x1000 must be set for the swatch to appear. The lower twelve bits hold red,
            // green and blue, four bits each from the lowest, so 0x10F0 gives full green.
            if (i == _UI_ITEM_TOOLTIP_LUMINOSITY && (light & 0x1000)) {
                ImGui::SameLine();
                const ImVec4 colour((light & 0xF) / 15.0f, ((light >> 4) & 0xF) / 15.0f, ((light >> 8) & 0xF) / 15.0f,
                                    1.0f);
                ImGui::ColorButton("##lumcol", colour,
                                   ImGuiColorEditFlags_NoPicker | ImGuiColorEditFlags_NoTooltip |
                                       ImGuiColorEditFlags_NoDragDrop,
                                   ImVec2(14, 14));
            }
        }
    }
    if (def && items_def_material(def)) {
        const double mass = items_def_unit_mass(def) * (count ? count : 1);
        const char *label = locale_get("base:ui.items.props.mass");
        if (mass > 0 && mass < 1.0)
            ImGui::Text("%s: %.0f g", label, mass * 1000.0);
        else if (mass >= 1.0)
            ImGui::Text("%s: %.2f kg", label, mass);
    }
    if (note && note[0]) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
        ImGui::TextUnformatted(note);
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
    }
    ImGui::EndTooltip();
}

void ui_item_tooltip(const char *item)
{
    _ui_item_tooltip_draw(item, nullptr, nullptr, 0);
}

void ui_item_tooltip_note(const char *item, const char *note)
{
    _ui_item_tooltip_draw(item, nullptr, note, 0);
}

// Joins the parts that apply with newlines and returns the text's length without the terminator.
// Text that does not fit is cut.
size_t ui_item_tooltip_note_build(const ui_slot_desc_t *slot, float ambient_k, char *out, size_t size)
{
    if (!out || size == 0)
        return 0;
    // Set before the checks below, so a slot without an item leaves an empty string rather than
    // old contents.
    out[0] = 0;
    if (!slot || !slot->item || !slot->item[0])
        return 0;
    size_t n = 0;
    // Empty text adds nothing, not even a newline, so parts that do not apply leave no blank line.
    auto add = [&](const char *text) {
        if (!text[0] || n + 1 >= size)
            return;
        const int w = snprintf(out + n, size - n, "%s%s", n ? "\n" : "", text);
        // snprintf returns the length it wanted, not what it wrote, so n is held at size - 1. With
        // size 10 and n 6, adding "abcdef" wants 7 more and n becomes 9.
        n = w < 0 ? n : (n + (size_t)w < size ? n + (size_t)w : size - 1);
    };
    char line[192];
    // Exactly 0 counts as no temperature of its own, and the ambient one is used instead, turned
    // from kelvin to Celsius: 293.15 shows as 20.
    if (slot->temperature != 0.0f) {
        // The literal is split before the C because a hex escape takes in every hex digit after
        // it, and C is one.
        snprintf(line, sizeof line, "%.0f \xC2\xB0" "C", slot->temperature);
        add(line);
    } else if (ambient_k > 0.0f) {
        snprintf(line, sizeof line, "%.0f \xC2\xB0" "C", ambient_k - 273.15);
        add(line);
    }
    const item_def_t *def = items_def_get(slot->item);
    const char *material = def ? items_def_material(def) : nullptr;
    char statuses[160];
    names_status_lines(&slot->statuses, material ? blocks_id_get(material) : 0, statuses, sizeof statuses);
    add(statuses);
    if (slot->content && slot->content[0]) {
        char name[128];
        names_item(items_def_get(slot->content), slot->content, name, sizeof name);
        int w = snprintf(line, sizeof line, "%s: %s", locale_get("base:tooltip.contains"), name);
        const uint16_t capacity = def ? def->components.container_layers : 0;
        // The first snprintf must have fitted before writing at line + w, or that offset would lie
        // past the buffer. The fill is added only when both numbers are nonzero.
        if (w > 0 && (size_t)w < sizeof line && slot->content_layers && capacity)
            snprintf(line + w, sizeof line - w, " %u/%u", slot->content_layers, capacity);
        add(line);
    }
    if (def && def->components.uses > 1) {
        // A uses_left of 0 is read as unused: with 50 uses it shows 50 / 50. Items with a single
        // use get no line.
        const unsigned left = slot->uses_left ? slot->uses_left : def->components.uses;
        snprintf(line, sizeof line, "%s: %u / %u", locale_get("base:tooltip.uses"), left, def->components.uses);
        add(line);
    }
    return n;
}

void ui_item_tooltip_desc(const ui_slot_desc_t *slot)
{
    // Checked here as well as in the drawing, so that the note is built only for the hovered slot.
    if (!slot || !slot->item || !slot->item[0] || !ImGui::IsItemHovered())
        return;
    char note[256];
    ui_item_tooltip_note_build(slot, renderer_player_ambient_k(), note, sizeof note);
    // The stack size sets the mass shown, with count standing in when stack is 0.
    _ui_item_tooltip_draw(slot->item, &slot->statuses, note, slot->stack ? slot->stack : slot->count);
}
