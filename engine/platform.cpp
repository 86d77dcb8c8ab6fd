// Platform base: allocation, standard-stream output, clocks, version texts and
// the user's locale name, over Linux and the C runtime.
#include "engine/platform.h"

#include <malloc.h>

#include "engine/logger.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// Wraps C library and Linux calls and settles zero sizes, null pointers and empty texts before
// they reach the library. The logged and quiet allocators draw on the same C heap, so either free
// form releases a block from either. Process figures are read afresh from /proc on each call,
// while the version text is built once and then shared. The locale lookup picks one environment
// variable and hands its value to the normaliser, which does all the checking and rewriting.
static const char *const _VERSION_NUMBER = "0.9.3";
static const char *const _VERSION_COMMIT = "1888edf5";

void *mem_alloc(size_t size)
{
    // malloc(0) may return null, so a zero size is raised to 1 and a null result can only mean
    // failure.
    void *p = malloc(size ? size : 1);
    if (!p)
        logger_log(3, "Core", "Memory allocation failed for size %zu", size);
    return p;
}

void *mem_alloc_q(size_t size) { return malloc(size ? size : 1); }

void *mem_calloc(size_t count, size_t size)
{
    // Each factor is raised on its own: a request for 0 items of 16 bytes gets 16 zeroed bytes.
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (!p)
        logger_log(3, "Core", "Memory allocation failed for size %zu", count * size);
    return p;
}

void *mem_calloc_q(size_t count, size_t size) { return calloc(count ? count : 1, size ? size : 1); }

void *mem_realloc(void *block, size_t size)
{
    // A size of 0 could make realloc free the block and return null, which a caller would take for
    // a failure with the old block still valid.
    void *p = realloc(block, size ? size : 1);
    if (!p)
        logger_log(3, "Core", "Memory reallocation failed for new size %zu", size);
    return p;
}

void *mem_realloc_q(void *block, size_t size) { return realloc(block, size ? size : 1); }

void mem_free(void *block) { free(block); }
void mem_free_q(void *block) { free(block); }

void mem_copy(void *dst, const void *src, size_t len)
{
    // memcpy with a null pointer is undefined even for length 0, so these cases leave early. The
    // two ranges must not overlap; mem_move is for those that do.
    if (!dst || !src || len == 0)
        return;
    memcpy(dst, src, len);
}

void mem_move(void *dst, const void *src, size_t len)
{
    if (!dst || !src || len == 0)
        return;
    memmove(dst, src, len);
}

mem_stats_t *mem_stats_get(mem_stats_t *out)
{
    if (out)
        memset(out, 0, sizeof(*out));
    return out;
}

// Reads "<key>:   <n> kB" from /proc/self/status; 0 when absent.
static uint64_t _mem_status_kb(const char *key)
{
    FILE *f = fopen("/proc/self/status", "re");
    if (!f)
        return 0;
    char line[256];
    size_t klen = strlen(key);
    uint64_t kb = 0;
    while (fgets(line, sizeof(line), f)) {
        // The colon must follow the key directly, so a longer field name with the same start does
        // not match. For "VmRSS:   1234 kB" the parse skips the blanks and stops at the unit,
        // giving 1234.
        if (strncmp(line, key, klen) == 0 && line[klen] == ':') {
            kb = strtoull(line + klen + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return kb;
}

mem_process_stats_t *mem_process_stats_get(mem_process_stats_t *out)
{
    if (!out)
        return out;
    memset(out, 0, sizeof(*out));
    // Each figure comes from its own read of the file, so the two may be moments apart.
    out->working_set = _mem_status_kb("VmRSS") * 1024;
    out->peak_working_set = _mem_status_kb("VmHWM") * 1024;
    return out;
}

double mem_usage_mb_get(void)
{
    // 51200 kB becomes 52428800 bytes and then 50.0.
    return (double)(_mem_status_kb("VmRSS") * 1024) / 1024.0 / 1024.0;
}

void mem_leaks_dump(void) {}

// Hands the allocator's free pages back to the system; glibc trims whatever
// it can and says whether anything was released, but the trim itself is
// always available here.
bool mem_heap_trim(void)
{
    malloc_trim(0);
    return true;
}

void mem_heap_keep_freed(void)
{
    // Fixed thresholds: below 32 MiB from the heap, and up to 256 MiB of free
    // top kept; glibc's own sliding threshold drops back whenever a big block
    // is freed.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

void print_line(FILE *stream, const char *text)
{
    if (!stream || !text)
        return;
    fputs(text, stream);
    fputc('\n', stream);
    fflush(stream);
}

void print_text(FILE *stream, const char *text)
{
    if (!stream || !text)
        return;
    fputs(text, stream);
    fflush(stream);
}

void print_fline(FILE *stream, const char *fmt, ...)
{
    if (!stream || !fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stream, fmt, ap);
    va_end(ap);
    fputc('\n', stream);
    fflush(stream);
}

char *print_header_create(void)
{
    char *text = (char *)mem_alloc(128);
    if (!text)
        return nullptr;
    snprintf(text, 128, "* Maplorn Engine v%s", version_string_get());
    return text;
}

void print_set_line_buffered(void)
{
    // setvbuf has to run before any other operation on the stream, so call this before the first
    // output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
}

uint64_t time_monotonic_us_get(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened before the multiplication. 5 s and 1500000 ns give 5001500. The
    // clock's starting point is arbitrary, so only differences between readings mean anything.
    return (uint64_t)ts.tv_sec * 1000000ull + (uint64_t)ts.tv_nsec / 1000ull;
}

uint64_t time_monotonic_ms_get(void) { return time_monotonic_us_get() / 1000; }

uint64_t time_unix_ms_get(void)
{
    struct timespec ts;
    // This clock follows changes to the system time and may jump either way; intervals belong to
    // the monotonic functions.
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000ull + (uint64_t)ts.tv_nsec / 1000000ull;
}

char *time_timestamp_create(bool with_date, bool with_time)
{
    time_t now = time(nullptr);
    struct tm tmv;
    if (!localtime_r(&now, &tmv))
        return nullptr;
    // 19 characters of the longest form plus the terminator.
    char *text = (char *)mem_alloc_q(20);
    if (!text)
        return nullptr;
    const char *fmt = with_date ? (with_time ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d") : (with_time ? "%H:%M:%S" : "");
    // strftime returns 0 for an empty result as well as for one that does not fit, and then leaves
    // the buffer undefined; both cases end as "".
    if (!*fmt)
        text[0] = 0;
    else if (strftime(text, 20, fmt, &tmv) == 0)
        text[0] = 0;
    return text;
}

const char *version_number_get(void) { return _VERSION_NUMBER; }
const char *version_commit_get(void) { return _VERSION_COMMIT; }

const char *version_string_get(void)
{
    // Callers share this buffer and must not free it.
    static char buffer[48];
    if (!buffer[0])
        snprintf(buffer, sizeof(buffer), "%s (%s)", _VERSION_NUMBER, _VERSION_COMMIT);
    return buffer;
}

// Keeps at most language and region, lower case before the separator and upper case after it:
// "en-us.UTF-8" is cut to 5 characters and becomes "en_US". The name must not lie in the buffer,
// which is cleared before the name is read.
bool system_locale_normalise(const char *name, char *buffer, size_t capacity)
{
    if (!buffer || capacity == 0)
        return false;
    buffer[0] = 0;
    if (!name || !*name)
        return false;
    size_t n = 0;
    int separators = 0;
    for (; name[n]; n++) {
        char c = name[n];
        if (c == '.' || c == ':' || c == '@')
            break;
        if (c == '-' || c == '_') {
            if (++separators == 2)
                break;
        }
    }
    // A name that does not fit is refused, not shortened: "en_US" needs a capacity of at least 6.
    if (n < 1 || n >= capacity)
        return false;
    bool after = false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        if (c == '-' || c == '_') {
            buffer[i] = '_';
            after = true;
        } else if (!after) {
            buffer[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
        } else {
            buffer[i] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
        }
    }
    buffer[n] = 0;
    // The text is already cut and lower-cased, so "C.UTF-8" is caught here as "c".
    if (strcmp(buffer, "c") == 0 || strcmp(buffer, "posix") == 0) {
        buffer[0] = 0;
        return false;
    }
    return true;
}

bool system_locale_get(char *buffer, size_t capacity)
{
    if (!buffer || capacity == 0)
        return false;
    buffer[0] = 0;
    const char *keys[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char *key : keys) {
        const char *v = getenv(key);
        // The first variable that is not empty decides, even if it is then refused: LC_ALL=C with
        // LANG=de_DE returns false.
        if (v && *v)
            return system_locale_normalise(v, buffer, capacity);
    }
    logger_log(0, "System", "No locale set in LC_ALL, LC_MESSAGES or LANG");
    return false;
}
