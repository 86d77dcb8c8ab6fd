// Slot widget kinds: slot (an item slot bound to model values that fires take,
// put and drop actions) and tag_slot (a slot cycling through a tag's members
// on the UI clock); and the accept filter that windows share with slots.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/control/place.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/display_names.h"
#include "content/items.h"
#include "content/tags.h"
#include "engine/assets.h"
#include "engine/platform.h"
#include "ui/ui_draw.h"
#include "ui/ui_item_tooltip.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"
#include "ui/ui_slot.h"
#include "ui/widget.h"
#include "ui/widgets_basic_parts.h"
#include "ui/window.h"
#include "ui/window_sources.h"

// Turns parsed slot elements into drawn item slots and turns clicks and drops into window actions.
// Parsing copies paths and action names into kind_data once; rendering reads the live values
// behind the "$" paths each time, fills a slot description, calls ui_slot and runs actions from
// its result. The tag kind also caches the list of items for its tag, rebuilding it when the tag,
// the domain or the assets version changes. Both kinds leave kind_data for the free callback they
// are registered with.
#define _UI_WIDGETS_SLOT_TAG_MAX 128

// Parsed form of a slot, constant while rendering. The 96-byte fields hold "$" paths, not values;
// accepts may also be literal text. An empty string means that the element did not give the key.
struct _ui_widgets_slot_t {
    char count[96], stack[96], selected[96], unaffordable[96], shape[96], slot[96], background[96], icon[96],
        paint[96], statuses[96], content[96], temperature[96], uses_left[96], content_layers[96], accepts[96];
    char on_take[64], on_put[64], on_drop[64];
    bool caption_off;
    // One of the UI_DRAG_ values; UI_DRAG_NONE when the element gives no known drag kind.
    int32_t drag;
    uint16_t index;
    // Bit set with one bit per UI_DRAG_ kind, built by ui_slot_accept_parse.
    uint32_t accept;
};

// Parsed form of a tag slot together with its cached members. The fields tag, built_domain and
// built_version record what items was built from, and built tells a fresh widget from one whose
// tag gave no items.
struct _ui_widgets_slot_tag_t {
    char domain[96];
    char count[96];
    double period;
    char tag[128];
    char built_domain[16];
    uint64_t built_version;
    bool built;
    // Borrowed pointers to ids, which must not be freed with the widget.
    const char *items[_UI_WIDGETS_SLOT_TAG_MAX]; // interned
    uint32_t item_count;
};

// Takes a single kind name or an array of them: ["item", "slot"] gives the two bits for
// UI_DRAG_ITEM and UI_DRAG_SLOT joined. Unknown names, entries that are not strings and a missing
// value add no bits.
uint32_t ui_slot_accept_parse(const json_value_t *accept)
{
    if (!accept)
        return 0;
    auto bits = [](const json_value_t &v) -> uint32_t {
        if (!v.IsString())
            return 0;
        const char *s = v.GetString();
        return !strcmp(s, "item")        ? 1u << UI_DRAG_ITEM
               : !strcmp(s, "container") ? 1u << UI_DRAG_CONTAINER
               : !strcmp(s, "slot")      ? 1u << UI_DRAG_SLOT
                                         : 0u;
    };
    if (accept->IsString())
        return bits(*accept);
    uint32_t out = 0;
    if (accept->IsArray())
        for (const json_value_t &e : accept->GetArray())
            out |= bits(e);
    return out;
}

static void _ui_widgets_slot_copy(char *dst, size_t size, const json_value_t *element, const char *key)
{
    const char *text = ui_json_str(element, key);
    // A missing key becomes "", so later code can test the first character without a null check.
    ui_text_copy(dst, size, text ? text : "");
}

static double _ui_widgets_slot_num(uint64_t window, const char *path, double fallback)
{
    double out = fallback;
    // Only text starting with "$" is looked up. A literal or empty path yields the fallback, which
    // is also put back after a failed read.
    if (path[0] == '$' && !ui_lua_bind_number(window, path, &out))
        out = fallback;
    return out;
}

static bool _ui_widgets_slot_bool(uint64_t window, const char *path)
{
    bool out = false;
    // Unset paths and failed reads count as false, so flags are off unless the model says
    // otherwise.
    return path[0] == '$' && ui_lua_bind_bool(window, path, &out) && out;
}

static void _ui_widgets_slot_str(uint64_t window, const char *path, char *out, size_t size)
{
    // Emptied first, so a literal path or an unset one leaves "" and not old contents.
    out[0] = 0;
    if (path[0] == '$')
        ui_lua_bind_string(window, path, out, size);
}

static uint16_t _ui_widgets_slot_u16(double value)
{
    const uint32_t v = ui_widgets_clamp_u32(value);
    // Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
    return (uint16_t)(v > 0xFFFF ? 0xFFFF : v);
}

static bool _ui_widgets_slot_parse(ui_widget_t *widget, const json_value_t *element)
{
    // Zeroed memory leaves the fields below as empty strings or 0 until they are set.
    auto *s = (_ui_widgets_slot_t *)mem_calloc_q(1, sizeof(_ui_widgets_slot_t));
    if (!s)
        return false;
    // Pairs each JSON key with its buffer and size. A new text field needs a row here, or it stays
    // empty.
    struct {
        const char *key;
        char *dst;
        size_t size;
    } const texts[] = {
        {"count", s->count, sizeof s->count},
        {"stack", s->stack, sizeof s->stack},
        {"selected", s->selected, sizeof s->selected},
        {"unaffordable", s->unaffordable, sizeof s->unaffordable},
        {"shape", s->shape, sizeof s->shape},
        {"slot", s->slot, sizeof s->slot},
        {"background", s->background, sizeof s->background},
        {"icon", s->icon, sizeof s->icon},
        {"paint", s->paint, sizeof s->paint},
        {"statuses", s->statuses, sizeof s->statuses},
        {"content", s->content, sizeof s->content},
        {"temperature", s->temperature, sizeof s->temperature},
        {"uses_left", s->uses_left, sizeof s->uses_left},
        {"content_layers", s->content_layers, sizeof s->content_layers},
        {"accepts", s->accepts, sizeof s->accepts},
        {"on_take", s->on_take, sizeof s->on_take},
        {"on_put", s->on_put, sizeof s->on_put},
        {"on_drop", s->on_drop, sizeof s->on_drop},
    };
    for (const auto &t : texts)
        _ui_widgets_slot_copy(t.dst, t.size, element, t.key);
    // Stored inverted: an element without the key keeps its caption, and only an explicit false
    // turns it off.
    s->caption_off = !ui_json_bool(element, "caption", true);
    const char *drag = ui_json_str(element, "drag");
    s->drag = !drag                        ? UI_DRAG_NONE
              : !strcmp(drag, "item")      ? UI_DRAG_ITEM
              : !strcmp(drag, "container") ? UI_DRAG_CONTAINER
              : !strcmp(drag, "slot")      ? UI_DRAG_SLOT
                                           : UI_DRAG_NONE;
    // Held to 0..65535 so that it fits the field; without an index the slot is number 0.
    s->index = _ui_widgets_slot_u16(ui_json_num(element, "index", 0.0));
    s->accept = ui_slot_accept_parse(json_member(element, "accept"));
    widget->kind_data = s;
    return true;
}

// Gives back the names that parsing accepts, for use in action contexts; null for any other kind.
static const char *_ui_widgets_slot_kind_name(uint32_t kind)
{
    return kind == UI_DRAG_ITEM        ? "item"
           : kind == UI_DRAG_CONTAINER ? "container"
           : kind == UI_DRAG_SLOT      ? "slot"
                                       : nullptr;
}

// Runs on_put and on_drop for a stack dropped onto the slot.
static void _ui_widgets_slot_drops(const _ui_widgets_slot_t *s, uint64_t window, const char *own_address,
                                   const ui_slot_result_t *r, ui_action_ctx_t *ctx)
{
    // 255 stands for no hand; a dropped item never carries one.
    const int32_t hand = r->dropped == UI_DRAG_ITEM ? 255 : r->dropped_hand;
    const char *source = r->dropped_slot[0] ? r->dropped_slot : nullptr;
    bool put = false;
    // A container stack counts as put only when it has a source address that differs from this
    // slot's own. Dropping it back where it came from therefore skips on_put but still runs
    // on_drop. A plain item never triggers on_put.
    if (r->dropped == UI_DRAG_CONTAINER)
        put = source && !(own_address && !strcmp(own_address, source));
    else if (r->dropped == UI_DRAG_SLOT)
        put = true;
    if (put && s->on_put[0]) {
        ctx->drop = _ui_widgets_slot_kind_name(r->dropped);
        // The hand of the drop replaces the one in the context, unless it is 255. The context is
        // shared, so on_drop sees the change as well.
        if (r->dropped == UI_DRAG_SLOT && hand != 255)
            ctx->hand = (uint8_t)hand;
        ctx->drop_hand = hand;
        ctx->drop_count = r->dropped_count;
        ctx->drop_slot = source;
        ui_action_execute_ctx(window, s->on_put, ctx);
    }
    if (!s->on_drop[0])
        return;
    // Set again here because on_put may have been skipped, which would leave these fields without
    // the drop's data.
    ctx->drop = _ui_widgets_slot_kind_name(r->dropped);
    ctx->drop_item = r->dropped == UI_DRAG_ITEM ? r->dropped_item : nullptr;
    ctx->drop_index = r->dropped_index;
    ctx->drop_count = r->dropped_count;
    ctx->drop_slot = source;
    ctx->drop_hand = hand;
    ui_action_execute_ctx(window, s->on_drop, ctx);
}

static void _ui_widgets_slot_render(ui_widget_t *widget, uint64_t window)
{
    auto *s = (const _ui_widgets_slot_t *)widget->kind_data;
    if (!s)
        return;
    // The description and the action context keep pointers into these buffers, so they must live
    // until the last action has run.
    char item[128] = "", slot_address[48] = "", paint[8] = "", content[128] = "", background[16] = "",
         icon[128] = "", accepts[96] = "", drag_address[64] = "";
    if (widget->bind[0] == '$')
        ui_lua_bind_string(window, widget->bind, item, sizeof item);
    ui_slot_desc_t d{};
    d.id = widget->id[0] ? widget->id : "slot";
    d.item = item[0] ? item : nullptr;
    // Without a count path, an item counts as 1 and an empty slot as 0.
    d.count = s->count[0] ? ui_widgets_clamp_u32(_ui_widgets_slot_num(window, s->count, 0)) : (item[0] ? 1 : 0);
    d.size = widget->size;
    d.selected = _ui_widgets_slot_bool(window, s->selected);
    d.unaffordable = _ui_widgets_slot_bool(window, s->unaffordable);
    const double shape = _ui_widgets_slot_num(window, s->shape, 0);
    // Limited to 0..255 before the cast, since converting a double outside the target's range is
    // undefined in C++.
    d.shape = (uint8_t)(shape > 0 ? (shape > 255 ? 255 : shape) : 0);
    // An empty string and null are different here: "" is passed for a caption turned off, null
    // when the element leaves it on.
    d.caption = s->caption_off ? "" : nullptr;
    _ui_widgets_slot_str(window, s->paint, paint, sizeof paint);
    d.paint = paint[0] ? color12_parse(paint) : 0;
    if (s->statuses[0] == '$')
        ui_lua_bind_statuses(window, s->statuses, &d.statuses);
    _ui_widgets_slot_str(window, s->content, content, sizeof content);
    d.content = content[0] ? content : nullptr;
    d.temperature = (float)_ui_widgets_slot_num(window, s->temperature, 0);
    d.uses_left = _ui_widgets_slot_u16(_ui_widgets_slot_num(window, s->uses_left, 0));
    d.content_layers = _ui_widgets_slot_u16(_ui_widgets_slot_num(window, s->content_layers, 0));
    _ui_widgets_slot_str(window, s->slot, slot_address, sizeof slot_address);
    d.slot = slot_address[0] ? slot_address : nullptr;
    ui_view_key_t cell{};
    // An address from the model wins. Otherwise a container slot in a block entity's window builds
    // its own: cell 4,70,-2 with index 3 gives "entity@4,70,-2/3". If neither applies, drag_slot
    // stays null.
    if (d.slot) {
        d.drag_slot = d.slot;
    } else if (s->drag == UI_DRAG_CONTAINER && ui_window_block_entity_cell(window, &cell)) {
        snprintf(drag_address, sizeof drag_address, "entity@%d,%d,%d/%u", cell.x, cell.y, cell.z, s->index);
        d.drag_slot = drag_address;
    }
    _ui_widgets_slot_str(window, s->background, background, sizeof background);
    uint32_t packed = 0;
    if (background[0] && ui_color_parse(background, &packed))
        d.background = ui_col32(packed); // the packed form reversed is 0xRRGGBBAA
    _ui_widgets_slot_str(window, s->icon, icon, sizeof icon);
    d.icon = icon[0] ? icon : nullptr;
    d.drag = s->drag;
    d.drag_index = s->index;
    d.accept = s->accept;
    // Unlike the other paths, this field may hold the filter itself, so text without "$" is used
    // as it stands.
    if (s->accepts[0] == '$')
        _ui_widgets_slot_str(window, s->accepts, accepts, sizeof accepts);
    else
        ui_text_copy(accepts, sizeof accepts, s->accepts);
    d.accepts = accepts[0] ? accepts : nullptr;
    d.stack = ui_widgets_clamp_u32(_ui_widgets_slot_num(window, s->stack, 0));

    ui_slot_result_t r{};
    ui_slot(&d, &r);
    if (item[0])
        ui_item_tooltip_desc(&d);

    ui_action_ctx_t ctx;
    ui_widget_action_ctx_init(widget, &ctx);
    // The context is filled after drawing because it carries the shift state from this frame's
    // result.
    ctx.slot = s->index;
    ctx.item = item[0] ? item : nullptr;
    ctx.count = d.count;
    ctx.shift = r.shift;
    if (r.left || r.right) {
        ctx.button = r.right ? 1 : 0;
        // The widget's own action replaces both on_take and on_put. Without it, a left click takes
        // and a right click puts; if both are reported, right wins.
        const char *action = widget->action[0] ? widget->action : r.right ? s->on_put : s->on_take;
        if (action[0])
            ui_action_execute_ctx(window, action, &ctx);
    }
    // Runs after the click action and reuses its context. The drag address is passed so that a
    // stack dropped on its own slot can be recognised.
    if (r.dropped)
        _ui_widgets_slot_drops(s, window, d.drag_slot, &r, &ctx);
}

static bool _ui_widgets_slot_tag_parse(ui_widget_t *widget, const json_value_t *element)
{
    auto *t = (_ui_widgets_slot_tag_t *)mem_calloc_q(1, sizeof(_ui_widgets_slot_tag_t));
    if (!t)
        return false;
    const char *domain = ui_json_str(element, "domain");
    ui_text_copy(t->domain, sizeof t->domain, domain ? domain : "items");
    _ui_widgets_slot_copy(t->count, sizeof t->count, element, "count");
    t->period = ui_json_num(element, "period", 1.0);
    // Also catches NaN, zero and negative periods, which would break the division in the renderer;
    // values up to 0.05 fall back to 1 as well.
    if (!(t->period > 0.05))
        t->period = 1.0;
    widget->kind_data = t;
    return true;
}

static void _ui_widgets_slot_tag_build(_ui_widgets_slot_tag_t *t, const char *tag, const char *domain)
{
    t->item_count = 0;
    if (!strcmp(domain, "template")) {
        uint16_t blocks[_UI_WIDGETS_SLOT_TAG_MAX];
        const uint32_t n = blocks_id_expand(tag, blocks, _UI_WIDGETS_SLOT_TAG_MAX);
        // Expanded blocks are kept only if an item with the same id exists, because the slot draws
        // items.
        for (uint32_t i = 0; i < n && i < _UI_WIDGETS_SLOT_TAG_MAX; i++) {
            const block_def_t *def = blocks_def_by_id(blocks[i]);
            if (def && def->id && items_def_get(def->id))
                t->items[t->item_count++] = def->id;
        }
        // Falls back to scanning the item ids when the expansion gave nothing, matching by
        // template name. The counter is 32 bits wide, since a 16-bit one would wrap after 65535
        // and never end the loop.
        if (t->item_count == 0)
            for (uint32_t id = 1; id <= 0xFFFF && t->item_count < _UI_WIDGETS_SLOT_TAG_MAX; id++) {
                const item_def_t *def = items_def_by_id((uint16_t)id);
                if (!def)
                    continue;
                if (def->template_name && !strcmp(def->template_name, tag))
                    t->items[t->item_count++] = def->id;
            }
    } else if (!strcmp(domain, "blocks")) {
        const char *members[_UI_WIDGETS_SLOT_TAG_MAX];
        const uint32_t n = tags_members_get("blocks", tag, members, _UI_WIDGETS_SLOT_TAG_MAX);
        // Both bounds are checked, so a member count above the array's size cannot read past it.
        // Blocks without an item are left out.
        for (uint32_t i = 0; i < n && i < _UI_WIDGETS_SLOT_TAG_MAX; i++)
            if (items_def_get(members[i]))
                t->items[t->item_count++] = members[i];
    } else {
        // Writes straight into the cache without an item check, unlike the block branches; the
        // count is then capped at the array's size.
        const uint32_t n = tags_members_get("items", tag, t->items, _UI_WIDGETS_SLOT_TAG_MAX);
        t->item_count = n < _UI_WIDGETS_SLOT_TAG_MAX ? n : _UI_WIDGETS_SLOT_TAG_MAX;
    }
}

static void _ui_widgets_slot_tag_render(ui_widget_t *widget, uint64_t window)
{
    auto *t = (_ui_widgets_slot_tag_t *)widget->kind_data;
    if (!t)
        return;
    char tag[128] = "", domain[16] = "";
    if (widget->bind[0] == '$')
        ui_lua_bind_string(window, widget->bind, tag, sizeof tag);
    else
        ui_text_copy(tag, sizeof tag, widget->bind);
    if (t->domain[0] == '$')
        ui_lua_bind_string(window, t->domain, domain, sizeof domain);
    else
        ui_text_copy(domain, sizeof domain, t->domain);
    const uint64_t version = assets_version();
    // Building can walk the whole id range, so it is done only when one of its inputs changed. The
    // built flag also stops a tag with no items from being rebuilt on each frame.
    if (!t->built || strcmp(t->tag, tag) || strcmp(t->built_domain, domain) || t->built_version != version) {
        ui_text_copy(t->tag, sizeof t->tag, tag);
        ui_text_copy(t->built_domain, sizeof t->built_domain, domain);
        t->built_version = version;
        t->built = true;
        _ui_widgets_slot_tag_build(t, tag, domain);
    }
    // No members means nothing to draw, and the remainder below would divide by zero.
    if (t->item_count == 0)
        return;
    // The position comes from the clock, not from a stored counter: at time 7.4 with period 1 and
    // 3 items, step 7 leaves remainder 1 and shows the second item. Slots with equal periods
    // change together.
    const uint64_t step = (uint64_t)std::floor(ui_time() / t->period);
    const char *item = t->items[step % t->item_count];
    const double count = _ui_widgets_slot_num(window, t->count, 0);
    ui_slot_desc_t d{};
    d.id = widget->id[0] ? widget->id : "tag_slot";
    d.item = item;
    // An unset, zero or negative count shows as 1.
    d.count = count > 0 ? ui_widgets_clamp_u32(count) : 1;
    d.size = widget->size;
    ui_slot_result_t r{};
    ui_slot(&d, &r);
    // Templates are left out of the tag note; strcmp is non-zero for the other domains.
    if (ui_last_hovered() && strcmp(domain, "template")) {
        const char *kind = !strcmp(domain, "blocks") ? "blocks" : "items";
        char note[512], name[192] = "", description[320] = "";
        int n = snprintf(note, sizeof note, "#%s", tag);
        if (names_tag(kind, tag, name, sizeof name) && name[0] && n > 0 && (size_t)n < sizeof note)
            n += snprintf(note + n, sizeof note - n, "\n%s", name);
        if (names_tag_description(kind, tag, description, sizeof description) && description[0] && n > 0 &&
            (size_t)n < sizeof note)
            snprintf(note + n, sizeof note - n, "\n%s", description);
        ui_item_tooltip_note(item, note);
    }
    if (r.left || r.right) {
        ui_action_ctx_t ctx;
        ui_widget_action_ctx_init(widget, &ctx);
        ctx.item = item;
        ctx.count = d.count;
        // -1 marks that the click came from no numbered slot.
        ctx.slot = -1;
        ctx.button = r.right ? 1 : 0;
        ctx.shift = r.shift;
        // Left and right clicks run the same action, which can tell them apart by ctx.button.
        // Drops are not handled by this kind.
        if (widget->action[0])
            ui_action_execute_ctx(window, widget->action, &ctx);
    }
}

void ui_widgets_slot_register(void)
{
    // Both kinds allocate their kind_data while parsing, so they share one free callback.
    const ui_widget_type_t kinds[] = {
        {"slot", _ui_widgets_slot_parse, _ui_widgets_slot_render, ui_widgets_impl_free},
        {"tag_slot", _ui_widgets_slot_tag_parse, _ui_widgets_slot_tag_render, ui_widgets_impl_free},
    };
    for (const ui_widget_type_t &kind : kinds)
        ui_widget_type_register(&kind);
}
