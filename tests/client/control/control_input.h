// Synthetic input for the control tests: SDL events straight into the input
// table, as the window's event loop would hand them over.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

#include "client/graphics/input.h"

inline void control_input_button(uint8_t number, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = number;
    input_event_process(&e);
}

inline void control_input_key(SDL_Scancode code, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.scancode = code;
    input_event_process(&e);
}

inline void control_input_wheel(int y)
{
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = y;
    input_event_process(&e);
}
