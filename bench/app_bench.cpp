// Cold start and shut-down of the engine and application with 2,000 base
// assets and two plug-ins.
#include "engine/app.h"
#include "engine/engine.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Times whole start-up and shut-down cycles of a server-host engine and its application.
// _bench_home_t builds a temporary home with assets, plug-ins and a command line pointing at them,
// once and outside the timed loop, and its destructor deletes the folder. Each iteration starts
// the engine before the application and shuts them down the other way round.
struct _bench_home_t {
    fs::path root;
    std::vector<std::string> args;
    std::vector<const char *> argv;

    _bench_home_t()
    {
        char tmpl[] = "/tmp/maplorn-app-bench-XXXXXX";
        root = mkdtemp(tmpl) ? fs::path(tmpl) : fs::temp_directory_path() / "maplorn-app-bench";
        for (int i = 0; i < 2000; i++) {
            // A hundred files share a folder: entry250 goes into item2.
            fs::path file = root / "assets" / "base" / "data" / ("item" + std::to_string(i / 100)) /
                            ("entry" + std::to_string(i) + ".json");
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "{\"index\":" << i << ",\"name\":\"entry\",\"tags\":[\"a\",\"b\"]}";
        }
        // The fixture plug-ins are built next to the benchmark.
        fs::path fixtures = fs::read_symlink("/proc/self/exe").parent_path() / "fixtures" / "plugins";
        fs::create_directories(root / "plugins");
        for (const char *lib : {"libprobe.so", "libprobe2.so"}) {
            std::error_code ec;
            // With an error code a failed copy does not throw, so the run goes on without that
            // library.
            fs::copy_file(fixtures / lib, root / "plugins" / lib, ec);
        }
        args = {"bench", "--no-config", "--logs-dir=" + (root / "logs").string(),
                "--assets-dir=" + (root / "assets").string(), "--plugins-dir=" + (root / "plugins").string()};
        // The pointers refer to the strings in args, so args must not change from here on.
        for (const std::string &arg : args)
            argv.push_back(arg.c_str());
    }
    ~_bench_home_t()
    {
        // An exception leaving a destructor would end the program, hence the error code.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

static void BM_AppColdStartAndShutdown(benchmark::State &state)
{
    _bench_home_t home;
    for (auto _ : state) {
        engine_t *engine = engine_init((int)home.argv.size(), home.argv.data(), ENGINE_HOST_SERVER);
        app_t *app = engine ? app_init(engine) : nullptr;
        if (!app) {
            state.SkipWithError("start-up failed");
            engine_shutdown(engine);
            break;
        }
        app_shutdown(app);
        engine_shutdown(engine);
    }
}
BENCHMARK(BM_AppColdStartAndShutdown)->Unit(benchmark::kMillisecond);
