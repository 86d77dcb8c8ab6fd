// Stand-in for the near streaming's radius until it lands: the render
// distance held in 1..2.
#include "engine/config.h"
#include "render/world/r_fog.h"

int32_t r_mesh_radius(void)
{
    int64_t r = config_int_get("graphics.render_distance");
    return r <= 1 ? 1 : r > 2 ? 2 : (int32_t)r;
}
