// The real server program as a child process: see server_process.h.
#include "tests/support/server_process.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/net_test_server.h"

// Runs a server child and watches it through its log files and exit state. Starting fills the run
// record, waiting polls the log, and finishing or stopping collects the exit code and frees the
// process handle. Both polling loops empty the child's pipes on every pass, since a child that
// fills a pipe would block on its next write. Standard output accumulates in the record, while
// standard error is read and dropped.
static void _server_process_drain(server_process_t &run)
{
    char buffer[4096];
    int64_t n;
    while ((n = process_stdout_read(run.process, buffer, sizeof buffer)) > 0)
        run.out.append(buffer, (size_t)n);
    while (process_stderr_read(run.process, buffer, sizeof buffer) > 0) {
    }
}

bool server_process_start(server_process_t &run, const std::string &binary, const temp_dir_t &tmp,
                          const std::string &assets, const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {"server",
                                     "--no-config",
                                     "--no-console",
                                     "--logs-dir=" + tmp.file("logs"),
                                     "--assets-dir=" + assets,
                                     "--plugins-dir=" + tmp.file("plugins"),
                                     "--worlds-dir=" + tmp.file("worlds")};
    // Most runs need no spawn generated; a test that does passes its own radius.
    auto given = [&](const char *prefix) {
        // Matches only at the start of an argument, so "--server.port=4000" counts as given for
        // "--server.port" and the default is left out.
        for (const std::string &arg : extra)
            if (arg.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    if (!given("--server.spawn-pregen-radius"))
        args.push_back("--server.spawn-pregen-radius=0");
    // Tests run side by side: each server on a free loopback port of its own.
    if (!given("--server.port"))
        args.push_back("--server.port=" + std::to_string(net_test_free_port()));
    if (!given("--server.address"))
        args.push_back("--server.address=127.0.0.1");
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    // The pointers refer into the strings of args, so the list must be complete before this loop;
    // a later insertion could move them.
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    run.process = process_create(binary.c_str(), argv.data());
    return run.process != nullptr;
}

void server_process_finish(server_process_t &run)
{
    if (!run.process)
        return;
    // 3000 passes of 10 ms give the bound of about 30 s. The alive check also stores the exit code
    // once the child has ended.
    for (int i = 0; i < 3000 && process_alive_check(run.process, &run.code); i++) {
        _server_process_drain(run);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Picks up what the child wrote between the last pass and its exit.
    _server_process_drain(run);
    if (process_alive_check(run.process, &run.code)) {
        kill(run.process->pid, SIGKILL);
        // Set after the kill so that a forced end can be told from the server's own exit codes.
        run.code = -2;
    }
    process_destroy(run.process);
    // Makes a second finish return at once, with the recorded code kept.
    run.process = nullptr;
}

std::string server_process_log(const temp_dir_t &tmp)
{
    std::error_code ec;
    std::string log;
    // Each file read replaces the one before, so the folder is expected to hold a single log. The
    // error code keeps a missing folder from throwing and yields "".
    for (const auto &entry : std::filesystem::directory_iterator(tmp.file("logs"), ec))
        log = test_read_file(entry.path().string());
    return log;
}

bool server_process_wait_log(server_process_t &run, const temp_dir_t &tmp, const std::string &text,
                             uint32_t timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        _server_process_drain(run);
        if (server_process_log(tmp).find(text) != std::string::npos)
            return true;
        // The child may write the text and exit just after the read above, so the log is read once
        // more before giving up.
        if (!process_alive_check(run.process, nullptr))
            return server_process_log(tmp).find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void server_process_stop(server_process_t &run, int signal_number)
{
    if (run.process)
        kill(run.process->pid, signal_number);
    server_process_finish(run);
}

size_t server_process_log_count(const temp_dir_t &tmp, const std::string &text)
{
    std::string log = server_process_log(tmp);
    size_t count = 0;
    // Resumes after the whole match, so overlaps are not counted: "aa" occurs twice in "aaaa". The
    // text must not be empty, or the search would never advance.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        count++;
    return count;
}
