// Single play from the outside: how long `maplorn --headless --launch` takes
// on an existing world from its start until the client is in game (it has
// asked for the chunks around its spawn), and until it has ended after a stop
// signal.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_smoke.h"
#include "engine/process.h"

namespace {

// Reads the whole folder again on each call, so a caller can poll it while another process is
// still writing there. A folder that does not exist yet sets ec and gives an empty string instead
// of an exception.
std::string _logs(const std::string &folder)
{
    std::string text;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        std::ifstream in(entry.path());
        std::stringstream buffer;
        buffer << in.rdbuf();
        text += buffer.str();
    }
    return text;
}

// Owns one temp folder, named by process id, for the whole benchmark. Worlds, config and plug-ins
// stay in it between runs, which is how a later run finds the world that the first one made.
struct _launch_dir_t {
    std::string dir;
    _launch_dir_t()
    {
        dir = (std::filesystem::temp_directory_path() / ("maplorn_launch_bench_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
        std::ofstream script(dir + "/server");
        // run() starts the client with this folder as its working folder, where the script stands
        // as "server". It fixes the asset and log folders and passes its own arguments on. With
        // exec the shell is replaced, so the real server keeps the script's process id.
        script << "#!/bin/sh\nexec " MAPLORN_BINARY_DIR "/server --assets-dir=" MAPLORN_BASE_ASSETS_DIR
                  " --logs-dir=" << dir << "/server-logs \"$@\"\n";
        // Closing writes the text out and gives up the write handle, as Linux refuses to execute a
        // file that is still open for writing.
        script.close();
        chmod((dir + "/server").c_str(), 0755);
    }
    ~_launch_dir_t()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // One run: start, wait until in game, stop. Seconds to in game,
    // or -1 when it did not come.
    double run(bool create)
    {
        // The wait below searches the logs for a line, and one left by the previous run would
        // match at once and give a far too short time.
        std::filesystem::remove_all(dir + "/logs");
        std::vector<std::string> args = {"maplorn", "--headless", "--config=" + dir + "/config.json",
                                         "--logs-dir=" + dir + "/logs", "--worlds-dir=" + dir + "/worlds",
                                         "--plugins-dir=" + dir + "/plugins",
                                         "--assets-dir=" MAPLORN_BASE_CLIENT_ASSETS_DIR, "--launch=bench"};
        if (create)
            args.push_back("--world.seed=5");
        // The pointers lead into the strings of args, so args must not change from here on. The
        // list ends with a null, as argv does.
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::string here = std::filesystem::current_path().string();
        // The child inherits the working folder, so it is switched just around the start and then
        // put back. It belongs to the whole process, not to this object.
        if (chdir(dir.c_str()) != 0)
            return -1;
        auto start = std::chrono::steady_clock::now();
        process_t *process = process_create(MAPLORN_BINARY_DIR "/maplorn", argv.data());
        if (chdir(here.c_str()) != 0 || !process)
            return -1;
        double seconds = -1;
        char sink[4096];
        // After 60 seconds without the line, seconds is still -1, but the code below still stops
        // the process and waits for it.
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
            // Output is read and dropped, because a child blocks on writing once its pipe is full.
            while (process_stdout_read(process, sink, sizeof sink) > 0 || process_stderr_read(process, sink, sizeof sink) > 0) {
            }
            if (_logs(dir + "/logs").find("chunk(s) around spawn") != std::string::npos) {
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Sent after a timeout as well as after success, so no client outlives its run.
        kill(process->pid, SIGINT);
        // The pipes are drained here too, or a client that prints while it shuts down could block
        // and never end.
        while (process_alive_check(process, nullptr)) {
            while (process_stdout_read(process, sink, sizeof sink) > 0 || process_stderr_read(process, sink, sizeof sink) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        process_destroy(process);
        return seconds;
    }
};

} // namespace

static void BM_LaunchExistingWorldToInGame(benchmark::State &state)
{
    _launch_dir_t launch;
    // Creates the world outside the timed loop.
    if (launch.run(true) < 0) {
        state.SkipWithError("the first launch did not get in game");
        return;
    }
    for (auto _ : state) {
        double seconds = launch.run(false);
        if (seconds < 0) {
            state.SkipWithError("a launch did not get in game");
            return;
        }
        // Manual time takes just the span from start to in game; the shutdown that run() waits for
        // is left out.
        state.SetIterationTime(seconds);
    }
}
// A smoke run shows one launch into the existing world gets in game.
BENCHMARK(BM_LaunchExistingWorldToInGame)
    ->UseManualTime()
    ->Iterations(bench_smoke() ? 1 : 3)
    ->Unit(benchmark::kMillisecond);
