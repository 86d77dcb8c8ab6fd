// String intern arena: one stable pointer per distinct text, so that ids, tag
// names and ledger keys compare by pointer. Strings live until intern_shutdown.
#pragma once

#include <cstdint>

// A second call returns true. False when the mutex cannot be made.
bool intern_init(void);
// Frees every interned string; every pointer the arena handed out dies here.
void intern_shutdown(void);
// The interned copy of the whole text; NULL for a NULL text, before intern_init
// or when memory runs out. Any thread.
const char *intern_get(const char *text);
// The interned copy of the first n bytes of text (zero-terminated after them).
const char *intern_get_n(const char *text, uint64_t n);
