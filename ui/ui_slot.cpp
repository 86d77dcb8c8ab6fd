// Item slots and the held stack (see ui_slot.h). All state is static so that
// a frame allocates nothing; the landed list expires in place.
#include "ui/ui_slot.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstring>

#include "client/control/place.h"
#include "client/session/client_network.h"
#include "client/session/client_players.h"
#include "client/session/client_views.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/display_names.h"
#include "content/items.h"
#include "content/slots.h"
#include "content/statuses.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/world/r_preview.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_imgui.h"
#include "ui/ui_texture.h"
#include "ui/ui_theme.h"
#include "ui/window.h"
#include "ui/window_sources.h"

namespace {

// Where a held stack came from. Texts are copied in rather than pointed to, so a plan can still
// report its source a frame later, after the held stack has ended or another has been picked up.
struct _uislot_src_t {
    uint32_t kind;
    // ImGui id of the slot picked up from. It is how that slot recognises itself as the source and
    // how landed amounts find their slot.
    uint32_t source_id;
    char slot[48];
    uint16_t index;
    char item[128];
};

// The stack carried by the cursor. It is a claim on its source, not a transfer: the source slot
// draws the amount as missing, and ending the hold makes it show again without any message.
struct _uislot_held_t {
    bool active;
    _uislot_src_t source;
    uint32_t count;
    uint16_t paint;
    uint8_t shape;
    status_list_t statuses;
    // Set when a left press picked the stack up and cleared at its release, which decides between
    // a drag that drops and a click that keeps carrying.
    bool left_pending;
    // A left press made while already carrying; the slots crossed until the release are collected
    // in path and share the stack.
    bool spreading;
    uint32_t path[UI_SLOT_PLAN_MAX];
    uint32_t path_count;
    // Set by a slot that handled this frame's press, so that the frame end does not also read it
    // as a click on the window or the world. Cleared at each frame end that finds a stack held.
    bool click_consumed;
    // The slot under the mouse this frame, 0 for none. Slots write it while they draw and the
    // frame end reads it and clears it.
    uint32_t hovered_slot;
    bool hovered_accepts;
    ImVec2 press_pos;
};

// Amounts already dropped elsewhere but perhaps still counted in the source's stack. They stay
// subtracted from what the source shows until the view generation advances or they grow too old.
// One source is tracked at a time; amounts and times run in parallel, oldest first.
struct _uislot_landed_t {
    uint32_t source_id;
    uint32_t kind;
    uint32_t generation;
    uint32_t n;
    uint32_t amounts[UI_SLOT_LANDED_MAX];
    uint64_t times[UI_SLOT_LANDED_MAX];
};

// Drops decided at a frame end, when the target slots have already drawn and returned their
// results. Each target reports its share when it draws in the frame named here.
struct _uislot_plan_t {
    _uislot_src_t source;
    uint32_t targets[UI_SLOT_PLAN_MAX];
    uint32_t counts[UI_SLOT_PLAN_MAX];
    uint32_t n;
    int32_t frame;
};

// The same one-frame delay for a drop on a window's free area: one window and one count, with the
// count zeroed once it is reported.
struct _uislot_window_plan_t {
    uint32_t window;
    _uislot_src_t source;
    uint32_t count;
    int32_t frame;
};

// A window that registered for drops this frame; bit k of accept admits sources of kind k.
struct _uislot_drop_window_t {
    uint32_t window;
    uint32_t accept;
};

_uislot_held_t s_uislot_held;
_uislot_landed_t s_uislot_landed;
// Frame -1 matches no ImGui frame, so an empty plan is not taken for one due in frame 0.
_uislot_plan_t s_uislot_plan = {{}, {}, {}, 0, -1};
_uislot_window_plan_t s_uislot_window_plan = {0, {}, 0, -1};
_uislot_drop_window_t s_uislot_drop_windows[UI_SLOT_DROP_WINDOWS];
uint32_t s_uislot_drop_window_count;
int32_t s_uislot_drop_window_frame = -1;
// Keeps the mouse press with the held stack until both buttons are up, even if that press ended
// the hold.
bool s_uislot_owns_click;
ui_slot_source_t s_uislot_source;

} // namespace

#define _UI_UI_SLOT_TAG "UI"

// The ellipsis in UTF-8: three bytes and the terminator, so sizeof gives 4 and already counts the
// terminating zero.
static const char k_uislot_ellipsis[] = "\xE2\x80\xA6";

// Copies the hook table, so the caller's need not outlive the call. Null clears all hooks, and
// each helper below falls back to the program's own function when its hook is null.
void ui_slot_source_set(const ui_slot_source_t *source)
{
    s_uislot_source = source ? *source : ui_slot_source_t{};
}

// Drops the held stack, the landed amounts and both plans without reporting anything; a drop still
// waiting for its next frame is lost. The installed hooks stay.
void ui_slot_held_reset(void)
{
    s_uislot_held = _uislot_held_t{};
    s_uislot_landed = _uislot_landed_t{};
    s_uislot_plan = _uislot_plan_t{};
    // The value initialisation above leaves frame at 0, which is a real frame number.
    s_uislot_plan.frame = -1;
    s_uislot_window_plan = _uislot_window_plan_t{};
    s_uislot_window_plan.frame = -1;
    s_uislot_drop_window_count = 0;
    s_uislot_drop_window_frame = -1;
    s_uislot_owns_click = false;
}

static uint64_t _uislot_now_ms(void)
{
    return s_uislot_source.now_ms ? s_uislot_source.now_ms() : time_monotonic_ms_get();
}

// The counter that shows when a source's contents were updated: the block entity view for
// container sources, the inventory for the others. Without a connection it stays 0, so landed
// amounts then leave by age alone.
static uint32_t _uislot_generation(uint32_t kind)
{
    if (s_uislot_source.generation)
        return (uint32_t)s_uislot_source.generation(kind);
    client_network_t *net = client_network_get();
    if (!net)
        return 0;
    return (uint32_t)(kind == UI_DRAG_CONTAINER ? client_network_block_entity_view_gen_get(net)
                                                : client_network_inventory_gen_get(net));
}

static bool _uislot_world_drop(const char *slot, uint32_t count)
{
    return s_uislot_source.world_drop ? s_uislot_source.world_drop(slot, count) : renderer_item_drop(slot, count);
}

static bool _uislot_mouse_captured(void)
{
    return s_uislot_source.mouse_captured ? s_uislot_source.mouse_captured() : renderer_mouse_captured() != 0;
}

// Truncates to size and terminates; a null text becomes an empty one.
static void _uislot_copy(char *out, size_t size, const char *text)
{
    snprintf(out, size, "%s", text ? text : "");
}

// Appends full opacity to an RGB value: 0xFF8000 becomes 0xFF8000FF before conversion. Bits above
// the low 24 are discarded.
uint32_t ui_tint_col32(uint32_t rgb)
{
    return ui_col32(((rgb & 0xFFFFFFu) << 8) | 0xFFu);
}

static void *_uislot_block_preview(const item_def_t *def, uint8_t shape)
{
    if (!def->block)
        return nullptr;
    uint16_t block = blocks_id_get(def->block);
    if (!block)
        return nullptr;
    int32_t size = 0;
    return renderer_block_preview_shaped(block, shape, &size);
}

// As ui_item_icon; is_icon tells an icon texture (tinted) from a preview.
static void *_uislot_icon(const char *item, uint8_t shape, uint32_t *tint, bool *is_icon)
{
    *tint = 0xFFFFFF;
    *is_icon = false;
    if (!item || !item[0])
        return nullptr;
    // An installed hook decides alone: even a null answer is final, and its image is treated as an
    // icon, so the tint applies.
    if (s_uislot_source.item_icon) {
        *is_icon = true;
        return s_uislot_source.item_icon(item, shape, tint);
    }
    const item_def_t *def = items_def_get(item);
    if (!def)
        return nullptr;
    // A shaped block is previewed in its shape ahead of its icon, which would not show the shape.
    // Blocks with a model of their own are left out unless they allow shaping.
    if (def->block && shape) {
        const block_def_t *block = blocks_def_get(def->block);
        if (block && (!block->model || block->allow_shaped))
            if (void *preview = _uislot_block_preview(def, shape))
                return preview;
    }
    if (def->icon_texture) {
        bool missing = false;
        if (void *texture = ui_texture_get(intern_get(def->icon_texture), &missing)) {
            if (def->icon_tint_set)
                *tint = def->icon_tint & 0xFFFFFF;
            *is_icon = true;
            return texture;
        }
        // Only a texture reported missing falls through to the previews. Falling through while it
        // loads would show a preview first and then swap it for the icon.
        if (!missing)
            return nullptr; // still loading
    }
    if (void *preview = _uislot_block_preview(def, shape))
        return preview;
    if (def->model) {
        int32_t size = 0;
        return renderer_item_preview(items_id_get(item), &size);
    }
    return nullptr;
}

// Image for an item, or null when there is none or its icon is not loaded yet. The tint may be
// null; it comes back white for previews.
void *ui_item_icon(const char *item, uint8_t shape, uint32_t *tint)
{
    uint32_t own = 0xFFFFFF;
    bool is_icon = false;
    void *image = _uislot_icon(item, shape, &own, &is_icon);
    if (tint)
        *tint = own;
    return image;
}

// Fits a caption to a pixel width by removing whole UTF-8 characters from the end until the rest
// plus an ellipsis fits. If not even one character fits, the ellipsis stands alone.
void ui_slot_caption_fit(const char *caption, float font_size, float width, char *out, uint64_t size)
{
    if (!out || size == 0)
        return;
    _uislot_copy(out, size, caption);
    ImFont *font = ImGui::GetFont();
    size_t len = strlen(out);
    if (font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, out, out + len).x <= width)
        return;
    const float dots = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, k_uislot_ellipsis).x;
    while (len > 0) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, so a multi-byte
        // character is removed whole.
        do
            len--;
        while (len > 0 && ((unsigned char)out[len] & 0xC0) == 0x80);
        if (font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, out, out + len).x + dots <= width)
            break;
    }
    // Makes room for the ellipsis in the buffer as well as in the width: with size 16 and len 14,
    // 14 + 4 exceeds 16, so len becomes 12 and the result fills exactly 16 bytes.
    if (len + sizeof k_uislot_ellipsis > size)
        len = size > sizeof k_uislot_ellipsis ? size - sizeof k_uislot_ellipsis : 0;
    // The buffer limit may have landed inside a character; go back to where that character starts.
    while (len > 0 && ((unsigned char)out[len] & 0xC0) == 0x80)
        len--;
    memcpy(out + len, k_uislot_ellipsis, sizeof k_uislot_ellipsis);
}

static ImU32 _uislot_theme(const char *name, uint32_t fallback)
{
    return ui_col32(ui_theme_color(name, fallback));
}

// The item tint with the paint's channels applied when painted.
static ImU32 _uislot_paint_tint(uint32_t rgb, uint16_t paint)
{
    // Bit 0x1000 marks a painted item; below it come four bits each of red (lowest), green and
    // blue. Without the bit the channels are ignored, so paint 0 means unpainted and not black.
    if (!(paint & 0x1000))
        return ui_tint_col32(rgb);
    // Scales each tint channel by paint/15. A white tint with paint 0x1008 gives red 255 * 8 / 15
    // = 136 and no green or blue.
    const uint32_t r = ((rgb >> 16) & 0xFF) * (paint & 0xF) / 15;
    const uint32_t g = ((rgb >> 8) & 0xFF) * ((paint >> 4) & 0xF) / 15;
    const uint32_t b = (rgb & 0xFF) * ((paint >> 8) & 0xF) / 15;
    return ui_tint_col32((r << 16) | (g << 8) | b);
}

static ImU32 _uislot_preview_tint(uint16_t paint)
{
    if (!(paint & 0x1000))
        return IM_COL32_WHITE;
    // Multiplying by 17 spreads 0..15 over 0..255, so 8 gives 136, the same as a white icon tint
    // scaled in _uislot_paint_tint.
    return IM_COL32((paint & 0xF) * 17, ((paint >> 4) & 0xF) * 17, ((paint >> 8) & 0xF) * 17, 255);
}

static void _uislot_text_shadowed(ImDrawList *list, ImFont *font, float font_size, ImVec2 at, const char *text)
{
    list->AddText(font, font_size, ImVec2(at.x + 1, at.y + 1), _uislot_theme("badge_shadow", 0x000000C8u), text);
    list->AddText(font, font_size, at, _uislot_theme("badge_text", 0xFFFFFFFFu), text);
}

// Draws one slot at the cursor from back to front: background, border, placeholder or item image,
// small icons, count badge, caption. It knows nothing of dragging; ui_slot works out what to pass.
// Returns whether the mouse is over it, which is always false without an id.
bool ui_item_slot(const char *id, const char *item, uint32_t count, float size, bool selected, uint8_t shape,
                  bool unaffordable, const char *caption, const uint64_t *icons, uint32_t icon_count, uint16_t paint,
                  uint32_t background, uint64_t placeholder, bool refuses)
{
    const float s = size > 0 ? size : (float)ui_theme_size("slot", 56.0);
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const ImVec2 p1(p0.x + s, p0.y + s);
    bool hovered = false;
    if (id) {
        ImGui::InvisibleButton(id, ImVec2(s, s));
        // While a button is held, the slot first pressed is ImGui's active item and would block
        // hovering elsewhere. The flag lets the other slots see the mouse, which dragging and
        // spreading depend on.
        hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    } else {
        ImGui::Dummy(ImVec2(s, s));
    }
    ImDrawList *list = ImGui::GetWindowDrawList();
    const bool has_item = item && item[0];

    ImU32 bg = unaffordable ? _uislot_theme("slot_bg_unaffordable", 0x461212BEu)
               : background ? ui_col32(background)
                            : _uislot_theme("slot_bg", 0x141414B4u);
    list->AddRectFilled(p0, p1, bg, 4.0f);

    const ImU32 refuse_col = _uislot_theme("slot_border_unaffordable", 0xE63C3CFFu);
    // Tested against the plain rectangle, because a refusing slot should show its border even
    // where the item hover test does not apply, as for a slot without an id.
    const bool mouse_over = ImGui::IsMouseHoveringRect(p0, p1, false);
    if (refuses && mouse_over)
        list->AddRect(p0, p1, refuse_col, 4.0f, 0, 3.0f);
    else if (selected || hovered)
        list->AddRect(p0, p1, unaffordable ? refuse_col : _uislot_theme("slot_border_selected", 0xFFC800FFu), 4.0f,
                      0, selected ? 3.0f : 2.5f);
    else
        list->AddRect(p0, p1, unaffordable ? refuse_col : _uislot_theme("slot_border", 0xD2D2D25Au), 4.0f, 0, 1.5f);

    // A faint picture, inset by 18% of the size, tells what belongs in an empty slot.
    if (!has_item && placeholder) {
        const float in = 0.18f * s;
        list->AddImage((ImTextureID)(uintptr_t)placeholder, ImVec2(p0.x + in, p0.y + in), ImVec2(p1.x - in, p1.y - in),
                       ImVec2(0, 0), ImVec2(1, 1), IM_COL32(255, 255, 255, 80));
    }
    if (has_item) {
        uint32_t tint = 0xFFFFFF;
        bool is_icon = false;
        if (void *image = _uislot_icon(item, shape, &tint, &is_icon)) {
            // An icon texture carries the item's tint; previews are drawn white.
            const ImU32 col = is_icon ? _uislot_paint_tint(tint, paint) : _uislot_preview_tint(paint);
            const float in = 0.08f * s;
            list->AddImage((ImTextureID)image, ImVec2(p0.x + in, p0.y + in), ImVec2(p1.x - in, p1.y - in), ImVec2(0, 0),
                           ImVec2(1, 1), col);
        }
    }

    // Small icons stack down the left edge, each a fifth of the slot: 11.2 pixels at size 56. Null
    // entries are skipped without leaving a gap.
    const float small = 0.2f * s;
    float icon_y = p0.y + 3;
    for (uint32_t i = 0; icons && i < icon_count; i++) {
        if (!icons[i])
            continue;
        list->AddImage((ImTextureID)(uintptr_t)icons[i], ImVec2(p0.x + 3, icon_y),
                       ImVec2(p0.x + 3 + small, icon_y + small));
        icon_y += small + 1;
    }

    ImFont *font = ImGui::GetFont();
    const float font_size = ImGui::GetFontSize();
    // A count of 1 or 0 is normally left out, but an unaffordable item shows it, since there the
    // number is part of the message.
    if (count > 1 || (has_item && unaffordable)) {
        char badge[16];
        snprintf(badge, sizeof badge, "%u", count);
        const ImVec2 ts = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, badge);
        const ImVec2 at(p1.x - ts.x - 3, p0.y + 1);
        list->AddRectFilled(ImVec2(at.x - 2, p0.y + 1), ImVec2(p1.x - 1, at.y + ts.y),
                            _uislot_theme("badge_bg", 0x000000A0u), 3.0f);
        _uislot_text_shadowed(list, font, font_size, at, badge);
    }

    char own[64];
    // A null caption asks for the item's own name, while an empty one means no caption at all; the
    // held stack uses the latter.
    if (!caption && has_item) {
        names_item_caption(item, own, sizeof own);
        caption = own;
    }
    if (caption && caption[0]) {
        const float cs = 0.72f * font_size;
        char fitted[192];
        ui_slot_caption_fit(caption, cs, s - 6, fitted, sizeof fitted);
        const ImVec2 ts = font->CalcTextSizeA(cs, FLT_MAX, 0.0f, fitted);
        const ImVec2 at(p0.x + (s - ts.x) * 0.5f, p1.y - ts.y - 2);
        list->AddRectFilled(ImVec2(p0.x + 1, at.y - 1), ImVec2(p1.x - 1, p1.y - 1),
                            _uislot_theme("badge_bg", 0x000000A0u),
                            3.0f, ImDrawFlags_RoundCornersBottom);
        _uislot_text_shadowed(list, font, cs, at, fitted);
    }
    return hovered;
}

// Landed amounts.

static void _uislot_landed_add(uint32_t n)
{
    // Picks from a UI_DRAG_ITEM source take nothing from a stock, so there is nothing to hide
    // while waiting.
    if (n == 0 || s_uislot_held.source.kind == UI_DRAG_ITEM)
        return;
    _uislot_landed_t *l = &s_uislot_landed;
    // A different source, or an empty list, starts afresh from the current generation. Keeping an
    // old generation would count earlier updates as answers to this drop.
    if (l->source_id != s_uislot_held.source.source_id || l->n == 0) {
        *l = _uislot_landed_t{};
        l->source_id = s_uislot_held.source.source_id;
        l->kind = s_uislot_held.source.kind;
        l->generation = _uislot_generation(l->kind);
    }
    // When the list is full the amount is not recorded, and the source shows it again at once.
    if (l->n >= UI_SLOT_LANDED_MAX)
        return;
    l->amounts[l->n] = n;
    l->times[l->n] = _uislot_now_ms();
    l->n++;
}

// Removes the t oldest entries in place, keeping amounts and times aligned; t at or beyond the
// length empties the list.
static void _uislot_landed_drop_front(uint32_t t)
{
    _uislot_landed_t *l = &s_uislot_landed;
    if (t >= l->n) {
        l->n = 0;
        return;
    }
    memmove(l->amounts, l->amounts + t, (l->n - t) * sizeof *l->amounts);
    memmove(l->times, l->times + t, (l->n - t) * sizeof *l->times);
    l->n -= t;
}

// Each step of the generation is taken as the answer to one drop, so it removes one entry from the
// front. With three entries, an advance of 1 leaves the newer two; an advance of 3 or more empties
// the list.
static void _uislot_landed_expire(void)
{
    _uislot_landed_t *l = &s_uislot_landed;
    if (l->n == 0)
        return;
    const uint32_t now_gen = _uislot_generation(l->kind);
    // The signed 32-bit difference survives a wrap of the counter: from 0xFFFFFFFF to 2 it is 3. A
    // negative one means the counter went back or restarted, and the whole list is dropped.
    const int64_t advanced = (int64_t)(int32_t)(now_gen - l->generation);
    l->generation = now_gen;
    if (advanced < 0 || advanced >= (int64_t)l->n) {
        l->n = 0;
        return;
    }
    _uislot_landed_drop_front((uint32_t)advanced);
    const uint64_t now = _uislot_now_ms();
    uint32_t old = 0;
    // Times are appended in order, so the scan can stop at the first entry still young enough.
    // This gives amounts back to the source when no update ever arrives.
    while (old < l->n && now - l->times[old] > UI_SLOT_LANDED_MS)
        old++;
    _uislot_landed_drop_front(old);
}

// What the given slot must still subtract. Expiry runs here, so the list ages when its source slot
// is drawn or asked about.
static uint32_t _uislot_landed_sum(uint32_t slot_id)
{
    if (s_uislot_landed.source_id != slot_id || s_uislot_landed.n == 0)
        return 0;
    _uislot_landed_expire();
    uint32_t sum = 0;
    for (uint32_t i = 0; i < s_uislot_landed.n; i++)
        sum += s_uislot_landed.amounts[i];
    return sum;
}

// Leaves source, count and the click flags in place: callers may still read them, and the next
// pick-up resets the whole struct.
static void _uislot_held_end(void)
{
    s_uislot_held.active = false;
    s_uislot_held.left_pending = false;
    s_uislot_held.spreading = false;
    s_uislot_held.path_count = 0;
}

// Takes n from the held count into the landed amounts; ends the held stack
// when none are left.
static void _uislot_held_take(uint32_t n)
{
    // Recorded before the count changes and while the source is still known. The amount then moves
    // from held to landed, and the source slot's displayed count does not jump.
    _uislot_landed_add(n);
    s_uislot_held.count = n >= s_uislot_held.count ? 0 : s_uislot_held.count - n;
    if (s_uislot_held.count == 0)
        _uislot_held_end();
}

// Fills in only the fields that belong to the source's kind. The hand is 0 for the left-hand slot,
// 1 for the right-hand one and 255 for any other slot. A null result is allowed.
static void _uislot_report(const _uislot_src_t *src, uint32_t n, ui_slot_result_t *result)
{
    if (!result)
        return;
    result->dropped = src->kind;
    result->dropped_count = n;
    if (src->kind == UI_DRAG_ITEM)
        _uislot_copy(result->dropped_item, sizeof result->dropped_item, src->item);
    if (src->kind == UI_DRAG_CONTAINER) {
        result->dropped_index = src->index;
        _uislot_copy(result->dropped_slot, sizeof result->dropped_slot, src->slot);
    }
    if (src->kind == UI_DRAG_SLOT) {
        _uislot_copy(result->dropped_slot, sizeof result->dropped_slot, src->slot);
        result->dropped_hand = !strcmp(src->slot, "base:left_hand")    ? 0
                               : !strcmp(src->slot, "base:right_hand") ? 1
                                                                       : 255;
    }
}

// Queues a drop for the next frame. The first call in a frame replaces the older plan and notes
// the source; further calls in that frame add targets, which is how a spread reaches several
// slots.
static void _uislot_plan_slot(uint32_t target, uint32_t n)
{
    const int32_t next = ImGui::GetFrameCount() + 1;
    if (s_uislot_plan.frame != next) {
        s_uislot_plan.n = 0;
        s_uislot_plan.source = s_uislot_held.source;
        s_uislot_plan.frame = next;
    }
    if (s_uislot_plan.n < UI_SLOT_PLAN_MAX) {
        s_uislot_plan.targets[s_uislot_plan.n] = target;
        s_uislot_plan.counts[s_uislot_plan.n] = n;
        s_uislot_plan.n++;
    }
}

// Plans the window drop and takes the amount at once. The source is copied first, so the plan does
// not depend on the hold going on.
static void _uislot_plan_window(uint32_t window, uint32_t n)
{
    s_uislot_window_plan.window = window;
    s_uislot_window_plan.source = s_uislot_held.source;
    s_uislot_window_plan.count = n;
    s_uislot_window_plan.frame = ImGui::GetFrameCount() + 1;
    _uislot_held_take(n);
}

// Valid during the frame in which the windows registered; a list left from an earlier frame
// accepts nothing.
static bool _uislot_drop_window_accepts(uint32_t window)
{
    if (s_uislot_drop_window_frame != ImGui::GetFrameCount())
        return false;
    for (uint32_t i = 0; i < s_uislot_drop_window_count; i++)
        if (s_uislot_drop_windows[i].window == window)
            return (s_uislot_drop_windows[i].accept >> s_uislot_held.source.kind) & 1u;
    return false;
}

// Id of the outermost window under the mouse, 0 over the world. Drop windows are registered by
// root id, so hovering a child window still finds its parent.
static uint32_t _uislot_hovered_root(void)
{
    ImGuiContext &g = *ImGui::GetCurrentContext();
    return g.HoveredWindow ? g.HoveredWindow->RootWindow->ID : 0;
}

// Writes a JSON object with one string member, leaving the escaping to the JSON library. value_max
// limits the value in bytes, 0 meaning no limit. If the text does not fit, out becomes empty and
// the call fails, rather than leaving cut-off JSON.
bool ui_slot_seed_json(const char *key, const char *value, size_t value_max, char *out, size_t size)
{
    if (!key || !value || !out || size == 0)
        return false;
    size_t len = strlen(value);
    if (value_max && len > value_max) {
        len = value_max;
        // Cuts at a character boundary: a two-byte character with value_max 1 is dropped whole.
        while (len > 0 && ((unsigned char)value[len] & 0xC0) == 0x80)
            len--;
    }
    json_doc_t doc;
    doc.SetObject();
    doc.AddMember(json_value_t(key, doc.GetAllocator()),
                  json_value_t(value, (rapidjson::SizeType)len, doc.GetAllocator()),
                  doc.GetAllocator());
    std::string text;
    if (!json_write(&doc, 0, &text) || text.size() >= size) {
        out[0] = 0;
        return false;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

static void _uislot_item_info_open(const char *item)
{
    char seed[192];
    if (!ui_slot_seed_json("item", item, 0, seed, sizeof seed)) {
        logger_log(LOG_WARN, _UI_UI_SLOT_TAG, "item id too long for the item window: %.64s", item);
        return;
    }
    const uint64_t handle = _ui_window_handle_reserve("base:ui/item_info");
    ui_window_open_ex("base:ui/item_info", handle, nullptr, seed);
}

// Starts a hold from a pressed slot. A left press takes everything that is left, a right press
// half rounded up, so 4 of 7. A UI_DRAG_ITEM source gives 1, or a full stack with shift and the
// left button.
static void _uislot_pick_up(const ui_slot_desc_t *slot, uint32_t slot_id, uint32_t available, uint32_t pending,
                            bool left, bool shift)
{
    uint32_t n = 0;
    if (slot->drag == UI_DRAG_ITEM) {
        n = 1;
        if (left && shift) {
            const item_def_t *def = items_def_get(slot->item);
            n = def && def->components.stack_size ? def->components.stack_size : 1;
        }
    } else if (pending < available) {
        // Amounts dropped a moment ago may still be in available, so they are subtracted;
        // otherwise the same items could be picked up twice.
        const uint32_t rest = available - pending;
        n = left ? rest : (rest + 1) / 2;
    }
    if (n == 0)
        return;
    _uislot_held_t *h = &s_uislot_held;
    *h = _uislot_held_t{};
    h->source.kind = (uint32_t)slot->drag;
    h->source.source_id = slot_id;
    _uislot_copy(h->source.slot, sizeof h->source.slot, slot->drag_slot);
    h->source.index = (uint16_t)slot->drag_index;
    _uislot_copy(h->source.item, sizeof h->source.item, slot->item);
    h->count = n;
    h->paint = slot->paint;
    h->shape = slot->shape;
    h->statuses = slot->statuses;
    h->left_pending = left;
    h->press_pos = ImGui::GetIO().MousePos;
    h->active = true;
    // The press that picked the stack up must not reach the frame end as a click that drops it
    // again.
    h->click_consumed = true;
}

// One slot per frame: works out what is left to show after held and landed amounts, draws it,
// hands out a planned drop, then handles the mouse. Decisions that need the whole frame are left
// to ui_slot_held_frame_end, which must run after the slots.
void ui_slot(const ui_slot_desc_t *slot, ui_slot_result_t *result)
{
    if (!slot)
        return;
    if (result)
        *result = ui_slot_result_t{};
    ui_item_begin();
    uint32_t slot_id = 0;
    if (slot->id) {
        char name[96];
        snprintf(name, sizeof name, "##slot_%s", slot->id);
        slot_id = ImGui::GetID(name);
    }
    _uislot_held_t *h = &s_uislot_held;
    // The source is exempt from the refusal check below, since putting a stack back must remain
    // possible.
    const bool is_source = h->active && slot_id && h->source.source_id == slot_id;
    bool refuses = false;
    if (h->active && !is_source) {
        // A block entity's slot address names no slot type: the entity's
        // own rule comes as the accept filter.
        const bool entity = slot->slot && (!strncmp(slot->slot, "entity@", 7) || !strncmp(slot->slot, "entity/", 7));
        if (slot->slot && slot->slot[0] && !entity)
            refuses = !slots_accepts(slot->slot, h->source.item);
        else if (slot->accepts && slot->accepts[0])
            refuses = !slots_spec_accepts(slot->accepts, h->source.item);
    }

    // The stack behind the slot may differ from the number displayed; what can be taken is
    // measured against the stack, or against count when none is given.
    const uint32_t available = slot->stack ? slot->stack : slot->count;
    const uint32_t pending = slot_id ? _uislot_landed_sum(slot_id) : 0;
    uint32_t taken = pending;
    // Held items are shown as gone from their source. With a stack of 10, 3 landed and 4 held, the
    // slot shows 3; at 10 or more taken it draws empty.
    if (is_source && h->source.kind != UI_DRAG_ITEM)
        taken += h->count;
    const char *item = slot->item;
    uint32_t count = slot->count;
    if (taken > 0) {
        if (taken < available) {
            count = available - taken;
        } else {
            item = nullptr;
            count = 0;
        }
    }
    const bool shown = item && item[0];

    uint64_t icons[3] = {};
    uint32_t icon_count = 0;
    if (shown) {
        for (uint32_t i = 0; i < slot->statuses.count && icon_count < 3; i++) {
            const status_def_t *def = status_def_by_id(slot->statuses.entries[i].status);
            if (def && def->icon)
                if (void *tex = ui_texture_get(intern_get(def->icon), nullptr))
                    icons[icon_count++] = (uint64_t)(uintptr_t)tex;
        }
        if (slot->content && slot->content[0] && icon_count < 3)
            if (void *tex = ui_item_icon(slot->content, 0, nullptr))
                icons[icon_count++] = (uint64_t)(uintptr_t)tex;
    }
    // Up to three icons in all: item statuses first, then the content, then these textures, which
    // are drawn for an empty slot too.
    for (uint32_t i = 0; i < 3 && icon_count < 3; i++)
        if (slot->status[i] && slot->status[i][0])
            if (void *tex = ui_texture_get(intern_get(slot->status[i]), nullptr))
                icons[icon_count++] = (uint64_t)(uintptr_t)tex;

    const char *caption = slot->caption;
    char with_status[64];
    if (!caption && shown && slot->statuses.count) {
        names_item_caption_status(item, &slot->statuses, with_status, sizeof with_status);
        caption = with_status;
    }
    uint64_t placeholder = 0;
    if (!shown && slot->icon && slot->icon[0])
        placeholder = (uint64_t)(uintptr_t)ui_texture_get(intern_get(slot->icon), nullptr);

    char name[96];
    if (slot->id)
        snprintf(name, sizeof name, "##slot_%s", slot->id);
    const bool hovered = ui_item_slot(slot->id ? name : nullptr, item, count, slot->size, slot->selected, slot->shape,
                                      slot->unaffordable, caption, icons, icon_count, slot->paint, slot->background,
                                      placeholder, refuses);
    if (!slot->id)
        return;

    const ImGuiIO &io = ImGui::GetIO();
    if (result) {
        // Hover is withheld from the caller while a stack is carried.
        result->hovered = hovered && !h->active;
        result->shift = io.KeyShift;
    }

    // Comes before the hover test, because the mouse may have left the target since the release,
    // and a spread has several targets.
    if (s_uislot_plan.frame == ImGui::GetFrameCount())
        for (uint32_t i = 0; i < s_uislot_plan.n; i++)
            if (s_uislot_plan.targets[i] == slot_id && s_uislot_plan.counts[i]) {
                _uislot_report(&s_uislot_plan.source, s_uislot_plan.counts[i], result);
                // Zeroed so that a second slot drawn with the same id in this frame does not
                // report the drop again.
                s_uislot_plan.counts[i] = 0;
                break;
            }

    if (!hovered)
        return;
    // The slot's mask must admit the kind of source, and its type or filter must admit the item.
    const bool accepts = h->active && !refuses && ((slot->accept >> h->source.kind) & 1u);
    if (h->active) {
        h->hovered_slot = slot_id;
        h->hovered_accepts = accepts;
    }

    const bool left = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    const bool right = ImGui::IsMouseClicked(ImGuiMouseButton_Right);
    if (shown && ImGui::IsMouseClicked(ImGuiMouseButton_Middle))
        _uislot_item_info_open(item);

    if (!h->active) {
        // A slot that is not a drag source passes its clicks to the caller; a draggable one uses
        // them to pick up.
        if (slot->drag == UI_DRAG_NONE) {
            if (result) {
                result->left = left;
                result->right = right;
            }
            return;
        }
        if (!slot->item || !slot->item[0])
            return;
        if (left || right)
            _uislot_pick_up(slot, slot_id, available, pending, left, io.KeyShift);
        return;
    }

    // A slot that neither is the source nor accepts ignores the press.
    const bool takes = is_source || accepts;
    // Even a refusing slot consumes the press; otherwise the frame end would take it for a click
    // on the window behind.
    if (left)
        h->click_consumed = true;
    // A press while carrying begins a spread, even over a single slot; placing the stack in one
    // slot is a spread with one target.
    if (left && takes) {
        h->spreading = true;
        h->left_pending = false;
        h->path_count = 0;
    }
    if (h->spreading && ImGui::IsMouseDown(ImGuiMouseButton_Left) && takes) {
        bool present = false;
        // A slot crossed twice is listed once and so gets one share.
        for (uint32_t i = 0; i < h->path_count; i++)
            present |= h->path[i] == slot_id;
        if (!present && h->path_count < UI_SLOT_PLAN_MAX)
            h->path[h->path_count++] = slot_id;
    }
    if (right) {
        h->click_consumed = true;
        if (accepts && !is_source) {
            // This slot is the target and is being drawn now, so a single placed item is reported
            // at once instead of being planned.
            _uislot_report(&h->source, 1, result);
            _uislot_held_take(1);
        }
    }
}

// Amount the slot currently shows as missing, held and landed together. The id is hashed as in
// ui_slot, so it must be called in the same ImGui id scope to find the same slot.
uint32_t ui_slot_taken(const char *id)
{
    if (!id)
        return 0;
    char name[96];
    snprintf(name, sizeof name, "##slot_%s", id);
    const uint32_t slot_id = ImGui::GetID(name);
    uint32_t taken = _uislot_landed_sum(slot_id);
    if (s_uislot_held.active && s_uislot_held.source.source_id == slot_id && s_uislot_held.source.kind != UI_DRAG_ITEM)
        taken += s_uislot_held.count;
    return taken;
}

uint32_t ui_slot_held_count(void)
{
    return s_uislot_held.active ? s_uislot_held.count : 0;
}

bool ui_slot_held_active(void)
{
    return s_uislot_held.active;
}

// Tells others to leave the mouse alone, also for the rest of a press whose drop emptied the held
// stack.
bool ui_slot_held_owns_click(void)
{
    return s_uislot_held.active || s_uislot_owns_click;
}

// Ends a left press in one of three ways: a spread is shared out, a press that moved becomes a
// drop, and one that hardly moved keeps the stack on the cursor.
static void _uislot_release_left(void)
{
    _uislot_held_t *h = &s_uislot_held;
    if (h->spreading) {
        uint32_t targets[UI_SLOT_PLAN_MAX];
        uint32_t n = 0;
        for (uint32_t i = 0; i < h->path_count; i++)
            if (h->path[i] != h->source.source_id)
                targets[n++] = h->path[i];
        // The press touched nothing but the source, so the stack goes back there.
        if (n == 0) {
            _uislot_held_end();
            return;
        }
        // Equal shares, with the remainder staying on the cursor: 10 over 3 slots gives 3 each and
        // keeps 1. With fewer items than slots, 2 over 5, the first two slots crossed get 1 each.
        const uint32_t share = h->count < n ? 1 : h->count / n;
        uint32_t sum = 0;
        for (uint32_t i = 0; i < n && sum < h->count; i++) {
            _uislot_plan_slot(targets[i], share);
            sum += share;
        }
        _uislot_held_take(sum);
        if (h->active) {
            h->spreading = false;
            h->path_count = 0;
        }
        return;
    }
    if (!h->left_pending)
        return;
    h->left_pending = false;
    const ImGuiIO &io = ImGui::GetIO();
    const float dx = io.MousePos.x - h->press_pos.x, dy = io.MousePos.y - h->press_pos.y;
    const float threshold = io.MouseDragThreshold;
    // Within ImGui's drag threshold of the press point; squares are compared to save the root.
    if (dx * dx + dy * dy <= threshold * threshold)
        return; // click-to-carry
    // Released over a slot that refuses or is the source: the stack stays held, and the window
    // behind is deliberately not tried.
    if (h->hovered_slot) {
        if (h->hovered_accepts && h->hovered_slot != h->source.source_id) {
            _uislot_plan_slot(h->hovered_slot, h->count);
            _uislot_held_take(h->count);
        }
        return;
    }
    const uint32_t root = _uislot_hovered_root();
    if (root && _uislot_drop_window_accepts(root))
        _uislot_plan_window(root, h->count);
}

// Draws the held stack as a small window centred on the mouse, 22 being half of its 44 pixels. It
// takes no input, so it never becomes the hovered window and hides nothing beneath it from the
// hover tests.
static void _uislot_held_draw(void)
{
    const ImGuiIO &io = ImGui::GetIO();
    _uislot_held_t *h = &s_uislot_held;
    ImGui::SetNextWindowPos(ImVec2(io.MousePos.x - 22, io.MousePos.y - 22));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs |
                                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::Begin("##ml_held_stack", nullptr, flags)) {
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        ui_item_slot(nullptr, h->source.item, h->count, 44.0f, false, h->shape, false, "", nullptr, 0, h->paint, 0, 0,
                     false);
    }
    ImGui::End();
    ImGui::PopStyleVar();
}

// Settles the frame once every slot and drop window has been drawn: whether a press hit a window
// or the world, whether the hold is cancelled, and what a release does. Calling it earlier would
// miss slots that had yet to record hover or consume the press.
void ui_slot_held_frame_end(void)
{
    _uislot_held_t *h = &s_uislot_held;
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left) && !ImGui::IsMouseDown(ImGuiMouseButton_Right))
        s_uislot_owns_click = false;
    if (!h->active)
        return;
    const bool left = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    const bool right = ImGui::IsMouseClicked(ImGuiMouseButton_Right);
    bool window_click = false, world_missed = false;
    if (left || right) {
        s_uislot_owns_click = true;
        if (!h->click_consumed) {
            if (_uislot_hovered_root()) {
                window_click = true;
            } else {
                bool dropped = false;
                // Only inventory slots can be dropped into the world; for other kinds, or when the
                // drop is refused, clicking the world cancels the hold.
                if (h->source.kind == UI_DRAG_SLOT) {
                    const uint32_t n = right ? 1 : h->count;
                    dropped = _uislot_world_drop(h->source.slot, n);
                    if (dropped) {
                        _uislot_held_take(n);
                        h->click_consumed = false;
                        h->hovered_slot = 0;
                        if (h->active)
                            _uislot_held_draw();
                        return;
                    }
                }
                world_missed = !dropped;
            }
        }
    }
    // Cancelling sends nothing: the items never left their source, which shows them again on the
    // next draw.
    if (_uislot_mouse_captured() || ui_imgui_key_pressed(ImGuiKey_Escape) || world_missed) {
        _uislot_held_end();
        h->click_consumed = false;
        h->hovered_slot = 0;
        return;
    }
    if (window_click) {
        const uint32_t root = _uislot_hovered_root();
        if (_uislot_drop_window_accepts(root))
            _uislot_plan_window(root, right ? 1 : h->count);
    }
    // Tested after the window click, which may already have used up the stack.
    if (h->active && ImGui::IsMouseReleased(ImGuiMouseButton_Left))
        _uislot_release_left();
    h->click_consumed = false;
    h->hovered_slot = 0;
    h->hovered_accepts = false;
    if (h->active)
        _uislot_held_draw();
}

// Called inside a window, every frame and before the frame end: it registers the window as a drop
// target for this frame and reports a drop planned in the previous one. Windows beyond
// UI_SLOT_DROP_WINDOWS are not registered.
bool ui_slot_held_window_drop_result(uint32_t accept, ui_slot_result_t *result)
{
    ImGuiWindow *window = ImGui::GetCurrentWindow();
    const uint32_t root = window ? window->RootWindow->ID : 0;
    const int32_t frame = ImGui::GetFrameCount();
    if (s_uislot_drop_window_frame == frame) {
        if (s_uislot_drop_window_count < UI_SLOT_DROP_WINDOWS)
            s_uislot_drop_windows[s_uislot_drop_window_count++] = {root, accept};
    } else {
        // The first window of a new frame restarts the list.
        s_uislot_drop_window_frame = frame;
        s_uislot_drop_windows[0] = {root, accept};
        s_uislot_drop_window_count = 1;
    }
    if (s_uislot_window_plan.frame != frame || s_uislot_window_plan.window != root || !s_uislot_window_plan.count)
        return false;
    _uislot_report(&s_uislot_window_plan.source, s_uislot_window_plan.count, result);
    s_uislot_window_plan.count = 0;
    return true;
}

bool ui_slot_held_window_drop(uint64_t window, uint32_t accept, ui_slot_drop_t *out)
{
    (void)window;
    // Static because out receives pointers to its texts. They hold until the next call, which
    // clears them even when it reports no drop.
    static ui_slot_result_t s_uislot_window_result;
    s_uislot_window_result = ui_slot_result_t{};
    if (!ui_slot_held_window_drop_result(accept, &s_uislot_window_result))
        return false;
    // Indexed by the source kind, so the order must follow the UI_DRAG values.
    static const char *const k_uislot_kind_names[] = {"", "item", "container", "slot"};
    const ui_slot_result_t &r = s_uislot_window_result;
    out->drop = r.dropped < 4 ? k_uislot_kind_names[r.dropped] : "";
    out->item = r.dropped_item;
    out->slot = r.dropped_slot;
    out->index = r.dropped_index;
    out->count = r.dropped_count;
    out->hand = r.dropped == UI_DRAG_SLOT ? r.dropped_hand : 255;
    return true;
}
