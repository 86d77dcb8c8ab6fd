// Frames of the windowed client on lavapipe at 640 x 360, vsync off, on a
// private Xvfb screen: a clear-only frame against a frame with the interface
// (the base-style window), and the main thread's cost of a frame that
// captures a screenshot (encoding runs on writer threads). Each reports the
// wall time per frame and, apart, the main thread's own CPU time.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/support/bench_smoke.h"
#include "client/graphics/graphics.h"
#include "client/graphics/screenshot.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/process.h"
#include "ui/ui.h"

namespace {

// Starts a private X server, opens the client's window on it and times whole frames with or
// without the interface and with or without a screenshot. One static fixture holds the server, the
// window and a scratch directory; it is built by the first run and torn down at exit. For each run
// _graphics switches the interface on or off and draws some untimed frames, then _frames measures.
// Wall time is taken over the whole loop, while the thread's CPU time is summed frame by frame.
double _thread_cpu_ms(void)
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct _bench_graphics_t {
    process_t *xvfb = nullptr;
    engine_t engine{};
    graphics_t *g = nullptr;
    std::string dir;

    _bench_graphics_t()
    {
        // The process id keeps runs at the same time out of each other's directory.
        dir = (std::filesystem::temp_directory_path() / ("maplorn_frame_bench_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
        // Each early return leaves g null, which _graphics later reports as a skipped benchmark.
        if (chdir(dir.c_str()) != 0)
            return;
        // With -displayfd 1 the server picks a free display number itself and writes it to its
        // standard output once it is ready. Its screen is larger than the 640 x 360 window. The
        // list must end with a null pointer.
        char *argv[] = {(char *)"Xvfb", (char *)"-displayfd", (char *)"1", (char *)"-screen", (char *)"0",
                        (char *)"712x400x24", (char *)"-nolisten", (char *)"tcp", (char *)"-noreset", nullptr};
        xvfb = process_create("/usr/bin/Xvfb", argv);
        std::string out;
        // The number may arrive in pieces, so reading goes on until the newline. At 10 ms a turn
        // the loop gives up after about 20 seconds, and it doesn't run at all if the server failed
        // to start.
        for (int i = 0; xvfb && i < 2000 && out.find('\n') == std::string::npos; i++) {
            char buffer[32];
            int64_t n = process_stdout_read(xvfb, buffer, sizeof buffer);
            if (n > 0)
                out.append(buffer, (size_t)n);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (out.find('\n') == std::string::npos)
            return;
        // Output of "57" and a newline becomes ":57". This has to be set before graphics_init
        // opens the window.
        setenv("DISPLAY", (":" + out.substr(0, out.find('\n'))).c_str(), 1);
        // Points the Vulkan loader at lavapipe's driver alone, so a real GPU in the machine isn't
        // used.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        logger_init((dir + "/logs").c_str(), LOG_WARN, false, "client");
        engine.events = events_init();
        engine.cmdline = cmdline_init();
        const char *args[] = {"maplorn"};
        cmdline_parse(1, args);
        config_init(&engine, nullptr);
        graphics_config_register();
        // The settings can be set only once registered, and must be in place before graphics_init
        // reads them.
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
        config_bool_set("graphics.vsync", false);
        g = graphics_init();
    }
    ~_bench_graphics_t()
    {
        // The interface goes before the graphics it was started on, and the X server only after
        // the window is gone. The directory is last, once the logger has stopped writing there.
        ui_shutdown();
        graphics_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        logger_shutdown();
        if (xvfb) {
            process_signal_send(xvfb, PROCESS_SIGNAL_STOP);
            process_wait(xvfb);
            process_destroy(xvfb);
        }
        std::error_code ec;
        // The error_code form reports failure without throwing, which would end the program from
        // inside a destructor.
        std::filesystem::remove_all(dir, ec);
    }
};

graphics_t *_graphics(benchmark::State &state, bool interface)
{
    static _bench_graphics_t bench;
    if (!bench.g) {
        state.SkipWithError("no window or Vulkan device");
        return nullptr;
    }
    // The fixture is shared, so an earlier run may have left the interface in either state; each
    // run sets the one it needs.
    if (interface)
        ui_init(bench.g);
    else
        ui_shutdown();
    for (int i = 0; i < 10; i++) // settle: font atlas, pipelines, buffers
        graphics_frame(bench.g);
    return bench.g;
}

void _frames(benchmark::State &state, bool interface, bool capture)
{
    graphics_t *g = _graphics(state, interface);
    if (!g)
        return;
    double cpu_ms = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        double before = _thread_cpu_ms();
        if (capture) {
            char path[SCREENSHOT_PATH_MAX], error[SCREENSHOT_ERROR_MAX];
            screenshot_take(false, false, path, sizeof path, error, sizeof error);
        }
        graphics_frame(g);
        // The clock counts the calling thread only, so work on lavapipe's and the screenshot
        // writers' threads shows up in frame_ms but not here.
        cpu_ms += _thread_cpu_ms() - before;
    }
    double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["frame_ms"] = wall_ms / (double)state.iterations();
    state.counters["main_cpu_ms"] = cpu_ms / (double)state.iterations();
}

void BM_FrameClearOnly(benchmark::State &state)
{
    _frames(state, false, false);
}
// A smoke run only shows each frame kind still draws: a frame or two, not two seconds.
BENCHMARK(BM_FrameClearOnly)->Unit(benchmark::kMillisecond)->MinTime(bench_smoke() ? 0.001 : 2.0)->UseRealTime();

void BM_FrameInterface(benchmark::State &state)
{
    _frames(state, true, false);
}
// Real time decides when enough frames have run, since much of a frame's work happens off the main
// thread.
BENCHMARK(BM_FrameInterface)->Unit(benchmark::kMillisecond)->MinTime(bench_smoke() ? 0.001 : 2.0)->UseRealTime();

void BM_FrameInterfaceCapture(benchmark::State &state)
{
    _frames(state, true, true);
}
// A fixed count bounds how many screenshots are written: 40, or 2 in a smoke run.
BENCHMARK(BM_FrameInterfaceCapture)->Unit(benchmark::kMillisecond)->Iterations(bench_smoke() ? 2 : 40);

} // namespace
