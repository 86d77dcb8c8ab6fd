// Chunk block entities: the per-cell state objects of a chunk, sorted by
// cell, with their serialized form (the entity blob that snapshots carry and
// the block-entity section of the chunk byte format). The world service and
// the client session call these on the chunk's writer thread.
#pragma once

#include <cstdint>

#include "content/block_entities.h"
#include "net/net_buffer.h"
#include "world/chunk.h"

// Limits the byte format can carry back.
#define CHUNK_ENTITY_COUNT_MAX 262144u
#define CHUNK_ENTITY_NAME_MAX 128u // type and pattern names are shorter
#define CHUNK_ENTITY_PAYLOAD_BOUND 65536u

// The cell's entity, or NULL; valid until the next put or remove on the chunk.
block_entity_t *chunk_block_entity_get(chunk_t *chunk, uint32_t cell);
// Stores a copy of the record and takes its payload, replacing (destroying)
// an entity at the same cell. False, with the payload destroyed, for a NULL
// chunk, a cell above 0x3ffff, a type or pattern name of 128 bytes or more
// (the byte format could not carry it back), or when memory runs out.
bool chunk_block_entity_put(chunk_t *chunk, const block_entity_t *entity);
bool chunk_block_entity_remove(chunk_t *chunk, uint32_t cell);
// The cell's payload was changed in place: the next publish rebuilds the blob.
void chunk_block_entity_touch(chunk_t *chunk, uint32_t cell);
void chunk_block_entity_awake_set(chunk_t *chunk, block_entity_t *entity, bool awake);
uint32_t chunk_block_entity_count(const chunk_t *chunk);
uint32_t chunk_block_entity_awake_count(const chunk_t *chunk);
block_entity_t *chunk_block_entity_at(chunk_t *chunk, uint32_t n);
// The multiblock header of the cell's entity: from the entity array, or on a
// snapshot's view from the entity blob. True only for an entity with a pattern.
bool chunk_entity_multiblock_at(const chunk_t *chunk, uint32_t cell, block_entity_multiblock_t *out);

// Destroys an entity's payload (its type's destroy, or mem_free_q for opaque bytes).
void ck_entity_free(block_entity_t *entity);
// Writes the block-entity section. On a snapshot's view whose blob is stale
// (its rebuild failed) it fails the writer rather than save old entities.
void ck_entities_write(const chunk_t *chunk, net_buffer_t *writer);
// Bytes the section may take after its length field (the blob when current).
uint64_t ck_entities_serialized_bound(const chunk_t *chunk);
// Rebuilds the blob from the array; false keeps the previous blob (not current).
bool ck_entity_blob_build(chunk_t *chunk);
// Reads the section into a chunk being loaded; false fails the chunk.
bool ck_entities_read(chunk_t *chunk, net_buffer_t *reader);
