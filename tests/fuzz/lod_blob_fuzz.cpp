// Fuzz target of the far-terrain blob reader: any bytes are refused or
// loaded without a crash or a leak; whatever loads writes a blob that loads
// again and writes the same bytes. Without content only block id 0 is
// known, which still reaches every table, grid and map check.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "render/lod/lod.h"

// One byte past the largest valid blob, so the length checks run both ways.
#define LOD_FUZZ_INPUT_MAX (LOD_BLOB_MAX + 1)

static uint8_t *_lod_fuzz_load(const uint8_t *data, size_t size, uint32_t *out_length)
{
    lod_cache_t *cache = lod_cache_create(1ull << 30);
    if (!cache)
        abort();
    int32_t pos[3] = {-1, 2, 3};
    uint8_t *out = nullptr;
    if (lod_cache_chunk_put_blob(cache, 7, pos, data, (uint32_t)size)) {
        lod_chunk_t *c = lod_cache_chunk_acquire(cache, 7, -1, 2, 3);
        if (!c || c->material_count < 1 || c->materials[0].solidity != 0)
            abort();
        for (uint32_t l = 1; l <= LOD_LEVELS; l++)
            if (!c->levels[l - 1] && c->uniform[l - 1] >= c->material_count)
                abort();
        out = lod_chunk_serialize_alloc(c, out_length);
        if (!out || *out_length > LOD_BLOB_MAX)
            abort();
        lod_cache_chunk_release(cache, c);
    }
    lod_cache_destroy(cache);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = intern_init();
    (void)started;
    if (size > LOD_FUZZ_INPUT_MAX)
        return 0;
    uint32_t length = 0, again_length = 0;
    uint8_t *blob = _lod_fuzz_load(data, size, &length);
    if (blob) {
        uint8_t *again = _lod_fuzz_load(blob, length, &again_length);
        if (!again || again_length != length || memcmp(again, blob, length) != 0)
            abort();
        mem_free(again);
        mem_free(blob);
    }
    logger_emergency_flush();
    return 0;
}
