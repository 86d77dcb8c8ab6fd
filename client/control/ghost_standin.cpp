// Stand-in for the renderer's cell outline: nothing is drawn, so a ghost
// without a mesh shows nothing yet.
#include "client/control/ghost.h"

void r_selection_box_draw(VkCommandBuffer cmd, const void *frame_uniforms, const double cell[3], float inset,
                          const float extent[3], const float rgba[4], float line_width)
{
    (void)cmd, (void)frame_uniforms, (void)cell, (void)inset, (void)extent, (void)rgba, (void)line_width;
}
