// The client's Lua tables: Client, Servers, LocalWorlds, Weather, Climate,
// Sky and Actions, the globals reload and isServer, and the documented types
// ServerObject and LocalWorldObject. Registered once during the application
// start-up as console functions; each runs on the calling session's thread.
#pragma once

#include <lua.hpp>

#include <cstdint>

struct client_network_t;

// Keeps the session (may be NULL), listens to "config:changed" and registers
// every function; false when one registration failed.
bool client_bindings_register(client_network_t *net);
// Reloads the local assets, and the server's while in game.
bool client_bindings_reload(void);
// Drops the listener and the session; the functions then act as offline.
void client_bindings_shutdown(void);
void client_bindings_headless_set(bool headless);

// The client's current dimension; false when unknown.
bool cb_client_dim(uint16_t *out);
// Reads a block position in the client's dimension; raises when it cannot.
bool cb_cell_arg(lua_State *L, int idx, int32_t out[3]);

// Shared by the binding files.
client_network_t *cb_net(void);
bool cb_headless(void);

// Lua functions of the other binding files, registered in one order here.
int cb_is_god_mode(lua_State *L);
int cb_pick_target(lua_State *L);
int cb_selected_hand(lua_State *L);
int cb_set_build_shape(lua_State *L);
int cb_build_shape(lua_State *L);
int cb_item_use(lua_State *L);
int cb_item_place(lua_State *L);
int cb_place_block(lua_State *L);
int cb_drop(lua_State *L);
int cb_remote_async(lua_State *L);
int cb_is_operator(lua_State *L);
int cb_is_connected(lua_State *L);
int cb_is_world_ready(lua_State *L);
int cb_block_entity_open(lua_State *L);
int cb_block_entity_view(lua_State *L);
int cb_block_entity_close(lua_State *L);
int cb_block_entity_views(lua_State *L);
int cb_multiblock_at(lua_State *L);
int cb_request_chunks(lua_State *L);
int cb_chunks_loaded(lua_State *L);
int cb_dimension(lua_State *L);
int cb_cell_at(lua_State *L);
int cb_gases_at(lua_State *L);
int cb_block_physics(lua_State *L);
int cb_state(lua_State *L);
int cb_stats(lua_State *L);
int cb_memory(lua_State *L);
int cb_gpu_stats(lua_State *L);
int cb_memory_trim(lua_State *L);
int cb_inventory(lua_State *L);
int cb_is_server(lua_State *L);
int cb_weather_at(lua_State *L);
int cb_weather_blob(lua_State *L);
int cb_climate_at(lua_State *L);
int cb_sky_weather(lua_State *L);
int cb_sky_set_weather(lua_State *L);
int cb_sky_strike(lua_State *L);
int cb_sky_map(lua_State *L);
int cb_sky_cell(lua_State *L);
int cb_actions_current(lua_State *L);
