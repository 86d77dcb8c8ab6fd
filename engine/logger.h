// Logger: the process-wide sink for diagnostic lines (standard output when
// verbose, one file per run), with a pre-start buffer and a throttled variant.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum {
    LOG_DEBUG = 0,
    LOG_INFO = 1,
    LOG_WARN = 2,
    LOG_ERROR = 3,
    LOG_FATAL = 4,
};

struct logger_api_t {
    void (*log)(uint32_t level, const char *tag, const char *fmt, ...);
    uint32_t (*get_level)(void);
    void (*set_level)(uint32_t level);
    bool (*is_verbose)(void);
    void (*set_verbose)(bool on);
};

// Per-call-site state of the throttled variant; zero-initialised, static storage.
struct log_throttle_t {
    std::atomic<uint64_t> next_ms;
    std::atomic<uint32_t> suppressed;
};

// Per-call-site state of the keyed throttled variant: one interval per key
// and kind (a peer's id and what it asked for), so one peer's flood neither
// fills the log nor hides another's first line. Zero-initialised, static
// storage. With every slot taken by a live interval a new key's line is
// suppressed too, so the site writes at most LOG_THROTTLE_KEYS lines per interval.
#define LOG_THROTTLE_KEYS 128
struct log_throttle_keyed_t {
    std::atomic_flag busy;
    uint32_t overflow; // lines suppressed for want of a slot
    struct {
        uint8_t key[16];
        uint64_t kind;
        uint64_t next_ms; // 0: free
        uint32_t suppressed;
    } slots[LOG_THROTTLE_KEYS];
};

void logger_log(uint32_t level, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void logger_log_v(uint32_t level, const char *tag, const char *fmt, va_list ap);
void logger_log_throttled(log_throttle_t *state, uint64_t interval_ms, uint32_t level, const char *tag,
                          const char *fmt, ...) __attribute__((format(printf, 5, 6)));
// The first line of a key and kind is written; more within the interval are
// counted, and the next written line carries the count.
void logger_log_throttled_keyed(log_throttle_keyed_t *state, const uint8_t key[16], uint64_t kind,
                                uint64_t interval_ms, uint32_t level, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));
// Starts the logger; a NULL directory means "logs". Returns NULL only when the
// table cannot be allocated.
logger_api_t *logger_init(const char *directory, uint32_t level, bool verbose, const char *kind);
logger_api_t *logger_get(void);
void logger_shutdown(void);
// Prints the held pre-start lines to standard error and empties the buffer.
void logger_emergency_flush(void);
// Number of error (and fatal) lines logged so far; with out, copies "tag:
// message" of the last of them, cut to size ("" before any). A caller that
// notes the number before a step can tell whether the step logged its reason.
uint64_t logger_last_error_get(char *out, size_t size);
