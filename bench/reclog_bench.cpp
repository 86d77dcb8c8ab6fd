// Record log: opening, lookups and new-key saves at 10k, 100k and 1M keys,
// each beside the index the log used before (kept below as the baseline, run
// on the same files in the same run); parallel saves and compaction throughput.
#include "engine/reclog.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/files.h"
#include "engine/platform.h"
#include "engine/threads.h"
#include "bench/support/bench_smoke.h"

namespace {

const char bench_tag[] = "bench-v1";
// Payload bytes of the records in the open and save files.
const uint32_t open_payload = 200, save_payload = 128;

reclog_options_t bench_options()
{
    reclog_options_t o{};
    o.tag = bench_tag;
    o.tag_length = sizeof bench_tag - 1;
    return o;
}

// A scratch folder removed when the program ends; in memory where the system
// has such a folder, so that the device adds as little as possible to a save.
struct bench_dir_t {
    std::string path;
    bench_dir_t()
    {
        char shm[] = "/dev/shm/maplorn-reclog-bench-XXXXXX", tmp[] = "/tmp/maplorn-reclog-bench-XXXXXX";
        path = mkdtemp(shm) ? shm : mkdtemp(tmp) ? tmp : "";
    }
    ~bench_dir_t()
    {
        if (!path.empty())
            file_dir_remove(path.c_str());
    }
};

std::string bench_dir()
{
    static bench_dir_t dir;
    return dir.path;
}

std::string bench_path(const std::string &name) { return bench_dir() + "/" + name; }

// Key i of a square of chunk positions around the origin, as a world uses them.
reclog_key_t grid_key(uint32_t i)
{
    return {(uint32_t)((int32_t)(i % 1000) - 500), (uint32_t)((int32_t)(i / 1000) - 500), 0};
}

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

void record_build(uint8_t *r, reclog_key_t k, uint64_t stamp, uint32_t length)
{
    memcpy(r, "MLRR", 4);
    put32(r + 4, k.a);
    put32(r + 8, k.b);
    put32(r + 12, k.c);
    put64(r + 16, stamp);
    put32(r + 24, length);
    put32(r + 28, length);
    for (uint32_t i = 0; i < length; i++)
        r[32 + i] = (uint8_t)(i * 31 + k.a);
}

// Writes a clean log of n records (grid keys 0 .. n-1) straight to disk.
bool log_file_write(const std::string &path, uint32_t n, uint32_t payload)
{
    file_dir_remove(path.c_str());
    file_handle_t *f = file_handle_open(path.c_str(), FILE_HANDLE_CREATE_ALWAYS);
    if (!f)
        return false;
    std::vector<uint8_t> buf(32, 0);
    memcpy(buf.data(), "MLRL\x01\x00", 6);
    buf[6] = (uint8_t)(sizeof bench_tag - 1);
    memcpy(buf.data() + 8, bench_tag, sizeof bench_tag - 1);
    uint64_t at = 0;
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; i++) {
        size_t pos = buf.size();
        buf.resize(pos + 32 + payload);
        record_build(buf.data() + pos, grid_key(i), i, payload);
        if (buf.size() >= (8u << 20) || i + 1 == n) {
            ok = file_handle_write_at(f, at, buf.data(), buf.size());
            at += buf.size();
            buf.clear();
        }
    }
    if (n == 0)
        ok = file_handle_write_at(f, 0, buf.data(), buf.size());
    file_handle_close(f);
    return ok;
}

// The open files, written once per size and shared by both indexes.
std::string open_file(uint32_t n)
{
    std::string path = bench_path("open-" + std::to_string(n) + ".mlr");
    if (!file_exists(path.c_str()))
        log_file_write(path, n, open_payload);
    return path;
}

// ---- baseline: the index the log used before ----
//
// One array of 48-byte slots holding the whole entry, starting at 256 slots
// and doubling at three quarters full, found through a key mix that folds the
// three values into 64 bits with overlapping shifts. The open scan and the save
// path around it are the log's own, cut to what a clean file needs.
namespace baseline {

// Callers reach the log through calls into the library; inlined into the
// timing loops the baseline would get to overlap one lookup's cache miss with
// the next, which no caller of the log can.
#define NOINLINE __attribute__((noinline))

enum { SLOT_EMPTY = 0, SLOT_LIVE = 1, SLOT_TOMBSTONE = 2 };

struct slot_t {
    uint32_t a, b, c;
    uint64_t offset;
    uint64_t stamp;
    uint32_t value;
    uint32_t length;
    uint8_t state;
};

struct log_t {
    thread_mutex_t mutex;
    file_handle_t *file;
    std::atomic<uint32_t> in_flight;
    slot_t *slots;
    uint32_t capacity, live, tombstones;
    uint64_t end_offset, live_bytes;
};

uint64_t key_hash(uint32_t a, uint32_t b, uint32_t c)
{
    uint64_t x = ((uint64_t)a << 40) ^ ((uint64_t)b << 20) ^ (uint64_t)c;
    x += 0x9e3779b97f4a7c15ull;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

uint32_t index_find(const slot_t *slots, uint32_t capacity, uint32_t a, uint32_t b, uint32_t c, bool *hit)
{
    *hit = false;
    uint32_t mask = capacity - 1;
    uint32_t i = (uint32_t)(key_hash(a, b, c) & mask);
    uint32_t tombstone = UINT32_MAX;
    for (uint32_t n = 0; n < capacity; n++, i = (i + 1) & mask) {
        const slot_t *s = &slots[i];
        if (s->state == SLOT_EMPTY)
            return tombstone != UINT32_MAX ? tombstone : i;
        if (s->state == SLOT_TOMBSTONE) {
            if (tombstone == UINT32_MAX)
                tombstone = i;
        } else if (s->a == a && s->b == b && s->c == c) {
            *hit = true;
            return i;
        }
    }
    return tombstone;
}

bool index_grow(log_t *log)
{
    if ((uint64_t)(log->live + log->tombstones) * 4 < (uint64_t)log->capacity * 3)
        return true;
    uint64_t capacity = log->capacity < (uint64_t)log->live * 4 ? (uint64_t)log->capacity * 2 : log->capacity;
    slot_t *slots = (slot_t *)mem_calloc_q((size_t)capacity, sizeof(slot_t));
    if (!slots)
        return false;
    for (uint32_t i = 0; i < log->capacity; i++) {
        const slot_t *s = &log->slots[i];
        if (s->state != SLOT_LIVE)
            continue;
        bool hit;
        slots[index_find(slots, (uint32_t)capacity, s->a, s->b, s->c, &hit)] = *s;
    }
    mem_free(log->slots);
    log->slots = slots;
    log->capacity = (uint32_t)capacity;
    log->tombstones = 0;
    return true;
}

void index_put(log_t *log, uint32_t a, uint32_t b, uint32_t c, uint64_t offset, uint64_t stamp, uint32_t value,
               uint32_t length)
{
    bool grown = index_grow(log);
    bool hit;
    uint32_t i = index_find(log->slots, log->capacity, a, b, c, &hit);
    if (hit) {
        log->live_bytes -= 32 + log->slots[i].length;
    } else {
        if (!grown || i == UINT32_MAX)
            return;
        if (log->slots[i].state == SLOT_TOMBSTONE)
            log->tombstones--;
        log->live++;
    }
    log->slots[i] = {a, b, c, offset, stamp, value, length, SLOT_LIVE};
    log->live_bytes += 32 + length;
}

uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

NOINLINE log_t *open(const char *path)
{
    log_t *log = new log_t();
    thread_mutex_init(&log->mutex);
    log->slots = (slot_t *)mem_calloc(256, sizeof(slot_t));
    log->capacity = 256;
    log->file = file_handle_open(path, FILE_HANDLE_OPEN_ALWAYS);
    uint64_t size = file_handle_size_get(log->file);
    std::vector<uint8_t> window(std::min<uint64_t>(1u << 20, size));
    uint64_t start = 0, filled = 0, off = 32;
    while (size - off >= 32) {
        if (!(off >= start && off + 32 <= start + filled)) {
            filled = std::min<uint64_t>(window.size(), size - off);
            start = off;
            file_handle_read_at(log->file, off, window.data(), filled);
        }
        const uint8_t *p = window.data() + (off - start);
        uint32_t length = get32(p + 28);
        if (memcmp(p, "MLRR", 4) != 0 || length == 0 || off + 32 + length > size)
            break;
        uint64_t stamp;
        memcpy(&stamp, p + 16, 8);
        index_put(log, get32(p + 4), get32(p + 8), get32(p + 12), off, stamp, get32(p + 24), length);
        off += 32 + (uint64_t)length;
    }
    log->end_offset = off;
    return log;
}

NOINLINE bool save(log_t *log, reclog_key_t key, const void *payload, uint32_t length, uint64_t stamp,
                   uint32_t value)
{
    uint64_t total = 32 + (uint64_t)length;
    uint8_t *record = (uint8_t *)mem_alloc((size_t)total);
    memcpy(record, "MLRR", 4);
    put32(record + 4, key.a);
    put32(record + 8, key.b);
    put32(record + 12, key.c);
    put64(record + 16, stamp);
    put32(record + 24, value);
    put32(record + 28, length);
    memcpy(record + 32, payload, length);
    thread_mutex_lock(&log->mutex);
    uint64_t offset = log->end_offset;
    log->end_offset += total;
    log->in_flight.fetch_add(1);
    thread_mutex_unlock(&log->mutex);
    bool ok = file_handle_write_at(log->file, offset + 4, record + 4, (size_t)total - 4) &&
              file_handle_write_at(log->file, offset, record, 4);
    mem_free(record);
    thread_mutex_lock(&log->mutex);
    if (ok)
        index_put(log, key.a, key.b, key.c, offset, stamp, value, length);
    thread_mutex_unlock(&log->mutex);
    log->in_flight.fetch_sub(1);
    return ok;
}

NOINLINE bool entry_get(log_t *log, reclog_key_t key, uint64_t *out_stamp)
{
    thread_mutex_lock(&log->mutex);
    bool hit;
    uint32_t i = index_find(log->slots, log->capacity, key.a, key.b, key.c, &hit);
    if (hit)
        *out_stamp = log->slots[i].stamp;
    thread_mutex_unlock(&log->mutex);
    return hit;
}

NOINLINE void close(log_t *log)
{
    file_handle_sync(log->file);
    file_handle_close(log->file);
    thread_mutex_destroy(&log->mutex);
    mem_free(log->slots);
    delete log;
}

} // namespace baseline

// Log sizes: the smoke run keeps the smallest, whose set-up takes seconds
// rather than minutes on a busy machine.
static void _log_sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(10000);
    if (!bench_smoke())
        b->Arg(100000)->Arg(1000000);
}

// ---- opening ----

// Opening (scan and index) a clean log of n records of 200 bytes.
void BM_ReclogOpen(benchmark::State &state)
{
    uint32_t n = (uint32_t)state.range(0);
    std::string path = open_file(n);
    reclog_options_t o = bench_options();
    for (auto _ : state) {
        reclog_t *log = reclog_create(path.c_str(), &o);
        reclog_stats_t s{};
        if (!reclog_stats_get(log, &s) || s.live_count != n)
            state.SkipWithError("open failed");
        reclog_destroy(log);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReclogOpen)->Apply(_log_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaselineOpen(benchmark::State &state)
{
    uint32_t n = (uint32_t)state.range(0);
    std::string path = open_file(n);
    for (auto _ : state) {
        baseline::log_t *log = baseline::open(path.c_str());
        if (log->live != n)
            state.SkipWithError("open failed");
        baseline::close(log);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BaselineOpen)->Apply(_log_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- looking up present keys ----
//
// Index lookups of keys the log holds, in a scattered order (a load or a
// stamp check does one before its read).

uint32_t scattered(uint32_t i, uint32_t n) { return (uint32_t)(((uint64_t)i * 2654435761u) % n); }

void BM_ReclogLookup(benchmark::State &state)
{
    uint32_t n = (uint32_t)state.range(0);
    reclog_options_t o = bench_options();
    reclog_t *log = reclog_create(open_file(n).c_str(), &o);
    uint32_t i = 0;
    uint64_t stamp = 0;
    for (auto _ : state) {
        if (!reclog_entry_get(log, grid_key(scattered(i++, n)), &stamp, nullptr))
            state.SkipWithError("key missing");
        benchmark::DoNotOptimize(stamp);
    }
    state.SetItemsProcessed(state.iterations());
    reclog_destroy(log);
}
BENCHMARK(BM_ReclogLookup)->Apply(_log_sizes);

void BM_BaselineLookup(benchmark::State &state)
{
    uint32_t n = (uint32_t)state.range(0);
    baseline::log_t *log = baseline::open(open_file(n).c_str());
    uint32_t i = 0;
    uint64_t stamp = 0;
    for (auto _ : state) {
        if (!baseline::entry_get(log, grid_key(scattered(i++, n)), &stamp))
            state.SkipWithError("key missing");
        benchmark::DoNotOptimize(stamp);
    }
    state.SetItemsProcessed(state.iterations());
    baseline::close(log);
}
BENCHMARK(BM_BaselineLookup)->Apply(_log_sizes);

// ---- saving new keys ----
//
// A log of n keys takes n more new keys, one save each, back to back as a
// world writes out its chunks (with no lookup between them, the log indexes
// them a batch at a time), so that every pass covers one doubling of the
// index and its cost is spread over the saves;
// passes repeat with a fresh log until about a million saves were timed, so
// that every size weighs the same. Each save is timed beside the same record
// written bare (all but the magic, then the magic, as a save lays it down) at
// the end of a second file, in the same loop so that both see the same
// machine, to a file that grows and is cut back with the log: the time
// reported is the save's, "write_us" the bare writes' and "own_us" the
// difference, the log's own cost.

const uint32_t saves_per_size = 1000000;

template <typename Open, typename Save, typename Close>
void save_bench(benchmark::State &state, const char *name, Open open, Save save, Close close)
{
    uint32_t n = (uint32_t)state.range(0);
    std::string path = bench_path(std::string(name) + "-" + std::to_string(n) + ".mlr");
    std::string side_path = bench_path(std::string(name) + "-side-" + std::to_string(n) + ".mlr");
    log_file_write(path, n, save_payload);
    log_file_write(side_path, n, save_payload);
    auto log = open(path);
    file_handle_t *side = file_handle_open(side_path.c_str(), FILE_HANDLE_READ_WRITE);
    uint64_t side_start = file_handle_size_get(side), side_end = side_start;
    std::vector<uint8_t> payload(save_payload, 7), record(32 + save_payload);
    double write_s = 0, save_s = 0;
    uint32_t i = n;
    for (auto _ : state) {
        if (i == 2 * n) {
            close(log);
            log_file_write(path, n, save_payload);
            log = open(path);
            i = n;
            // The bare writes go to a file of the same size as the log's: the
            // kernel's cost of a write grows with the file.
            file_handle_truncate(side, side_start);
            side_end = side_start;
        }
        reclog_key_t k = grid_key(i);
        auto t0 = std::chrono::steady_clock::now();
        record_build(record.data(), k, i, save_payload);
        bool ok = file_handle_write_at(side, side_end + 4, record.data() + 4, record.size() - 4) &&
                  file_handle_write_at(side, side_end, record.data(), 4);
        side_end += record.size();
        auto t1 = std::chrono::steady_clock::now();
        ok = save(log, k, payload.data(), i) && ok;
        auto t2 = std::chrono::steady_clock::now();
        if (!ok)
            state.SkipWithError("save failed");
        double w = std::chrono::duration<double>(t1 - t0).count(), sv = std::chrono::duration<double>(t2 - t1).count();
        write_s += w;
        save_s += sv;
        state.SetIterationTime(sv);
        i++;
    }
    double per = 1e6 / (double)state.iterations();
    state.counters["write_us"] = write_s * per;
    state.counters["own_us"] = (save_s - write_s) * per;
    close(log);
    file_handle_close(side);
    file_dir_remove(path.c_str());
    file_dir_remove(side_path.c_str());
}

void BM_ReclogSaveNewKey(benchmark::State &state)
{
    reclog_options_t o = bench_options();
    save_bench(
        state, "save", [&o](const std::string &path) { return reclog_create(path.c_str(), &o); },
        [](reclog_t *log, reclog_key_t k, const uint8_t *payload, uint32_t i) {
            return reclog_save(log, k, payload, save_payload, i, save_payload);
        },
        [](reclog_t *log) { reclog_destroy(log); });
}
BENCHMARK(BM_ReclogSaveNewKey)
    ->Apply(_log_sizes)
    ->Iterations(bench_smoke() ? 1000 : saves_per_size)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BaselineSaveNewKey(benchmark::State &state)
{
    save_bench(
        state, "baseline", [](const std::string &path) { return baseline::open(path.c_str()); },
        [](baseline::log_t *log, reclog_key_t k, const uint8_t *payload, uint32_t i) {
            return baseline::save(log, k, payload, save_payload, i, save_payload);
        },
        [](baseline::log_t *log) { baseline::close(log); });
}
BENCHMARK(BM_BaselineSaveNewKey)
    ->Apply(_log_sizes)
    ->Iterations(bench_smoke() ? 1000 : saves_per_size)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- parallel saves and compaction ----

reclog_t *g_shared = nullptr;

void save_setup(const benchmark::State &)
{
    std::string path = bench_path("saves.mlr");
    file_dir_remove(path.c_str());
    reclog_options_t o = bench_options();
    g_shared = reclog_create(path.c_str(), &o);
}

void save_teardown(const benchmark::State &)
{
    reclog_destroy(g_shared);
    g_shared = nullptr;
    file_dir_remove(bench_path("saves.mlr").c_str());
}

// Saves from 8 threads into one log; the argument is the payload size.
void BM_ReclogSaveParallel(benchmark::State &state)
{
    uint32_t size = (uint32_t)state.range(0);
    std::vector<uint8_t> payload(size);
    for (uint32_t i = 0; i < size; i++)
        payload[i] = (uint8_t)(i * 31 + state.thread_index());
    uint32_t n = 0;
    for (auto _ : state) {
        reclog_key_t k{(uint32_t)state.thread_index(), n++ % 4096, 0};
        if (!reclog_save(g_shared, k, payload.data(), size, n, size))
            state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)size);
}
BENCHMARK(BM_ReclogSaveParallel)
    ->Arg(4 << 10)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Threads(8)
    ->Setup(save_setup)
    ->Teardown(save_teardown)
    ->UseRealTime();

// Rewriting a log with 64 MiB of live records (16 KiB each).
void BM_ReclogCompact(benchmark::State &state)
{
    std::string path = bench_path("compact.mlr");
    reclog_options_t o = bench_options();
    file_dir_remove(path.c_str());
    reclog_t *log = reclog_create(path.c_str(), &o);
    std::vector<uint8_t> payload(16 << 10, 9);
    const uint32_t records = (64 << 20) / (16 << 10);
    for (uint32_t i = 0; i < records; i++)
        reclog_save(log, {i, 0, 0}, payload.data(), (uint32_t)payload.size(), i, 0);
    reclog_stats_t s{};
    reclog_stats_get(log, &s);
    for (auto _ : state) {
        if (!reclog_compact(log))
            state.SkipWithError("compaction failed");
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)s.live_bytes);
    reclog_destroy(log);
    file_dir_remove(path.c_str());
}
BENCHMARK(BM_ReclogCompact)->Unit(benchmark::kMillisecond);

} // namespace
