// Item information model: the tabs about, properties, sources, uses, recipes
// and tags of one item, and the row writers every tab shares. Sources are
// found by searching the text of the world-generation assets for the item,
// its block or one of the block's tags.
#include "ui/ui_models_item_info.h"

#include <cstdio>
#include <cstring>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/display_names.h"
#include "content/items.h"
#include "content/tags.h"
#include "engine/assets.h"
#include "engine/locale.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "ui/ui_models_item_info_actions.h"
#include "ui/ui_models_items.h"

#define _UI_MODELS_INFO_KEY_MAX 160
#define _UI_MODELS_INFO_FIRST_KEYS 64
#define _UI_MODELS_INFO_TABS 6
#define _UI_MODELS_INFO_QUOTED_MAX 163
#define _UI_MODELS_INFO_TAG_FORM_MAX 159
#define _UI_MODELS_INFO_SOURCE_TAGS 32
#define _UI_MODELS_INFO_TAGS 64
#define _UI_MODELS_INFO_DEEP 100000.0f
#define _UI_MODELS_INFO_WORLD "world/"
#define _UI_MODELS_INFO_FEATURE "world/feature/"
#define _UI_MODELS_INFO_PLACED "world/placed_feature/"

// ---------------------------------------------------------------------------
// Rows

static json_value_t _ui_models_info_string(json_doc_t *doc, const char *text)
{
    json_value_t value;
    value.SetString(text ? text : "", doc->GetAllocator());
    return value;
}

void ui_models_info_row_text(json_doc_t *doc, json_value_t *row, const char *name, const char *text)
{
    if (!doc || !row || !name)
        return;
    json_value_t key;
    key.SetString(name, doc->GetAllocator());
    row->AddMember(key, _ui_models_info_string(doc, text), doc->GetAllocator());
}

void ui_models_info_row_flag(json_doc_t *doc, json_value_t *row, const char *name)
{
    if (!doc || !row || !name)
        return;
    json_value_t key;
    key.SetString(name, doc->GetAllocator());
    row->AddMember(key, json_value_t(true), doc->GetAllocator());
}

json_value_t *ui_models_info_row(ui_models_info_rows_t *rows, const char *text, const char *item)
{
    if (!rows || !rows->doc || !rows->rows)
        return nullptr;
    json_value_t row(rapidjson::kObjectType);
    auto &alloc = rows->doc->GetAllocator();
    row.AddMember("text", _ui_models_info_string(rows->doc, text), alloc);
    if (item && item[0])
        row.AddMember("item", _ui_models_info_string(rows->doc, item), alloc);
    rows->rows->PushBack(row, alloc);
    return &(*rows->rows)[rows->rows->Size() - 1];
}

void ui_models_info_row_slot_tagged(json_doc_t *doc, json_value_t *row, const char *id, uint32_t count,
                                    const char *tag, const char *domain)
{
    if (!doc || !row || ((!id || !id[0]) && !tag))
        return;
    auto &alloc = doc->GetAllocator();
    json_value_t::MemberIterator slots = row->FindMember("slots");
    if (slots == row->MemberEnd()) {
        row->AddMember("slots", json_value_t(rapidjson::kArrayType), alloc);
        slots = row->FindMember("slots");
    }
    json_value_t slot(rapidjson::kObjectType);
    slot.AddMember("id", _ui_models_info_string(doc, id), alloc);
    slot.AddMember("count", json_value_t(count ? count : 1u), alloc);
    if (tag) {
        slot.AddMember("tag", _ui_models_info_string(doc, tag), alloc);
        if (domain)
            slot.AddMember("domain", _ui_models_info_string(doc, domain), alloc);
    }
    slots->value.PushBack(slot, alloc);
}

void ui_models_info_row_slot(json_doc_t *doc, json_value_t *row, const char *id, uint32_t count)
{
    ui_models_info_row_slot_tagged(doc, row, id, count, nullptr, nullptr);
}

bool ui_models_info_row_has_slot(const json_value_t *row, const char *id)
{
    if (!row || !id)
        return false;
    json_value_t::ConstMemberIterator slots = row->FindMember("slots");
    if (slots == row->MemberEnd() || !slots->value.IsArray())
        return false;
    for (const json_value_t &slot : slots->value.GetArray()) {
        const char *have = json_member_string(&slot, "id");
        if (have && strcmp(have, id) == 0)
            return true;
    }
    return false;
}

// Appends {"label", "rows": [], "text"?, "table"?} to tabs and points out at
// its rows. The extra members go in before the rows are handed out, since
// adding members moves the object's own.
static void _ui_models_info_tab(json_doc_t *doc, json_value_t *tabs, const char *label_key, const char *text,
                                bool table, ui_models_info_rows_t *out)
{
    auto &alloc = doc->GetAllocator();
    json_value_t tab(rapidjson::kObjectType);
    if (const char *label = locale_get(label_key))
        tab.AddMember("label", _ui_models_info_string(doc, label), alloc);
    tab.AddMember("rows", json_value_t(rapidjson::kArrayType), alloc);
    if (text)
        tab.AddMember("text", _ui_models_info_string(doc, text), alloc);
    if (table)
        tab.AddMember("table", json_value_t(true), alloc);
    tabs->PushBack(tab, alloc);
    out->doc = doc;
    out->rows = &(*tabs)[tabs->Size() - 1]["rows"];
}

// A property row: "text" is "label: value", "key" the label, "value" the value.
static void _ui_models_info_prop_kv(ui_models_info_rows_t *rows, const char *label_key, const char *value)
{
    const char *label = locale_get(label_key);
    char text[256];
    snprintf(text, sizeof text, "%s: %s", label ? label : "", value);
    char cut[256];
    ui_models_items_text_copy(cut, sizeof cut, text);
    json_value_t *row = ui_models_info_row(rows, cut, nullptr);
    ui_models_info_row_text(rows->doc, row, "key", label);
    ui_models_info_row_text(rows->doc, row, "value", value);
}

static void _ui_models_info_row_tag_text(ui_models_info_rows_t *rows, json_value_t *row, const char *domain,
                                         const char *tag)
{
    if (!row)
        return;
    ui_models_info_row_flag(rows->doc, row, "separator");
    char text[256];
    if (names_tag(domain, tag, text, sizeof text))
        ui_models_info_row_text(rows->doc, row, "name", text);
    if (names_tag_description(domain, tag, text, sizeof text))
        ui_models_info_row_text(rows->doc, row, "description", text);
}

// ---------------------------------------------------------------------------
// Tabs

struct _ui_models_info_prop_t {
    const char *label;
    const char *unit; // NULL: the value alone
};

static const _ui_models_info_prop_t k_ui_models_info_props[] = {
    {"base:ui.items.props.density", "kg/m3"},       {"base:ui.items.props.hardness", nullptr},
    {"base:ui.items.props.strength", "Pa"},         {"base:ui.items.props.luminosity", nullptr},
    {"base:ui.items.props.radioactivity", "Bq/kg"}, {"base:ui.items.props.magnetism", nullptr},
    {"base:ui.items.props.fertility", nullptr},     {"base:ui.items.props.melting_point", "K"},
    {"base:ui.items.props.boiling_point", "K"},     {"base:ui.items.props.pollution_multiplier", nullptr},
};
#define _UI_MODELS_INFO_POLLUTION 9

static void _ui_models_info_props(ui_models_info_rows_t *rows, const item_def_t *d, const block_def_t *b)
{
    char value[64];
    if (b) {
        const float values[10] = {b->props.density,       b->props.hardness,     b->props.strength,
                                  b->props.luminosity_intensity, b->props.radioactivity, b->props.magnetism,
                                  b->fertility,            b->melting_point,      b->boiling_point,
                                  b->pollution_multiplier};
        for (uint32_t i = 0; i < 10; i++) {
            // A multiplier that is not a number is shown too.
            const bool shown = i == _UI_MODELS_INFO_POLLUTION ? !(values[i] == 1.0f) : values[i] > 0.0f;
            if (!shown)
                continue;
            const _ui_models_info_prop_t &p = k_ui_models_info_props[i];
            if (p.unit)
                snprintf(value, sizeof value, "%g %s", (double)values[i], p.unit);
            else
                snprintf(value, sizeof value, "%g", (double)values[i]);
            _ui_models_info_prop_kv(rows, p.label, value);
        }
    }
    if (d->components.stack_size > 1) {
        snprintf(value, sizeof value, "%g", (double)d->components.stack_size);
        _ui_models_info_prop_kv(rows, "base:ui.info.stack_size", value);
    }
    if (d->components.tool_count > 0 && d->components.tools) {
        char joined[256] = "";
        for (uint32_t i = 0; i < d->components.tool_count; i++) {
            if (i)
                string_concat(joined, ", ", sizeof joined);
            string_concat(joined, d->components.tools[i] ? d->components.tools[i] : "", sizeof joined);
        }
        char cut[256];
        ui_models_items_text_copy(cut, sizeof cut, joined);
        _ui_models_info_prop_kv(rows, "base:ui.info.components", cut);
    }
    if (d->material)
        _ui_models_info_prop_kv(rows, "base:ui.info.material", d->material);
    if (d->template_name)
        _ui_models_info_prop_kv(rows, "base:ui.info.template", d->template_name);
    if (d->block)
        _ui_models_info_prop_kv(rows, "base:ui.info.source_block", d->block);
}

struct _ui_models_info_keys_t {
    char (*keys)[_UI_MODELS_INFO_KEY_MAX];
    uint32_t count;
    uint32_t capacity;
};

static const char *_ui_models_info_path(const char *key)
{
    const char *colon = strchr(key, ':');
    return colon ? colon + 1 : key;
}

static const char *_ui_models_info_last(const char *key)
{
    const char *slash = strrchr(key, '/');
    return slash ? slash + 1 : key;
}

static bool _ui_models_info_starts(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The asset store's iteration callback (its lock is held): gathers the keys
// of the world-generation JSON assets.
static void _ui_models_info_worldgen_keys_collect(const assets_entry_view_t *view, void *user)
{
    auto *list = (_ui_models_info_keys_t *)user;
    if (!view->key || view->type != ASSETS_TYPE_JSON || strlen(view->key) >= _UI_MODELS_INFO_KEY_MAX)
        return;
    if (!strchr(view->key, ':') || !_ui_models_info_starts(_ui_models_info_path(view->key), _UI_MODELS_INFO_WORLD))
        return;
    if (list->count == list->capacity) {
        const uint32_t grown = list->capacity ? list->capacity * 2 : _UI_MODELS_INFO_FIRST_KEYS;
        void *keys = grown > list->capacity ? mem_realloc(list->keys, (size_t)grown * _UI_MODELS_INFO_KEY_MAX) : nullptr;
        if (!keys)
            return;
        list->keys = (char(*)[_UI_MODELS_INFO_KEY_MAX])keys;
        list->capacity = grown;
    }
    string_copy(list->keys[list->count++], view->key, _UI_MODELS_INFO_KEY_MAX);
}

// Whether text holds the name in double quotes; names whose quoted form is
// longer than the limit are not searched.
static bool _ui_models_info_mentions(const char *text, const char *name)
{
    if (!text || !name)
        return false;
    char quoted[_UI_MODELS_INFO_QUOTED_MAX + 2];
    const int n = snprintf(quoted, sizeof quoted, "\"%s\"", name);
    return n > 0 && n <= _UI_MODELS_INFO_QUOTED_MAX && strstr(text, quoted) != nullptr;
}

static void _ui_models_info_depth_row(ui_models_info_rows_t *rows, const block_def_t *b)
{
    const float low = b->generation.depth[0];
    const float high = b->generation.depth[1];
    // Without a "depth" range the block may lie at any depth, which a row
    // would only restate as an absurd number.
    if (low <= -1e29f && high >= 1e29f)
        return;
    const char *label = locale_get("base:ui.info.depth");
    char text[256];
    if (high >= _UI_MODELS_INFO_DEEP)
        snprintf(text, sizeof text, "%s: %g+", label, (double)low);
    else
        snprintf(text, sizeof text, "%s: %g .. %g", label, (double)low, (double)high);
    ui_models_info_row(rows, text, nullptr);
}

static void _ui_models_info_sources(ui_models_info_rows_t *rows, const char *x, const item_def_t *d,
                                    const block_def_t *b)
{
    const char *block_tags[_UI_MODELS_INFO_SOURCE_TAGS];
    uint32_t block_tag_count = 0;
    if (d->block && b) {
        if (b->generation.generated)
            _ui_models_info_depth_row(rows, b);
        if (b->id)
            block_tag_count = tags_of_member("blocks", b->id, block_tags, _UI_MODELS_INFO_SOURCE_TAGS);
    }
    _ui_models_info_keys_t list{};
    assets_iterate(_ui_models_info_worldgen_keys_collect, &list);
    if (!list.count) {
        mem_free(list.keys);
        return;
    }
    char **texts = (char **)mem_calloc(list.count, sizeof(char *));
    if (!texts) {
        mem_free(list.keys);
        return;
    }
    for (uint32_t i = 0; i < list.count; i++) {
        uint64_t size = 0;
        texts[i] = (char *)assets_entry_content_copy_alloc(list.keys[i], ASSETS_TYPE_JSON, &size);
    }
    for (uint32_t k = 0; k < list.count; k++) {
        const char *key = list.keys[k];
        const char *path = _ui_models_info_path(key);
        if (!texts[k] || _ui_models_info_starts(path, _UI_MODELS_INFO_PLACED))
            continue;
        bool mentions = _ui_models_info_mentions(texts[k], x) || _ui_models_info_mentions(texts[k], d->block);
        for (uint32_t t = 0; !mentions && t < block_tag_count; t++) {
            char form[_UI_MODELS_INFO_TAG_FORM_MAX + 2];
            const int n = snprintf(form, sizeof form, "#%s", block_tags[t] ? block_tags[t] : "");
            mentions = n > 1 && n <= _UI_MODELS_INFO_TAG_FORM_MAX && _ui_models_info_mentions(texts[k], form);
        }
        if (!mentions)
            continue;
        char text[256];
        if (!_ui_models_info_starts(path, _UI_MODELS_INFO_FEATURE)) {
            names_format(locale_get("base:ui.info.terrain"), _ui_models_info_last(path), text, sizeof text);
            ui_models_info_row(rows, text, nullptr);
            continue;
        }
        names_format(locale_get("base:ui.info.feature"), _ui_models_info_last(path), text, sizeof text);
        char placed[512] = "";
        for (uint32_t p = 0; p < list.count; p++) {
            if (!texts[p] || !_ui_models_info_starts(_ui_models_info_path(list.keys[p]), _UI_MODELS_INFO_PLACED))
                continue;
            if (!_ui_models_info_mentions(texts[p], key))
                continue;
            string_concat(placed, placed[0] ? ", " : " (", sizeof placed);
            string_concat(placed, _ui_models_info_last(list.keys[p]), sizeof placed);
        }
        if (placed[0])
            string_concat(placed, ")", sizeof placed);
        char joined[768];
        snprintf(joined, sizeof joined, "%s%s", text, placed);
        ui_models_items_text_copy(text, sizeof text, joined);
        ui_models_info_row(rows, text, nullptr);
    }
    for (uint32_t i = 0; i < list.count; i++)
        mem_free(texts[i]);
    mem_free(texts);
    mem_free(list.keys);
}

static void _ui_models_info_tags(ui_models_info_rows_t *rows, const char *x, const block_def_t *b)
{
    const char *tags[_UI_MODELS_INFO_TAGS];
    const char *members[_UI_MODELS_INFO_TAGS];
    char text[192];
    const uint32_t item_tags = tags_of_member("items", x, tags, _UI_MODELS_INFO_TAGS);
    for (uint32_t t = 0; t < item_tags; t++) {
        snprintf(text, sizeof text, "#%s", tags[t]);
        json_value_t *row = ui_models_info_row(rows, text, nullptr);
        _ui_models_info_row_tag_text(rows, row, "items", tags[t]);
        const uint32_t n = tags_members_get("items", tags[t], members, _UI_MODELS_INFO_TAGS);
        for (uint32_t m = 0; m < n; m++)
            ui_models_info_row_slot(rows->doc, row, members[m], 1);
    }
    if (!b || !b->id)
        return;
    const uint32_t block_tags = tags_of_member("blocks", b->id, tags, _UI_MODELS_INFO_TAGS);
    for (uint32_t t = 0; t < block_tags; t++) {
        snprintf(text, sizeof text, "#%s (%s)", tags[t], b->id);
        json_value_t *row = ui_models_info_row(rows, text, nullptr);
        _ui_models_info_row_tag_text(rows, row, "blocks", tags[t]);
        const uint32_t n = tags_members_get("blocks", tags[t], members, _UI_MODELS_INFO_TAGS);
        for (uint32_t m = 0; m < n; m++) {
            if (items_def_get(members[m]))
                ui_models_info_row_slot(rows->doc, row, members[m], 1);
        }
    }
}

// ---------------------------------------------------------------------------
// The model

char *ui_models_item_info_json_alloc(const char *item)
{
    if (!item || !item[0])
        return nullptr;
    json_doc_t doc;
    doc.SetObject();
    auto &alloc = doc.GetAllocator();
    doc.AddMember("item", _ui_models_info_string(&doc, item), alloc);
    doc.AddMember("id", _ui_models_info_string(&doc, item), alloc);
    doc.AddMember("tabs", json_value_t(rapidjson::kArrayType), alloc);
    const item_def_t *d = items_def_get(item);
    char name[128];
    names_item(d, item, name, sizeof name);
    doc.AddMember("name", _ui_models_info_string(&doc, name), alloc);
    // Null rather than absent: merged into a window that showed another item,
    // it removes that item's description.
    const char *description = d && d->description ? locale_get(d->description) : nullptr;
    if (description && description[0])
        doc.AddMember("description", _ui_models_info_string(&doc, description), alloc);
    else
        doc.AddMember("description", json_value_t(rapidjson::kNullType), alloc);
    if (!d)
        return json_write_alloc(&doc, 0, nullptr);
    const char *block_name = d->block ? d->block : d->material;
    const block_def_t *b = block_name ? blocks_def_get(block_name) : nullptr;

    // Tab objects must not move while their rows are written: room for all.
    json_value_t &tabs = doc["tabs"];
    tabs.Reserve(_UI_MODELS_INFO_TABS, alloc);
    ui_models_info_rows_t rows{};
    if (d->long_description) {
        const char *text = locale_get(d->long_description);
        if (text && text[0] && strcmp(text, d->long_description) != 0)
            _ui_models_info_tab(&doc, &tabs, "base:ui.info.about", text, true, &rows);
    }
    _ui_models_info_tab(&doc, &tabs, "base:ui.info.props", nullptr, true, &rows);
    _ui_models_info_props(&rows, d, b);
    _ui_models_info_tab(&doc, &tabs, "base:ui.info.sources", nullptr, false, &rows);
    _ui_models_info_sources(&rows, item, d, b);
    ui_models_info_rows_t uses{};
    ui_models_info_rows_t recipes{};
    _ui_models_info_tab(&doc, &tabs, "base:ui.info.uses", nullptr, false, &uses);
    _ui_models_info_tab(&doc, &tabs, "base:ui.info.recipes", nullptr, false, &recipes);
    ui_models_item_info_actions_fill(&uses, &recipes, d);
    _ui_models_info_tab(&doc, &tabs, "base:ui.info.tags", nullptr, false, &rows);
    _ui_models_info_tags(&rows, item, b);
    return json_write_alloc(&doc, 0, nullptr);
}
