// Container block entity: slots of item stacks, their byte and JSON forms and
// the put/take rules. Keeps no lock: the entity's owner calls one operation at
// a time.
#include "content/container.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "content/items.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/platform.h"

// Creates, saves, loads and edits an array of item slots behind an opaque instance pointer, which
// the operations cast back to container_t. Item names and accept rules are interned, so they are
// compared by pointer and not freed here; the item state is the part of a slot that has to be
// released, copied or handed over when a stack moves. A slot is empty when it has no item or a
// zero count, and saving, spilling, putting, taking and the tooltip share that one test. JSON
// loading and put turn away ids of BLOCK_ENTITY_ID_MAX bytes or more, because the byte form could
// not read them back.
static bool _slot_empty(const container_slot_t *slot) { return !slot->item || slot->count == 0; }

// The state is released before the slot is marked empty, so a caller that wants to keep the state
// must first move it out, as _container_slot_take does.
static void _slot_clear(container_slot_t *slot)
{
    item_state_free(&slot->state);
    slot->item = NULL;
    slot->count = 0;
}

uint16_t _container_slots_of(const json_value_t *config)
{
    const json_value_t *slots = json_member(config, "slots");
    // Negative numbers, fractions and text all fail IsUint64 and so give the default count rather
    // than a clamped one.
    if (!slots || !slots->IsUint64())
        return CONTAINER_SLOTS_DEFAULT;
    uint64_t n = slots->GetUint64();
    if (n == 0)
        return 1;
    // The comparison is made on the 64-bit value before narrowing: 65537 becomes 64 here, whereas
    // a plain cast to uint16_t would turn it into 1.
    return n > CONTAINER_SLOTS_MAX ? CONTAINER_SLOTS_MAX : (uint16_t)n;
}

const char *_container_accepts_of(const json_value_t *config, uint16_t slot)
{
    const json_value_t *accepts = json_member(config, "accepts");
    const json_value_t *rule = NULL;
    // One text applies to all slots, while an array is read by slot index. A slot past the end of
    // the array, or one whose element is not text, gets no rule.
    if (accepts && accepts->IsString())
        rule = accepts;
    else if (accepts && accepts->IsArray() && slot < accepts->Size() && (*accepts)[slot].IsString())
        rule = &(*accepts)[slot];
    // An empty text and "*" both mean any item, and both are stored as NULL so that later code has
    // one form to test.
    if (!rule || rule->GetStringLength() == 0 || strcmp(rule->GetString(), "*") == 0)
        return NULL;
    // The byte form cannot carry a longer rule back (and no item or tag id is
    // that long): keeping it would make every save of the container unreadable.
    if (rule->GetStringLength() >= BLOCK_ENTITY_ID_MAX)
        return NULL;
    return intern_get_n(rule->GetString(), rule->GetStringLength());
}

void *_container_create(const block_entity_type_t *type, const json_value_t *config)
{
    (void)type;
    container_t *container = (container_t *)mem_calloc_q(1, sizeof(container_t));
    if (!container)
        return NULL;
    container->count = _container_slots_of(config);
    // Without a configuration the loop is skipped and the zeroed rules stay NULL, so the slots
    // take any item.
    for (uint16_t i = 0; config && i < container->count; i++)
        container->accepts[i] = _container_accepts_of(config, i);
    return container;
}

void _container_destroy(const block_entity_type_t *type, void *instance)
{
    (void)type;
    container_t *container = (container_t *)instance;
    if (!container)
        return;
    // Slots at or beyond count are never filled, so stopping at count releases all the states.
    // Item and rule texts are interned and stay alive.
    for (uint16_t i = 0; i < container->count; i++)
        item_state_free(&container->slots[i].state);
    mem_free_q(container);
}

// ---------------------------------------------------------------------------
// Byte form

bool _container_serialize(const block_entity_type_t *type, void *instance, net_buffer_t *buffer)
{
    (void)type;
    const container_t *container = (const container_t *)instance;
    if (!container || !buffer)
        return false;
    // The order of the fields is the format: version, slot count, then for each slot the item,
    // units, state and rule. _container_deserialize reads them in this same order, so a change on
    // one side needs the other side and CONTAINER_FORMAT_VERSION changed too.
    net_buffer_write_u8(buffer, CONTAINER_FORMAT_VERSION);
    net_buffer_write_u16(buffer, container->count);
    for (uint16_t i = 0; i < container->count; i++) {
        const container_slot_t *slot = &container->slots[i];
        // Empty slots are written in full with blank values, so the record of slot i stays at
        // position i and its accept rule is kept even when nothing is stored.
        bool empty = _slot_empty(slot);
        net_buffer_write_string(buffer, empty ? "" : slot->item);
        net_buffer_write_u32(buffer, empty ? 0 : slot->count);
        item_state_write(buffer, empty ? NULL : &slot->state, 1);
        net_buffer_write_string(buffer, container->accepts[i] ? container->accepts[i] : "");
    }
    // Write failures are not tested one by one; this single check at the end covers the whole
    // record.
    return net_buffer_ok(buffer);
}

void *_container_deserialize(const block_entity_type_t *type, net_buffer_t *buffer)
{
    (void)type;
    if (!buffer)
        return NULL;
    uint8_t version = net_buffer_read_u8(buffer);
    if (!net_buffer_ok(buffer) || version != CONTAINER_FORMAT_VERSION)
        return NULL;
    uint16_t count = net_buffer_read_u16(buffer);
    // The count comes from the data and indexes fixed arrays of CONTAINER_SLOTS_MAX entries, so it
    // is bounded before anything is allocated or filled.
    if (!net_buffer_ok(buffer) || count == 0 || count > CONTAINER_SLOTS_MAX)
        return NULL;
    container_t *container = (container_t *)mem_calloc_q(1, sizeof(container_t));
    if (!container)
        return NULL;
    // The count is set before the loop because the failure path below calls _container_destroy,
    // which frees the states of the first count slots.
    container->count = count;

    char id[BLOCK_ENTITY_ID_MAX];
    char rule[BLOCK_ENTITY_ID_MAX];
    for (uint16_t i = 0; i < count && net_buffer_ok(buffer); i++) {
        uint16_t id_length = net_buffer_read_string(buffer, id, sizeof(id));
        uint32_t units = net_buffer_read_u32(buffer);
        // The state is read into a local first and ends in one of two places: moved into the slot
        // with the item, or freed. The slot therefore never shares it with another owner.
        item_state_t state = {};
        if (!item_state_read(buffer, &state)) {
            // Where a malformed state ends is unknown: later slots stay empty.
            item_state_free(&state);
            break;
        }
        uint16_t rule_length = net_buffer_read_string(buffer, rule, sizeof(rule));
        // An empty rule is how a NULL one was written, so it leaves the zeroed entry alone and
        // comes back as NULL.
        if (net_buffer_ok(buffer) && rule_length > 0)
            container->accepts[i] = intern_get(rule);
        container_slot_t *slot = &container->slots[i];
        // A slot is filled only when it has an id, at least one unit and a buffer that is still
        // good. An id stored with 0 units is read as an empty slot, which matches _slot_empty.
        const char *item = id_length > 0 && units != 0 && net_buffer_ok(buffer) ? intern_get(id) : NULL;
        if (item) {
            slot->item = item;
            slot->count = units;
            slot->state = state;
        } else {
            item_state_free(&state);
        }
    }
    // A buffer that failed at any point discards the whole container, including slots already
    // read, so the caller gets a complete result or NULL.
    if (!net_buffer_ok(buffer)) {
        _container_destroy(type, container);
        return NULL;
    }
    return container;
}

// ---------------------------------------------------------------------------
// JSON form

bool _container_to_json(const block_entity_type_t *type, void *instance, json_doc_t *document, json_value_t *root)
{
    (void)type;
    const container_t *container = (const container_t *)instance;
    if (!document || !container || !root || !root->IsObject())
        return true;
    json_allocator_t &alloc = document->GetAllocator();
    json_value_t slots(rapidjson::kArrayType);
    for (uint16_t i = 0; i < container->count; i++) {
        const container_slot_t *slot = &container->slots[i];
        // A new value is JSON null, and an empty slot is pushed that way. Array positions thus
        // equal slot numbers, and _container_from_json empties the slot again when it meets the
        // null.
        json_value_t element;
        if (!_slot_empty(slot)) {
            element.SetObject();
            // Passing the allocator makes rapidjson copy the text, so the document does not depend
            // on the container's strings.
            element.AddMember("item", json_value_t(slot->item, alloc), alloc);
            element.AddMember("count", json_value_t(slot->count), alloc);
            item_state_to_json(document, &element, &slot->state);
        }
        slots.PushBack(element, alloc);
    }
    root->AddMember("slots", slots, alloc);
    return true;
}

// The stack an applied element describes, or false when it empties the slot.
static bool _element_stack(const json_value_t &element, const char **item, uint32_t *count)
{
    // A null or an empty object describes an empty slot.
    if (!element.IsObject() || element.MemberCount() == 0)
        return false;
    const json_value_t *id = json_member(&element, "item");
    const json_value_t *units = json_member(&element, "count");
    // An id the byte form could not carry would lose the whole container at
    // the next load.
    if (!id || !id->IsString() || id->GetStringLength() == 0 || id->GetStringLength() >= BLOCK_ENTITY_ID_MAX)
        return false;
    if (!units || !(units->IsInt64() || units->IsUint64()))
        return false;
    // A negative count empties the slot rather than filling it to the brim.
    if (units->IsInt64() && units->GetInt64() <= 0)
        return false;
    // Values above the signed 64-bit range pass only IsUint64, so both forms are accepted. Counts
    // that do not fit 32 bits are capped instead of wrapped: 5000000000 becomes 4294967295.
    uint64_t n = units->IsUint64() ? units->GetUint64() : (uint64_t)units->GetInt64();
    *count = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)n;
    *item = intern_get_n(id->GetString(), id->GetStringLength());
    return *item != NULL;
}

bool _container_from_json(const block_entity_type_t *type, void *instance, const json_value_t *root,
                          json_doc_t *document)
{
    (void)type;
    (void)document;
    container_t *container = (container_t *)instance;
    const json_value_t *slots = json_member(root, "slots");
    if (!container || !slots || !slots->IsArray())
        return false;
    // The shorter of the two lengths is used: extra elements are ignored, and slots past the end
    // of a short array keep their contents. With 27 slots and 3 elements, slots 3 to 26 are
    // untouched.
    uint32_t n = slots->Size() < container->count ? slots->Size() : container->count;
    for (uint32_t i = 0; i < n; i++) {
        container_slot_t *slot = &container->slots[i];
        const json_value_t &element = (*slots)[i];
        const char *item = NULL;
        uint32_t count = 0;
        // The slot is cleared before the element is judged, so an element that is null or
        // malformed leaves it empty rather than with its old stack.
        _slot_clear(slot);
        if (!_element_stack(element, &item, &count))
            continue;
        slot->item = item;
        slot->count = count;
        item_state_from_json(&element, &slot->state);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Slots

void _container_spill(const block_entity_type_t *type, void *instance, block_entity_sink_fn_t sink, void *user)
{
    (void)type;
    container_t *container = (container_t *)instance;
    if (!container || !sink)
        return;
    // The container is only read here: the sink is lent a pointer to the slot's state, which the
    // container still owns and releases later. The slots remain filled after the call.
    for (uint16_t i = 0; i < container->count; i++) {
        const container_slot_t *slot = &container->slots[i];
        if (!_slot_empty(slot))
            sink(slot->item, slot->count, &slot->state, user);
    }
}

bool _container_slot_get(const block_entity_type_t *type, void *instance, uint16_t slot, const char **item,
                         uint32_t *count, const item_state_t **state, const char **accepts)
{
    (void)type;
    // The outputs are reset before any check, so a caller that ignores a false result still reads
    // empty values. Each output may be NULL when it is not wanted.
    if (item)
        *item = NULL;
    if (count)
        *count = 0;
    if (state)
        *state = NULL;
    if (accepts)
        *accepts = NULL;
    const container_t *container = (const container_t *)instance;
    if (!container || slot >= container->count)
        return false;
    // The rule is reported for empty slots as well, while item, count and state are set only for a
    // filled one.
    if (accepts)
        *accepts = container->accepts[slot];
    const container_slot_t *entry = &container->slots[slot];
    if (!_slot_empty(entry)) {
        if (item)
            *item = entry->item;
        if (count)
            *count = entry->count;
        if (state)
            *state = &entry->state;
    }
    return true;
}

// Returns how many units went in, and the caller keeps the rest; 0 means that nothing changed. The
// stack itself is not modified.
uint32_t _container_slot_put(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                             uint16_t slot, const block_entity_stack_t *stack, const char **refusal)
{
    (void)type;
    (void)ctx;
    if (refusal)
        *refusal = NULL;
    container_t *container = (container_t *)instance;
    if (!container || slot >= container->count || !stack || !stack->item || stack->count == 0)
        return 0;
    size_t id_length = strlen(stack->item);
    if (id_length == 0 || id_length >= BLOCK_ENTITY_ID_MAX)
        return 0;
    const char *item = intern_get(stack->item);
    if (!item)
        return 0;
    container_slot_t *entry = &container->slots[slot];
    bool empty = _slot_empty(entry);
    // Interned names make the pointer comparison enough. A filled slot accepts more only of the
    // same item and with a state that may be stacked with its own.
    if (!empty && (entry->item != item || !item_state_stackable(&entry->state, stack->state)))
        return 0;

    const item_def_t *def = items_def_get(item);
    // An item without a definition or a stack size holds one per slot, and so does a stack whose
    // state has a payload, so that such states are not merged.
    uint32_t limit = def && def->components.stack_size ? def->components.stack_size : 1;
    if (stack->state && stack->state->payload)
        limit = 1;

    if (!empty) {
        uint32_t have = entry->count;
        // This guard also protects the subtraction below: limit - have is unsigned and would wrap
        // if the slot already held more than the limit.
        if (have >= limit)
            return 0;
        // With a limit of 64, 60 units present and 10 offered, 4 move and the caller keeps 6.
        uint32_t moved = stack->count < limit - have ? stack->count : limit - have;
        // A stack without a state is at the default state, which still
        // counts in the temperature average.
        const item_state_t none = {};
        // The merge is given the old count and the moved count as weights, so it uses have, taken
        // before entry->count is raised.
        item_state_merge(&entry->state, have, stack->state ? stack->state : &none, moved, stack->ambient);
        entry->count = have + moved;
        return moved;
    }
    uint32_t moved = stack->count < limit ? stack->count : limit;
    // An empty slot may have a leftover state, for instance with count 0, so it is released before
    // the copy overwrites it.
    item_state_free(&entry->state);
    item_state_copy(&entry->state, stack->state);
    entry->item = item;
    entry->count = moved;
    return moved;
}

uint32_t _container_slot_take(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                              uint16_t slot, uint32_t count, item_state_t *out_state)
{
    (void)type;
    (void)ctx;
    container_t *container = (container_t *)instance;
    if (!container || slot >= container->count)
        return 0;
    container_slot_t *entry = &container->slots[slot];
    if (_slot_empty(entry))
        return 0;
    uint32_t have = entry->count;
    // A count of 0 asks for everything, as does one at or above what is there; both fall through
    // to the full take below.
    if (count > 0 && count < have) {
        entry->count = have - count;
        if (out_state)
            item_state_copy(out_state, &entry->state);
        return count;
    }
    if (out_state) {
        *out_state = entry->state;
        entry->state = {};
    }
    _slot_clear(entry);
    return have;
}

// ---------------------------------------------------------------------------
// Tooltip

// Ids read from saves may hold any byte; the tooltip must stay valid JSON.
static void _json_escape_append(std::string *out, const char *text)
{
    for (const char *c = text; *c; c++) {
        // The byte is made unsigned first; as a signed char, a UTF-8 byte such as 0xC3 would be
        // negative and fall into the control range below.
        unsigned char ch = (unsigned char)*c;
        if (ch == '"' || ch == '\\') {
            out->push_back('\\');
            out->push_back((char)ch);
        } else if (ch < 0x20) {
            char code[8];
            snprintf(code, sizeof(code), "\\u%04x", ch);
            out->append(code);
        } else {
            out->push_back((char)ch);
        }
    }
}

bool _container_tooltip(const block_entity_type_t *type, void *instance, char *buffer, uint64_t size)
{
    (void)type;
    const container_t *container = (const container_t *)instance;
    if (!container)
        return false;
    const char *ids[CONTAINER_TOOLTIP_ITEMS_MAX];
    uint32_t counts[CONTAINER_TOOLTIP_ITEMS_MAX];
    uint32_t gathered = 0;
    for (uint16_t i = 0; i < container->count; i++) {
        const container_slot_t *slot = &container->slots[i];
        if (_slot_empty(slot))
            continue;
        uint32_t at = 0;
        // Stacks of one item are summed over the slots, found by comparing interned pointers.
        while (at < gathered && ids[at] != slot->item)
            at++;
        if (at == gathered) {
            // Once the list is full a new item is passed over, but the scan goes on so that later
            // stacks of listed items still add to their counts.
            if (gathered == CONTAINER_TOOLTIP_ITEMS_MAX)
                continue;
            ids[gathered] = slot->item;
            counts[gathered++] = 0;
        }
        uint64_t sum = (uint64_t)counts[at] + slot->count;
        counts[at] = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)sum;
    }
    // Even an empty list needs three bytes, for both brackets and the terminator.
    if (!buffer || size <= 2 || gathered == 0)
        return false;

    uint64_t position = 0;
    buffer[position++] = '[';
    uint32_t written = 0;
    std::string entry;
    for (uint32_t i = 0; i < gathered; i++) {
        entry.assign(written ? ",{\"item\":\"" : "{\"item\":\"");
        _json_escape_append(&entry, ids[i]);
        char tail[32];
        snprintf(tail, sizeof(tail), "\",\"count\":%u}", counts[i]);
        entry.append(tail);
        // The entry, the closing bracket and the terminator must all fit.
        if (position + entry.size() + 2 > size)
            break;
        memcpy(buffer + position, entry.data(), entry.size());
        position += entry.size();
        written++;
    }
    buffer[position++] = ']';
    buffer[position] = '\0';
    return written > 0;
}
