// Tooltip parts of the look-at tooltip: what the aimed cell is made of and in
// which shares, the target's name and id, a shape's display name and a block
// entity's published lines. Main thread, inside the tooltip's tick.
#include "ui/ui_tip.h"

#include <cstdio>
#include <cstring>

#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/display_names.h"
#include "content/items.h"
#include "content/shapes.h"
#include "engine/locale.h"
#include "engine/str.h"
#include "world/chunk_cells.h"
#include "world/dimensions.h"

// Turns a looked-at cell, item or shape into the text and shares that the tooltip shows, keeping
// the target's part in the shared g_tip record. For a block, the cell is first copied out of the
// world under a lock, then its layers and gases are reduced to a list of shares; naming comes
// after that, because a cell made of one matter supplies the title. Separate helpers turn ids into
// display names and a block entity's JSON lines into an array for the UI. Amounts are counted in
// 1/256 of a cell.
#define _UI_TIP_RUNS_MAX 16
#define _UI_TIP_LINE_MAX 160

// One layer of the cell in stacking order; amount is its thickness, not the height of its top.
struct _ui_tip_run_t {
    uint16_t block;
    uint8_t phase;
    int32_t amount; // 1/256 of a cell
};

struct _ui_tip_entry_t {
    uint16_t block;
    uint8_t phase;
    int64_t amount;
};

struct _ui_tip_cell_t {
    uint64_t word;
    chunk_strata_t strata;
    bool has_strata;
    cell_gas_t gas;
    bool has_gas;
};

// One locked read of the cell from the session's world copy; false without
// a session or store.
static bool _ui_tip_cell_read(const lookat_block_event_t *event, _ui_tip_cell_t *cell)
{
    memset(cell, 0, sizeof *cell);
    client_network_t *net = client_network_get();
    client_store_ref_t *ref = net ? client_network_store_acquire(net) : nullptr;
    if (!ref)
        return false;
    // The three reads share one lock, so the word, layers and gas describe the same moment. The
    // reference must outlive the lock, as the store is reached through it.
    chunk_store_edit_lock(ref->store);
    cell->word = chunk_store_block_get(ref->store, event->x, event->y, event->z);
    cell->has_strata = chunk_store_strata_get(ref->store, event->x, event->y, event->z, &cell->strata);
    cell->has_gas = chunk_store_gas_get(ref->store, event->x, event->y, event->z, &cell->gas);
    chunk_store_edit_unlock(ref->store);
    client_store_ref_release(ref);
    return true;
}

// Adds to the entry of the same matter, or opens one while there is room.
static void _ui_tip_entry_add(_ui_tip_entry_t *entries, int32_t *count, uint16_t block, uint8_t phase, int64_t amount)
{
    // Two layers of the same block and phase with another between them become one share. Once the
    // table is full, a new kind of matter is not listed.
    for (int32_t i = 0; i < *count; i++)
        if (entries[i].block == block && entries[i].phase == phase) {
            entries[i].amount += amount;
            return;
        }
    if (*count < TIP_COMPS_MAX)
        entries[(*count)++] = _ui_tip_entry_t{block, phase, amount};
}

void _tip_build_composition(const lookat_block_event_t *event)
{
    // Cleared before the read, so that the early returns below leave nothing from the previous
    // target.
    g_tip.single_block = 0;
    g_tip.single_phase = 0;
    g_tip.comp_count = 0;
    _ui_tip_cell_t cell;
    if (!_ui_tip_cell_read(event, &cell))
        return;

    _ui_tip_run_t runs[_UI_TIP_RUNS_MAX];
    int32_t run_count = 0;
    runs[run_count++] = _ui_tip_run_t{block_word_id(cell.word), block_word_phase(cell.word),
                                      (int32_t)block_word_top(cell.word)};
    // The word gives the first layer; strata store absolute tops, so a layer's thickness is its
    // top less the previous one. A word top of 64 and strata tops of 128 and 256 give 64, 64 and
    // 128. A top below the previous one counts as 0.
    if (cell.has_strata && cell.strata.count != 0) {
        // One of the 16 places already holds the word's own layer, so at most 15 strata are taken.
        const uint32_t n = cell.strata.count < _UI_TIP_RUNS_MAX - 1 ? cell.strata.count : _UI_TIP_RUNS_MAX - 1;
        int32_t previous = runs[0].amount;
        for (uint32_t i = 0; i < n; i++) {
            const chunk_stratum_t &s = cell.strata.runs[i];
            const int32_t amount = (int32_t)s.top - previous;
            runs[run_count++] = _ui_tip_run_t{s.block, s.phase, amount > 0 ? amount : 0};
            previous = s.top;
        }
        if (cell.strata.runs[n - 1].top == 0)
            return;
    }

    // Matter the dimension regards as empty isn't counted as content. Its block and phase are
    // remembered instead, the last such layer winning, to stand for the room that is left.
    uint16_t filler_block = 0;
    uint8_t filler_phase = DIMENSION_PHASE_GAS;
    _ui_tip_entry_t entries[TIP_COMPS_MAX];
    int32_t entry_count = 0;
    int64_t matter = 0;
    for (int32_t i = 0; i < run_count; i++) {
        if (dimension_is_empty(event->dimension, runs[i].block, runs[i].phase)) {
            filler_block = runs[i].block;
            filler_phase = runs[i].phase;
            continue;
        }
        matter += runs[i].amount;
        _ui_tip_entry_add(entries, &entry_count, runs[i].block, runs[i].phase, runs[i].amount);
    }
    const int64_t free_room = matter >= 256 ? 0 : 256 - matter;

    // Gases fill the free room; more gas than room shares it out.
    int64_t gas_share = 0;
    if (cell.has_gas && cell.gas.count > 0) {
        const uint32_t species = cell.gas.count < CHUNK_GAS_SPECIES_MAX ? cell.gas.count : CHUNK_GAS_SPECIES_MAX;
        int64_t gas = 0;
        for (uint32_t i = 0; i < species; i++)
            gas += 16 * (int64_t)cell.gas.species[i].amount;
        // Dividing by the larger of gas and room leaves small gases as they are and scales large
        // ones down. With 128 free and gases of 64 and 192, d is 256 and the shares round to 32
        // and 96. d is 0 when both are 0, hence the check before dividing.
        const int64_t d = gas > free_room ? gas : free_room;
        for (uint32_t i = 0; i < species && entry_count < TIP_COMPS_MAX; i++) {
            const int64_t amount = d ? (16 * (int64_t)cell.gas.species[i].amount * free_room + d / 2) / d : 0;
            entries[entry_count++] = _ui_tip_entry_t{cell.gas.species[i].block, DIMENSION_PHASE_GAS, amount};
            gas_share += amount;
        }
    }

    bool filler_opened = false;
    // A gas record without species means nothing fills the free room, so the filler is left out.
    // Without a gas record the room goes to the filler.
    const bool vacuum = cell.has_gas && cell.gas.count == 0;
    if (!vacuum) {
        if (filler_block == 0)
            filler_block = dimension_empty_get(event->dimension);
        if (filler_block != 0 && gas_share < free_room && entry_count < TIP_COMPS_MAX) {
            entries[entry_count++] = _ui_tip_entry_t{filler_block, filler_phase, free_room - gas_share};
            filler_opened = true;
        }
    }
    // With a filler, its entry and the gases together make up the whole free room. Otherwise the
    // gases alone are added, so the percentages leave out unfilled room.
    const int64_t total = matter + (filler_opened ? free_room : gas_share);

    // One matter needs no percentages; _tip_rebuild takes the title from it instead.
    if (entry_count == 1) {
        g_tip.single_block = entries[0].block;
        g_tip.single_phase = entries[0].phase;
        return;
    }
    // The test of total also protects the division further down.
    if (entry_count < 2 || total <= 0)
        return;
    // Selection sort: the first of equal amounts keeps its place.
    for (int32_t i = 0; i < entry_count; i++) {
        int32_t best = i;
        for (int32_t j = i + 1; j < entry_count; j++)
            if (entries[j].amount > entries[best].amount)
                best = j;
        if (best != i) {
            const _ui_tip_entry_t swap = entries[i];
            entries[i] = entries[best];
            entries[best] = swap;
        }
    }
    for (int32_t i = 0; i < entry_count; i++) {
        tip_comp_t *comp = &g_tip.comps[i];
        comp->block = entries[i].block;
        comp->phase = entries[i].phase;
        names_block_phased(blocks_def_by_id(entries[i].block), entries[i].phase, comp->name, sizeof comp->name);
        // Adding half the total rounds to the nearest percent. Shares round on their own, so the
        // sum may miss 100: eight equal entries of 32 show 13 each, 104 together.
        comp->percent = (int32_t)((entries[i].amount * 100 + total / 2) / total);
    }
    g_tip.comp_count = entry_count;
}

void _tip_rebuild(const lookat_block_event_t *event)
{
    g_tip.target_name[0] = 0;
    g_tip.target_id[0] = 0;
    uint16_t block = event->block_id;
    uint8_t phase = block_word_phase(event->block);
    // A single matter found in the cell overrides the block the event names, so a composition left
    // from another target would give the wrong title.
    if (g_tip.single_block != 0) {
        block = g_tip.single_block;
        phase = g_tip.single_phase;
    }
    g_tip.title_block = block;
    const block_def_t *def = blocks_def_by_id(block);
    if (def && def->id) {
        string_copy(g_tip.target_id, def->id, sizeof g_tip.target_id);
        names_block_phased(def, phase, g_tip.target_name, sizeof g_tip.target_name);
    } else {
        // An unknown block shows "?" with an empty id, and its composition list is withdrawn as
        // well.
        string_copy(g_tip.target_name, "?", sizeof g_tip.target_name);
        g_tip.comp_count = 0;
    }
}

// An item has no cell, so a composition left from an earlier block target is cleared here.
void _tip_rebuild_item(const lookat_item_event_t *event)
{
    g_tip.target_name[0] = 0;
    g_tip.target_id[0] = 0;
    g_tip.comp_count = 0;
    const item_def_t *def = items_def_by_id(event->item);
    if (def && def->id) {
        string_copy(g_tip.target_id, def->id, sizeof g_tip.target_id);
        names_item(def, def->id, g_tip.target_name, sizeof g_tip.target_name);
    } else {
        string_copy(g_tip.target_name, "?", sizeof g_tip.target_name);
    }
}

// A locale key from an id with every "/" made "."; the id's tail after its
// first "/" (or the whole id) when the key has no translation.
static void _ui_tip_id_name(const char *id, size_t key_max, char *dst, uint64_t size)
{
    // The copy is changed, not the id, which the fallback still needs. For "base:shapes/slab" the
    // key is "base:shapes.slab" and the fallback "slab". A lookup that returns the key itself
    // counts as no translation.
    char key[192];
    string_copy_n(key, id, key_max, sizeof key);
    for (char *c = key; *c; c++)
        if (*c == '/')
            *c = '.';
    const char *translation = locale_find(key);
    if (translation && strcmp(translation, key) != 0) {
        string_copy(dst, translation, size);
        return;
    }
    const char *slash = strchr(id, '/');
    string_copy(dst, slash ? slash + 1 : id, size);
}

void _shape_name(uint8_t shape, char *dst, uint64_t size)
{
    if (!dst || size == 0)
        return;
    // Shape 0 is not looked up among the shapes; it has a translation key of its own, with a fixed
    // English word behind it.
    if (shape == 0) {
        const char *none = locale_find("base:shapes.none");
        string_copy(dst, none && strcmp(none, "base:shapes.none") != 0 ? none : "Shapeless", size);
        return;
    }
    const shape_def_t *def = shapes_def_by_id(shape);
    if (!def || !def->id) {
        string_copy(dst, "?", size);
        return;
    }
    _ui_tip_id_name(def->id, 95, dst, size);
}

// Multiblock names share the id rule with shapes.
void _tip_multiblock_name(const char *type_id, char *dst, uint64_t size)
{
    _ui_tip_id_name(type_id, 159, dst, size);
}

// One line of a block entity's list; empty when the element makes none.
static void _ui_tip_entity_line(const json_value_t &element, char *line, size_t size)
{
    // Emptied first, because an empty line tells the caller to skip the element.
    line[0] = 0;
    if (element.IsString()) {
        string_copy(line, locale_get(element.GetString()), size);
        return;
    }
    if (!element.IsObject())
        return;
    // "item" takes precedence over "text". A count of 3 puts a multiplication sign and 3 after the
    // name; a count of 1 or none gives the name alone.
    const char *item = json_member_string(&element, "item");
    if (item) {
        char name[128];
        names_item(items_def_get(item), item, name, sizeof name);
        double count = 0;
        if (json_member_number(&element, "count", &count) && count > 1)
            snprintf(line, size, "%s \xC3\x97%.0f", name, count);
        else
            string_copy(line, name, size);
        return;
    }
    const char *text = json_member_string(&element, "text");
    if (!text)
        return;
    // A value that is missing, empty or of another type leaves just the caption, without a colon.
    char value[64] = "";
    const json_value_t *v = json_member(&element, "value");
    if (v && v->IsString())
        string_copy(value, locale_get(v->GetString()), sizeof value);
    else if (v && v->IsNumber())
        snprintf(value, sizeof value, "%g", v->GetDouble());
    else if (v && v->IsBool())
        string_copy(value, locale_get(v->GetBool() ? "base:yes" : "base:no"), sizeof value);
    if (value[0])
        snprintf(line, size, "%s: %s", locale_get(text), value);
    else
        string_copy(line, locale_get(text), size);
}

void _lookat_entity_lines(json_doc_t *doc, json_value_t *object, const char *lines)
{
    json_allocator_t &a = doc->GetAllocator();
    // Made before the input is looked at, so the member exists as an empty array even when the
    // list is missing or doesn't parse as an array.
    json_value_t array(rapidjson::kArrayType);
    if (lines && lines[0]) {
        json_doc_t parsed;
        if (json_parse(&parsed, lines, strlen(lines), nullptr, nullptr) && parsed.IsArray()) {
            for (const json_value_t &element : parsed.GetArray()) {
                char line[_UI_TIP_LINE_MAX];
                _ui_tip_entity_line(element, line, sizeof line);
                if (!line[0])
                    continue;
                json_value_t row(rapidjson::kObjectType);
                // Passing the allocator makes RapidJSON copy the text, which it must, as line is
                // reused for the next element and the row outlives it.
                row.AddMember("text", json_value_t(line, a), a);
                array.PushBack(row, a);
            }
        }
    }
    // AddMember moves the array into the object, so array must not be used after this.
    if (object && object->IsObject())
        object->AddMember("entity_lines", array, a);
}
