// One-shot zstd compression for the large payloads of the wire protocol (chunk
// data and asset bundles). Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define NET_COMPRESS_LEVEL 3

// Returns a new buffer the caller frees with mem_free (at least one byte
// allocated) holding size bytes compressed, with its length in
// *compressed_size; NULL and 0 on failure. NULL data with size 0 compresses
// the empty input.
uint8_t *net_compress_alloc(const void *data, size_t size, size_t *compressed_size);
// Returns a new buffer of expected_size bytes (at least one allocated) that
// the caller frees with mem_free, or NULL when the input is empty, corrupt or
// does not give exactly expected_size bytes. *out_size gets the size (0 on
// failure); it may be NULL.
uint8_t *net_decompress_alloc(const void *data, size_t size, size_t expected_size, size_t *out_size);
