// Pointer input for windowed tests: moves the pointer and presses buttons on
// the test's own X server through its XTEST extension, as a user's mouse
// would. The X libraries are loaded at run time, so no development headers
// are needed; false (and one line on stderr) when they or the server lack it.
#pragma once

#include <string>

// A primary click at (x, y) inside the topmost window of the display.
bool x_pointer_click(const std::string &display, int x, int y);
// A click of an X button (1 primary, 2 middle, 3 secondary) at (x, y);
// button 0 only moves the pointer there.
bool x_pointer_click_button(const std::string &display, int x, int y, unsigned button);
// Only the press (down) or only the release of an X button at (x, y): a button
// held across frames, which a program reading held state sees, unlike a click
// whose press and release may land in one frame.
bool x_pointer_button(const std::string &display, int x, int y, unsigned button, bool down);

// A press and release of the key named by its X keysym ("F12"), with the
// pointer over the topmost window so that it has the keyboard.
bool x_pointer_key(const std::string &display, const std::string &keysym);
// Moves the pointer to (x, y) inside the topmost window, without a click.
bool x_pointer_move(const std::string &display, int x, int y);

// Moves the pointer by (dx, dy) as a mouse does. A program holding the
// mouse captured in relative mode reads the motion of XTEST's pointer raw,
// where an absolute move arrives as its coordinates, not as a step: this is
// the move such a program sees as intended.
bool x_pointer_move_by(const std::string &display, int dx, int dy);
// Presses (down) or releases an X button, leaving the pointer where it is.
bool x_pointer_button_state(const std::string &display, unsigned button, bool down);

// Presses (down) or releases the key named by its X keysym, leaving the
// pointer where it is.
bool x_pointer_key_state(const std::string &display, const std::string &keysym, bool down);
// Types text of letters, digits, spaces and "/" key by key.
bool x_pointer_type(const std::string &display, const std::string &text);
