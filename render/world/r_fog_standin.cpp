// Stand-ins for the far terrain's far plane and floor and the streaming
// radius until those land: no far terrain, radius from the render distance.
#include "engine/config.h"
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

int32_t r_mesh_radius(void)
{
    int64_t r = config_int_get("graphics.render_distance");
    return r <= 1 ? 1 : r > 2 ? 2 : (int32_t)r;
}
