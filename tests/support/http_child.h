// A small HTTP server over loopback for client tests: python3 runs a script
// that serves the folder given as its argument and prints "PORT <n>" first;
// whatever else it prints (request lines, say) is kept for the test.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/process.h"

struct test_http_child_t {
    process_t *process = nullptr;
    int port = 0;
    std::string out;

    test_http_child_t(const std::string &script, const std::string &root)
    {
        // The system's interpreter starts fastest; any python3 on the path will do.
        bool system_python = access("/usr/bin/python3", X_OK) == 0;
        std::string env = "env", python = "python3", dash_c = "-c", code = script, dir = root;
        char *argv[] = {env.data(), python.data(), dash_c.data(), code.data(), dir.data(), nullptr};
        process = process_create(system_python ? "/usr/bin/python3" : "/usr/bin/env", system_python ? argv + 1 : argv);
        if (!process)
            return;
        wait_for("\n", 15000);
        sscanf(out.c_str(), "PORT %d", &port);
    }
    ~test_http_child_t()
    {
        if (process)
            process_destroy(process);
    }
    test_http_child_t(const test_http_child_t &) = delete;
    test_http_child_t &operator=(const test_http_child_t &) = delete;

    // Takes what the server printed so far; false once its output is closed.
    bool read()
    {
        char buffer[256];
        int64_t n;
        while ((n = process_stdout_read(process, buffer, sizeof buffer)) > 0)
            out.append(buffer, (size_t)n);
        return n == 0;
    }
    bool wait_for(const std::string &needle, int timeout_ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            bool open = read();
            if (out.find(needle) != std::string::npos)
                return true;
            if (!open || std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Lines the server printed that are exactly `line`.
    size_t count(const std::string &line)
    {
        read();
        size_t n = 0;
        for (size_t at = out.find(line + "\n"); at != std::string::npos; at = out.find(line + "\n", at + 1))
            n += at == 0 || out[at - 1] == '\n';
        return n;
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};
