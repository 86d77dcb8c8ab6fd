// Air use of fires, from the block definitions' densities, phase points and
// fire values.
#include "physics/fire_air.h"

#include "content/blocks.h"

#define FIRE_STP_KELVIN 288.15f
#define FIRE_BITE_UNITS 16.0

// Natural phase at standard conditions: 0 solid, 1 liquid, 2 gas.
static uint8_t _fire_stp_phase(const block_def_t *def) {
    float melting = def->melting_point;
    float boiling = def->boiling_point;
    if (melting > FIRE_STP_KELVIN || (melting <= 0.0f && boiling <= 0.0f)) return BLOCK_PHASE_SOLID;
    if (boiling > 0.0f && boiling < FIRE_STP_KELVIN) return BLOCK_PHASE_GAS;
    return BLOCK_PHASE_LIQUID;
}

static bool _fire_mass_pinned(const block_def_t *def) { return (def->frozen.mask & BLOCK_FROZEN_MASS) != 0; }

// Density in kg per cell volume of the matter in a phase.
static double _fire_run_density(const block_def_t *def, uint8_t phase) {
    if (!def) return 0.0;
    if (_fire_mass_pinned(def)) return def->frozen.mass;
    if (!def->has_properties) return 0.0;
    const float per_phase[3] = {def->props.density_solid, def->props.density_liquid, def->props.density_gas};
    if (phase <= 2 && per_phase[phase] > 0.0f) return per_phase[phase];
    double density = def->props.density;
    if (density <= 0.0) return density;
    bool gas = phase == BLOCK_PHASE_GAS;
    if (_fire_stp_phase(def) == BLOCK_PHASE_GAS) return gas ? density : density * 1000.0;
    return gas ? density / 1000.0 : density;
}

// Solid and liquid of one matter weigh the same per volume, so condensed runs
// use the natural condensed phase.
static double _fire_mass_density(const block_def_t *def, uint8_t phase) {
    if (phase == BLOCK_PHASE_GAS) return _fire_run_density(def, BLOCK_PHASE_GAS);
    if (def && def->has_properties && !_fire_mass_pinned(def))
        return _fire_run_density(def, _fire_stp_phase(def) == BLOCK_PHASE_SOLID ? BLOCK_PHASE_SOLID
                                                                                : BLOCK_PHASE_LIQUID);
    return _fire_run_density(def, phase);
}

static double _fire_run_mass(const block_def_t *def, uint8_t phase, double amount) {
    if (!def || amount <= 0.0) return 0.0;
    return amount / 256.0 * _fire_mass_density(def, phase);
}

// Gas units weigh what the same amount of condensed matter weighs.
static double _fire_gas_mass(const block_def_t *def, double units) {
    return _fire_run_mass(def, BLOCK_PHASE_LIQUID, units);
}

uint32_t physics_fire_air_use(uint16_t fuel, uint16_t oxidiser) {
    const block_def_t *fuel_def = blocks_def_by_id(fuel);
    if (!fuel_def || oxidiser == 0) return 0;
    uint8_t phase = _fire_stp_phase(fuel_def);
    double bite_mass = phase == BLOCK_PHASE_GAS ? _fire_gas_mass(fuel_def, FIRE_BITE_UNITS)
                                                : _fire_run_mass(fuel_def, phase, FIRE_BITE_UNITS);
    double heat = (double)fuel_def->fire.heat_value * bite_mass;
    if (!(heat > 0.0)) return 0;
    const block_def_t *oxidiser_def = blocks_def_by_id(oxidiser);
    double oxygen = oxidiser_def ? oxidiser_def->fire.oxygen : 1.0;
    double oxygen_mass = _fire_gas_mass(oxidiser_def, FIRE_BITE_UNITS) * oxygen;
    if (!(oxygen_mass > 0.0)) return 0;
    double packets = heat / (FIRE_OXYGEN_ENERGY * oxygen_mass) + 0.5;
    if (!(packets < 4294967295.0)) return 4294967295u;
    return (uint32_t)packets;
}
