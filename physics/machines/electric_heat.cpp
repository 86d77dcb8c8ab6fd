// Electric heating of elements, wires and internal links.
#include "physics/machines/electric_heat.h"

#include <cmath>

#include "content/block_electric.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "content/items.h"

// Small amounts of heat of logic elements and links wait until they matter.
#define _HEAT_BATCH_J 10.0f
// Wires hand over their heat in portions this large.
#define _WIRE_BATCH_J 1000.0f
// Surface heat transfer of a wire, W/(m²·K).
#define _WIRE_SURFACE_W 10.0f

// Negative joules pass through too, since a body warming up can draw heat from its cell.
static void _heat_add(const electric_world_ops_t *ops, int32_t x, int32_t y, int32_t z, float joules)
{
    if (ops->heat_add && joules != 0.0f)
        ops->heat_add(ops->user, x, y, z, joules);
}

// Turns each solved element's power and pending heat into joules for its cell. Skipped elements
// keep their pending heat for a later step.
static void _elements_heat(electric_store_t *store, const electric_world_ops_t *ops, float dt)
{
    for (uint32_t i = 0; i < store->element_count; i++) {
        const electric_element_t *element = &store->elements[i];
        electric_member_t *member = electric_element_member(store, element);
        float tc = 0.0f;
        if (!member || !member->reading.solved ||
            !ops->cell_temperature(ops->user, element->x, element->y, element->z, &tc))
            continue;
        float q = (member->reading.heat > 0.0f ? member->reading.heat * dt : 0.0f) + member->pending_heat;
        member->pending_heat = 0.0f;
        if (!std::isfinite(q) || q < 0.0f)
            q = 0.0f;
        const block_electric_t *def = electric_def_of(element->block);
        float checked = tc;
        if (def && def->winding_heat_capacity > 0.0f && def->winding_conductance > 0.0f) {
            const float cw = def->winding_heat_capacity, k = def->winding_conductance;
            const float tw = member->winding_temperature > 0.0f ? member->winding_temperature : tc;
            // ts is the temperature the winding would settle at; 100 W over 5 W/K gives 20 degrees
            // above the cell. The exponential approaches it without overshoot, however long dt is.
            const float ts = q / dt / k + tc;
            const float next = ts + (tw - ts) * std::exp(-k * dt / cw);
            member->winding_temperature = next;
            // Heat stored in the winding is not given to the cell; a cooling winding adds its
            // release instead.
            q -= (next - tw) * cw;
            checked = next;
        }
        if (def && def->max_temperature > 0.0f && checked > def->max_temperature)
            electric_fail(store, element, member, 1);
        if (q == 0.0f)
            continue;
        if (element->kind == ELECTRIC_ELEMENT_LOGIC) {
            member->heat_accumulator += q;
            if (member->heat_accumulator < _HEAT_BATCH_J)
                continue;
            q = member->heat_accumulator;
            member->heat_accumulator = 0.0f;
        }
        _heat_add(ops, element->x, element->y, element->z, q);
    }
}

// Each wire is one thermal mass cooled by the cell at its midpoint. The loop runs backwards
// because a melted wire is removed from the array on the way.
static void _wires_heat(electric_store_t *store, const electric_world_ops_t *ops, float dt)
{
    for (uint32_t i = store->wire_count; i-- > 0;) {
        electric_wire_t *wire = &store->wires[i];
        const float mx = (float)(wire->ax + wire->bx) * 0.5f + 0.5f;
        const float my = (float)(wire->ay + wire->by) * 0.5f + 0.5f;
        const float mz = (float)(wire->az + wire->bz) * 0.5f + 0.5f;
        // Floor, not truncation, keeps negative coordinates in the right cell: -1.5 belongs to
        // cell -2.
        const int32_t cx = (int32_t)std::floor(mx), cy = (int32_t)std::floor(my), cz = (int32_t)std::floor(mz);
        float te = 0.0f;
        if (!ops->cell_temperature(ops->user, cx, cy, cz, &te))
            continue;
        const item_def_t *item = wire->item ? items_def_by_id(wire->item) : nullptr;
        const char *material = item ? items_def_material(item) : nullptr;
        const block_def_t *matter = material ? blocks_def_get(material) : nullptr;
        // A non-null matter implies a non-null item, so the order of these tests protects the item
        // reads.
        if (!matter || item->wire_cross_section <= 0.0f || item->wire_bus)
            continue;
        const float a = item->wire_cross_section;
        const float strands = (float)wire->strands;
        const float c = matter->props.density * matter->props.heat_capacity * a * strands * wire->length;
        // Diameter of a round strand with area a; each strand contributes its full surface to the
        // heat transfer h.
        const float d = std::sqrt(4.0f * a / (float)M_PI);
        const float h = _WIRE_SURFACE_W * strands * (float)M_PI * d * wire->length;
        if (!(c > 0.0f) || !(h > 0.0f))
            continue;
        // A wire without a node or with non-finite power gets no heating but still drifts towards
        // the cell temperature.
        const float p = wire->node_a >= 0 && std::isfinite(wire->power) ? wire->power : 0.0f;
        const float tw = wire->temperature > 0.0f ? wire->temperature : te;
        const float ts = p / h + te;
        const float next = ts + (tw - ts) * std::exp(-h * dt / c);
        wire->temperature = next;
        // What the wire gives off is the energy supplied minus the energy stored. It turns
        // negative when warmer surroundings heat the wire, hence the absolute value below.
        wire->heat += p * dt - (next - tw) * c;
        if (std::fabs(wire->heat) >= _WIRE_BATCH_J) {
            _heat_add(ops, cx, cy, cz, wire->heat);
            wire->heat = 0.0f;
        }
        if (matter->melting_point > 0.0f && matter->melting_point <= next) {
            // The remaining heat is handed over first, as it would vanish with the wire. The
            // callback gets a copy because the removal may invalidate the pointer into the array.
            if (wire->heat != 0.0f)
                _heat_add(ops, cx, cy, cz, wire->heat);
            electric_wire_t burnt = *wire;
            burnt.heat = 0.0f;
            electric_edge_remove(store, i);
            if (ops->wire_failed)
                ops->wire_failed(ops->user, &burnt, mx, my, mz);
        }
    }
}

// Links add to the accumulator of the member in their cell, the same one logic elements use. At 2
// W and steps of 0.05 s, a batch of 10 J takes about 100 steps.
static void _links_heat(electric_store_t *store, const electric_world_ops_t *ops, float dt)
{
    for (uint32_t i = 0; i < store->link_count; i++) {
        const electric_link_t *link = &store->links[i];
        if (!(link->power > 0.0f) || !std::isfinite(link->power))
            continue;
        electric_member_t *member = electric_member_get(store, link->x, link->y, link->z, nullptr);
        if (!member)
            continue;
        member->heat_accumulator += link->power * dt;
        if (member->heat_accumulator >= _HEAT_BATCH_J) {
            _heat_add(ops, link->x, link->y, link->z, member->heat_accumulator);
            member->heat_accumulator = 0.0f;
        }
    }
}

void electric_heat(electric_store_t *store, const electric_world_ops_t *ops, float dt)
{
    // The negated test also rejects a NaN dt; a zero dt would break the division in the winding
    // step.
    if (!store || !ops || !(dt > 0.0f))
        return;
    // Elements and wires call cell_temperature unchecked, so they run only if it is set. Links
    // need no temperature.
    if (ops->cell_temperature) {
        _elements_heat(store, ops, dt);
        _wires_heat(store, ops, dt);
    }
    _links_heat(store, ops, dt);
}
