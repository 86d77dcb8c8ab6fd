// Benchmarks of the player records: loading a full players folder of 4,096
// records at start-up, and one flush that writes 1,000 changed records.
#include "server/program/players.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/files.h"
#include "engine/ids.h"

namespace {

// A world folder whose "players" holds 4,096 records with a small inventory,
// made once per run.
struct _world_t {
    std::string root;
    _world_t()
    {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a literal
        // pointer.
        char tmpl[] = "/tmp/maplorn-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        root = tmpl;
        std::string folder = root + "/players";
        file_dir_recursive_create(folder.c_str());
        for (int i = 0; i < PLAYERS_LOAD_MAX; i++) {
            // 36 characters and the terminator. The index fills the last group as 12 decimal
            // digits, so 7 ends in 000000000007; the differing first groups keep player and client
            // ids apart.
            char u[37], c[37];
            snprintf(u, sizeof u, "00000000-0000-1000-8000-%012d", i);
            snprintf(c, sizeof c, "10000000-0000-4000-8000-%012d", i);
            std::string text = std::string("{\"uuid\": \"") + u + "\", \"client_uuid\": \"" + c +
                               "\", \"name\": \"player" + std::to_string(i) +
                               "\", \"mode\": \"DEFAULT\", \"first_seen\": \"2026-01-01 10:00:00\", "
                               "\"last_seen\": \"2026-01-02 10:00:00\", \"last_seen_ms\": 1767348000000, "
                               "\"connections\": 12, \"last_names\": [\"old\"], \"position\": [1.5, 64, -20.25], "
                               "\"dimension\": 0, \"inventory\": {\"base:left_hand\": {\"item\": \"base:stone\", "
                               "\"count\": 12}, \"base:right_hand\": {\"item\": \"base:torch\", \"count\": 3, "
                               "\"temperature\": 40.5}}}";
            std::string path = folder + "/" + u + ".json";
            file_write(path.c_str(), text.data(), text.size());
        }
    }
    ~_world_t() { file_dir_remove(root.c_str()); }
};

// Built on the first call, shared by both benchmarks and removed at process exit. The flush
// benchmark rewrites records in this same folder.
_world_t &_world(void)
{
    static _world_t world;
    return world;
}

void BM_PlayersLoad4096(benchmark::State &state)
{
    // Taken before the loop, so that writing the folder is not timed.
    const std::string &root = _world().root;
    for (auto _ : state) {
        if (!players_init(root.c_str()))
            state.SkipWithError("players_init failed");
        benchmark::DoNotOptimize(players_count());
        // Each load needs a shutdown before the next players_init, but its cost is kept out of the
        // figure.
        state.PauseTiming();
        players_shutdown();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * PLAYERS_LOAD_MAX);
}
BENCHMARK(BM_PlayersLoad4096)->Unit(benchmark::kMillisecond);

void BM_PlayersFlush1000Changed(benchmark::State &state)
{
    const std::string &root = _world().root;
    if (!players_init(root.c_str())) {
        state.SkipWithError("players_init failed");
        return;
    }
    std::vector<std::array<uint8_t, 16>> uuids(1000);
    for (int i = 0; i < 1000; i++) {
        char u[37];
        // Every fourth record, 0 to 3996, so the changed ones are spread over the folder. The
        // format must match the one _world_t writes, or the ids name no loaded player.
        snprintf(u, sizeof u, "00000000-0000-1000-8000-%012d", i * 4);
        uuid_t id;
        uuid_parse(u, &id);
        // Ids are kept as raw bytes, so the loop does no parsing.
        memcpy(uuids[i].data(), id.bytes, 16);
    }
    double step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new step moves every player away from the position saved last time: the third pass
        // saves 3, 64, -3 after 2, 64, -2. Without it, later passes would save identical positions
        // and have no real change to flush.
        step += 1;
        for (auto &u : uuids)
            players_position_save(u.data(), step, 64, -step, 0);
        state.ResumeTiming();
        if (!players_flush())
            state.SkipWithError("players_flush failed");
    }
    // Counts records, not flushes: 10 iterations make 10,000 items.
    state.SetItemsProcessed(state.iterations() * 1000);
    players_shutdown();
}
BENCHMARK(BM_PlayersFlush1000Changed)->Unit(benchmark::kMillisecond);

} // namespace
