// Climate store: the climate of every climate cell of one dimension, fixed
// once per region of 32 x 32 cells and kept in "climate.mlr", so a world keeps
// its climates when the content or the generator changes. The weather
// service, the client sync and the physics temperature read through it.
#pragma once

#include <cstdint>

struct climate_map_t;
struct climate_store_t;

#define CLIMATE_STORE_TAG "ClimateStore"
#define CLIMATE_REGION_SIDE 32
#define CLIMATE_REGION_CELLS (CLIMATE_REGION_SIDE * CLIMATE_REGION_SIDE)

// A new store for the dimension folder; NULL when the folder is missing or memory
// or the lock fails. Without its file the store keeps regions in memory only.
climate_store_t *climate_store_create(const char *folder);
void climate_store_destroy(climate_store_t *store);

// The region's 1024 ids (index (cz - 32 rz) * 32 + (cx - 32 rx)), valid for
// the store's life; NULL when store or map is NULL or memory fails. Any thread.
const uint16_t *climate_store_region_get(climate_store_t *store, climate_map_t *map, int32_t region_x,
                                         int32_t region_z);
// The climate id of one climate cell; the map's answer without a store or
// region, 0 without a map either.
uint16_t climate_store_cell_get(climate_store_t *store, climate_map_t *map, int32_t cell_x, int32_t cell_z);
// Kelvin: the climate temperature offset at a climate-cell position, the
// cells' climates read through the store; 0 without a map or candidates.
float climate_store_temperature_offset(climate_store_t *store, climate_map_t *map, int32_t x, int32_t z);

// Payload codec, shared with the tests. Encode returns a new buffer (mem_free)
// or NULL; decode is false for a payload that does not hold a whole region.
uint8_t *climate_store_region_encode(const uint16_t ids[CLIMATE_REGION_CELLS], uint32_t *out_length);
bool climate_store_region_decode(const uint8_t *payload, uint32_t length, uint16_t ids[CLIMATE_REGION_CELLS]);
int32_t climate_store_region_of(int32_t cell);
