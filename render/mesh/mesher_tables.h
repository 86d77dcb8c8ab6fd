// Mesher-wide tables the render session installs for every meshing worker:
// the formed models of multiblock patterns and the status looks. A table is
// installed pointer first, then count, and uninstalled with (NULL, 0), only
// while no mesh job runs; workers read them with acquire loads.
#pragma once

#include <atomic>
#include <cstdint>

struct model_baked_t;
struct r_status_model_t;

extern std::atomic<const model_baked_t *> g_mesher_formed;
extern std::atomic<uint32_t> g_mesher_formed_count;
extern std::atomic<const r_status_model_t *> g_mesher_status_models;
extern std::atomic<uint32_t> g_mesher_status_model_count;

void r_mesher_formed_set(const model_baked_t *models, uint32_t count);
void r_mesher_status_models_set(const r_status_model_t *entries, uint32_t count);
