// Settings model: see ui_models_settings.h. The configuration entries are
// copied once under the registry's lock; everything after runs on the copies.
#include "ui/ui_models_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/audio.h"
#include "client/graphics/graphics.h"
#include "client/graphics/input.h"
#include "client/graphics/window.h"
#include "engine/config.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "render/world/msaa.h"

// Builds the settings window's model as one JSON text from the configuration registry. A callback
// fills a vector with copies of the entries, the distinct group names are gathered and sorted by
// weight, and each group becomes a tab holding either input actions or sections of setting rows. A
// row's key decides whether it gets a list of choices, and that together with its type decides its
// control. Group and section names are pointers into the vector, so it must not change once
// collecting is done. The replaceable hardware source is shared state, read while choices are
// built, so it has to be set before the build.
#define _UI_MODELS_SETTINGS_TAG "UI"
// The input group takes one of these places, so 31 other groups fit; settings of a group beyond
// that get no tab.
#define _UI_MODELS_SETTINGS_GROUPS_MAX 32
// One place goes to the section without a subgroup, which leaves 31 for named subgroups within a
// tab.
#define _UI_MODELS_SETTINGS_SECTIONS_MAX 32
#define _UI_MODELS_SETTINGS_DEVICES_MAX 16
#define _UI_MODELS_SETTINGS_INPUT "base:ui.settings.groups.input"

// Owns its text in fixed buffers, so it stays valid after the registry's lock is gone. Longer text
// is cut to fit: a value of 300 bytes keeps its first 255.
struct _ui_models_settings_setting_t {
    char key[64];
    int32_t type;
    char description[192];
    char group[160];
    char subgroup[160];
    char value[256];
    double min, max, step;
    // Set only when max is greater than min, so an entry with both at 0 counts as having no range.
    bool ranged;
};

struct _ui_models_settings_weight_t {
    const char *group;
    int32_t weight;
};

// Indexed by the entry's type number, so the order here has to follow the configuration types.
static const char *const k_ui_models_settings_kinds[5] = {"int", "bool", "float", "string", "json"};
// The index is the value stored in the setting: 2 shows as medium.
static const char *const k_ui_models_settings_levels[4] = {
    "base:ui.settings.quality.off", "base:ui.settings.quality.low", "base:ui.settings.quality.medium",
    "base:ui.settings.quality.high"};
static const char *const k_ui_models_settings_clouds[3] = {
    "base:ui.settings.quality.off", "base:ui.settings.clouds.normal", "base:ui.settings.clouds.fancy"};
// Keep this ascending: the loop that offers sample counts stops at the first one above the
// device's limit.
static const uint32_t k_ui_models_settings_msaa[4] = {0, 2, 4, 8};
// Lower weights come first. A group not listed here weighs 50 and so lands after input and before
// plugins.
static const _ui_models_settings_weight_t k_ui_models_settings_weights[5] = {
    {"base:ui.settings.groups.general", 0}, {"base:ui.settings.groups.graphics", 1},
    {"base:ui.settings.groups.audio", 2},   {_UI_MODELS_SETTINGS_INPUT, 3},
    {"base:ui.settings.groups.plugins", 99}};

static ui_models_settings_source_t g_ui_models_settings_source{};

void ui_models_settings_source_set(const ui_models_settings_source_t *source)
{
    // The struct is copied, so the caller's own may go away afterwards, but the functions it
    // points to must stay callable.
    g_ui_models_settings_source = source ? *source : ui_models_settings_source_t{};
}

static void _ui_models_settings_copy(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// The config_iterate callback: copies, nothing else (the registry is locked).
static void _ui_models_settings_collect(const config_entry_view_t *entry, void *user)
{
    auto *list = (std::vector<_ui_models_settings_setting_t> *)user;
    // Entries without a group have no tab to go to, and hidden ones are not meant for the user.
    if (!entry->group || !entry->group[0] || entry->hidden)
        return;
    // Room is made before push_back so that the only step that can throw sits inside the try. No
    // exception may leave through config_iterate; when memory runs out the entry is left out.
    // Capacity goes 32, 64, 128 and so on.
    if (list->size() == list->capacity()) {
        try {
            list->reserve(list->capacity() ? list->capacity() * 2 : 32);
        } catch (...) {
            return;
        }
    }
    _ui_models_settings_setting_t s{};
    _ui_models_settings_copy(s.key, sizeof s.key, entry->key);
    s.type = (int32_t)entry->type;
    _ui_models_settings_copy(s.description, sizeof s.description, entry->description);
    _ui_models_settings_copy(s.group, sizeof s.group, entry->group);
    _ui_models_settings_copy(s.subgroup, sizeof s.subgroup, entry->subgroup);
    _ui_models_settings_copy(s.value, sizeof s.value, entry->value);
    s.min = entry->min;
    s.max = entry->max;
    s.step = entry->step;
    s.ranged = entry->max > entry->min;
    list->push_back(s);
}

static int32_t _ui_models_settings_weight(const char *group)
{
    // The table is searched by text, not by pointer, because group names come from the copied
    // entries.
    for (const _ui_models_settings_weight_t &w : k_ui_models_settings_weights)
        if (!strcmp(w.group, group))
            return w.weight;
    return 50;
}

static void _ui_models_settings_str(json_value_t *object, const char *name, const char *text, json_allocator_t &a)
{
    // The member name is kept by reference and must outlive the document, so pass literals only.
    // The text is copied into the document's allocator, so a reused stack buffer is fine there.
    object->AddMember(rapidjson::StringRef(name), json_value_t(text ? text : "", a), a);
}

static void _ui_models_settings_option(json_value_t *array, const char *value, const char *label,
                                       json_allocator_t &a)
{
    json_value_t choice(rapidjson::kObjectType);
    _ui_models_settings_str(&choice, "value", value, a);
    // A missing label falls back to the value, so a choice has something to show.
    _ui_models_settings_str(&choice, "label", label ? label : value, a);
    array->PushBack(choice, a);
}

static bool _ui_models_settings_starts(const char *text, const char *prefix)
{
    return !strncmp(text, prefix, strlen(prefix));
}

static bool _ui_models_settings_ends(const char *text, const char *suffix)
{
    const size_t n = strlen(text), m = strlen(suffix);
    // The length test comes first: without it a text shorter than the suffix would be compared
    // from before its start.
    return n >= m && !strcmp(text + n - m, suffix);
}

// The choices of the keys that offer them; false for every other key.
static bool _ui_models_settings_options(const char *key, json_value_t *options, json_allocator_t &a)
{
    char value[32], label[160];
    if (!strcmp(key, "graphics.resolution")) {
        uint32_t count = 0;
        const window_mode_t *modes = nullptr;
        // A source function that returns null gives an empty list; the client window is not asked
        // in its place.
        if (g_ui_models_settings_source.modes)
            modes = g_ui_models_settings_source.modes(&count);
        else if (graphics_t *graphics = graphics_get())
            modes = window_modes_get(graphics_window_get(graphics), &count);
        for (uint32_t i = 0; modes && i < count; i++) {
            // Modes of one size can follow each other with other properties differing. Only
            // neighbours are compared, so 1920x1080, 1920x1080, 1280x720 gives two choices, and
            // equal sizes further apart would both be listed.
            if (i > 0 && modes[i].width == modes[i - 1].width && modes[i].height == modes[i - 1].height)
                continue;
            snprintf(value, sizeof value, "%dx%d", (int)modes[i].width, (int)modes[i].height);
            _ui_models_settings_option(options, value, value, a);
        }
        // True even when no mode was found: the key still gets a select control, with an empty
        // list.
        return true;
    }
    if (!strcmp(key, "graphics.shadow_quality") || !strcmp(key, "graphics.bloom") ||
        !strcmp(key, "graphics.volumetric")) {
        // The bound must match the length of the level table, and the loop index is written out as
        // the choice's value.
        for (uint32_t i = 0; i < 4; i++) {
            snprintf(value, sizeof value, "%u", i);
            _ui_models_settings_option(options, value, locale_get(k_ui_models_settings_levels[i]), a);
        }
        return true;
    }
    if (!strcmp(key, "graphics.clouds")) {
        for (uint32_t i = 0; i < 3; i++) {
            snprintf(value, sizeof value, "%u", i);
            _ui_models_settings_option(options, value, locale_get(k_ui_models_settings_clouds[i]), a);
        }
        return true;
    }
    if (!strcmp(key, "graphics.fluid_refraction") || !strcmp(key, "graphics.fluid_reflections")) {
        // Only two states, yet offered as a list of "0" and "1", which makes these rows selects
        // like the other quality settings.
        _ui_models_settings_option(options, "0", locale_get("base:ui.settings.quality.off"), a);
        _ui_models_settings_option(options, "1", locale_get("base:ui.settings.toggle.on"), a);
        return true;
    }
    if (!strcmp(key, "graphics.msaa")) {
        const int32_t most =
            g_ui_models_settings_source.msaa_max ? g_ui_models_settings_source.msaa_max() : renderer_msaa_max_samples();
        // Off is offered whatever the device supports. With a limit of 4 the list becomes 0, 2, 4;
        // with a limit of 1 only off remains.
        _ui_models_settings_option(options, "0", locale_get("base:ui.settings.quality.off"), a);
        for (uint32_t i = 1; i < 4 && (int32_t)k_ui_models_settings_msaa[i] <= most; i++) {
            snprintf(value, sizeof value, "%u", k_ui_models_settings_msaa[i]);
            snprintf(label, sizeof label, "%ux", k_ui_models_settings_msaa[i]);
            _ui_models_settings_option(options, value, label, a);
        }
        return true;
    }
    if (!strcmp(key, "locale")) {
        locale_language_t *languages = nullptr;
        const size_t count = locale_languages_list(&languages);
        for (size_t i = 0; i < count; i++) {
            snprintf(label, sizeof label, "%s (%s)", languages[i].name, languages[i].code);
            _ui_models_settings_option(options, languages[i].code, label, a);
        }
        // The list belongs to this function. It can be freed here because each option copied its
        // strings into the document.
        mem_free(languages);
        return true;
    }
    if (!strcmp(key, "audio.device")) {
        // The default device comes first and is offered even when no playback device is reported.
        _ui_models_settings_option(options, "", locale_get("base:config.audio.device.default"), a);
        const char *names[_UI_MODELS_SETTINGS_DEVICES_MAX] = {};
        uint32_t count = g_ui_models_settings_source.devices
                             ? g_ui_models_settings_source.devices(names, _UI_MODELS_SETTINGS_DEVICES_MAX)
                             : audio_devices_get(names, _UI_MODELS_SETTINGS_DEVICES_MAX);
        // The reported count may exceed the capacity passed in, and reading on would run past the
        // array.
        if (count > _UI_MODELS_SETTINGS_DEVICES_MAX)
            count = _UI_MODELS_SETTINGS_DEVICES_MAX;
        for (uint32_t i = 0; i < count; i++)
            if (names[i])
                _ui_models_settings_option(options, names[i], names[i], a);
        return true;
    }
    return false;
}

static const char *_ui_models_settings_control(const _ui_models_settings_setting_t *s, bool options)
{
    // The order of the tests matters. A list of choices wins over the type, so graphics.msaa is a
    // select whatever its type, and the volume test has to precede the general number test or
    // volumes would become sliders.
    if (options)
        return "select";
    if (s->type == CONFIG_TYPE_FLOAT && _ui_models_settings_starts(s->key, "audio.volume."))
        return "percent";
    if (s->type == CONFIG_TYPE_INT || s->type == CONFIG_TYPE_FLOAT)
        return s->ranged ? "slider" : "drag";
    if (s->type == CONFIG_TYPE_BOOL)
        return "checkbox";
    if (s->type == CONFIG_TYPE_STRING)
        return "text";
    // Reached by json entries and unknown types, which have no editing control.
    return "readonly";
}

// The whole text as a number, else 0.
static double _ui_models_settings_number(const char *text)
{
    char *end = nullptr;
    const double value = strtod(text, &end);
    // Nothing was parsed, as with an empty text or plain words.
    if (end == text)
        return 0.0;
    while (*end == ' ')
        end++;
    // Anything but spaces after the number rejects it: "0.5 " gives 0.5, while "1920x1080" gives 0
    // and not 1920.
    return *end ? 0.0 : value;
}

static void _ui_models_settings_entry(const _ui_models_settings_setting_t *s, json_value_t *entries,
                                      json_allocator_t &a)
{
    // All plugin switches share one label and description: plugins.foo.enable is looked up as
    // base:config.plugins.enable, so plugins need no translation of their own for it.
    const bool plugin_switch = _ui_models_settings_starts(s->key, "plugins.") && _ui_models_settings_ends(s->key, ".enable");
    const char *label_key = plugin_switch ? "plugins.enable" : s->key;
    char text[160];
    json_value_t entry(rapidjson::kObjectType);
    _ui_models_settings_str(&entry, "key", s->key, a);
    snprintf(text, sizeof text, "base:config.%s", label_key);
    _ui_models_settings_str(&entry, "label", locale_get(text), a);
    // The entry's own description only tells that there is one; the text shown comes from the
    // locale.
    if (s->description[0]) {
        snprintf(text, sizeof text, "base:config.%s.description", label_key);
        _ui_models_settings_str(&entry, "description", locale_get(text), a);
    }
    // A type outside 0 to 4 is reported as a string, which keeps the index inside the table of
    // kinds.
    const int32_t kind = s->type >= 0 && s->type <= 4 ? s->type : CONFIG_TYPE_STRING;
    _ui_models_settings_str(&entry, "kind", k_ui_models_settings_kinds[kind], a);
    // The language row shows the code the locale module reports instead of the copied
    // configuration value, and its setter tells the window to change it by another route.
    const bool locale = !strcmp(s->key, "locale");
    char value[256];
    if (locale)
        locale_code_get(value);
    else
        _ui_models_settings_copy(value, sizeof value, s->value);
    _ui_models_settings_str(&entry, "value", value, a);
    _ui_models_settings_str(&entry, "setter", locale ? "locale" : "config", a);
    // Taken from the text in use, so a value that is not a number goes out as 0 here and unchanged
    // under "value".
    entry.AddMember("number", _ui_models_settings_number(value), a);
    entry.AddMember("min", s->min, a);
    entry.AddMember("max", s->max, a);
    entry.AddMember("step", s->step, a);
    entry.AddMember("ranged", s->ranged, a);
    json_value_t options(rapidjson::kArrayType);
    // The result is kept in a flag because adding the array to the entry moves it out, leaving
    // nothing to test afterwards.
    const bool has_options = _ui_models_settings_options(s->key, &options, a);
    if (has_options)
        entry.AddMember("options", options, a);
    _ui_models_settings_str(&entry, "control", _ui_models_settings_control(s, has_options), a);
    entries->PushBack(entry, a);
}

static void _ui_models_settings_keybinds(json_value_t *sections, json_allocator_t &a)
{
    // All actions go into a single section without a label.
    json_value_t section(rapidjson::kObjectType);
    _ui_models_settings_str(&section, "label", "", a);
    json_value_t binds(rapidjson::kArrayType);
    bool capturing = false;
    const uint32_t count = input_action_count();
    char lang[160];
    for (uint32_t slot = 0; slot < count && slot < INPUT_ACTIONS_MAX; slot++) {
        // Slots can have gaps, so an unregistered one is skipped and the scan goes on.
        if (!input_action_registered(slot))
            continue;
        json_value_t bind(rapidjson::kObjectType);
        _ui_models_settings_str(&bind, "action", input_action_id(slot), a);
        input_action_lang_key(slot, lang, sizeof lang);
        _ui_models_settings_str(&bind, "label", locale_get(lang), a);
        binds.PushBack(bind, a);
        // One flag for the whole section: it is true as soon as any listed action is waiting for
        // its new key.
        capturing = capturing || input_rebind_active(slot);
    }
    section.AddMember("keybinds", binds, a);
    section.AddMember("capturing", capturing, a);
    sections->PushBack(section, a);
}

static void _ui_models_settings_title(const char *key, char *out, size_t size)
{
    // A key ending in ":name" may lack a translation. Then the five characters of the ending are
    // cut off, so "foo:name" shows as "foo"; other keys go through the normal lookup.
    if (_ui_models_settings_ends(key, ":name")) {
        const char *found = locale_find(key);
        if (found)
            _ui_models_settings_copy(out, size, found);
        else
            snprintf(out, size, "%.*s", (int)(strlen(key) - 5), key);
    } else if (key[0]) {
        _ui_models_settings_copy(out, size, locale_get(key));
    } else {
        out[0] = '\0';
    }
}

static void _ui_models_settings_group(const std::vector<_ui_models_settings_setting_t> &list, const char *group,
                                      json_value_t *sections, json_allocator_t &a)
{
    // Points into the entries of the list, without copies.
    const char *keys[_UI_MODELS_SETTINGS_SECTIONS_MAX];
    uint32_t key_count = 0;
    // Settings without a subgroup match this first key, so they come before the named sections.
    keys[key_count++] = "";
    for (const _ui_models_settings_setting_t &s : list) {
        if (strcmp(s.group, group) != 0 || !s.subgroup[0])
            continue;
        bool known = false;
        for (uint32_t i = 0; i < key_count && !known; i++)
            known = !strcmp(keys[i], s.subgroup);
        // Sections keep the order in which their subgroups first appear in the list.
        if (!known && key_count < _UI_MODELS_SETTINGS_SECTIONS_MAX)
            keys[key_count++] = s.subgroup;
    }
    for (uint32_t i = 0; i < key_count; i++) {
        json_value_t entries(rapidjson::kArrayType);
        for (const _ui_models_settings_setting_t &s : list)
            if (!strcmp(s.group, group) && !strcmp(s.subgroup, keys[i]))
                _ui_models_settings_entry(&s, &entries, a);
        // Skips the unnamed section when each setting of the group has a subgroup.
        if (entries.Empty())
            continue;
        char title[256];
        _ui_models_settings_title(keys[i], title, sizeof title);
        json_value_t section(rapidjson::kObjectType);
        _ui_models_settings_str(&section, "label", title, a);
        section.AddMember("entries", entries, a);
        sections->PushBack(section, a);
    }
}

char *ui_models_settings_json_alloc(void)
{
    std::vector<_ui_models_settings_setting_t> list;
    config_iterate(_ui_models_settings_collect, &list);

    const char *groups[_UI_MODELS_SETTINGS_GROUPS_MAX];
    uint32_t group_count = 0;
    // Put in by hand so that the input tab exists even when no setting names this group.
    groups[group_count++] = _UI_MODELS_SETTINGS_INPUT;
    for (const _ui_models_settings_setting_t &s : list) {
        bool known = false;
        for (uint32_t i = 0; i < group_count && !known; i++)
            known = !strcmp(groups[i], s.group);
        if (!known && group_count < _UI_MODELS_SETTINGS_GROUPS_MAX)
            groups[group_count++] = s.group;
    }
    // Stable: equal weights keep their order of appearance.
    for (uint32_t i = 1; i < group_count; i++) {
        const char *g = groups[i];
        const int32_t w = _ui_models_settings_weight(g);
        uint32_t j = i;
        // An insertion sort; the strict comparison is what keeps equal weights in order. Weights
        // 3, 1, 50, 2 become 1, 3, 50, 2 and then 1, 2, 3, 50, the last one moving past 50 and 3.
        while (j > 0 && _ui_models_settings_weight(groups[j - 1]) > w) {
            groups[j] = groups[j - 1];
            j--;
        }
        groups[j] = g;
    }

    json_doc_t doc;
    doc.SetObject();
    // Every value below has to use this allocator, since the document owns their memory.
    json_allocator_t &a = doc.GetAllocator();
    json_value_t tabs(rapidjson::kArrayType);
    for (uint32_t i = 0; i < group_count; i++) {
        json_value_t tab(rapidjson::kObjectType);
        _ui_models_settings_str(&tab, "key", groups[i], a);
        _ui_models_settings_str(&tab, "label", locale_get(groups[i]), a);
        json_value_t sections(rapidjson::kArrayType);
        // Settings are not consulted for this tab.
        if (!strcmp(groups[i], _UI_MODELS_SETTINGS_INPUT))
            _ui_models_settings_keybinds(&sections, a);
        else
            _ui_models_settings_group(list, groups[i], &sections, a);
        // Adding moves the value, so sections and tab are empty afterwards and are created anew in
        // each round.
        tab.AddMember("sections", sections, a);
        tabs.PushBack(tab, a);
    }
    doc.AddMember("tabs", tabs, a);
    char *text = json_write_alloc(&doc, 0, nullptr);
    // The failure is only logged here; the caller still receives the null.
    if (!text)
        logger_log(LOG_WARN, _UI_MODELS_SETTINGS_TAG, "Settings model could not be written");
    return text;
}
