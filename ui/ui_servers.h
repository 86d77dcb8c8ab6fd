// Server browser source: one process-wide, reference-counted list of the
// servers the player stored ("servers") and the ones that answered discovery
// ("net:server_info"), with their status and an icon each server names by URL,
// fetched on a worker thread. Windows of the model "servers" acquire it when
// they open, tick it while drawn and release it when freed. Main thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct client_network_t;
struct graphics_texture_t;

// Creates the source on first use, else adds a reference.
void ui_servers_source_acquire(void);
// The last release stops the icon worker (aborting a download under way) and
// frees the source.
void ui_servers_source_release(void);
// Stored list, announcements, icons, discovery and the online flags; nothing
// without a source.
void ui_servers_source_tick(void);
// Advances on every change the model shows; 0 without a source.
uint32_t ui_servers_source_generation(void);
// {"servers": [...]}: the caller frees it with mem_free; NULL when the
// document cannot be made.
char *ui_models_servers_json_alloc(void);

// Largest icon accepted, in bytes.
#define UI_SERVERS_ICON_MAX 1048576u

// What the source takes from outside; a null member (or a null table) keeps
// the program's own: the monotonic clock, the discovery broadcast, and the
// texture made from an icon's bytes and its destruction. For tests, which
// never broadcast beyond this machine.
struct ui_servers_hooks_t {
    uint64_t (*now_ms)(void);
    void (*broadcast)(client_network_t *net);
    graphics_texture_t *(*texture_make)(const void *bytes, size_t size);
    void (*texture_destroy)(graphics_texture_t *texture);
};
void ui_servers_hooks_set(const ui_servers_hooks_t *hooks);
