// Drawing layer: the log view with mouse selection and copying, the command
// line with history and completion callbacks, and the radial menu.
#include <cmath>
#include <cstring>

#include "engine/intern.h"
#include "engine/platform.h"
#include "engine/text_console.h"
#include "ui/rich_text.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_imgui.h"
#include "ui/ui_later.h"

#define _LINE_OUT 512

// ---- Log view -------------------------------------------------------------------------

static float _log_line_height(const ui_log_line_t *line, float width, bool rich)
{
    const char *text = line->text ? line->text : "";
    if (rich)
        return rich_text_wrapped_height(text, width);
    return ImGui::CalcTextSize(text, nullptr, false, width).y;
}

static void _log_measure(const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state, bool rich, float width,
                         float height)
{
    float spacing = ImGui::GetStyle().ItemSpacing.y, sum = 0.0f, one_line = ImGui::GetTextLineHeight() + spacing;
    uint64_t measured = 0;
    for (uint64_t i = 0; i < count; i++) {
        if (lines[i].fade >= 1.0f)
            continue;
        if (sum >= height) {
            state->fits = false;
            return;
        }
        sum += _log_line_height(&lines[i], width, rich) + spacing;
        measured++;
    }
    if (measured == 0) {
        if (height > one_line)
            state->fits = true;
        else if (height <= 0.0f)
            state->fits = false;
        return;
    }
    if (sum >= height) {
        // Lines that overflow by less than one line still need the scrollbar.
        state->fits = false;
        return;
    }
    if (sum < height - one_line)
        state->fits = true;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + height - sum);
}

// The selected lines' texts, markup removed from rich ones, joined by "\n".
static void _log_copy(const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state, bool rich)
{
    int64_t first = state->anchor < state->end ? state->anchor : state->end;
    int64_t last = state->anchor < state->end ? state->end : state->anchor;
    if (first < 0)
        first = 0;
    if (last > (int64_t)count - 1)
        last = (int64_t)count - 1;
    size_t size = 1;
    for (int64_t i = first; i <= last; i++)
        size += (lines[i].text ? strlen(lines[i].text) : 0) + 1;
    char *buffer = (char *)mem_alloc(size);
    if (!buffer)
        return;
    size_t at = 0;
    buffer[0] = '\0';
    for (int64_t i = first; i <= last; i++) {
        if (i > first)
            buffer[at++] = '\n';
        const char *text = lines[i].text ? lines[i].text : "";
        if (rich) {
            rich_text_strip(text, buffer + at, size - at);
            at += strlen(buffer + at);
        } else {
            size_t n = strlen(text);
            memcpy(buffer + at, text, n);
            at += n;
        }
        buffer[at] = '\0';
    }
    ui_clipboard_set(buffer);
    mem_free(buffer);
    state->copied = true;
}

void ui_log(const char *id, float w, float h, const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state,
            bool rich)
{
    ui_item_begin();
    ui_log_state_t scratch{-1, -1, false, false, false, false, false};
    if (!state)
        state = &scratch;
    if (!lines)
        count = 0;
    state->copied = false;
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoMove | (state->fits ? ImGuiWindowFlags_NoScrollbar : 0);
    if (!ImGui::BeginChild(id && id[0] ? id : "##log", ImVec2(w, h), false, flags)) {
        ImGui::EndChild();
        return;
    }
    ImVec2 avail = ImGui::GetContentRegionAvail();
    _log_measure(lines, count, state, rich, avail.x, avail.y);

    ImGuiIO &io = ImGui::GetIO();
    bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    int64_t under = -1;
    ImDrawList *list = ImGui::GetWindowDrawList();
    ImU32 text_col = ImGui::GetColorU32(ImGuiCol_Text), select_col = ImGui::GetColorU32(ImGuiCol_TextSelectedBg);
    int64_t sel_first = state->anchor < state->end ? state->anchor : state->end;
    int64_t sel_last = state->anchor < state->end ? state->end : state->anchor;
    ImGui::PushTextWrapPos(0.0f);
    for (uint64_t i = 0; i < count; i++) {
        const ui_log_line_t *line = &lines[i];
        if (line->fade >= 1.0f)
            continue;
        ImVec2 pos = ImGui::GetCursorScreenPos();
        if (state->anchor >= 0 && (int64_t)i >= sel_first && (int64_t)i <= sel_last) {
            float height = _log_line_height(line, avail.x, rich);
            list->AddRectFilled(ImVec2(pos.x - 2.0f, pos.y), ImVec2(pos.x + avail.x + 2.0f, pos.y + height),
                                select_col, 2.0f);
        }
        ImU32 col = line->colour ? ui_col32(line->colour) : text_col;
        float alpha = line->fade > 0.0f ? 1.0f - line->fade : 1.0f;
        const char *text = line->text ? line->text : "";
        if (rich) {
            // Lines scrolled out of view are only measured: laying out costs
            // less than drawing, and a long log is mostly out of view.
            const ImRect &clip = ImGui::GetCurrentWindow()->ClipRect;
            float height = pos.y > clip.Max.y ? 0.0f : rich_text_wrapped_height(text, avail.x);
            if (!text[0] || pos.y > clip.Max.y || pos.y + height < clip.Min.y)
                ImGui::Dummy(ImVec2(0.0f, pos.y > clip.Max.y ? rich_text_wrapped_height(text, avail.x) : height));
            else
                rich_text_render_wrapped(text, col, alpha);
        } else {
            if (alpha < 1.0f) {
                uint32_t a = (col >> IM_COL32_A_SHIFT) & 0xFFu;
                col = (col & ~IM_COL32_A_MASK) | ((uint32_t)std::lround((float)a * alpha) << IM_COL32_A_SHIFT);
            }
            ImGui::PushStyleColor(ImGuiCol_Text, col);
            ImGui::TextUnformatted(text);
            ImGui::PopStyleColor();
        }
        if (hovered && (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) ||
                        (state->dragging && ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(),
                                                                       ImGui::GetItemRectMax(), false))))
            under = (int64_t)i;
    }
    ImGui::PopTextWrapPos();

    if (hovered) {
        if (ImGui::IsMouseClicked(0)) {
            if (under >= 0) {
                if (!(io.KeyShift && state->anchor >= 0))
                    state->anchor = (int32_t)under;
                state->end = (int32_t)under;
                state->dragging = true;
            } else {
                state->anchor = -1;
            }
        } else if (ImGui::IsMouseDown(0) && state->dragging && under >= 0) {
            state->end = (int32_t)under;
        }
    }
    if (!ImGui::IsMouseDown(0))
        state->dragging = false;

    state->at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    if (state->scroll_to_bottom) {
        ImGui::SetScrollHereY(1.0f);
        state->scroll_to_bottom = false;
    }

    if (hovered || ImGui::IsWindowFocused()) {
        if (io.KeyCtrl && ui_imgui_key_pressed(ImGuiKey_A) && count > 0) {
            state->anchor = 0;
            state->end = (int32_t)(count - 1);
        }
        if (ui_imgui_key_pressed(ImGuiKey_Escape))
            state->anchor = -1;
        if (io.KeyCtrl && ui_imgui_key_pressed(ImGuiKey_C) && state->anchor >= 0 && count > 0)
            _log_copy(lines, count, state, rich);
    }
    ImGui::EndChild();
}

// ---- Command line ---------------------------------------------------------------------

struct _line_callbacks_t {
    ui_line_history_fn history;
    ui_line_complete_fn complete;
    void *user;
};

static int _line_callback(ImGuiInputTextCallbackData *data)
{
    const _line_callbacks_t *callbacks = (const _line_callbacks_t *)data->UserData;
    char out[_LINE_OUT];
    out[0] = '\0';
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCompletion) {
        if (callbacks->complete && callbacks->complete(callbacks->user, data->Buf, out, sizeof out)) {
            out[sizeof out - 1] = '\0';
            data->DeleteChars(0, data->BufTextLen);
            data->InsertChars(0, out);
        }
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackHistory) {
        int32_t direction = data->EventKey == ImGuiKey_UpArrow ? -1 : data->EventKey == ImGuiKey_DownArrow ? 1 : 0;
        if (direction && callbacks->history && callbacks->history(callbacks->user, direction, out, sizeof out)) {
            out[sizeof out - 1] = '\0';
            data->DeleteChars(0, data->BufTextLen);
            data->InsertChars(0, out);
            data->CursorPos = data->BufTextLen;
            data->SelectionStart = 0;
            data->SelectionEnd = data->BufTextLen;
        }
    }
    return 0;
}

bool ui_input_line(const char *id, char *buffer, uint64_t size, bool *focus, ui_line_history_fn history,
                   ui_line_complete_fn complete, void *user)
{
    if (!buffer || size == 0)
        return false;
    ui_item_begin();
    if (focus && *focus) {
        ImGui::SetKeyboardFocusHere();
        *focus = false;
    }
    _line_callbacks_t callbacks{history, complete, user};
    size_t capacity = size > (uint64_t)INT32_MAX ? (size_t)INT32_MAX : (size_t)size;
    return ImGui::InputText(id && id[0] ? id : "##line", buffer, capacity,
                            ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackCompletion |
                                ImGuiInputTextFlags_CallbackHistory,
                            _line_callback, &callbacks);
}

// ---- Radial menu ----------------------------------------------------------------------

static void _radial_centred_text(ImDrawList *list, ImVec2 at, const char *text, ImU32 col)
{
    ImVec2 size = ImGui::CalcTextSize(text);
    list->AddText(ImVec2(at.x - size.x * 0.5f, at.y - size.y * 0.5f), col, text);
}

int32_t ui_radial(const char *id, const ui_radial_entry_t *entries, int32_t count, float radius, float inner)
{
    (void)id;
    const float pi = 3.14159265358979f;
    float r = radius > 0.0f ? radius : 150.0f;
    float side = radius > 0.0f ? 2.0f * radius + 12.0f : 312.0f;
    float x0 = 0.0f, y0 = 0.0f;
    ui_reserve(side, side, &x0, &y0);
    if (count <= 0 || !entries)
        return -1;
    ImVec2 centre(x0 + r + 6.0f, y0 + r + 6.0f);
    ImVec2 pointer = ImGui::GetMousePos();
    float gx = 0.0f, gy = 0.0f;
    if (_ui_game_pointer_get(&gx, &gy))
        pointer = ImVec2(gx, gy);
    float in = inner > 0.0f ? inner : 0.0f;
    float a = 2.0f * pi / (float)count, u = -pi / 2.0f - a / 2.0f;

    float dx = pointer.x - centre.x, dy = pointer.y - centre.y;
    float distance = std::sqrt(dx * dx + dy * dy);
    int32_t selected = -1;
    if (distance >= in && distance <= r + 40.0f) {
        float turn = std::fmod(std::atan2(dy, dx) - u, 2.0f * pi);
        if (turn < 0.0f)
            turn += 2.0f * pi;
        selected = (int32_t)(turn / a) % count;
    }

    ImDrawList *list = ImGui::GetWindowDrawList();
    const ImU32 rule = IM_COL32(20, 22, 28, 220);
    list->AddCircleFilled(centre, r + 6.0f, IM_COL32(10, 12, 16, 150), 0);
    for (int32_t i = 0; i < count; i++) {
        const ui_radial_entry_t *entry = &entries[i];
        float start = u + (float)i * a, end = start + a, middle = start + a * 0.5f;
        ImU32 fill = i == selected     ? IM_COL32(90, 150, 220, 235)
                     : entry->current ? IM_COL32(70, 90, 120, 220)
                                      : IM_COL32(40, 46, 58, 210);
        list->PathLineTo(centre);
        list->PathArcTo(centre, r, start, end, 24);
        list->PathFillConvex(fill);
        list->AddLine(centre, ImVec2(centre.x + std::cos(start) * r, centre.y + std::sin(start) * r), rule, 1.5f);
        float reach = (in + r) * 0.5f;
        ImVec2 at(centre.x + std::cos(middle) * reach, centre.y + std::sin(middle) * reach);
        void *texture = nullptr;
        if (entry->item && entry->item[0])
            texture = ui_item_icon(entry->item, entry->shape, nullptr);
        if (!texture && entry->icon && entry->icon[0])
            texture = ui_texture_get(intern_get(entry->icon), nullptr);
        if (texture)
            list->AddImage((ImTextureID)texture, ImVec2(at.x - 22.0f, at.y - 22.0f),
                           ImVec2(at.x + 22.0f, at.y + 22.0f));
        else
            _radial_centred_text(list, at, entry->label ? entry->label : "",
                                 i == selected ? IM_COL32(255, 255, 255, 255) : IM_COL32(210, 214, 220, 255));
    }
    list->AddCircleFilled(centre, in, IM_COL32(14, 16, 20, 235), 0);
    list->AddCircle(centre, r, rule, 48, 2.0f);
    list->AddCircleFilled(pointer, 4.0f, IM_COL32(255, 255, 255, 230), 0);
    list->AddCircle(pointer, 5.0f, rule, 12, 1.5f);
    if (selected >= 0 && entries[selected].label && entries[selected].label[0])
        _radial_centred_text(list, centre, entries[selected].label, IM_COL32(255, 255, 255, 255));
    return selected;
}
