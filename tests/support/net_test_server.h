// End-to-end test support: the real `server` program as a child process in a
// temporary folder, on a free loopback port, with its output drained on a
// thread of its own and its log file readable at any time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/process.h"
#include "tests/support/test_support.h"

// A port whose TCP and UDP sides are both free now (random, so parallel tests
// rarely meet); 0 when none was found.
uint16_t net_test_free_port(void);

class net_test_server_t {
public:
    net_test_server_t() = default;
    ~net_test_server_t();
    net_test_server_t(const net_test_server_t &) = delete;
    net_test_server_t &operator=(const net_test_server_t &) = delete;

    // Starts the server in tmp with --no-config, --no-console, logs, worlds
    // and plug-ins under tmp, the base server assets of the source tree, a
    // free port and discovery off (extra may set any of these itself), then
    // waits for "Server ready". False when it did not get there.
    bool start(const temp_dir_t &tmp, std::vector<std::string> extra = {}, int timeout_ms = 60000);
    // True once the log holds needle (bounded wait).
    bool wait_log(const std::string &needle, int timeout_ms = 10000);
    // The run's log file as it stands.
    std::string log() const;
    // What the server printed on standard output so far.
    std::string output();
    // What it printed on standard error (sanitizer reports land there).
    std::string errors();
    bool alive();
    // Writes one line to the server's console; needs console set before start.
    bool console_line(const std::string &line);
    // Runs the Lua statements, which leave their answer in `a`, on the console
    // and returns the answer as the server prints it; "" when it gave none
    // within timeout_ms. Only what the server prints after the call counts.
    std::string answer(const std::string &body, int timeout_ms = 60000);
    // Makes the ground at cell c the same whatever the world generated there:
    // a stone well (floor under c, walls around a 3 x 3 shaft of air from c up
    // five cells, a roof over it), held against gravity, its shaft dry. Needs
    // console; holds the simulation still while it builds (and lets it go
    // unless it was held before); true once the server reads it back.
    bool ground_build(const int32_t c[3]);
    // Runs the Lua `before` (a clock to set, a freeze), then holds a clear sky
    // over the whole world; needs console. True once the server says it holds.
    bool sky_hold(const std::string &before);
    // SIGTERM and a bounded wait; the exit code (-2 when it had to be killed).
    int32_t stop();
    uint16_t port = 0;
    process_t *process = nullptr;
    // Keeps the stdin console (no --no-console) so a test can type Lua.
    bool console = false;

private:
    void drain_loop();
    std::string logs_dir_;
    int starts_ = 0;
    std::mutex mutex_;
    std::string out_;
    std::string err_;
    int answers_ = 0;
    bool draining_ = false;
    std::thread drain_;
};
