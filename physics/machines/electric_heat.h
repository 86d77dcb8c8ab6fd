// Electric heating: turns the losses of the last electric solve into heat in
// the world. Elements heat their cell (through a winding with its own
// temperature when they have one) and fail when too hot; wires warm towards
// the steady temperature of their losses and surface, hand their heat to the
// cell at their midpoint, and burn through at their material's melting point;
// internal links heat their block's cell. Called by the server's electric
// pass with the seconds since its previous call.
#pragma once

#include "physics/machines/electric.h"

// Nothing for a NULL store or ops, or dt <= 0. Uses cell_temperature (without
// it elements and wires are skipped), heat_add and wire_failed of ops.
void electric_heat(electric_store_t *store, const electric_world_ops_t *ops, float dt);
