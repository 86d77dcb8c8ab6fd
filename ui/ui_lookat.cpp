// Look-at tooltip: see ui_lookat.h. The listeners copy each target under the
// record's mutex on the event thread; the tick copies them out once and does
// everything else on the main thread.
#include "ui/ui_lookat.h"

#include <cstdio>
#include <cstring>

#include "client/session/client_network.h"
#include "client/world/multiblock_mirror.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/display_names.h"
#include "content/items.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "net/packets_cell.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_model.h"
#include "ui/ui_slot_json.h"
#include "ui/ui_tip.h"
#include "world/chunk.h"
#include "world/dimensions.h"

#define _UI_LOOKAT_TAG "UI"

// Carries no state: the target and everything built from it live in g_tip, which all sources
// share.
struct ui_lookat_source_t {
    uint8_t unused;
};

// The mutex covers kind, generation and the three event copies, which the listeners write on the
// event thread. The target names, the composition, built_generation and the seen_ pair are used
// without it while the model is built, so they must stay on the main thread.
tip_state_t g_tip;

// Indexed directly by the block event's face number, so the order matters; the reader checks for 0
// to 5 first.
static const char *const _UI_LOOKAT_FACE_KEYS[6] = {
    "base:tooltip.face.down",  "base:tooltip.face.up",   "base:tooltip.face.north",
    "base:tooltip.face.south", "base:tooltip.face.west", "base:tooltip.face.east",
};

// ---- Number texts ---------------------------------------------------------------------

void ui_lookat_mass_text(double kg, char *out, uint64_t size)
{
    const float m = (float)kg;
    // The test is negated so that NaN, like zero and negative masses, ends as "0 kg" instead of
    // falling through to a later format.
    if (!(m > 0.0f))
        snprintf(out, size, "0 kg");
    else if (m < 1.0f)
        snprintf(out, size, "%.0f g", (double)m * 1000.0);
    else if (m >= 1000.0f)
        snprintf(out, size, "%.2f t", (double)m / 1000.0);
    else
        snprintf(out, size, "%.1f kg", (double)m);
}

void ui_lookat_pressure_text(float pa, char *out, uint64_t size)
{
    _lookat_si_text(pa, "Pa", true, out, size);
}

// Takes kelvin and prints Celsius with one decimal: 293.15 gives "20.0 C".
static void _ui_lookat_temperature_text(float kelvin, char *out, size_t size)
{
    snprintf(out, size, "%.1f C", (double)kelvin - 273.15);
}

static void _ui_lookat_distance_text(float metres, char *out, size_t size)
{
    snprintf(out, size, "%.1fm", (double)metres);
}

// ---- Listeners (event thread) -----------------------------------------------------------

static void _ui_lookat_block_handle(event_t *event, void *)
{
    // The payload is copied as raw bytes, so anything but the exact size of the event struct is
    // dropped and the previous target stays.
    if (!event->payload || event->size != sizeof(lookat_block_event_t))
        return;
    thread_mutex_lock(&g_tip.mutex);
    memcpy(&g_tip.block_event, event->payload, sizeof g_tip.block_event);
    // The generation goes up under the same lock as the copy and the kind, so a reader never pairs
    // a new number with an old target. The model build compares it with built_generation to see
    // whether names must be made again.
    g_tip.generation++;
    g_tip.kind = LOOKAT_BLOCK;
    thread_mutex_unlock(&g_tip.mutex);
}

static void _ui_lookat_player_handle(event_t *event, void *)
{
    if (!event->payload || event->size != sizeof(lookat_player_event_t))
        return;
    thread_mutex_lock(&g_tip.mutex);
    memcpy(&g_tip.player_event, event->payload, sizeof g_tip.player_event);
    // The name arrives as raw bytes and is later read as a C string, so the last byte is forced to
    // zero; a name that fills the array loses its last character.
    g_tip.player_event.name[sizeof g_tip.player_event.name - 1] = 0;
    g_tip.generation++;
    g_tip.kind = LOOKAT_PLAYER;
    thread_mutex_unlock(&g_tip.mutex);
}

static void _ui_lookat_item_handle(event_t *event, void *)
{
    if (!event->payload || event->size != sizeof(lookat_item_event_t))
        return;
    thread_mutex_lock(&g_tip.mutex);
    memcpy(&g_tip.item_event, event->payload, sizeof g_tip.item_event);
    // The payload pointer of the copy is the sender's, not ours to follow.
    g_tip.item_event.state.payload = nullptr;
    g_tip.generation++;
    g_tip.kind = LOOKAT_ITEM;
    thread_mutex_unlock(&g_tip.mutex);
}

static void _ui_lookat_none_handle(event_t *, void *)
{
    thread_mutex_lock(&g_tip.mutex);
    // Repeated "none" events leave the generation alone. The old event copies also stay in the
    // record, but they are not read while the kind is LOOKAT_NONE.
    if (g_tip.kind != LOOKAT_NONE) {
        g_tip.generation++;
        g_tip.kind = LOOKAT_NONE;
    }
    thread_mutex_unlock(&g_tip.mutex);
}

// ---- Life cycle -------------------------------------------------------------------------

static void _ui_lookat_detach(void)
{
    // Works on a partly filled listener array, since 0 marks a slot without a listener. That lets
    // a failed start use it as well as the shutdown, and clearing each id makes a second call do
    // nothing.
    bool any = false;
    for (uint64_t &id : g_tip.listeners)
        if (id) {
            events_unlisten(id);
            id = 0;
            any = true;
        }
    // A listener already running on the event thread still holds the
    // mutex's address: let it return before the mutex goes.
    if (any)
        events_flush();
}

// The mutex is made before the first listener, because a handler may run on the event thread as
// soon as it is attached. A second call needs a shutdown in between: the memset would otherwise
// wipe a live mutex and the listener ids needed to detach.
bool ui_lookat_init(void)
{
    memset((void *)&g_tip, 0, sizeof g_tip);
    if (!thread_mutex_init(&g_tip.mutex)) {
        memset((void *)&g_tip, 0, sizeof g_tip);
        return false;
    }
    static const char *const names[4] = {"lookat:block", "lookat:player", "lookat:item", "lookat:none"};
    // Runs parallel to names: entry i handles event i, and its listener id goes to listeners[i].
    static const event_listener_fn_t handlers[4] = {_ui_lookat_block_handle, _ui_lookat_player_handle,
                                                    _ui_lookat_item_handle, _ui_lookat_none_handle};
    bool ok = true;
    for (int i = 0; i < 4; i++) {
        const uint32_t type = events_type_register(names[i]);
        // A type that cannot be registered leaves id 0, the same value that marks a failed listen.
        // The loop still goes on, and the cleanup below removes whichever listeners were attached.
        g_tip.listeners[i] = type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, handlers[i], nullptr);
        ok = ok && g_tip.listeners[i] != 0;
    }
    if (!ok) {
        // Detaching comes before destroying the mutex, since an attached handler could still lock
        // it.
        _ui_lookat_detach();
        thread_mutex_destroy(&g_tip.mutex);
        memset((void *)&g_tip, 0, sizeof g_tip);
        return false;
    }
    // Set last, so only a complete start lets the model build take the mutex or the shutdown
    // destroy it.
    g_tip.started = true;
    return true;
}

void ui_lookat_shutdown(void)
{
    if (!g_tip.started)
        return;
    _ui_lookat_detach();
    thread_mutex_destroy(&g_tip.mutex);
    // Clearing the record also clears started, so a second shutdown returns early and a later
    // model build reports "none" without touching the destroyed mutex.
    memset((void *)&g_tip, 0, sizeof g_tip);
}

// ---- The model ---------------------------------------------------------------------------

struct _ui_lookat_copy_t {
    // A snapshot of the record's shared part, taken in one go so that the slow work of building
    // names and JSON runs without holding up the event thread.
    uint32_t kind;
    uint64_t generation;
    lookat_block_event_t block;
    lookat_player_event_t player;
    lookat_item_event_t item;
};

// The key is stored by reference and must outlive the document, which string literals do. The text
// is copied into the document's allocator, so callers can reuse one buffer for member after
// member.
static void _ui_lookat_string(json_doc_t *doc, const char *key, const char *text)
{
    json_allocator_t &a = doc->GetAllocator();
    doc->AddMember(rapidjson::StringRef(key), json_value_t(text, a), a);
}

static void _ui_lookat_null(json_doc_t *doc, const char *key)
{
    doc->AddMember(rapidjson::StringRef(key), json_value_t(rapidjson::kNullType), doc->GetAllocator());
}

static void _ui_lookat_int(json_doc_t *doc, const char *key, int64_t value)
{
    doc->AddMember(rapidjson::StringRef(key), json_value_t(value), doc->GetAllocator());
}

static void _ui_lookat_bool(json_doc_t *doc, const char *key, bool value)
{
    doc->AddMember(rapidjson::StringRef(key), json_value_t(value), doc->GetAllocator());
}

// The session's last readout when it answers for the cell.
static bool _ui_lookat_readout(int32_t x, int32_t y, int32_t z, packet_block_physics_response_t *out)
{
    client_network_t *net = client_network_get();
    // The client keeps a last response that may belong to another cell, so the coordinates must
    // match too. On false, out can be unset or hold that other cell's values and must not be read.
    return net && client_network_block_physics_get(net, out) && out->valid && out->x == x && out->y == y &&
           out->z == z;
}

static void _ui_lookat_readout_statuses(const packet_block_physics_response_t *readout, status_list_t *list)
{
    memset(list, 0, sizeof *list);
    // The count comes from a packet, so it is cut to STATUS_LIST_MAX before it is used as a loop
    // bound for the fixed array.
    const uint32_t n = readout->status_count < STATUS_LIST_MAX ? readout->status_count : STATUS_LIST_MAX;
    for (uint32_t i = 0; i < n; i++)
        list->entries[i] = readout->statuses[i];
    list->count = (uint8_t)n;
}

static void _ui_lookat_player_members(json_doc_t *doc, const lookat_player_event_t *player)
{
    const char *tag = locale_get("base:tooltip.player");
    // A player without a name is shown under the generic player tag.
    _ui_lookat_string(doc, "name", player->name[0] ? player->name : tag);
    _ui_lookat_string(doc, "tag", tag);
    char text[64];
    _ui_lookat_distance_text(player->distance, text, sizeof text);
    _ui_lookat_string(doc, "distance", text);
}

// Reads target_id and target_name from g_tip, so _tip_rebuild_item must have run for this item
// first; the model build sees to that whenever the generation changes.
static void _ui_lookat_item_members(json_doc_t *doc, const lookat_item_event_t *item)
{
    const status_list_t *statuses = &item->state.statuses;
    const item_def_t *def = items_def_get(g_tip.target_id);
    char text[192];
    names_statuses(statuses, 0, g_tip.target_name, text, 128);
    _ui_lookat_string(doc, "name", text);
    _ui_lookat_string(doc, "id", g_tip.target_id);
    _ui_lookat_string(doc, "tag", locale_get("base:tooltip.item"));
    _ui_lookat_string(doc, "icon_item", g_tip.target_id);
    doc->AddMember("count", json_value_t((uint64_t)item->count), doc->GetAllocator());
    _ui_lookat_int(doc, "x", item->x);
    _ui_lookat_int(doc, "y", item->y);
    _ui_lookat_int(doc, "z", item->z);
    _ui_lookat_distance_text(item->distance, text, 64);
    _ui_lookat_string(doc, "distance", text);

    // This is the temperature of the cell the item lies in, with "- C" standing until a readout
    // for that cell is there. It is worked out first because the item's own temperature falls back
    // to it below.
    char readout_temperature[64] = "- C";
    packet_block_physics_response_t readout;
    if (_ui_lookat_readout(item->x, item->y, item->z, &readout))
        _ui_lookat_temperature_text(readout.temperature, readout_temperature, sizeof readout_temperature);
    _ui_lookat_string(doc, "temperature", readout_temperature);
    char paint[8] = "";
    if (!color12_format(item->state.paint, paint))
        paint[0] = 0;
    _ui_lookat_string(doc, "paint", paint);
    ui_status_map_json(doc, doc, "status", statuses);
    const char *material = def ? items_def_material(def) : nullptr;
    // The status lines are made for the item's material, passed as a block id; an unknown item or
    // one without a material passes 0.
    names_status_lines(statuses, material ? blocks_id_get(material) : 0, text, 160);
    _ui_lookat_string(doc, "status_text", text);
    if (item->state.temperature > 0)
        _ui_lookat_temperature_text(item->state.temperature, text, 64);
    else
        string_copy(text, readout_temperature, 64);
    _ui_lookat_string(doc, "item_temperature", text);
    // The mass of the whole stack: 3 items of 0.25 kg give 0.75 kg, shown as "750 g". An unknown
    // item or a zero mass gives an empty text rather than "0 kg".
    const double mass = def ? (double)item->count * items_def_unit_mass(def) : 0.0;
    if (mass > 0)
        ui_lookat_mass_text(mass, text, 32);
    else
        text[0] = 0;
    _ui_lookat_string(doc, "item_mass", text);

    const item_def_t *content = item->state.content ? items_def_by_id(item->state.content) : nullptr;
    const char *content_id = content && content->id ? content->id : "";
    _ui_lookat_string(doc, "content", content_id);
    text[0] = 0;
    if (content_id[0]) {
        char name[128];
        names_item(content, content_id, name, sizeof name);
        // The fill level divides the units by 16 and drops the remainder, so 40 units in a
        // container of 4 layers end in "2/4". Without the item's definition the layer count is
        // unknown and only the content's name is shown.
        if (def)
            snprintf(text, sizeof text, "%s: %s %u/%u", locale_get("base:tooltip.contains"), name,
                     (unsigned)(item->state.content_units / 16), (unsigned)def->components.container_layers);
        else
            string_copy(text, name, sizeof text);
    }
    _ui_lookat_string(doc, "content_text", text);
}

// "%s (%s)" of the face and the axis the block stands on.
static void _ui_lookat_face_text(const lookat_block_event_t *block, char *out, size_t size)
{
    // Only the low two bits of the orientation choose the axis: 1 is X, 2 is Z, and both 0 and 3
    // read as Y.
    const uint8_t axis = block_word_orientation(block->block) & 3;
    const char *letter = axis == 1 ? "X" : axis == 2 ? "Z" : "Y";
    const char *face = block->face >= 0 && block->face <= 5 ? locale_get(_UI_LOOKAT_FACE_KEYS[block->face]) : "-";
    snprintf(out, size, "%s (%s)", face, letter);
}

static void _ui_lookat_multiblock_text(const lookat_block_event_t *block, char *out, size_t size)
{
    // Emptied first, so each early return below leaves a valid empty text.
    out[0] = 0;
    client_network_t *net = client_network_get();
    client_multiblock_t mb{};
    if (!net || !client_network_multiblock_get(net, block->x, block->y, block->z, &mb) || !mb.pattern)
        return;
    char name[128];
    _tip_multiblock_name(mb.pattern, name, sizeof name);
    // The cell is the master when its own coordinates equal the stored master position; any other
    // cell of the structure gets the "part of" wording.
    const bool master = mb.master_x == block->x && mb.master_y == block->y && mb.master_z == block->z;
    names_format(locale_get(master ? "base:ui.multiblock_master_of" : "base:ui.multiblock_part_of"), name, out,
                 size < 192 ? size : 192);
}

// Needs the composition and target names in g_tip to be current for this block. The title, the
// composition rows and the icon come from them; the physical values come from the session's
// readout and fall back to placeholders.
static void _ui_lookat_block_members(json_doc_t *doc, const lookat_block_event_t *block)
{
    json_allocator_t &a = doc->GetAllocator();
    packet_block_physics_response_t readout;
    status_list_t statuses{};
    if (_ui_lookat_readout(block->x, block->y, block->z, &readout))
        _ui_lookat_readout_statuses(&readout, &statuses);

    // Title: the first listed matter that is not the dimension's empty.
    uint16_t title_block = g_tip.title_block;
    // These defaults hold when the composition is empty or no entry in it qualifies. Otherwise
    // name, id and icon all follow the chosen entry: if the first entry is the dimension's empty
    // and the second is water, the title is water.
    const char *title_name = g_tip.target_name, *title_id = g_tip.target_id;
    for (int32_t i = 0; i < g_tip.comp_count; i++) {
        const tip_comp_t &c = g_tip.comps[i];
        const block_def_t *def = blocks_def_by_id(c.block);
        if (!def || dimension_is_empty(block->dimension, c.block, c.phase))
            continue;
        title_block = c.block;
        title_name = c.name;
        title_id = def->id ? def->id : g_tip.target_id;
        break;
    }
    char text[256];
    if (statuses.count)
        names_statuses(&statuses, title_block, title_name, text, 128);
    else
        string_copy(text, title_name, 128);
    _ui_lookat_string(doc, "name", text);
    _ui_lookat_string(doc, "id", title_id);
    // True when there are no composition rows, so a window can tell a single-matter cell from a
    // mixture.
    _ui_lookat_bool(doc, "uniform", g_tip.comp_count == 0);
    const block_def_t *title_def = title_block ? blocks_def_by_id(title_block) : nullptr;
    // A block gets an icon only when an item is registered under the same id; otherwise the text
    // is empty. The composition rows below apply the same rule.
    _ui_lookat_string(doc, "icon_item",
                      title_def && title_def->id && items_def_get(title_def->id) ? title_def->id : "");

    json_value_t comps(rapidjson::kArrayType);
    for (int32_t i = 0; i < g_tip.comp_count; i++) {
        const tip_comp_t &c = g_tip.comps[i];
        const block_def_t *def = c.block ? blocks_def_by_id(c.block) : nullptr;
        json_value_t row(rapidjson::kObjectType);
        row.AddMember("item", json_value_t(def && def->id && items_def_get(def->id) ? def->id : "", a), a);
        snprintf(text, sizeof text, "%d%%", c.percent);
        row.AddMember("percent", json_value_t(text, a), a);
        if (statuses.count)
            names_statuses(&statuses, c.block, c.name, text, 128);
        else
            string_copy(text, c.name, 128);
        row.AddMember("name", json_value_t(text, a), a);
        comps.PushBack(row, a);
    }
    doc->AddMember("comps", comps, a);

    _ui_lookat_multiblock_text(block, text, sizeof text);
    _ui_lookat_string(doc, "multiblock", text);
    _ui_lookat_int(doc, "x", block->x);
    _ui_lookat_int(doc, "y", block->y);
    _ui_lookat_int(doc, "z", block->z);
    _ui_lookat_distance_text(block->distance, text, 64);
    _ui_lookat_string(doc, "distance", text);
    _ui_lookat_face_text(block, text, sizeof text);
    _ui_lookat_string(doc, "face", text);
    _ui_lookat_int(doc, "face_index", block->face);
    const uint8_t shape = block_word_shape(block->block);
    _ui_lookat_int(doc, "shape_id", shape);
    // Bits 26 and 27 of the block word hold quarter turns. They are shown only for shape 0 and
    // only when not zero: 3 turns give 270 degrees. The two escaped bytes are the degree sign in
    // UTF-8.
    const uint32_t turns = (uint32_t)((block->block >> 26) & 3);
    if (shape == 0 && turns != 0)
        snprintf(text, sizeof text, "%d\xC2\xB0", (int)(turns * 90));
    else
        text[0] = 0;
    _ui_lookat_string(doc, "spin", text);
    _shape_name(shape, text, 64);
    _ui_lookat_string(doc, "shape", text);

    // The readout again: it may have arrived since the names were made.
    const bool valid = _ui_lookat_readout(block->x, block->y, block->z, &readout);
    if (valid) {
        _ui_lookat_temperature_text(readout.temperature, text, 64);
        _ui_lookat_string(doc, "temperature", text);
        // Pascals to kilopascals with one decimal: 101325 gives "101.3 kPa".
        snprintf(text, 64, "%.1f kPa", (double)readout.pressure / 1000.0);
        _ui_lookat_string(doc, "pressure", text);
        ui_lookat_mass_text(readout.mass, text, 32);
        _ui_lookat_string(doc, "mass", text);
        // The test also guards the division. With 50 banked of 200 needed the text is "25 %"; when
        // nothing is needed the member is null.
        if (readout.latent_needed > 0) {
            snprintf(text, 64, "%.0f %%", (double)readout.latent_banked / readout.latent_needed * 100.0);
            _ui_lookat_string(doc, "latent", text);
        } else {
            _ui_lookat_null(doc, "latent");
        }
        _ui_lookat_readout_statuses(&readout, &statuses);
        ui_status_rows_json(doc, doc, "statuses", &statuses);
        _lookat_entity_lines(doc, doc, readout.tooltip);
    } else {
        // Without a readout the same members are written with placeholders, so the window finds
        // them before the first answer arrives.
        _ui_lookat_string(doc, "temperature", "- C");
        _ui_lookat_string(doc, "pressure", "- kPa");
        _ui_lookat_string(doc, "mass", "-");
        _ui_lookat_null(doc, "latent");
        ui_status_rows_json(doc, doc, "statuses", nullptr);
        _lookat_entity_lines(doc, doc, "");
    }
    // In this and the tests that follow, valid has to come first: readout is not initialised and
    // may be unset or describe another cell.
    const bool kinetic = valid && readout.kinetic.state != 0;
    _ui_lookat_bool(doc, "kinetic", kinetic);
    if (kinetic)
        _lookat_kinetics(doc, doc, &readout);
    // A load under 0.01 counts as none and gives null for both wall members. A load of 0.85 reads
    // "85 %", followed by the pressure difference over the rating.
    if (valid && readout.wall.present && readout.wall.load >= 0.01f) {
        snprintf(text, 64, "%.0f %%", (double)readout.wall.load * 100.0);
        _ui_lookat_string(doc, "wall_load", text);
        char difference[32], rating[32];
        ui_lookat_pressure_text(readout.wall.difference, difference, sizeof difference);
        ui_lookat_pressure_text(readout.wall.rating, rating, sizeof rating);
        snprintf(text, 80, "%s / %s", difference, rating);
        _ui_lookat_string(doc, "wall_dp", text);
    } else {
        _ui_lookat_null(doc, "wall_load");
        _ui_lookat_null(doc, "wall_dp");
    }
    const bool electric = valid && readout.electric.flags != 0;
    _ui_lookat_bool(doc, "electric", electric);
    if (electric) {
        _lookat_electric(doc, doc, &readout);
    } else {
        for (const char *key : {"elec_voltage", "elec_out", "elec_gate", "elec_charge", "elec_winding", "elec_ratio",
                                "elec_circuit"})
            _ui_lookat_null(doc, key);
        // The wires member stays an array, though an empty one, so that code walking the list
        // needs no check for null.
        doc->AddMember("elec_wires", json_value_t(rapidjson::kArrayType), a);
    }
    const bool pipe = valid && readout.pipe.flags != 0;
    _ui_lookat_bool(doc, "pipe", pipe);
    if (pipe)
        _lookat_pipes(doc, doc, &readout);
    else
        _ui_lookat_null(doc, "pipe_drive");
}

// Takes a snapshot under the lock, refreshes it from the live look-at state, remakes cached names
// if the target changed, then writes the members for its kind. The cache is in g_tip, so a second
// window built in the same frame normally reuses the names made for the first.
bool ui_lookat_model_build(json_doc_t *doc)
{
    if (!doc)
        return false;
    // Without a start the record stays zeroed and the tooltip reads "none".
    _ui_lookat_copy_t copy{};
    if (g_tip.started) {
        thread_mutex_lock(&g_tip.mutex);
        copy.kind = g_tip.kind;
        copy.generation = g_tip.generation;
        copy.block = g_tip.block_event;
        copy.player = g_tip.player_event;
        copy.item = g_tip.item_event;
        thread_mutex_unlock(&g_tip.mutex);
    }

    if (copy.kind == LOOKAT_BLOCK) {
        lookat_block_event_t current;
        // Only the distance is taken from the live target. The cell and block word stay those of
        // the event, so they keep matching the copied generation.
        if (lookat_current_get(&current))
            copy.block.distance = current.distance;
        _tip_build_composition(&copy.block);
        // Names are remade for a new event, and also when the matter of the same target changes
        // without one: with the generation still 7, a single_block going from 12 to 15 is enough.
        // Both generations start at 0 and the first event makes it 1, so the first target is never
        // skipped.
        if (copy.generation != g_tip.built_generation || g_tip.single_block != g_tip.seen_block ||
            g_tip.single_phase != g_tip.seen_phase) {
            _tip_rebuild(&copy.block);
            // Stores the snapshot's generation, not g_tip.generation, which an event may have
            // raised since the lock was released. That newer target then still differs on the next
            // call and gets its own rebuild.
            g_tip.built_generation = copy.generation;
            g_tip.seen_block = g_tip.single_block;
            g_tip.seen_phase = g_tip.single_phase;
        }
    } else if (copy.kind == LOOKAT_PLAYER) {
        lookat_player_event_t current;
        if (lookat_current_player_get(&current))
            copy.player.distance = current.distance;
    } else if (copy.kind == LOOKAT_ITEM) {
        lookat_item_event_t current;
        // The live target may already be a different item than the event's, so it replaces the
        // copy only when the ids agree. The names cached for the event's item then still fit. The
        // payload pointer is cleared again because the whole struct was overwritten.
        if (lookat_current_item_get(&current) && current.id == copy.item.id) {
            copy.item = current;
            copy.item.state.payload = nullptr;
        }
        if (copy.generation != g_tip.built_generation) {
            _tip_rebuild_item(&copy.item);
            g_tip.built_generation = copy.generation;
        }
    }

    doc->SetObject();
    // Shown only on the main screen with no menu mode active. The flag affects nothing else: the
    // members of the target are still written while the tooltip is hidden.
    const bool visible =
        copy.kind != LOOKAT_NONE && ui_screen_current() == UI_SCREEN_MAIN && !ui_menu_mode_active();
    _ui_lookat_bool(doc, "visible", visible);
    static const char *const kinds[4] = {"none", "block", "player", "item"};
    // A kind outside the table reads as "none", and none of the branches below adds members for
    // it.
    _ui_lookat_string(doc, "kind", kinds[copy.kind <= 3 ? copy.kind : 0]);
    if (copy.kind == LOOKAT_BLOCK)
        _ui_lookat_block_members(doc, &copy.block);
    else if (copy.kind == LOOKAT_PLAYER)
        _ui_lookat_player_members(doc, &copy.player);
    else if (copy.kind == LOOKAT_ITEM)
        _ui_lookat_item_members(doc, &copy.item);
    return true;
}

// ---- The source -------------------------------------------------------------------------

ui_lookat_source_t *ui_lookat_source_create(uint64_t)
{
    auto *source = (ui_lookat_source_t *)mem_calloc_q(1, sizeof(ui_lookat_source_t));
    if (!source)
        logger_log(LOG_ERROR, _UI_LOOKAT_TAG, "Out of memory for a look-at window");
    return source;
}

void ui_lookat_source_destroy(ui_lookat_source_t *source)
{
    mem_free(source);
}

// Builds the document anew on each call, whether or not the target changed, since distances and
// readouts move without an event. The source itself serves only as a null check, for a window
// whose create failed.
void ui_lookat_source_tick(ui_lookat_source_t *source, uint64_t window)
{
    if (!source)
        return;
    json_doc_t doc;
    if (!ui_lookat_model_build(&doc))
        return;
    char *text = json_write_alloc(&doc, 0, nullptr);
    if (!text)
        return;
    ui_lua_model_set_json(window, text);
    // The text belongs to this call and is freed once it has been handed to the window's model.
    mem_free(text);
}
