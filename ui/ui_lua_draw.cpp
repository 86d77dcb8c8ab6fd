// Lua drawing table: the UiDraw members that bind the drawing layer's
// operations for window scripts, the containers that run a content function
// and always close, and the per-window cache of widgets drawn from Lua tables.
#include "ui/ui_lua_draw.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/control/place.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/display_names.h"
#include "content/item_state.h"
#include "content/items.h"
#include "content/status_list.h"
#include "engine/console.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "ui/ui_draw.h"
#include "ui/ui_item_tooltip.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"
#include "ui/ui_slot.h"
#include "ui/ui_theme.h"
#include "ui/widget.h"

// Registry key of the finished draw table. The registry belongs to one Lua state, so a session
// created after a shutdown finds nothing under it and builds its own table.
#define _UI_LUA_DRAW_KEY "maplorn.ui.draw"
// Byte size of the stack buffers for edited text and for status lines, terminator included, so
// scripts get at most 255 bytes back from those calls.
#define _UI_LUA_DRAW_TEXT 256
// Table widths are collected in a stack array of this length. Entries past the 32nd are not read.
#define _UI_LUA_DRAW_COLUMNS 32
#define _UI_LUA_DRAW_RADIAL 32
// Cached widgets are shared out of one fixed array across all windows. When it is full, a miss
// replaces the entry with the oldest last use.
#define _UI_LUA_DRAW_WIDGETS 64
// The sweep runs on every 64th ageing call and drops entries unused for more than 120 of them, so
// an idle widget goes 121 to 184 calls after its last use. Last used at 10, it survives the sweep
// at 128 (118 calls) and goes at 192 (182 calls).
#define _UI_LUA_DRAW_AGE_EVERY 64u
#define _UI_LUA_DRAW_AGE_MAX 120u

// ---- arguments ----

static float _ui_lua_draw_optf(lua_State *L, int idx, double fallback)
{
    // nil or a missing argument gives the fallback and a numeric string is converted, but any
    // other type raises. That is why the containers read their numbers before they open anything.
    return (float)luaL_optnumber(L, idx, fallback);
}

// A 0xRRGGBBAA colour from a Lua number (or the fallback when absent).
static uint32_t _ui_lua_draw_rgba(lua_State *L, int idx, uint32_t fallback)
{
    if (lua_isnoneornil(L, idx))
        return fallback;
    lua_Number n = luaL_checknumber(L, idx);
    // Written as a negated comparison so that NaN takes this branch together with the negatives.
    if (!(n >= 0.0))
        return 0;
    // Clamped before the cast, because converting a double outside the range of uint32_t is
    // undefined in C++.
    return n >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)n;
}

// ---- content functions ----

// Raises the argument error before anything opens.
static void _ui_lua_draw_fn_check(lua_State *L, int idx)
{
    luaL_checktype(L, idx, LUA_TFUNCTION);
}

// Calls the function at idx with no arguments, protected. Returns its status;
// on failure the error object is left on the stack for _ui_lua_draw_fn_raise.
static int _ui_lua_draw_fn_call(lua_State *L, int idx)
{
    // The call consumes the function it runs, so a copy is pushed and the argument stays in place.
    // On success the stack is as before; on failure it is one error object higher, and the caller
    // must leave that object on top until it raises it.
    lua_pushvalue(L, idx);
    return lua_pcall(L, 0, 0, 0);
}

// Raises fn's error again once the caller has closed what it opened.
static int _ui_lua_draw_fn_raise(lua_State *L, int status)
{
    // lua_error takes the top of the stack as its error and does not return, so every end or pop
    // call has to come before this one. An error in nested containers passes through here once per
    // level, which closes them from the inside out.
    if (status != 0)
        return lua_error(L);
    return 0;
}

// row(fn) or row(id, w, h, fn), and the same for column.
static int _ui_lua_draw_line_box(lua_State *L, void (*begin)(void), void (*end)(void))
{
    // The type of the first argument picks the form: row(fn) opens just the line, while row("bar",
    // 200, 0, fn) first opens a box of that id and size.
    if (lua_type(L, 1) == LUA_TFUNCTION) {
        begin();
        int status = _ui_lua_draw_fn_call(L, 1);
        end();
        return _ui_lua_draw_fn_raise(L, status);
    }
    const char *id = luaL_checkstring(L, 1);
    float w = _ui_lua_draw_optf(L, 2, 0), h = _ui_lua_draw_optf(L, 3, 0);
    _ui_lua_draw_fn_check(L, 4);
    // The box goes around the line, so the closing order is line first, then box. All arguments
    // have been checked by now, and an error inside the content is held back by the protected call
    // until both are closed.
    ui_box_begin(id, w, h);
    begin();
    int status = _ui_lua_draw_fn_call(L, 4);
    end();
    ui_box_end();
    return _ui_lua_draw_fn_raise(L, status);
}

static int _ui_lua_draw_row(lua_State *L)
{
    return _ui_lua_draw_line_box(L, ui_row_begin, ui_row_end);
}

static int _ui_lua_draw_column(lua_State *L)
{
    return _ui_lua_draw_line_box(L, ui_column_begin, ui_column_end);
}

static int _ui_lua_draw_grid(lua_State *L)
{
    int32_t columns = (int32_t)luaL_checkinteger(L, 1);
    // Checked ahead of ui_grid_begin, since a raised error jumps out of this function and would
    // leave the grid open.
    _ui_lua_draw_fn_check(L, 2);
    ui_grid_begin(columns);
    int status = _ui_lua_draw_fn_call(L, 2);
    ui_grid_end();
    return _ui_lua_draw_fn_raise(L, status);
}

static int _ui_lua_draw_scroll(lua_State *L)
{
    const char *id = luaL_checkstring(L, 1);
    float w = _ui_lua_draw_optf(L, 2, 0), h = _ui_lua_draw_optf(L, 3, 0);
    _ui_lua_draw_fn_check(L, 4);
    // The padding comes after the function in the argument list but is still read before the
    // region opens, because a value of the wrong type raises. Without it the padding is 8.
    float padding = _ui_lua_draw_optf(L, 5, 8);
    ui_scroll_begin_padded(id, w, h, padding);
    int status = _ui_lua_draw_fn_call(L, 4);
    ui_scroll_end();
    return _ui_lua_draw_fn_raise(L, status);
}

static int _ui_lua_draw_tabs(lua_State *L)
{
    const char *id = luaL_checkstring(L, 1);
    _ui_lua_draw_fn_check(L, 2);
    // When the bar does not open, the content is not run and ui_tabs_end is not called. The end
    // call belongs to a successful begin.
    if (!ui_tabs_begin(id))
        return 0;
    int status = _ui_lua_draw_fn_call(L, 2);
    ui_tabs_end();
    return _ui_lua_draw_fn_raise(L, status);
}

// Works like the tab bar: content and ui_tab_end happen just when ui_tab_begin returns true, so a
// script must not rely on side effects inside the content of a tab that is not showing.
static int _ui_lua_draw_tab(lua_State *L)
{
    const char *label = luaL_checkstring(L, 1);
    _ui_lua_draw_fn_check(L, 2);
    if (!ui_tab_begin(label))
        return 0;
    int status = _ui_lua_draw_fn_call(L, 2);
    ui_tab_end();
    return _ui_lua_draw_fn_raise(L, status);
}

static int _ui_lua_draw_id(lua_State *L)
{
    luaL_checkany(L, 1);
    // Tested by actual type, so 5 becomes an integer id and "5" a string id. It also keeps
    // luaL_checkstring away from numbers, which it would convert to strings in place on the stack.
    const bool number = lua_type(L, 1) == LUA_TNUMBER;
    const char *text = number ? nullptr : luaL_checkstring(L, 1);
    _ui_lua_draw_fn_check(L, 2);
    if (number)
        ui_id_push_int((int32_t)lua_tointeger(L, 1));
    else
        ui_id_push_str(text);
    int status = _ui_lua_draw_fn_call(L, 2);
    ui_id_pop();
    return _ui_lua_draw_fn_raise(L, status);
}

static int _ui_lua_draw_disabled(lua_State *L)
{
    // Lua truth applies: nil, false and a missing flag leave the content enabled, while 0 counts
    // as true and disables it.
    const bool flag = lua_toboolean(L, 1) != 0;
    _ui_lua_draw_fn_check(L, 2);
    ui_disabled_begin(flag);
    int status = _ui_lua_draw_fn_call(L, 2);
    ui_disabled_end();
    return _ui_lua_draw_fn_raise(L, status);
}

static int _ui_lua_draw_table(lua_State *L)
{
    const char *id = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    _ui_lua_draw_fn_check(L, 3);
    float widths[_UI_LUA_DRAW_COLUMNS];
    uint32_t count = 0;
    while (count < _UI_LUA_DRAW_COLUMNS) {
        // Raw reads from index 1 up to the first nil, so a hole ends the list: {100, 0, 40} gives
        // three columns, {100, nil, 40} may be taken as one.
        lua_rawgeti(L, 2, (int)count + 1);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        // An entry that is not a number reads as 0, the value the help text gives for a stretching
        // column.
        widths[count++] = (float)lua_tonumber(L, -1);
        lua_pop(L, 1);
    }
    // A table that does not open skips both the content and ui_table_end.
    if (!ui_table_begin(id, widths, count))
        return 0;
    int status = _ui_lua_draw_fn_call(L, 3);
    ui_table_end();
    return _ui_lua_draw_fn_raise(L, status);
}

static int _ui_lua_draw_font(lua_State *L)
{
    const char *slot = luaL_checkstring(L, 1);
    // The size is optional and sits before the function, which moves the function's index:
    // font("mono", 14, fn) has it at 3, font("mono", fn) at 2. A numeric string is not taken as a
    // size and fails the function check instead.
    const bool sized = lua_type(L, 2) == LUA_TNUMBER;
    const int fn = sized ? 3 : 2;
    _ui_lua_draw_fn_check(L, fn);
    // 0 is passed as the size when the script gave none.
    ui_font_push(slot, sized ? (float)lua_tonumber(L, 2) : 0.0f);
    int status = _ui_lua_draw_fn_call(L, fn);
    ui_font_pop();
    return _ui_lua_draw_fn_raise(L, status);
}

// Applies the overrides of a table around a content function. Numbers become size overrides, and
// strings become colours, either parsed directly or passed on as a token name. The font and
// font_size keys are gathered into a single font push. Values of other types are ignored.
static int _ui_lua_draw_style(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    _ui_lua_draw_fn_check(L, 2);
    // Read first, so a raising conversion leaves nothing pushed.
    char font[UI_THEME_NAME] = "body";
    float font_size = 0.0f;
    // Set by either font key, so { font_size = 20 } pushes "body" at 20 and { font = "mono" }
    // pushes that font with size 0.
    bool font_given = false;
    // Counts the style pushes, so that exactly as many are popped after the content.
    int pushed = 0;
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        // Non-string keys are skipped before lua_tostring sees them. It would turn a numeric key
        // into a string in place, and lua_next would then fail to find its position in the table.
        if (lua_type(L, -2) != LUA_TSTRING) {
            lua_pop(L, 1);
            continue;
        }
        const char *key = lua_tostring(L, -2);
        const int type = lua_type(L, -1);
        if (strcmp(key, "font") == 0) {
            if (type == LUA_TSTRING)
                string_copy(font, lua_tostring(L, -1), sizeof font);
            font_given = true;
        } else if (strcmp(key, "font_size") == 0) {
            if (type == LUA_TNUMBER)
                font_size = (float)lua_tonumber(L, -1);
            font_given = true;
        } else if (type == LUA_TNUMBER) {
            ui_style_size_push(key, lua_tonumber(L, -1));
            pushed++;
        } else if (type == LUA_TSTRING) {
            const char *value = lua_tostring(L, -1);
            uint32_t packed = 0;
            if (ui_color_parse(value, &packed))
                ui_style_color_push(key, ui_col32(packed)); // the packed form reversed is 0xRRGGBBAA
            else
                ui_style_color_push_token(key, value);
            pushed++;
        }
        // Drops the value and keeps the key, which lua_next needs to go on.
        lua_pop(L, 1);
    }
    if (font_given)
        ui_font_push(font, font_size);
    // Protected like the other containers, so the font and the styles are popped even when the
    // content fails, and the error is raised afterwards.
    int status = _ui_lua_draw_fn_call(L, 2);
    if (font_given)
        ui_font_pop();
    // One pop for each counted push, after the font pop, in the reverse of the order of pushing.
    for (int i = 0; i < pushed; i++)
        ui_style_pop();
    return _ui_lua_draw_fn_raise(L, status);
}

// ---- layout and text ----

static int _ui_lua_draw_same_line(lua_State *L)
{
    (void)L;
    ui_same_line();
    return 0;
}

static int _ui_lua_draw_spacer(lua_State *L)
{
    ui_spacer(_ui_lua_draw_optf(L, 1, 0));
    return 0;
}

static int _ui_lua_draw_separator(lua_State *L)
{
    (void)L;
    ui_separator();
    return 0;
}

static int _ui_lua_draw_separator_text(lua_State *L)
{
    ui_separator_text(luaL_checkstring(L, 1));
    return 0;
}

static int _ui_lua_draw_width(lua_State *L)
{
    ui_width(_ui_lua_draw_optf(L, 1, 0));
    return 0;
}

// Returns two values, width then height, so a script writes local w, h = avail().
static int _ui_lua_draw_avail(lua_State *L)
{
    lua_pushnumber(L, ui_avail_width());
    lua_pushnumber(L, ui_avail_height());
    return 2;
}

// A missing or nil text draws as an empty label, and numbers are accepted because luaL_optstring
// converts them. A boolean or table raises. The other label calls read their text in the same way.
static int _ui_lua_draw_label(lua_State *L)
{
    ui_label(luaL_optstring(L, 1, ""));
    return 0;
}

static int _ui_lua_draw_label_disabled(lua_State *L)
{
    ui_label_disabled(luaL_optstring(L, 1, ""));
    return 0;
}

static int _ui_lua_draw_label_wrapped(lua_State *L)
{
    ui_label_wrapped(luaL_optstring(L, 1, ""));
    return 0;
}

static int _ui_lua_draw_label_colored(lua_State *L)
{
    const char *text = luaL_optstring(L, 1, "");
    // Without a colour the text is opaque white.
    ui_label_colored(text, _ui_lua_draw_rgba(L, 2, 0xFFFFFFFFu));
    return 0;
}

static int _ui_lua_draw_rich(lua_State *L)
{
    ui_rich_text(luaL_optstring(L, 1, ""));
    return 0;
}

static int _ui_lua_draw_tooltip(lua_State *L)
{
    ui_tooltip(luaL_optstring(L, 1, ""));
    return 0;
}

// ---- controls ----

static int _ui_lua_draw_button(lua_State *L)
{
    const char *label = luaL_checkstring(L, 1);
    // A numeric second argument selects the sized form, with a height of 0 if none follows.
    // Anything else there falls back to the plain button.
    bool clicked = lua_type(L, 2) == LUA_TNUMBER
                       ? ui_button_sized(label, (float)lua_tonumber(L, 2), _ui_lua_draw_optf(L, 3, 0))
                       : ui_button(label);
    lua_pushboolean(L, clicked);
    return 1;
}

// The control keeps no value for the script: it gets the current one, may change it through the
// pointer, and the result goes back. A script has to store the first return value and pass it in
// again on the next draw, and the same holds for the sliders, inputs and colour picker.
static int _ui_lua_draw_checkbox(lua_State *L)
{
    const char *label = luaL_checkstring(L, 1);
    bool value = lua_toboolean(L, 2) != 0;
    bool changed = ui_checkbox(label, &value);
    lua_pushboolean(L, value);
    lua_pushboolean(L, changed);
    return 2;
}

static int _ui_lua_draw_slider(lua_State *L)
{
    const char *label = luaL_checkstring(L, 1);
    double value = luaL_optnumber(L, 2, 0), min = luaL_optnumber(L, 3, 0), max = luaL_optnumber(L, 4, 1);
    bool changing = ui_slider(label, &value, min, max);
    // This query takes no label, so it has to follow its slider directly, before another control
    // is drawn.
    bool released = ui_slider_released();
    lua_pushnumber(L, value);
    lua_pushboolean(L, changing);
    lua_pushboolean(L, released);
    return 3;
}

static int _ui_lua_draw_input(lua_State *L)
{
    const char *label = luaL_checkstring(L, 1);
    char buffer[_UI_LUA_DRAW_TEXT];
    // The control edits this local copy, as Lua strings cannot be changed. Text longer than 255
    // bytes is cut here, and the cut text is what the script gets back even if the user typed
    // nothing.
    string_copy(buffer, luaL_optstring(L, 2, ""), sizeof buffer);
    bool committed = ui_input_text(label, buffer, sizeof buffer);
    // Asked straight after the input, since it names no control. The script gets it as a third
    // value, after the text and the commit flag.
    bool edited = ui_input_edited();
    lua_pushstring(L, buffer);
    lua_pushboolean(L, committed);
    lua_pushboolean(L, edited);
    return 3;
}

static int _ui_lua_draw_slider_number(lua_State *L)
{
    const char *label = luaL_checkstring(L, 1);
    double value = luaL_optnumber(L, 2, 0), min = luaL_optnumber(L, 3, 0), max = luaL_optnumber(L, 4, 1);
    // -1 stands for no decimals given, which keeps it apart from 0, the setting for whole numbers.
    int32_t decimals = (int32_t)luaL_optinteger(L, 5, -1);
    bool committed = ui_slider_number(label, &value, min, max, decimals);
    lua_pushnumber(L, value);
    lua_pushboolean(L, committed);
    return 2;
}

static int _ui_lua_draw_number(lua_State *L)
{
    const char *label = luaL_checkstring(L, 1);
    double value = luaL_optnumber(L, 2, 0);
    int32_t decimals = (int32_t)luaL_optinteger(L, 3, -1);
    bool committed = ui_input_number(label, &value, decimals);
    lua_pushnumber(L, value);
    lua_pushboolean(L, committed);
    return 2;
}

static int _ui_lua_draw_color(lua_State *L)
{
    const char *label = luaL_checkstring(L, 1);
    uint32_t rgba = _ui_lua_draw_rgba(L, 2, 0xFFFFFFFFu);
    // Splits the colour into red, green, blue and alpha bytes, highest byte first: 0x11223344
    // becomes {0x11, 0x22, 0x33, 0x44}. The line after the picker joins them in the same order, so
    // an untouched colour comes back unchanged.
    uint8_t bytes[4] = {(uint8_t)(rgba >> 24), (uint8_t)(rgba >> 16), (uint8_t)(rgba >> 8), (uint8_t)rgba};
    bool changed = ui_color_picker(label, bytes);
    rgba = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
    // Pushed as a double, which holds every 32-bit value exactly. A signed 32-bit integer could
    // not hold colours from 0x80000000 up.
    lua_pushnumber(L, rgba);
    lua_pushboolean(L, changed);
    return 2;
}

static int _ui_lua_draw_input_secret(lua_State *L)
{
    const char *label = luaL_checkstring(L, 1);
    char buffer[_UI_LUA_DRAW_TEXT];
    string_copy(buffer, luaL_optstring(L, 2, ""), sizeof buffer);
    bool committed = ui_input_secret(label, buffer, sizeof buffer);
    lua_pushstring(L, buffer);
    lua_pushboolean(L, committed);
    return 2;
}

static int _ui_lua_draw_selectable(lua_State *L)
{
    const char *label = luaL_checkstring(L, 1);
    bool selected = lua_toboolean(L, 2) != 0;
    lua_pushboolean(L, ui_selectable(label, selected, _ui_lua_draw_optf(L, 3, 0), _ui_lua_draw_optf(L, 4, 0)));
    return 1;
}

static int _ui_lua_draw_progress(lua_State *L)
{
    float fraction = _ui_lua_draw_optf(L, 1, 0);
    // Just a real string counts as the text; a number or nil gives a null pointer rather than an
    // empty string.
    const char *text = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
    ui_progress(fraction, text, _ui_lua_draw_optf(L, 3, 0), _ui_lua_draw_optf(L, 4, 0));
    return 0;
}

static int _ui_lua_draw_image(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    lua_pushboolean(L, ui_image(key, _ui_lua_draw_optf(L, 2, 0), _ui_lua_draw_optf(L, 3, 0)));
    return 1;
}

static int _ui_lua_draw_icon_box(lua_State *L)
{
    const char *key = luaL_optstring(L, 1, "");
    const char *initial = luaL_optstring(L, 2, "?");
    ui_icon_box(key, initial, _ui_lua_draw_optf(L, 3, 0), _ui_lua_draw_optf(L, 4, 0));
    return 0;
}

static int _ui_lua_draw_key(lua_State *L)
{
    const char *action = luaL_checkstring(L, 1);
    ui_keycap(action, _ui_lua_draw_optf(L, 2, 0));
    return 0;
}

static int _ui_lua_draw_label_right(lua_State *L)
{
    ui_label_right(luaL_optstring(L, 1, ""), lua_toboolean(L, 2) != 0);
    return 0;
}

// The width is required here and raises when missing, whereas alignCenter takes 0 in that case.
static int _ui_lua_draw_align_right(lua_State *L)
{
    ui_align_right((float)luaL_checknumber(L, 1));
    return 0;
}

static int _ui_lua_draw_label_center(lua_State *L)
{
    ui_label_center(luaL_optstring(L, 1, ""), lua_toboolean(L, 2) != 0);
    return 0;
}

static int _ui_lua_draw_align_center(lua_State *L)
{
    ui_align_center(_ui_lua_draw_optf(L, 1, 0));
    return 0;
}

static int _ui_lua_draw_overlay_text(lua_State *L)
{
    float x = (float)luaL_checknumber(L, 1), y = (float)luaL_checknumber(L, 2);
    ui_overlay_text(x, y, luaL_optstring(L, 3, ""), lua_toboolean(L, 4) != 0);
    return 0;
}

static int _ui_lua_draw_line_height(lua_State *L)
{
    lua_pushnumber(L, ui_line_height());
    return 1;
}

static int _ui_lua_draw_table_next(lua_State *L)
{
    (void)L;
    ui_table_next();
    return 0;
}

// ---- slot ----

// The string field into out (cut); false when absent or not a string or number.
static bool _ui_lua_draw_field_text(lua_State *L, int tbl, const char *name, char *out, size_t size)
{
    // Reads through metamethods, so a script may supply fields by __index. The value is popped
    // before returning, which is why callers get a copy in their own buffer rather than a pointer
    // into Lua.
    lua_getfield(L, tbl, name);
    bool ok = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER;
    if (ok)
        string_copy(out, lua_tostring(L, -1), size);
    // When the field is absent or of another type, out has not been touched. Callers depend on the
    // buffer being cleared beforehand.
    lua_pop(L, 1);
    return ok;
}

// A number field; numeric strings count.
static bool _ui_lua_draw_field_number(lua_State *L, int tbl, const char *name, double *out)
{
    lua_getfield(L, tbl, name);
    bool ok = lua_isnumber(L, -1) != 0;
    if (ok)
        *out = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return ok;
}

static double _ui_lua_draw_field_num_or(lua_State *L, int tbl, const char *name, double fallback)
{
    // The reader writes its result on success only, so the fallback is still there when the field
    // is missing or not numeric.
    double value = fallback;
    _ui_lua_draw_field_number(L, tbl, name, &value);
    return value;
}

static bool _ui_lua_draw_field_bool(lua_State *L, int tbl, const char *name)
{
    lua_getfield(L, tbl, name);
    bool value = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return value;
}

// Saturating conversion: NaN, zero and negatives give 0, values from 4294967295 up give the
// maximum, and fractions are cut, so 2.9 becomes 2.
static uint32_t _ui_lua_draw_u32(double value)
{
    return !(value > 0.0) ? 0u : value >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)value;
}

// Same rules with a 16-bit ceiling: 70000 becomes 65535 rather than wrapping to 4464.
static uint16_t _ui_lua_draw_u16(double value)
{
    return !(value > 0.0) ? 0u : value >= 65535.0 ? 0xFFFFu : (uint16_t)value;
}

// Exact, case-sensitive match. An unknown word gives UI_DRAG_NONE, so a misspelt kind turns
// dragging off without an error.
static int32_t _ui_lua_draw_drag_kind(const char *text)
{
    return !strcmp(text, "item")        ? UI_DRAG_ITEM
           : !strcmp(text, "container") ? UI_DRAG_CONTAINER
           : !strcmp(text, "slot")      ? UI_DRAG_SLOT
                                        : UI_DRAG_NONE;
}

// Whatever is neither item nor container is called "slot", so the caller must rule out
// UI_DRAG_NONE first.
static const char *_ui_lua_draw_drag_name(uint32_t kind)
{
    return kind == UI_DRAG_ITEM ? "item" : kind == UI_DRAG_CONTAINER ? "container" : "slot";
}

// Builds the mask of drag kinds a slot takes, one bit per kind at the position of its enum value.
// The field may be one string or a list: { "item", "slot" } sets the bits of UI_DRAG_ITEM and
// UI_DRAG_SLOT. Unknown words and non-strings add nothing, and a missing field leaves the mask 0.
static uint32_t _ui_lua_draw_accept(lua_State *L, int tbl)
{
    uint32_t mask = 0;
    lua_getfield(L, tbl, "accept");
    if (lua_type(L, -1) == LUA_TSTRING) {
        int32_t kind = _ui_lua_draw_drag_kind(lua_tostring(L, -1));
        mask = kind ? 1u << kind : 0u;
    } else if (lua_istable(L, -1)) {
        const size_t n = lua_objlen(L, -1);
        for (size_t i = 1; i <= n; i++) {
            lua_rawgeti(L, -1, (int)i);
            if (lua_type(L, -1) == LUA_TSTRING) {
                int32_t kind = _ui_lua_draw_drag_kind(lua_tostring(L, -1));
                mask |= kind ? 1u << kind : 0u;
            }
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    return mask;
}

// Storage of one slot's texts while it draws.
struct _ui_lua_draw_slot_text_t {
    // The slot description points into these arrays, so the struct must outlive both ui_slot and
    // the tooltip call. Longer texts are cut to the array size. It takes 1160 bytes of C stack per
    // call.
    char id[64], item[128], caption[64], status[3][128], content[128], paint[8], icon[128], background[16],
        slot[48], drag[16], drag_slot[48], accepts[128];
};

static void _ui_lua_draw_result_push(lua_State *L, const ui_slot_result_t *r)
{
    // Room for eight fields, the most that can be set: four flags, the drop's kind and count, and
    // up to two details of its source.
    lua_createtable(L, 0, 8);
    lua_pushboolean(L, r->hovered);
    lua_setfield(L, -2, "hovered");
    lua_pushboolean(L, r->left);
    lua_setfield(L, -2, "left");
    lua_pushboolean(L, r->right);
    lua_setfield(L, -2, "right");
    lua_pushboolean(L, r->shift);
    lua_setfield(L, -2, "shift");
    // Without a drop the remaining keys stay unset and read as nil, so a script can test
    // result.dropped directly.
    if (r->dropped == UI_DRAG_NONE)
        return;
    lua_pushstring(L, _ui_lua_draw_drag_name(r->dropped));
    lua_setfield(L, -2, "dropped");
    lua_pushnumber(L, r->dropped_count);
    lua_setfield(L, -2, "dropped_count");
    if (r->dropped == UI_DRAG_ITEM) {
        lua_pushstring(L, r->dropped_item);
        lua_setfield(L, -2, "dropped_item");
    } else if (r->dropped == UI_DRAG_CONTAINER) {
        lua_pushnumber(L, r->dropped_index);
        lua_setfield(L, -2, "dropped_index");
        // The slot name is given for a container drop just when there is one, so the script sees
        // nil rather than an empty string.
        if (r->dropped_slot[0]) {
            lua_pushstring(L, r->dropped_slot);
            lua_setfield(L, -2, "dropped_slot");
        }
    } else {
        lua_pushstring(L, r->dropped_slot);
        lua_setfield(L, -2, "dropped_slot");
        // 255 means that no hand was involved; the key is then left out.
        if (r->dropped_hand != 255) {
            lua_pushnumber(L, r->dropped_hand);
            lua_setfield(L, -2, "dropped_hand");
        }
    }
}

// Turns the script's table into a slot description, draws it and returns what happened to it as a
// new table. Both structs start zeroed, so a field the script leaves out keeps a null pointer or
// 0. Nothing is opened here, so an error raised by an __index function while reading needs no
// clean-up.
static int _ui_lua_draw_slot(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    _ui_lua_draw_slot_text_t t{};
    ui_slot_desc_t d{};
    double number = 0;
    lua_getfield(L, 1, "id");
    // Numeric ids are written without a fraction or exponent: 5 becomes "5" and 1e15 becomes
    // "1000000000000000". Fractions are rounded, so 2.1 and 2.4 would share the id "2".
    if (lua_type(L, -1) == LUA_TNUMBER)
        snprintf(t.id, sizeof t.id, "%.0f", lua_tonumber(L, -1));
    else if (lua_type(L, -1) == LUA_TSTRING)
        string_copy(t.id, lua_tostring(L, -1), sizeof t.id);
    const bool has_id = lua_type(L, -1) == LUA_TNUMBER || lua_type(L, -1) == LUA_TSTRING;
    lua_pop(L, 1);
    d.id = has_id ? t.id : nullptr;
    const bool has_item = _ui_lua_draw_field_text(L, 1, "item", t.item, sizeof t.item);
    d.item = has_item ? t.item : nullptr;
    // A given count wins, even 0. Otherwise a slot with an item counts as 1 and one without as 0,
    // so { item = "x" } shows a single item.
    d.count = _ui_lua_draw_field_number(L, 1, "count", &number) ? _ui_lua_draw_u32(number) : has_item ? 1u : 0u;
    d.caption = _ui_lua_draw_field_text(L, 1, "caption", t.caption, sizeof t.caption) ? t.caption : nullptr;
    lua_getfield(L, 1, "status");
    if (lua_istable(L, -1))
        for (int i = 0; i < 3; i++) {
            // Entries 1 to 3 are looked at independently: one that is not a string leaves its own
            // line null without ending the list.
            lua_rawgeti(L, -1, i + 1);
            if (lua_type(L, -1) == LUA_TSTRING) {
                string_copy(t.status[i], lua_tostring(L, -1), sizeof t.status[i]);
                d.status[i] = t.status[i];
            }
            lua_pop(L, 1);
        }
    lua_pop(L, 1);
    lua_getfield(L, 1, "statuses");
    if (lua_istable(L, -1))
        status_list_lua_read(L, lua_gettop(L), &d.statuses);
    lua_pop(L, 1);
    d.content = _ui_lua_draw_field_text(L, 1, "content", t.content, sizeof t.content) ? t.content : nullptr;
    d.content_layers = _ui_lua_draw_u16(_ui_lua_draw_field_num_or(L, 1, "content_layers", 0));
    d.temperature = (float)_ui_lua_draw_field_num_or(L, 1, "temperature", 0);
    d.uses_left = _ui_lua_draw_u16(_ui_lua_draw_field_num_or(L, 1, "uses_left", 0));
    // An empty paint string is treated like a missing one and is not parsed.
    if (_ui_lua_draw_field_text(L, 1, "paint", t.paint, sizeof t.paint) && t.paint[0])
        d.paint = color12_parse(t.paint);
    d.stack = _ui_lua_draw_u32(_ui_lua_draw_field_num_or(L, 1, "stack", 0));
    d.size = (float)_ui_lua_draw_field_num_or(L, 1, "size", 0);
    d.selected = _ui_lua_draw_field_bool(L, 1, "selected");
    d.shape = (uint8_t)_ui_lua_draw_u32(_ui_lua_draw_field_num_or(L, 1, "shape", 0));
    d.unaffordable = _ui_lua_draw_field_bool(L, 1, "unaffordable");
    if (_ui_lua_draw_field_text(L, 1, "icon", t.icon, sizeof t.icon) && t.icon[0])
        d.icon = t.icon;
    uint32_t packed = 0;
    // A text that does not parse as a colour leaves the background at 0. Unlike in style, token
    // names are not looked up here.
    if (_ui_lua_draw_field_text(L, 1, "background", t.background, sizeof t.background) &&
        ui_color_parse(t.background, &packed))
        d.background = ui_col32(packed);
    d.slot = _ui_lua_draw_field_text(L, 1, "slot", t.slot, sizeof t.slot) ? t.slot : nullptr;
    if (_ui_lua_draw_field_text(L, 1, "drag", t.drag, sizeof t.drag))
        d.drag = _ui_lua_draw_drag_kind(t.drag);
    d.drag_index = (int32_t)_ui_lua_draw_field_num_or(L, 1, "drag_index", 0);
    // Falls back to the slot name, so the slot field has to be read before this one.
    d.drag_slot = _ui_lua_draw_field_text(L, 1, "drag_slot", t.drag_slot, sizeof t.drag_slot) ? t.drag_slot : d.slot;
    d.accept = _ui_lua_draw_accept(L, 1);
    d.accepts = _ui_lua_draw_field_text(L, 1, "accepts", t.accepts, sizeof t.accepts) ? t.accepts : nullptr;
    const bool tooltip = _ui_lua_draw_field_bool(L, 1, "tooltip");
    ui_slot_result_t result{};
    ui_slot(&d, &result);
    // Comes after ui_slot because it depends on the hover result, and while the text buffers are
    // still alive. An empty slot, or one with a count of 0, shows no tooltip even if asked to.
    if (tooltip && result.hovered && d.item && d.item[0] && d.count > 0)
        ui_item_tooltip_desc(&d);
    _ui_lua_draw_result_push(L, &result);
    return 1;
}

// ---- combo, radial ----

static int _ui_lua_draw_combo(lua_State *L)
{
    const char *label = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_Integer index = luaL_optinteger(L, 3, 0);
    const lua_Integer n = (lua_Integer)lua_objlen(L, 2);
    const char *preview = "";
    if (index >= 1 && index <= n) {
        lua_rawgeti(L, 2, (int)index);
        if (lua_type(L, -1) == LUA_TSTRING)
            preview = lua_tostring(L, -1); // the table keeps it alive
        lua_pop(L, 1);
    }
    bool changed = false;
    if (ui_combo_begin(label, preview)) {
        // The pick is kept apart from index until the loop ends. Writing index at once would mark
        // a second row as selected in the same frame.
        lua_Integer chosen = index;
        for (lua_Integer i = 1; i <= n; i++) {
            lua_rawgeti(L, 2, (int)i);
            if (lua_type(L, -1) == LUA_TSTRING && ui_combo_item(lua_tostring(L, -1), i == index)) {
                chosen = i;
                // Set for any picked row, the current one included, so a script that cares about a
                // real change should compare the indices.
                changed = true;
            }
            lua_pop(L, 1);
        }
        // Called just when ui_combo_begin returned true; a closed combo skips the whole block.
        ui_combo_end();
        index = chosen;
    }
    lua_pushinteger(L, index);
    lua_pushboolean(L, changed);
    return 2;
}

struct _ui_lua_draw_radial_text_t {
    char label[64];
    char icon[128];
    char item[128];
};

// Static to keep about 10 KB (32 entries of 320 bytes) off the C stack. Each call overwrites the
// entries it uses, which works because the UI runs on the main thread only. The entries in the
// next array point into this one at the same index.
static _ui_lua_draw_radial_text_t g_ui_lua_draw_radial_text[_UI_LUA_DRAW_RADIAL];
static ui_radial_entry_t g_ui_lua_draw_radial[_UI_LUA_DRAW_RADIAL];

static int _ui_lua_draw_radial(lua_State *L)
{
    const char *id = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    float outer = _ui_lua_draw_optf(L, 3, 150), inner = _ui_lua_draw_optf(L, 4, 46);
    int32_t count = 0;
    while (count < _UI_LUA_DRAW_RADIAL) {
        lua_rawgeti(L, 2, count + 1);
        // The first element that is not a table ends the menu, so a hole in the list hides the
        // entries after it.
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        // A positive index, because the field readers push values above the entry.
        const int e = lua_gettop(L);
        _ui_lua_draw_radial_text_t *t = &g_ui_lua_draw_radial_text[count];
        ui_radial_entry_t *r = &g_ui_lua_draw_radial[count];
        *r = ui_radial_entry_t{};
        // The buffers still hold the previous call's texts. Without this an entry lacking a label
        // would show the old one.
        t->label[0] = t->icon[0] = t->item[0] = '\0';
        _ui_lua_draw_field_text(L, e, "label", t->label, sizeof t->label);
        r->label = t->label;
        // An empty icon or item leaves the pointer null, whereas the label is set in any case, if
        // need be to an empty string.
        if (_ui_lua_draw_field_text(L, e, "icon", t->icon, sizeof t->icon) && t->icon[0])
            r->icon = t->icon;
        if (_ui_lua_draw_field_text(L, e, "item", t->item, sizeof t->item) && t->item[0])
            r->item = t->item;
        r->current = _ui_lua_draw_field_bool(L, e, "current");
        r->shape = (uint8_t)_ui_lua_draw_u32(_ui_lua_draw_field_num_or(L, e, "shape", 0));
        lua_pop(L, 1);
        count++;
    }
    int32_t hovered = ui_radial(id, g_ui_lua_draw_radial, count, outer, inner);
    // Moves from the 0-based result to Lua's indices: -1 becomes 0 for none, 0 becomes 1, 4
    // becomes 5.
    lua_pushinteger(L, hovered < 0 ? 0 : hovered + 1);
    return 1;
}

// ---- theme and queries ----

static int _ui_lua_draw_theme(lua_State *L)
{
    const char *token = luaL_checkstring(L, 1);
    uint32_t rgba = 0;
    if (ui_theme_color_get(token, &rgba))
        lua_pushnumber(L, rgba);
    else if (lua_type(L, 2) == LUA_TNUMBER)
        lua_pushvalue(L, 2);
    else
        lua_pushnil(L);
    return 1;
}

static int _ui_lua_draw_theme_size(lua_State *L)
{
    const char *token = luaL_checkstring(L, 1);
    double size = 0;
    // Same order as for colours: theme, numeric fallback, nil.
    if (ui_theme_size_get(token, &size))
        lua_pushnumber(L, size);
    else if (lua_type(L, 2) == LUA_TNUMBER)
        lua_pushvalue(L, 2);
    else
        lua_pushnil(L);
    return 1;
}

static int _ui_lua_draw_hovered(lua_State *L)
{
    lua_pushboolean(L, ui_last_hovered());
    return 1;
}

static int _ui_lua_draw_time(lua_State *L)
{
    lua_pushnumber(L, ui_time());
    return 1;
}

static int _ui_lua_draw_status_lines(lua_State *L)
{
    status_list_t list{};
    // Without a table the list stays empty, and the lines are still made from it and the block.
    if (lua_istable(L, 1))
        status_list_lua_read(L, 1, &list);
    uint16_t block = 0;
    if (lua_type(L, 2) == LUA_TSTRING) {
        const item_def_t *def = items_def_get(lua_tostring(L, 2));
        const char *material = def ? items_def_material(def) : nullptr;
        // Block 0 is passed when no item is named, the item is unknown or it has no material.
        block = material ? blocks_id_get(material) : 0;
    }
    char lines[_UI_LUA_DRAW_TEXT] = "";
    names_status_lines(&list, block, lines, sizeof lines);
    lua_pushstring(L, lines);
    return 1;
}

static int _ui_lua_draw_selected_hand(lua_State *L)
{
    lua_pushinteger(L, renderer_selected_hand());
    return 1;
}

// ---- widget cache ----

struct _ui_lua_draw_widget_t {
    uint64_t window; // 0: free
    // Part of the cache key, cut to 63 bytes; the lookup in the widget call allows for that.
    char type[64];
    // Heap copy of the attribute JSON, owned by the entry and the other part of the key besides
    // window and type.
    char *attrs;
    // Owned by the entry. The scans take a null pointer here as the sign of a free entry.
    ui_widget_t *widget;
    // Value of the ageing counter at the last draw.
    uint32_t last_use;
};

// Keeps widgets built from Lua tables between draws, so that a script can ask for the same one in
// each on_draw without the JSON being parsed and the widget rebuilt.
static _ui_lua_draw_widget_t g_ui_lua_draw_widgets[_UI_LUA_DRAW_WIDGETS];
// Goes up once per ageing call, not once per screen frame. As the ageing follows a window's draw,
// it runs faster the more windows are open.
static uint32_t g_ui_lua_draw_frame;
// The attribute text of the current call; kept so a hit allocates nothing.
static std::string g_ui_lua_draw_attrs;

static void _ui_lua_draw_widget_free(_ui_lua_draw_widget_t *entry)
{
    // Also reached with an unused entry, when a miss fills a free place, so there may be no widget
    // yet. Clearing the whole entry afterwards is what makes it free for the scans.
    if (entry->widget)
        ui_widgets_free(entry->widget, 1);
    mem_free(entry->attrs);
    *entry = _ui_lua_draw_widget_t{};
}

// One widget of the kind from the attribute text, or null.
static ui_widget_t *_ui_lua_draw_widget_build(const char *type, const std::string &attrs)
{
    json_doc_t parsed;
    // Text that does not parse, or whose root is not an object, counts as no attributes at all;
    // the widget is then built from its type alone.
    const bool object = json_parse(&parsed, attrs.data(), attrs.size(), nullptr, nullptr) && parsed.IsObject();
    json_doc_t doc;
    // ui_widgets_parse takes a document, so the single element is wrapped in an array. With type
    // "label", {"type":"x","text":"Hi"} becomes [{"text":"Hi","type":"label"}].
    doc.SetArray();
    json_allocator_t &a = doc.GetAllocator();
    json_value_t element(rapidjson::kObjectType);
    // Copies the members with the new document's allocator, because the parsed document owns its
    // own memory. An attribute called "type" is left out, so the type argument decides and the key
    // does not occur twice.
    if (object)
        for (auto &m : parsed.GetObject())
            if (!(m.name.IsString() && strcmp(m.name.GetString(), "type") == 0))
                element.AddMember(json_value_t(m.name, a), json_value_t(m.value, a), a);
    element.AddMember("type", json_value_t(type, a), a);
    doc.PushBack(element, a);
    uint64_t count = 0;
    ui_widget_t *widgets = ui_widgets_parse(&doc, &count);
    // Only exactly one widget is handed on, and the caller then owns it. Another count is freed
    // here and reported as null.
    if (widgets && count == 1)
        return widgets;
    if (widgets)
        ui_widgets_free(widgets, count);
    return nullptr;
}

// Draws a registered widget from a type and an attribute table and returns whether it could. The
// lookup goes by window, type and attribute text, so an attribute that changes on every draw makes
// a new entry each time; the old ones go by ageing or by replacement.
static int _ui_lua_draw_widget(lua_State *L)
{
    const char *type = luaL_checkstring(L, 1);
    const uint64_t window = ui_lua_draw_handle();
    ui_widget_type_t kind{};
    // The handle is 0 except while a window's on_draw runs, so a call from another callback
    // returns false, as does an unknown type.
    if (window == 0 || !ui_widget_type_find(type, &kind)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // A second argument that cannot be written as JSON counts as an empty attribute table.
    if (!ui_lua_json_from_table_write(L, 2, &g_ui_lua_draw_attrs))
        g_ui_lua_draw_attrs.assign("{}");
    _ui_lua_draw_widget_t *hit = nullptr, *free_entry = nullptr, *oldest = nullptr;
    for (_ui_lua_draw_widget_t &e : g_ui_lua_draw_widgets) {
        if (!e.widget) {
            if (!free_entry)
                free_entry = &e;
            continue;
        }
        // Compares at most 63 bytes, as many as the stored type can hold. A plain strcmp would
        // miss a longer type on every draw and rebuild it each time.
        if (e.window == window && strncmp(e.type, type, sizeof e.type - 1) == 0 &&
            strcmp(e.attrs, g_ui_lua_draw_attrs.c_str()) == 0) {
            hit = &e;
            break;
        }
        // On a miss the loop has seen the whole array, so either a free entry or the least
        // recently used one is known by then.
        if (!oldest || e.last_use < oldest->last_use)
            oldest = &e;
    }
    if (!hit) {
        // The new widget and its key are made before an entry is given up, so a failed build
        // leaves the cache as it was.
        ui_widget_t *widget = _ui_lua_draw_widget_build(type, g_ui_lua_draw_attrs);
        char *attrs = widget ? string_duplicate_alloc(g_ui_lua_draw_attrs.c_str()) : nullptr;
        // Covers both failures: no widget, or no memory for the key. In the second case the widget
        // has no owner yet and is freed here.
        if (!attrs) {
            if (widget)
                ui_widgets_free(widget, 1);
            lua_pushboolean(L, 0);
            return 1;
        }
        // Free places go first. Otherwise the oldest entry is replaced, whichever window it
        // belongs to.
        hit = free_entry ? free_entry : oldest;
        _ui_lua_draw_widget_free(hit);
        hit->window = window;
        string_copy(hit->type, type, sizeof hit->type);
        hit->attrs = attrs;
        hit->widget = widget;
    }
    // Stamped on hits and new entries alike; without it a widget drawn all the time would still
    // age out.
    hit->last_use = g_ui_lua_draw_frame;
    ui_widget_render(hit->widget, window);
    lua_pushboolean(L, 1);
    return 1;
}

// The handle is not used: the sweep covers the entries of all windows, so those of one that has
// stopped drawing age too as long as another draws.
void ui_lua_draw_widgets_age(uint64_t handle)
{
    (void)handle;
    if (++g_ui_lua_draw_frame % _UI_LUA_DRAW_AGE_EVERY != 0)
        return;
    for (_ui_lua_draw_widget_t &e : g_ui_lua_draw_widgets)
        if (e.widget && g_ui_lua_draw_frame - e.last_use > _UI_LUA_DRAW_AGE_MAX)
            _ui_lua_draw_widget_free(&e);
}

// Frees a window's widgets at once instead of leaving them to the ageing, which needs further
// draws to get there.
void ui_lua_draw_widgets_drop(uint64_t handle)
{
    for (_ui_lua_draw_widget_t &e : g_ui_lua_draw_widgets)
        if (e.widget && e.window == handle)
            _ui_lua_draw_widget_free(&e);
}

uint32_t ui_lua_draw_widgets_count(uint64_t handle)
{
    uint32_t n = 0;
    // The condition adds 0 or 1 per entry. A handle of 0 counts the widgets of all windows.
    for (const _ui_lua_draw_widget_t &e : g_ui_lua_draw_widgets)
        n += e.widget && (handle == 0 || e.window == handle);
    return n;
}

// Compares the attributes as text, so key order and number format must match what was stored.
bool ui_lua_draw_widget_cached(uint64_t handle, const char *type, const char *attrs)
{
    for (const _ui_lua_draw_widget_t &e : g_ui_lua_draw_widgets)
        if (e.widget && e.window == handle && strcmp(e.type, type) == 0 && strcmp(e.attrs, attrs) == 0)
            return true;
    return false;
}

// ---- the table ----

static const console_member_t g_ui_lua_draw_members[] = {
    {"row", _ui_lua_draw_row, "UiDraw.row(fn): lay out fn's items in a row (or row(id, w, h, fn): bounded, 0 = fit)"},
    {"column", _ui_lua_draw_column,
     "UiDraw.column(fn): lay out fn's items in a column (or column(id, w, h, fn): bounded)"},
    {"grid", _ui_lua_draw_grid, "UiDraw.grid(columns, fn): at most `columns` per row, wrapping (0 = as many as fit)"},
    {"scroll", _ui_lua_draw_scroll, "UiDraw.scroll(id, w, h, fn): a scrolled region"},
    {"tabs", _ui_lua_draw_tabs, "UiDraw.tabs(id, fn): a tab bar; ui.tab inside"},
    {"tab", _ui_lua_draw_tab, "UiDraw.tab(label, fn): one tab of ui.tabs"},
    {"sameLine", _ui_lua_draw_same_line, "UiDraw.sameLine(): the next item on this line"},
    {"spacer", _ui_lua_draw_spacer, "UiDraw.spacer(h): vertical room"},
    {"separator", _ui_lua_draw_separator, "UiDraw.separator(): a rule"},
    {"separatorText", _ui_lua_draw_separator_text, "UiDraw.separatorText(label): a rule with a heading in it"},
    {"width", _ui_lua_draw_width, "UiDraw.width(w): the next item's width"},
    {"avail", _ui_lua_draw_avail, "UiDraw.avail() -> number: the room left (w, h)"},
    {"label", _ui_lua_draw_label, "UiDraw.label(text): a line of text"},
    {"labelDisabled", _ui_lua_draw_label_disabled, "UiDraw.labelDisabled(text): greyed text"},
    {"labelWrapped", _ui_lua_draw_label_wrapped, "UiDraw.labelWrapped(text): text wrapped to the width"},
    {"labelColored", _ui_lua_draw_label_colored, "UiDraw.labelColored(text, rgba): coloured text"},
    {"rich", _ui_lua_draw_rich, "UiDraw.rich(markup): rich text markup"},
    {"tooltip", _ui_lua_draw_tooltip, "UiDraw.tooltip(text): a tooltip over the last item"},
    {"button", _ui_lua_draw_button, "UiDraw.button(label[, w[, h]]) -> boolean: clicked"},
    {"checkbox", _ui_lua_draw_checkbox, "UiDraw.checkbox(label, v) -> boolean: the value (second: changed)"},
    {"slider", _ui_lua_draw_slider,
     "UiDraw.slider(label, v, min, max) -> number: the value (then changing, released)"},
    {"input", _ui_lua_draw_input, "UiDraw.input(label, text) -> string: the text (second: committed)"},
    {"sliderNumber", _ui_lua_draw_slider_number,
     "UiDraw.sliderNumber(label, v, min, max[, decimals]) -> number: a slider with its number box; the value "
     "(second: committed \xE2\x80\x94 released or typed, the only frame to send it)"},
    {"number", _ui_lua_draw_number,
     "UiDraw.number(label, v[, decimals]) -> number: the value (second: committed); decimals 0 = whole numbers"},
    {"color", _ui_lua_draw_color, "UiDraw.color(label, rgba) -> table: the rgba (second: changed)"},
    {"inputSecret", _ui_lua_draw_input_secret,
     "UiDraw.inputSecret(label, text) -> string: masked input (second: committed)"},
    {"selectable", _ui_lua_draw_selectable,
     "UiDraw.selectable(label, selected[, w[, h]]) -> boolean: a list row; clicked"},
    {"progress", _ui_lua_draw_progress, "UiDraw.progress(fraction, text, w, h): a bar"},
    {"image", _ui_lua_draw_image, "UiDraw.image(key, w, h): a texture"},
    {"iconBox", _ui_lua_draw_icon_box,
     "UiDraw.iconBox(key, initial, w, h): the texture, or a framed square with `initial` until it is ready"},
    {"key", _ui_lua_draw_key, "UiDraw.key(action_id[, size]): an input action's live binding as a glyph"},
    {"labelRight", _ui_lua_draw_label_right, "UiDraw.labelRight(text[, disabled]): a right-aligned label"},
    {"alignRight", _ui_lua_draw_align_right, "UiDraw.alignRight(w): right-align the next item"},
    {"labelCenter", _ui_lua_draw_label_center, "UiDraw.labelCenter(text[, disabled]): a centred label"},
    {"alignCenter", _ui_lua_draw_align_center, "UiDraw.alignCenter(w): centre the next item"},
    {"overlayText", _ui_lua_draw_overlay_text,
     "UiDraw.overlayText(x, y, markup[, align_right]): text over the last item, no layout space"},
    {"lineHeight", _ui_lua_draw_line_height, "UiDraw.lineHeight() -> number: px"},
    {"slot", _ui_lua_draw_slot,
     "UiDraw.slot(tbl) -> table: an item slot { id, item, count, drag, ... } -> { hovered, left, right, dropped, "
     "... }"},
    {"id", _ui_lua_draw_id, "UiDraw.id(x, fn): an id scope"},
    {"disabled", _ui_lua_draw_disabled, "UiDraw.disabled(flag, fn): fn's items disabled while flag"},
    {"table", _ui_lua_draw_table,
     "UiDraw.table(id, widths, fn): a table (px widths, 0 = stretch); ui.table_next before each cell"},
    {"tableNext", _ui_lua_draw_table_next, "UiDraw.tableNext(): the next table cell"},
    {"combo", _ui_lua_draw_combo,
     "UiDraw.combo(label, labels, index) -> integer: the index, 1-based (second: changed)"},
    {"radial", _ui_lua_draw_radial,
     "UiDraw.radial(id, entries, outer, inner) -> integer: a pie menu; the hovered entry, 0 = none"},
    {"style", _ui_lua_draw_style,
     "UiDraw.style(tbl, fn): theme overrides for fn ({ text = \"accent\", font = \"mono\", ... })"},
    {"font", _ui_lua_draw_font, "UiDraw.font(slot[, size_px], fn): a font for fn"},
    {"theme", _ui_lua_draw_theme,
     "UiDraw.theme(token[, fallback]) -> table: the theme colour rgba, nil when unknown"},
    {"themeSize", _ui_lua_draw_theme_size,
     "UiDraw.themeSize(token[, fallback]) -> number: the theme size, nil when unknown"},
    {"hovered", _ui_lua_draw_hovered, "UiDraw.hovered() -> boolean: the last item is hovered"},
    {"time", _ui_lua_draw_time, "UiDraw.time() -> number: seconds (the UI clock)"},
    {"statusLines", _ui_lua_draw_status_lines,
     "UiDraw.statusLines(statuses[, item]) -> table: a status map's tooltip lines"},
    {"selectedHand", _ui_lua_draw_selected_hand, "UiDraw.selectedHand() -> integer: the selected hand"},
    {"widget", _ui_lua_draw_widget, "UiDraw.widget(type, attrs): a registered widget from Lua"},
    {nullptr, nullptr, nullptr},
};

// Fails the build when a member is added or removed without changing the number. The null row at
// the end is counted, and as the array is passed on without a length, it has to stay last.
static_assert(sizeof g_ui_lua_draw_members / sizeof g_ui_lua_draw_members[0] == 54, "53 members and the end");

// Leaves exactly one value, the draw table, on the stack. The first call in a Lua state builds it
// and later ones fetch it from the registry, so windows share one table and anything a script
// writes into it is seen by the others.
void ui_lua_draw_push(lua_State *L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, _UI_LUA_DRAW_KEY);
    if (lua_istable(L, -1))
        return;
    lua_pop(L, 1);
    // Sized ahead for 64 named fields, enough for the 53 members without growing.
    lua_createtable(L, 0, 64);
    console_members_set(L, g_ui_lua_draw_members);
    // lua_setfield pops what it stores, so a second reference is pushed for the registry and the
    // first stays for the caller.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, _UI_LUA_DRAW_KEY);
}

// Works from the same member array as the table itself, so a function and its help text are added
// in one row. It needs no Lua state.
void ui_lua_draw_document(void)
{
    console_type_document("UiDraw", "A window script's draw table (on_draw's second argument): one call per ui_draw entry",
                          g_ui_lua_draw_members);
}
