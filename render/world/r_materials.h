// Render materials: the block pipelines built from the content's shaders and
// the tables mapping fires and status volumes to them. The mesher asks here
// which material a flame draws with; until the tables are built every answer
// is -1, a missing table.
#pragma once

#include <cstdint>

// The fire material of a block, or -1 when the table is missing or the id is
// out of range.
int32_t r_fire_material_get(uint16_t block);
// The same for the fire's gas shader.
int32_t r_gas_fire_material_get(uint16_t block);
// The gas-shader material (gas true) or shader material of the status volume
// entry of a status; -1 when there is none.
int32_t r_status_volume_material_get(uint16_t status, bool gas);
