// Theme: see ui_theme.h.
#include "ui/ui_theme.h"

#include <cstring>

#include "engine/assets.h"
#include "engine/json.h"
#include "engine/logger.h"

// Turns one JSON document into three flat tables of named values in a single static record, and
// answers lookups by linear search. A load empties the tables, then fills colours, sizes and fonts
// in document order, skipping bad entries rather than failing as a whole. Lookups copy values out,
// but the names given by the two index functions point into the tables and change under a later
// load. The record has no lock, so loads and lookups belong on one thread.
#define _UI_THEME_TAG "UITheme"

struct ui_theme_color_t {
    char name[UI_THEME_NAME];
    uint32_t colour;
};

struct ui_theme_size_t {
    char name[UI_THEME_NAME];
    double value;
};

struct ui_theme_font_t {
    char slot[UI_THEME_NAME];
    char asset[128];
    float size;
};

// The counts say how much of a table is live; slots past a count may hold leftovers of an earlier
// load and must not be read.
struct ui_theme_t {
    ui_theme_color_t colors[UI_THEME_COLORS];
    uint64_t color_count;
    ui_theme_size_t sizes[UI_THEME_SIZES];
    uint64_t size_count;
    ui_theme_font_t fonts[UI_THEME_FONTS];
    uint64_t font_count;
    uint32_t generation;
};

static ui_theme_t g_theme;

static int _hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "#rrggbb" or "#rrggbbaa" as 0xRRGGBBAA.
static bool _color_parse(const char *text, uint32_t *out)
{
    if (!text || text[0] != '#')
        return false;
    size_t digits = strlen(text + 1);
    if (digits != 6 && digits != 8)
        return false;
    // Digits shift in from the right, four bits apiece. "#ff8000" gives 0xff8000, which then moves
    // up a byte and gets full alpha: 0xff8000ff. With eight digits the alpha is already in the low
    // byte.
    uint32_t value = 0;
    for (size_t i = 1; i <= digits; i++) {
        int d = _hex(text[i]);
        if (d < 0)
            return false;
        value = value << 4 | (uint32_t)d;
    }
    *out = digits == 6 ? value << 8 | 0xFFu : value;
    return true;
}

static ui_theme_color_t *_color_find(const char *name)
{
    for (uint64_t i = 0; i < g_theme.color_count; i++)
        if (strcmp(g_theme.colors[i].name, name) == 0)
            return &g_theme.colors[i];
    return nullptr;
}

static ui_theme_size_t *_size_find(const char *name)
{
    for (uint64_t i = 0; i < g_theme.size_count; i++)
        if (strcmp(g_theme.sizes[i].name, name) == 0)
            return &g_theme.sizes[i];
    return nullptr;
}

// Document order matters for aliases: with "accent": "#ff8000" followed by "title": "accent",
// title copies 0xff8000ff. The other way round, title is dropped with a warning, because accent
// isn't in the table yet.
static void _colors_load(const json_value_t *colors)
{
    if (!colors || !colors->IsObject())
        return;
    for (auto it = colors->MemberBegin(); it != colors->MemberEnd(); ++it) {
        if (!it->value.IsString())
            continue;
        const char *name = it->name.GetString(), *text = it->value.GetString();
        // A longer name would be cut on storing and then no longer match a lookup by its full
        // text.
        if (strlen(name) > UI_THEME_NAME - 1) {
            logger_log(LOG_WARN, _UI_THEME_TAG, "Colour token name too long: '%s'", name);
            continue;
        }
        uint32_t colour = 0;
        if (!_color_parse(text, &colour)) {
            const ui_theme_color_t *earlier = _color_find(text);
            if (!earlier) {
                logger_log(LOG_WARN, _UI_THEME_TAG, "Colour '%s' = '%s' is neither #rrggbb[aa] nor an earlier token", name,
                           text);
                continue;
            }
            colour = earlier->colour;
        }
        ui_theme_color_t *token = _color_find(name);
        // A repeated name overwrites the value but keeps its table position; tokens that copied
        // the earlier value don't follow. As this is tested before the limit, repeats still work
        // with a full table.
        if (token) {
            token->colour = colour;
        } else if (g_theme.color_count >= UI_THEME_COLORS) {
            logger_log(LOG_WARN, _UI_THEME_TAG, "Too many colour tokens, '%s' dropped", name);
        } else {
            token = &g_theme.colors[g_theme.color_count++];
            snprintf(token->name, sizeof token->name, "%s", name);
            token->colour = colour;
        }
    }
}

static void _size_set(const char *name, const char *suffix, double value)
{
    char full[UI_THEME_NAME];
    snprintf(full, sizeof full, "%s%s", name, suffix);
    ui_theme_size_t *token = _size_find(full);
    if (token) {
        token->value = value;
        return;
    }
    if (g_theme.size_count >= UI_THEME_SIZES) {
        logger_log(LOG_WARN, _UI_THEME_TAG, "Too many size tokens, '%s' dropped", full);
        return;
    }
    token = &g_theme.sizes[g_theme.size_count++];
    snprintf(token->name, sizeof token->name, "%s", full);
    token->value = value;
}

static void _sizes_load(const json_value_t *sizes)
{
    if (!sizes || !sizes->IsObject())
        return;
    for (auto it = sizes->MemberBegin(); it != sizes->MemberEnd(); ++it) {
        // Up to 37 characters pass: a two-character suffix and the closing zero make 40.
        const char *name = it->name.GetString();
        // Room stays for the "_x" and "_y" of a pair.
        if (strlen(name) >= UI_THEME_NAME - 2) {
            logger_log(LOG_WARN, _UI_THEME_TAG, "Size token name too long: '%s'", name);
            continue;
        }
        const json_value_t &value = it->value;
        if (value.IsNumber()) {
            _size_set(name, "", value.GetDouble());
        } else if (value.IsArray() && value.Size() == 2) {
            // A pair yields three tokens: "pad": [8, 4] gives pad = 8, pad_x = 8 and pad_y = 4. An
            // element that isn't a number counts as 0.
            double x = value[0].IsNumber() ? value[0].GetDouble() : 0.0;
            double y = value[1].IsNumber() ? value[1].GetDouble() : 0.0;
            _size_set(name, "", x);
            _size_set(name, "_x", x);
            _size_set(name, "_y", y);
        } else {
            logger_log(LOG_WARN, _UI_THEME_TAG, "Size '%s' must be a number or an [x, y] pair", name);
        }
    }
}

static void _fonts_load(const json_value_t *fonts)
{
    if (!fonts || !fonts->IsObject())
        return;
    // A slot named twice takes two entries, and the lookup returns the first. An entry without an
    // asset or with a slot name of 40 or more characters is skipped silently.
    for (auto it = fonts->MemberBegin(); it != fonts->MemberEnd(); ++it) {
        const char *slot = it->name.GetString();
        const char *asset = json_member_string(&it->value, "asset");
        if (!asset || strlen(slot) >= UI_THEME_NAME)
            continue;
        if (g_theme.font_count >= UI_THEME_FONTS) {
            logger_log(LOG_WARN, _UI_THEME_TAG, "Too many font slots, '%s' dropped", slot);
            continue;
        }
        ui_theme_font_t *font = &g_theme.fonts[g_theme.font_count++];
        snprintf(font->slot, sizeof font->slot, "%s", slot);
        snprintf(font->asset, sizeof font->asset, "%s", asset);
        double size = 16.0;
        json_member_number(&it->value, "size", &size);
        font->size = json_to_f32(size);
    }
}

bool ui_theme_reload(void)
{
    const json_doc_t *doc = assets_json_get(UI_THEME_ASSET);
    // Checked before anything is cleared, so a missing or misshapen document leaves the running
    // theme whole.
    if (!doc || !doc->IsObject()) {
        logger_log(LOG_WARN, _UI_THEME_TAG, "Theme asset '%s' missing or not an object; keeping the current tokens",
                   UI_THEME_ASSET);
        return false;
    }
    // Resetting the counts empties the tables and must come before loading: otherwise aliases
    // could resolve to tokens of the previous theme, and removed tokens would live on.
    g_theme.color_count = g_theme.size_count = g_theme.font_count = 0;
    _colors_load(json_member(doc, "colors"));
    _sizes_load(json_member(doc, "sizes"));
    _fonts_load(json_member(doc, "fonts"));
    // Raised once the tables are filled, even when single entries were skipped, so code that
    // caches token values can compare it and refresh.
    g_theme.generation++;
    logger_log(LOG_INFO, _UI_THEME_TAG, "Theme loaded: %zu colours, %zu sizes, %zu fonts", (size_t)g_theme.color_count,
               (size_t)g_theme.size_count, (size_t)g_theme.font_count);
    return true;
}

uint32_t ui_theme_generation(void)
{
    return g_theme.generation;
}

// Leaves *out alone when the name is null or unknown; ui_theme_color depends on that to keep its
// fallback.
bool ui_theme_color_get(const char *name, uint32_t *out)
{
    const ui_theme_color_t *token = name ? _color_find(name) : nullptr;
    if (token && out)
        *out = token->colour;
    return token != nullptr;
}

uint32_t ui_theme_color(const char *name, uint32_t fallback)
{
    uint32_t colour = fallback;
    ui_theme_color_get(name, &colour);
    return colour;
}

bool ui_theme_size_get(const char *name, double *out)
{
    const ui_theme_size_t *token = name ? _size_find(name) : nullptr;
    if (token && out)
        *out = token->value;
    return token != nullptr;
}

double ui_theme_size(const char *name, double fallback)
{
    double value = fallback;
    ui_theme_size_get(name, &value);
    return value;
}

// key and out_size are both optional; on a miss neither is written.
bool ui_theme_font_get(const char *slot, char *key, size_t size, float *out_size)
{
    if (!slot)
        return false;
    for (uint64_t i = 0; i < g_theme.font_count; i++) {
        const ui_theme_font_t *font = &g_theme.fonts[i];
        if (strcmp(font->slot, slot) != 0)
            continue;
        if (key && size)
            snprintf(key, size, "%s", font->asset);
        if (out_size)
            *out_size = font->size;
        return true;
    }
    return false;
}

// For walking the table from 0 until false comes back. The name isn't copied, and a later load
// overwrites it.
bool ui_theme_color_at(uint64_t index, const char **name, uint32_t *colour)
{
    if (index >= g_theme.color_count)
        return false;
    if (name)
        *name = g_theme.colors[index].name;
    if (colour)
        *colour = g_theme.colors[index].colour;
    return true;
}

bool ui_theme_size_at(uint64_t index, const char **name, double *value)
{
    if (index >= g_theme.size_count)
        return false;
    if (name)
        *name = g_theme.sizes[index].name;
    if (value)
        *value = g_theme.sizes[index].value;
    return true;
}
