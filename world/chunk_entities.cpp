// Chunk block entities: the sorted entity array, its serialized section and
// the entity blob rebuilt from it for snapshots.
#include "world/chunk_entities.h"

#include <algorithm>
#include <cstring>

#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"

// Keeps a chunk's block entities in an array sorted by cell, one to a cell, and turns that array
// into the entity section and back. Lookups use a binary search; a put or remove shifts the tail,
// so pointers into the array hold only until the next one. Changes made here raise
// entity_revision, and the blob, a ready-made copy of the section without its length, counts as
// current only while blob_revision equals it. ck_entities_write sends a current blob as it is and
// otherwise serializes the array, except for a view, which has to have a current blob.
#define CHUNK_TAG "Chunk"

// A type_id of 0 means that the type was not known when the entity was loaded; its payload is then
// raw saved bytes, not an instance.
static const block_entity_type_t *_ck_entity_type(const block_entity_t *entity) {
    return entity->type_id ? block_entity_type_by_id(entity->type_id) : NULL;
}

// Frees the payload, not the entity record. Raw bytes go back to the allocator they came from, an
// instance to its type's destroy. Clearing the pointer makes a second call do nothing.
void ck_entity_free(block_entity_t *entity) {
    if (!entity || !entity->payload) return;
    if (entity->type_id == 0) {
        mem_free_q(entity->payload);
    } else {
        // An instance whose type has gone cannot be freed safely; it is left.
        const block_entity_type_t *type = _ck_entity_type(entity);
        if (type && type->ops.destroy) type->ops.destroy(type, entity->payload);
    }
    entity->payload = NULL;
}

static bool _ck_entity_ticks(const block_entity_t *entity) {
    const block_entity_type_t *type = _ck_entity_type(entity);
    return !type || type->ops.tick; // an unknown type keeps its saved flag
}

// Binary search; *found tells whether at is the cell's entity.
static uint32_t _ck_entity_search(const chunk_t *chunk, uint32_t cell, bool *found) {
    // The range is half open. On a miss the result is where the cell would have to be inserted:
    // with cells 3, 8 and 20, a search for 10 passes 8, stops before 20 and returns 2.
    uint32_t lo = 0, hi = chunk->entity_count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (chunk->entities[mid].cell == cell) {
            *found = true;
            return mid;
        }
        if (chunk->entities[mid].cell < cell) lo = mid + 1;
        else hi = mid;
    }
    *found = false;
    return lo;
}

// The pointer leads into the array itself. After changing the entity through it, call
// chunk_block_entity_touch, or an outdated blob still passes for current.
block_entity_t *chunk_block_entity_get(chunk_t *chunk, uint32_t cell) {
    if (!chunk || !chunk->entity_count) return NULL;
    bool found;
    uint32_t at = _ck_entity_search(chunk, cell, &found);
    return found ? &chunk->entities[at] : NULL;
}

static void _ck_entity_remove_at(chunk_t *chunk, uint32_t at) {
    block_entity_t *entity = &chunk->entities[at];
    // The awake count must be corrected while the entity is still in its slot; the memmove below
    // overwrites it.
    if (entity->awake) chunk->entity_awake--;
    ck_entity_free(entity);
    // Only the entities behind the removed one move: 1 of 3 when the middle one goes, none when it
    // is the last.
    memmove(entity, entity + 1, (size_t)(chunk->entity_count - at - 1) * sizeof(block_entity_t));
    chunk->entity_count--;
    chunk->entity_revision++;
    chunk->changes++;
}

// Takes over the payload. On success the array owns it, and on failure it is freed here, so the
// caller must not free it either way; only a NULL entity leaves nothing to take. An entity already
// in the cell is replaced.
bool chunk_block_entity_put(chunk_t *chunk, const block_entity_t *entity) {
    if (!entity) return false;
    block_entity_t copy = *entity;
    // The header reader holds names in buffers of this size, so a longer one could be written but
    // not read back.
    bool names_fit =
        string_length(copy.type_name) < CHUNK_ENTITY_NAME_MAX && string_length(copy.pattern) < CHUNK_ENTITY_NAME_MAX;
    // A NULL chunk is tested only here and not at the top, because the payload has to be freed in
    // that case too.
    if (!chunk || copy.cell > CHUNK_CELL_MAX || !names_fit) {
        ck_entity_free(&copy);
        return false;
    }
    bool found;
    uint32_t at = _ck_entity_search(chunk, copy.cell, &found);
    if (found) {
        // This frees the old payload and leaves a slot spare, so a replacement never has to grow
        // the array and cannot fail for lack of memory.
        _ck_entity_remove_at(chunk, at);
        at = _ck_entity_search(chunk, copy.cell, &found);
    }
    if (chunk->entity_count == chunk->entity_capacity) {
        uint32_t capacity = ck_list_capacity(chunk->entity_capacity, chunk->entity_count + 1);
        // The result goes into its own variable, so that when growing fails the old array and its
        // capacity stay valid.
        void *grown = mem_realloc_q(chunk->entities, (size_t)capacity * sizeof(block_entity_t));
        if (!grown) {
            ck_entity_free(&copy);
            return false;
        }
        chunk->entities = (block_entity_t *)grown;
        chunk->entity_capacity = capacity;
    }
    // The stream identifies a type by name only, so an entity that comes with just an id gets its
    // name from the type.
    if (!copy.type_name && copy.type_id) {
        const block_entity_type_t *type = _ck_entity_type(&copy);
        copy.type_name = type ? type->name : NULL;
    }
    // Interning means that the array does not keep the caller's strings, which may be local
    // buffers as in _ck_entity_load. An empty pattern becomes NULL, and chunk_entity_multiblock_at
    // relies on that by testing the pointer alone.
    copy.type_name = copy.type_name ? intern_get(copy.type_name) : NULL;
    copy.pattern = copy.pattern && copy.pattern[0] ? intern_get(copy.pattern) : NULL;
    copy.rotation &= 3;
    // A type without a tick cannot be awake, whatever the caller asked for.
    copy.awake = copy.awake && _ck_entity_ticks(&copy) ? 1 : 0;
    if (copy.type_id) copy.opaque_length = 0;
    // Opens the slot at the insertion point. When the cell is higher than those present nothing
    // moves and the put is a plain append.
    memmove(&chunk->entities[at + 1], &chunk->entities[at], (size_t)(chunk->entity_count - at) * sizeof(block_entity_t));
    chunk->entities[at] = copy;
    chunk->entity_count++;
    if (copy.awake) chunk->entity_awake++;
    chunk->entity_revision++;
    chunk->changes++;
    return true;
}

bool chunk_block_entity_remove(chunk_t *chunk, uint32_t cell) {
    if (!chunk || !chunk->entity_count) return false;
    bool found;
    uint32_t at = _ck_entity_search(chunk, cell, &found);
    if (!found) return false;
    _ck_entity_remove_at(chunk, at);
    return true;
}

// For changes made in place through a pointer from the array. Raising the revision makes the blob
// outdated, so the next write or blob build picks up the new state.
void chunk_block_entity_touch(chunk_t *chunk, uint32_t cell) {
    if (!chunk_block_entity_get(chunk, cell)) return;
    chunk->entity_revision++;
    chunk->changes++;
}

// The entity must belong to this chunk's array, because the chunk's awake count moves with it.
// Waking an entity whose type has no tick leaves it asleep, and a call that changes nothing leaves
// the blob current.
void chunk_block_entity_awake_set(chunk_t *chunk, block_entity_t *entity, bool awake) {
    if (!chunk || !entity) return;
    uint8_t value = awake && _ck_entity_ticks(entity) ? 1 : 0;
    if (entity->awake == value) return;
    entity->awake = value;
    if (value) chunk->entity_awake++;
    else chunk->entity_awake--;
    chunk->entity_revision++;
    chunk->changes++;
}

uint32_t chunk_block_entity_count(const chunk_t *chunk) { return chunk ? chunk->entity_count : 0; }
uint32_t chunk_block_entity_awake_count(const chunk_t *chunk) { return chunk ? chunk->entity_awake : 0; }

// Counts in cell order. A put or remove shifts the numbers behind it, so a loop over n must allow
// for changes made during the loop.
block_entity_t *chunk_block_entity_at(chunk_t *chunk, uint32_t n) {
    return chunk && n < chunk->entity_count ? &chunk->entities[n] : NULL;
}

// Serialized form

static void _ck_patch_u32(net_buffer_t *writer, uint64_t at, uint32_t value) {
    // Writes over four bytes already in the buffer without moving the position, lowest byte first:
    // 0x0102 is stored as 02 01 00 00. After a failure those bytes may never have been reserved,
    // so nothing is touched.
    if (!net_buffer_ok(writer)) return;
    for (int i = 0; i < 4; i++) writer->data[at + i] = (uint8_t)(value >> (8 * i));
}

static void _ck_write_i32(net_buffer_t *writer, int32_t value) { net_buffer_write_u32(writer, (uint32_t)value); }

static void _chunk_entities_write_array(const chunk_t *chunk, net_buffer_t *writer) {
    // Lengths are not known until the content is written. Zeros hold their place, and the start is
    // remembered so that the real value can be patched in afterwards.
    uint64_t section = writer->position;
    net_buffer_write_u32(writer, 0);
    net_buffer_write_u32(writer, chunk->entity_count);
    for (uint32_t i = 0; i < chunk->entity_count && net_buffer_ok(writer); i++) {
        const block_entity_t *entity = &chunk->entities[i];
        net_buffer_write_u32(writer, entity->cell);
        net_buffer_write_string(writer, entity->type_name);
        // Bit 0 is the awake flag; bit 1 tells the reader that a 16-bit face_modes follows. An
        // awake entity with face modes has flags 3.
        net_buffer_write_u8(writer, (uint8_t)((entity->awake ? 1 : 0) | (entity->face_modes ? 2 : 0)));
        if (entity->face_modes) net_buffer_write_u16(writer, entity->face_modes);
        net_buffer_write_string(writer, entity->pattern);
        // Rotation and master position exist only behind a non-empty pattern, and the reader
        // decides by the same test. If the two differed, each later field would be read from the
        // wrong place.
        if (entity->pattern && entity->pattern[0]) {
            net_buffer_write_u8(writer, entity->rotation);
            _ck_write_i32(writer, entity->master_x);
            _ck_write_i32(writer, entity->master_y);
            _ck_write_i32(writer, entity->master_z);
        }
        // An entity of an unknown type gives its saved bytes back unchanged, so it survives being
        // loaded and saved where its type is missing.
        if (entity->type_id == 0) {
            net_buffer_write_u32(writer, entity->opaque_length);
            net_buffer_write_bytes(writer, entity->payload, entity->opaque_length);
            continue;
        }
        uint64_t length_at = writer->position;
        net_buffer_write_u32(writer, 0);
        const block_entity_type_t *type = _ck_entity_type(entity);
        if (type && entity->payload && !type->ops.serialize(type, entity->payload, writer)) {
            // One entity that cannot be written fails the whole chunk, so that no save goes out
            // lacking its state. The loop ends at its next check.
            writer->failed = 1;
            // Every publish of the chunk fails the same way until the state changes.
            static log_throttle_t throttle;
            // The position logged is in world cells, with 64 to a chunk side: chunk x -1 and local
            // x 5 give -59.
            logger_log_throttled(&throttle, 5000, LOG_WARN, CHUNK_TAG,
                                 "Chunk (%d,%d,%d): the '%s' block entity at (%d,%d,%d) could not be written",
                                 chunk->x, chunk->y, chunk->z, entity->type_name ? entity->type_name : "?",
                                 chunk->x * 64 + (int32_t)chunk_cell_x(entity->cell),
                                 chunk->y * 64 + (int32_t)chunk_cell_y(entity->cell),
                                 chunk->z * 64 + (int32_t)chunk_cell_z(entity->cell));
        }
        // The length leaves out its own four bytes: with the field at 100 and the position now at
        // 130, it becomes 26.
        _ck_patch_u32(writer, length_at, (uint32_t)(writer->position - length_at - 4));
    }
    _ck_patch_u32(writer, section, (uint32_t)(writer->position - section - 4));
}

// A current blob may still be NULL. That is how a chunk without entities looks, and it is written
// as length 0.
static bool _ck_blob_current(const chunk_t *chunk) { return chunk->blob_revision == chunk->entity_revision; }

void ck_entities_write(const chunk_t *chunk, net_buffer_t *writer) {
    if (_ck_blob_current(chunk)) {
        // The blob starts at the entity count, so the section length has to be put in front of it.
        net_buffer_write_u32(writer, chunk->blob ? chunk->blob_length : 0);
        if (chunk->blob) net_buffer_write_bytes(writer, chunk->blob, chunk->blob_length);
    } else if (chunk->view) {
        writer->failed = 1; // the view only has an outdated blob
    } else if (chunk->entity_count) {
        _chunk_entities_write_array(chunk, writer);
    } else {
        net_buffer_write_u32(writer, 0);
    }
}

// The section's own length field is not counted: the chunk's bound holds it,
// and a blob rebuild adds it.
uint64_t ck_entities_serialized_bound(const chunk_t *chunk) {
    if (!chunk) return 0;
    if (_ck_blob_current(chunk)) return chunk->blob ? chunk->blob_length : 0;
    // The 4 is the entity count. The section length is left to the callers.
    uint64_t bound = 4;
    for (uint32_t i = 0; i < chunk->entity_count; i++) {
        const block_entity_t *entity = &chunk->entities[i];
        // The 13 covers the cell (4), flags (1), face_modes (2), payload length (4) and 2 bytes in
        // front of the name.
        bound += 13 + string_length(entity->type_name);
        // A pattern brings a rotation byte and three 4-byte master coordinates with it; without
        // one only the empty string is written.
        bound += entity->pattern ? string_length(entity->pattern) + 16 : 2;
        // Raw bytes have a known length. For an instance a fixed allowance stands in, and since
        // ck_entity_blob_build sizes its buffer by this sum, a payload far beyond the allowance
        // can make the build fail.
        bound += entity->type_id ? CHUNK_ENTITY_PAYLOAD_BOUND : entity->opaque_length;
    }
    return bound;
}

bool ck_entity_blob_build(chunk_t *chunk) {
    if (!chunk) return false;
    // No entities means no blob, but the revision is still taken over. Otherwise the missing blob
    // would count as outdated and a view of this chunk could not be written.
    if (!chunk->entity_count) {
        ck_page_release(chunk->blob);
        chunk->blob = NULL;
        chunk->blob_length = 0;
        chunk->blob_revision = chunk->entity_revision;
        return true;
    }
    // The bound leaves out the section length, which the array writer puts at the front of the
    // scratch buffer, so 4 bytes are added.
    uint64_t size = ck_entities_serialized_bound(chunk) + 4;
    uint8_t *scratch = (uint8_t *)mem_alloc_q(size);
    if (!scratch) return false;
    net_buffer_t writer = net_buffer_writer(scratch, size);
    _chunk_entities_write_array(chunk, &writer);
    bool ok = net_buffer_ok(&writer) && writer.position > 4;
    uint8_t *page = NULL;
    if (ok) {
        // The page gets the exact size, without the 4 bytes of section length that the blob does
        // not keep.
        page = (uint8_t *)ck_page_alloc(writer.position - 4);
        ok = page != NULL;
    }
    if (ok) {
        memcpy(page, scratch + 4, writer.position - 4);
        // The old blob is replaced only now that the new one is complete. A failure before this
        // point leaves it in place with its old revision.
        ck_page_release(chunk->blob);
        chunk->blob = page;
        chunk->blob_length = (uint32_t)(writer.position - 4);
        chunk->blob_revision = chunk->entity_revision;
    }
    mem_free_q(scratch);
    return ok;
}

// Reading

// One entity header as the section holds it.
struct ck_entity_header_t {
    uint32_t cell;
    char type[CHUNK_ENTITY_NAME_MAX];
    uint8_t flags;
    uint16_t face_modes;
    char pattern[CHUNK_ENTITY_NAME_MAX];
    uint8_t rotation;
    int32_t master[3];
    uint32_t payload_length;
};

// False on a malformed header or a payload longer than what remains.
static bool _ck_entity_header_read(net_buffer_t *reader, ck_entity_header_t *h) {
    // The fields must be read in the order in which _chunk_entities_write_array puts them out. On
    // success the reader is left at the first payload byte.
    h->cell = net_buffer_read_u32(reader);
    net_buffer_read_string(reader, h->type, sizeof(h->type));
    h->flags = net_buffer_read_u8(reader);
    h->face_modes = (h->flags & 2) ? net_buffer_read_u16(reader) : 0;
    net_buffer_read_string(reader, h->pattern, sizeof(h->pattern));
    h->rotation = 0;
    h->master[0] = h->master[1] = h->master[2] = 0;
    if (h->pattern[0]) {
        h->rotation = net_buffer_read_u8(reader) & 3;
        for (int i = 0; i < 3; i++) h->master[i] = (int32_t)net_buffer_read_u32(reader);
    }
    h->payload_length = net_buffer_read_u32(reader);
    // Callers move the position on by payload_length without a check of their own, and this
    // comparison is what allows it.
    return net_buffer_ok(reader) && h->payload_length <= net_buffer_remaining_get(reader);
}

// Where one entity starts in the section, for reading in cell order.
struct ck_entity_at_t {
    uint32_t cell;
    uint32_t offset;
};

// Reads one entity whose header the reader is at; false fails the chunk.
static bool _ck_entity_load(chunk_t *chunk, net_buffer_t *section, bool *damaged) {
    ck_entity_header_t h;
    if (!_ck_entity_header_read(section, &h)) return false;
    const uint8_t *payload = section->data + section->position;
    // Stepping over the payload first means that a type which reads less than its payload cannot
    // disturb the section's position.
    section->position += h.payload_length;
    if (h.cell > CHUNK_CELL_MAX) {
        logger_log(LOG_WARN, CHUNK_TAG,
                   "Chunk (%d,%d,%d): dropped a '%s' block entity at cell %u, outside the chunk. The save is "
                   "damaged, not the format",
                   chunk->x, chunk->y, chunk->z, h.type, h.cell);
        *damaged = true;
        // A dropped entity does not fail the chunk. The damaged flag records that the array no
        // longer matches the saved bytes, so they are not kept as a blob.
        return true;
    }
    block_entity_t entity = {};
    entity.cell = h.cell;
    entity.type_name = intern_get(h.type);
    entity.pattern = h.pattern[0] ? intern_get(h.pattern) : NULL;
    entity.rotation = h.rotation;
    entity.master_x = h.master[0];
    entity.master_y = h.master[1];
    entity.master_z = h.master[2];
    entity.face_modes = h.face_modes;
    entity.awake = h.flags & 1;
    uint16_t type_id = block_entity_type_index(h.type);
    const block_entity_type_t *type = type_id ? block_entity_type_by_id(type_id) : NULL;
    if (type) {
        // The type gets a reader limited to its own payload, so it cannot run on into the next
        // entity.
        net_buffer_t payload_reader = net_buffer_reader(payload, h.payload_length);
        entity.payload = type->ops.deserialize(type, &payload_reader);
        if (!entity.payload) {
            logger_log(LOG_WARN, CHUNK_TAG, "Chunk (%d,%d,%d): dropped a '%s' block entity its type refused to load",
                       chunk->x, chunk->y, chunk->z, h.type);
            *damaged = true;
            return true;
        }
        entity.type_id = type_id;
        if (!type->ops.tick && entity.awake) {
            // Clearing the flag makes the array differ from the saved bytes, which therefore
            // cannot serve as the blob.
            entity.awake = 0;
            *damaged = true;
        }
    } else {
        // An empty payload still asks for one byte, so that NULL means a failed allocation and
        // nothing else.
        entity.payload = mem_alloc_q(h.payload_length ? h.payload_length : 1);
        if (!entity.payload) return false;
        if (h.payload_length) memcpy(entity.payload, payload, h.payload_length);
        entity.opaque_length = h.payload_length;
    }
    // The put owns the payload from here and frees it if it refuses, so there is nothing to clean
    // up on false.
    return chunk_block_entity_put(chunk, &entity);
}

bool ck_entities_read(chunk_t *chunk, net_buffer_t *reader) {
    uint32_t length = net_buffer_read_u32(reader);
    // A length of 0 is how a chunk without entities is written, so it is a success.
    if (!net_buffer_ok(reader) || length == 0) return net_buffer_ok(reader);
    if (length > net_buffer_remaining_get(reader)) return false;
    // The section gets its own reader, bounded by its length, and the main reader steps past it at
    // once. The field section is then found at the right byte however the entities are read.
    net_buffer_t section = net_buffer_reader(reader->data + reader->position, length);
    reader->position += length;
    uint32_t count = net_buffer_read_u32(&section);
    if (!net_buffer_ok(&section) || count > CHUNK_ENTITY_COUNT_MAX) return false;
    if (count == 0) return true;
    // The headers first: a malformed one refuses the section before any payload
    // is loaded, and loading in cell order keeps every put an append.
    if (net_buffer_remaining_get(&section) < (uint64_t)count * 13) return false;
    ck_entity_at_t *order = (ck_entity_at_t *)mem_alloc_q((size_t)count * sizeof(ck_entity_at_t));
    if (!order) return false;
    ck_entity_header_t h;
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; i++) {
        // The offset counts from the start of the section, where the entity's header lies; the
        // second pass reads that header again from there.
        order[i].offset = (uint32_t)section.position;
        ok = _ck_entity_header_read(&section, &h);
        order[i].cell = h.cell;
        section.position += h.payload_length;
    }
    // Must be taken now, while the position is at the end of the last payload; the second pass
    // moves it about.
    bool whole = ok && net_buffer_remaining_get(&section) == 0;
    bool damaged = false;
    if (ok) {
        // Being stable, the sort keeps repeats of a cell in stream order, so the last one in the
        // stream wins, because a put replaces what is there.
        std::stable_sort(order, order + count,
                         [](const ck_entity_at_t &a, const ck_entity_at_t &b) { return a.cell < b.cell; });
        for (uint32_t i = 0; i < count && ok; i++) {
            section.position = order[i].offset;
            ok = _ck_entity_load(chunk, &section, &damaged);
        }
    }
    mem_free_q(order);
    if (!ok) return false;
    // Saved bytes stand for the loaded array only when nothing was changed on the way.
    if (!damaged && whole && chunk->entity_count == count) {
        // The count test above catches repeats: three records with two on the same cell leave only
        // two entities. Without a page the chunk still loads, and its entities are serialized from
        // the array when needed.
        uint8_t *page = (uint8_t *)ck_page_alloc(length);
        if (page) {
            memcpy(page, section.data, length);
            ck_page_release(chunk->blob);
            chunk->blob = page;
            chunk->blob_length = length;
            // Each put raised entity_revision, so it can be taken over only after the last one.
            chunk->blob_revision = chunk->entity_revision;
        }
    }
    return true;
}

// Multiblock headers

static bool _ck_multiblock_from_blob(const chunk_t *chunk, uint32_t cell, block_entity_multiblock_t *out) {
    // The blob must at least hold the 4-byte entity count.
    if (!chunk->blob || chunk->blob_length <= 3) return false;
    net_buffer_t reader = net_buffer_reader(chunk->blob, chunk->blob_length);
    uint32_t count = net_buffer_read_u32(&reader);
    if (!net_buffer_ok(&reader) || count > CHUNK_ENTITY_COUNT_MAX) return false;
    ck_entity_header_t h;
    // Records differ in length, so the blob cannot be searched by halves; each header is read and
    // its payload skipped until the cell turns up.
    for (uint32_t i = 0; i < count; i++) {
        if (!_ck_entity_header_read(&reader, &h)) return false;
        reader.position += h.payload_length;
        if (h.cell != cell) continue;
        // A cell has one record in the blob, so an entity without a pattern settles the question
        // and the search can end.
        if (!h.pattern[0]) return false;
        if (out) {
            // The header buffer is gone after the return, so the caller gets the interned string.
            out->pattern = intern_get(h.pattern);
            out->rotation = h.rotation;
            out->master_x = h.master[0];
            out->master_y = h.master[1];
            out->master_z = h.master[2];
        }
        return true;
    }
    return false;
}

bool chunk_entity_multiblock_at(const chunk_t *chunk, uint32_t cell, block_entity_multiblock_t *out) {
    if (!chunk) return false;
    // A view answers from its blob and not from the entity array. The caller may pass NULL for out
    // to ask only whether the cell belongs to a multiblock.
    if (chunk->view) return _ck_multiblock_from_blob(chunk, cell, out);
    // The cast only lets the lookup be shared with the non-const getter; nothing is changed
    // through it.
    block_entity_t *entity = chunk_block_entity_get((chunk_t *)chunk, cell);
    if (!entity || !entity->pattern) return false;
    if (out) {
        out->pattern = entity->pattern;
        out->rotation = entity->rotation;
        out->master_x = entity->master_x;
        out->master_y = entity->master_y;
        out->master_z = entity->master_z;
    }
    return true;
}
