#pragma once

#include <cstdlib>

#include "tests/support/xvfb_display.h"

// A screen for a bench that opens a Vulkan window: the session's own when
// DISPLAY is set, else a private Xvfb screen with lavapipe, kept for the
// process. The test script's smoke runs have no display, and a bench that
// only reported "no device" there showed nothing about its body.
inline bool bench_display_ensure(void)
{
    if (getenv("DISPLAY"))
        return true;
    static xvfb_display_t screen;
    if (!screen.process && !screen.start(712, 400))
        return false;
    setenv("DISPLAY", screen.display.c_str(), 1);
    setenv("VK_ICD_FILENAMES", XVFB_LAVAPIPE_ICD, 1);
    return true;
}
