// Simulation thread: paces the world tick on the monotonic microsecond clock,
// runs the world service and weather ticks and the tick hook point, and keeps
// the tick in the world's "level.json".
#include "server/program/simulation.h"

#include "engine/files.h"
#include "engine/hooks.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_conn.h"
#include "server/program/players.h"
#include "server/program/server_network.h"
#include "server/world/weather_service.h"
#include "server/world/world_service.h"
#include "world/dimensions.h"
#include "world/worlds.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#define _SIM_TAG "Simulation"
#define _SIM_LEVEL_FILE "level.json"
// Far larger than any "level.json" this program writes.
#define _SIM_LEVEL_READ_MAX (64u * 1024u)
#define _SIM_WORLD_TIME_MS 2000u
#define _SIM_SAVE_MS 30000u
#define _SIM_WARN_MS 5000u
// Test knob: every tick body also sleeps this many milliseconds, so tests can
// drive the overrun path of a real server.
#define _SIM_TEST_SLOW_TICK_ENV "MAPLORN_TEST_SLOW_TICK_MS"

// simulation_init fills the plain fields before it creates the thread, so the loop reads them
// without a lock. The atomic fields are those that change or are read while the thread runs.
struct _sim_state_t {
    thread_t *thread;
    std::atomic<uint8_t> running;
    std::atomic<uint8_t> frozen;
    std::atomic<uint64_t> tick;
    server_network_t *network;
    uint32_t rate;
    int32_t hook;
    std::atomic<uint64_t> start_ms;
    std::atomic<int64_t> body_ema;
    std::atomic<uint64_t> period_ema;
    char *level_path; // under g_sim_level_mutex
    // False when a "level.json" is there but could not be read: it is left alone.
    bool level_writable;
    world_entry_t *world;
    uint32_t slow_tick_ms;
};

// Static storage starts zeroed, so before simulation_init there is no thread, no path and no
// network, and the functions below treat each of those as nothing to do.
static _sim_state_t g_sim;
static std::mutex g_sim_level_mutex;
static log_throttle_t g_sim_overrun_throttle;
static log_throttle_t g_sim_level_throttle;

// Ticks per second the thread paces at: 0 means 20, and a period is at least 1 ms.
static uint64_t _sim_pacing_rate(void)
{
    // The clamp applies to pacing alone. With a rate of 5000 the loop runs 1000 periods a second,
    // while g_sim.rate keeps 5000 for simulation_tick_rate_get and the log lines.
    uint64_t rate = g_sim.rate ? g_sim.rate : 20;
    return rate > 1000 ? 1000 : rate;
}

// Reads the tick of "level.json". 1: a usable tick; 0: none (missing, damaged
// or not a positive integer); -1: something is there that cannot be read.
static int _sim_level_read(const char *path, uint64_t *out)
{
    // O_NOFOLLOW makes a symbolic link fail here, which counts as unreadable (-1). O_NONBLOCK
    // keeps the open of a FIFO from waiting for a writer; the regular-file check below then turns
    // it away.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat st;
    // The check runs on the open descriptor, not the path, so it describes the very file that is
    // read next.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (off_t)_SIM_LEVEL_READ_MAX) {
        close(fd);
        return -1;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        text.append(buffer, (size_t)n);
        // The size is checked again because the file may have grown since fstat.
        if (text.size() > _SIM_LEVEL_READ_MAX) {
            close(fd);
            return -1;
        }
    }
    close(fd);
    json_doc_t doc;
    // Text that does not parse gives 0, not -1: simulation_init then starts from the first tick
    // and lets later saves replace the file.
    if (!json_parse(&doc, text.data(), text.size(), nullptr, nullptr) || !doc.IsObject())
        return 0;
    const json_value_t *tick = json_member(&doc, "tick");
    if (!tick || !tick->IsUint64() || tick->GetUint64() == 0)
        return 0;
    *out = tick->GetUint64();
    return 1;
}

// Writes "level.json" through a ".tmp" file, synced and renamed; never
// through a link.
static bool _sim_level_write(uint64_t tick)
{
    // The simulation thread, simulation_tick_set and simulation_shutdown can all save. The lock
    // keeps two of them from using the same ".tmp" file at once and keeps the path from being
    // freed midway.
    std::lock_guard<std::mutex> lock(g_sim_level_mutex);
    if (!g_sim.level_path || !g_sim.level_writable)
        return false;
    // The longest tick has 20 digits, which makes 35 characters in all, so the text fits and
    // length is its true size.
    char text[64];
    int length = snprintf(text, sizeof text, "{\n  \"tick\": %llu\n}\n", (unsigned long long)tick);
    std::string tmp = std::string(g_sim.level_path) + ".tmp";
    // A ".tmp" left behind by an interrupted save would make the O_EXCL open below fail on every
    // later save.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    // write may take only part of the text, so the loop goes on from done. A return of 0 counts as
    // failure, which keeps the loop from spinning.
    for (int done = 0; ok && done < length;) {
        ssize_t n = write(fd, text + done, (size_t)(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? (int)n : 0;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave "level.json"
    // naming an empty or partial file.
    ok = ok && fsync(fd) == 0;
    // close comes first in the expression so the descriptor is released even when an earlier step
    // failed.
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), g_sim.level_path) == 0;
    if (!ok) {
        // Without a descriptor this call created no ".tmp" file, so there is none to remove.
        if (fd >= 0)
            unlink(tmp.c_str());
        logger_log_throttled(&g_sim_level_throttle, _SIM_WARN_MS, LOG_WARN, _SIM_TAG, "Failed to write '%s'",
                             g_sim.level_path);
    }
    return ok;
}

// The spawn dimension's day length / 5: the dimension whose key is the
// world's "spawn_dimension", else the one whose definition it names, else the
// first. 0 without dimensions.
static uint64_t _sim_first_tick(const world_entry_t *world)
{
    if (!world || world->dimension_count == 0 || !world->dimensions)
        return 0;
    const char *spawn = json_member_string(world->root, "spawn_dimension");
    // This index is the fallback, kept when no dimension key equals the spawn name in the loop
    // below.
    uint64_t index = worlds_spawn_dimension_get(world);
    for (uint64_t i = 0; spawn && i < world->dimension_count; i++) {
        if (world->dimensions[i].key && strcmp(world->dimensions[i].key, spawn) == 0) {
            index = i;
            break;
        }
    }
    int64_t day = dimension_day_length_get(&world->dimensions[index]);
    // A day length of 24000 ticks gives a first tick of 4800; a length of zero or less gives 0.
    return day > 0 ? (uint64_t)day / 5 : 0;
}

// Fills a WORLD_TIME payload for the broadcast and for simulation_world_time_send. A size of 0
// means the packet did not fit or could not be written, and both callers then send nothing.
static void _sim_world_time_build(uint8_t *payload, size_t capacity, size_t *size)
{
    packet_world_time_t packet{};
    packet.world_tick = g_sim.tick.load();
    uint64_t period = g_sim.period_ema.load();
    // The average is in microseconds and the packet carries tenths: 50000 us gives 20.0 ticks per
    // second, sent as 200. An average of 0 means no sample yet and leaves the field 0.
    if (period > 0) {
        double tps10 = 1e6 / (double)period * 10.0;
        // The clamp comes before the cast because converting a double beyond the range of uint16_t
        // is undefined.
        packet.ticks_per_second_x10 = tps10 >= 65535.0 ? 65535 : (uint16_t)tps10;
    }
    int64_t body = g_sim.body_ema.load();
    if (body > 0) {
        // A body of 12345 us is 12.345 ms and is sent as 123.
        double ms10 = (double)body / 1000.0 * 10.0;
        packet.tick_ms_x10 = ms10 >= 65535.0 ? 65535 : (uint16_t)ms10;
    }
    net_buffer_t buffer = net_buffer_writer(payload, capacity);
    *size = packet_world_time_write(&buffer, &packet) ? (size_t)buffer.position : 0;
}

static void _sim_world_time_broadcast(void)
{
    if (!g_sim.network)
        return;
    uint8_t payload[16];
    size_t size = 0;
    _sim_world_time_build(payload, sizeof payload, &size);
    if (size)
        server_network_broadcast_reliable(g_sim.network, PACKET_WORLD_TIME, payload, size);
}

static void _sim_players_save(void)
{
    if (!g_sim.network)
        return;
    server_player_info_t *players = nullptr;
    // The call hands over an array that this function must free.
    size_t count = server_network_players_get(g_sim.network, &players);
    for (size_t i = 0; players && i < count; i++)
        players_position_save(players[i].uuid, players[i].x, players[i].y, players[i].z, players[i].dimension);
    mem_free(players);
}

// EMA + (sample - EMA) / 8, or the sample itself for an EMA of 0.
static int64_t _sim_ema(int64_t ema, int64_t sample)
{
    // An average of 50000 and a sample of 58000 give 51000. The division drops the remainder, so a
    // sample less than 8 away leaves the average as it is.
    return ema == 0 ? sample : ema + (sample - ema) / 8;
}

static void *_sim_thread(void *arg)
{
    (void)arg;
    // The deadline of period n is origin + n / rate seconds, kept exact in
    // microseconds, so any rate holds on average whatever the sleep's grain.
    const uint64_t rate = _sim_pacing_rate();
    // Whole milliseconds, used only for the overrun warning: a rate of 30 gives 33. The deadlines
    // are computed in microseconds instead.
    const uint64_t period_ms = 1000 / rate;
    const float dt = 1.0f / (float)rate;
    uint64_t now_ms = time_monotonic_ms_get();
    uint64_t last_time_ms = now_ms, last_save_ms = now_ms;
    const uint64_t origin = time_monotonic_us_get();
    // slot is the number of the period whose deadline is being waited for, counted from origin; it
    // only grows.
    uint64_t slot = 1;
    uint64_t deadline = origin + 1000000 / rate;
    uint64_t previous_end = origin;
    uint64_t missed = 0;
    while (g_sim.running.load()) {
        uint64_t start = time_monotonic_us_get();
        // While frozen, the world service still gets its call, with false, but the tick number,
        // the weather and the hook point stand still.
        if (g_sim.frozen.load()) {
            world_service_tick(dt, false);
        } else {
            // fetch_add returns the old value, so tick is the new one. The first pass after a
            // start at 4800 runs as tick 4801.
            uint64_t tick = g_sim.tick.fetch_add(1) + 1;
            server_network_world_tick_set(g_sim.network, tick);
            world_service_tick(dt, true);
            weather_service_tick(tick);
            if (g_sim.hook >= 0)
                hooks_fire_tick((uint32_t)g_sim.hook, dt);
        }
        // The sleep lies between start and end, so it counts as body time and shows up in the
        // averages and the warning.
        if (g_sim.slow_tick_ms)
            thread_sleep_ms(g_sim.slow_tick_ms);
        now_ms = time_monotonic_ms_get();
        // The broadcast and the save are timed by the clock, not by ticks, so they go on while the
        // simulation is frozen.
        if (now_ms - last_time_ms >= _SIM_WORLD_TIME_MS) {
            _sim_world_time_broadcast();
            last_time_ms = now_ms;
        }
        if (now_ms - last_save_ms >= _SIM_SAVE_MS) {
            _sim_level_write(g_sim.tick.load());
            _sim_players_save();
            last_save_ms = now_ms;
        }

        uint64_t end = time_monotonic_us_get();
        int64_t body = (int64_t)(end - start);
        g_sim.body_ema.store(_sim_ema(g_sim.body_ema.load(), body));
        // Measured from end to end, the interval includes the sleep, so period_ema yields the real
        // tick rate while body_ema yields the work alone.
        int64_t interval = (int64_t)(end - previous_end);
        g_sim.period_ema.store((uint64_t)_sim_ema((int64_t)g_sim.period_ema.load(), interval));
        previous_end = end;

        if (end < deadline) {
            thread_sleep_us(deadline - end);
            slot++;
        } else {
            // Overran: skip to the first period still ahead, never replaying.
            uint64_t reached = (end - origin) * rate / 1000000 + 1;
            // Rounding can yield the current slot again. At rate 3 the first deadline is 333333
            // us, and an end exactly there gives 999999 / 1000000 + 1 = 1; the loop must still
            // move on to slot 2.
            if (reached <= slot)
                reached = slot + 1;
            // At 20 ticks per second with slot 1 due at 50000 us, a body ending at 130000 us gives
            // reached = 3. Two is added to missed and the next deadline is 150000 us.
            missed += reached - slot;
            slot = reached;
        }
        // Each deadline is computed afresh from origin, so rounding never adds up: at rate 3, slot
        // 3 falls on exactly 1000000 us.
        deadline = origin + slot * 1000000 / rate;

        uint64_t body_ms = (uint64_t)body / 1000;
        // Both sides are whole milliseconds, so at 20 ticks per second a body of 50.9 ms does not
        // warn and one of 51 ms does.
        if (body_ms > period_ms)
            logger_log_throttled(&g_sim_overrun_throttle, _SIM_WARN_MS, LOG_WARN, _SIM_TAG,
                                 "Tick overrun: body took %llu ms of the %llu ms period \xe2\x80\x94 running at %.1f "
                                 "of %u tps (%llu ticks missed since start)",
                                 (unsigned long long)body_ms, (unsigned long long)period_ms,
                                 simulation_tps_measured_get(), g_sim.rate, (unsigned long long)missed);
    }
    return nullptr;
}

// The test knob's value; 0 when unset or not a number from 1 to 10000.
static uint32_t _sim_slow_tick_knob(void)
{
    const char *text = getenv(_SIM_TEST_SLOW_TICK_ENV);
    if (!text || !text[0])
        return 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    // The *end test rejects trailing text, so "12x" counts as unset rather than as 12.
    if (!end || *end || value < 1 || value > 10000)
        return 0;
    logger_log(LOG_WARN, _SIM_TAG, "Test knob %s: every tick body sleeps %ld ms", _SIM_TEST_SLOW_TICK_ENV, value);
    return (uint32_t)value;
}

// Everything the thread reads is set before thread_create. The world and the network are kept as
// pointers, so both must outlive the run, until simulation_shutdown has returned.
bool simulation_init(world_entry_t *world, server_network_t *network, uint32_t rate)
{
    if (!world || !world->path) {
        logger_log(LOG_ERROR, _SIM_TAG, "Cannot start the simulation without a world");
        return false;
    }
    if (g_sim.thread) {
        logger_log(LOG_WARN, _SIM_TAG, "The simulation is already running");
        return false;
    }
    g_sim.world = world;
    g_sim.network = network;
    g_sim.rate = rate ? rate : 20;
    g_sim.hook = hooks_point_register("tick.server.tick");
    g_sim.start_ms.store(time_monotonic_ms_get());
    g_sim.body_ema.store(0);
    g_sim.period_ema.store(0);
    g_sim.frozen.store(0);
    g_sim.slow_tick_ms = _sim_slow_tick_knob();

    // g_sim takes over this string and simulation_shutdown frees it. If it is null, the start
    // counts as one without a saved tick and later saves do nothing.
    char *path = file_path_join_alloc(world->path, _SIM_LEVEL_FILE);
    uint64_t tick = 0;
    int read = path ? _sim_level_read(path, &tick) : 0;
    if (read < 0)
        logger_log(LOG_WARN, _SIM_TAG, "Cannot read '%s'; it is left as it is", path);
    // A missing and an unreadable file both start from the spawn dimension's day, but only the
    // unreadable one (-1) turns saving off below.
    if (read <= 0)
        tick = _sim_first_tick(world);
    {
        std::lock_guard<std::mutex> lock(g_sim_level_mutex);
        g_sim.level_path = path;
        g_sim.level_writable = read >= 0;
    }
    g_sim.tick.store(tick);
    server_network_world_tick_set(network, tick);
    // The flag must be set before the thread exists, or its loop could find 0 and end at once.
    g_sim.running.store(1);
    g_sim.thread = thread_create(_sim_thread, nullptr);
    if (!g_sim.thread) {
        logger_log(LOG_ERROR, _SIM_TAG, "Failed to start the simulation thread");
        g_sim.running.store(0);
        return false;
    }
    logger_log(LOG_INFO, _SIM_TAG, "Simulation started at %u tick/s (world tick %llu)", g_sim.rate,
               (unsigned long long)tick);
    return true;
}

void simulation_shutdown(void)
{
    if (g_sim.thread) {
        // The loop looks at the flag once per pass, so the join can last for a whole body plus its
        // sleep.
        g_sim.running.store(0);
        thread_join(g_sim.thread, nullptr);
        g_sim.thread = nullptr;
    }
    // After the join the tick no longer advances, so this save records the last one. The players
    // are saved here too, while the network pointer is still set.
    _sim_level_write(g_sim.tick.load());
    _sim_players_save();
    std::lock_guard<std::mutex> lock(g_sim_level_mutex);
    mem_free(g_sim.level_path);
    g_sim.level_path = nullptr;
    g_sim.world = nullptr;
    g_sim.network = nullptr;
}

uint64_t simulation_tick_get(void)
{
    return g_sim.tick.load();
}

void simulation_tick_set(uint64_t tick)
{
    g_sim.tick.exchange(tick);
    if (g_sim.network) {
        server_network_world_tick_set(g_sim.network, tick);
        _sim_world_time_broadcast();
    }
    // Saved at once, so a tick set by hand does not depend on the next 30-second save.
    _sim_level_write(tick);
}

void simulation_freeze(bool on)
{
    // Takes effect at the start of the next pass; a body already running finishes as it began.
    g_sim.frozen.store(on ? 1 : 0);
    logger_log(LOG_INFO, _SIM_TAG, "%s", on ? "Simulation frozen" : "Simulation resumed");
}

bool simulation_frozen_get(void)
{
    return g_sim.frozen.load() != 0;
}

uint32_t simulation_tick_rate_get(void)
{
    return g_sim.rate;
}

uint64_t simulation_uptime_ms_get(void)
{
    uint64_t start = g_sim.start_ms.load();
    return start ? time_monotonic_ms_get() - start : 0;
}

double simulation_tps_measured_get(void)
{
    uint64_t period = g_sim.period_ema.load();
    return period ? 1e6 / (double)period : 0.0;
}

double simulation_tick_ms_get(void)
{
    return (double)g_sim.body_ema.load() / 1000.0;
}

void simulation_world_time_send(const uint8_t client[16])
{
    if (!g_sim.network || !client)
        return;
    uint8_t payload[16];
    size_t size = 0;
    _sim_world_time_build(payload, sizeof payload, &size);
    if (size)
        server_network_send_reliable(g_sim.network, client, PACKET_WORLD_TIME, payload, size);
}
