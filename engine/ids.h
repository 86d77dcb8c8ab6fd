// Identifiers and random numbers: UUIDs for players, worlds and cached servers,
// and a SplitMix64 generator over caller-owned state for seeded world features.
#pragma once

#include <cstdint>

// 16 bytes in RFC 4122 order (time-low first, big-endian within each field).
struct uuid_t {
    uint8_t bytes[16];
};
static_assert(sizeof(uuid_t) == 16, "uuid_t is 16 bytes");

// Random (version 4) UUID from the kernel's random source; any thread.
void uuid_v4_generate(uuid_t *out);
// Time-based (version 1) UUID with a random per-process node; any thread.
void uuid_v1_generate(uuid_t *out);
bool uuid_is_zero(const uuid_t *id);
bool uuid_equals(const uuid_t *a, const uuid_t *b);
// Writes 36 lower-case characters and a NUL into text (37 bytes); returns text,
// or NULL for a NULL argument.
char *uuid_format(const uuid_t *id, char *text);
// Accepts exactly 8-4-4-4-12 hexadecimal digits (either case); out is written
// only on success.
bool uuid_parse(const char *text, uuid_t *out);

// SplitMix64 over *state; a state must not be advanced from two threads at once.
uint64_t rand_next_u64(uint64_t *state);
// In [0, 1), from the top 24 bits of the next value.
float rand_next_float(uint64_t *state);
// lo..hi inclusive; returns lo without advancing when lo >= hi.
uint32_t rand_range_u32(uint64_t *state, uint32_t lo, uint32_t hi);
int32_t rand_range_i32(uint64_t *state, int32_t lo, int32_t hi);
