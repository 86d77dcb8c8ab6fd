// Stand-in for the remote players the shadow pass draws: none until the
// remote-player list lands.
#include "render/world/r_shadow.h"

uint32_t r_remotes_shadow_positions(double (*out)[3], uint32_t max)
{
    (void)out, (void)max;
    return 0;
}
