// Simulation thread: the server's clock. Advances the world tick at a fixed
// rate, runs one world service tick per period, the weather and the hook point
// "tick.server.tick", tells clients the world time and keeps "level.json".
// Started and stopped by the server's main; read from any thread.
#pragma once

#include <cstdint>

struct server_network_t;
struct world_entry_t;

// Starts the thread on the open world; rate 0 means 20. False (with one error
// line) when there is no world or the thread cannot start.
bool simulation_init(world_entry_t *world, server_network_t *network, uint32_t rate);
// Joins the thread, then writes "level.json" and the players' positions. Safe
// when the thread never started.
void simulation_shutdown(void);

uint64_t simulation_tick_get(void);
// Sets the tick, tells the network session and every client, writes "level.json".
void simulation_tick_set(uint64_t tick);
void simulation_freeze(bool on);
bool simulation_frozen_get(void);
// The configured rate.
uint32_t simulation_tick_rate_get(void);
// Milliseconds since simulation_init, 0 before it.
uint64_t simulation_uptime_ms_get(void);
// Ticks per second measured over the recent periods; 0 before the first.
double simulation_tps_measured_get(void);
// Averaged duration of a tick body in milliseconds.
double simulation_tick_ms_get(void);
// Sends WORLD_TIME to one client (its player uuid).
void simulation_world_time_send(const uint8_t client[16]);
