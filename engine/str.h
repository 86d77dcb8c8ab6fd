// Strings: NULL-tolerant comparison, bounded copies that always terminate, a
// 64-bit hash, whole-string number parsing, a bounded formatter, a sort
// wrapper, and the UTF-8 helpers behind user-facing lists and world keys.
// Every function is stateless and callable from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

size_t string_length(const char *text);

// Same pointer (NULL and NULL included) or equal bytes; false when one is NULL.
bool string_equals(const char *a, const char *b);
// True when n is 0 or the pointers are equal; otherwise compares at most n bytes.
bool string_equals_n(const char *a, const char *b, size_t n);
// Byte order; NULL sorts before any text.
int string_compare(const char *a, const char *b);
// -1, 0 or 1, ignoring case and Latin accents first and breaking ties by the
// lower-cased code points, so "emile" < "Émile" < "Emily".
int string_compare_ci(const char *a, const char *b);

// Lower-cases ASCII and two-byte UTF-8 sequences into buffer; returns bytes
// written (0 for a NULL buffer or capacity 0). May stop inside a longer sequence.
size_t string_lower_utf8(char *buffer, const char *text, size_t capacity);
// Writes an ASCII slug ("My World!" -> "my_world"); returns its length.
size_t string_slug_ascii(char *buffer, const char *text, size_t capacity);

// Copies and terminates; returns the full source length, so a result not below
// capacity means the copy was cut.
size_t string_copy(char *destination, const char *text, size_t capacity);
// Like string_copy for at most n bytes of text; returns that count.
size_t string_copy_n(char *destination, const char *text, size_t n, size_t capacity);
// Appends and terminates; returns old length + text length. A destination with
// no terminator within capacity is left alone and capacity + text length returned.
size_t string_concat(char *destination, const char *text, size_t capacity);

// FNV-1a 64; NULL hashes like the empty text.
uint64_t string_hash(const char *text);
// Value of one hexadecimal digit (either case), or -1.
int string_hex_value(char c);

const char *string_find_char(const char *text, int character);
const char *string_find_string(const char *text, const char *pattern);

// New copy the caller frees with mem_free, or NULL (no log line).
char *string_duplicate_alloc(const char *text);

// Standard bounded formatting; -1 without touching the buffer for a NULL format.
int core_snprintf(char *buffer, size_t capacity, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int core_vsnprintf(char *buffer, size_t capacity, const char *format, va_list arguments);

// Whole-text conversions: leading white space and a sign are accepted, any
// trailing character, an empty text or overflow is refused. out is written
// only on success.
bool string_parse_int64(const char *text, int64_t *out);
bool string_parse_double(const char *text, double *out);

// Sorts in place; does nothing for NULL items or comparison, size 0 or count < 2.
void core_sort(void *items, size_t count, size_t item_size,
               int (*comparison)(const void *, const void *));
