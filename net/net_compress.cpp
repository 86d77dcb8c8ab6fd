// One-shot zstd compression and decompression.
#include "net/net_compress.h"

#include <zstd.h>

#include "engine/logger.h"
#include "engine/platform.h"

#define NET_COMPRESS_TAG "NetCompress"

namespace {
// A thread's compression context, kept between calls: a fresh one clears
// and faults in over a megabyte of tables for every chunk a worker sends or
// saves. The output is the same either way.
struct _compress_context_t {
    ZSTD_CCtx *cctx = nullptr;
    ~_compress_context_t() { ZSTD_freeCCtx(cctx); }
};
thread_local _compress_context_t t_compress;
} // namespace

uint8_t *net_compress_alloc(const void *data, size_t size, size_t *compressed_size)
{
    if (compressed_size)
        *compressed_size = 0;
    if (!data && size > 0)
        return nullptr;
    static const uint8_t empty = 0;
    if (!data)
        data = &empty;
    size_t bound = ZSTD_compressBound(size);
    uint8_t *out = (uint8_t *)mem_alloc(bound > 0 ? bound : 1);
    if (!out)
        return nullptr;
    if (!t_compress.cctx)
        t_compress.cctx = ZSTD_createCCtx();
    size_t n = t_compress.cctx ? ZSTD_compressCCtx(t_compress.cctx, out, bound, data, size, NET_COMPRESS_LEVEL)
                               : ZSTD_compress(out, bound, data, size, NET_COMPRESS_LEVEL);
    if (ZSTD_isError(n)) {
        logger_log(LOG_WARN, NET_COMPRESS_TAG, "Compression failed: %s", ZSTD_getErrorName(n));
        mem_free(out);
        return nullptr;
    }
    if (compressed_size)
        *compressed_size = n;
    return out;
}

uint8_t *net_decompress_alloc(const void *data, size_t size, size_t expected_size, size_t *out_size)
{
    if (out_size)
        *out_size = 0;
    if (!data || size == 0)
        return nullptr;
    unsigned long long announced = ZSTD_getFrameContentSize(data, size);
    if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR && announced != expected_size) {
        logger_log(LOG_WARN, NET_COMPRESS_TAG, "Decompression failed: %s", "size mismatch");
        return nullptr;
    }
    uint8_t *out = (uint8_t *)mem_alloc(expected_size > 0 ? expected_size : 1);
    if (!out)
        return nullptr;
    // The output is exactly the size the sender announced: a frame that holds
    // more fails with "destination too small" instead of overrunning.
    size_t n = ZSTD_decompress(out, expected_size, data, size);
    if (ZSTD_isError(n)) {
        logger_log(LOG_WARN, NET_COMPRESS_TAG, "Decompression failed: %s", ZSTD_getErrorName(n));
        mem_free(out);
        return nullptr;
    }
    if (n != expected_size) {
        logger_log(LOG_WARN, NET_COMPRESS_TAG, "Decompression failed: %s", "size mismatch");
        mem_free(out);
        return nullptr;
    }
    if (out_size)
        *out_size = n;
    return out;
}
