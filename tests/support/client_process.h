// The real maplorn program as a child process with a temporary folder as its
// working folder: start it, read what it prints, wait for lines of its log,
// signal it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/process.h"
#include "tests/support/test_support.h"

struct client_process_t {
    process_t *process = nullptr;
    std::string out;
    int32_t code = -1;
    const temp_dir_t *tmp = nullptr;
    // Given to env(1) before the program: "-u", "NAME" pairs first, then "NAME=value" entries.
    std::vector<std::string> env;
    // False: no --assets-dir from the source tree, so the base content comes
    // only from libplain in the run's plug-in folder (or not at all).
    bool source_assets = true;

    client_process_t() = default;
    client_process_t(const client_process_t &) = delete;
    client_process_t &operator=(const client_process_t &) = delete;
    ~client_process_t();

    // Runs maplorn in dir with its config, logs, worlds and plug-ins there and
    // the source tree's assets, then the extra arguments.
    bool start(const temp_dir_t &dir, const std::vector<std::string> &extra);
    // Appends what the child has printed to out.
    void drain();
    // Waits for the end and records the exit code; false when the client is
    // still running after the time (then its threads and its last words go to
    // stderr). Generous: a sanitized start-up and shut-down on a saturated
    // machine took over 30 s.
    bool finish(int timeout_ms = 120000);
    // Every log file in the folder, one after another.
    static std::string logs_in(const std::string &folder);
    std::string log() const;
    // True once a log file in folder holds the text; false when the time runs out.
    bool wait_in(const std::string &folder, const std::string &needle, int timeout_ms);
    bool wait_log(const std::string &needle, int timeout_ms = 20000);
    void signal(int number);
};
