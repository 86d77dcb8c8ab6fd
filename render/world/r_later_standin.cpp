// Stand-ins for the renderer parts that arrive later: every object is absent,
// so the session logs its warnings, the frame driver takes its plain path and
// the scene passes draw only the near terrain and the sky.
#include "render/world/r_later.h"

#include "render/world/r_fog.h"

