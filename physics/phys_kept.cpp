// Kept cell readers. See phys_kept.h.
#include "physics/phys_kept.h"

#include <cstring>

#include "content/blocks.h"
#include "content/registry.h"
#include "physics/phys_heat.h"
#include "world/chunk_cells.h"
#include "world/chunk_layers.h"

namespace {

// The initial-exec model reaches the variable at a fixed offset from the thread pointer instead of
// through a lookup call. It draws on the static thread-local block, so the size of t_cap counts
// for every thread.
#define _KEPT_TLS thread_local __attribute__((tls_model("initial-exec")))

// Bit 40 marks a run as present, so even a run whose fields are all 0 differs from the 0 of an
// absent one. Matter 3, thickness 2, phase 1 packs to 0x10100020003.
inline uint64_t _run_bits(const phys_run_t &r)
{
    return (uint64_t)r.matter | (uint64_t)r.thickness << 16 | (uint64_t)r.phase << 32 | 1ull << 40;
}

// A cell's inputs packed for comparison: the word, up to two runs and up to
// four gas species. Cells with more runs are not kept.
struct kept_key_t {
    uint64_t word;
    uint64_t runs[2];
    uint64_t gas[2];
    uint32_t shape; // bit 0: a record given, bits 1-3 its count, bits 4-5 the runs
};

inline bool _key_make(uint64_t word, const cell_gas_t *gas, const phys_run_t *runs, uint32_t n, kept_key_t *k)
{
    // On false k is left unwritten; the callers then compute the answer afresh.
    if (n > 2 || (gas && gas->count > 4))
        return false;
    k->word = word;
    k->runs[0] = n > 0 ? _run_bits(runs[0]) : 0;
    k->runs[1] = n > 1 ? _run_bits(runs[1]) : 0;
    // Two runs and a record of three species give 2 << 4 | 1 | 3 << 1 = 39. An empty record gives
    // 1 in the low bits and no record 0, so the two stay apart.
    k->shape = n << 4;
    k->gas[0] = k->gas[1] = 0;
    if (gas) {
        static_assert(sizeof gas->species[0] == 4, "a species packs into 32 bits");
        const uint32_t count = gas->count;
        k->shape |= 1u | count << 1;
        uint64_t g[2];
        // Copies four species whatever the count; the selection below drops the ones past it.
        memcpy(g, gas->species, sizeof g);
        // Species past the count are not read, whatever they hold.
        k->gas[0] = count >= 2 ? g[0] : count == 1 ? g[0] & 0xffffffffull : 0;
        // With three species only the low half of g[1] counts. Leaving the fourth in would make
        // equal gases compare as different.
        k->gas[1] = count >= 4 ? g[1] : count == 3 ? g[1] & 0xffffffffull : 0;
    }
    return true;
}

// Only picks a slot: keys that share a hash are told apart by _key_same, so a clash costs a
// recomputation and not a wrong answer.
inline uint32_t _key_hash(const kept_key_t &k)
{
    uint64_t h = (k.word ^ k.runs[1]) * 0x9E3779B97F4A7C15ull;
    h ^= (k.gas[0] + k.shape) * 0xC2B2AE3D27D4EB4Full;
    h ^= (k.gas[1] ^ k.runs[0]) * 0x165667B19E3779F9ull;
    h ^= h >> 31;
    h *= 0xD6E8FEB86659FD93ull;
    return (uint32_t)(h >> 40);
}

// Each XOR is 0 only for equal fields, so the OR of them all is 0 only for equal keys. Comparing
// the raw bytes would also take in the padding after shape, which _key_make does not set.
inline bool _key_same(const kept_key_t &a, const kept_key_t &b)
{
    return ((a.word ^ b.word) | (a.gas[0] ^ b.gas[0]) | (a.gas[1] ^ b.gas[1]) | (a.runs[0] ^ b.runs[0]) |
            (a.runs[1] ^ b.runs[1]) | (uint64_t)(a.shape ^ b.shape)) == 0;
}

// The block registry the kept answers were made under; a new stamp (a
// reload) or another registry drops them all.
struct kept_era_t {
    const registry_t *registry;
    uint64_t stamp;
    uint32_t serial; // 0: nothing kept
};
_KEPT_TLS kept_era_t t_era;

} // namespace

// Gives the serial that tags this thread's kept answers. Going from one registry to another and
// back yields a new serial each time, so older answers are not revived.
uint32_t phys_kept_era(void)
{
    const registry_t *registry = blocks_registry_get();
    const uint64_t stamp = registry_change_stamp(registry);
    kept_era_t &era = t_era;
    if (__builtin_expect(era.registry == registry && era.stamp == stamp && era.serial != 0, 1))
        return era.serial;
    // Stamp 0 keeps nothing. t_era is left as it was, so the former era goes on if its registry
    // and stamp return.
    if (stamp == 0)
        return 0;
    era.registry = registry;
    era.stamp = stamp;
    // Skips 0 when the counter wraps, as 0 means that nothing may be kept.
    era.serial = era.serial + 1 ? era.serial + 1 : 1;
    return era.serial;
}

namespace {

#define _KEPT_CAP_SLOTS 512
// One kept cell content with its two capacities, each filled on first demand. Of the parameters
// only the medium and its heat capacity are compared, so an answer that comes to depend on another
// one needs it here too.
struct cap_slot_t {
    kept_key_t key;
    uint32_t serial;
    uint32_t medium_heat_bits;
    uint16_t medium;
    uint8_t known; // bit 0: whole, bit 1: matter
    float whole, matter;
};
// Starts zeroed, and serial 0 never matches a live era, so an unused slot reads as a miss.
_KEPT_TLS cap_slot_t t_cap[_KEPT_CAP_SLOTS];

// The slot of the cell's inputs, emptied when it held another's; NULL when
// nothing may be kept.
inline cap_slot_t *_cap_slot_in(uint32_t serial, const physics_params_t *params, uint64_t word,
                                const cell_gas_t *gas, const phys_run_t *runs, uint32_t n)
{
    kept_key_t key;
    // runs must be tested before _key_make, which reads through it when n is above 0.
    if (serial == 0 || !params || !runs || !_key_make(word, gas, runs, n, &key))
        return nullptr;
    uint32_t heat_bits;
    // Compared as bits, so a NaN still matches itself, while 0.0 and -0.0 count as different.
    memcpy(&heat_bits, &params->medium_heat_capacity, sizeof heat_bits);
    cap_slot_t &s = t_cap[_key_hash(key) % _KEPT_CAP_SLOTS];
    if (s.serial != serial || s.medium != params->medium || s.medium_heat_bits != heat_bits || !_key_same(s.key, key)) {
        s.key = key;
        s.serial = serial;
        s.medium = params->medium;
        s.medium_heat_bits = heat_bits;
        // Must go with the new key: a bit left set would hand out the previous cell's capacity.
        s.known = 0;
    }
    return &s;
}

inline cap_slot_t *_cap_slot(const physics_params_t *params, uint64_t word, const cell_gas_t *gas,
                             const phys_run_t *runs, uint32_t n)
{
    return params && runs ? _cap_slot_in(phys_kept_era(), params, word, gas, runs, n) : nullptr;
}

// The slot for a cell's whole capacity too: a cell of no word and no gas is
// asked of its strata, which the key does not hold.
inline cap_slot_t *_whole_slot_in(uint32_t era, const chunk_t *chunk, const physics_params_t *params, uint64_t word,
                                  const cell_gas_t *gas, const phys_run_t *runs, uint32_t n)
{
    // A NULL chunk has capacity 0 whatever the word, and the key does not hold the chunk; keeping
    // that 0 would give it to loaded cells with the same contents.
    return chunk && (block_word_id(word) != 0 || (gas && gas->count > 0))
               ? _cap_slot_in(era, params, word, gas, runs, n)
               : nullptr;
}

// s must come from _whole_slot_in for these same arguments. Chunk and cell serve only to compute a
// missing answer, which is then shared by all cells with an equal key.
inline float _slot_whole(cap_slot_t *s, const chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                         uint64_t word, const cell_gas_t *gas, const phys_run_t *runs, uint32_t n)
{
    if (!(s->known & 1)) {
        s->whole = phys_chunk_cell_heat_capacity(chunk, cell, params, word, gas, runs, n);
        s->known |= 1;
    }
    return s->whole;
}

inline float _slot_matter(cap_slot_t *s, const physics_params_t *params, uint64_t word, const cell_gas_t *gas,
                          const phys_run_t *runs, uint32_t n)
{
    if (!(s->known & 2)) {
        s->matter = phys_chunk_cell_matter_heat_capacity(params, word, gas, runs, n);
        s->known |= 2;
    }
    return s->matter;
}

} // namespace

float phys_chunk_cell_heat_capacity_kept(const chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                                         uint64_t word, const cell_gas_t *gas, const phys_run_t *runs, uint32_t n)
{
    return phys_chunk_cell_heat_capacity_kept_in(phys_kept_era(), chunk, cell, params, word, gas, runs, n);
}

// era must come from phys_kept_era on this same thread, as serials are counted per thread, and the
// block definitions must not have changed since. Era 0 computes without keeping.
float phys_chunk_cell_heat_capacity_kept_in(uint32_t era, const chunk_t *chunk, uint32_t cell,
                                            const physics_params_t *params, uint64_t word, const cell_gas_t *gas,
                                            const phys_run_t *runs, uint32_t n)
{
    cap_slot_t *s = _whole_slot_in(era, chunk, params, word, gas, runs, n);
    return s ? _slot_whole(s, chunk, cell, params, word, gas, runs, n)
             : phys_chunk_cell_heat_capacity(chunk, cell, params, word, gas, runs, n);
}

float phys_chunk_cell_matter_heat_capacity_kept(const physics_params_t *params, uint64_t word, const cell_gas_t *gas,
                                                const phys_run_t *runs, uint32_t n)
{
    cap_slot_t *s = _cap_slot(params, word, gas, runs, n);
    return s ? _slot_matter(s, params, word, gas, runs, n)
             : phys_chunk_cell_matter_heat_capacity(params, word, gas, runs, n);
}

void phys_chunk_cell_heat_capacities_kept(const chunk_t *chunk, uint32_t cell, const physics_params_t *params,
                                          uint64_t word, const cell_gas_t *gas, const phys_run_t *runs, uint32_t n,
                                          float *whole, float *matter)
{
    // One slot for both when the whole may be kept; the matter alone asks
    // no strata and is kept on its own otherwise.
    cap_slot_t *s = _whole_slot_in(phys_kept_era(), chunk, params, word, gas, runs, n);
    // No slot here can still mean that the matter alone may be kept, as for a cell with word id 0
    // and no gas.
    if (!s) {
        *whole = phys_chunk_cell_heat_capacity(chunk, cell, params, word, gas, runs, n);
        *matter = phys_chunk_cell_matter_heat_capacity_kept(params, word, gas, runs, n);
        return;
    }
    *whole = _slot_whole(s, chunk, cell, params, word, gas, runs, n);
    *matter = _slot_matter(s, params, word, gas, runs, n);
}

float phys_cell_heat_capacity_at_kept(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                      int32_t z)
{
    if (!store || !params)
        return 0.0f;
    uint32_t cell;
    const chunk_t *chunk = chunk_store_cell_chunk(store, x, y, z, &cell);
    return phys_chunk_cell_heat_capacity_at_kept(chunk, cell, params);
}

float phys_chunk_cell_heat_capacity_at_kept(const chunk_t *chunk, uint32_t cell, const physics_params_t *params)
{
    if (!chunk || !params)
        return 0.0f;
    const uint64_t word = ck_block_word(chunk, cell);
    cell_gas_t gas;
    // gas is filled only when a record exists, hence the NULL passed below otherwise.
    const bool has_gas = chunk_gas_get(chunk, cell, &gas);
    phys_run_t runs[PHYS_RUNS_MAX];
    const uint32_t n = phys_chunk_cell_runs(chunk, cell, word, runs, nullptr);
    return phys_chunk_cell_heat_capacity_kept(chunk, cell, params, word, has_gas ? &gas : nullptr, runs, n);
}
