// Hook points: named places in a program's main loop where plug-ins run code
// synchronously, in ascending priority, with the seconds since the last firing.
#pragma once

#include <cstdint>

#define HOOKS_POINT_MAX 32
#define HOOKS_ATTACH_MAX 32
#define HOOKS_NAME_MAX 47

struct plugin_context_t;

// Runs on the firing thread with the attaching plug-in's context.
typedef void (*hook_fn_t)(plugin_context_t *owner, float time_step, void *user);

// A second call returns true at once.
bool hooks_init(void);
// Accepts being called without a start.
void hooks_shutdown(void);
// Returns the point index (the existing one for a known name), or -1.
int32_t hooks_point_register(const char *name);
int32_t hooks_point_find(const char *name);
// Returns the attachment id, 0 on failure. Equal priorities run in attach order.
uint64_t hooks_attach(uint32_t point, hook_fn_t callback, void *user, plugin_context_t *owner, int32_t priority);
bool hooks_detach(uint64_t id);
// Calls every attachment of the point in order; no lock is held during the calls.
void hooks_fire_tick(uint32_t point, float time_step);
