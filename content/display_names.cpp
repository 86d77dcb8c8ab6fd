// Display names: composition of player-facing names from content definitions
// and the translations of the active language.
#include "content/display_names.h"

#include <cstring>
#include <lua.hpp>

#include "content/actions.h"
#include "content/blocks.h"
#include "content/crafting.h"
#include "content/item_state.h"
#include "content/items.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "engine/locale.h"
#include "engine/str.h"

// Base names and material names are built in stack buffers of this size before they go into a
// format, so they are cut to it even when the caller's buffer is larger.
#define NAMES_PART_MAX 128
#define NAMES_KEY_MAX 320
// Bounds the walk from a block to its material, that block's material and so on, so materials that
// refer to each other in a circle still end.
#define NAMES_DEPTH_MAX 8

// Accepts a NULL or zero-sized buffer, which lets callers clear or fill their output before
// checking it; NULL text is written as an empty string.
static void _names_write(char *buffer, size_t size, const char *text) {
    if (!buffer || size == 0) return;
    string_copy(buffer, text ? text : "", size);
}

// The translation of key, or NULL when it has none (empty or the key itself).
static const char *_names_tr(const char *key) {
    if (!key) return NULL;
    const char *text = locale_get(key);
    if (!text || !text[0] || text == key || strcmp(text, key) == 0) return NULL;
    return text;
}

// Puts text in place of each "%s" by plain copying, not through printf, so any other percent
// sequence in a translation comes out as written and can't read a missing argument. "%s bricks"
// with "Oak" gives "Oak bricks"; a format without "%s" drops the text. Both loops stop one byte
// short of size to leave room for the terminator. text must not overlap buffer, since it is read
// while buffer is written.
void names_format(const char *format, const char *text, char *buffer, size_t size) {
    if (!buffer || size == 0) return;
    if (!format) format = "";
    if (!text) text = "";
    size_t at = 0;
    for (const char *p = format; *p && at + 1 < size;) {
        if (p[0] == '%' && p[1] == 's') {
            for (const char *t = text; *t && at + 1 < size; t++) buffer[at++] = *t;
            p += 2;
        } else {
            buffer[at++] = *p++;
        }
    }
    buffer[at] = '\0';
}

// Fills the translated format of format_key with text; without a translation
// the text stands alone.
static void _names_format_tr(const char *format_key, const char *text, char *buffer, size_t size) {
    const char *format = _names_tr(format_key);
    if (format)
        names_format(format, text, buffer, size);
    else
        _names_write(buffer, size, text);
}

// Translates "ns:<group>.path" of an id; untranslated gives the path. An id
// without ":" is its own key and falls back to itself.
static void _names_id_keyed(const char *id, const char *group, char *buffer, size_t size) {
    if (!id) {
        _names_write(buffer, size, "?");
        return;
    }
    const char *colon = strchr(id, ':');
    if (!colon) {
        const char *text = _names_tr(id);
        _names_write(buffer, size, text ? text : id);
        return;
    }
    char key[NAMES_KEY_MAX];
    // With group "blocks", "base:oak/log" becomes the key "base:blocks.oak/log"; without a
    // translation the name shown is "oak/log".
    core_snprintf(key, sizeof(key), "%.*s:%s.%s", (int)(colon - id), id, group, colon + 1);
    const char *text = _names_tr(key);
    _names_write(buffer, size, text ? text : colon + 1);
}

static const block_def_t *_names_block_def(const char *id) {
    uint16_t block = 0;
    return blocks_id_find(id, &block) ? blocks_def_by_id(block) : NULL;
}

// A block made from a template is named by its material: the material's name is composed first, by
// recursion, then put into this block's name_format. If that format has no translation, the
// material's name stands alone. Other blocks translate their own id.
static void _names_block_depth(const block_def_t *def, char *buffer, size_t size, int depth) {
    if (!def || !def->id) {
        _names_write(buffer, size, "?");
        return;
    }
    // At the depth limit the block is named from its own id instead of its material, which ends
    // the recursion with a usable name.
    if (def->template_name && def->material && depth < NAMES_DEPTH_MAX) {
        char material[NAMES_PART_MAX];
        // A material that names no known block is still looked up as a key in the "blocks" group,
        // so its translation or its path is used.
        const block_def_t *material_def = _names_block_def(def->material);
        if (material_def)
            _names_block_depth(material_def, material, sizeof(material), depth + 1);
        else
            _names_id_keyed(def->material, "blocks", material, sizeof(material));
        _names_format_tr(def->name_format, material, buffer, size);
        return;
    }
    _names_id_keyed(def->id, "blocks", buffer, size);
}

void names_block(const block_def_t *def, char *buffer, size_t size) { _names_block_depth(def, buffer, size, 0); }

// Phase 1 is fluid, 2 is gas and any other value is solid. A translated name on the block's visual
// for that phase is used as it is; otherwise the ordinary block name goes into the format of the
// phase.
void names_block_phased(const block_def_t *def, uint32_t phase, char *buffer, size_t size) {
    if (!def) {
        _names_write(buffer, size, "?");
        return;
    }
    // Folding values above 2 to 0 must come before the narrowing to uint8_t: 257 would otherwise
    // turn into 1 and pick the fluid visual, while the format below would still be the solid one.
    const block_state_visual_t *visual = blocks_def_state_visual(def, (uint8_t)(phase > 2 ? 0 : phase));
    const char *own = visual ? _names_tr(visual->name) : NULL;
    if (own) {
        _names_write(buffer, size, own);
        return;
    }
    char name[NAMES_PART_MAX];
    names_block(def, name, sizeof(name));
    const char *format_key = phase == 1   ? "base:blocks.fluid_format"
                             : phase == 2 ? "base:blocks.gas_format"
                                          : "base:blocks.solid_format";
    _names_format_tr(format_key, name, buffer, size);
}

// Variants are named by their material through name_format, block items like their block, and the
// rest from the "items" group. def may be NULL: the name then comes from item_id alone, and is "?"
// when that is missing too.
void names_item(const item_def_t *def, const char *item_id, char *buffer, size_t size) {
    bool has_arg = item_id && item_id[0];
    if (def && def->kind == ITEM_KIND_VARIANT && def->material) {
        char base[NAMES_PART_MAX];
        const block_def_t *material = _names_block_def(def->material);
        // The dye name stands in for the material's name only if the item asks for it and the
        // material is a known block; an untranslated dye name falls back to the material's name.
        const char *dye = (def->name_from_dye && material) ? _names_tr(material->dye_name) : NULL;
        if (dye)
            string_copy(base, dye, sizeof(base));
        else if (material)
            names_block(material, base, sizeof(base));
        else
            _names_id_keyed(def->material, "blocks", base, sizeof(base));
        _names_format_tr(def->name_format, base, buffer, size);
        return;
    }
    if (def && def->kind == ITEM_KIND_BLOCK) {
        const block_def_t *block = _names_block_def(def->block);
        // Only a templated block needs composing from its material. For other blocks the item's id
        // is translated in the "blocks" group, with item_id taking precedence over def->id.
        if (block && block->template_name) {
            names_block(block, buffer, size);
            return;
        }
        _names_id_keyed(has_arg ? item_id : def->id, "blocks", buffer, size);
        return;
    }
    const char *id = has_arg ? item_id : (def && def->id ? def->id : "?");
    _names_id_keyed(id, "items", buffer, size);
}

// Clears buffer first, so a false return leaves it empty. Only block items whose block has a
// translated short name give true.
bool names_item_short(const item_def_t *def, char *buffer, size_t size) {
    _names_write(buffer, size, "");
    if (!def || def->kind != ITEM_KIND_BLOCK || !def->block) return false;
    const block_def_t *block = _names_block_def(def->block);
    const char *text = block ? _names_tr(block->short_name) : NULL;
    if (!text) return false;
    _names_write(buffer, size, text);
    return true;
}

void names_item_caption(const char *item_id, char *buffer, size_t size) {
    const item_def_t *def = item_id ? items_def_get(item_id) : NULL;
    // On false the buffer holds just an empty string, which the full name then overwrites.
    if (names_item_short(def, buffer, size)) return;
    names_item(def, item_id, buffer, size);
}

// Each status wraps the name built so far, so the order of the list decides the nesting: "Stone"
// with "wet %s" and then "frozen %s" becomes "frozen wet Stone". Statuses without a translated
// name leave the name unchanged.
void names_statuses(const status_list_t *statuses, uint16_t block, const char *base, char *buffer, size_t size) {
    char current[NAMES_PART_MAX];
    string_copy(current, base ? base : "", sizeof(current));
    if (statuses) {
        // The stored count is clamped so the loop never goes past STATUS_LIST_MAX entries.
        uint32_t count = statuses->count > STATUS_LIST_MAX ? STATUS_LIST_MAX : statuses->count;
        for (uint32_t i = 0; i < count; i++) {
            const status_entry_t *entry = &statuses->entries[i];
            const status_def_t *def = status_def_by_id(entry->status);
            if (!def || !def->name) continue;
            // Block 0 means there is no matter to check against, so every status counts; the item
            // functions below pass 0.
            if (block != 0 && !status_allows_matter(def, entry, block)) continue;
            const char *format = _names_tr(def->name);
            if (!format) continue;
            // A second buffer is needed because names_format reads current while it writes. Both
            // have the same size, so the whole array can be copied back.
            char next[NAMES_PART_MAX];
            names_format(format, current, next, sizeof(next));
            memcpy(current, next, sizeof(current));
        }
    }
    _names_write(buffer, size, current);
}

void names_item_status(const item_def_t *def, const char *item_id, const status_list_t *statuses, char *buffer,
                       size_t size) {
    char base[NAMES_PART_MAX];
    names_item(def, item_id, base, sizeof(base));
    names_statuses(statuses, 0, base, buffer, size);
}

void names_item_caption_status(const char *item_id, const status_list_t *statuses, char *buffer, size_t size) {
    char base[NAMES_PART_MAX];
    names_item_caption(item_id, base, sizeof(base));
    names_statuses(statuses, 0, base, buffer, size);
}

// Gives the extra text of one status, or an empty string if there is nothing to add. A frozen
// status lists the names of its set bits; any other status names its block when that differs from
// the block asked about.
void names_status_detail(const status_entry_t *entry, uint16_t block, char *buffer, size_t size) {
    _names_write(buffer, size, "");
    // This check has to follow the clearing write, which tolerates a missing buffer, because the
    // code below reads buffer[0].
    if (!entry || !buffer || size == 0) return;
    uint16_t frozen = status_frozen_id();
    if (frozen != 0 && entry->status == frozen) {
        uint32_t mask = status_frozen_mask(entry->value);
        // All four bits set means the status covers everything it can, so no detail is given. A
        // mask of 5 lists the names of bits 0 and 2, separated by a comma.
        if (mask == 15) return;
        for (uint32_t bit = 0; bit < 4; bit++) {
            if (!(mask & (1u << bit))) continue;
            if (buffer[0]) string_concat(buffer, ", ", size);
            string_concat(buffer, status_frozen_bit_name(bit), size);
        }
        return;
    }
    if (entry->block != 0 && entry->block != block) names_block(blocks_def_by_id(entry->block), buffer, size);
}

// Formats one integer with a translated printf format. Translations come from
// asset files, so only "%%" and one integer conversion (flags and width
// allowed) are honoured; anything else falls back to "%lld".
static void _names_value_format(const char *format, long long value, char *out, size_t size) {
    char safe[64];
    size_t at = 0;
    bool used = false;
    bool ok = format != NULL;
    for (const char *p = format; ok && p && *p; p++) {
        // Keeps room for the end of a conversion. The flag and width loops stop at 56 characters,
        // "ll" and the conversion letter bring that to 59, and the terminator still fits in 64. A
        // format that goes on after 56 characters falls back to the plain number.
        if (at + 8 >= sizeof(safe)) {
            ok = false;
            break;
        }
        if (*p != '%') {
            safe[at++] = *p;
            continue;
        }
        if (p[1] == '%') {
            safe[at++] = '%';
            safe[at++] = '%';
            p++;
            continue;
        }
        // Only one value is passed to snprintf, so a second conversion would read an argument that
        // isn't there.
        if (used) {
            ok = false;
            break;
        }
        safe[at++] = '%';
        p++;
        while (*p && strchr("-+ 0#", *p) && at + 8 < sizeof(safe)) safe[at++] = *p++;
        // Width digits after the third are skipped, not copied: "%99999d" becomes "%999d".
        for (int digits = 0; *p >= '0' && *p <= '9'; p++)
            if (++digits <= 3 && at + 8 < sizeof(safe)) safe[at++] = *p;
        while (*p == 'h' || *p == 'l' || *p == 'j' || *p == 'z' || *p == 't') p++;
        // The test for the end of the string is needed because strchr also finds the terminator. A
        // precision such as "%.2d" ends up here too, since "." is not a listed conversion.
        if (!*p || !strchr("diuxXo", *p)) {
            ok = false;
            break;
        }
        // The format's own length modifiers were skipped above; "ll" replaces them to match the
        // long long argument, so both "%d" and "%hd" become "%lld".
        safe[at++] = 'l';
        safe[at++] = 'l';
        safe[at++] = *p;
        used = true;
    }
    if (!ok) {
        core_snprintf(out, size, "%lld", value);
        return;
    }
    safe[at] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(out, size, safe, value);
#pragma GCC diagnostic pop
}

// Appends piece at *at; false (with the piece written cut) when it does not fit.
static bool _names_append(char *buffer, size_t size, size_t *at, const char *piece) {
    size_t len = strlen(piece);
    // An equal length doesn't fit either, because of the terminator: with size 10 and 6 bytes
    // used, 3 more fit and 4 are cut. On a cut *at stays where it was, so it counts whole pieces
    // only.
    if (*at + len >= size) {
        string_copy(buffer + *at, piece, size - *at);
        return false;
    }
    memcpy(buffer + *at, piece, len + 1);
    *at += len;
    return true;
}

// Writes one line per status that has a label, as "label: detail (value)" with the last two parts
// optional. block only affects the detail and filters nothing out. Writing stops at the first
// piece that doesn't fit; the returned length then leaves out the cut piece, although its
// beginning is in buffer.
size_t names_status_lines(const status_list_t *statuses, uint16_t block, char *buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    if (!statuses) return 0;
    size_t at = 0;
    bool first = true;
    uint32_t count = statuses->count > STATUS_LIST_MAX ? STATUS_LIST_MAX : statuses->count;
    for (uint32_t i = 0; i < count; i++) {
        const status_entry_t *entry = &statuses->entries[i];
        const status_def_t *def = status_def_by_id(entry->status);
        if (!def || !def->label) continue;
        const char *label = locale_get(def->label);
        char detail[NAMES_PART_MAX];
        names_status_detail(entry, block, detail, sizeof(detail));
        char line[2 * NAMES_PART_MAX + 384];
        // The line break belongs to the start of each later line, so the text never ends with an
        // empty line.
        if (detail[0])
            core_snprintf(line, sizeof(line), "%s%s: %s", first ? "" : "\n", label, detail);
        else
            core_snprintf(line, sizeof(line), "%s%s", first ? "" : "\n", label);
        if (!_names_append(buffer, size, &at, line)) return at;
        first = false;
        if (def->value) {
            // Adding 0.5 before the cast, which drops the fraction, rounds to the nearest whole
            // number: 2.4 becomes 2.9 and then 2, 2.5 becomes 3.
            double rounded = (double)entry->value + 0.5;
            // Casting NaN or a value outside the range of long long is undefined in C++, so these
            // become 0 first. NaN is caught by being unequal to itself.
            long long whole = (rounded > 9e18 || rounded < -9e18 || rounded != rounded) ? 0 : (long long)rounded;
            char number[64];
            _names_value_format(locale_get(def->value), whole, number, sizeof(number));
            char piece[72];
            core_snprintf(piece, sizeof(piece), " (%s)", number);
            if (!_names_append(buffer, size, &at, piece)) return at;
        }
    }
    return at;
}

// Slots whose paths share the part before the first "/" share one name: "base:hand/left" and
// "base:hand/right" both use the key "base:slots.hand". An id without a namespace or without a
// path is shown unchanged.
void names_slot(const char *slot_id, char *buffer, size_t size) {
    if (!slot_id) {
        _names_write(buffer, size, "");
        return;
    }
    const char *colon = strchr(slot_id, ':');
    if (!colon || !colon[1]) {
        _names_write(buffer, size, slot_id);
        return;
    }
    const char *path = colon + 1;
    const char *slash = strchr(path, '/');
    size_t first = slash ? (size_t)(slash - path) : strlen(path);
    char key[NAMES_KEY_MAX];
    core_snprintf(key, sizeof(key), "%.*s:slots.%.*s", (int)(colon - slot_id), slot_id, (int)first, path);
    _names_write(buffer, size, locale_get(key));
}

// "#base:logs" in domain "blocks" with part "name" looks up "base:tags.blocks.logs.name"; the
// leading "#" is optional. Unlike the block and item names there is no fallback to the id: false
// leaves buffer empty and the caller decides what to show.
static bool _names_tag_text(const char *domain, const char *tag_id, const char *part, char *buffer, size_t size) {
    _names_write(buffer, size, "");
    if (!domain || !tag_id) return false;
    if (tag_id[0] == '#') tag_id++;
    const char *colon = strchr(tag_id, ':');
    if (!colon || !colon[1]) return false;
    char key[NAMES_KEY_MAX];
    core_snprintf(key, sizeof(key), "%.*s:tags.%s.%s.%s", (int)(colon - tag_id), tag_id, domain, colon + 1, part);
    const char *text = locale_find(key);
    if (!text || !text[0]) return false;
    _names_write(buffer, size, text);
    return true;
}

bool names_tag(const char *domain, const char *tag_id, char *buffer, size_t size) {
    return _names_tag_text(domain, tag_id, "name", buffer, size);
}

bool names_tag_description(const char *domain, const char *tag_id, char *buffer, size_t size) {
    return _names_tag_text(domain, tag_id, "description", buffer, size);
}

static bool _names_is_target(const char *text) { return text && strcmp(text, "_target") == 0; }

// Names the first result that has an item or a block. The exact id for the target is tried first,
// then a representative one from actions_ref_resolve. Returns false when there is nothing to name.
static bool _names_action_result_text(const action_def_t *def, uint16_t target, char *buffer, size_t size) {
    if (!def || !def->results) return false;
    const action_result_t *result = NULL;
    for (uint32_t i = 0; i < def->result_count && !result; i++)
        if (def->results[i].item || def->results[i].block) result = &def->results[i];
    if (!result) return false;
    // A result made of the target's material can't be named without a target, so names_action then
    // shows the label alone.
    if ((_names_is_target(result->item) || _names_is_target(result->material)) && target == 0) return false;

    const char *id = NULL;
    if (result->item) {
        id = actions_result_item(result, target);
    } else {
        uint16_t block = actions_result_block(result, target);
        const block_def_t *block_def = block ? blocks_def_by_id(block) : NULL;
        id = block_def ? block_def->id : NULL;
    }
    // id may point into this buffer after the fallback, so it has to stay in scope until the name
    // is written.
    char resolved[160];
    if (!id) {
        const char *name = result->item ? result->item : result->block;
        id = actions_ref_resolve(def, name, false, result->item == NULL, result->material, false, resolved,
                                 sizeof(resolved));
    }
    if (!id) return false;

    // Items are looked up before blocks even if the result is a block, so an id known as both gets
    // its item name. An id known as neither is shown by the part after its colon.
    const item_def_t *item = items_def_get(id);
    if (item) {
        names_item(item, id, buffer, size);
        return true;
    }
    const block_def_t *block_def = _names_block_def(id);
    if (block_def) {
        names_block(block_def, buffer, size);
        return true;
    }
    const char *colon = strchr(id, ':');
    _names_write(buffer, size, colon ? colon + 1 : id);
    return true;
}

void names_action(const action_def_t *def, uint16_t target_block, char *buffer, size_t size) {
    if (!def || !def->action_type) {
        _names_write(buffer, size, "?");
        return;
    }
    const char *label = locale_get(def->action_type);
    char result[NAMES_PART_MAX];
    if (_names_action_result_text(def, target_block, result, sizeof(result))) {
        // core_snprintf is called directly here, so the buffer check that _names_write makes by
        // itself has to be written out.
        if (buffer && size) core_snprintf(buffer, size, "%s: %s", label, result);
        return;
    }
    _names_write(buffer, size, label);
}

bool names_action_result(const action_def_t *def, uint16_t target_block, char *buffer, size_t size) {
    // Clearing first means a false return leaves an empty string.
    _names_write(buffer, size, "");
    return _names_action_result_text(def, target_block, buffer, size);
}

// ---------------------------------------------------------------------------
// Locale.name

static bool _names_lua_opt_bool(lua_State *L, int idx, const char *field) {
    // The options argument may be left out: anything but a table reads as the option being off.
    if (!lua_istable(L, idx)) return false;
    lua_getfield(L, idx, field);
    bool on = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return on;
}

// The option's text copied into buffer; empty when absent or not a string.
static void _names_lua_opt_text(lua_State *L, int idx, const char *field, char *buffer, size_t size) {
    buffer[0] = '\0';
    if (!lua_istable(L, idx)) return;
    lua_getfield(L, idx, field);
    // Testing for a real string keeps numbers out, which lua_tostring would convert. The copy must
    // be made before the pop, because Lua only guarantees the pointer while the value is on the
    // stack.
    if (lua_type(L, -1) == LUA_TSTRING) string_copy(buffer, lua_tostring(L, -1), size);
    lua_pop(L, 1);
}

// Called from Lua with a kind, an id and an optional table of options, and returns one value. A
// missing short name or tag text gives nil, so scripts can tell it from a real name; an unknown
// block gives "?". An unknown kind raises a Lua error.
int names_lua_name(lua_State *L) {
    const char *kind = luaL_checkstring(L, 1);
    const char *id = luaL_checkstring(L, 2);
    char out[256];
    char option[32];
    if (strcmp(kind, "block") == 0) {
        uint16_t block = 0;
        const block_def_t *def = blocks_id_find(id, &block) ? blocks_def_by_id(block) : NULL;
        _names_lua_opt_text(L, 3, "phase", option, sizeof(option));
        uint32_t phase = strcmp(option, "liquid") == 0 ? 1 : strcmp(option, "gas") == 0 ? 2 : 0;
        names_block_phased(def, phase, out, sizeof(out));
        lua_pushstring(L, out);
        return 1;
    }
    if (strcmp(kind, "item") == 0) {
        const item_def_t *def = items_def_get(id);
        if (_names_lua_opt_bool(L, 3, "short")) {
            if (!names_item_short(def, out, sizeof(out))) {
                lua_pushnil(L);
                return 1;
            }
            lua_pushstring(L, out);
            return 1;
        }
        // Starts out zeroed, so without a "statuses" table the list is empty and the plain item
        // name results.
        status_list_t statuses = {};
        if (lua_istable(L, 3)) {
            lua_getfield(L, 3, "statuses");
            // lua_gettop turns the position of the table just pushed into an absolute index, which
            // stays correct when more values are pushed; -1 would not.
            if (lua_istable(L, -1)) status_list_lua_read(L, lua_gettop(L), &statuses);
            lua_pop(L, 1);
        }
        names_item_status(def, id, &statuses, out, sizeof(out));
        lua_pushstring(L, out);
        return 1;
    }
    if (strcmp(kind, "tag") == 0) {
        _names_lua_opt_text(L, 3, "domain", option, sizeof(option));
        // Any domain other than "item", including none at all, is treated as blocks.
        const char *domain = strcmp(option, "item") == 0 ? "items" : "blocks";
        bool found = _names_lua_opt_bool(L, 3, "description") ? names_tag_description(domain, id, out, sizeof(out))
                                                               : names_tag(domain, id, out, sizeof(out));
        if (found)
            lua_pushstring(L, out);
        else
            lua_pushnil(L);
        return 1;
    }
    return luaL_error(L, "Locale.name: kind must be \"block\", \"item\" or \"tag\", not '%s'", kind);
}
