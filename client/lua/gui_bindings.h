// The Lua surface of the client's window side: Input, Camera, LookAt,
// Client.gpu (the chosen graphics device) and Screenshot.take, and the
// TargetObject type. Registered during the application start-up; each
// function runs on the calling console session's thread.
#pragma once

// True when every function was registered.
bool gui_bindings_register(void);
