// Vapour budget: per-dimension records, one array of blob sites, the band rule
// and the "vapour.json" reader and writer.
#include "server/world/vapour_budget.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/files.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "server/world/world_service.h"
#include "world/climate.h"
#include "world/dimensions.h"
#include "world/worldgen.h"

// Keeps a mass of vapour and a band from 0 to 7 for weather sites, in dimensions whose definition
// asks for it. Opening a dimension sets its baseline and loads saved sites; adding and setting
// change the mass at a position, and relaxing pulls it back to equilibrium as ticks pass. A site
// that is not stored reads as being at equilibrium, so sites are created on change and dropped
// once settled. The dimensions share one array and one mutex, which the first open creates.
#define _VP_TAG "WeatherService"

struct _vp_dim_t {
    uint8_t enabled;
    float baseline;
    // Time in which a site's distance from equilibrium shrinks to about 37% (1/e); 0 turns
    // relaxation off.
    float relax_ticks;
    uint64_t last_relax;
};

struct _vp_site_t {
    uint16_t dimension;
    int32_t x, z;
    float mass;
    // Computed when the site is created and not saved, so a reload works it out afresh from the
    // present baseline.
    float equilibrium;
    uint8_t band;
};

static _vp_dim_t g_vp[WEATHER_VAPOUR_DIMENSIONS];
// Holds at most one site per dimension and position. Growing or compacting moves the elements, so
// a site pointer is good only under the lock and until the next insertion.
static std::vector<_vp_site_t> g_vp_sites;
static thread_mutex_t g_vp_lock;
static bool g_vp_lock_ready;

// Band b is kept while r lies from b - 0.25 up to b + 1.25, so a mass hovering at a border does
// not flip it. With equilibrium 100 and band 4, a mass of 95 gives r = 3.8 and stays, while 90
// gives 3.6 and drops to 3.
uint8_t weather_vapour_band_next(uint8_t band, float mass, float equilibrium)
{
    if (!(equilibrium > 0.0f))
        return 0;
    const float r = mass / equilibrium * 4.0f;
    if ((float)band - 0.25f <= r && r < (float)band + 1.25f)
        return band;
    if (r <= 0.0f)
        return 0;
    const float f = std::floor(r);
    return f >= 7.0f ? 7 : (uint8_t)f;
}

// The band without regard to the previous one, for a mass set outright: 95 of 100 gives band 3,
// where a site already in band 4 would have stayed.
static uint8_t _vp_band_direct(float mass, float equilibrium)
{
    if (!(equilibrium > 0.0f))
        return 0;
    const float r = mass / equilibrium * 4.0f;
    if (r <= 0.0f)
        return 0;
    const float f = std::floor(r);
    return f >= 7.0f ? 7 : (uint8_t)f;
}

// Scales the baseline by the humidity noise at the middle of the site's 64-wide column, shifted by
// 0.5 and held to 0.05 to 1. Humidity -0.2 gives 0.3, so a baseline of 1000 yields 300. Without
// noise the factor is 0.5.
static float _vp_equilibrium(uint16_t dimension, int32_t site_x, int32_t site_z)
{
    worldgen_column_noise_t noise{};
    float factor = 0.5f;
    if (world_service_column_noise(dimension, ((double)site_x + 0.5) * 64.0, ((double)site_z + 0.5) * 64.0, &noise)) {
        double h = noise.humidity + 0.5;
        factor = (float)(h < 0.05 ? 0.05 : h > 1.0 ? 1.0 : h);
    }
    return g_vp[dimension].baseline * factor;
}

static _vp_site_t *_vp_site_find_locked(uint16_t dimension, int32_t x, int32_t z)
{
    for (auto &site : g_vp_sites)
        if (site.dimension == dimension && site.x == x && site.z == z)
            return &site;
    return nullptr;
}

// Creates a missing site at equilibrium, so its reading stays what it was before. Running out of
// memory becomes a null return, which the callers check.
static _vp_site_t *_vp_site_get_locked(uint16_t dimension, int32_t x, int32_t z)
{
    _vp_site_t *site = _vp_site_find_locked(dimension, x, z);
    if (site)
        return site;
    const float eq = _vp_equilibrium(dimension, x, z);
    try {
        g_vp_sites.push_back(_vp_site_t{dimension, x, z, eq, eq, WEATHER_VAPOUR_BAND_EQUILIBRIUM});
    } catch (...) {
        return nullptr;
    }
    return &g_vp_sites.back();
}

// Floor keeps negative positions in the right 64-wide column; positions that map to one blob then
// share a site.
static void _vp_site_of(uint16_t dimension, double x, double z, int32_t *sx, int32_t *sz)
{
    climate_weather_blob(dimension, (int32_t)std::floor(x / 64.0), (int32_t)std::floor(z / 64.0), sx, sz);
}

// A file that is absent or does not parse leaves the dimension without stored sites. The caller
// holds the lock.
static void _vp_load_locked(uint16_t dimension, const char *folder)
{
    char *path = file_path_join_alloc(folder, "vapour.json");
    size_t size = 0;
    char *text = path ? file_read_alloc(path, &size) : nullptr;
    mem_free(path);
    if (!text)
        return;
    json_doc_t doc;
    if (json_parse(&doc, text, size, nullptr, nullptr) && doc.IsObject()) {
        const json_value_t *last = json_member(&doc, "last_tick");
        if (last && last->IsUint64())
            g_vp[dimension].last_relax = last->GetUint64();
        const json_value_t *blobs = json_member(&doc, "blobs");
        if (blobs && blobs->IsArray()) {
            for (const auto &entry : blobs->GetArray()) {
                if (!entry.IsObject())
                    continue;
                const json_value_t *x = json_member(&entry, "x"), *z = json_member(&entry, "z");
                int32_t sx = x && x->IsInt() ? x->GetInt() : 0, sz = z && z->IsInt() ? z->GetInt() : 0;
                _vp_site_t *site = _vp_site_get_locked(dimension, sx, sz);
                if (!site)
                    continue;
                double kg = 0;
                site->mass = json_member_number(&entry, "kg", &kg) ? (float)kg : 0.0f;
                const json_value_t *band = json_member(&entry, "band");
                uint64_t b = band && band->IsUint64() ? band->GetUint64() : 0;
                site->band = b > 7 ? 7 : (uint8_t)b;
            }
        }
    }
    mem_free(text);
}

void weather_vapour_open(uint16_t dimension, const world_dimension_t *definition, const char *folder)
{
    if (dimension >= WEATHER_VAPOUR_DIMENSIONS)
        return;
    if (!g_vp_lock_ready) {
        if (!thread_mutex_init(&g_vp_lock))
            return;
        g_vp_lock_ready = true;
    }
    thread_mutex_lock(&g_vp_lock);
    g_vp[dimension] = _vp_dim_t{};
    // Runs backwards so that an erase shifts only elements already looked at.
    for (size_t i = g_vp_sites.size(); i-- > 0;)
        if (g_vp_sites[i].dimension == dimension)
            g_vp_sites.erase(g_vp_sites.begin() + (ptrdiff_t)i);
    dimension_vapour_t vapour{};
    if (definition && dimension_vapour_get(definition, &vapour)) {
        g_vp[dimension].enabled = 1;
        g_vp[dimension].baseline = vapour.baseline;
        if (vapour.relax_days > 0.0f) {
            int64_t day = dimension_day_length_get(definition);
            // Two days of 24000 ticks give 48000; a day length below 1 counts as 24000.
            g_vp[dimension].relax_ticks = vapour.relax_days * (day < 1 ? 24000.0f : (float)day);
        }
        // Comes after the baseline is set, since loading computes each site's equilibrium from it.
        if (folder)
            _vp_load_locked(dimension, folder);
    }
    thread_mutex_unlock(&g_vp_lock);
}

bool weather_vapour_save(uint16_t dimension, const char *folder)
{
    if (dimension >= WEATHER_VAPOUR_DIMENSIONS || !g_vp_lock_ready || !folder)
        return false;
    std::string text;
    thread_mutex_lock(&g_vp_lock);
    if (!g_vp[dimension].enabled) {
        thread_mutex_unlock(&g_vp_lock);
        return false;
    }
    char line[160];
    snprintf(line, sizeof(line), "{\n  \"last_tick\": %llu,\n  \"blobs\": [",
             (unsigned long long)g_vp[dimension].last_relax);
    text += line;
    bool first = true;
    for (const auto &site : g_vp_sites) {
        if (site.dimension != dimension)
            continue;
        snprintf(line, sizeof(line), "%s\n    { \"x\": %d, \"z\": %d, \"kg\": %.3f, \"band\": %u }", first ? "" : ",",
                 site.x, site.z, (double)site.mass, (unsigned)site.band);
        text += line;
        first = false;
    }
    // The text is complete, so the slow file work below runs without holding up the other calls.
    thread_mutex_unlock(&g_vp_lock);
    text += "\n  ]\n}\n";

    char *path = file_path_join_alloc(folder, "vapour.json");
    std::string tmp = path ? std::string(path) + ".tmp" : std::string();
    // The rename comes only after a successful write, so a failure part-way leaves the previous
    // file in place.
    bool ok = path && file_write_new_sync(tmp.c_str(), text.data(), text.size()) && file_rename(tmp.c_str(), path);
    if (!ok)
        logger_log(LOG_WARN, _VP_TAG, "Failed to write '%s'", path ? path : "vapour.json");
    mem_free(path);
    return ok;
}

void weather_vapour_close(void)
{
    if (!g_vp_lock_ready)
        return;
    thread_mutex_lock(&g_vp_lock);
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<_vp_site_t>().swap(g_vp_sites);
    memset(g_vp, 0, sizeof(g_vp));
    thread_mutex_unlock(&g_vp_lock);
}

bool weather_vapour_enabled(uint16_t dimension)
{
    return dimension < WEATHER_VAPOUR_DIMENSIONS && g_vp[dimension].enabled;
}

void weather_vapour_add(uint16_t dimension, double x, double z, float kg)
{
    if (!weather_vapour_enabled(dimension) || kg == 0.0f || !g_vp_lock_ready)
        return;
    int32_t sx, sz;
    _vp_site_of(dimension, x, z, &sx, &sz);
    thread_mutex_lock(&g_vp_lock);
    _vp_site_t *site = _vp_site_get_locked(dimension, sx, sz);
    if (site) {
        // A negative kg removes vapour, but no more than there is: 30 - 50 ends at 0.
        site->mass = std::fmax(0.0f, site->mass + kg);
        site->band = weather_vapour_band_next(site->band, site->mass, site->equilibrium);
    }
    thread_mutex_unlock(&g_vp_lock);
}

bool weather_vapour_set(uint16_t dimension, double x, double z, float kg)
{
    if (!weather_vapour_enabled(dimension) || !g_vp_lock_ready)
        return false;
    int32_t sx, sz;
    _vp_site_of(dimension, x, z, &sx, &sz);
    thread_mutex_lock(&g_vp_lock);
    _vp_site_t *site = _vp_site_get_locked(dimension, sx, sz);
    if (site) {
        site->mass = kg > 0.0f ? kg : 0.0f;
        site->band = _vp_band_direct(site->mass, site->equilibrium);
    }
    thread_mutex_unlock(&g_vp_lock);
    return site != nullptr;
}

// Reading does not create a site: for one not stored it reports the values that
// _vp_site_get_locked would start it with.
bool weather_vapour_site_get(uint16_t dimension, int32_t site_x, int32_t site_z, weather_vapour_t *out)
{
    if (!weather_vapour_enabled(dimension) || !g_vp_lock_ready || !out)
        return false;
    thread_mutex_lock(&g_vp_lock);
    const _vp_site_t *site = _vp_site_find_locked(dimension, site_x, site_z);
    if (site) {
        *out = weather_vapour_t{site->mass, site->equilibrium, site->band};
    } else {
        const float eq = _vp_equilibrium(dimension, site_x, site_z);
        *out = weather_vapour_t{eq, eq, WEATHER_VAPOUR_BAND_EQUILIBRIUM};
    }
    thread_mutex_unlock(&g_vp_lock);
    return true;
}

bool weather_vapour_get(uint16_t dimension, double x, double z, weather_vapour_t *out)
{
    if (!weather_vapour_enabled(dimension))
        return false;
    int32_t sx, sz;
    _vp_site_of(dimension, x, z, &sx, &sz);
    return weather_vapour_site_get(dimension, sx, sz, out);
}

// Exponential decay towards equilibrium, so many short calls give nearly the same mass as one long
// one. With relax_ticks 48000 and 48000 ticks passed, f is 0.368, and a mass of 200 at equilibrium
// 100 falls to 136.8.
void weather_vapour_relax(uint64_t tick)
{
    if (!g_vp_lock_ready)
        return;
    thread_mutex_lock(&g_vp_lock);
    for (uint16_t d = 0; d < WEATHER_VAPOUR_DIMENSIONS; d++) {
        _vp_dim_t *rec = &g_vp[d];
        if (!rec->enabled)
            continue;
        const uint64_t previous = rec->last_relax;
        // Moved even when nothing decays, so a tick that has gone back becomes the new starting
        // point.
        rec->last_relax = tick;
        if (previous >= tick || !(rec->relax_ticks > 0.0f))
            continue;
        const float f = std::exp(-(float)(tick - previous) / rec->relax_ticks);
        // Compacts the array in place: kept never passes i, so no unread site is overwritten, and
        // sites of other dimensions are carried over.
        size_t kept = 0;
        for (size_t i = 0; i < g_vp_sites.size(); i++) {
            _vp_site_t site = g_vp_sites[i];
            if (site.dimension == d) {
                site.mass = (site.mass - site.equilibrium) * f + site.equilibrium;
                site.band = weather_vapour_band_next(site.band, site.mass, site.equilibrium);
                // A site this close to equilibrium is dropped, as a missing one reads almost the
                // same. This keeps the linear search short.
                if (site.band == WEATHER_VAPOUR_BAND_EQUILIBRIUM && std::fabs(site.mass - site.equilibrium) < 0.5f)
                    continue;
            }
            g_vp_sites[kept++] = site;
        }
        g_vp_sites.resize(kept);
    }
    thread_mutex_unlock(&g_vp_lock);
}
