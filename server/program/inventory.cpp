// Player inventories: slot resolution, the write and attach steps, packing of
// worn containers, and the public slot operations over the record documents.
#include "server/program/inventory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "content/block_entities.h"
#include "content/container.h"
#include "content/items.h"
#include "content/slots.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "net/net_buffer.h"
#include "server/program/players.h"

// Keeps a player's items as members of one JSON object in the player's record, keyed by slot id,
// and offers operations to read, fill, empty and move them. The public operations check their
// arguments and then work inside _inv_run, which holds the records mutex. Most writes go through
// _inv_write, which resolves the slot, checks that it takes the item and limits the count. While a
// container item is worn in a container slot, its contents live in sub-slots: _inv_attach spreads
// them out of the item's payload and _inv_pack gathers them back when the item leaves.
#define _INV_KEY "inventory"
#define _INV_CONTAINER_PAYLOAD "base:container"
// Limits for players_inventory_add: the number of places it tries, both hands included, and the
// number of slot definitions it looks through.
#define _INV_CANDIDATES_MAX 128
#define _INV_SLOT_DEFS_MAX 128

// Tried in this order by players_inventory_add, before any worn container, and the only slots
// players_inventory_count adds up.
static const char *const _PLAYERS_HAND_SLOTS[2] = {"base:left_hand", "base:right_hand"};

// A stack read out of a slot; owns its state.
struct _stack_t {
    std::string item;
    uint32_t count = 0;
    item_state_t state{};
    _stack_t() = default;
    // Copying is forbidden because the destructor frees the state: two copies would free the same
    // payload. Where a state has to move on, the code copies the struct and then zeroes the
    // source.
    _stack_t(const _stack_t &) = delete;
    _stack_t &operator=(const _stack_t &) = delete;
    ~_stack_t() { item_state_free(&state); }
    bool empty() const { return item.empty() || count == 0; }
};

// A resolved slot id.
struct _slot_ref_t {
    // Borrowed from the caller, so the reference must not outlive that string.
    const char *id;
    bool sub = false;
    char parent[SLOT_ID_MAX + 1] = "";
    // Position within the worn container, counted from 0; means something only when sub is true.
    uint16_t n = 0;
    bool known = false;     // the id (or the parent) is a slot definition
    slot_def_t def{};       // of the slot, or of the parent of a sub-slot
    bool container = false; // a container slot itself (not a sub-slot)
    const char *rule = nullptr; // the layer rule of a sub-slot
};

// One operation's view of a record document.
struct _inv_t {
    // Both pointers are borrowed and hold only while _inv_run has the lock.
    const uint8_t *uuid;
    json_doc_t *doc;
};

// Document access.

static json_value_t *_inv_object(_inv_t *inv, bool create)
{
    json_value_t *root = inv->doc;
    json_value_t::MemberIterator m = root->FindMember(_INV_KEY);
    // An inventory member that isn't an object counts as no inventory for readers. With create set
    // it is turned into an empty object, and its old value is lost.
    if (m != root->MemberEnd() && m->value.IsObject())
        return &m->value;
    if (!create)
        return nullptr;
    if (m != root->MemberEnd()) {
        m->value.SetObject();
        return &m->value;
    }
    root->AddMember(json_value_t(_INV_KEY, inv->doc->GetAllocator()), json_value_t(rapidjson::kObjectType),
                    inv->doc->GetAllocator());
    // Looked up again because AddMember returns the enclosing object, not the new member.
    return &root->FindMember(_INV_KEY)->value;
}

// The pointer leads into the document's member array, so adding or erasing members of the
// inventory makes it stale.
static json_value_t *_inv_member(_inv_t *inv, const char *id)
{
    json_value_t *object = _inv_object(inv, false);
    if (!object)
        return nullptr;
    json_value_t::MemberIterator m = object->FindMember(id);
    return m != object->MemberEnd() ? &m->value : nullptr;
}

static uint32_t _inv_count_of(const json_value_t *object)
{
    const json_value_t *count = json_member(object, "count");
    if (!count)
        return 0;
    if (count->IsUint())
        return count->GetUint();
    // Accepts counts stored as other numbers and cuts off the fraction: 3.7 reads as 3. The range
    // test keeps the conversion valid, so 0.5, -2 and 4294967296 all read as 0, as does a string.
    if (count->IsNumber() && count->GetDouble() >= 1 && count->GetDouble() < 4294967296.0)
        return (uint32_t)count->GetDouble();
    return 0;
}

// Reads a slot; empty when absent, without an item or with count 0.
static void _inv_read(_inv_t *inv, const char *id, _stack_t *out)
{
    // Clears the target first, so a reused stack neither leaks its old payload nor keeps stale
    // values when the slot turns out empty.
    item_state_free(&out->state);
    out->item.clear();
    out->count = 0;
    const json_value_t *object = _inv_member(inv, id);
    if (!object || !object->IsObject())
        return;
    const char *item = json_member_string(object, "item");
    uint32_t count = _inv_count_of(object);
    // All or nothing: a slot object lacking an item or a usable count reads as empty, though it
    // stays in the document.
    if (!item || !item[0] || count == 0)
        return;
    out->item = item;
    out->count = count;
    item_state_from_json(object, &out->state);
}

static void _inv_remove(_inv_t *inv, const char *id)
{
    json_value_t *object = _inv_object(inv, false);
    if (!object)
        return;
    // Goes through all members because a JSON object can hold the same name twice; erasing only
    // the first would bring the second to light. EraseMember returns the following member, so the
    // iterator advances only when nothing was erased.
    for (json_value_t::MemberIterator m = object->MemberBegin(); m != object->MemberEnd();) {
        if (strcmp(m->name.GetString(), id) == 0)
            m = object->EraseMember(m);
        else
            ++m;
    }
    // Marks the record even when no member matched.
    _players_changed_mark_locked(inv->uuid);
}

static void _inv_subs_remove(_inv_t *inv, const char *slot)
{
    char id[SLOT_ID_MAX + 8];
    // Covers every possible sub-slot number, not just those the current item provides, so
    // leftovers from a larger container go as well.
    for (uint16_t n = 0; n <= SLOT_SUB_MAX; n++)
        if (slots_sub_id(slot, n, id, sizeof(id)))
            _inv_remove(inv, id);
}

// Leaves exactly one member named key: the first match takes the value and later ones are erased.
// RapidJSON moves on assignment, so the caller's value is null afterwards.
static void _inv_object_set(json_doc_t *doc, json_value_t *object, const char *key, json_value_t &value)
{
    bool found = false;
    for (json_value_t::MemberIterator m = object->MemberBegin(); m != object->MemberEnd();) {
        if (strcmp(m->name.GetString(), key) != 0) {
            ++m;
        } else if (!found) {
            m->value = value;
            found = true;
            ++m;
        } else {
            m = object->EraseMember(m);
        }
    }
    if (!found)
        object->AddMember(json_value_t(key, doc->GetAllocator()), value, doc->GetAllocator());
}

// Writes item, count and state into the slot object as they are.
static bool _inv_write_raw(_inv_t *inv, const char *id, const char *item, uint32_t count, const item_state_t *state)
{
    // Checks neither the slot, the item nor the count; callers must have done that. It has no
    // failing path and returns true.
    json_value_t *object = _inv_object(inv, true);
    json_allocator_t &alloc = inv->doc->GetAllocator();
    json_value_t::MemberIterator m = object->FindMember(id);
    if (m == object->MemberEnd()) {
        object->AddMember(json_value_t(id, alloc), json_value_t(rapidjson::kObjectType), alloc);
        // AddMember may move the member array, so the new member is found by name.
        m = object->FindMember(id);
    } else if (!m->value.IsObject()) {
        m->value.SetObject();
    }
    // Later members of the same name would shadow nothing but confuse readers.
    for (json_value_t::MemberIterator d = m + 1; d != object->MemberEnd();) {
        if (strcmp(d->name.GetString(), id) == 0) {
            d = object->EraseMember(d);
        } else {
            ++d;
        }
    }
    // Fetched afresh after the erasures, before the slot object is written through it.
    m = object->FindMember(id);
    json_value_t item_value(item, alloc);
    json_value_t count_value((unsigned)count);
    // Keys of the slot object other than these two are left alone here; the state's keys are up to
    // item_state_to_json.
    _inv_object_set(inv->doc, &m->value, "item", item_value);
    _inv_object_set(inv->doc, &m->value, "count", count_value);
    item_state_to_json(inv->doc, &m->value, state);
    _players_changed_mark_locked(inv->uuid);
    return true;
}

// Slot resolution and rules.

static bool _inv_resolve(_inv_t *inv, const char *id, _slot_ref_t *ref)
{
    *ref = _slot_ref_t{};
    ref->id = id;
    // Ids longer than SLOT_ID_MAX are refused before any of the fixed-size buffers come into play.
    if (!id || !id[0] || strlen(id) > SLOT_ID_MAX)
        return false;
    if (strchr(id, '/')) {
        if (!slots_parse_sub(id, ref->parent, sizeof(ref->parent), &ref->n))
            return false;
        ref->sub = true;
        // A sub-slot exists only under a slot defined as a container slot.
        if (!slots_def_copy(ref->parent, &ref->def) || ref->def.kind != SLOT_KIND_CONTAINER)
            return false;
        ref->known = true;
        _stack_t parent;
        _inv_read(inv, ref->parent, &parent);
        // It also needs an item worn in the parent that provides this place. If the item gives 4
        // places, numbers 0 to 3 resolve and 4 doesn't. The same id can therefore resolve now and
        // fail once the container is taken off.
        if (parent.empty() || ref->n >= slots_container_count(&ref->def, parent.item.c_str()))
            return false;
        // The rule comes from the worn item and the place's number, not from the parent's
        // definition.
        ref->rule = slots_container_accepts(parent.item.c_str(), ref->n);
        return true;
    }
    if (!slots_def_copy(id, &ref->def))
        return false;
    ref->known = true;
    ref->container = ref->def.kind == SLOT_KIND_CONTAINER;
    return true;
}

static bool _inv_accepts(const _slot_ref_t *ref, const char *item, uint32_t count)
{
    // An item without a definition is refused everywhere, whatever the slot's own rule says.
    if (!item || !item[0] || !items_def_get(item))
        return false;
    // Sub-slots are judged by the worn item's rule alone; slots_accepts is for defined slots.
    if (ref->sub)
        return slots_spec_accepts(ref->rule, item);
    if (!slots_accepts(ref->id, item))
        return false;
    // A container slot takes exactly one item, since its sub-slots can hold the contents of only
    // one. A larger count is refused here, not cut down.
    return !ref->container || count == 1;
}

static uint32_t _inv_stack_size(const char *item, const item_state_t *state)
{
    // A payload belongs to a single item, so such items don't stack. Unknown items and a stack
    // size of 0 also give 1, so the result is never 0 and limiting by it can't empty a stack.
    if (state && state->payload)
        return 1;
    const item_def_t *def = items_def_get(item);
    if (!def)
        return 1;
    return def->components.stack_size ? def->components.stack_size : 1;
}

static bool _inv_is_container_slot(const char *id)
{
    slot_def_t def;
    // Goes by the definition alone, so it holds for an empty slot too. Ids with a slash are
    // sub-slots and never count.
    return id && !strchr(id, '/') && slots_def_copy(id, &def) && def.kind == SLOT_KIND_CONTAINER;
}

static void _inv_payload_drop(item_state_t *state)
{
    // Pointer and flag change together so that they keep agreeing; the rest of the state stays.
    mem_free_q(state->payload);
    state->payload = nullptr;
    state->flags &= (uint8_t)~ITEM_STATE_FLAG_PAYLOAD;
}

// Container payloads.

static const block_entity_type_t *_inv_container_type(void)
{
    const block_entity_type_t *type = block_entity_type_by_id(block_entity_type_index(_INV_CONTAINER_PAYLOAD));
    // The code below calls these three operations without testing them, so a type lacking one
    // counts as unavailable.
    if (!type || !type->ops.serialize || !type->ops.deserialize || !type->ops.destroy)
        return nullptr;
    return type;
}

static container_t *_inv_container_load(const item_state_t *state, const block_entity_type_t **type_out)
{
    *type_out = nullptr;
    // Null covers several cases: no payload, a payload of another type, no usable container type,
    // or bytes that can't be read. type_out is set only on success, and the caller must then
    // destroy the container through it. The state keeps its payload.
    if (!state || !state->payload || strcmp(state->payload->type, _INV_CONTAINER_PAYLOAD) != 0)
        return nullptr;
    const block_entity_type_t *type = _inv_container_type();
    if (!type)
        return nullptr;
    net_buffer_t reader = net_buffer_reader(state->payload->data, state->payload->length);
    void *instance = type->ops.deserialize(type, &reader);
    if (instance)
        *type_out = type;
    return (container_t *)instance;
}

// Saves the container as the state's new payload; false leaves it as it was.
static bool _inv_container_save(const block_entity_type_t *type, container_t *container, item_state_t *state)
{
    // The buffer is as large as a payload may be, so a container that needs more makes the writer
    // fail instead of being cut short. Only the bytes up to the writer's position are stored.
    std::vector<uint8_t> bytes(ITEM_PAYLOAD_MAX);
    net_buffer_t writer = net_buffer_writer(bytes.data(), bytes.size());
    if (!type->ops.serialize(type, container, &writer) || !net_buffer_ok(&writer))
        return false;
    return item_state_payload_set(state, _INV_CONTAINER_PAYLOAD, bytes.data(), (uint32_t)writer.position);
}

static void _inv_container_slot_clear(container_slot_t *slot)
{
    item_state_free(&slot->state);
    // Just forgotten, not freed: item names in container slots are interned strings.
    slot->item = nullptr;
    slot->count = 0;
}

// Writes the stack into a slot and, for a container item worn in a container
// slot, spreads its payload over the sub-slots the slot provides.
static bool _inv_attach(_inv_t *inv, const _slot_ref_t *ref, const char *item, uint32_t count,
                        const item_state_t *state)
{
    // The item goes in with its whole payload first. Every early exit below relies on this, as the
    // slot is then already complete.
    if (!_inv_write_raw(inv, ref->id, item, count, state))
        return false;
    // Anywhere but in a container slot, a container keeps its contents sealed in the payload.
    if (!ref->container || !state || !state->payload || strcmp(state->payload->type, _INV_CONTAINER_PAYLOAD) != 0)
        return true;
    const block_entity_type_t *type = nullptr;
    container_t *container = _inv_container_load(state, &type);
    if (!container) {
        logger_log(LOG_WARN, PLAYERS_TAG, "The '%s' worn in %s carries an unreadable container payload; left sealed",
                   item, ref->id);
        return true;
    }
    uint32_t provided = slots_container_count(&ref->def, item);
    // A container of 10 places worn where only 6 are provided spreads places 0 to 5 over
    // sub-slots; 6 to 9 stay in the payload as the tail.
    uint32_t spread = std::min<uint32_t>(provided, container->count);
    std::vector<uint16_t> filled;
    char sub[SLOT_ID_MAX + 8];
    for (uint16_t i = 0; i < spread; i++) {
        container_slot_t *slot = &container->slots[i];
        if (!slot->item || slot->count == 0 || !slots_sub_id(ref->id, i, sub, sizeof(sub)))
            continue;
        _inv_write_raw(inv, sub, slot->item, slot->count, &slot->state);
        // Emptied once copied, so the payload saved from the container below doesn't hold the item
        // a second time.
        _inv_container_slot_clear(slot);
        filled.push_back(i);
    }
    bool tail = false;
    // Looks at all places, not just those past the spread, because an item whose sub-slot id
    // couldn't be built is still in the container.
    for (uint16_t i = 0; i < container->count; i++)
        if (container->slots[i].item && container->slots[i].count)
            tail = true;
    item_state_t rest{};
    // The caller's state is const, so the shortened payload is built on a copy. Without a tail the
    // item ends up with no payload at all.
    item_state_copy(&rest, state);
    _inv_payload_drop(&rest);
    if (tail && !_inv_container_save(type, container, &rest)) {
        logger_log(LOG_WARN, PLAYERS_TAG, "Re-packing the tail of the '%s' worn in %s failed; its payload stays whole",
                   item, ref->id);
        // The whole payload stays on the item, so the copies spread out above
        // go again: otherwise those items would exist twice.
        for (uint16_t i : filled)
            if (slots_sub_id(ref->id, i, sub, sizeof(sub)))
                _inv_remove(inv, sub);
        item_state_free(&rest);
        type->ops.destroy(type, container);
        return true;
    }
    type->ops.destroy(type, container);
    // Replaces the first write now that the contents have a home in the sub-slots.
    bool ok = _inv_write_raw(inv, ref->id, item, count, &rest);
    item_state_free(&rest);
    return ok;
}

// Packs the sub-slots of a container slot back into the stack leaving it.
// False (nothing changed) when the packed container cannot be saved.
static bool _inv_pack(_inv_t *inv, const _slot_ref_t *ref, _stack_t *stack)
{
    const block_entity_type_t *type = nullptr;
    // The payload still on the item holds the tail, so packing starts from it and keeps the places
    // that had no sub-slot.
    container_t *container = _inv_container_load(&stack->state, &type);
    bool unreadable = false;
    if (!container) {
        // Having no payload is normal when nothing was left over; one that is present but can't be
        // loaded is remembered, as it is treated differently below. Either way packing goes on
        // with a fresh container.
        unreadable = stack->state.payload != nullptr;
        container = (container_t *)slots_container_instance_create(stack->item.c_str(), &type);
    }
    if (!container) {
        _inv_subs_remove(inv, ref->id);
        return true;
    }
    uint32_t provided = slots_container_count(&ref->def, stack->item.c_str());
    uint32_t spread = std::min<uint32_t>(provided, container->count);
    char sub[SLOT_ID_MAX + 8];
    for (uint16_t i = 0; i < spread; i++) {
        container_slot_t *slot = &container->slots[i];
        // For the places that were spread, the sub-slots are the truth, so whatever the payload
        // held there is discarded. Places past the spread aren't touched.
        _inv_container_slot_clear(slot);
        _stack_t content;
        if (slots_sub_id(ref->id, i, sub, sizeof(sub)))
            _inv_read(inv, sub, &content);
        if (content.empty())
            continue;
        // Interned because the container only keeps the pointer, while content is destroyed at the
        // end of this pass.
        slot->item = intern_get(content.item.c_str());
        slot->count = content.count;
        slot->state = content.state;
        // The container slot owns the state now; zeroing it here keeps content's destructor from
        // freeing it.
        content.state = item_state_t{};
    }
    bool any = false;
    for (uint16_t i = 0; i < container->count; i++)
        if (container->slots[i].item && container->slots[i].count)
            any = true;
    if (any) {
        item_state_t packed{};
        // Works on a copy so that a failed save leaves both the stack and the sub-slots as they
        // were.
        item_state_copy(&packed, &stack->state);
        _inv_payload_drop(&packed);
        if (!_inv_container_save(type, container, &packed)) {
            logger_log(LOG_ERROR, PLAYERS_TAG, "Packing the '%s' worn in %s failed; it stays worn",
                       stack->item.c_str(), ref->id);
            item_state_free(&packed);
            type->ops.destroy(type, container);
            return false;
        }
        // Only after the save has succeeded, since until then the sub-slots hold the sole copy of
        // their items.
        _inv_subs_remove(inv, ref->id);
        if (unreadable)
            logger_log(LOG_WARN, PLAYERS_TAG, "The unreadable payload of the '%s' worn in %s is replaced by its sub-slots",
                       stack->item.c_str(), ref->id);
        item_state_free(&stack->state);
        // Ownership passes to the stack, so packed isn't freed on this path.
        stack->state = packed;
    } else {
        _inv_subs_remove(inv, ref->id);
        // An emptied container loses its payload, so it can stack again like a new one. An
        // unreadable payload is kept, because nothing has replaced it.
        if (!unreadable)
            _inv_payload_drop(&stack->state);
    }
    type->ops.destroy(type, container);
    return true;
}

// The write step of set, give, consume and state set.
static bool _inv_write(_inv_t *inv, const char *id, const char *item, uint32_t count, const item_state_t *state)
{
    // No item or a count of 0 means clear the slot. This skips the slot lookup, so a slot whose
    // definition is gone can still be emptied. Clearing a container slot removes its contents too.
    if (!item || !item[0] || count == 0) {
        if (_inv_is_container_slot(id))
            _inv_subs_remove(inv, id);
        _inv_remove(inv, id);
        return true;
    }
    _slot_ref_t ref;
    if (!_inv_resolve(inv, id, &ref))
        return false;
    if (!_inv_accepts(&ref, item, count))
        return false;
    // The excess is dropped and the call still returns true: writing 80 of an item that stacks to
    // 64 stores 64. Callers that must account for each item limit the count beforehand.
    count = std::min(count, _inv_stack_size(item, state));
    _stack_t current;
    _inv_read(inv, id, &current);
    // For the same item only count and state change, so the sub-slots of a worn container stay
    // filled. A payload in the new state isn't spread on this path.
    if (!current.empty() && current.item == item)
        return _inv_write_raw(inv, id, item, count, state);
    // A different item replaces the worn one, whose contents go with it. This has to precede the
    // attach, which fills the same sub-slots for the new item.
    if (ref.container && !current.empty())
        _inv_subs_remove(inv, id);
    return _inv_attach(inv, &ref, item, count, state);
}

static uint32_t _inv_give_one(_inv_t *inv, const char *id, const char *item, uint32_t count,
                              const item_state_t *state, float ambient_k, bool may_stack, bool may_fill)
{
    // The result is the number of items placed, at most count. may_stack allows adding to a
    // matching stack and may_fill allows using an empty slot.
    if (count == 0)
        return 0;
    // Worked out from the incoming state: items arriving with a payload get size 1, so they never
    // join an existing stack.
    uint32_t size = _inv_stack_size(item, state);
    _stack_t current;
    _inv_read(inv, id, &current);
    if (!current.empty()) {
        if (!may_stack || current.item != item || current.count >= size || current.state.payload ||
            !item_state_stackable(&current.state, state))
            return 0;
        // With 60 held, a size of 64 and 10 offered, 4 are moved. The merge works on the local
        // copy, so a refused write leaves the slot as it was and reports 0.
        uint32_t moved = std::min(count, size - current.count);
        item_state_merge(&current.state, current.count, state, moved, ambient_k);
        return _inv_write(inv, id, item, current.count + moved, &current.state) ? moved : 0;
    }
    if (!may_fill)
        return 0;
    // Limited here so that the number returned matches what _inv_write stores.
    uint32_t n = std::min(count, size);
    return _inv_write(inv, id, item, n, state) ? n : 0;
}

// Runs fn on the player's document under the records mutex; fallback when the
// store is not initialized or the player is unknown.
template <typename R, typename F> static R _inv_run(const uint8_t uuid[16], R fallback, F fn)
{
    if (!uuid || !_players_lock())
        return fallback;
    json_doc_t *doc = _players_document_locked(uuid);
    R result = fallback;
    if (doc && doc->IsObject()) {
        _inv_t inv{uuid, doc};
        // A return inside fn ends only fn, so the unlock below is still reached. Pointers into the
        // document must not be kept beyond that point.
        result = fn(&inv);
    }
    _players_unlock();
    return result;
}

static bool _inv_text_ok(const char *text)
{
    return text && text[0];
}

// Public operations.

uint32_t players_inventory_get(const uint8_t uuid[16], player_slot_view_t *rows, uint32_t max_rows)
{
    if (!rows || max_rows == 0)
        return 0;
    return _inv_run<uint32_t>(uuid, 0, [&](_inv_t *inv) -> uint32_t {
        json_value_t *object = _inv_object(inv, false);
        if (!object)
            return 0;
        uint32_t n = 0;
        for (json_value_t::ConstMemberIterator m = object->MemberBegin(); m != object->MemberEnd() && n < max_rows;
             ++m) {
            // Members that aren't objects are skipped, but slot objects without an item or count
            // do get a row, unlike in _inv_read, which treats them as empty.
            if (!m->value.IsObject())
                continue;
            player_slot_view_t *row = &rows[n++];
            *row = player_slot_view_t{};
            string_copy(row->slot, m->name.GetString(), sizeof(row->slot));
            const char *item = json_member_string(&m->value, "item");
            string_copy(row->item, item ? item : "", sizeof(row->item));
            row->count = _inv_count_of(&m->value);
            item_state_from_json(&m->value, &row->state);
            // Noted before the payload is dropped: the rows tell that there is one without
            // carrying it.
            row->has_payload = row->state.payload != nullptr;
            _inv_payload_drop(&row->state);
        }
        return n;
    });
}

uint32_t players_inventory_add(const uint8_t uuid[16], const char *item, uint32_t count, const item_state_t *state,
                               float ambient_k)
{
    // The result is what did not fit, so invalid input and an unknown player give back the full
    // count.
    if (!_inv_text_ok(item) || count == 0)
        return count;
    return _inv_run<uint32_t>(uuid, count, [&](_inv_t *inv) -> uint32_t {
        std::vector<std::string> candidates;
        candidates.emplace_back(_PLAYERS_HAND_SLOTS[0]);
        candidates.emplace_back(_PLAYERS_HAND_SLOTS[1]);
        std::vector<slot_def_t> defs(_INV_SLOT_DEFS_MAX);
        uint32_t def_count = slots_snapshot(defs.data(), _INV_SLOT_DEFS_MAX);
        char sub[SLOT_ID_MAX + 8];
        for (uint32_t d = 0; d < def_count && candidates.size() < _INV_CANDIDATES_MAX; d++) {
            if (defs[d].kind != SLOT_KIND_CONTAINER)
                continue;
            _stack_t worn;
            _inv_read(inv, defs[d].id, &worn);
            // Only worn containers contribute places; an empty container slot provides none.
            uint32_t provided = worn.empty() ? 0 : slots_container_count(&defs[d], worn.item.c_str());
            for (uint16_t i = 0; i < provided && candidates.size() < _INV_CANDIDATES_MAX; i++)
                if (slots_sub_id(defs[d].id, i, sub, sizeof(sub)))
                    candidates.emplace_back(sub);
        }
        uint32_t left = count;
        // The first pass tops up matching stacks, the second uses empty slots. With size 64, 60 in
        // the left hand, an empty right hand and no containers, adding 70 puts 4 on the left, then
        // 64 on the right, and returns 2. A single pass could open a new stack while a later one
        // still had room.
        for (int pass = 0; pass < 2 && left; pass++)
            for (const std::string &id : candidates) {
                if (!left)
                    break;
                left -= _inv_give_one(inv, id.c_str(), item, left, state, ambient_k, pass == 0, pass == 1);
            }
        return left;
    });
}

uint32_t players_inventory_count(const uint8_t uuid[16], const char *item)
{
    if (!_inv_text_ok(item))
        return 0;
    return _inv_run<uint32_t>(uuid, 0, [&](_inv_t *inv) -> uint32_t {
        // Summed in 64 bits and then capped, so two huge counts can't wrap round to a small total.
        uint64_t total = 0;
        for (const char *hand : _PLAYERS_HAND_SLOTS) {
            _stack_t stack;
            _inv_read(inv, hand, &stack);
            if (!stack.empty() && stack.item == item)
                total += stack.count;
        }
        return (uint32_t)std::min<uint64_t>(total, UINT32_MAX);
    });
}

uint32_t players_slot_give(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count,
                           const item_state_t *state, float ambient_k)
{
    if (!_inv_text_ok(slot) || !_inv_text_ok(item))
        return 0;
    return _inv_run<uint32_t>(uuid, 0, [&](_inv_t *inv) -> uint32_t {
        // Both flags are set, so one call either tops up the slot or fills it, and returns how
        // many items it took.
        return _inv_give_one(inv, slot, item, count, state, ambient_k, true, true);
    });
}

uint32_t players_slot_consume_item(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count)
{
    if (!_inv_text_ok(slot) || !_inv_text_ok(item) || count == 0)
        return 0;
    return _inv_run<uint32_t>(uuid, 0, [&](_inv_t *inv) -> uint32_t {
        _stack_t current;
        _inv_read(inv, slot, &current);
        if (current.empty() || current.item != item)
            return 0;
        // Asking for more than is there removes what there is: 5 from a stack of 3 returns 3.
        // Using up the last item clears the slot, including the sub-slots of a container slot.
        uint32_t removed = std::min(count, current.count);
        uint32_t rest = current.count - removed;
        bool ok = rest ? _inv_write(inv, slot, item, rest, &current.state) : _inv_write(inv, slot, nullptr, 0, nullptr);
        return ok ? removed : 0;
    });
}

bool players_slot_accepts(const uint8_t uuid[16], const char *slot, const char *item)
{
    if (!_inv_text_ok(slot) || !_inv_text_ok(item))
        return false;
    return _inv_run<bool>(uuid, false, [&](_inv_t *inv) -> bool {
        _slot_ref_t ref;
        // Asks about a single item and ignores what the slot holds, so an occupied or full slot
        // can still answer true.
        return _inv_resolve(inv, slot, &ref) && _inv_accepts(&ref, item, 1);
    });
}

bool players_slot_set(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count,
                      const item_state_t *state)
{
    if (!_inv_text_ok(slot))
        return false;
    // A null item or a count of 0 empties the slot.
    return _inv_run<bool>(uuid, false, [&](_inv_t *inv) -> bool { return _inv_write(inv, slot, item, count, state); });
}

bool players_slot_state_set(const uint8_t uuid[16], const char *slot, const char *item, const item_state_t *state)
{
    if (!_inv_text_ok(slot) || !_inv_text_ok(item))
        return false;
    return _inv_run<bool>(uuid, false, [&](_inv_t *inv) -> bool {
        _stack_t current;
        _inv_read(inv, slot, &current);
        // The caller names the item it expects, so a state meant for one item doesn't land on
        // another that has since taken its place.
        if (current.empty() || current.item != item)
            return false;
        return _inv_write(inv, slot, item, current.count, state);
    });
}

bool players_slot_temperature_set(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count,
                                  float expected_k, float new_k)
{
    if (!_inv_text_ok(slot) || !_inv_text_ok(item) || !std::isfinite(new_k))
        return false;
    return _inv_run<bool>(uuid, false, [&](_inv_t *inv) -> bool {
        json_value_t *object = _inv_member(inv, slot);
        if (!object || !object->IsObject())
            return false;
        const char *held = json_member_string(object, "item");
        // Item, count and old temperature must all match what the caller saw; otherwise the stack
        // has changed and nothing is written.
        if (!held || strcmp(held, item) != 0 || _inv_count_of(object) != count)
            return false;
        item_state_t read{};
        item_state_from_json(object, &read);
        // An exact comparison, so expected_k has to be the value as read from the slot, not one
        // computed afresh.
        bool same = read.temperature == expected_k;
        item_state_free(&read);
        if (!same)
            return false;
        for (json_value_t::MemberIterator m = object->MemberBegin(); m != object->MemberEnd();) {
            if (strcmp(m->name.GetString(), "temperature") == 0)
                m = object->EraseMember(m);
            else
                ++m;
        }
        // Stored with the kelvin offset subtracted. A new_k of 0 or less leaves the stack without
        // a temperature, as the old member is already gone.
        if (new_k > 0)
            object->AddMember("temperature", json_value_t((double)new_k - ITEM_STATE_KELVIN_OFFSET),
                              inv->doc->GetAllocator());
        _players_changed_mark_locked(inv->uuid);
        return true;
    });
}

static void _inv_view_fill(player_slot_view_t *out, const char *id, _stack_t *stack)
{
    *out = player_slot_view_t{};
    string_copy(out->slot, id, sizeof(out->slot));
    string_copy(out->item, stack->item.c_str(), sizeof(out->item));
    out->count = stack->count;
    // The state, payload included, passes to the view, and its owner has to free it. The source is
    // zeroed so the stack's destructor doesn't free it as well.
    out->state = stack->state;
    stack->state = item_state_t{};
    out->has_payload = out->state.payload != nullptr;
}

// Takes a whole stack out of a resolved slot, packing a worn container.
static bool _inv_take_whole(_inv_t *inv, const _slot_ref_t *ref, _stack_t *stack)
{
    // Packing has to come first, as it reads the sub-slots and puts their items into the stack. If
    // it fails, the item stays worn and nothing has changed.
    if (ref->container && !_inv_pack(inv, ref, stack))
        return false;
    _inv_remove(inv, ref->id);
    return true;
}

bool players_slot_take(const uint8_t uuid[16], const char *slot, uint32_t count, player_slot_view_t *out)
{
    if (!_inv_text_ok(slot) || !out)
        return false;
    return _inv_run<bool>(uuid, false, [&](_inv_t *inv) -> bool {
        _slot_ref_t ref;
        if (!_inv_resolve(inv, slot, &ref))
            return false;
        _stack_t stack;
        _inv_read(inv, slot, &stack);
        if (stack.empty())
            return false;
        // A count of 0 means the whole stack, as does the exact count. Other counts must be
        // smaller than the stack, which must have no payload; asking for too many fails here,
        // whereas players_slot_consume_item takes what there is.
        if (count != 0 && count != stack.count) {
            if (count > stack.count || stack.state.payload)
                return false;
            // The remainder is stored before the taken part is handed out, so a refused write
            // can't leave the items in both places.
            if (!_inv_write(inv, slot, stack.item.c_str(), stack.count - count, &stack.state))
                return false;
            stack.count = count;
            _inv_view_fill(out, slot, &stack);
            return true;
        }
        if (!_inv_take_whole(inv, &ref, &stack))
            return false;
        _inv_view_fill(out, slot, &stack);
        return true;
    });
}

static bool _inv_is_own_sub(const char *a, const char *b)
{
    size_t n = strlen(a);
    // The slash keeps mere prefixes apart: "bag" owns "bag/3" but not "bags". Equal first n
    // characters mean b is at least that long, so b[n] can be read.
    return strncmp(a, b, n) == 0 && b[n] == '/';
}

static bool _inv_move(_inv_t *inv, const char *from, const char *to, uint32_t count, float ambient_k)
{
    // A worn container can't go into its own sub-slot, nor trade places with something in it:
    // taking it off would remove the very place it is moving to.
    if (strcmp(from, to) == 0 || _inv_is_own_sub(from, to) || _inv_is_own_sub(to, from))
        return false;
    _slot_ref_t src, dst;
    if (!_inv_resolve(inv, from, &src) || !_inv_resolve(inv, to, &dst))
        return false;
    _stack_t a, b;
    _inv_read(inv, from, &a);
    if (a.empty())
        return false;
    // A count above what is held is treated as the whole stack, unlike in players_slot_take.
    bool whole = count == 0 || count >= a.count;
    uint32_t amount = whole ? a.count : count;
    if (!whole && a.state.payload)
        return false;
    _inv_read(inv, to, &b);
    // Container slots are left out of merging because a worn item's contents sit in sub-slots; two
    // equal containers go on to the swap instead.
    if (!b.empty() && b.item == a.item && item_state_stackable(&a.state, &b.state) && !src.container &&
        !dst.container) {
        uint32_t size = _inv_stack_size(b.item.c_str(), &b.state);
        if (b.count >= size || !_inv_accepts(&dst, a.item.c_str(), 1))
            return false;
        // Moving 10 onto 60 with a size of 64 moves 4, leaves the other 6 at the source and still
        // returns true.
        uint32_t moved = std::min(amount, size - b.count);
        item_state_merge(&b.state, b.count, &a.state, moved, ambient_k);
        // The destination is written first; if that is refused, the source hasn't been touched.
        if (!_inv_write(inv, to, b.item.c_str(), b.count + moved, &b.state))
            return false;
        uint32_t rest = a.count - moved;
        return rest ? _inv_write(inv, from, a.item.c_str(), rest, &a.state) : _inv_write(inv, from, nullptr, 0, nullptr);
    }
    if (!b.empty()) {
        // A swap, only of whole stacks that each slot takes.
        if (!whole || !items_def_get(a.item.c_str()) || !items_def_get(b.item.c_str()))
            return false;
        // Both directions are checked before anything is taken, with full counts, so a stack of 2
        // can't be swapped into a container slot.
        if (!_inv_accepts(&dst, a.item.c_str(), a.count) || !_inv_accepts(&src, b.item.c_str(), b.count))
            return false;
        if (!_inv_take_whole(inv, &src, &a))
            return false;
        if (!_inv_take_whole(inv, &dst, &b)) {
            // The first item is already out, so it goes back in; attaching spreads its packed
            // contents over the sub-slots again.
            _inv_attach(inv, &src, a.item.c_str(), a.count, &a.state);
            return false;
        }
        // The destination of a sub-slot may have changed with the take; both
        // ids still name the same places.
        bool first = _inv_attach(inv, &dst, a.item.c_str(), a.count, &a.state);
        // Runs even when the first attach failed, so that the second item isn't dropped along with
        // it.
        bool second = _inv_attach(inv, &src, b.item.c_str(), b.count, &b.state);
        return first && second;
    }
    // The destination is empty from here on. _inv_attach doesn't limit counts, but the amount
    // never exceeds what the source held.
    if (!_inv_accepts(&dst, a.item.c_str(), amount))
        return false;
    if (!whole) {
        // At least one item stays behind, so this never clears the source: 3 out of 10 leaves 7.
        if (!_inv_write(inv, from, a.item.c_str(), a.count - amount, &a.state))
            return false;
        item_state_t part{};
        item_state_copy(&part, &a.state);
        bool ok = _inv_attach(inv, &dst, a.item.c_str(), amount, &part);
        item_state_free(&part);
        return ok;
    }
    // Packs a worn container before it leaves, so its contents travel in the payload and spread
    // out again if the destination is a container slot.
    if (!_inv_take_whole(inv, &src, &a))
        return false;
    if (!_inv_attach(inv, &dst, a.item.c_str(), a.count, &a.state)) {
        _inv_attach(inv, &src, a.item.c_str(), a.count, &a.state);
        return false;
    }
    return true;
}

bool players_slot_move(const uint8_t uuid[16], const char *from, const char *to, uint32_t count, float ambient_k)
{
    if (!_inv_text_ok(from) || !_inv_text_ok(to))
        return false;
    return _inv_run<bool>(uuid, false, [&](_inv_t *inv) -> bool { return _inv_move(inv, from, to, count, ambient_k); });
}

bool players_slot_get(const uint8_t uuid[16], const char *slot, player_slot_view_t *out)
{
    if (!_inv_text_ok(slot) || !out)
        return false;
    return _inv_run<bool>(uuid, false, [&](_inv_t *inv) -> bool {
        _stack_t stack;
        // Reads by id without resolving the slot, so an item under an id that is no longer defined
        // is still found. For a worn container the payload holds only what wasn't spread over the
        // sub-slots.
        _inv_read(inv, slot, &stack);
        if (stack.empty())
            return false;
        _inv_view_fill(out, slot, &stack);
        return true;
    });
}

bool players_slot_item_get(const uint8_t uuid[16], const char *slot, char *name, size_t name_size, uint32_t *count)
{
    if (!_inv_text_ok(slot))
        return false;
    return _inv_run<bool>(uuid, false, [&](_inv_t *inv) -> bool {
        _stack_t stack;
        _inv_read(inv, slot, &stack);
        if (stack.empty())
            return false;
        // Both outputs are optional, so the call also serves as a plain test for whether the slot
        // holds something.
        if (name && name_size)
            string_copy(name, stack.item.c_str(), name_size);
        if (count)
            *count = stack.count;
        return true;
    });
}
