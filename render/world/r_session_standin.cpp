// Stand-in for the renderer's queries: nothing is published yet.
#include "render/world/r_session.h"

void r_gpu_stats_publish(void) {}
