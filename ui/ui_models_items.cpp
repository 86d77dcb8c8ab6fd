// Item browser model: collects one catalogue entry per obtainable item (tab,
// group, labels, caption, name), sorts them by label and caption and cuts the
// sorted run into tabs and groups wherever a key changes.
#include "ui/ui_models_items.h"

#include <cstring>

#include "content/blocks.h"
#include "content/display_names.h"
#include "content/items.h"
#include "content/registry.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "engine/platform.h"
#include "engine/str.h"

#define _UI_MODELS_ITEMS_KEY_MAX 160
#define _UI_MODELS_ITEMS_LABEL_MAX 64
#define _UI_MODELS_ITEMS_NAME_MAX 128
#define _UI_MODELS_ITEMS_FIRST_CAPACITY 128
#define _UI_MODELS_ITEMS_HIDDEN_TAG "base:unobtainable"
#define _UI_MODELS_ITEMS_UNGROUPED "base:items.groups.ungrouped"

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
    if (def->block && blocks_def_has_tag(blocks_id_get(def->block), _UI_MODELS_ITEMS_HIDDEN_TAG))
        return;
    if (!_ui_models_items_grow(catalogue))
        return;
    _ui_models_items_entry_t *e = &catalogue->entries[catalogue->count];
    memset(e, 0, sizeof *e);
    e->id = def->id ? def->id : entry->name;
    if (def->menu_category) {
        ui_models_items_text_copy(e->tab_key, sizeof e->tab_key, def->menu_category);
    } else if (const char *colon = e->id ? strchr(e->id, ':') : nullptr) {
        // An item of namespace "base" falls into the tab "base:name".
        char space[_UI_MODELS_ITEMS_KEY_MAX];
        const size_t n = (size_t)(colon - e->id);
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
    ui_models_items_text_copy(e->tab_label, sizeof e->tab_label, locale_get(e->tab_key));
    ui_models_items_text_copy(e->group_label, sizeof e->group_label, locale_get(e->group_key));
    char name[_UI_MODELS_ITEMS_NAME_MAX];
    names_item(def, e->id, name, sizeof name);
    ui_models_items_text_copy(e->name, sizeof e->name, name);
    char caption[_UI_MODELS_ITEMS_LABEL_MAX];
    if (names_item_short(def, caption, sizeof caption))
        ui_models_items_text_copy(e->caption, sizeof e->caption, caption);
    else
        ui_models_items_text_copy(e->caption, sizeof e->caption, e->name);
    catalogue->count++;
}

static int _ui_models_items_entry_compare(const void *a, const void *b)
{
    const auto *x = (const _ui_models_items_entry_t *)a;
    const auto *y = (const _ui_models_items_entry_t *)b;
    int order = string_compare_ci(x->tab_label, y->tab_label);
    if (!order)
        order = string_compare_ci(x->group_label, y->group_label);
    if (!order)
        order = string_compare_ci(x->caption, y->caption);
    return order ? order : string_compare(x->id, y->id);
}

static json_value_t _ui_models_items_string(json_doc_t *doc, const char *text)
{
    json_value_t value;
    value.SetString(text ? text : "", doc->GetAllocator());
    return value;
}

static json_value_t _ui_models_items_entry_obj(json_doc_t *doc, const _ui_models_items_entry_t *e)
{
    json_value_t object(rapidjson::kObjectType);
    auto &alloc = doc->GetAllocator();
    object.AddMember("id", _ui_models_items_string(doc, e->id), alloc);
    object.AddMember("caption", _ui_models_items_string(doc, e->caption), alloc);
    object.AddMember("name", _ui_models_items_string(doc, e->name), alloc);
    return object;
}

// A {"key", "label", <list>: []} object.
static json_value_t _ui_models_items_run(json_doc_t *doc, const char *key, const char *label, const char *list)
{
    json_value_t object(rapidjson::kObjectType);
    auto &alloc = doc->GetAllocator();
    object.AddMember("key", _ui_models_items_string(doc, key), alloc);
    object.AddMember("label", _ui_models_items_string(doc, label), alloc);
    object.AddMember(json_value_t(rapidjson::StringRef(list)), json_value_t(rapidjson::kArrayType), alloc);
    return object;
}

char *ui_models_items_json_alloc(void)
{
    _ui_models_items_catalogue_t catalogue{};
    if (registry_t *registry = items_registry_get())
        registry_iterate(registry, _ui_models_items_catalogue_collect, &catalogue);
    core_sort(catalogue.entries, catalogue.count, sizeof(_ui_models_items_entry_t), _ui_models_items_entry_compare);

    json_doc_t doc;
    doc.SetObject();
    auto &alloc = doc.GetAllocator();
    doc.AddMember("tabs", json_value_t(rapidjson::kArrayType), alloc);
    doc.AddMember("all", json_value_t(rapidjson::kArrayType), alloc);
    json_value_t &tabs = doc["tabs"];
    json_value_t &all = doc["all"];
    const _ui_models_items_entry_t *tab = nullptr;
    const _ui_models_items_entry_t *group = nullptr;
    for (uint32_t i = 0; i < catalogue.count; i++) {
        const _ui_models_items_entry_t *e = &catalogue.entries[i];
        if (!tab || strcmp(tab->tab_key, e->tab_key) != 0) {
            tabs.PushBack(_ui_models_items_run(&doc, e->tab_key, e->tab_label, "groups"), alloc);
            tab = e;
            group = nullptr;
        }
        json_value_t &groups = tabs[tabs.Size() - 1]["groups"];
        if (!group || strcmp(group->group_key, e->group_key) != 0) {
            groups.PushBack(_ui_models_items_run(&doc, e->group_key, e->group_label, "items"), alloc);
            group = e;
        }
        groups[groups.Size() - 1]["items"].PushBack(_ui_models_items_entry_obj(&doc, e), alloc);
        all.PushBack(_ui_models_items_entry_obj(&doc, e), alloc);
    }
    mem_free(catalogue.entries);
    return json_write_alloc(&doc, 0, nullptr);
}

uint32_t ui_models_items_count(void)
{
    return registry_count(items_registry_get());
}
