// Log capture: reading back what the logger wrote to standard error (its held
// pre-start lines, or lines written while a test redirects the stream), for
// tests that check messages.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "engine/logger.h"

// How many times needle occurs in text, overlapping occurrences included.
size_t count_of(const std::string &text, const std::string &needle);

// Flushes the lines the logger holds while it is not started and returns
// them; the next call sees only lines logged after this one.
std::string log_held_lines(void);

// Held lines logged from construction on.
class log_held_capture_t {
public:
    log_held_capture_t() { log_held_lines(); }
    std::string take() { return log_held_lines(); }
};

// What reached standard error while fn ran, held lines included; lines held
// before the call are flushed first and left out.
template <typename F> std::string log_during(F fn)
{
    logger_emergency_flush();
    testing::internal::CaptureStderr();
    fn();
    logger_emergency_flush();
    return testing::internal::GetCapturedStderr();
}

// Standard error redirected into the file at path while it lives, so that
// lines written straight to the stream and held lines flushed to it are both
// kept.
class stderr_capture_t {
public:
    explicit stderr_capture_t(const std::string &path);
    ~stderr_capture_t();
    stderr_capture_t(const stderr_capture_t &) = delete;
    stderr_capture_t &operator=(const stderr_capture_t &) = delete;
    // Everything written so far.
    std::string text();
    bool has(const std::string &needle) { return text().find(needle) != std::string::npos; }

private:
    std::string path_;
    int saved_ = -1;
};
