// The real maplorn program as a child process: see client_process.h.
#include "tests/support/client_process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

// The last lines of a text.
static std::string _tail(const std::string &text, size_t lines)
{
    // Walks back from the end and counts line breaks, but not one that closes the text. The break
    // it stops at is part of the result: for "a\nb\n" and one line, the last break is passed over,
    // the one at index 1 counts, and "\nb\n" comes back.
    size_t at = text.size();
    while (at > 0 && lines > 0)
        if (text[--at] == '\n' && at + 1 < text.size())
            lines--;
    return text.substr(at);
}

// Each thread of our maplorn children with its state and where it sleeps: a
// client that does not stop in time shows which thread holds it up.
static std::string _children_threads()
{
    std::string text;
    const int self = (int)getpid();
    std::error_code ec;
    for (const auto &proc : std::filesystem::directory_iterator("/proc", ec)) {
        std::string comm;
        std::getline(std::ifstream(proc.path() / "comm"), comm);
        char state = 0;
        int parent = 0;
        // Entries of /proc that are no processes have no comm file, so their name stays empty and
        // they drop out here before stat is read. The parent check leaves out maplorn processes
        // that other programs started.
        if (comm != "maplorn" || !process_stat_read((proc.path() / "stat").c_str(), &state, &parent) ||
            parent != self)
            continue;
        // With the error code, a task folder that can't be opened gives an empty loop instead of
        // an exception.
        for (const auto &task : std::filesystem::directory_iterator(proc.path() / "task", ec)) {
            std::string name, wchan;
            std::getline(std::ifstream(task.path() / "comm"), name);
            std::getline(std::ifstream(task.path() / "wchan"), wchan);
            // This overwrites state and parent of the process, which are no longer needed. A
            // thread that can't be read is still listed, with state '?'.
            if (!process_stat_read((task.path() / "stat").c_str(), &state, &parent))
                state = '?';
            text += "  thread " + task.path().filename().string() + " " + name + " state " + state + " wchan " +
                    wchan + "\n";
        }
    }
    return text;
}

client_process_t::~client_process_t()
{
    if (process)
        process_destroy(process);
}

bool client_process_t::start(const temp_dir_t &dir, const std::vector<std::string> &extra)
{
    // Only the address is kept, and log() and wait_log() go through it, so the folder must outlive
    // their use.
    tmp = &dir;
    // In the folder, so that its cache, scripts and "./server" are the run's own.
    std::vector<std::string> args = {"env", "-C", dir.path()};
    // The order matters to env(1): its options come first, then NAME=value entries, then the
    // program with its arguments.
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
    // The pointers lead into the strings of args, so args must not change from here until the
    // process is created. The closing null marks the end of the list.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // env replaces itself with the program and keeps its pid, so signal() reaches maplorn itself.
    process = process_create("/usr/bin/env", argv.data());
    return process != nullptr;
}

void client_process_t::drain()
{
    // Each stream is read until a read gives nothing more, first stdout, then stderr. So out holds
    // the text in the order it was collected, which need not be the order in which the child
    // printed it.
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
        // Emptying the pipes on each round matters: a child that fills a pipe nobody reads would
        // block in its write and never end.
        drain();
        if (!process_alive_check(process, &code)) {
            // Picks up what the child printed between the last drain and its exit.
            drain();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fprintf(stderr, "maplorn still running after %d ms.\nIts threads:\n%sWhat it printed last:\n%s\nIts log ends:\n%s\n",
            timeout_ms, _children_threads().c_str(), _tail(out, 20).c_str(), tmp ? _tail(log(), 40).c_str() : "");
    return false;
}

std::string client_process_t::logs_in(const std::string &folder)
{
    // The files come in the order the folder lists them, which is not sorted. A folder that does
    // not exist yet gives an empty text, so waiting may begin before the first log is written.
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
    // Each round reads the whole files again, so a line logged before this call also counts.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        drain();
        if (logs_in(folder).find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fprintf(stderr, "maplorn still running after %d ms.\nIts threads:\n%sWhat it printed last:\n%s\nIts log ends:\n%s\n",
            timeout_ms, _children_threads().c_str(), _tail(out, 20).c_str(), tmp ? _tail(log(), 40).c_str() : "");
    return false;
}

bool client_process_t::wait_log(const std::string &needle, int timeout_ms)
{
    return wait_in(tmp->file("logs"), needle, timeout_ms);
}

void client_process_t::signal(int number)
{
    // Needs a successful start(), since process is used unchecked. This only sends the signal;
    // finish() collects the exit code.
    kill(process->pid, number);
}
