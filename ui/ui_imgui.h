// Dear ImGui as the drawing layer needs it, over the packaged 1.86. This is the
// only file that knows which Dear ImGui the client builds against: a child
// area with forced padding or sizing to its content, a separator with a text
// and key state all go through here, so a newer Dear ImGui changes this file
// alone.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>

#if IMGUI_VERSION_NUM != 18600
#error "the drawing layer adapts Dear ImGui 1.86; review this file for another version"
#endif

enum : uint32_t {
    UI_CHILD_PADDED = 1u << 0, // window padding also without a border
    UI_CHILD_FIT_X = 1u << 1,  // as wide as its content of the last frame
    UI_CHILD_FIT_Y = 1u << 2,  // as high as its content of the last frame
};

// 1.86 has neither child flags nor sizing a child to its content: padding is
// a window flag, and a fitted axis takes the content size measured at the
// last end of the same child (the available room in its first frame).
inline bool ui_imgui_child_begin(const char *id, ImVec2 size, uint32_t child_flags, ImGuiWindowFlags flags);
inline void ui_imgui_child_end(void);
// 1.86 has no separator with a text: the text, then a rule to the right edge.
inline void ui_imgui_separator_text(const char *text);
// Keys are read through io.KeysDown and the backend's key map.
inline bool ui_imgui_key_down(ImGuiKey key)
{
    int index = ImGui::GetIO().KeyMap[key];
    return index >= 0 && index < (int)IM_ARRAYSIZE(ImGui::GetIO().KeysDown) && ImGui::GetIO().KeysDown[index];
}
inline bool ui_imgui_key_pressed(ImGuiKey key)
{
    int index = ImGui::GetIO().KeyMap[key];
    return index >= 0 && ImGui::IsKeyPressed(index);
}

#define UI_IMGUI_CHILD_STACK 64

struct ui_imgui_child_t {
    ImGuiID key; // storage key of the measured size in the parent window, 0 when not fitted
    uint32_t flags;
};

inline ui_imgui_child_t g_ui_imgui_children[UI_IMGUI_CHILD_STACK];
inline uint32_t g_ui_imgui_child_depth = 0;

inline bool ui_imgui_child_begin(const char *id, ImVec2 size, uint32_t child_flags, ImGuiWindowFlags flags)
{
    ui_imgui_child_t entry{0, child_flags};
    if (child_flags & (UI_CHILD_FIT_X | UI_CHILD_FIT_Y)) {
        ImGuiStorage *storage = ImGui::GetStateStorage();
        entry.key = ImGui::GetID(id) ^ 0x5f1e7a11u;
        // Width and height are stored under the key and the key + 1.
        float w = storage->GetFloat(entry.key, -1.0f), h = storage->GetFloat(entry.key + 1, -1.0f);
        if ((child_flags & UI_CHILD_FIT_X) && w > 0.0f)
            size.x = w;
        if ((child_flags & UI_CHILD_FIT_Y) && h > 0.0f)
            size.y = h;
    }
    if (child_flags & UI_CHILD_PADDED)
        flags |= ImGuiWindowFlags_AlwaysUseWindowPadding;
    if (g_ui_imgui_child_depth < UI_IMGUI_CHILD_STACK)
        g_ui_imgui_children[g_ui_imgui_child_depth] = entry;
    g_ui_imgui_child_depth++;
    return ImGui::BeginChild(id, size, false, flags);
}

inline void ui_imgui_child_end(void)
{
    ui_imgui_child_t entry{0, 0};
    if (g_ui_imgui_child_depth > 0) {
        g_ui_imgui_child_depth--;
        if (g_ui_imgui_child_depth < UI_IMGUI_CHILD_STACK)
            entry = g_ui_imgui_children[g_ui_imgui_child_depth];
    }
    ImVec2 content(0.0f, 0.0f);
    if (entry.key) {
        ImGuiWindow *window = ImGui::GetCurrentWindow();
        content.x = window->DC.CursorMaxPos.x - window->DC.CursorStartPos.x + window->WindowPadding.x * 2.0f;
        content.y = window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y + window->WindowPadding.y * 2.0f;
    }
    ImGui::EndChild();
    if (entry.key) {
        ImGuiStorage *storage = ImGui::GetStateStorage();
        if (entry.flags & UI_CHILD_FIT_X)
            storage->SetFloat(entry.key, content.x > 1.0f ? content.x : 1.0f);
        if (entry.flags & UI_CHILD_FIT_Y)
            storage->SetFloat(entry.key + 1, content.y > 1.0f ? content.y : 1.0f);
    }
}

inline void ui_imgui_separator_text(const char *text)
{
    ImGuiWindow *window = ImGui::GetCurrentWindow();
    const char *shown = text ? text : "";
    const char *end = ImGui::FindRenderedTextEnd(shown);
    ImGuiStyle &style = ImGui::GetStyle();
    ImVec2 text_size = ImGui::CalcTextSize(shown, end);
    ImVec2 pos = window->DC.CursorPos;
    float right = pos.x + ImGui::GetContentRegionAvail().x;
    float height = text_size.y > 1.0f ? text_size.y : ImGui::GetTextLineHeight();
    ImRect bb(pos, ImVec2(right, pos.y + height));
    ImGui::ItemSize(ImVec2(bb.GetWidth(), height));
    if (!ImGui::ItemAdd(bb, 0))
        return;
    ImU32 rule = ImGui::GetColorU32(ImGuiCol_Separator);
    float mid = pos.y + height * 0.5f;
    float x = pos.x;
    if (end > shown) {
        ImGui::RenderText(pos, shown, end, false);
        x = pos.x + text_size.x + style.ItemSpacing.x;
    }
    if (x < right)
        window->DrawList->AddLine(ImVec2(x, mid), ImVec2(right, mid), rule, 1.0f);
}

// The width the caller set for the next item (SetNextItemWidth), taken: true
// with the width when one was set; the setting is cleared either way.
inline bool ui_imgui_next_width_take(float *out)
{
    ImGuiContext &g = *ImGui::GetCurrentContext();
    bool set = (g.NextItemData.Flags & ImGuiNextItemDataFlags_HasWidth) != 0;
    if (set && out)
        *out = g.NextItemData.Width;
    g.NextItemData.Flags &= ~ImGuiNextItemDataFlags_HasWidth;
    return set;
}

// Style colours under their newer names; 1.86 calls the selected tab active
// and the tabs of an unfocused window unfocused.
#define UI_IMGUI_COL_TAB_SELECTED ImGuiCol_TabActive
#define UI_IMGUI_COL_TAB_DIMMED ImGuiCol_TabUnfocused
#define UI_IMGUI_COL_TAB_DIMMED_SELECTED ImGuiCol_TabUnfocusedActive

// 1.86 pushes a font without a size: a pushed size scales the font itself,
// and the pop restores the scale before the font below comes back.
#define UI_IMGUI_FONT_STACK 64

struct ui_imgui_font_entry_t {
    ImFont *font;
    float scale; // the font's scale before the push
};

inline ui_imgui_font_entry_t g_ui_imgui_fonts[UI_IMGUI_FONT_STACK];
inline uint32_t g_ui_imgui_font_depth = 0;

// Pushes font (null: the current one) at size pixels (0: its own size);
// false, pushing nothing, when the stack is full.
inline bool ui_imgui_font_push(ImFont *font, float size)
{
    if (g_ui_imgui_font_depth >= UI_IMGUI_FONT_STACK)
        return false;
    if (!font)
        font = ImGui::GetFont();
    g_ui_imgui_fonts[g_ui_imgui_font_depth++] = {font, font->Scale};
    if (size > 0.0f && font->FontSize > 0.0f) {
        // The window and global scales still apply on top, as for any font.
        ImGuiContext &g = *ImGui::GetCurrentContext();
        float outer = g.IO.FontGlobalScale * (g.CurrentWindow ? g.CurrentWindow->FontWindowScale : 1.0f);
        font->Scale = size / (font->FontSize * (outer > 0.0f ? outer : 1.0f));
    }
    ImGui::PushFont(font);
    return true;
}

inline void ui_imgui_font_pop(void)
{
    if (g_ui_imgui_font_depth == 0)
        return;
    ui_imgui_font_entry_t entry = g_ui_imgui_fonts[--g_ui_imgui_font_depth];
    entry.font->Scale = entry.scale;
    ImGui::PopFont();
}
