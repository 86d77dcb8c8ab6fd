// The real maplorn program as a child process: see client_process.h.
#include "tests/support/client_process.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

client_process_t::~client_process_t()
{
    if (process)
        process_destroy(process);
}

bool client_process_t::start(const temp_dir_t &dir, const std::vector<std::string> &extra)
{
    tmp = &dir;
    // In the folder, so that its cache, scripts and "./server" are the run's own.
    std::vector<std::string> args = {"env", "-C", dir.path()};
    args.insert(args.end(), env.begin(), env.end());
    std::vector<std::string> program = {MAPLORN_BINARY_DIR "/maplorn",
                                        "--config=" + dir.file("config.json"),
                                        "--log-level=debug",
                                        "--logs-dir=" + dir.file("logs"),
                                        "--worlds-dir=" + dir.file("worlds"),
                                        "--plugins-dir=" + dir.file("plugins")};
    // The base content comes from the source tree unless libplain is installed
    // in the run's plug-in folder, which then brings it as the program loads it.
    if (source_assets && !std::filesystem::exists(dir.file("plugins/vanilla/libplain.so")))
        program.push_back(std::string("--assets-dir=") + MAPLORN_BASE_CLIENT_ASSETS_DIR);
    args.insert(args.end(), program.begin(), program.end());
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    process = process_create("/usr/bin/env", argv.data());
    return process != nullptr;
}

void client_process_t::drain()
{
    char buffer[4096];
    int64_t n;
    while (process && (n = process_stdout_read(process, buffer, sizeof buffer)) > 0)
        out.append(buffer, (size_t)n);
    while (process && (n = process_stderr_read(process, buffer, sizeof buffer)) > 0)
        out.append(buffer, (size_t)n);
}

bool client_process_t::finish(int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        drain();
        if (!process_alive_check(process, &code)) {
            drain();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string client_process_t::logs_in(const std::string &folder)
{
    std::string text;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
        text += test_read_file(entry.path().string());
    return text;
}

std::string client_process_t::log() const
{
    return logs_in(tmp->file("logs"));
}

bool client_process_t::wait_in(const std::string &folder, const std::string &needle, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        drain();
        if (logs_in(folder).find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool client_process_t::wait_log(const std::string &needle, int timeout_ms)
{
    return wait_in(tmp->file("logs"), needle, timeout_ms);
}

void client_process_t::signal(int number)
{
    kill(process->pid, number);
}
