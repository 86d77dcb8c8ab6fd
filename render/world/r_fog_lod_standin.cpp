// Stand-in for the far terrain's far plane and floor until far terrain lands:
// there is none.
#include "render/world/r_fog.h"

float r_lod_far_plane(void)
{
    return 0.0f;
}

bool r_lod_floor_y_get(float *out)
{
    (void)out;
    return false;
}
