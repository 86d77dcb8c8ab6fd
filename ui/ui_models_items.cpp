// Item browser model: collects one catalogue entry per obtainable item (tab,
// group, labels, caption, name), sorts them by label and caption and cuts the
// sorted run into tabs and groups wherever a key changes.
#include "ui/ui_models_items.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "content/blocks.h"
#include "content/display_names.h"
#include "content/items.h"
#include "content/registry.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "engine/platform.h"
#include "engine/str.h"

// Builds the item catalogue as JSON text: "tabs" holds groups of items, and "all" repeats the same
// items as one flat list in the same order. The registry callback copies each item's keys, labels
// and names into an entry, an array of pointers to the entries is sorted, and a single walk opens
// and closes tabs and groups as it goes. Sorting has to come before writing, because a run is cut
// just by comparing an entry with the one that opened the current run. The text copy helper is
// also used by the action rows.
#define _UI_MODELS_ITEMS_KEY_MAX 160
#define _UI_MODELS_ITEMS_LABEL_MAX 64
#define _UI_MODELS_ITEMS_NAME_MAX 128
#define _UI_MODELS_ITEMS_FIRST_CAPACITY 128
#define _UI_MODELS_ITEMS_HIDDEN_TAG "base:unobtainable"
#define _UI_MODELS_ITEMS_UNGROUPED "base:items.groups.ungrouped"

// The strings are stored in place, so an entry needs no cleanup of its own but takes over 600
// bytes. Longer texts are cut: keys at 159 bytes, labels and captions at 63, names at 127.
struct _ui_models_items_entry_t {
    const char *id; // interned, borrowed from the registry
    char tab_key[_UI_MODELS_ITEMS_KEY_MAX];
    char group_key[_UI_MODELS_ITEMS_KEY_MAX];
    char tab_label[_UI_MODELS_ITEMS_LABEL_MAX];
    char group_label[_UI_MODELS_ITEMS_LABEL_MAX];
    char caption[_UI_MODELS_ITEMS_LABEL_MAX];
    char name[_UI_MODELS_ITEMS_NAME_MAX];
};

struct _ui_models_items_catalogue_t {
    _ui_models_items_entry_t *entries;
    uint32_t count;
    uint32_t capacity;
};

// Copies text into out, cut to fit and always terminated unless out is null or size is 0. A null
// text gives an empty string.
void ui_models_items_text_copy(char *out, size_t size, const char *text)
{
    if (!out || size == 0)
        return;
    const size_t length = text ? strlen(text) : 0;
    size_t n = length < size - 1 ? length : size - 1;
    if (n < length) {
        // Back off to the start of the sequence the cut falls into when that
        // sequence does not fit whole.
        size_t lead = n;
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence. With size 4 and "abé" (4 bytes) n
        // starts at 3, on the second byte of "é"; lead steps back to 2 and the result is "ab".
        while (lead > 0 && ((unsigned char)text[lead] & 0xC0) == 0x80)
            lead--;
        if (lead < n || ((unsigned char)text[n] & 0xC0) == 0x80)
            n = lead;
    }
    if (n)
        memcpy(out, text, n);
    out[n] = '\0';
}

static bool _ui_models_items_grow(_ui_models_items_catalogue_t *catalogue)
{
    if (catalogue->count < catalogue->capacity)
        return true;
    // The capacity runs 0, 128, 256 and so on. A doubling that wraps around is no larger than
    // before and counts as failure.
    const uint32_t grown = catalogue->capacity ? catalogue->capacity * 2 : _UI_MODELS_ITEMS_FIRST_CAPACITY;
    if (grown <= catalogue->capacity)
        return false;
    void *entries = mem_realloc(catalogue->entries, (size_t)grown * sizeof(_ui_models_items_entry_t));
    if (!entries)
        return false;
    catalogue->entries = (_ui_models_items_entry_t *)entries;
    catalogue->capacity = grown;
    return true;
}

// The item registry's iteration callback (its lock is held: only the block
// registry and the locale are asked from here).
static void _ui_models_items_catalogue_collect(const registry_entry_t *entry, void *user)
{
    auto *catalogue = (_ui_models_items_catalogue_t *)user;
    const item_def_t *def = (const item_def_t *)entry->definition;
    if (!def)
        return;
    // The tag is looked up on the item's block, so an item without a block is not hidden by it.
    if (def->block && blocks_def_has_tag(blocks_id_get(def->block), _UI_MODELS_ITEMS_HIDDEN_TAG))
        return;
    if (!_ui_models_items_grow(catalogue))
        return;
    // This pointer holds only until the array next grows. The count is raised at the very end,
    // once the entry is complete.
    _ui_models_items_entry_t *e = &catalogue->entries[catalogue->count];
    memset(e, 0, sizeof *e);
    e->id = def->id ? def->id : entry->name;
    // The tab comes from the item's own category, else from the namespace of its id, else from the
    // whole id when that has no colon.
    if (def->menu_category) {
        ui_models_items_text_copy(e->tab_key, sizeof e->tab_key, def->menu_category);
    } else if (const char *colon = e->id ? strchr(e->id, ':') : nullptr) {
        // An item of namespace "base" falls into the tab "base:name".
        char space[_UI_MODELS_ITEMS_KEY_MAX];
        const size_t n = (size_t)(colon - e->id);
        // The sizeof is 6 as it includes the terminator, so a namespace of up to 154 bytes fits.
        // For "base:stone" n is 4 and 10 bytes are written; a longer namespace leaves the key
        // empty.
        if (n + sizeof ":name" <= sizeof space) {
            memcpy(space, e->id, n);
            memcpy(space + n, ":name", sizeof ":name");
        } else {
            space[0] = '\0';
        }
        ui_models_items_text_copy(e->tab_key, sizeof e->tab_key, space);
    } else {
        ui_models_items_text_copy(e->tab_key, sizeof e->tab_key, e->id);
    }
    ui_models_items_text_copy(e->group_key, sizeof e->group_key,
                              def->menu_group ? def->menu_group : _UI_MODELS_ITEMS_UNGROUPED);
    // The labels are looked up with the stored keys, so a key that was cut is also looked up in
    // its cut form.
    ui_models_items_text_copy(e->tab_label, sizeof e->tab_label, locale_get(e->tab_key));
    ui_models_items_text_copy(e->group_label, sizeof e->group_label, locale_get(e->group_key));
    char name[_UI_MODELS_ITEMS_NAME_MAX];
    names_item(def, e->id, name, sizeof name);
    ui_models_items_text_copy(e->name, sizeof e->name, name);
    char caption[_UI_MODELS_ITEMS_LABEL_MAX];
    // An item without a short name shows its full name as the caption, cut to the shorter size.
    if (names_item_short(def, caption, sizeof caption))
        ui_models_items_text_copy(e->caption, sizeof e->caption, caption);
    else
        ui_models_items_text_copy(e->caption, sizeof e->caption, e->name);
    catalogue->count++;
}

// Compares two entry pointers: the sort moves pointers, not the large entries.
static int _ui_models_items_entry_compare(const void *a, const void *b)
{
    // The sort hands over addresses of array elements, which are pointers themselves, hence the
    // double indirection.
    const auto *x = *(const _ui_models_items_entry_t *const *)a;
    const auto *y = *(const _ui_models_items_entry_t *const *)b;
    int order = string_compare_ci(x->tab_label, y->tab_label);
    if (!order)
        order = string_compare_ci(x->group_label, y->group_label);
    if (!order)
        order = string_compare_ci(x->caption, y->caption);
    // The id settles ties between equal labels and captions, so the order does not hang on how the
    // registry iterates.
    return order ? order : string_compare(x->id, y->id);
}

// The model is written as it is walked, without a document: a document of
// 10,000 small objects costs more in allocation than the whole walk.
typedef rapidjson::GenericStringBuffer<rapidjson::UTF8<>, json_alc_t> _ui_models_items_buffer_t;
typedef rapidjson::Writer<_ui_models_items_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_alc_t>
    _ui_models_items_writer_t;

static void _ui_models_items_entry_obj(_ui_models_items_writer_t *w, const _ui_models_items_entry_t *e)
{
    w->StartObject();
    w->Key("id");
    w->String(e->id ? e->id : "");
    w->Key("caption");
    w->String(e->caption);
    w->Key("name");
    w->String(e->name);
    w->EndObject();
}

// Opens {"key", "label", <list>: [ and leaves it open.
static void _ui_models_items_run_open(_ui_models_items_writer_t *w, const char *key, const char *label,
                                      const char *list)
{
    // Each call needs one matching close, made after everything inside the list has been written.
    w->StartObject();
    w->Key("key");
    w->String(key);
    w->Key("label");
    w->String(label);
    w->Key(list);
    w->StartArray();
}

static void _ui_models_items_run_close(_ui_models_items_writer_t *w)
{
    w->EndArray();
    w->EndObject();
}

char *ui_models_items_json_alloc(void)
{
    _ui_models_items_catalogue_t catalogue{};
    if (registry_t *registry = items_registry_get()) {
        // Room for every live entry at once: regrowing copies megabytes.
        const uint32_t live = registry_count(registry);
        // At or below this number the first growth step already has room for everything.
        if (live > _UI_MODELS_ITEMS_FIRST_CAPACITY) {
            catalogue.entries = (_ui_models_items_entry_t *)mem_alloc((size_t)live * sizeof(_ui_models_items_entry_t));
            // If the large block cannot be had, capacity 0 lets the callback start again from the
            // small first size.
            catalogue.capacity = catalogue.entries ? live : 0;
        }
        registry_iterate(registry, _ui_models_items_catalogue_collect, &catalogue);
    }
    const _ui_models_items_entry_t **order = nullptr;
    if (catalogue.count) {
        // The pointers refer into the entries array, which must not grow or move from here on.
        order = (const _ui_models_items_entry_t **)mem_alloc(catalogue.count * sizeof *order);
        // Without the order array the model is still valid JSON, with empty "tabs" and "all".
        if (!order)
            catalogue.count = 0;
        for (uint32_t i = 0; i < catalogue.count; i++)
            order[i] = &catalogue.entries[i];
    }
    core_sort(order, catalogue.count, sizeof *order, _ui_models_items_entry_compare);

    // Only a starting size, as the buffer grows when needed: 1,000 items reserve 192,256 bytes.
    _ui_models_items_buffer_t buffer(nullptr, 256 + (size_t)catalogue.count * 192);
    _ui_models_items_writer_t w(buffer);
    w.StartObject();
    w.Key("tabs");
    w.StartArray();
    const _ui_models_items_entry_t *tab = nullptr;
    const _ui_models_items_entry_t *group = nullptr;
    for (uint32_t i = 0; i < catalogue.count; i++) {
        const _ui_models_items_entry_t *e = order[i];
        if (!tab || strcmp(tab->tab_key, e->tab_key) != 0) {
            // The group is nested in the tab, so it has to be closed first.
            if (group)
                _ui_models_items_run_close(&w);
            if (tab)
                _ui_models_items_run_close(&w);
            _ui_models_items_run_open(&w, e->tab_key, e->tab_label, "groups");
            tab = e;
            // The old tab's group is already closed. Forgetting it makes the test below open a new
            // one even when the key is the same, as when both tabs have ungrouped items.
            group = nullptr;
        }
        if (!group || strcmp(group->group_key, e->group_key) != 0) {
            if (group)
                _ui_models_items_run_close(&w);
            _ui_models_items_run_open(&w, e->group_key, e->group_label, "items");
            group = e;
        }
        _ui_models_items_entry_obj(&w, e);
    }
    // The loop closes a run only when the next one begins, so the last group and tab are still
    // open here. An empty catalogue has neither.
    if (group)
        _ui_models_items_run_close(&w);
    if (tab)
        _ui_models_items_run_close(&w);
    w.EndArray();
    w.Key("all");
    w.StartArray();
    for (uint32_t i = 0; i < catalogue.count; i++)
        _ui_models_items_entry_obj(&w, order[i]);
    w.EndArray();
    w.EndObject();
    // The buffer holds its own copy of all the text, so the entries can go before the result is
    // made.
    mem_free(order);
    mem_free(catalogue.entries);
    // The buffer is destroyed on return, so the text moves to a block the caller owns, with one
    // more byte for the terminator. The result is NULL when that block cannot be allocated.
    char *text = (char *)mem_alloc(buffer.GetSize() + 1);
    if (text) {
        memcpy(text, buffer.GetString(), buffer.GetSize());
        text[buffer.GetSize()] = '\0';
    }
    return text;
}

// Counts what the registry holds, without the hidden tag test, so the number can be higher than
// that of the items in the model.
uint32_t ui_models_items_count(void)
{
    return registry_count(items_registry_get());
}
