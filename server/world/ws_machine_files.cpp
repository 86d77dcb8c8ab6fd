// Dimension files of the machines and the atmosphere: "atmosphere.json",
// "kinetics.dat", "pipes.dat" and "electric.dat" in the dimension folder,
// loaded at start-up and written through "<name>.tmp" and a rename so that a
// crash during a write never loses the members and wires already saved.
#include <rapidjson/document.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "engine/files.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "physics/machines/electric.h"
#include "physics/machines/kinetics.h"
#include "physics/machines/pipes.h"
#include "server/world/ws_internal.h"
#include "server/world/ws_machines.h"
#include "world/climate.h"
#include "world/dimensions.h"

// Loading parses the atmosphere as JSON and passes each machine store through one shared routine,
// driven by a small table of bound, write and read functions. Saving goes the other way: serialize
// into memory first, then replace the file. The routines share machine_files_pending, whose low
// bits mark stores whose last write failed, and whose bits shifted up by four forbid writing a
// file at all. Load has to run before the first save, because it is what finds the files that must
// not be overwritten. The version number is passed to all three stores on both paths, so changing
// it affects all of them.
#define _WS_STORE_VERSION 21
// Bits above the pending ones: files that exist but could not be read, kept
// untouched for the whole run.
#define _WS_KEPT_SHIFT 4

static const char *_ws_dim_key(const ws_dimension_t *dim)
{
    return dim->definition && dim->definition->key ? dim->definition->key : "?";
}

// NULL when the dimension has no folder; the caller frees.
static char *_ws_dim_file_path_alloc(const ws_dimension_t *dim, const char *name)
{
    return dim->folder ? file_path_join_alloc(dim->folder, name) : nullptr;
}

// The bytes go to "<path>.tmp", reach the disk, then replace the file.
static bool _ws_file_replace(const char *path, const void *data, size_t length)
{
    char tmp[4096];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp", path);
    // The steps short-circuit in order, so the rename runs only after the temporary file was
    // written in full. A path too long for the buffer, where n reaches 4096, is refused instead of
    // being cut, since a cut name could point at another file.
    if (n <= 0 || (size_t)n >= sizeof tmp || !file_write_new_sync(tmp, data, length) || !file_rename(tmp, path)) {
        logger_log(LOG_WARN, WS_TAG, "Failed to write '%s'", path);
        return false;
    }
    return true;
}

// The whole file; NULL and *missing when absent, NULL alone when unreadable.
static char *_ws_file_read(const char *path, size_t *size, bool *missing)
{
    struct stat st;
    *missing = false;
    // lstat does not follow links, so a link whose target is gone counts as present and ends up
    // unreadable, not missing. Errors other than ENOENT also fall through to the read. Callers
    // depend on this difference: a missing store file may be created, an unreadable one may not.
    if (lstat(path, &st) != 0 && errno == ENOENT) {
        *missing = true;
        return nullptr;
    }
    char *bytes = file_read_alloc(path, size);
    if (!bytes)
        logger_log(LOG_WARN, WS_TAG, "Cannot read '%s'; it is kept and left as it is", path);
    return bytes;
}

// ---- atmosphere ----

void ws_atmosphere_load(ws_dimension_t *dim)
{
    climate_atmosphere_t state{0.0f, 0.0f};
    dimension_greenhouse_t greenhouse;
    // The dimension's own base replaces the zero greenhouse before the file is looked at. These
    // defaults are also what gets published when there is no folder, no file or no valid JSON.
    if (dim->definition && dimension_greenhouse_get(dim->definition, &greenhouse))
        state.greenhouse = greenhouse.base;
    dim->atmosphere_last_year = 0;
    char *path = _ws_dim_file_path_alloc(dim, "atmosphere.json");
    size_t size = 0;
    bool missing = false;
    char *text = path ? _ws_file_read(path, &size, &missing) : nullptr;
    if (text) {
        rapidjson::Document doc;
        doc.Parse(text, size);
        if (!doc.HasParseError() && doc.IsObject()) {
            // Each field is taken on its own, so one that is absent or has the wrong type keeps
            // its default while the others still load. A negative or fractional last_year fails
            // IsUint64 and leaves 0.
            auto p = doc.FindMember("pollution");
            if (p != doc.MemberEnd() && p->value.IsNumber())
                state.pollution = p->value.GetFloat();
            auto g = doc.FindMember("greenhouse");
            if (g != doc.MemberEnd() && g->value.IsNumber())
                state.greenhouse = g->value.GetFloat();
            auto y = doc.FindMember("last_year");
            if (y != doc.MemberEnd() && y->value.IsUint64())
                dim->atmosphere_last_year = y->value.GetUint64();
        }
    }
    mem_free(text);
    mem_free(path);
    climate_atmosphere_set(dim->index, &state);
}

bool ws_atmosphere_save(ws_dimension_t *dim)
{
    climate_atmosphere_t state;
    if (!dim->folder || !climate_atmosphere_get(dim->index, &state))
        return false;
    char text[192];
    // Four decimals are kept, so a pollution of 0.00004 is stored as 0.0000. The buffer has room
    // for the largest floats: 55 fixed characters, two numbers of up to 45 and a year of up to 20
    // make 165 of 192.
    int n = snprintf(text, sizeof text, "{\n  \"pollution\": %.4f,\n  \"greenhouse\": %.4f,\n  \"last_year\": %llu\n}\n",
                     (double)state.pollution, (double)state.greenhouse,
                     (unsigned long long)dim->atmosphere_last_year);
    if (n <= 0 || (size_t)n >= sizeof text)
        return false;
    char *path = _ws_dim_file_path_alloc(dim, "atmosphere.json");
    bool ok = path && _ws_file_replace(path, text, (size_t)n);
    mem_free(path);
    return ok;
}

void ws_atmosphere_decay(ws_dimension_t *dim, uint64_t tick)
{
    const int64_t day = dim->definition ? dimension_day_length_get(dim->definition) : 0;
    const int64_t year_days = dim->definition ? dimension_year_length_get(dim->definition) : 0;
    if (day <= 0 || year_days <= 0)
        return;
    // Dividing twice gives the same whole year as dividing by the product, without a product that
    // could overflow. With days of 24000 ticks and years of 10 days, tick 500000 is day 20 and so
    // year 2.
    const uint64_t year = tick / (uint64_t)day / (uint64_t)year_days;
    if (year <= dim->atmosphere_last_year) {
        // Following the clock backwards means the years after the new point decay again when they
        // pass. Nothing else changes here and nothing is saved.
        dim->atmosphere_last_year = year; // time went back, or the same year
        return;
    }
    const uint64_t years = year - dim->atmosphere_last_year;
    dim->atmosphere_last_year = year;
    climate_atmosphere_t state;
    if (!climate_atmosphere_get(dim->index, &state))
        return;
    dimension_pollution_t pollution;
    if (dimension_pollution_get(dim->definition, &pollution) && pollution.decay > 0.0f) {
        // A decay of 1 or more clears everything in one year instead of giving a negative factor.
        // With decay 0.25 and two years passed, a pollution of 8 goes to 6 and then 4.5.
        const float keep = pollution.decay < 1.0f ? 1.0f - pollution.decay : 0.0f;
        for (uint64_t i = 0; i < years && state.pollution > 0.0f; i++)
            state.pollution *= keep;
    }
    dimension_greenhouse_t greenhouse;
    if (dimension_greenhouse_get(dim->definition, &greenhouse) && greenhouse.decay > 0.0f) {
        const float keep = greenhouse.decay < 1.0f ? 1.0f - greenhouse.decay : 0.0f;
        // Only the part above the base decays, so the value settles on the base and not on zero.
        // With base 1.0, state 1.8 and decay 0.5, one year leaves 1.4. A state below the base is
        // set to the base at once.
        float excess = state.greenhouse - greenhouse.base;
        for (uint64_t i = 0; i < years && excess > 0.0f; i++)
            excess *= keep;
        state.greenhouse = (excess > 0.0f ? excess : 0.0f) + greenhouse.base;
    }
    climate_atmosphere_set(dim->index, &state);
    // The reduced values and the year they belong to are written together, so a restart does not
    // apply the same years twice.
    ws_atmosphere_save(dim);
    logger_log(LOG_DEBUG, WS_TAG, "Dimension '%s' year %llu: pollution %.3f, greenhouse %.3f", _ws_dim_key(dim),
               (unsigned long long)year, (double)state.pollution, (double)state.greenhouse);
}

// ---- the three stores ----

struct _ws_store_file_t {
    const char *name;
    // Used directly as the log format, so it must contain exactly one %s.
    const char *damaged; // the warning, with the dimension key
    // Has to lie in the low four bits, because the same bit shifted by _WS_KEPT_SHIFT must still
    // fit the 8-bit mask: 0x04 becomes 0x40.
    uint8_t bit;
    // Upper limit in bytes for the serialized store, used to size the write buffer; 0 means there
    // is nothing to write.
    uint64_t (*bound)(ws_dimension_t *dim);
    bool (*write)(ws_dimension_t *dim, net_buffer_t *buffer);
    bool (*read)(ws_dimension_t *dim, net_buffer_t *buffer);
};

static uint64_t _k_bound(ws_dimension_t *d) { return d->kinetics ? kinetics_serialized_bound(d->kinetics) : 0; }
static bool _k_write(ws_dimension_t *d, net_buffer_t *b) { return kinetics_serialize(d->kinetics, b, _WS_STORE_VERSION); }
static bool _k_read(ws_dimension_t *d, net_buffer_t *b) { return kinetics_deserialize(d->kinetics, b, _WS_STORE_VERSION); }
static uint64_t _p_bound(ws_dimension_t *d) { return d->pipes ? pipes_serialized_bound(d->pipes) : 0; }
static bool _p_write(ws_dimension_t *d, net_buffer_t *b) { return pipes_serialize(d->pipes, b, _WS_STORE_VERSION); }
static bool _p_read(ws_dimension_t *d, net_buffer_t *b) { return pipes_deserialize(d->pipes, b, _WS_STORE_VERSION); }
static uint64_t _e_bound(ws_dimension_t *d) { return d->electric ? electric_serialized_bound(d->electric) : 0; }
static bool _e_write(ws_dimension_t *d, net_buffer_t *b) { return electric_serialize(d->electric, b, _WS_STORE_VERSION); }
static bool _e_read(ws_dimension_t *d, net_buffer_t *b) { return electric_deserialize(d->electric, b, _WS_STORE_VERSION); }

static const _ws_store_file_t _WS_KINETICS_FILE = {
    "kinetics.dat", "kinetics.dat of '%s' is stale or damaged; members re-join as their chunks load",
    WS_MACHINE_FILE_KINETICS, _k_bound, _k_write, _k_read};
static const _ws_store_file_t _WS_PIPES_FILE = {
    "pipes.dat", "pipes.dat of '%s' is stale or damaged; members re-join empty as their chunks load",
    WS_MACHINE_FILE_PIPES, _p_bound, _p_write, _p_read};
static const _ws_store_file_t _WS_ELECTRIC_FILE = {
    "electric.dat", "electric.dat of '%s' is stale or damaged; members re-join without wires",
    WS_MACHINE_FILE_ELECTRIC, _e_bound, _e_write, _e_read};

static bool _ws_store_load(ws_dimension_t *dim, const _ws_store_file_t *file)
{
    char *path = _ws_dim_file_path_alloc(dim, file->name);
    if (!path)
        return false;
    size_t size = 0;
    bool missing = false;
    char *bytes = _ws_file_read(path, &size, &missing);
    // An absent file counts as a successful load of an empty store, as in a new dimension.
    bool ok = missing;
    if (bytes) {
        net_buffer_t reader = net_buffer_reader(bytes, size);
        ok = file->read(dim, &reader);
        if (!ok) {
            logger_log(LOG_WARN, WS_TAG, file->damaged, _ws_dim_key(dim));
            // The damaged bytes are kept beside the file, which the next save
            // replaces with the members that re-join.
            char aside[4096];
            int n = snprintf(aside, sizeof aside, "%s.damaged", path);
            // If the damaged file cannot be moved aside, the next save would destroy the only
            // copy, so the kept bit blocks writing for this store instead.
            if (n <= 0 || (size_t)n >= sizeof aside || !file_rename(path, aside))
                dim->machine_files_pending |= (uint8_t)(file->bit << _WS_KEPT_SHIFT);
        }
    } else if (!missing) {
        // The file exists but gave no bytes, so its contents are unknown and must not be replaced
        // by a store that started empty.
        dim->machine_files_pending |= (uint8_t)(file->bit << _WS_KEPT_SHIFT);
    }
    mem_free(bytes);
    mem_free(path);
    return ok;
}

static bool _ws_store_save(ws_dimension_t *dim, const _ws_store_file_t *file)
{
    // Returns before the pending bit is touched, and applies even when the caller asks for
    // everything to be saved.
    if (dim->machine_files_pending & (file->bit << _WS_KEPT_SHIFT))
        return false;
    char *path = _ws_dim_file_path_alloc(dim, file->name);
    const uint64_t bound = path ? file->bound(dim) : 0;
    void *bytes = bound ? mem_alloc(bound) : nullptr;
    bool ok = false;
    if (bytes) {
        net_buffer_t writer = net_buffer_writer(bytes, bound);
        // The old file is touched only if the serializer succeeded and the buffer is still good.
        // Just the bytes up to writer.position go out, which may be fewer than the bound.
        if (file->write(dim, &writer) && net_buffer_ok(&writer))
            ok = _ws_file_replace(path, bytes, writer.position);
    }
    // A failed allocation, serialization or write all set the bit, so ws_machines_save tries again
    // even if the store does not change meanwhile. Without a folder there is no path and nothing
    // to retry, so the bit stays as it was.
    if (ok)
        dim->machine_files_pending &= (uint8_t)~file->bit;
    else if (path)
        dim->machine_files_pending |= file->bit;
    mem_free(bytes);
    mem_free(path);
    return ok;
}

bool ws_kinetics_load(ws_dimension_t *dim) { return dim->kinetics && _ws_store_load(dim, &_WS_KINETICS_FILE); }
bool ws_kinetics_save(ws_dimension_t *dim) { return dim->kinetics && _ws_store_save(dim, &_WS_KINETICS_FILE); }
bool ws_pipes_load(ws_dimension_t *dim) { return dim->pipes && _ws_store_load(dim, &_WS_PIPES_FILE); }
bool ws_pipes_save(ws_dimension_t *dim) { return dim->pipes && _ws_store_save(dim, &_WS_PIPES_FILE); }
bool ws_electric_load(ws_dimension_t *dim) { return dim->electric && _ws_store_load(dim, &_WS_ELECTRIC_FILE); }
bool ws_electric_save(ws_dimension_t *dim) { return dim->electric && _ws_store_save(dim, &_WS_ELECTRIC_FILE); }

void ws_machines_load(ws_dimension_t *dim)
{
    ws_atmosphere_load(dim);
    ws_kinetics_load(dim);
    ws_pipes_load(dim);
    ws_electric_load(dim);
    // What was just read is on disk already.
    if (dim->kinetics)
        kinetics_dirty_take(dim->kinetics);
    if (dim->pipes)
        pipes_dirty_take(dim->pipes);
    if (dim->electric)
        electric_dirty_take(dim->electric);
}

void ws_machines_save(ws_dimension_t *dim, bool everything)
{
    ws_atmosphere_save(dim);
    const uint8_t pending = dim->machine_files_pending;
    // The dirty flag is taken first so that the short-circuit cannot skip it. With everything
    // tested first, a full save would leave the flag set and cause a needless write next time. If
    // the write fails, the pending bit carries the request on.
    if (dim->kinetics &&
        (kinetics_dirty_take(dim->kinetics) || everything || (pending & WS_MACHINE_FILE_KINETICS)))
        ws_kinetics_save(dim);
    if (dim->pipes && (pipes_dirty_take(dim->pipes) || everything || (pending & WS_MACHINE_FILE_PIPES)))
        ws_pipes_save(dim);
    if (dim->electric &&
        (electric_dirty_take(dim->electric) || everything || (pending & WS_MACHINE_FILE_ELECTRIC)))
        ws_electric_save(dim);
}
