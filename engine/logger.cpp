// Logger: formats lines outside the lock, writes them under it to standard
// output and the per-run file, and holds them in memory while not started.
#include "engine/logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/files.h"
#include "engine/platform.h"
#include "engine/threads.h"

#define LOGGER_TAG "Logger"
#define LOGGER_PATH_MAX 512

// State shared by the logging functions. Until logger_init sets both table and started, lines
// collect in held; after that they go to standard output when verbose and to file, and
// logger_shutdown returns to holding. The mutex guards everything except level and verbose, which
// are atomic so a line below the threshold can be dropped without locking.
static struct {
    logger_api_t *table;
    FILE *file;
    std::atomic<uint32_t> level{LOG_INFO};
    std::atomic<bool> verbose{false};
    bool started;
    thread_mutex_t mutex;
    thread_once_t mutex_once;
    char *held; // pre-start lines, each ending in "\n"
    // Bytes of text including the newlines but not the terminating zero that follows them.
    size_t held_len;
    size_t held_cap;
    uint64_t errors;       // error lines so far, for callers that report the reason of a failure
    char last_error[256]; // "tag: message" of the last one
} g_logger;

static void _logger_mutex_create(void) { thread_mutex_init(&g_logger.mutex); }

// Creates the mutex on first use, so a line can be logged before logger_init has run. Functions
// ending in _locked expect the caller to hold it already, so they must not call logger_log, which
// takes it again.
static void _logger_lock(void)
{
    thread_once(&g_logger.mutex_once, _logger_mutex_create);
    thread_mutex_lock(&g_logger.mutex);
}

static void _logger_unlock(void) { thread_mutex_unlock(&g_logger.mutex); }

// Indexed by the LOG_ values, so a new level needs its letter here in the same order; 5 and above
// give "?".
static const char *_logger_letter(uint32_t level)
{
    static const char *letters[] = {"D", "I", "W", "E", "F"};
    return level < 5 ? letters[level] : "?";
}

// Builds "[time][letter][tag] message" in a block the caller frees with
// mem_free_q; NULL when it cannot be made (the line is then dropped). The
// message starts at *message_at when that is given.
static char *_logger_line_build(uint32_t level, const char *tag, const char *fmt, va_list ap,
                                size_t *message_at = nullptr)
{
    const char *letter = _logger_letter(level);
    char *now = time_timestamp_create(false, true);
    const char *time_text = (now && now[0]) ? now : nullptr;
    char prefix[160];
    int prefix_len;
    if (time_text && tag)
        prefix_len = snprintf(prefix, sizeof(prefix), "[%s][%s][%s] ", time_text, letter, tag);
    else if (time_text)
        prefix_len = snprintf(prefix, sizeof(prefix), "[%s][%s] ", time_text, letter);
    else if (tag)
        prefix_len = snprintf(prefix, sizeof(prefix), "[%s][%s] ", letter, tag);
    else
        prefix_len = snprintf(prefix, sizeof(prefix), "[%s] ", letter);
    // Freed only now because time_text points into it while the prefix is built.
    mem_free_q(now);
    if (prefix_len < 0)
        return nullptr;
    // snprintf returns the length it wanted, not what it stored: a wanted 200 becomes 159 here,
    // the characters that fit in 160 bytes with the zero.
    if ((size_t)prefix_len >= sizeof(prefix))
        prefix_len = (int)sizeof(prefix) - 1; // an absurdly long tag is cut

    // The arguments are walked twice, once to measure and once to print, and a va_list cannot be
    // reused after vsnprintf, so each pass takes its own copy. A 30 character prefix and a 12
    // character message give a block of 43 bytes.
    va_list measure;
    va_copy(measure, ap);
    int message_len = vsnprintf(nullptr, 0, fmt ? fmt : "", measure);
    va_end(measure);
    if (message_len < 0)
        return nullptr;
    size_t total = (size_t)prefix_len + (size_t)message_len + 1;
    char *line = (char *)mem_alloc_q(total);
    if (!line)
        return nullptr;
    memcpy(line, prefix, (size_t)prefix_len);
    va_list print;
    va_copy(print, ap);
    vsnprintf(line + prefix_len, (size_t)message_len + 1, fmt ? fmt : "", print);
    va_end(print);
    if (message_at)
        *message_at = (size_t)prefix_len;
    return line;
}

// Adds the newline itself, so callers pass text without one. The flush after each call hands the
// line to the system at once, so it is not left in the stream's buffer if the process dies.
static void _logger_stream_write(FILE *stream, const char *text, size_t len)
{
    fwrite(text, 1, len, stream);
    fputc('\n', stream);
    fflush(stream);
}

// Appends one line to the pre-start buffer. When growth fails, the buffer and the lines in it stay
// as they were and only the new line is lost.
static bool _logger_held_append_locked(const char *text, size_t len)
{
    // Two extra bytes for the newline and the terminating zero. With 1000 bytes held and a line of
    // 100, need is 1102 and the capacity doubles from 1024 to 2048.
    size_t need = g_logger.held_len + len + 2;
    if (need > g_logger.held_cap) {
        size_t cap = g_logger.held_cap ? g_logger.held_cap : 1024;
        while (cap < need)
            cap *= 2;
        char *grown = (char *)mem_realloc_q(g_logger.held, cap);
        if (!grown)
            return false;
        g_logger.held = grown;
        g_logger.held_cap = cap;
    }
    memcpy(g_logger.held + g_logger.held_len, text, len);
    g_logger.held_len += len;
    g_logger.held[g_logger.held_len++] = '\n';
    g_logger.held[g_logger.held_len] = 0;
    return true;
}

static void _logger_held_free_locked(void)
{
    mem_free_q(g_logger.held);
    g_logger.held = nullptr;
    g_logger.held_len = 0;
    g_logger.held_cap = 0;
}

// Picks the destination of a finished line. direct matters only while the logger is not started:
// it sends the text to standard output instead of into the held buffer.
static void _logger_write_locked(const char *text, size_t len, bool direct)
{
    if (g_logger.table && g_logger.started) {
        bool verbose = g_logger.verbose.load(std::memory_order_relaxed);
        if (verbose)
            _logger_stream_write(stdout, text, len);
        // The handle is stdout only between init's first step and opening the file.
        if (g_logger.file && !(verbose && g_logger.file == stdout))
            _logger_stream_write(g_logger.file, text, len);
    } else if (direct) {
        _logger_stream_write(stdout, text, len);
    } else {
        _logger_held_append_locked(text, len);
    }
}

// Writes the held lines as one block and frees them.
static void _logger_held_flush_locked(void)
{
    if (!g_logger.held || g_logger.held_len == 0) {
        _logger_held_free_locked();
        return;
    }
    size_t len = g_logger.held_len;
    // The stream writer adds a newline, so the last one held is left off to avoid an empty line at
    // the end.
    if (g_logger.held[len - 1] == '\n')
        len--;
    // direct has to be true: when the logger is not started, the text would otherwise be appended
    // to the very buffer it is read from.
    _logger_write_locked(g_logger.held, len, true);
    _logger_held_free_locked();
}

// Every ordinary line passes through here. Formatting happens before the lock is taken, so a slow
// format does not hold up other threads. A line under the threshold is dropped before any work and
// does not count as an error either.
void logger_log_v(uint32_t level, const char *tag, const char *fmt, va_list ap)
{
    if (level < g_logger.level.load(std::memory_order_relaxed))
        return;
    size_t message_at = 0;
    char *line = _logger_line_build(level, tag, fmt, ap, &message_at);
    if (!line)
        return;
    _logger_lock();
    _logger_write_locked(line, strlen(line), false);
    // Updated under the same lock as the write, so the number and the text stay in step.
    // message_at skips the time and letter, leaving for example "Net: timeout", cut to 255
    // characters.
    if (level >= LOG_ERROR) {
        g_logger.errors++;
        snprintf(g_logger.last_error, sizeof g_logger.last_error, "%s%s%s", tag ? tag : "", tag ? ": " : "",
                 line + message_at);
    }
    _logger_unlock();
    mem_free_q(line);
}

void logger_log(uint32_t level, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logger_log_v(level, tag, fmt, ap);
    va_end(ap);
}

void logger_log_throttled(log_throttle_t *state, uint64_t interval_ms, uint32_t level, const char *tag,
                          const char *fmt, ...)
{
    // The threshold is checked first so that a filtered line neither uses up the interval nor
    // counts as suppressed.
    if (!state || level < g_logger.level.load(std::memory_order_relaxed))
        return;
    uint64_t now = time_monotonic_ms_get();
    uint64_t next = state->next_ms.load();
    // The exchange lets one thread win each interval; a thread that loses the race counts its line
    // as suppressed. With an interval of 1000, a line at 5000 is written and sets next_ms to 6000,
    // one at 5400 is counted, and one at 6100 is written with "(+1 suppressed)".
    if (now < next || !state->next_ms.compare_exchange_strong(next, now + interval_ms)) {
        state->suppressed.fetch_add(1);
        return;
    }
    uint32_t suppressed = state->suppressed.exchange(0);
    char message[512];
    message[0] = '\0';
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(message, sizeof(message), fmt, ap);
        va_end(ap);
    }
    // The finished message is passed as an argument to "%s", so percent signs in it are not read
    // as a format again. Text beyond 511 characters is cut before the count is added, so the count
    // is never the part lost.
    if (suppressed > 0)
        logger_log(level, tag, "%s (+%u suppressed)", message, suppressed);
    else
        logger_log(level, tag, "%s", message);
}

// The slot's suppressed count to report now, or -1 when the line is to be
// suppressed. Holds the site's flag.
static int64_t _logger_keyed_take(log_throttle_keyed_t *state, const uint8_t key[16], uint64_t kind,
                                  uint64_t interval_ms, uint64_t now)
{
    // The flag protects the whole slot table and overflow. It is held only for the search and
    // update, and the caller formats and writes after it is released.
    for (uint32_t spins = 0; state->busy.test_and_set(std::memory_order_acquire);)
        thread_spin_wait(&spins);
    int64_t report = -1;
    int found = -1, open = -1;
    // One pass looks for the slot of this key and kind and also remembers the first reusable one.
    // The search must go on past a reusable slot, since the match may come later and taking the
    // earlier slot would give the key two.
    for (int i = 0; i < LOG_THROTTLE_KEYS && found < 0; i++) {
        if (state->slots[i].next_ms != 0 && state->slots[i].kind == kind && memcmp(state->slots[i].key, key, 16) == 0)
            found = i;
        else if (open < 0 && state->slots[i].next_ms <= now)
            open = i; // free, or its interval is over
    }
    if (found >= 0 && now < state->slots[found].next_ms) {
        state->slots[found].suppressed++;
    } else if (found >= 0 || open >= 0) {
        int i = found >= 0 ? found : open;
        // A reused slot's count goes to the next line written here.
        if (found < 0)
            state->overflow += state->slots[i].suppressed;
        uint32_t suppressed = found >= 0 ? state->slots[i].suppressed : 0;
        memcpy(state->slots[i].key, key, 16);
        state->slots[i].kind = kind;
        // An interval of 0 is stored as 1, which keeps next_ms above now.
        state->slots[i].next_ms = now + (interval_ms ? interval_ms : 1);
        state->slots[i].suppressed = 0;
        report = (int64_t)suppressed + state->overflow;
        state->overflow = 0;
    } else {
        state->overflow++;
    }
    state->busy.clear(std::memory_order_release);
    return report;
}

void logger_log_throttled_keyed(log_throttle_keyed_t *state, const uint8_t key[16], uint64_t kind,
                                uint64_t interval_ms, uint32_t level, const char *tag, const char *fmt, ...)
{
    if (!state || !key || level < g_logger.level.load(std::memory_order_relaxed))
        return;
    // Never 0, which marks a free slot.
    uint64_t now = time_monotonic_ms_get() + 1;
    int64_t suppressed = _logger_keyed_take(state, key, kind, interval_ms, now);
    if (suppressed < 0)
        return;
    char message[512] = "";
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(message, sizeof(message), fmt, ap);
        va_end(ap);
    }
    if (suppressed > 0)
        logger_log(level, tag, "%s (+%lld suppressed)", message, (long long)suppressed);
    else
        logger_log(level, tag, "%s", message);
}

static uint32_t _logger_level_get(void) { return g_logger.level.load(); }

// Logged before the store, so the old threshold decides whether this line appears: it shows when
// going from debug to warning, but not from info to debug.
static void _logger_level_set(uint32_t level)
{
    logger_log(LOG_DEBUG, LOGGER_TAG, "Setting log level to %s", _logger_letter(level));
    g_logger.level.store(level);
}

static bool _logger_verbose_get(void) { return g_logger.verbose.load(); }

static void _logger_verbose_set(bool on)
{
    // Logged before the switch, so the line follows the old setting.
    logger_log(LOG_DEBUG, LOGGER_TAG, "Setting verbose mode to %s", on ? "true" : "false");
    g_logger.verbose.store(on);
}

// Back to not started: no table, no file. Held lines stay.
static void _logger_stop_locked(void)
{
    mem_free_q(g_logger.table);
    g_logger.table = nullptr;
    g_logger.started = false;
    // Standard output belongs to the process and is only borrowed here, so it is not closed.
    if (g_logger.file && g_logger.file != stdout)
        file_close(g_logger.file);
    g_logger.file = nullptr;
}

// Writes a line to the log file alone, whatever the threshold.
static void _logger_file_line(uint32_t level, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *line = _logger_line_build(level, tag, fmt, ap);
    va_end(ap);
    if (!line)
        return;
    _logger_lock();
    if (g_logger.file && g_logger.file != stdout)
        _logger_stream_write(g_logger.file, line, strlen(line));
    _logger_unlock();
    mem_free_q(line);
}

// Opens "<dir>/<kind>-<start time>.log" for appending; NULL on failure, with
// the path left in path for the warning.
static FILE *_logger_file_open(const char *directory, const char *kind, char *path, size_t capacity)
{
    // Colons and spaces in the time are replaced to make it fit for a file name: "10:20:30"
    // becomes "10-20-30". Without a time the name ends in "emergency".
    char *stamp = time_timestamp_create(true, true);
    const char *when = "emergency";
    if (stamp && stamp[0]) {
        for (char *c = stamp; *c; c++) {
            if (*c == ':')
                *c = '-';
            else if (*c == ' ')
                *c = '_';
        }
        when = stamp;
    }
    int n = snprintf(path, capacity, "%s/%s-%s.log", directory, kind ? kind : "", when);
    mem_free_q(stamp);
    // A path that did not fit is refused, since opening the cut one would create a file under
    // another name.
    if (n < 0 || (size_t)n >= capacity)
        return nullptr;
    return file_open(path, "a");
}

// Starts in stages: reset and store the settings, build the table, open the file, then mark the
// logger started. Lines logged in between, including the warnings about the directory or file, are
// held and come out in the last stage. A missing file is not a failure; the table is still
// returned.
logger_api_t *logger_init(const char *directory, uint32_t level, bool verbose, const char *kind)
{
    _logger_lock();
    // A restart must not leak the previous run's table and file.
    _logger_stop_locked();
    g_logger.file = stdout;
    g_logger.level.store(level);
    g_logger.verbose.store(verbose);
    _logger_unlock();

    logger_api_t *table = (logger_api_t *)mem_calloc_q(1, sizeof(logger_api_t));
    if (!table) {
        logger_log(LOG_ERROR, LOGGER_TAG, "Failed to allocate memory for logger instance");
        return nullptr;
    }
    table->log = logger_log;
    table->get_level = _logger_level_get;
    table->set_level = _logger_level_set;
    table->is_verbose = _logger_verbose_get;
    table->set_verbose = _logger_verbose_set;

    const char *wanted = directory ? directory : "logs";
    FILE *file = nullptr;
    // True only when the path ends up a directory, also when it already was one.
    if (!file_dir_recursive_create(wanted)) {
        logger_log(LOG_WARN, LOGGER_TAG, "Failed to create logger directory: %s", wanted);
    } else {
        char path[LOGGER_PATH_MAX];
        file = _logger_file_open(wanted, kind, path, sizeof(path));
        if (!file && file_link_check(path))
            logger_log(LOG_WARN, LOGGER_TAG, "Refusing to write the log file '%s': it is a symbolic link", path);
        else if (!file)
            logger_log(LOG_WARN, LOGGER_TAG, "Failed to open log file for writing: %s", path);
    }

    _logger_lock();
    // Replaces the temporary stdout handle. Without a file verbose is forced on, as standard
    // output is then the one place left for lines.
    g_logger.file = file;
    if (!file)
        g_logger.verbose.store(true);
    _logger_unlock();
    if (file) {
        _logger_lock();
        // An empty line separates this session from earlier text, as the file is opened for
        // appending.
        _logger_stream_write(file, "", 0);
        _logger_unlock();
        // Goes straight to the file while other lines are still being held, so the session mark
        // stands above the pre-start lines.
        _logger_file_line(LOG_INFO, LOGGER_TAG, "=== Session Started ===");
    }

    logger_log(LOG_DEBUG, LOGGER_TAG, "Logger initialized with level %s", _logger_letter(level));

    // Starting and flushing share one lock, so no other thread can write a line ahead of the older
    // held ones.
    _logger_lock();
    g_logger.table = table;
    g_logger.started = true;
    _logger_held_flush_locked();
    _logger_unlock();
    return table;
}

logger_api_t *logger_get(void)
{
    _logger_lock();
    logger_api_t *table = g_logger.started ? g_logger.table : nullptr;
    _logger_unlock();
    return table;
}

// Flushes what is held, logs the farewell while table and file still exist, then drops both.
// Without a table, held lines go to standard output and the mutex is kept.
void logger_shutdown(void)
{
    _logger_lock();
    _logger_held_flush_locked();
    bool had_table = g_logger.table != nullptr;
    _logger_unlock();

    // Logged outside the lock because logger_log takes it itself.
    if (had_table)
        logger_log(LOG_DEBUG, LOGGER_TAG, "Logger shutting down");
    _logger_lock();
    _logger_stop_locked();
    _logger_unlock();
    if (had_table) {
        // A later line creates the mutex again through the once-guard.
        thread_mutex_destroy(&g_logger.mutex);
        __atomic_store_n(&g_logger.mutex_once, 0, __ATOMIC_RELEASE);
    }
}

// Works whether or not the logger was started and leaves that state unchanged. The lines go to
// standard error alone, and since the buffer is then freed, a later logger_init does not write
// them to its file.
void logger_emergency_flush(void)
{
    _logger_lock();
    if (g_logger.held && g_logger.held_len > 0) {
        size_t len = g_logger.held_len;
        if (g_logger.held[len - 1] == '\n')
            len--;
        _logger_stream_write(stderr, g_logger.held, len);
    }
    _logger_held_free_locked();
    _logger_unlock();
}

// Number and text are read under one lock, so they describe the same error. A caller that saw 4
// before a step and gets 5 after it knows an error was logged in between, though possibly by
// another thread.
uint64_t logger_last_error_get(char *out, size_t size)
{
    _logger_lock();
    uint64_t serial = g_logger.errors;
    if (out && size)
        snprintf(out, size, "%s", g_logger.last_error);
    _logger_unlock();
    return serial;
}
