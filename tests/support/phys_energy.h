// Heat held by a world, for the balance checks of the physics scenes: the
// sensible heat of every awake cell above its ambient temperature, the latent
// banks, the latent heat that matter out of its standard phase carries (steam
// holds its heat of vaporisation until it condenses) and the pools of the
// ambient heat field. A cell without an awake entry sits at ambient and holds
// none. Reads the loaded chunks of the store; writes nothing.
#pragma once

#include "physics/physics_params.h"
#include "world/chunk_store.h"

struct phys_energy_t {
    double sensible; // J: heat capacity x delta over awake cells
    double banked;   // J: latent banks (negative while a cell condenses)
    double latent;   // J: latent heat of matter out of its phase at 288.15 K
    double field;    // J: air and matter pools of the active bricks
    double total() const { return sensible + banked + latent + field; }
};

phys_energy_t phys_energy_sum(chunk_store_t *store, const physics_params_t *params);
// Latent heat (J) that an amount of matter in a phase holds over the same
// amount in its phase at 288.15 K; gas amounts in gas units, condensed ones
// in 1/256 cell (one unit condenses to one).
double phys_energy_latent(uint16_t matter, uint8_t phase, double amount);
