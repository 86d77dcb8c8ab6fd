// Dimension table: 64 numbered slots, one per dimension of the open world,
// holding its key. Filled by the server's world service or the client's
// network worker; read by any thread (Lua positions, plug-ins, physics)
// without a lock.
#pragma once

#include <cstdint>

#define DIMENSION_SLOT_COUNT 64

// Stores the interned key in the slot; NULL or empty text clears it. An index
// of 64 or more is ignored. One writer at a time.
void dimension_key_set(uint16_t index, const char *key);
// The key of the slot, or NULL for an empty slot or an index of 64 or more.
// The text stays valid while the intern arena lives; copy or push it at once.
const char *dimension_key_get(uint16_t index);
// Scans slots 0 to 63 in order; the first whose key equals the text byte for
// byte writes its index to out (when not NULL) and gives true.
bool dimension_index_find(const char *key, uint16_t *out);

// Clears every slot.
void dimension_empty_reset(void);
