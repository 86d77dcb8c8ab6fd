// Drawing layer: the log view with mouse selection and copying, the command
// line with history and completion callbacks, and the radial menu.
#include <cmath>
#include <cstring>
#include <vector>

#include "client/graphics/imgui_layer.h"

#include "engine/intern.h"
#include "engine/platform.h"
#include "engine/text_console.h"
#include "ui/rich_text.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_imgui.h"
#include "ui/ui_later.h"

// Draws a scrolling log with selectable lines, a command input and a pie-shaped menu on Dear
// ImGui. For the log, ui_log picks the height cache of its child window, fills in the line
// heights, settles where the lines start, submits those near the view and then handles mouse and
// keys. Selection and scroll flags live in the caller's ui_log_state_t between frames, while the
// height caches are globals shared by the log views. The input hands history and completion to the
// caller's functions, and the menu returns the entry under the pointer.
#define _UI_DRAW_GAME_LINE_OUT 512
// Log views whose line heights are kept between frames (chat, console, logs
// of open windows); the least recently drawn gives way to a new one.
#define _UI_DRAW_GAME_LOG_VIEWS 16

// ---- Log view -------------------------------------------------------------------------

// A long log is mostly out of view: each line's wrapped height is kept by the
// hash of its text, so a frame measures only new lines and draws only the
// lines that reach into the view.
struct _ui_draw_game_log_entry_t {
    uint64_t hash; // 0: empty slot
    // Compared together with the hash, so two texts are mixed up only when both agree.
    uint64_t length;
    float height;
};

// The heights of one view's texts, valid while the width and fonts stay.
struct _ui_draw_game_log_cache_t {
    // Window ids are told apart only within one context, so a cache is matched by context and id
    // together.
    ImGuiContext *context;
    ImGuiID id;
    uint64_t used; // use stamp for eviction, 0 for a free cache
    float width, font_size, fallback_advance;
    const ImFont *font, *bold, *mono_bold;
    // Address of the font's glyph array, only compared and not read through. It reveals glyphs
    // rebuilt into another array while the font object stayed the same.
    const void *glyphs;
    bool rich;
    std::vector<_ui_draw_game_log_entry_t> table, previous; // texts of this frame and of the last
    std::vector<float> heights;                              // per line this frame; 0 for hidden lines
};

static _ui_draw_game_log_cache_t g_ui_draw_game_log_caches[_UI_DRAW_GAME_LOG_VIEWS];
// Raised before each use, so a cache in use has a stamp above 0 and a higher stamp means more
// recent use.
static uint64_t g_ui_draw_game_log_stamp = 0;

// 64-bit hash of a text, 16 bytes a step; a collision only misplaces a line.
static uint64_t _ui_draw_game_log_hash(const char *text, uint64_t length)
{
    const uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
    uint64_t h = k0 ^ (length * k2);
    const unsigned char *p = (const unsigned char *)text;
    uint64_t n = length;
    // Each step multiplies to 128 bits and folds the halves together. h goes into the next step,
    // so the order of the blocks counts. memcpy reads the words without needing alignment.
    for (; n >= 16; p += 16, n -= 16) {
        uint64_t a = 0, b = 0;
        memcpy(&a, p, 8);
        memcpy(&b, p + 8, 8);
        __uint128_t m = (__uint128_t)(a ^ h ^ k1) * (b ^ k2);
        h = (uint64_t)m ^ (uint64_t)(m >> 64) ^ h;
    }
    uint64_t a = 0, b = 0;
    // The last 0 to 15 bytes go into zeroed words, so nothing past the text is read: 11 bytes put
    // 8 into a and 3 into b. n and the length are mixed in to set padding apart from text.
    if (n > 8) {
        memcpy(&a, p, 8);
        memcpy(&b, p + 8, n - 8);
    } else {
        memcpy(&a, p, n);
    }
    __uint128_t m = (__uint128_t)(a ^ h ^ k1) * (b ^ k2 ^ n);
    h ^= (uint64_t)m ^ (uint64_t)(m >> 64);
    m = (__uint128_t)(h ^ k0) * (length ^ k1);
    h = (uint64_t)m ^ (uint64_t)(m >> 64);
    // 0 marks an empty slot in the tables, so it must not come out as a hash.
    return h ? h : 1;
}

static const _ui_draw_game_log_entry_t *_ui_draw_game_log_find(const std::vector<_ui_draw_game_log_entry_t> &table,
                                                               uint64_t hash, uint64_t length)
{
    // A cache that was just emptied has no slots, and the mask below would wrap round.
    if (table.empty())
        return nullptr;
    // Table sizes are powers of two, so the mask does the work of a modulo: with 64 slots hash 130
    // starts at slot 2, and slot 63 is followed by slot 0.
    const size_t mask = table.size() - 1;
    for (size_t at = (size_t)hash & mask;; at = (at + 1) & mask) {
        const _ui_draw_game_log_entry_t &entry = table[at];
        // Entries are not removed one by one, so an empty slot proves that the text is absent. At
        // least half of the slots are empty, which is what ends this loop.
        if (!entry.hash)
            return nullptr;
        if (entry.hash == hash && entry.length == length)
            return &entry;
    }
}

static void _ui_draw_game_log_put(std::vector<_ui_draw_game_log_entry_t> &table, uint64_t hash, uint64_t length,
                                  float height)
{
    // The table must already have its size, as nothing grows here. A repeated text is left alone
    // and takes up a single slot.
    const size_t mask = table.size() - 1;
    for (size_t at = (size_t)hash & mask;; at = (at + 1) & mask) {
        _ui_draw_game_log_entry_t &entry = table[at];
        if (entry.hash == hash && entry.length == length)
            return;
        if (!entry.hash) {
            entry = {hash, length, height};
            return;
        }
    }
}

// The cache of the current child window, emptied when what the heights
// depend on changed.
static _ui_draw_game_log_cache_t *_ui_draw_game_log_cache(bool rich, float width)
{
    ImGuiContext *context = ImGui::GetCurrentContext();
    // Has to run between BeginChild and EndChild, so that the current window is the log's child.
    const ImGuiID id = ImGui::GetCurrentWindow()->ID;
    _ui_draw_game_log_cache_t *cache = nullptr, *oldest = &g_ui_draw_game_log_caches[0];
    for (_ui_draw_game_log_cache_t &c : g_ui_draw_game_log_caches) {
        if (c.used && c.context == context && c.id == id) {
            cache = &c;
            break;
        }
        // Free caches have stamp 0 and so go first; after them the lowest stamp gives way.
        if (c.used < oldest->used)
            oldest = &c;
    }
    const ImFont *font = ImGui::GetFont();
    // Plain text does not use the bold fonts, so null here keeps a change in them from discarding
    // its heights.
    const ImFont *bold = rich ? imgui_layer_font_bold() : nullptr;
    const ImFont *mono_bold = rich ? imgui_layer_font_mono_bold() : nullptr;
    const float font_size = ImGui::GetFontSize();
    if (!cache || cache->rich != rich || cache->width != width || cache->font != font || cache->bold != bold ||
        cache->mono_bold != mono_bold || cache->font_size != font_size ||
        cache->glyphs != (const void *)font->Glyphs.Data || cache->fallback_advance != font->FallbackAdvanceX) {
        // A known view whose inputs changed keeps its own cache; only an unknown view takes over
        // the oldest one.
        if (!cache)
            cache = oldest;
        cache->context = context;
        cache->id = id;
        cache->rich = rich;
        cache->width = width;
        cache->font = font;
        cache->bold = bold;
        cache->mono_bold = mono_bold;
        cache->font_size = font_size;
        cache->glyphs = font->Glyphs.Data;
        cache->fallback_advance = font->FallbackAdvanceX;
        // Both tables must go, or lookups in the previous one would bring back heights measured
        // for the old inputs.
        cache->table.clear();
        cache->previous.clear();
    }
    cache->used = ++g_ui_draw_game_log_stamp;
    return cache;
}

// Must agree with how _ui_draw_game_log_line_draw lays out the same text, because lines out of
// view move the cursor by this height alone.
static float _ui_draw_game_log_line_height(const char *text, float width, bool rich)
{
    if (rich)
        return rich_text_wrapped_height(text, width);
    return ImGui::CalcTextSize(text, nullptr, false, width).y;
}

// Fills the cache's heights for the lines, measuring only texts the last
// frame did not show.
static void _ui_draw_game_log_heights(_ui_draw_game_log_cache_t *cache, const ui_log_line_t *lines, uint64_t count,
                                      bool rich, float width)
{
    cache->heights.resize((size_t)count);
    // Last frame's table becomes the one searched, and the other is wiped for this frame. Texts
    // that left the log are thus forgotten after one frame, so the tables do not pile up old
    // lines.
    cache->previous.swap(cache->table);
    size_t capacity = 64;
    // For 100 lines the size goes from 64 to 256, at least twice the count, so probing meets an
    // empty slot.
    while (capacity < 2 * (size_t)count)
        capacity *= 2;
    cache->table.assign(capacity, _ui_draw_game_log_entry_t{0, 0, 0.0f});
    for (uint64_t i = 0; i < count; i++) {
        // A fade of 1 or more hides a line. Measuring and drawing skip it by the same test, so it
        // takes neither height nor spacing.
        if (lines[i].fade >= 1.0f) {
            cache->heights[i] = 0.0f;
            continue;
        }
        const char *text = lines[i].text ? lines[i].text : "";
        const uint64_t length = strlen(text);
        const uint64_t hash = _ui_draw_game_log_hash(text, length);
        const _ui_draw_game_log_entry_t *known = _ui_draw_game_log_find(cache->previous, hash, length);
        // This frame's table is searched too, so a new text that appears on several lines is
        // measured once.
        if (!known)
            known = _ui_draw_game_log_find(cache->table, hash, length);
        const float height = known ? known->height : _ui_draw_game_log_line_height(text, width, rich);
        cache->heights[i] = height;
        _ui_draw_game_log_put(cache->table, hash, length, height);
    }
}

// Decides whether the log needs its scrollbar and moves a short log down to the bottom edge.
// ui_log reads fits when it opens the child, so a change shows in the next frame.
static void _ui_draw_game_log_measure(const ui_log_line_t *lines, const float *heights, uint64_t count,
                                      ui_log_state_t *state, float height)
{
    float spacing = ImGui::GetStyle().ItemSpacing.y, sum = 0.0f, one_line = ImGui::GetTextLineHeight() + spacing;
    uint64_t measured = 0;
    for (uint64_t i = 0; i < count; i++) {
        if (lines[i].fade >= 1.0f)
            continue;
        // Once the view is full the log overflows whatever follows, so a long log costs only as
        // many steps as it takes to fill the view.
        if (sum >= height) {
            state->fits = false;
            return;
        }
        sum += heights[i] + spacing;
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
    // Hiding the scrollbar widens the text and can change its wrapping, so there is a band in
    // which fits keeps its value. With a view of 200 and a line of 20, a sum under 180 sets it,
    // 200 or more clears it, and anything between leaves it alone, which keeps the bar from
    // flickering.
    if (sum < height - one_line)
        state->fits = true;
    // With a view of 200 and lines adding up to 60 the first line starts 140 further down.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + height - sum);
}

// The selected lines' texts, markup removed from rich ones, joined by "\n".
static void _ui_draw_game_log_copy(const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state, bool rich)
{
    // A drag may go upward, so the two ends are put in order here. The limits below fit a
    // selection made in a longer log to the present lines.
    int64_t first = state->anchor < state->end ? state->anchor : state->end;
    int64_t last = state->anchor < state->end ? state->end : state->anchor;
    if (first < 0)
        first = 0;
    if (last > (int64_t)count - 1)
        last = (int64_t)count - 1;
    // One byte for the terminator, then each text with one separator. For "ab" and "c" that is 1 +
    // 3 + 2 = 6, of which 5 are used.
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
            // Removed tags make the text shorter than its source, so the position moves on by what
            // was written.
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
    // Reports a copy made in this call; ui_log clears it at the start of the next one.
    state->copied = true;
}

// Draws one line at the cursor; true when it is under the mouse.
static bool _ui_draw_game_log_line_draw(const ui_log_line_t *line, float height, float width, bool selected,
                                        bool rich, bool hovered, bool dragging)
{
    ImVec2 pos = ImGui::GetCursorScreenPos();
    // Added before the text so that it lies behind it, over the full wrapped height.
    if (selected)
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(pos.x - 2.0f, pos.y),
                                                  ImVec2(pos.x + width + 2.0f, pos.y + height),
                                                  ImGui::GetColorU32(ImGuiCol_TextSelectedBg), 2.0f);
    // A colour of 0 means the style's text colour.
    ImU32 col = line->colour ? ui_col32(line->colour) : ImGui::GetColorU32(ImGuiCol_Text);
    // A fade of 0.25 gives alpha 0.75. Hidden lines do not get here, so alpha stays above 0.
    float alpha = line->fade > 0.0f ? 1.0f - line->fade : 1.0f;
    const char *text = line->text ? line->text : "";
    if (rich) {
        // Text made of tags alone lays out nothing, yet takes its line's spacing.
        if (height <= 0.0f)
            ImGui::Dummy(ImVec2(0.0f, 0.0f));
        else
            rich_text_render_wrapped(text, col, alpha);
    } else {
        if (alpha < 1.0f) {
            uint32_t a = (col >> IM_COL32_A_SHIFT) & 0xFFu;
            // Only the alpha byte is scaled: 255 at 0.75 becomes 191.
            col = (col & ~IM_COL32_A_MASK) | ((uint32_t)std::lround((float)a * alpha) << IM_COL32_A_SHIFT);
        }
        ImGui::PushStyleColor(ImGuiCol_Text, col);
        ImGui::TextUnformatted(text);
        ImGui::PopStyleColor();
    }
    // The item tests refer to the text just submitted, so nothing may be submitted in between.
    // During a drag the bare rectangle counts as well, without clipping.
    return hovered &&
           (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) ||
            (dragging && ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), false)));
}

void ui_log(const char *id, float w, float h, const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state,
            bool rich)
{
    ui_item_begin();
    // Stands in when the caller passes no state. It is new in each call, so such a log draws but
    // remembers no selection.
    ui_log_state_t scratch{-1, -1, false, false, false, false, false};
    if (!state)
        state = &scratch;
    if (!lines)
        count = 0;
    state->copied = false;
    // NoMove leaves a drag inside the log free for selecting lines, where it would otherwise move
    // the window.
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoMove | (state->fits ? ImGuiWindowFlags_NoScrollbar : 0);
    // EndChild is due even when BeginChild returns false.
    if (!ImGui::BeginChild(id && id[0] ? id : "##log", ImVec2(w, h), false, flags)) {
        ImGui::EndChild();
        return;
    }
    ImVec2 avail = ImGui::GetContentRegionAvail();
    // The order matters: heights need the cache, measuring needs the heights, and measuring may
    // move the cursor from which y is read below.
    _ui_draw_game_log_cache_t *cache = _ui_draw_game_log_cache(rich, avail.x);
    _ui_draw_game_log_heights(cache, lines, count, rich, avail.x);
    const float *heights = cache->heights.data();
    _ui_draw_game_log_measure(lines, heights, count, state, avail.y);

    ImGuiIO &io = ImGui::GetIO();
    bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    int64_t under = -1;
    // Taken before this frame's mouse input, so a changed selection is highlighted from the next
    // frame on.
    int64_t sel_first = state->anchor < state->end ? state->anchor : state->end;
    int64_t sel_last = state->anchor < state->end ? state->end : state->anchor;
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // Lines wholly above or below the clip rectangle only move the cursor;
    // one line of slack keeps rounding from dropping an edge line.
    const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
    const float slack = ImGui::GetTextLineHeight();
    // y is the screen position of the next line; skipped gathers the height of lines passed over
    // but not yet added to the cursor.
    float y = ImGui::GetCursorScreenPos().y, skipped = 0.0f;
    ImGui::PushTextWrapPos(0.0f);
    for (uint64_t i = 0; i < count; i++) {
        const ui_log_line_t *line = &lines[i];
        if (line->fade >= 1.0f)
            continue;
        const float height = heights[i];
        if (y + height < clip.Min.y - slack || y > clip.Max.y + slack) {
            y += height + spacing;
            skipped += height + spacing;
            continue;
        }
        // Lines passed over are made up for in one move: 50 lines of 16 with a spacing of 4 move
        // the cursor by 1000.
        if (skipped > 0.0f) {
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + skipped);
            skipped = 0.0f;
        }
        bool selected = state->anchor >= 0 && (int64_t)i >= sel_first && (int64_t)i <= sel_last;
        if (_ui_draw_game_log_line_draw(line, height, avail.x, selected, rich, hovered, state->dragging))
            under = (int64_t)i;
        // Read back from ImGui, so differences between kept heights and the real layout do not add
        // up.
        y = ImGui::GetCursorScreenPos().y;
    }
    // ImGui adds the spacing after the dummy itself. Three skipped lines of 16 + 4 make 60, so the
    // dummy is 56 high.
    if (skipped > 0.0f)
        ImGui::Dummy(ImVec2(0.0f, skipped - spacing)); // the content keeps its full height
    ImGui::PopTextWrapPos();

    if (hovered) {
        if (ImGui::IsMouseClicked(0)) {
            if (under >= 0) {
                // With Shift held and a selection present the anchor stays and only the end moves,
                // which extends the selection.
                if (!(io.KeyShift && state->anchor >= 0))
                    state->anchor = (int32_t)under;
                state->end = (int32_t)under;
                state->dragging = true;
            } else {
                // The anchor alone says whether there is a selection; end may keep an old index.
                state->anchor = -1;
            }
        } else if (ImGui::IsMouseDown(0) && state->dragging && under >= 0) {
            state->end = (int32_t)under;
        }
    }
    // Stands outside the hover test, so letting go beyond the log ends the drag too.
    if (!ImGui::IsMouseDown(0))
        state->dragging = false;

    // One pixel of slack lets a fractional scroll position count as the bottom.
    state->at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    if (state->scroll_to_bottom) {
        // The cursor is now past the last line, so aligning it with the lower edge scrolls to the
        // end. The flag is cleared so that one request scrolls once.
        ImGui::SetScrollHereY(1.0f);
        state->scroll_to_bottom = false;
    }

    if (hovered || ImGui::IsWindowFocused()) {
        if (io.KeyCtrl && ui_imgui_key_pressed(ImGuiKey_A) && count > 0) {
            state->anchor = 0;
            state->end = (int32_t)(count - 1);
        }
        // Handled before copying, so a selection cleared in this frame is not copied.
        if (ui_imgui_key_pressed(ImGuiKey_Escape))
            state->anchor = -1;
        if (io.KeyCtrl && ui_imgui_key_pressed(ImGuiKey_C) && state->anchor >= 0 && count > 0)
            _ui_draw_game_log_copy(lines, count, state, rich);
    }
    ImGui::EndChild();
}

// ---- Command line ---------------------------------------------------------------------

struct _ui_draw_game_line_callbacks_t {
    ui_line_history_fn history;
    ui_line_complete_fn complete;
    void *user;
};

// Runs inside InputText for Tab and the up and down arrows. When the caller's function returns
// true the whole line is replaced through DeleteChars and InsertChars, which keep ImGui's own
// length and cursor in step with the text.
static int _ui_draw_game_line_callback(ImGuiInputTextCallbackData *data)
{
    const _ui_draw_game_line_callbacks_t *callbacks = (const _ui_draw_game_line_callbacks_t *)data->UserData;
    char out[_UI_DRAW_GAME_LINE_OUT];
    out[0] = '\0';
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCompletion) {
        if (callbacks->complete && callbacks->complete(callbacks->user, data->Buf, out, sizeof out)) {
            // Ends the text at 511 characters even if the function filled the array to its last
            // byte.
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
            // Leaves the recalled line selected with the cursor at its end, so typing replaces it
            // and an arrow key keeps it for editing.
            data->CursorPos = data->BufTextLen;
            data->SelectionStart = 0;
            data->SelectionEnd = data->BufTextLen;
        }
    }
    return 0;
}

// True only in the frame in which Enter is pressed. Clearing buffer afterwards is left to the
// caller.
bool ui_input_line(const char *id, char *buffer, uint64_t size, bool *focus, ui_line_history_fn history,
                   ui_line_complete_fn complete, void *user)
{
    if (!buffer || size == 0)
        return false;
    ui_item_begin();
    if (focus && *focus) {
        // Focus goes to the item submitted next, so this has to stand before InputText. Clearing
        // the flag stops it from seizing the focus again in the next frame.
        ImGui::SetKeyboardFocusHere();
        *focus = false;
    }
    // May live on the stack, since ImGui runs the callback only during the InputText call below.
    _ui_draw_game_line_callbacks_t callbacks{history, complete, user};
    // ImGui holds buffer sizes as int, so a larger size is capped.
    size_t capacity = size > (uint64_t)INT32_MAX ? (size_t)INT32_MAX : (size_t)size;
    return ImGui::InputText(id && id[0] ? id : "##line", buffer, capacity,
                            ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackCompletion |
                                ImGuiInputTextFlags_CallbackHistory,
                            _ui_draw_game_line_callback, &callbacks);
}

// ---- Radial menu ----------------------------------------------------------------------

static void _ui_draw_game_radial_centred_text(ImDrawList *list, ImVec2 at, const char *text, ImU32 col)
{
    ImVec2 size = ImGui::CalcTextSize(text);
    list->AddText(ImVec2(at.x - size.x * 0.5f, at.y - size.y * 0.5f), col, text);
}

int32_t ui_radial(const char *id, const ui_radial_entry_t *entries, int32_t count, float radius, float inner)
{
    (void)id;
    const float pi = 3.14159265358979f;
    float r = radius > 0.0f ? radius : 150.0f;
    // The extra 12 leave 6 on each side for the backing disc of radius r + 6; a radius of 150
    // gives 312, the same as the default.
    float side = radius > 0.0f ? 2.0f * radius + 12.0f : 312.0f;
    float x0 = 0.0f, y0 = 0.0f;
    // The room is reserved before the check for entries, so an empty menu takes up the same space.
    ui_reserve(side, side, &x0, &y0);
    if (count <= 0 || !entries)
        return -1;
    ImVec2 centre(x0 + r + 6.0f, y0 + r + 6.0f);
    ImVec2 pointer = ImGui::GetMousePos();
    float gx = 0.0f, gy = 0.0f;
    // A pointer position set by the game takes the place of ImGui's mouse position.
    if (_ui_game_pointer_get(&gx, &gy))
        pointer = ImVec2(gx, gy);
    float in = inner > 0.0f ? inner : 0.0f;
    // Screen y points down, so angles grow clockwise and -pi / 2 is straight up. Starting half a
    // sector earlier centres entry 0 at the top: with 4 entries a is 90 degrees and u is -135.
    float a = 2.0f * pi / (float)count, u = -pi / 2.0f - a / 2.0f;

    float dx = pointer.x - centre.x, dy = pointer.y - centre.y;
    float distance = std::sqrt(dx * dx + dy * dy);
    int32_t selected = -1;
    // Nothing is chosen inside the inner circle, while up to 40 pixels beyond the rim still count.
    if (distance >= in && distance <= r + 40.0f) {
        // fmod keeps the sign of its first argument, so a negative turn gets a full circle added.
        // With 4 entries a pointer to the right has angle 0 and turn 135, and 135 / 90 picks entry
        // 1.
        float turn = std::fmod(std::atan2(dy, dx) - u, 2.0f * pi);
        if (turn < 0.0f)
            turn += 2.0f * pi;
        // The modulo catches a turn that rounding brought up to a full circle, which would give
        // count.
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
        // Filling also empties the path, so the next sector starts afresh at the centre.
        list->PathFillConvex(fill);
        list->AddLine(centre, ImVec2(centre.x + std::cos(start) * r, centre.y + std::sin(start) * r), rule, 1.5f);
        // Halfway across the ring: an inner radius of 50 and an outer one of 150 put the icon or
        // label at 100.
        float reach = (in + r) * 0.5f;
        ImVec2 at(centre.x + std::cos(middle) * reach, centre.y + std::sin(middle) * reach);
        void *texture = nullptr;
        // The item's icon is tried first, then the named texture; the label is drawn when neither
        // gives a picture.
        if (entry->item && entry->item[0])
            texture = ui_item_icon(entry->item, entry->shape, nullptr);
        if (!texture && entry->icon && entry->icon[0])
            texture = ui_texture_get(intern_get(entry->icon), nullptr);
        if (texture)
            list->AddImage((ImTextureID)texture, ImVec2(at.x - 22.0f, at.y - 22.0f),
                           ImVec2(at.x + 22.0f, at.y + 22.0f));
        else
            _ui_draw_game_radial_centred_text(list, at, entry->label ? entry->label : "",
                                 i == selected ? IM_COL32(255, 255, 255, 255) : IM_COL32(210, 214, 220, 255));
    }
    // Drawn after the sectors so that it covers their tips and leaves a ring.
    list->AddCircleFilled(centre, in, IM_COL32(14, 16, 20, 235), 0);
    list->AddCircle(centre, r, rule, 48, 2.0f);
    list->AddCircleFilled(pointer, 4.0f, IM_COL32(255, 255, 255, 230), 0);
    list->AddCircle(pointer, 5.0f, rule, 12, 1.5f);
    // Shown in the middle even when the sector itself has an icon, so the chosen entry can be read
    // by name.
    if (selected >= 0 && entries[selected].label && entries[selected].label[0])
        _ui_draw_game_radial_centred_text(list, centre, entries[selected].label, IM_COL32(255, 255, 255, 255));
    return selected;
}
