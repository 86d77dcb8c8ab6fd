// Chunk codec: the chunk byte format (version 21) that carries a chunk into
// the dimension's save log and to clients. The world service writes it from
// snapshots and reads saves; the client reads what the server sends, so the
// reader treats every byte as untrusted.
#pragma once

#include <cstdint>

#include "net/net_buffer.h"
#include "world/chunk.h"

#define CHUNK_FORMAT_VERSION 21
#define CHUNK_LIST_MAX 262144u    // awake, gas, status and entity entries
#define CHUNK_STATUS_NAMES_MAX 256u
#define CHUNK_STATUS_NAME_MAX 64u // names are shorter

// Writes the chunk (or a snapshot's view); true when the writer has no error
// at the end. False for a NULL chunk or writer; a view whose entity blob is
// stale fails rather than save outdated entities.
bool chunk_serialize(const chunk_t *chunk, net_buffer_t *writer);
// Bytes chunk_serialize may need at most.
uint64_t chunk_serialized_bound(const chunk_t *chunk);
// A new chunk at the given position read from the reader, or NULL when the
// bytes are refused (nothing leaks). Palette indices past the palette and
// awake, gas, status or entity entries outside the chunk are repaired or
// dropped with a warning; everything else that is wrong refuses the chunk.
chunk_t *chunk_deserialize_alloc(net_buffer_t *reader, int32_t x, int32_t y, int32_t z);
