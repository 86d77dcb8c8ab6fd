// The real server program as a test fixture.
#include "tests/support/net_test_server.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "engine/sockets.h"

#ifndef MAPLORN_BINARY_DIR
#define MAPLORN_BINARY_DIR "."
#endif
#ifndef MAPLORN_SOURCE_DIR
#define MAPLORN_SOURCE_DIR "."
#endif

uint16_t net_test_free_port(void)
{
    std::random_device seed;
    std::mt19937 random(seed());
    // Below the system's ephemeral range (32768 and up here): a port found
    // free there could be taken by any test's outgoing connection or UDP
    // socket before the server binds it.
    std::uniform_int_distribution<int> pick(20000, 32767);
    for (int i = 0; i < 200; i++) {
        uint16_t port = (uint16_t)pick(random);
        if (socket_port_free(port))
            return port;
    }
    return 0;
}

net_test_server_t::~net_test_server_t()
{
    if (process)
        stop();
}

void net_test_server_t::drain_loop()
{
    char buffer[4096];
    bool out_open = true, err_open = true;
    for (;;) {
        int64_t n = out_open ? process_stdout_read(process, buffer, sizeof(buffer)) : -1;
        if (n > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            out_.append(buffer, (size_t)n);
        }
        int64_t e = err_open ? process_stderr_read(process, buffer, sizeof(buffer)) : -1;
        if (e > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            err_.append(buffer, (size_t)e);
        }
        out_open = n >= 0;
        err_open = e >= 0;
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = !draining_;
        }
        if (!out_open && !err_open)
            return;
        if (n > 0 || e > 0)
            continue;
        // Told to stop: what the pipes already hold is kept (a crash report
        // is written just before the end), nothing more is waited for.
        if (stopping)
            return;
        // Blocks until output or the pipes' end rather than waking on a
        // timer: a polling sleep cost a few percent of each test's CPU. The
        // timeout bounds how late a stop request is seen.
        pollfd fds[2];
        nfds_t count = 0;
        if (out_open)
            fds[count++] = {process->stdout_fd, POLLIN, 0};
        if (err_open)
            fds[count++] = {process->stderr_fd, POLLIN, 0};
        poll(fds, count, 100);
    }
}

bool net_test_server_t::start(const temp_dir_t &tmp, std::vector<std::string> extra, int timeout_ms)
{
    std::vector<std::string> args = {"server"};
    if (!console)
        args.push_back("--no-console");
    auto given = [&](const std::string &prefix) {
        for (const std::string &arg : extra)
            if (arg.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    // A folder per start: a restart within the same second would append to
    // the first run's log, whose lines would then pass for the new run's.
    starts_++;
    logs_dir_ = tmp.file(starts_ == 1 ? "logs" : "logs-" + std::to_string(starts_));
    if (!given("--config"))
        args.push_back("--no-config");
    if (!given("--logs-dir"))
        args.push_back("--logs-dir=" + logs_dir_);
    if (!given("--worlds-dir"))
        args.push_back("--worlds-dir=" + tmp.file("worlds"));
    std::string plugins = tmp.file("plugins");
    for (const std::string &arg : extra)
        if (arg.rfind("--plugins-dir=", 0) == 0)
            plugins = arg.substr(14);
    if (!given("--plugins-dir"))
        args.push_back("--plugins-dir=" + plugins);
    // The base content comes from the source tree unless libplain is installed
    // in the run's plug-in folder, which then brings it as the programs load it.
    if (!given("--assets-dir") && !std::filesystem::exists(plugins + "/vanilla/libplain.so"))
        args.push_back(std::string("--assets-dir=") + MAPLORN_BASE_ASSETS_DIR);
    if (!given("--server.discoverable"))
        args.push_back("--server.discoverable=false");
    // Most runs need no spawn generated; a test that does passes its own radius.
    if (!given("--server.spawn-pregen-radius"))
        args.push_back("--server.spawn-pregen-radius=0");
    if (!given("--server.address"))
        args.push_back("--server.address=127.0.0.1");
    const bool port_ours = !given("--server.port");
    if (!port_ours)
        for (const std::string &arg : extra)
            if (arg.rfind("--server.port=", 0) == 0)
                port = (uint16_t)std::stoi(arg.substr(14));
    args.insert(args.end(), extra.begin(), extra.end());
    // A port found free can be taken by another test's server before ours
    // binds it: then ours stops at once, and another port is tried.
    for (int attempt = 0;; attempt++) {
        std::vector<std::string> run = args;
        if (port_ours) {
            port = net_test_free_port();
            run.push_back("--server.port=" + std::to_string(port));
        }
        std::vector<char *> argv;
        for (std::string &arg : run)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::string path = std::string(MAPLORN_BINARY_DIR) + "/server";
        process = process_create(path.c_str(), argv.data());
        if (!process)
            return false;
        draining_ = true;
        drain_ = std::thread([this] { drain_loop(); });
        if (wait_log("Server ready", timeout_ms))
            return true;
        const bool taken = !alive() && log().find("Failed to bind port " + std::to_string(port)) != std::string::npos;
        if (!port_ours || !taken || attempt == 4) {
            const std::string out = output(), err = errors();
            fprintf(stderr, "The server did not get ready; its last output:\n%s\nIts errors:\n%s\n",
                    test_tail(out, 6000).c_str(), test_tail(err, 6000).c_str());
            return false;
        }
        stop();
        starts_++;
        logs_dir_ = tmp.file("logs-" + std::to_string(starts_));
        for (std::string &arg : args)
            if (arg.rfind("--logs-dir=", 0) == 0 && !given("--logs-dir"))
                arg = "--logs-dir=" + logs_dir_;
    }
}

bool net_test_server_t::console_line(const std::string &line)
{
    const std::string text = line + "\n";
    return process && process_stdin_write(process, text.data(), text.size()) == (int64_t)text.size();
}

std::string net_test_server_t::answer(const std::string &body, int timeout_ms)
{
    const size_t from = output().size();
    const std::string tag = "@answer" + std::to_string(answers_++) + "\t";
    if (!console_line("local d = Worlds.current():dim() local a " + body + " print('" +
                      tag.substr(0, tag.size() - 1) + "', a)"))
        return "";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::string out = output();
        const size_t found = out.find(tag, from);
        const size_t end = found == std::string::npos ? found : out.find('\n', found);
        if (end != std::string::npos)
            return out.substr(found + tag.size(), end - found - tag.size());
        if (std::chrono::steady_clock::now() >= until)
            return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string net_test_server_t::log() const
{
    std::error_code ec;
    std::string text;
    for (const auto &entry : std::filesystem::directory_iterator(logs_dir_, ec))
        text += test_read_file(entry.path().string());
    return text;
}

std::string net_test_server_t::output()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string net_test_server_t::errors()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool net_test_server_t::wait_log(const std::string &needle, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (log().find(needle) != std::string::npos)
            return true;
        if (!alive())
            return log().find(needle) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool net_test_server_t::alive()
{
    return process && process_alive_check(process, nullptr);
}

int32_t net_test_server_t::stop()
{
    if (!process)
        return -1;
    int32_t code = -1;
    process_signal_send(process, PROCESS_SIGNAL_STOP);
    for (int i = 0; i < 3000 && process_alive_check(process, &code); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (process_alive_check(process, &code))
        code = -2;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        draining_ = false;
    }
    if (drain_.joinable())
        drain_.join();
    process_destroy(process);
    process = nullptr;
    return code;
}

bool net_test_server_t::sky_hold(const std::string &before)
{
    if (!console_line(before + " print('held', Weather.force({x = 0, z = 0}, 'clear', 1000000, 8192))"))
        return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output().find("held\t") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return output().find("held\ttrue") != std::string::npos;
}

bool net_test_server_t::ground_build(const int32_t c[3])
{
    auto at = [&](int dx, int dy, int dz) {
        return "{" + std::to_string(c[0] + dx) + ", " + std::to_string(c[1] + dy) + ", " + std::to_string(c[2] + dz) +
               "}";
    };
    // The whole build shares one bound: a spawn whose chunks never come
    // ends it instead of asking for ever.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto ask = [&](const std::string &body) -> std::string {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return left.count() > 0 ? answer(body, (int)left.count()) : std::string();
    };
    const std::string held = ", 'base:stone', {frozen = 'gravity'}, true) ";
    auto fill = [&](const std::string &lo, const std::string &hi) { return "d:fillBlock(" + lo + ", " + hi + held; };
    // The shaft keeps the world's own air, which is settled; only what is not
    // gas there is cleared. The edits of one line may land over several ticks,
    // and water over a cell cleared early falls into it: the world is held
    // still until the shaft reads back dry, and sealed it stays dry.
    const std::string clear = "local wet = 0 for y = 0, 5 do for z = -1, 1 do for x = -1, 1 do "
                              "local p = {" + std::to_string(c[0]) + " + x, " + std::to_string(c[1]) + " + y, " +
                              std::to_string(c[2]) + " + z} local b = d:getBlock(p) "
                              "if not b or b.phase ~= 'gas' then "
                              "wet = wet + 1 d:setBlock(p, 'base:air', nil, true) end "
                              "end end end ";
    const std::string lua = "ground_thaw = not serverInfo().frozen freeze(true) " + fill(at(-2, -1, -2), at(2, -1, 2)) +
                            fill(at(-2, 0, -2), at(-2, 5, 2)) + fill(at(2, 0, -2), at(2, 5, 2)) +
                            fill(at(-1, 0, -2), at(1, 5, -2)) + fill(at(-1, 0, 2), at(1, 5, 2)) +
                            fill(at(-2, 6, -2), at(2, 6, 2)) + clear + "a = wet";
    if (ask(lua).empty())
        return false;
    // Edits are queued for the next tick: read back the floor and the roof's
    // last cell, the shell's last edit. The tick applies them once the
    // spawn's chunks are made, which on a loaded machine has taken longer
    // than twenty seconds.
    // A cell whose chunk is not made yet reads nil.
    const std::string shell = "a = tostring((d:getBlock(" + at(0, -1, 0) + ") or {}).id) .. ' ' .. "
                              "tostring((d:getBlock(" + at(2, 6, 2) + ") or {}).id)";
    for (std::string answer; (answer = ask(shell)) != "base:stone base:stone";)
        if (answer.empty())
            return false;
    // Each pass clears what it still finds wet; one that finds nothing leaves
    // the shaft dry.
    for (std::string wet; (wet = ask(clear + "a = wet")) != "0";)
        if (wet.empty())
            return false;
    // What the cleared cells held may lie in the shaft as loose items, which a
    // look from above then hits before the floor: the ground is handed over bare.
    const std::string inside = "r.x >= " + std::to_string(c[0] - 1) + " and r.x <= " + std::to_string(c[0] + 1) +
                               " and r.y >= " + std::to_string(c[1]) + " and r.y <= " + std::to_string(c[1] + 5) +
                               " and r.z >= " + std::to_string(c[2] - 1) + " and r.z <= " + std::to_string(c[2] + 1);
    return !ask("local n = 0 for _, r in ipairs(d:items(" + at(0, 2, 0) + ", 4)) do if " + inside +
                " and d:removeItem(r.id) then n = n + 1 end end if ground_thaw then freeze(false) end a = n")
                .empty();
}
