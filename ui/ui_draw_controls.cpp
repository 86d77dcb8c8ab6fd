// Drawing layer: labels, buttons, toggles, sliders, number and text fields,
// colour, progress, images, icon boxes and tiles, key caps. See ui_draw.h.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/graphics/input.h"
#include "engine/intern.h"
#include "ui/ui_draw.h"
#include "ui/ui_imgui.h"
#include "ui/ui_later.h"

// Wraps Dear ImGui controls for callers that hold plain strings, doubles and texture keys. A new
// control calls ui_item_begin before it submits its ImGui item; calls that go with an item already
// begun, such as tooltips and combo entries, do not. Plain sliders and drags write the caller's
// value on each change, while the number fields stage edits in ImGui's window storage and write
// once on commit. Pictures are looked up through _ui_texture, and where none is found the drawing
// falls back to blank space, a letter or a caption.
static uint32_t _ui_text_rgba(void)
{
    return ui_col32(ImGui::ColorConvertFloat4ToU32(ImGui::GetStyleColorVec4(ImGuiCol_Text)));
}

// A null or empty key gives null, which the drawing functions take as "no picture". That is how
// the empty texture key from ui_keycap_caption leads ui_keycap to draw a caption.
static void *_ui_texture(const char *key)
{
    if (!key || !key[0])
        return nullptr;
    return ui_texture_get(intern_get(key), nullptr);
}

// Callers' texts are shown as they stand, never read as a format.
static void _ui_text(const char *text, bool disabled)
{
    // The push and the pop below test the same flag. ImGui's colour stack has to be balanced, so
    // both tests must change together.
    if (disabled)
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextUnformatted(text ? text : "");
    if (disabled)
        ImGui::PopStyleColor();
}

void ui_label(const char *text)
{
    ui_item_begin();
    _ui_text(text, false);
}

void ui_label_disabled(const char *text)
{
    ui_item_begin();
    _ui_text(text, true);
}

void ui_label_wrapped(const char *text)
{
    ui_item_begin();
    // A wrap position of 0 stands for the right edge of the window's content, so the text follows
    // the window's width.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text ? text : "");
    ImGui::PopTextWrapPos();
}

void ui_label_colored(const char *text, uint32_t rgba)
{
    ui_item_begin();
    ImGui::PushStyleColor(ImGuiCol_Text, ui_col32(rgba));
    ImGui::TextUnformatted(text ? text : "");
    ImGui::PopStyleColor();
}

void ui_label_right(const char *text, bool disabled)
{
    ui_item_begin();
    float width = ImGui::CalcTextSize(text ? text : "").x;
    float avail = ImGui::GetContentRegionAvail().x;
    // Wider text is left at the cursor, so its beginning stays in view. With 200 left and text 60
    // wide the cursor moves by 140.
    if (width < avail)
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - width);
    _ui_text(text, disabled);
}

void ui_label_center(const char *text, bool disabled)
{
    ui_align_center(ImGui::CalcTextSize(text ? text : "").x);
    ui_item_begin();
    _ui_text(text, disabled);
}

void ui_label_shadow(const char *text)
{
    ui_item_begin();
    const char *shown = text ? text : "";
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImVec2 size = ImGui::CalcTextSize(shown);
    ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
    // The shadow fades with the text: at alpha 255 it gets 200, at alpha 128 it gets 128 * 200 /
    // 255 = 100.
    uint32_t alpha = (colour >> IM_COL32_A_SHIFT) & 0xFF;
    ImDrawList *list = ImGui::GetWindowDrawList();
    list->AddText(ImVec2(pos.x + 1.0f, pos.y + 1.0f), IM_COL32(0, 0, 0, alpha * 200 / 255), shown);
    list->AddText(pos, colour, shown);
    // Text added to the draw list takes no room in the layout, so the dummy moves the cursor on
    // and gives a following ui_tooltip an item to test.
    ImGui::Dummy(size);
}

void ui_rich_text(const char *text)
{
    ui_item_begin();
    rich_text_render(text ? text : "", ui_col32(_ui_text_rgba()));
}

void ui_field_label(const char *text)
{
    ui_item_begin();
    ImGui::TextUnformatted(text ? text : "");
    ui_width(0.0f);
}

// Tests the item submitted last, so it must come directly after the control it explains.
// SetTooltip takes a format, and passing the text through "%s" keeps a percent sign in it from
// being read as one.
void ui_tooltip(const char *text)
{
    if (text && text[0] && ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", text);
}

// Starts from the style's padding and replaces each axis for which the theme has a size, so a
// theme may set just one. Leaves one style variable pushed, which ui_button_padding_pop must take
// off.
void ui_button_padding_push(void)
{
    ImVec2 padding = ImGui::GetStyle().FramePadding;
    double value = 0.0;
    if (ui_theme_size_get("button_padding_x", &value))
        padding.x = (float)value;
    if (ui_theme_size_get("button_padding_y", &value))
        padding.y = (float)value;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
}

void ui_button_padding_pop(void)
{
    ImGui::PopStyleVar();
}

bool ui_button(const char *label)
{
    // A size of 0 makes ImGui fit the button to its label and the pushed padding.
    return ui_button_sized(label, 0.0f, 0.0f);
}

bool ui_button_sized(const char *label, float w, float h)
{
    ui_item_begin();
    ui_button_padding_push();
    bool clicked = ImGui::Button(label ? label : "?", ImVec2(w, h));
    ui_button_padding_pop();
    return clicked;
}

bool ui_checkbox(const char *label, bool *value)
{
    ui_item_begin();
    // ImGui edits a copy, so a null value shows an unticked box; a click on it still returns true,
    // with nothing stored.
    bool shown = value ? *value : false;
    if (!ImGui::Checkbox(label ? label : "##cb", &shown))
        return false;
    if (value)
        *value = shown;
    return true;
}

bool ui_selectable(const char *label, bool selected, float w, float h)
{
    ui_item_begin();
    return ImGui::Selectable(label ? label : "##sel", selected, 0, ImVec2(w, h));
}

// ui_combo_end may be called only after this returned true, because only then has ImGui opened the
// popup.
bool ui_combo_begin(const char *label, const char *preview)
{
    ui_item_begin();
    return ImGui::BeginCombo(label ? label : "##combo", preview ? preview : "");
}

bool ui_combo_item(const char *label, bool selected)
{
    return ImGui::Selectable(label ? label : "?", selected);
}

void ui_combo_end(void)
{
    ImGui::EndCombo();
}

// ImGui reads the result as a printf format for one floating-point value, so a caller's format
// must fit that.
static const char *_ui_format_or_default(const char *format)
{
    return format && format[0] ? format : "%.3f";
}

bool ui_slider_fmt(const char *label, double *value, double min, double max, const char *format)
{
    ui_item_begin();
    // ImGui's slider works on a float. The caller's double is written back only on a change, so an
    // untouched value keeps its full precision.
    float shown = value ? (float)*value : 0.0f;
    if (!ImGui::SliderFloat(label ? label : "##sl", &shown, (float)min, (float)max, _ui_format_or_default(format)))
        return false;
    if (value)
        *value = shown;
    return true;
}

bool ui_slider(const char *label, double *value, double min, double max)
{
    return ui_slider_fmt(label, value, min, max, nullptr);
}

bool ui_drag_number(const char *label, double *value, double speed, const char *format)
{
    ui_item_begin();
    float shown = value ? (float)*value : 0.0f;
    // Bounds of 0 and 0 tell ImGui not to clamp. A speed of zero or less becomes 0.1 per pixel of
    // mouse travel.
    if (!ImGui::DragFloat(label ? label : "##dr", &shown, speed > 0.0 ? (float)speed : 0.1f, 0.0f, 0.0f,
                          _ui_format_or_default(format)))
        return false;
    if (value)
        *value = shown;
    return true;
}

// Asks about the item submitted last, so it must follow the slider directly. It is true for the
// one frame in which an edit ends, so a caller can act once and not at each step of a drag.
bool ui_slider_released(void)
{
    return ImGui::IsItemDeactivatedAfterEdit();
}

// Unlike ui_slider_released this is true in each frame in which the last item changed, for
// instance while text is being typed.
bool ui_input_edited(void)
{
    return ImGui::IsItemEdited();
}

// 2 gives "%.2f"; a negative count gives "%g", which drops trailing zeros. With the cap at 9 the
// longest result needs 5 bytes with its terminator and fits into out.
static void _ui_number_format(int32_t decimals, char out[8])
{
    if (decimals < 0)
        snprintf(out, 8, "%s", "%g");
    else
        snprintf(out, 8, "%%.%df", decimals > 9 ? 9 : (int)decimals);
}

// A number field whose edits are staged in the window's state storage (as
// two floats, which keep a double's value to about 48 bits) until it loses
// focus, so the caller's value changes once, on commit. Shows the staged
// value while an edit is under way, else shown.
static bool _ui_number_field(const char *id, double shown, const char *format, double *committed)
{
    ImGuiStorage *storage = ImGui::GetStateStorage();
    ImGui::PushID(id);
    // The keys are hashed under id, so fields in one window keep separate staged values. The pop
    // comes before InputDouble so that its own id is not nested.
    ImGuiID editing_key = ImGui::GetID("##editing"), hi_key = ImGui::GetID("##hi"), lo_key = ImGui::GetID("##lo");
    ImGui::PopID();
    bool editing = storage->GetBool(editing_key, false);
    double value = editing ? (double)storage->GetFloat(hi_key) + (double)storage->GetFloat(lo_key) : shown;
    if (ImGui::InputDouble(id, &value, 0.0, 0.0, format, ImGuiInputTextFlags_AutoSelectAll)) {
        // hi is the rounded value and lo what the rounding lost: 16777217 is kept as 16777216 and
        // 1, though one float could not hold it.
        float hi = (float)value;
        storage->SetFloat(hi_key, hi);
        storage->SetFloat(lo_key, (float)(value - (double)hi));
        storage->SetBool(editing_key, true);
        editing = true;
    }
    bool done = ImGui::IsItemDeactivatedAfterEdit();
    // Staging ends whenever the field is not active, so the next frame shows the caller's value
    // again. The local flag editing is left as it was, since the commit below still needs it.
    if (done || !ImGui::IsItemActive())
        storage->SetBool(editing_key, false);
    // Focus is often lost in a frame without a new change, so the value comes from what an earlier
    // frame staged.
    if (done && editing) {
        *committed = (double)storage->GetFloat(hi_key) + (double)storage->GetFloat(lo_key);
        return true;
    }
    if (done) {
        *committed = value;
        return true;
    }
    return false;
}

bool ui_input_number(const char *label, double *value, int32_t decimals)
{
    ui_item_begin();
    char format[8];
    _ui_number_format(decimals, format);
    ImGui::PushID(label ? label : "##num");
    double result = 0.0;
    bool committed = _ui_number_field(label ? label : "##num", value ? *value : 0.0, format, &result);
    ImGui::PopID();
    // With 0 decimals a fraction can still be typed, so the result is rounded to match what the
    // field displays: 2.6 is stored as 3.
    if (!committed || !value)
        return false;
    *value = decimals == 0 ? std::round(result) : result;
    return true;
}

// Puts a slider and a number field in one row for the same value. The caller's value changes once,
// when the slider is let go or the number is committed.
bool ui_slider_number(const char *label, double *value, double min, double max, int32_t decimals)
{
    ui_item_begin();
    if (!value)
        return false;
    const char *id = label ? label : "##sn";
    ImGui::PushID(id);
    ImGuiStorage *storage = ImGui::GetStateStorage();
    ImGuiID staging_key = ImGui::GetID("##staging"), staged_key = ImGui::GetID("##staged");
    bool staging = storage->GetBool(staging_key, false);
    float shown = staging ? storage->GetFloat(staged_key) : (float)*value;
    char format[8];
    _ui_number_format(decimals, format);
    const ImGuiStyle &style = ImGui::GetStyle();
    // ImGui treats text from "##" on as id only. For "Volume##a" just "Volume" is measured and
    // drawn; for "##a" part_end equals label and the row gets no label part.
    const char *part_end = label ? strstr(label, "##") : nullptr;
    if (label && !part_end)
        part_end = label + strlen(label);
    float part_width = 0.0f;
    if (label && part_end > label)
        part_width = ImGui::CalcTextSize(label, part_end).x + style.ItemInnerSpacing.x;
    float total = 0.0f;
    // The requested width is meant for the whole row, so it is taken here and shared among the
    // parts. Without a positive one the row fills the space left.
    if (!ui_imgui_next_width_take(&total) || !(total > 0.0f))
        total = ImGui::GetContentRegionAvail().x;
    // A row of 300 with a label part of 60 and a spacing of 8 leaves 300 - 80 - 60 - 8 = 152.
    // Under 40 the minimum wins and the row grows wider than asked.
    float slider_width = total - 80.0f - part_width - style.ItemSpacing.x;
    if (slider_width < 40.0f)
        slider_width = 40.0f;

    bool commit = false;
    double result = *value;
    ImGui::SetNextItemWidth(slider_width);
    if (ImGui::SliderFloat("##slider", &shown, (float)min, (float)max, format)) {
        storage->SetFloat(staged_key, shown);
        storage->SetBool(staging_key, true);
        staging = true;
    }
    // Must be asked before the number field is submitted, as both tests refer to the last item.
    if (ImGui::IsItemDeactivatedAfterEdit()) {
        result = storage->GetFloat(staged_key);
        commit = true;
        staging = false;
        storage->SetBool(staging_key, false);
    } else if (!ImGui::IsItemActive()) {
        staging = false;
        storage->SetBool(staging_key, false);
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(80.0f);
    double typed = 0.0;
    // During a drag the field is given the staged value, so it follows the slider although *value
    // has not changed yet.
    if (_ui_number_field("##number", staging ? (double)storage->GetFloat(staged_key) : *value, format, &typed)) {
        result = typed;
        commit = true;
    }
    if (part_width > 0.0f) {
        ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
        ImGui::TextUnformatted(label, part_end);
    }
    ImGui::PopID();
    if (!commit)
        return false;
    *value = decimals == 0 ? std::round(result) : result;
    return true;
}

// ImGui writes to buffer while the user types, but the result is true only in the frame where an
// edit ends. The size counts the terminator.
static bool _ui_text_field(const char *label, const char *hint, char *buffer, uint64_t size, ImGuiInputTextFlags flags)
{
    ui_item_begin();
    if (!buffer || size == 0)
        return false;
    if (hint)
        ImGui::InputTextWithHint(label, hint, buffer, (size_t)size, flags);
    else
        ImGui::InputText(label, buffer, (size_t)size, flags);
    return ImGui::IsItemDeactivatedAfterEdit();
}

bool ui_input_text(const char *label, char *buffer, uint64_t size)
{
    return _ui_text_field(label ? label : "##in", nullptr, buffer, size, 0);
}

bool ui_input_text_hint(const char *label, const char *hint, char *buffer, uint64_t size)
{
    return _ui_text_field(label ? label : "##in", hint ? hint : "", buffer, size, 0);
}

bool ui_input_secret(const char *label, char *buffer, uint64_t size)
{
    // The flag affects how the field is displayed; buffer holds the characters as typed.
    return _ui_text_field(label ? label : "##pw", nullptr, buffer, size, ImGuiInputTextFlags_Password);
}

bool ui_color_picker(const char *label, uint8_t rgba[4])
{
    ui_item_begin();
    if (!rgba)
        return false;
    float channels[4];
    for (int i = 0; i < 4; i++)
        channels[i] = rgba[i] / 255.0f;
    if (!ImGui::ColorEdit4(label ? label : "##col", channels))
        return false;
    for (int i = 0; i < 4; i++) {
        // Clamping keeps the cast within a byte, and adding 0.5 rounds to the nearest: 0.5 becomes
        // 128, and a channel loaded from 200 goes back to 200.
        float c = channels[i] < 0.0f ? 0.0f : channels[i] > 1.0f ? 1.0f : channels[i];
        rgba[i] = (uint8_t)(c * 255.0f + 0.5f);
    }
    return true;
}

void ui_progress(float fraction, const char *overlay, float w, float h)
{
    ui_item_begin();
    // The first comparison also fails for NaN, so a fraction from 0 / 0 is drawn as an empty bar.
    float f = fraction > 0.0f ? (fraction < 1.0f ? fraction : 1.0f) : 0.0f;
    // A width of -FLT_MIN stretches the bar to the right edge, where 0 would give ImGui's default
    // item width. For a null overlay ImGui writes the percentage itself.
    ImGui::ProgressBar(f, ImVec2(w > 0.0f ? w : -FLT_MIN, h > 0.0f ? h : ImGui::GetFrameHeight()), overlay);
}

bool ui_image(const char *key, float w, float h)
{
    ui_item_begin();
    ImVec2 size(w > 0.0f ? w : 32.0f, h > 0.0f ? h : 32.0f);
    void *texture = _ui_texture(key);
    // The room is taken even without a texture, so the layout stays the same; false lets the
    // caller react.
    if (!texture) {
        ImGui::Dummy(size);
        return false;
    }
    ImGui::Image((ImTextureID)texture, size, ImVec2(0, 0), ImVec2(1, 1));
    return true;
}

static void _ui_letter_centred(ImDrawList *list, ImVec2 p0, ImVec2 p1, const char *fallback, ImU32 colour)
{
    // One byte is taken, which suits names that begin with an ASCII character; null or empty gives
    // "?".
    char letter[2] = {fallback && fallback[0] ? fallback[0] : '?', 0};
    ImVec2 size = ImGui::CalcTextSize(letter);
    list->AddText(ImVec2((p0.x + p1.x - size.x) * 0.5f, (p0.y + p1.y - size.y) * 0.5f), colour, letter);
}

void ui_icon_box(const char *key, const char *fallback, float w, float h)
{
    ui_item_begin();
    // The corner is read before Dummy moves the cursor on. What follows goes to the draw list and
    // leaves the layout alone.
    ImVec2 p0 = ImGui::GetCursorScreenPos();
    ImVec2 size(w > 0.0f ? w : 32.0f, h > 0.0f ? h : 32.0f);
    ImVec2 p1(p0.x + size.x, p0.y + size.y);
    ImGui::Dummy(size);
    ImDrawList *list = ImGui::GetWindowDrawList();
    void *texture = _ui_texture(key);
    if (texture) {
        list->AddImageRounded((ImTextureID)texture, p0, p1, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 4.0f);
        return;
    }
    list->AddRectFilled(p0, p1, ImGui::GetColorU32(ImGuiCol_FrameBg), 4.0f);
    list->AddRect(p0, p1, ImGui::GetColorU32(ImGuiCol_Border), 4.0f, 0, 1.0f);
    _ui_letter_centred(list, p0, p1, fallback, ImGui::GetColorU32(ImGuiCol_TextDisabled));
}

// Paints back to front: background, picture or letter, badge, progress shade, border. An item icon
// takes the main place and turns the key's texture into a corner badge; without one the texture
// fills the tile.
void ui_icon_tile(const char *key, const char *item, const char *fallback, float size, float progress, bool selected)
{
    ui_item_begin();
    float s = size > 0.0f ? size : 28.0f;
    ImVec2 p0 = ImGui::GetCursorScreenPos();
    ImVec2 p1(p0.x + s, p0.y + s);
    ImGui::Dummy(ImVec2(s, s));
    ImDrawList *list = ImGui::GetWindowDrawList();
    list->AddRectFilled(p0, p1, selected ? IM_COL32(10, 12, 16, 170) : IM_COL32(10, 12, 16, 110), 4.0f);
    ImU32 tint = IM_COL32(255, 255, 255, selected ? 235 : 130);
    void *texture = _ui_texture(key);
    uint32_t item_tint = 0xFFFFFF;
    void *icon = item && item[0] ? ui_item_icon(item, 0, &item_tint) : nullptr;
    if (icon) {
        float inset = 0.08f * s;
        ImU32 icon_colour = ui_tint_col32(item_tint);
        // The icon keeps its tint but gets alpha 130, the same as the badge's, so both are dimmed
        // alike when not selected.
        if (!selected)
            icon_colour = (icon_colour & ~IM_COL32_A_MASK) | ((ImU32)130 << IM_COL32_A_SHIFT);
        list->AddImage((ImTextureID)icon, ImVec2(p0.x + inset, p0.y + inset), ImVec2(p1.x - inset, p1.y - inset),
                       ImVec2(0, 0), ImVec2(1, 1), icon_colour);
        if (texture) {
            // On a tile of 50 the badge starts at 26 and covers the 24 pixels to the lower right
            // corner.
            ImVec2 badge(p0.x + 0.52f * s, p0.y + 0.52f * s);
            list->AddRectFilled(badge, p1, IM_COL32(10, 12, 16, 200), 3.0f);
            list->AddImage((ImTextureID)texture, badge, p1, ImVec2(0, 0), ImVec2(1, 1), tint);
        }
    } else if (texture) {
        list->AddImage((ImTextureID)texture, p0, p1, ImVec2(0, 0), ImVec2(1, 1), tint);
    } else {
        _ui_letter_centred(list, p0, p1, fallback, tint);
    }
    if (progress > 0.0f) {
        // The shade rises from the bottom edge: progress 0.25 on a tile of 28 darkens the lowest 7
        // pixels, and 1 or more darkens all of it.
        float shade = (progress < 1.0f ? progress : 1.0f) * s;
        list->AddRectFilled(ImVec2(p0.x, p1.y - shade), p1, IM_COL32(0, 0, 0, 150), 4.0f);
    }
    if (selected)
        list->AddRect(p0, p1, IM_COL32(230, 235, 245, 220), 4.0f, 0, 1.5f);
    else
        list->AddRect(p0, p1, IM_COL32(70, 76, 88, 160), 4.0f, 0, 1.0f);
}

static bool _ui_prefix(const char *text, const char *prefix)
{
    // strncmp stops at the terminator, so a text shorter than the prefix counts as different.
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Either output may be null or of size 0 and is then skipped. The texture key is emptied first, so
// it stays empty for bindings without a picture.
void ui_keycap_caption(const char *binding, char *caption, size_t caption_size, char *texture_key,
                       size_t texture_key_size)
{
    const char *text = binding ? binding : "";
    if (texture_key && texture_key_size)
        texture_key[0] = 0;
    if (texture_key && texture_key_size && (_ui_prefix(text, "Mouse ") || _ui_prefix(text, "Wheel "))) {
        char key[96];
        // "Mouse 1" becomes "base:textures/ui/input/mouse_1" after the loop below.
        snprintf(key, sizeof key, "base:textures/ui/input/%s", text);
        for (char *c = key; *c; c++) {
            if (*c == ' ')
                *c = '_';
            else if (*c >= 'A' && *c <= 'Z')
                *c = (char)(*c - 'A' + 'a');
        }
        snprintf(texture_key, texture_key_size, "%s", key);
    }
    if (!caption || !caption_size)
        return;
    if (!text[0]) {
        snprintf(caption, caption_size, "%s", "?");
        return;
    }
    bool ctrl = false, shift = false;
    // Takes off modifiers in whatever order they come; "Ctrl+Shift+A" leaves "A" with both flags
    // set.
    for (;;) {
        if (_ui_prefix(text, "Ctrl+"))
            ctrl = true, text += 5;
        else if (_ui_prefix(text, "Shift+"))
            shift = true, text += 6;
        else
            break;
    }
    // "Left Shift" becomes "Shift". The space in the prefix keeps a key called just "Left" whole.
    if (_ui_prefix(text, "Left "))
        text += 5;
    else if (_ui_prefix(text, "Right "))
        text += 6;
    char rest[24];
    snprintf(rest, sizeof rest, "%s", text);
    // For a single letter the case shows the shift state: "A" becomes "a", "Shift+A" becomes "A"
    // and "Ctrl+A" becomes "^a".
    if (rest[0] >= 'A' && rest[0] <= 'Z' && rest[1] == 0 && !shift)
        rest[0] = (char)(rest[0] - 'A' + 'a');
    if (ctrl) {
        char with[32];
        snprintf(with, sizeof with, "^%s", rest);
        snprintf(caption, caption_size, "%s", with);
    } else {
        snprintf(caption, caption_size, "%s", rest);
    }
}

void ui_keycap(const char *action_id, float height)
{
    ui_item_begin();
    float h = height > 0.0f ? height : 20.0f;
    uint32_t slot = input_action_by_id(action_id);
    const char *binding = slot == INPUT_NONE ? "" : input_action_binding_name(slot);
    char caption[32], key[96];
    // Both results are needed, since a key may be set and still find no texture, in which case the
    // caption is drawn.
    ui_keycap_caption(binding, caption, sizeof caption, key, sizeof key);
    ImDrawList *list = ImGui::GetWindowDrawList();
    ImVec2 p0 = ImGui::GetCursorScreenPos();
    void *texture = _ui_texture(key);
    if (texture) {
        ImGui::Dummy(ImVec2(h, h));
        list->AddImage((ImTextureID)texture, p0, ImVec2(p0.x + h, p0.y + h), ImVec2(0, 0), ImVec2(1, 1),
                       IM_COL32(255, 255, 255, 220));
        return;
    }
    ImVec2 text_size = ImGui::CalcTextSize(caption);
    // The padding is a quarter of the height on each side. At height 20 a caption 30 wide gives
    // 40; one 6 wide gives 16 and is raised to 20, a square cap.
    float width = h / 2.0f + text_size.x;
    if (width < h)
        width = h;
    ImGui::Dummy(ImVec2(width, h));
    ImVec2 p1(p0.x + width, p0.y + h);
    ImU32 border = ImGui::GetColorU32(ImGuiCol_Border);
    list->AddRectFilled(p0, p1, ImGui::GetColorU32(ImGuiCol_FrameBg), 4.0f);
    list->AddRect(p0, p1, border, 4.0f, 0, 1.0f);
    // This line above the lower border looks like the key's front edge; the caption is moved up by
    // 1 to suit the smaller face.
    list->AddLine(ImVec2(p0.x + 3.0f, p1.y - 2.0f), ImVec2(p1.x - 3.0f, p1.y - 2.0f), border, 1.5f);
    list->AddText(ImVec2(p0.x + (width - text_size.x) * 0.5f, p0.y + (h - text_size.y) * 0.5f - 1.0f),
                  ImGui::GetColorU32(ImGuiCol_Text), caption);
}
