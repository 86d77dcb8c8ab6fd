// Stand-in for what the interface asks of the world renderer beyond the
// renderer stand-in: whether a running session still waits for its terrain.
#include "render/world/renderer.h"

bool renderer_waiting_for_terrain(void)
{
    return g_renderer.session_running.load() && !g_renderer.ready_sent;
}
