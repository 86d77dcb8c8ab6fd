// Platform base: allocation, standard-stream output, clocks, version texts and
// the user's locale name. Free-standing functions, callable from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct mem_stats_t {
    uint64_t tracked_bytes;
    uint64_t counter1;
    uint64_t counter2;
    uint64_t counter3;
    uint64_t counter4;
};

struct mem_process_stats_t {
    uint64_t working_set;
    uint64_t peak_working_set;
    uint64_t heap_total;
    uint64_t heap_in_use;
    uint64_t heap_free;
    uint64_t heap_mapped;
};

// Logged forms write one error line (tag "Core") on failure; _q forms stay quiet.
void *mem_alloc(size_t size);
void *mem_alloc_q(size_t size);
void *mem_calloc(size_t count, size_t size);
void *mem_calloc_q(size_t count, size_t size);
// On failure returns NULL and the old block stays valid.
void *mem_realloc(void *block, size_t size);
void *mem_realloc_q(void *block, size_t size);
void mem_free(void *block);
void mem_free_q(void *block);
void mem_copy(void *dst, const void *src, size_t len);
void mem_move(void *dst, const void *src, size_t len);
mem_stats_t *mem_stats_get(mem_stats_t *out);
// Working-set sizes from /proc/self/status (VmRSS, VmHWM); heap counts are 0.
mem_process_stats_t *mem_process_stats_get(mem_process_stats_t *out);
double mem_usage_mb_get(void);
void mem_leaks_dump(void);
bool mem_heap_trim(void);
// Keeps freed heap memory for reuse instead of handing it back at once: a
// program whose workers build and free megabytes per job (chunk meshes) then
// writes into pages already faulted in. mem_heap_trim still releases them.
void mem_heap_keep_freed(void);

void print_line(FILE *stream, const char *text);
void print_text(FILE *stream, const char *text);
void print_fline(FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Returns "* Maplorn Engine v<version>"; the caller frees it with mem_free.
char *print_header_create(void);
void print_set_line_buffered(void);

uint64_t time_monotonic_us_get(void);
uint64_t time_monotonic_ms_get(void);
uint64_t time_unix_ms_get(void);
// New local-time text ("%Y-%m-%d %H:%M:%S", the date or the time alone, or "");
// NULL when the time cannot be had; the caller frees it with mem_free.
char *time_timestamp_create(bool with_date, bool with_time);

const char *version_number_get(void);
const char *version_commit_get(void);
// "0.9.3 (1888edf5)", from one static buffer.
const char *version_string_get(void);

// Normalised user locale ("en_US") from LC_ALL, LC_MESSAGES or LANG;
// false with an empty buffer for "C", "POSIX", nothing set or too small a buffer.
bool system_locale_get(char *buffer, size_t capacity);
// The normaliser on its own, for a locale name from any source.
bool system_locale_normalise(const char *name, char *buffer, size_t capacity);
