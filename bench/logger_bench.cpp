// Logger throughput: lines per second into the per-run file, below-threshold
// calls, and the throttled variant on one hot call site.
#include "engine/logger.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "engine/files.h"

// A fresh log directory for one benchmark run, removed afterwards.
struct _bench_log_dir_t {
    std::string path;
    _bench_log_dir_t()
    {
        char pattern[] = "/tmp/maplorn_logger_bench_XXXXXX";
        const char *made = mkdtemp(pattern);
        // If no directory could be made, the logs go straight into /tmp.
        path = made ? made : "/tmp";
    }
    ~_bench_log_dir_t()
    {
        // The fallback is a shared system folder, so only a directory made by this object is
        // deleted.
        if (path != "/tmp")
            file_dir_remove(path.c_str());
    }
};

static void BM_LogLineToFile(benchmark::State &state)
{
    _bench_log_dir_t dir;
    logger_init(dir.path.c_str(), LOG_INFO, false, "bench");
    int64_t i = 0;
    for (auto _ : state)
        logger_log(LOG_INFO, "Bench", "chunk %lld meshed in %d ms", (long long)i++, 3);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("lines");
    // Must come before the function ends, when the destructor of dir deletes the folder being
    // logged to.
    logger_shutdown();
}
BENCHMARK(BM_LogLineToFile);

static void BM_LogLineToFileFromThreads(benchmark::State &state)
{
    // Every thread runs this function, so the pointer is static. Only thread 0 sets and deletes
    // it.
    static _bench_log_dir_t *dir;
    // The library holds all threads at the start and end of the timed loop, so this setup finishes
    // before any thread logs, and the shutdown below runs after the last line.
    if (state.thread_index() == 0) {
        dir = new _bench_log_dir_t();
        logger_init(dir->path.c_str(), LOG_INFO, false, "bench");
    }
    for (auto _ : state)
        logger_log(LOG_INFO, "Bench", "worker %d line", (int)state.thread_index());
    // Each thread reports its own iterations and the library sums them.
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        logger_shutdown();
        delete dir;
    }
}
BENCHMARK(BM_LogLineToFileFromThreads)->Threads(4)->UseRealTime();

static void BM_LogBelowThreshold(benchmark::State &state)
{
    _bench_log_dir_t dir;
    // The threshold is above LOG_DEBUG, so the loop measures only the cost of a rejected call.
    logger_init(dir.path.c_str(), LOG_WARN, false, "bench");
    for (auto _ : state)
        logger_log(LOG_DEBUG, "Bench", "dropped %d", 1);
    state.SetItemsProcessed(state.iterations());
    logger_shutdown();
}
BENCHMARK(BM_LogBelowThreshold);

static void BM_LogThrottledHotSite(benchmark::State &state)
{
    _bench_log_dir_t dir;
    logger_init(dir.path.c_str(), LOG_INFO, false, "bench");
    // One throttle state for the whole loop makes every call count as the same site. Being static,
    // it also carries over between runs.
    static log_throttle_t site;
    for (auto _ : state)
        logger_log_throttled(&site, 1000, LOG_WARN, "Bench", "queue full");
    state.SetItemsProcessed(state.iterations());
    logger_shutdown();
}
BENCHMARK(BM_LogThrottledHotSite);
