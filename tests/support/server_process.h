// The real server program as a child process in a temporary folder: start it
// with its folders inside the test's, wait for lines of its log, stop it.
#pragma once

#include "engine/process.h"
#include "tests/support/test_support.h"

#include <cstdint>
#include <string>
#include <vector>

struct server_process_t {
    process_t *process = nullptr;
    std::string out;
    int32_t code = -1;
};

// Starts the program at binary as "server --no-config --no-console" with logs,
// plug-ins and worlds in tmp and the given assets folder, then the extra
// arguments.
bool server_process_start(server_process_t &run, const std::string &binary, const temp_dir_t &tmp,
                          const std::string &assets, const std::vector<std::string> &extra);
// Waits (bounded, about 30 s) for the child to end and records its exit code
// (-2 when it did not end).
void server_process_finish(server_process_t &run);
// The run's log file, or "" before it exists.
std::string server_process_log(const temp_dir_t &tmp);
// True once the log holds the text; false when the child ends first or the
// time runs out.
bool server_process_wait_log(server_process_t &run, const temp_dir_t &tmp, const std::string &text,
                             uint32_t timeout_ms);
// Sends the signal and waits for the end.
void server_process_stop(server_process_t &run, int signal_number);
// How many times the text occurs in the log.
size_t server_process_log_count(const temp_dir_t &tmp, const std::string &text);
