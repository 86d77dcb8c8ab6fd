// Logger: interim sink until the full logger lands; writes to standard error.
#include "engine/logger.h"

#include <cstdio>

static const char *_logger_letter(uint32_t level)
{
    static const char *letters[] = {"D", "I", "W", "E", "F"};
    return level < 5 ? letters[level] : "?";
}

void logger_log_v(uint32_t level, const char *tag, const char *fmt, va_list ap)
{
    if (level < 1)
        return;
    fprintf(stderr, "[%s][%s] ", _logger_letter(level), tag ? tag : "");
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

void logger_log(uint32_t level, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logger_log_v(level, tag, fmt, ap);
    va_end(ap);
}

void logger_log_throttled(log_throttle_t *, uint64_t, uint32_t level, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logger_log_v(level, tag, fmt, ap);
    va_end(ap);
}

logger_api_t *logger_init(const char *, uint32_t, bool, const char *) { return nullptr; }
logger_api_t *logger_get(void) { return nullptr; }
void logger_shutdown(void) {}
void logger_emergency_flush(void) {}
