// Stand-in for the remote players the shadow pass draws: none until the
// remote-player list lands.
#include "render/world/r_shadow.h"

uint32_t r_remotes_shadow_positions(double (*out)[3], uint32_t max)
{
    (void)out, (void)max;
    return 0;
}

void r_wires_shadow_draw(VkCommandBuffer cmd, const r_frustum_t *frustum, uint32_t *draws, uint64_t *triangles)
{
    (void)cmd, (void)frustum, (void)draws, (void)triangles;
}
