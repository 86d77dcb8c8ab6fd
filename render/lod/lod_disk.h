// Far-terrain disk cache: one record log "<dim>.mll" per dimension in the
// "lod" folder of the per-server cache folder, keyed by chunk position, each
// record a record blob (compressed when that is shorter). One state per
// program, opened by the render session; saves and loads run on far-terrain
// workers, listings and open/close on the main thread.
#pragma once

#include <cstdint>

struct lod_disk_key_t {
    int32_t x, y, z;
    uint64_t offset;
};

// Needs "graphics.lod_disk_mb" above 0 and a folder whose "lod" directory can
// be made; closes any open state first.
bool r_lod_disk_open(const char *cache_folder);
void r_lod_disk_close(void);
// True when stored, or already stored unchanged.
bool r_lod_disk_save(uint16_t dim, const int32_t pos[3], const uint8_t *blob, uint32_t length);
// New buffer (mem_free) with the uncompressed blob, or NULL.
uint8_t *r_lod_disk_load_alloc(uint16_t dim, const int32_t pos[3], uint32_t *out_length);
// Saved keys within radius (Chebyshev over x and z); returns how many there
// are, of which the first `capacity` are written.
uint32_t r_lod_disk_index_collect(uint16_t dim, const int32_t center[3], int32_t radius, lod_disk_key_t *out,
                                  uint32_t capacity);
