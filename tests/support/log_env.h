// Log environment: the engine pieces most module tests start once per test
// program (the intern arena, the event bus when asked) and the logger writing
// into a temporary folder whose text the tests read back with log_text().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/logger.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

// Whether the environment starts the event bus as well.
enum log_env_events_t { LOG_ENV_WITHOUT_EVENTS, LOG_ENV_WITH_EVENTS };

// Register one per program with testing::AddGlobalTestEnvironment; a test
// needing more modules derives, calls SetUp first and TearDown last.
class log_env_t : public testing::Environment {
public:
    explicit log_env_t(uint32_t level = LOG_DEBUG, log_env_events_t events = LOG_ENV_WITH_EVENTS);
    void SetUp() override;
    void TearDown() override;
    const std::string &logs_path() const { return logs_.path(); }

private:
    uint32_t level_;
    log_env_events_t events_;
    temp_dir_t logs_;
};

// Everything the logger wrote so far into the folder of the program's
// log_env_t (the one made last).
std::string log_text(void);
