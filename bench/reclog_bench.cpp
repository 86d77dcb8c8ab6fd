// Record log: parallel saves, opening a large index and compaction throughput.
#include "engine/reclog.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/files.h"
#include "engine/platform.h"

namespace {

const char bench_tag[] = "bench-v1";

reclog_options_t bench_options()
{
    reclog_options_t o{};
    o.tag = bench_tag;
    o.tag_length = sizeof bench_tag - 1;
    return o;
}

// A scratch folder removed when the program ends.
struct bench_dir_t {
    std::string path;
    bench_dir_t()
    {
        char tmpl[] = "/tmp/maplorn-reclog-bench-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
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

std::string bench_path(const char *name) { return bench_dir() + "/" + name; }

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

// Opening (scan and index) a log of 100k records of 200 bytes.
void BM_ReclogOpen100k(benchmark::State &state)
{
    std::string path = bench_path("open.mlr");
    reclog_options_t o = bench_options();
    {
        file_dir_remove(path.c_str());
        reclog_t *log = reclog_create(path.c_str(), &o);
        std::vector<uint8_t> payload(200, 5);
        for (uint32_t i = 0; i < 100000; i++)
            reclog_save(log, {i % 317, i / 317, 1}, payload.data(), (uint32_t)payload.size(), i, 0);
        reclog_destroy(log);
    }
    for (auto _ : state) {
        reclog_t *log = reclog_create(path.c_str(), &o);
        if (!log)
            state.SkipWithError("open failed");
        reclog_destroy(log);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
    file_dir_remove(path.c_str());
}
BENCHMARK(BM_ReclogOpen100k)->Unit(benchmark::kMillisecond);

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
