// Render materials: no tables are built yet, so every lookup finds none.
#include "render/world/r_materials.h"

int32_t r_fire_material_get(uint16_t block)
{
    (void)block;
    return -1;
}

int32_t r_gas_fire_material_get(uint16_t block)
{
    (void)block;
    return -1;
}

int32_t r_status_volume_material_get(uint16_t status, bool gas)
{
    (void)status;
    (void)gas;
    return -1;
}
