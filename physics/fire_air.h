// Air use of fires: how many layers of an oxidiser one bite of a fuel uses up
// when it burns. A pure computation on block definitions, callable from any
// thread; the content Lua function Blocks.airUse reports it.
#pragma once

#include <cstdint>

// Joules released per kilogram of oxygen share used.
#define FIRE_OXYGEN_ENERGY 13100000.0

// Whole layers (packets of 16 gas units) of the oxidiser that one bite (16
// units) of the fuel uses; 0 for an unknown fuel, oxidiser 0, a fuel without
// positive heat or an oxidiser without oxygen mass.
uint32_t physics_fire_air_use(uint16_t fuel, uint16_t oxidiser);
