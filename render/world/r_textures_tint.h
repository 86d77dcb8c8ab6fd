// Tint palette: up to 256 RGBA colours in the palette storage buffer (slot 0
// white, then one slot per climate, then the fixed tints definitions
// declare), plus the four status surface colours and the layers of their
// overlays. Slots are assigned at session start; the buffer is kept in step
// every frame, writing only the entries whose value changed, since frames
// in flight read it and it is not double-buffered. Main thread only.
#pragma once

#include <cstdint>

struct model_baked_t;

#define R_PALETTE_SLOTS 256
#define R_PALETTE_ENTRIES 264

// Assigns the climate slots and the definition tint slots, resolving the
// baked block and item models' quads against their definitions' tint lists.
void r_tint_slots_build(void);
// Resolves a model's quads (not its alternates) against a tint list: quad
// tint t in 1..count takes the slot of colour tints[t - 1], shared with an
// equal colour already given a slot, else a new slot while any is free, else
// slot 0. Other quads get slot 0.
void r_tint_model_resolve(model_baked_t *model, const uint32_t *tints, uint32_t count);
// Back to no slots (slot 0 white, nothing else assigned).
void r_tint_reset(void);

// The palette buffer's mapped memory the sync writes (NULL: nothing is
// written), as its owner creates and destroys it.
void r_tint_palette_attach(float *mapped);
// Forces the next sync to rewrite the colour part.
void r_tint_palette_invalidate(void);
// Writes the changed entries; returns how many were written.
uint32_t r_tint_palette_sync(void);
// The overlay layers of a status surface slot (0 to 3), at most 7.
void r_tint_overlays_set(uint32_t slot, const uint16_t *layers, uint32_t count);

// Lookups: the first climate slot holding the climate, 1 when none does, 0
// before any slot exists.
uint32_t r_tint_slot_of_climate(uint16_t climate);
uint32_t r_tint_slot_icon(void);
// Slot count C of climates (slot 1 included) and the first free slot P.
uint32_t r_tint_climate_slot_count(void);
uint32_t r_tint_palette_count(void);
uint32_t r_tint_value_get(uint32_t slot);
