// Chunk codec: writes and reads the chunk byte format through net_buffer_t.
// Sections in order: header, palette, cell indices, awake cells, gas, statuses,
// block entities, ambient heat field.
#include "world/chunk_codec.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "content/statuses.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "world/chunk_entities.h"
#include "world/chunk_layers.h"

// Turns a chunk into one byte stream and builds a chunk back from such a stream, section by
// section in one fixed order. chunk_serialize first folds pending entries, then runs the section
// writers; chunk_deserialize_alloc runs the matching readers in the same order, since no section
// carries a tag to find it by. Later readers rely on earlier ones: cell indices are checked
// against the palette count just read. Errors gather in the buffer's failed flag, so the writers
// can run on and the flag is tested at the end. A reader that returns false stops the chain, and
// the half-built chunk is destroyed.
#define CHUNK_TAG "Chunk"
// Both markers lie above CHUNK_STATUS_NAMES_MAX, so one "less than" test tells a real name index
// from either of them.
#define CK_STATUS_UNSET 0xffffu
#define CK_STATUS_LEFT_OUT 0xfffeu

// A section written or read in place: the bytes are checked once, then
// copied without a bounds check per field. NULL (and the buffer failed) when
// they are not there.
static uint8_t *_ck_write_claim(net_buffer_t *w, uint64_t n) {
    // Comparing n with what remains, instead of adding it to the position, keeps a huge n from
    // wrapping round. The failed flag makes later claims fail too, so a section that does not fit
    // is not followed by one that does.
    if (!net_buffer_ok(w) || !w->writing || !w->data || net_buffer_remaining_get(w) < n) {
        w->failed = 1;
        return NULL;
    }
    uint8_t *at = w->data + w->position;
    w->position += n;
    return at;
}

static const uint8_t *_ck_read_claim(net_buffer_t *r, uint64_t n) {
    // A claim of 0 bytes on a good buffer returns a non-NULL pointer, so a palette entry without
    // strata is not taken for an error.
    if (!net_buffer_ok(r) || r->writing || !r->data || net_buffer_remaining_get(r) < n) {
        r->failed = 1;
        return NULL;
    }
    const uint8_t *at = r->data + r->position;
    r->position += n;
    return at;
}

// Writing

static void _ck_palette_write(const chunk_t *chunk, net_buffer_t *w) {
    // Each entry takes 8 bytes of word, 1 of run count and 4 per run, so one with 2 runs takes 17.
    // The clamp has to match the one in the write loop, which writes without further bounds
    // checks.
    uint64_t size = 0;
    for (uint32_t i = 0; i < chunk->palette_count; i++)
        size += 9 + 4ull * std::min<uint32_t>(chunk->palette[i].strata_count, CHUNK_STRATA_MAX);
    uint8_t *out = _ck_write_claim(w, size);
    if (!out) return;
    for (uint32_t i = 0; i < chunk->palette_count; i++) {
        const chunk_cell_desc_t &entry = chunk->palette[i];
        uint32_t runs = std::min<uint32_t>(entry.strata_count, CHUNK_STRATA_MAX);
        memcpy(out, &entry.word, 8);
        out[8] = (uint8_t)runs;
        out += 9;
        for (uint32_t r = 0; r < runs; r++, out += 4) {
            memcpy(out, &entry.strata[r].block, 2);
            out[2] = (uint8_t)(entry.strata[r].top & 0xff); // 256 travels as 0
            out[3] = entry.strata[r].phase;
        }
    }
}

// Packs straight into the output, which saves a scratch copy of up to 512 KiB.
static void _ck_indices_write(const chunk_t *chunk, net_buffer_t *w) {
    // No index page means that the cells share one palette entry. The single byte 1 is then the
    // whole section.
    if (!chunk->indices) {
        net_buffer_write_u8(w, 1);
        return;
    }
    uint32_t width = ck_bit_width(chunk->palette_count);
    // One bit for each cell is CHUNK_CELLS / 8 bytes, the 32768 that chunk_serialized_bound
    // counts, so a width of 3 gives 98304 bytes.
    uint32_t size = width * (CHUNK_CELLS / 8);
    net_buffer_write_u8(w, 0);
    net_buffer_write_u8(w, (uint8_t)width);
    net_buffer_write_u32(w, size);
    uint8_t *out = _ck_write_claim(w, size);
    if (out) ck_indices_pack(chunk->indices, width, out);
}

// Awake entries go as one block of 17-byte records, written in place: the
// first 16 bytes of an entry are its cell, delta, kept and latent exactly as
// the format lays them out.
static_assert(std::endian::native == std::endian::little, "records are copied as they lie in memory");
// The reader copies the same 16 bytes back into the entry, so a moved field has to stop the build
// here instead of silently changing what saved bytes mean.
static_assert(offsetof(chunk_dynamics_t, delta) == 4 && offsetof(chunk_dynamics_t, kept) == 8 &&
                  offsetof(chunk_dynamics_t, latent) == 12 && offsetof(chunk_dynamics_t, tiers) == 16,
              "awake records are copied from the entry's first 16 bytes");

static void _ck_dynamics_write(const chunk_t *chunk, net_buffer_t *w) {
    // Pending entries are not in this count; chunk_serialize has to fold them in beforehand.
    net_buffer_write_u32(w, chunk->dynamics_count);
    uint8_t *out = _ck_write_claim(w, 17ull * chunk->dynamics_count);
    if (!out) return;
    // The live entries begin at dynamics_front, not at the start of the page. The offset is not
    // saved, and a loaded chunk starts again at 0.
    const chunk_dynamics_t *entries = chunk->dynamics + chunk->dynamics_front;
    for (uint32_t i = 0, n = chunk->dynamics_count; i < n; i++, out += 17) {
        memcpy(out, &entries[i], 16);
        out[16] = entries[i].tiers;
    }
}

// A record is 6 bytes of head and 4 per species. A record with 0 species is meaningful: the reader
// turns it into a vacuum cell.
static void _ck_gas_write(const chunk_t *chunk, net_buffer_t *w) {
    net_buffer_write_u32(w, chunk->gas_count);
    for (uint32_t i = 0; i < chunk->gas_count && net_buffer_ok(w); i++) {
        const cell_gas_t &g = chunk->gas[i];
        uint32_t count = g.count > CHUNK_GAS_SPECIES_MAX ? CHUNK_GAS_SPECIES_MAX : g.count;
        net_buffer_write_u32(w, g.cell);
        net_buffer_write_u8(w, (uint8_t)count);
        // The reader skips this byte, but it is part of the 6-byte minimum it uses to check the
        // record count.
        net_buffer_write_u8(w, 0);
        for (uint32_t s = 0; s < count; s++) {
            net_buffer_write_u16(w, g.species[s].block);
            net_buffer_write_u16(w, g.species[s].amount);
        }
    }
}

// Names that the reader could not take back (64 bytes or more) are left out
// like ids without a name, so every written chunk reads again.
static bool _chunk_statuses_write(const chunk_t *chunk, net_buffer_t *w) {
    // Without statuses the section is an empty name table and a zero count, 6 bytes, and the 128
    // KiB table below is not needed.
    if (!chunk->status_count) {
        net_buffer_write_u16(w, 0);
        net_buffer_write_u32(w, 0);
        return true;
    }
    // One slot for each possible 16-bit status id, holding the id's place in the name table. The
    // stream carries names and places in that table, not ids; the reader asks status_id_get for
    // its own id of each name.
    uint16_t *position = (uint16_t *)mem_alloc_q(65536 * sizeof(uint16_t));
    if (!position) return false;
    // Filling with 0xff bytes sets each 16-bit slot to 0xffff, which is CK_STATUS_UNSET.
    memset(position, 0xff, 65536 * sizeof(uint16_t));
    const char *names[CHUNK_STATUS_NAMES_MAX];
    uint32_t name_count = 0;
    for (uint32_t i = 0; i < chunk->status_count; i++) {
        const status_list_t &list = chunk->statuses[i].list;
        for (uint32_t s = 0; s < list.count && s < STATUS_LIST_MAX; s++) {
            uint16_t id = list.entries[s].status;
            // An id met before is settled, whether named or left out, so a name enters the table
            // once however many cells carry it.
            if (position[id] != CK_STATUS_UNSET) continue;
            const char *name = status_name(id);
            if (name && string_length(name) < CHUNK_STATUS_NAME_MAX && name_count < CHUNK_STATUS_NAMES_MAX) {
                names[name_count] = name;
                // Places are given in order of first use: if id 40 is met first and id 7 next,
                // they travel as 0 and 1. The name limit keeps the place below 256, clear of the
                // markers.
                position[id] = (uint16_t)name_count++;
            } else {
                position[id] = CK_STATUS_LEFT_OUT;
            }
        }
    }
    net_buffer_write_u16(w, (uint16_t)name_count);
    for (uint32_t n = 0; n < name_count; n++) net_buffer_write_string(w, names[n]);
    net_buffer_write_u32(w, chunk->status_count);
    for (uint32_t i = 0; i < chunk->status_count && net_buffer_ok(w); i++) {
        const chunk_cell_status_t &entry = chunk->statuses[i];
        uint32_t count = entry.list.count > STATUS_LIST_MAX ? STATUS_LIST_MAX : entry.list.count;
        uint8_t kept = 0;
        // The reader loops exactly this many times, so the count must cover the same entries as
        // the write loop below, which skips on the same test. A cell whose statuses are all left
        // out is still written, with 0, because status_count has already gone out.
        for (uint32_t s = 0; s < count; s++) kept += position[entry.list.entries[s].status] < CHUNK_STATUS_NAMES_MAX;
        net_buffer_write_u32(w, entry.cell);
        net_buffer_write_u8(w, kept);
        for (uint32_t s = 0; s < count; s++) {
            const status_entry_t &e = entry.list.entries[s];
            if (position[e.status] >= CHUNK_STATUS_NAMES_MAX) continue;
            net_buffer_write_u16(w, position[e.status]);
            net_buffer_write_u16(w, e.block);
            net_buffer_write_float(w, e.value);
        }
    }
    // The loops above end on a failed buffer but do not return, so the table is freed on that path
    // too. The caller finds the buffer error at its final check.
    mem_free_q(position);
    return true;
}

// One brick of the field section: nine f32, then ten u16 that lie in the
// brick record in the format's order.
#define CK_FIELD_BRICK_BYTES 56u
static_assert(offsetof(chunk_field_brick_t, age) + 2 - offsetof(chunk_field_brick_t, mixed_faces) == 20,
              "the brick's u16 run is copied whole");

static void _ck_field_write(const chunk_t *chunk, net_buffer_t *w) {
    const chunk_field_page_t *field = chunk->field;
    uint64_t mask = field ? field->active_mask : 0;
    // The mask says which bricks follow. A chunk without a field page writes a zero mask, 8 bytes
    // in all; three active bricks give 8 + 3 * 56 = 176 bytes.
    uint8_t *out = _ck_write_claim(w, 8 + (uint64_t)__builtin_popcountll(mask) * CK_FIELD_BRICK_BYTES);
    if (!out) return;
    memcpy(out, &mask, 8);
    out += 8;
    // Clearing the lowest set bit each round visits the bricks in rising order: a mask of binary
    // 1010 gives bricks 1 and 3. The reader walks the same way, as bricks carry no number of their
    // own.
    for (uint64_t left = mask; left; left &= left - 1, out += CK_FIELD_BRICK_BYTES) {
        const chunk_field_brick_t &b = field->bricks[__builtin_ctzll(left)];
        // The order of this list is the stream order, and _ck_field_read assigns the values by the
        // same positions. Change both together.
        const float values[9] = {b.energy_air,    b.cap_air,    b.offset_air,     b.applied_air, b.energy_matter,
                                 b.cap_matter,    b.offset_matter, b.applied_matter, b.conductivity};
        memcpy(out, values, 36);
        // This copy runs on past mixed_faces into the nine fields behind it; the assertion above
        // keeps that run at 20 bytes.
        memcpy(out + 36, &b.mixed_faces, 20);
    }
}

// A false result can leave the bytes of earlier sections in the writer, so the caller must not use
// what was written up to then.
bool chunk_serialize(const chunk_t *chunk, net_buffer_t *writer) {
    if (!chunk || !writer) return false;
    // The awake and gas sections are written from the pages alone; only the
    // writer saves a live chunk.
    if (!ck_dynamics_fold((chunk_t *)chunk) || !ck_gas_fold((chunk_t *)chunk)) return false;
    // The version goes first so that the reader can refuse a different format before it interprets
    // anything else.
    net_buffer_write_u8(writer, CHUNK_FORMAT_VERSION);
    net_buffer_write_u16(writer, chunk->palette_count);
    _ck_palette_write(chunk, writer);
    _ck_indices_write(chunk, writer);
    _ck_dynamics_write(chunk, writer);
    _ck_gas_write(chunk, writer);
    // A failed allocation in there does not mark the buffer as failed, so its result has to be
    // tested apart from the final check.
    if (!_chunk_statuses_write(chunk, writer)) return false;
    ck_entities_write(chunk, writer);
    _ck_field_write(chunk, writer);
    return net_buffer_ok(writer);
}

uint64_t chunk_serialized_bound(const chunk_t *chunk) {
    if (!chunk) return 0;
    // 69 bytes hold the 9-byte head of a palette entry and up to 15 runs of 4 bytes.
    uint64_t bound = 69ull * chunk->palette_count;
    // The 13 is the version (1), palette count (2) and awake count (4), plus the 6-byte head of
    // the index section. Without an index page that head shrinks to 1 byte, which gives 8.
    bound += chunk->indices ? 32768ull * ck_bit_width(chunk->palette_count) + 13 : 8;
    // Pending entries count as well, because chunk_serialize folds them in before writing. The
    // 3606 is a full field section, 8 + 64 * 56 = 3592, plus 14 bytes for the gas count (4), both
    // status counts (2 + 4) and the entity section length (4). A new fixed field in any section
    // has to be added here.
    bound += 17ull * (chunk->dynamics_count + chunk->dynamics_pending_count) + 22ull * (chunk->gas_count + chunk->gas_pending_count) + 449ull * chunk->status_count + 3606;
    return bound + ck_entities_serialized_bound(chunk);
}

// Reading

static void _ck_warn_dropped(const chunk_t *chunk, uint32_t dropped, const char *what) {
    if (dropped)
        logger_log(LOG_WARN, CHUNK_TAG,
                   "Chunk (%d,%d,%d) carried %u %s outside the chunk; dropped. The save is damaged, not the format",
                   chunk->x, chunk->y, chunk->z, dropped, what);
}

static bool _ck_palette_read(chunk_t *chunk, net_buffer_t *r) {
    // A count of 0 is refused because _ck_indices_read repairs bad indices to entry 0, which
    // therefore has to exist.
    uint32_t count = net_buffer_read_u16(r);
    if (!net_buffer_ok(r) || count == 0) return false;
    if (net_buffer_remaining_get(r) < (uint64_t)count * 9) return false; // before a page sized by the count
    chunk_cell_desc_t *palette = (chunk_cell_desc_t *)ck_page_calloc((size_t)count * sizeof(chunk_cell_desc_t));
    if (!palette) return false;
    // The palette made with the chunk is let go only once its replacement exists. From here on the
    // chunk owns the new page, so a false return further down needs no cleanup.
    ck_page_release(chunk->palette);
    chunk->palette = palette;
    chunk->palette_count = (uint16_t)count;
    ck_palette_memo_clear(chunk);
    chunk->palette_capacity = (uint16_t)count;
    for (uint32_t i = 0; i < count; i++) {
        chunk_cell_desc_t &entry = palette[i];
        const uint8_t *head = _ck_read_claim(r, 9);
        if (!head) return false;
        memcpy(&entry.word, head, 8);
        uint32_t runs = head[8];
        entry.strata_count = (uint8_t)std::min<uint32_t>(runs, CHUNK_STRATA_MAX);
        // All runs in the stream are claimed, even those beyond CHUNK_STRATA_MAX that are not
        // stored. Claiming only the stored ones would make the next entry start in the middle of
        // this one's runs.
        const uint8_t *in = _ck_read_claim(r, 4ull * runs);
        if (!in) return false;
        for (uint32_t s = 0; s < entry.strata_count; s++, in += 4) {
            uint16_t block;
            memcpy(&block, in, 2);
            // A top of 256 does not fit in a byte and was written as 0, so 0 is turned back into
            // 256 here.
            entry.strata[s] = {block, (uint16_t)(in[2] ? in[2] : 256), in[3]};
        }
    }
    return true;
}

static bool _ck_indices_read(chunk_t *chunk, net_buffer_t *r) {
    uint8_t uniform = net_buffer_read_u8(r);
    if (!net_buffer_ok(r)) return false;
    if (uniform) return true;
    uint32_t width = net_buffer_read_u8(r);
    uint32_t size = net_buffer_read_u32(r);
    // The width need not be the narrowest for the palette, but the size must match it exactly:
    // ck_indices_unpack is given no length and relies on this check and the next one.
    if (!net_buffer_ok(r) || width < 1 || width > 16 || size != width * (CHUNK_CELLS / 8)) return false;
    if (net_buffer_remaining_get(r) < size) return false;
    chunk->indices = (uint16_t *)ck_page_alloc(CHUNK_CELLS * sizeof(uint16_t));
    if (!chunk->indices) return false;
    // Unpacking also yields the largest index, so the scan over the cells below is needed only
    // when at least one is out of range.
    uint16_t largest = ck_indices_unpack(r->data + r->position, width, chunk->indices);
    ck_cells_renew(chunk);
    r->position += size;
    uint32_t repaired = 0;
    // The width alone cannot rule this out: 3 bits reach 7, so with a 5-entry palette the values 5
    // to 7 would point past its end.
    if (largest >= chunk->palette_count) {
        for (uint32_t i = 0; i < CHUNK_CELLS; i++) {
            if (chunk->indices[i] >= chunk->palette_count) {
                chunk->indices[i] = 0;
                repaired++;
            }
        }
    }
    if (repaired)
        logger_log(LOG_WARN, CHUNK_TAG,
                   "Chunk (%d,%d,%d) carried %u cell(s) pointing past its %u-entry palette; repaired to the first "
                   "entry. The save is damaged, not the format",
                   chunk->x, chunk->y, chunk->z, repaired, (unsigned)chunk->palette_count);
    return true;
}

static bool _ck_dynamics_read(chunk_t *chunk, net_buffer_t *r) {
    uint32_t count = net_buffer_read_u32(r);
    if (!net_buffer_ok(r) || count > CHUNK_LIST_MAX) return false;
    if (count == 0) return true;
    // The count comes from the stream, so the bytes it promises must be there before a page is
    // sized by it. This also covers the loop, which reads without checks.
    if (net_buffer_remaining_get(r) < (uint64_t)count * 17) return false;
    chunk->dynamics = (chunk_dynamics_t *)ck_page_alloc((size_t)count * sizeof(chunk_dynamics_t));
    if (!chunk->dynamics) return false;
    chunk->dynamics_capacity = count;
    chunk->dynamics_front = 0;
    // Straight into the page, the previous cell in a register: no per-entry
    // temporary for the store buffer to trip over.
    uint32_t kept = 0, dropped = 0, last = 0, motion = 0, heat = 0, spare = 0, gas = 0;
    chunk_dynamics_t *entries = chunk->dynamics;
    const uint8_t *in = r->data + r->position;
    r->position += 17ull * count;
    for (uint32_t i = 0; i < count; i++, in += 17) {
        uint32_t cell;
        memcpy(&cell, in, 4);
        // Cells must rise strictly. The test on kept lets cell 0 through as the first entry, and
        // last moves only with accepted entries: 5, 9, 7, 9, 12 loads as 5, 9, 12 with two
        // dropped.
        if (cell > CHUNK_CELL_MAX || (kept && cell <= last)) {
            dropped++;
            continue;
        }
        last = cell;
        uint8_t tiers = in[16] & CHUNK_TIER_ALL;
        // An entry with no known tier left after the mask is woken for motion and heat, so that it
        // does not sit in the list without counting in any tier.
        tiers = tiers ? tiers : (uint8_t)(CHUNK_TIER_MOTION | CHUNK_TIER_HEAT);
        chunk_dynamics_t *entry = &entries[kept++];
        memcpy(entry, in, 16);
        // The clearing starts at the offset of tiers, so tiers has to be set after it.
        memset((uint8_t *)entry + 16, 0, sizeof(chunk_dynamics_t) - 16); // what is not saved reads back as 0
        entry->tiers = tiers;
        // The tier bits are added up without branches: tiers of binary 1010 add one to heat and
        // one to gas.
        motion += tiers & 1;
        heat += (tiers >> 1) & 1;
        spare += (tiers >> 2) & 1;
        gas += tiers >> 3;
    }
    chunk->tier_counts[0] += motion;
    chunk->tier_counts[1] += heat;
    chunk->tier_counts[2] += spare;
    chunk->tier_counts[3] += gas;
    // Only accepted entries count. They were packed to the front as they were read, so drops leave
    // no gaps, just unused capacity.
    chunk->dynamics_count = kept;
    if (dropped)
        logger_log(LOG_WARN, CHUNK_TAG,
                   "Chunk (%d,%d,%d) carried %u dynamics entr(ies) out of range, order or repeated; dropped. The save "
                   "is damaged, not the format",
                   chunk->x, chunk->y, chunk->z, dropped);
    return net_buffer_ok(r);
}

// Records are applied in cell order (stable, so repeats of a cell keep their
// order): each then lands at the end of its list, and a hostile order cannot
// turn the sorted inserts quadratic.
struct ck_gas_read_t {
    uint32_t cell;
    uint8_t count;
    cell_gas_species_t species[CHUNK_GAS_SPECIES_MAX];
};

static bool _ck_gas_read(chunk_t *chunk, net_buffer_t *r) {
    uint32_t count = net_buffer_read_u32(r);
    if (!net_buffer_ok(r) || count > CHUNK_LIST_MAX) return false;
    if (count == 0) return true;
    // Six bytes is the smallest record, one without species. The check keeps the scratch array in
    // proportion to the bytes really present.
    if (net_buffer_remaining_get(r) < (uint64_t)count * 6) return false;
    ck_gas_read_t *records = (ck_gas_read_t *)mem_alloc_q((size_t)count * sizeof(ck_gas_read_t));
    if (!records) return false;
    uint32_t n = 0, dropped = 0;
    for (uint32_t i = 0; i < count && net_buffer_ok(r); i++) {
        ck_gas_read_t record = {};
        record.cell = net_buffer_read_u32(r);
        uint32_t species = net_buffer_read_u8(r);
        net_buffer_read_u8(r); // reserved
        // Species beyond the maximum are read and thrown away, so that the next record starts at
        // the right byte.
        for (uint32_t s = 0; s < species; s++) {
            cell_gas_species_t pair;
            pair.block = net_buffer_read_u16(r);
            pair.amount = net_buffer_read_u16(r);
            if (s < CHUNK_GAS_SPECIES_MAX) record.species[record.count++] = pair;
        }
        if (record.cell > CHUNK_CELL_MAX) dropped++;
        else records[n++] = record;
    }
    // Nothing is put into the chunk until the whole section has been read without an error.
    bool ok = net_buffer_ok(r);
    if (ok) {
        std::stable_sort(records, records + n,
                         [](const ck_gas_read_t &a, const ck_gas_read_t &b) { return a.cell < b.cell; });
        for (uint32_t i = 0; i < n && ok; i++) {
            const ck_gas_read_t &record = records[i];
            // A record without species stands for vacuum, which is not the same as having no
            // record for the cell.
            ok = record.count ? chunk_gas_set(chunk, record.cell, record.species, record.count)
                              : chunk_gas_vacuum_set(chunk, record.cell, true);
        }
        _ck_warn_dropped(chunk, dropped, "gas record(s)");
    }
    mem_free_q(records);
    return ok;
}

struct ck_status_read_t {
    uint32_t cell;
    status_list_t list;
};

static bool _chunk_statuses_read(chunk_t *chunk, net_buffer_t *r) {
    uint32_t name_count = net_buffer_read_u16(r);
    if (!net_buffer_ok(r) || name_count > CHUNK_STATUS_NAMES_MAX) return false;
    uint16_t ids[CHUNK_STATUS_NAMES_MAX];
    char name[CHUNK_STATUS_NAME_MAX];
    for (uint32_t i = 0; i < name_count; i++) {
        net_buffer_read_string(r, name, sizeof(name));
        if (!net_buffer_ok(r)) return false;
        // An id of 0 marks a name that cannot be used here. Its statuses are skipped below and the
        // chunk still loads.
        ids[i] = name[0] ? status_id_get(name) : 0;
    }
    uint32_t count = net_buffer_read_u32(r);
    if (!net_buffer_ok(r) || count > CHUNK_LIST_MAX) return false;
    if (count == 0) return true;
    // Five bytes, the cell and the count, is the smallest entry.
    if (net_buffer_remaining_get(r) < (uint64_t)count * 5) return false;
    ck_status_read_t *entries = (ck_status_read_t *)mem_alloc_q((size_t)count * sizeof(ck_status_read_t));
    if (!entries) return false;
    uint32_t n = 0, dropped = 0;
    for (uint32_t i = 0; i < count && net_buffer_ok(r); i++) {
        ck_status_read_t entry = {};
        entry.cell = net_buffer_read_u32(r);
        uint32_t statuses = net_buffer_read_u8(r);
        for (uint32_t s = 0; s < statuses; s++) {
            uint16_t index = net_buffer_read_u16(r);
            status_entry_t e;
            e.block = 0;
            e.status = 0;
            // Block and value are read before the entry is judged, so a skipped status still uses
            // up its 8 bytes.
            uint16_t block = net_buffer_read_u16(r);
            float value = net_buffer_read_float(r);
            if (index >= name_count || ids[index] == 0) continue;
            e.status = ids[index];
            e.block = block;
            e.value = value;
            status_list_set(&entry.list, e); // past six entries: dropped
        }
        // An entry whose statuses were all skipped is passed over silently. This comes before the
        // range check, so it is not reported as damage.
        if (!entry.list.count) continue;
        if (entry.cell > CHUNK_CELL_MAX) dropped++;
        else entries[n++] = entry;
    }
    bool ok = net_buffer_ok(r);
    if (ok) {
        std::stable_sort(entries, entries + n,
                         [](const ck_status_read_t &a, const ck_status_read_t &b) { return a.cell < b.cell; });
        // One refused set ends the loop and fails the chunk; the scratch array is still freed
        // below.
        for (uint32_t i = 0; i < n && ok; i++) ok = chunk_status_set(chunk, entries[i].cell, &entries[i].list);
        _ck_warn_dropped(chunk, dropped, "status entr(ies)");
    }
    mem_free_q(entries);
    return ok;
}

static bool _ck_field_read(chunk_t *chunk, net_buffer_t *r) {
    const uint8_t *head = _ck_read_claim(r, 8);
    if (!head) return false;
    uint64_t mask;
    memcpy(&mask, head, 8);
    // A zero mask is a valid section and leaves the chunk without a field page.
    if (!mask) return true;
    const uint8_t *in = _ck_read_claim(r, (uint64_t)__builtin_popcountll(mask) * CK_FIELD_BRICK_BYTES);
    if (!in) return false; // before the page
    // Zeroed memory matters because only bricks in the mask are filled; the others stay at 0.
    chunk_field_page_t *field = (chunk_field_page_t *)ck_page_calloc(sizeof(chunk_field_page_t));
    if (!field) return false;
    chunk->field = field;
    field->active_mask = mask;
    for (uint64_t left = mask; left; left &= left - 1, in += CK_FIELD_BRICK_BYTES) {
        chunk_field_brick_t &b = field->bricks[__builtin_ctzll(left)];
        float values[9];
        memcpy(values, in, 36);
        b.energy_air = values[0];
        b.cap_air = values[1];
        b.offset_air = values[2];
        b.applied_air = values[3];
        b.energy_matter = values[4];
        b.cap_matter = values[5];
        b.offset_matter = values[6];
        b.applied_matter = values[7];
        b.conductivity = values[8];
        memcpy(&b.mixed_faces, in + 36, 20);
    }
    return true;
}

chunk_t *chunk_deserialize_alloc(net_buffer_t *reader, int32_t x, int32_t y, int32_t z) {
    if (!reader) return NULL;
    uint8_t version = net_buffer_read_u8(reader);
    if (!net_buffer_ok(reader) || version != CHUNK_FORMAT_VERSION) return NULL;
    chunk_t *chunk = chunk_create(x, y, z);
    if (!chunk) return NULL;
    // The chain is in stream order and stops at the first false, so no reader starts at a position
    // that a failed one left behind.
    bool ok = _ck_palette_read(chunk, reader) && _ck_indices_read(chunk, reader) && _ck_dynamics_read(chunk, reader) &&
              _ck_gas_read(chunk, reader) && _chunk_statuses_read(chunk, reader) && ck_entities_read(chunk, reader) &&
              _ck_field_read(chunk, reader) && net_buffer_ok(reader);
    if (!ok) {
        // The readers hang their pages on the chunk as soon as they have them, so destroying it
        // releases whatever was loaded so far.
        chunk_destroy(chunk);
        return NULL;
    }
    return chunk;
}
