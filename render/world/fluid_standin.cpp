// Stand-ins for the mesher's cell opacity and gas buoyancy until the meshing
// side lands them.
#include <cstdint>

#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "physics/phys_runs.h"

int32_t r_cell_opacity(uint16_t block, uint8_t phase)
{
    if (block == 0 || phase > 2)
        return 0;
    const block_def_t *def = blocks_def_by_id(block);
    if (!def)
        return 255;
    float t = def->transparency[phase];
    if (t < 0.0f)
        return -1;
    if (t > 1.0f)
        t = 1.0f;
    return (int32_t)((1.0f - t) * 255.0f + 0.5f);
}

bool r_gas_is_buoyant(uint16_t gas, uint16_t medium)
{
    float m = physics_run_density(medium, 2);
    return m <= 0.0f || physics_run_density(gas, 2) < m - 0.01f;
}
