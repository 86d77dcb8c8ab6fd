// Log environment: intern arena, event bus and a logger writing into a
// temporary folder, for the whole test program.
#include "tests/support/log_env.h"

#include <filesystem>

#include "engine/events.h"
#include "engine/intern.h"

static log_env_t *_log_env_current = nullptr;

log_env_t::log_env_t(uint32_t level, log_env_events_t events) : level_(level), events_(events)
{
    _log_env_current = this;
}

void log_env_t::SetUp()
{
    ASSERT_TRUE(intern_init());
    if (events_ == LOG_ENV_WITH_EVENTS) {
        ASSERT_NE(events_init(), nullptr);
    }
    logger_init(logs_.path().c_str(), level_, false, "test");
}

void log_env_t::TearDown()
{
    if (events_ == LOG_ENV_WITH_EVENTS)
        events_shutdown();
    logger_shutdown();
}

std::string log_text(void)
{
    std::string text;
    if (!_log_env_current)
        return text;
    for (const auto &entry : std::filesystem::directory_iterator(_log_env_current->logs_path()))
        text += test_read_file(entry.path().string());
    return text;
}
