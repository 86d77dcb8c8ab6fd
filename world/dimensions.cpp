// Dimension table: per-index fields written by one thread with atomic
// exchanges and read lock-free everywhere else; configuration texts behind a
// one-byte spin lock; readers of the settings of a dimension's definition.
#include "world/dimensions.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "content/blocks.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "engine/str.h"
#include "world/worlds.h"

// One slot. The fields of a slot are not updated together: a reader may see
// a slot half rewritten, each field old or new.
struct dimension_slot_t {
    std::atomic<uint16_t> empty_block;
    std::atomic<uint8_t> atmosphere;
    std::atomic<uint32_t> day_length;
    std::atomic<uint32_t> year_length;
    std::atomic<const char *> key; // interned, so a reader never sees it freed
};

// Static storage starts every slot at block 0, lengths 0 and a NULL key, the same state
// dimension_empty_reset leaves, so getters may run before any setter.
static dimension_slot_t g_dimension_empty[DIMENSION_SLOT_COUNT];
// Heap copies owned by this table and touched only under g_config_lock; NULL means that no text is
// published.
static char *g_config_text[DIMENSION_SLOT_COUNT];
// 0 when free, 1 while held.
static std::atomic<uint8_t> g_config_lock;

// The exchange returns the previous value, so reading 0 means this thread took the lock. Acquire
// pairs with the release store of the unlock, which shows the new holder the pointers the last one
// wrote. The lock is not recursive: taking it twice on one thread spins forever.
static void _dimension_config_lock(void)
{
    for (uint32_t spins = 0; g_config_lock.exchange(1, std::memory_order_acquire) != 0;)
        thread_spin_wait(&spins);
}

static void _dimension_config_unlock(void)
{
    g_config_lock.store(0, std::memory_order_release);
}

void dimension_empty_set(uint16_t index, uint16_t block)
{
    if (index >= DIMENSION_SLOT_COUNT)
        return;
    // Block 0 skips the tag lookup and clears the flag, so a slot without an empty block has no
    // atmosphere.
    uint8_t atmosphere = block != 0 && blocks_def_has_tag(block, "base:atmosphere");
    g_dimension_empty[index].atmosphere.exchange(atmosphere);
    g_dimension_empty[index].empty_block.exchange(block);
}

uint16_t dimension_empty_get(uint16_t index)
{
    // Relaxed is enough here: the id is a plain number and leads the reader to no other memory.
    return index < DIMENSION_SLOT_COUNT ? g_dimension_empty[index].empty_block.load(std::memory_order_relaxed) : 0;
}

bool dimension_is_empty(uint16_t index, uint16_t block, uint8_t phase)
{
    // Tested before the index, so block 0 counts as empty even for an index outside the table.
    if (block == 0)
        return true;
    if (index >= DIMENSION_SLOT_COUNT || phase != DIMENSION_PHASE_GAS)
        return false;
    // With empty block 7, block 7 is empty as a gas, but the same id as a liquid or solid was
    // already turned down above. A slot still at 0 matches nothing here, since block 0 has
    // returned earlier.
    return block == g_dimension_empty[index].empty_block.load(std::memory_order_relaxed);
}

bool dimension_atmosphere_get(uint16_t index)
{
    return index < DIMENSION_SLOT_COUNT && g_dimension_empty[index].atmosphere.load(std::memory_order_relaxed);
}

static uint32_t _dimension_u32(int64_t value)
{
    if (value < 0)
        return 0;
    // The limit is widened to int64_t so that both sides compare as signed 64-bit: 4294967296
    // gives 4294967295 instead of wrapping to 0.
    return value > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)value;
}

void dimension_cycle_set(uint16_t index, int64_t day_length, int64_t year_length)
{
    if (index >= DIMENSION_SLOT_COUNT)
        return;
    g_dimension_empty[index].day_length.exchange(_dimension_u32(day_length));
    g_dimension_empty[index].year_length.exchange(_dimension_u32(year_length));
}

uint32_t dimension_cycle_day_length_get(uint16_t index)
{
    return index < DIMENSION_SLOT_COUNT ? g_dimension_empty[index].day_length.load(std::memory_order_relaxed) : 0;
}

uint32_t dimension_cycle_year_length_get(uint16_t index)
{
    return index < DIMENSION_SLOT_COUNT ? g_dimension_empty[index].year_length.load(std::memory_order_relaxed) : 0;
}

void dimension_key_set(uint16_t index, const char *key)
{
    if (index >= DIMENSION_SLOT_COUNT)
        return;
    const char *interned = (key && key[0]) ? intern_get(key) : NULL;
    // The replaced pointer is dropped, not freed, because a reader may still be using the text it
    // loaded a moment ago.
    g_dimension_empty[index].key.exchange(interned);
}

const char *dimension_key_get(uint16_t index)
{
    // Acquire pairs with the exchange in dimension_key_set, so a reader that gets the pointer also
    // sees the characters behind it.
    return index < DIMENSION_SLOT_COUNT ? g_dimension_empty[index].key.load(std::memory_order_acquire) : NULL;
}

bool dimension_index_find(const char *key, uint16_t *out)
{
    if (!key)
        return false;
    for (uint16_t i = 0; i < DIMENSION_SLOT_COUNT; i++) {
        const char *slot_key = g_dimension_empty[i].key.load(std::memory_order_acquire);
        // Compared by content because callers pass texts that need not be interned, such as
        // strings from Lua. An empty key finds nothing, since dimension_key_set stores NULL for
        // it.
        if (slot_key && strcmp(slot_key, key) == 0) {
            if (out)
                *out = i;
            return true;
        }
    }
    return false;
}

void dimension_config_set(uint16_t index, const char *text)
{
    if (index >= DIMENSION_SLOT_COUNT)
        return;
    // Copied and freed outside the lock: readers spin on it.
    char *copy = text ? string_duplicate_alloc(text) : NULL;
    // A failed copy keeps the text published before; only a NULL text is a request to clear.
    if (text && !copy)
        return;
    _dimension_config_lock();
    char *old = g_config_text[index];
    g_config_text[index] = copy;
    _dimension_config_unlock();
    // No reader can still hold the old text: they read it only under the lock, and the slot
    // already points to the new copy.
    mem_free(old);
}

bool dimension_config_published(uint16_t index)
{
    if (index >= DIMENSION_SLOT_COUNT)
        return false;
    _dimension_config_lock();
    bool published = g_config_text[index] != NULL;
    _dimension_config_unlock();
    // A snapshot: the text may be replaced or cleared as soon as the lock is released.
    return published;
}

json_doc_t *dimension_config_doc_alloc(uint16_t index)
{
    if (index >= DIMENSION_SLOT_COUNT)
        return NULL;
    _dimension_config_lock();
    // The copy has to be made under the lock, because a writer may free the stored text right
    // after the swap. Parsing then works on the private copy, so a long text does not keep others
    // spinning.
    char *copy = g_config_text[index] ? string_duplicate_alloc(g_config_text[index]) : NULL;
    _dimension_config_unlock();
    if (!copy)
        return NULL;
    json_doc_t *doc = new (std::nothrow) json_doc_t();
    // A failed allocation skips the parse and returns NULL like a text that does not parse; the
    // copy is freed on either path.
    if (doc && !json_parse(doc, copy, strlen(copy), NULL, NULL)) {
        delete doc;
        doc = NULL;
    }
    mem_free(copy);
    return doc;
}

void dimension_empty_reset(void)
{
    for (uint16_t i = 0; i < DIMENSION_SLOT_COUNT; i++) {
        // Locked once per slot and only for the pointer swap, so a reader never waits for the
        // whole table to be cleared.
        _dimension_config_lock();
        char *old = g_config_text[i];
        g_config_text[i] = NULL;
        _dimension_config_unlock();
        mem_free(old);
        dimension_slot_t &slot = g_dimension_empty[i];
        // The key goes before the numeric fields, so lookups by key stop finding the slot before
        // those are zeroed. A thread that already holds the index can still read a mix of old and
        // cleared fields.
        slot.key.exchange(NULL);
        slot.empty_block.exchange(0);
        slot.atmosphere.exchange(0);
        slot.day_length.exchange(0);
        slot.year_length.exchange(0);
    }
}

// Readers.

static const json_value_t *_dimension_root(const world_dimension_t *dimension)
{
    // A NULL record becomes a NULL object here and in the two helpers below; the member lookups
    // then find nothing and each reader falls back to its default.
    return dimension ? dimension->root : NULL;
}

static const json_value_t *_dimension_ambience(const world_dimension_t *dimension)
{
    return dimension ? dimension->ambience : NULL;
}

static const json_value_t *_dimension_physics(const world_dimension_t *dimension)
{
    return dimension ? dimension->physics : NULL;
}

// A number member in double precision; false when absent or not a number.
static bool _dimension_num(const json_value_t *object, const char *key, double *out)
{
    return json_member_number(object, key, out);
}

static float _dimension_f32(const json_value_t *object, const char *key, float fallback)
{
    double v;
    // The fallback replaces only a missing or non-numeric member; an explicit 0 is kept.
    return _dimension_num(object, key, &v) ? json_to_f32(v) : fallback;
}

// Truncated toward zero and held inside the i64 range.
static int64_t _dimension_i64(double v)
{
    v = std::trunc(v);
    // Only NaN differs from itself. It has to be caught first, as both range tests below are false
    // for it and the cast would be undefined.
    if (!(v == v))
        return 0;
    // 9.2e18 lies a little under 2^63 (about 9.223e18), so whatever passes both tests fits the
    // cast; values beyond the limits saturate.
    if (v >= 9.2e18)
        return INT64_MAX;
    if (v <= -9.2e18)
        return INT64_MIN;
    return (int64_t)v;
}

// Members 0..2 of an array of at least 3 members, as numbers (0 for others).
static bool _dimension_triple(const json_value_t *array, double out[3])
{
    // On false the output is left unwritten, so callers must supply their own default. Members
    // after the third are ignored: [1, "a", 3, 4] gives 1, 0, 3.
    if (!array || !array->IsArray() || array->Size() < 3)
        return false;
    for (rapidjson::SizeType i = 0; i < 3; i++) {
        const json_value_t &v = (*array)[i];
        out[i] = v.IsNumber() ? v.GetDouble() : 0.0;
    }
    return true;
}

void dimension_spawn_get(const world_dimension_t *dimension, double xyz[3])
{
    if (!xyz)
        return;
    if (!_dimension_triple(json_member(_dimension_root(dimension), "spawn"), xyz))
        xyz[0] = xyz[1] = xyz[2] = 0.0;
}

int64_t dimension_day_length_get(const world_dimension_t *dimension)
{
    double v;
    if (!_dimension_num(_dimension_ambience(dimension), "day_length", &v))
        return DIMENSION_DAY_LENGTH_DEFAULT;
    int64_t ticks = _dimension_i64(v);
    // Tested after truncation, so 0.5 becomes 0 and takes the default, while 1500.9 gives 1500.
    // The result is never below 1, which the divisions and remainders by the day length rely on.
    return ticks > 0 ? ticks : DIMENSION_DAY_LENGTH_DEFAULT;
}

int64_t dimension_year_length_get(const world_dimension_t *dimension)
{
    double v;
    if (!_dimension_num(_dimension_ambience(dimension), "year_length", &v))
        return 0;
    int64_t days = _dimension_i64(v);
    // A fraction of a day counts as none: 0.9 truncates to 0 and turns the seasons off, 8.7 gives
    // 8.
    return days > 0 ? days : 0;
}

int64_t dimension_weather_blob_cells_get(const world_dimension_t *dimension)
{
    double v;
    if (!_dimension_num(_dimension_ambience(dimension), "weather_blob_cells", &v))
        return 0;
    int64_t cells = _dimension_i64(v);
    if (cells < 0)
        return 0;
    // 70000 gives 65535; negative sizes have already become 0, the default size.
    return cells > DIMENSION_WEATHER_BLOB_CELLS_MAX ? DIMENSION_WEATHER_BLOB_CELLS_MAX : cells;
}

void dimension_ambient_light_get(const world_dimension_t *dimension, float color[3], float *intensity)
{
    const json_value_t *light = json_member(_dimension_ambience(dimension), "ambient_light");
    if (color) {
        double rgb[3];
        // All or nothing: rgb is filled only when this is true, so an absent or too short array
        // gives black, not a partial colour.
        bool have = _dimension_triple(json_member(light, "color"), rgb);
        for (int i = 0; i < 3; i++)
            color[i] = have ? json_to_f32(rgb[i]) : 0.0f;
    }
    if (intensity)
        *intensity = _dimension_f32(light, "intensity", 0.0f);
}

float dimension_solar_irradiance(const world_dimension_t *dimension, uint64_t tick)
{
    float peak = _dimension_f32(_dimension_physics(dimension), "solar_irradiance", 0.0f);
    uint64_t day = (uint64_t)dimension_day_length_get(dimension);
    // The remainder is taken on integers first, which keeps the angle below one turn and exact at
    // large ticks. With a day of 1500 ticks, tick 375 gives sine 1 (the peak), tick 1125 gives -1
    // (night, so 0 below), and tick 1875 equals tick 375.
    double s = std::sin(2.0 * M_PI * (double)(tick % day) / (double)day);
    return s > 0.0 ? (float)(peak * s) : 0.0f;
}

float dimension_surface_irradiance(const world_dimension_t *dimension, uint64_t tick)
{
    float solar = dimension_solar_irradiance(dimension, tick);
    // At night there is nothing to scale, so the transmittance is not even looked up.
    if (!(solar > 0.0f))
        return solar;
    float share = _dimension_f32(_dimension_physics(dimension), "solar_transmittance", 0.75f);
    // Held to 0..1 so the ground never gets more than the sun gives: with solar 1000 the default
    // share leaves 750, and a share of 1.2 leaves 1000.
    share = share < 0.0f ? 0.0f : share > 1.0f ? 1.0f : share;
    return solar * share;
}

float dimension_convective_coefficient(const world_dimension_t *dimension)
{
    float h = _dimension_f32(_dimension_physics(dimension), "convective_coefficient", 20.0f);
    // A negative coefficient counts as 0; a missing one has already become 20.
    return h < 0.0f ? 0.0f : h;
}

bool dimension_pollution_get(const world_dimension_t *dimension, dimension_pollution_t *out)
{
    if (!out)
        return false;
    *out = dimension_pollution_t{};
    const json_value_t *p = json_member(_dimension_root(dimension), "pollution");
    // Presence is told by the return value, not by the fields: an empty object gives true with
    // every field 0.
    if (!p || !p->IsObject())
        return false;
    out->increase = _dimension_f32(p, "increase", 0.0f);
    out->decay = _dimension_f32(p, "decay", 0.0f);
    out->threshold = _dimension_f32(p, "threshold", 0.0f);
    double rgb[3];
    if (_dimension_triple(json_member(p, "color"), rgb)) {
        for (int i = 0; i < 3; i++)
            out->color[i] = json_to_f32(rgb[i]);
        // Tells a configured black from no colour at all, since color is 0, 0, 0 in both cases.
        out->has_color = 1;
    }
    return true;
}

bool dimension_greenhouse_get(const world_dimension_t *dimension, dimension_greenhouse_t *out)
{
    if (!out)
        return false;
    *out = dimension_greenhouse_t{};
    const json_value_t *g = json_member(_dimension_root(dimension), "greenhouse");
    if (!g || !g->IsObject())
        return false;
    // Each missing member reads as 0, so an empty object also gives true with an all-zero record.
    out->base = _dimension_f32(g, "base", 0.0f);
    out->increase = _dimension_f32(g, "increase", 0.0f);
    out->decay = _dimension_f32(g, "decay", 0.0f);
    out->sensitivity = _dimension_f32(g, "sensitivity", 0.0f);
    out->max_delta_k = _dimension_f32(g, "max_delta_k", 0.0f);
    return true;
}

bool dimension_vapour_get(const world_dimension_t *dimension, dimension_vapour_t *out)
{
    if (!out)
        return false;
    *out = dimension_vapour_t{};
    const json_value_t *v = json_member(_dimension_root(dimension), "vapour");
    const char *matter = json_member_string(v, "matter");
    // Skips one leading '#' by moving the pointer, so the text still belongs to the document: "#a"
    // gives "a", and "#" alone leaves an empty text that is refused below.
    if (matter && matter[0] == '#')
        matter++;
    float baseline = _dimension_f32(v, "baseline", 0.0f);
    // Checked before any field is stored, so out stays zeroed on false. The negated comparison
    // also refuses a NaN baseline.
    if (!matter || !matter[0] || !(baseline > 0.0f))
        return false;
    out->matter = matter;
    out->baseline = baseline;
    out->relax_days = _dimension_f32(v, "relax_days", 0.0f);
    return true;
}

uint32_t dimension_season_index_at(int64_t day_length, int64_t year_length, int32_t count, uint64_t tick)
{
    if (day_length <= 0 || year_length <= 0 || count <= 0)
        return 0;
    // With 1500 ticks a day, 8 days a year and 4 seasons, tick 7500 is day 5 and gives 5 * 4 / 8 =
    // 2; tick 12000 is day 8, which wraps to day 0 and season 0. When the count does not divide
    // the year, the runs differ by a day: 10 days in 4 seasons last 3, 2, 3 and 2.
    uint64_t day = tick / (uint64_t)day_length;
    uint64_t d = day % (uint64_t)year_length;
    // d < year_length and count < 2^31: the product cannot wrap for any year
    // shorter than 2^32 days; longer years go through long double.
    uint64_t index;
    if ((uint64_t)year_length <= UINT32_MAX)
        index = d * (uint64_t)count / (uint64_t)year_length;
    else
        index = (uint64_t)((long double)d * (long double)count / (long double)year_length);
    // The integer path stays below count because d < year_length; the clamp covers the floating
    // path, where rounding can reach count.
    return index >= (uint64_t)count ? (uint32_t)(count - 1) : (uint32_t)index;
}

// The current season member, or NULL; index and count as the readers report.
static const json_value_t *_dimension_season_current(const world_dimension_t *dimension, uint64_t tick,
                                                     int32_t *index, int32_t *count)
{
    *index = 0;
    *count = 0;
    const json_value_t *seasons = json_member(_dimension_ambience(dimension), "seasons");
    // An empty array is refused too, since the code below indexes at least member 0. Index and
    // count then stay 0.
    if (!seasons || !seasons->IsArray() || seasons->Empty())
        return NULL;
    int32_t n = seasons->Size() > INT32_MAX ? INT32_MAX : (int32_t)seasons->Size();
    int64_t year = dimension_year_length_get(dimension);
    // A year length of 0 keeps the first season current at every tick. Otherwise the result is
    // below n, so it is a valid array index.
    uint32_t i = year == 0 ? 0 : dimension_season_index_at(dimension_day_length_get(dimension), year, n, tick);
    *index = (int32_t)i;
    *count = n;
    // Points into the dimension's document and must not be used after that is gone.
    return &(*seasons)[i];
}

bool dimension_season_get(const world_dimension_t *dimension, uint64_t tick, int32_t *index, const char **id,
                          int32_t *count)
{
    int32_t i, n;
    // Writes i and n even when it returns NULL, so both can be passed on without a check.
    const json_value_t *season = _dimension_season_current(dimension, tick, &i, &n);
    if (index)
        *index = i;
    if (count)
        *count = n;
    // The id can be NULL although the call returns true, when the season has no "id" string.
    if (id)
        *id = season ? json_member_string(season, "id") : NULL;
    return season != NULL;
}

bool dimension_season_info_get(const world_dimension_t *dimension, uint64_t tick, int32_t *index,
                               dimension_season_info_t *info, int32_t *count)
{
    int32_t i, n;
    const json_value_t *season = _dimension_season_current(dimension, tick, &i, &n);
    if (index)
        *index = i;
    if (count)
        *count = n;
    if (info) {
        *info = dimension_season_info_t{};
        // These three start at 1, the other numbers at 0, and they keep those values when no
        // season is current.
        info->precipitation = 1.0f;
        info->atmospheric_events = 1.0f;
        info->evaporation = 1.0f;
        if (season) {
            const char *definition = dimension ? dimension->definition : NULL;
            info->id = json_member_string(season, "id");
            info->name_key = locale_key_qualify(definition, json_member_string(season, "name"));
            info->description_key = locale_key_qualify(definition, json_member_string(season, "description"));
            // Each read passes the field's present value as its fallback, so the defaults above
            // must be set first. A season with only "temperature": 5 gives temperature 5, wind 0
            // and precipitation 1.
            info->temperature = _dimension_f32(season, "temperature", info->temperature);
            info->humidity = _dimension_f32(season, "humidity", info->humidity);
            info->wind = _dimension_f32(season, "wind", info->wind);
            info->precipitation = _dimension_f32(season, "precipitation", info->precipitation);
            info->atmospheric_events = _dimension_f32(season, "atmospheric_events", info->atmospheric_events);
            info->clouds = _dimension_f32(season, "clouds", info->clouds);
            info->evaporation = _dimension_f32(season, "evaporation", info->evaporation);
        }
    }
    return season != NULL;
}
