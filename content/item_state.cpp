// Item state: stacking, merging and the byte, JSON and Lua forms of the state
// every stack carries. Byte forms come from files and peers, so every text,
// count and length is bounded before it is used.
#include "content/item_state.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "content/blocks.h"
#include "content/items.h"
#include "engine/console_lua.h"
#include "engine/json.h"
#include "engine/str.h"
#include "engine/logger.h"
#include "engine/platform.h"

// Holds the operations on the state record of an item stack: comparing, merging, copying and
// converting it. The record is plain data except for one heap payload it owns, which
// item_state_payload_set allocates and item_state_free releases. In memory the content, statuses
// and blocks are numeric ids; the byte, JSON and Lua forms carry their names, so the registries
// must be filled before a state is read or written. The readers and item_state_copy overwrite the
// target without releasing its payload, so a state that owns one must go through item_state_free
// first. Zero stands for "unset" throughout, which makes a zeroed record a valid default state.
#define ITEM_STATE_TAG "ItemStack"
#define ITEM_STATE_PAYLOAD_BOUND 70u
// The largest multiple of 16 that fits in 16 bits: 4095 * 16 = 65520. item_state_lua_read falls
// back to it when a unit count would overflow content_units.
#define ITEM_STATE_LAYER_UNITS_MAX 65520u

// The keys item_state_to_json can add, which item_state_json_strip removes beforehand. A new key
// must be listed here as well: AddMember does not look for an existing member, so an unlisted key
// would pile up as duplicates when the same object is written again.
static const char *const _json_keys[] = {"temperature", "latent",    "paint",  "content",
                                         "content_units", "uses_left", "status", "payload"};
static const char _hex_digits[] = "0123456789abcdef";

// Stands in for a NULL state in item_state_stackable and item_state_write, so neither needs a
// separate path for it.
static const item_state_t _item_state_default = {};

// ---------------------------------------------------------------------------
// Values

bool item_state_is_default(const item_state_t *state)
{
    // A missing state counts as default, in line with the other functions that accept NULL.
    if (!state)
        return true;
    // The payload flag is masked out and the pointer is tested instead, so the flag alone does not
    // make a state differ from the default.
    return state->temperature == 0.0f && state->latent == 0.0f && state->paint == 0 &&
           (state->flags & ~ITEM_STATE_FLAG_PAYLOAD) == 0 && state->content == 0 && state->content_units == 0 &&
           state->uses_left == 0 && state->statuses.count == 0 && !state->payload;
}

// Replaces the payload with a new one of the given type and length. When bytes is NULL the data is
// zero-filled, and the readers then decode straight into it. state->payload must be NULL or a
// payload from here, because it is released. On false the state is unchanged.
bool item_state_payload_set(item_state_t *state, const char *type, const void *bytes, uint32_t length)
{
    if (!state || !type || !type[0] || length > ITEM_PAYLOAD_MAX)
        return false;
    // Header and data share one allocation, with the data right behind the header, so a single
    // free releases both. The length was bounded above, before it enters this sum.
    item_payload_t *payload = (item_payload_t *)mem_alloc_q(sizeof(item_payload_t) + length);
    if (!payload)
        return false;
    memset(payload->type, 0, sizeof(payload->type));
    // Copies at most ITEM_PAYLOAD_TYPE_MAX characters and cuts a longer type. Code that uses the
    // type bounds its length rather than relying on a terminator.
    memcpy(payload->type, type, strnlen(type, ITEM_PAYLOAD_TYPE_MAX));
    payload->length = length;
    payload->data = (uint8_t *)(payload + 1);
    if (bytes)
        memcpy(payload->data, bytes, length);
    else
        memset(payload->data, 0, length);
    // The old payload is released only after the new one is filled. A failed allocation therefore
    // loses nothing, and type or bytes may point into the payload being replaced.
    mem_free_q(state->payload);
    state->payload = payload;
    return true;
}

// Makes a deep copy: the plain fields are copied in one go and the payload is allocated anew. dst
// is treated as raw storage, so a payload it already owns must be freed beforehand.
void item_state_copy(item_state_t *dst, const item_state_t *src)
{
    if (!dst)
        return;
    if (!src) {
        memset(dst, 0, sizeof(*dst));
        return;
    }
    memcpy(dst, src, sizeof(*dst));
    // Flag and pointer are cleared before the payload is duplicated. Otherwise both states would
    // own the same block and the second free would hit released memory. If the allocation fails,
    // the copy simply has no payload.
    dst->flags &= (uint8_t)~ITEM_STATE_FLAG_PAYLOAD;
    dst->payload = NULL;
    const item_payload_t *payload = src->payload;
    if (payload && payload->type[0] && payload->length <= ITEM_PAYLOAD_MAX)
        item_state_payload_set(dst, payload->type, payload->data, payload->length);
}

void item_state_free(item_state_t *state)
{
    if (!state)
        return;
    mem_free_q(state->payload);
    // Zeroing drops the stale pointer and leaves a default state that can be filled again. The
    // struct itself is not released; it stays with the caller.
    memset(state, 0, sizeof(*state));
}

// Tells whether two stacks may become one. Temperature, latent and uses_left are left out on
// purpose of the comparison, since item_state_merge can reconcile them; paint and content have no
// middle value and must be equal.
bool item_state_stackable(const item_state_t *a, const item_state_t *b)
{
    if (!a)
        a = &_item_state_default;
    if (!b)
        b = &_item_state_default;
    // A payload on either side prevents stacking, even when both are identical. The flag is tested
    // too, because a state read from the wire form has the flag but no bytes.
    if (a->payload || b->payload || (a->flags & ITEM_STATE_FLAG_PAYLOAD) || (b->flags & ITEM_STATE_FLAG_PAYLOAD))
        return false;
    return a->paint == b->paint && a->content == b->content && a->content_units == b->content_units &&
           status_list_stackable(&a->statuses, &b->statuses);
}

// Folds src into dst, weighting by the two counts. It changes only dst's state: src stays as it
// was, and adding up the counts is left to the caller.
item_state_t *item_state_merge(item_state_t *dst, uint32_t dst_count, const item_state_t *src, uint32_t src_count,
                               float ambient_kelvin)
{
    if (!dst || !src || src_count == 0)
        return dst;
    // With nothing in the destination there is nothing to average, so heat and statuses are taken
    // over as they are.
    if (dst_count == 0) {
        dst->temperature = src->temperature;
        dst->latent = src->latent;
        dst->statuses = src->statuses;
        return dst;
    }
    float a = (float)dst_count, b = (float)src_count;
    // A temperature of 0 means "at ambient", so it is replaced by the ambient value before
    // averaging; taken literally it would drag the mean towards absolute zero.
    float ta = dst->temperature > 0.0f ? dst->temperature : ambient_kelvin;
    float tb = src->temperature > 0.0f ? src->temperature : ambient_kelvin;
    // With ambient 293, three items at 0 and one at 373 give (293 * 3 + 373) / 4 = 313.
    float t = (ta * a + tb * b) / (a + b);
    // A result less than one kelvin from ambient snaps back to the unset value. 99 ambient items
    // at 293 plus one at 373 give 293.8, which is stored as 0.
    dst->temperature = std::fabs(t - ambient_kelvin) < 1.0f ? 0.0f : t;
    dst->latent = (dst->latent * a + src->latent * b) / (a + b);
    status_list_merge(&dst->statuses, dst_count, &src->statuses, src_count);
    // The uses left are not averaged: the destination keeps its own number and takes the source's
    // only when it has none.
    if (dst->uses_left == 0)
        dst->uses_left = src->uses_left;
    return dst;
}

// ---------------------------------------------------------------------------
// Byte forms

uint32_t item_state_bound(const item_state_t *state, uint8_t stored)
{
    uint32_t bound = ITEM_STATE_BOUND_BASE;
    // Payload bytes count only in the stored form, as item_state_write emits them only there. A
    // payload of 100 bytes adds 70 + 100 = 170 to the base.
    if (stored && state && state->payload)
        bound += ITEM_STATE_PAYLOAD_BOUND + state->payload->length;
    return bound;
}

// The id of a definition as the byte forms carry it: empty for none, and for
// an id longer than a reader accepts.
static const char *_item_state_id_text(const char *id)
{
    return id && strlen(id) <= ITEM_STATE_TEXT_ID_MAX ? id : "";
}

// Block 0 and a block without a definition both give the empty text, which the reader turns back
// into block 0.
static const char *_item_state_block_text(uint16_t block)
{
    const block_def_t *def = block ? blocks_def_by_id(block) : NULL;
    return _item_state_id_text(def ? def->id : NULL);
}

// Returns NULL rather than an empty text, because a status without a usable name cannot be
// restored; item_state_write leaves such entries out.
static const char *_item_state_status_text(uint16_t status)
{
    const char *name = status_name(status);
    return name && strlen(name) <= STATUS_ID_TEXT_MAX ? name : NULL;
}

// Writes the fields in exactly the order _item_state_read consumes them, so both must change
// together. stored selects the form with payload bytes; the other form only tells through a flag
// that a payload exists.
void item_state_write(net_buffer_t *buffer, const item_state_t *state, uint8_t stored)
{
    if (!state)
        state = &_item_state_default;
    net_buffer_write_float(buffer, state->temperature);
    net_buffer_write_float(buffer, state->latent);
    net_buffer_write_u16(buffer, state->paint);
    // The stored form carries the payload itself, so the flag is cleared. The wire form sets it
    // when a payload is held, and a flag that is already set without bytes is passed on.
    uint8_t flags = state->flags;
    if (stored)
        flags &= (uint8_t)~ITEM_STATE_FLAG_PAYLOAD;
    else if (state->payload)
        flags |= ITEM_STATE_FLAG_PAYLOAD;
    net_buffer_write_u8(buffer, flags);
    const item_def_t *content = state->content ? items_def_by_id(state->content) : NULL;
    net_buffer_write_string(buffer, _item_state_id_text(content ? content->id : NULL));
    net_buffer_write_u16(buffer, state->content_units);
    net_buffer_write_u16(buffer, state->uses_left);

    uint32_t used = state->statuses.count < STATUS_LIST_MAX ? state->statuses.count : STATUS_LIST_MAX;
    // Entries without a usable name are skipped, so they are counted first: the count precedes the
    // entries and must match them exactly. Three entries with one unnamed give a count of 2.
    uint8_t named = 0;
    for (uint32_t i = 0; i < used; i++)
        if (_item_state_status_text(state->statuses.entries[i].status))
            named++;
    net_buffer_write_u8(buffer, named);
    for (uint32_t i = 0; i < used; i++) {
        const status_entry_t *entry = &state->statuses.entries[i];
        const char *name = _item_state_status_text(entry->status);
        if (!name)
            continue;
        net_buffer_write_string(buffer, name);
        net_buffer_write_string(buffer, _item_state_block_text(entry->block));
        net_buffer_write_float(buffer, entry->value);
    }

    const item_payload_t *payload = state->payload;
    if (stored && payload) {
        net_buffer_write_u8(buffer, 1);
        // The type may fill its whole field, so it is copied into a buffer with one extra byte for
        // the terminator the string write needs.
        char type[ITEM_PAYLOAD_TYPE_MAX + 1];
        memcpy(type, payload->type, ITEM_PAYLOAD_TYPE_MAX);
        type[ITEM_PAYLOAD_TYPE_MAX] = 0;
        // An oversized length is written as 0, which keeps the type and a record the reader can
        // still follow.
        uint32_t length = payload->length <= ITEM_PAYLOAD_MAX ? payload->length : 0;
        net_buffer_write_string(buffer, type);
        net_buffer_write_u32(buffer, length);
        net_buffer_write_bytes(buffer, payload->data, length);
    } else {
        net_buffer_write_u8(buffer, 0);
    }
}

static void _item_state_buffer_fail(net_buffer_t *buffer) { buffer->failed = 1; }

// Resolves a content item by name. An unknown name gives 0, meaning no content, and is logged so
// that the loss can be noticed.
static uint16_t _item_state_content_lookup(const char *id)
{
    uint16_t content = items_id_get(id);
    if (!content)
        logger_log(LOG_WARN, ITEM_STATE_TAG, "Unknown container content item '%s', dropped", id);
    return content;
}

// Decodes one record. Failing before the payload marker leaves the state zeroed; with stored
// unset, a payload marker is itself a failure, since that form never carries bytes.
static bool _item_state_read(net_buffer_t *buffer, item_state_t *state, bool stored)
{
    if (!buffer || !state)
        return false;
    memset(state, 0, sizeof(*state));
    state->temperature = net_buffer_read_float(buffer);
    state->latent = net_buffer_read_float(buffer);
    state->paint = net_buffer_read_u16(buffer);
    state->flags = net_buffer_read_u8(buffer);

    char text[ITEM_STATE_TEXT_ID_MAX + 1];
    net_buffer_read_string(buffer, text, sizeof(text));
    if (net_buffer_ok(buffer) && text[0])
        state->content = _item_state_content_lookup(text);
    // The units are read even when the content is unknown, to keep the position in the buffer
    // right, but kept only together with a content.
    uint16_t units = net_buffer_read_u16(buffer);
    if (state->content)
        state->content_units = units;
    state->uses_left = net_buffer_read_u16(buffer);

    uint8_t n = net_buffer_read_u8(buffer);
    // The count comes from the input and may be up to 255, so the buffer is checked on each round
    // and a truncated record ends the loop early.
    for (uint32_t i = 0; i < n && net_buffer_ok(buffer); i++) {
        char name[STATUS_ID_TEXT_MAX + 1];
        net_buffer_read_string(buffer, name, sizeof(name));
        net_buffer_read_string(buffer, text, sizeof(text));
        float value = net_buffer_read_float(buffer);
        if (!net_buffer_ok(buffer))
            break;
        uint16_t status = status_id_get(name);
        // An unknown status is dropped only after its name, block and value have been read, so the
        // next entry starts at the right byte.
        if (!status)
            continue;
        status_entry_t entry = {status, text[0] ? blocks_id_get(text) : (uint16_t)0, value};
        status_list_set(&state->statuses, entry);
    }

    uint8_t marker = net_buffer_read_u8(buffer);
    if (!net_buffer_ok(buffer)) {
        item_state_free(state);
        return false;
    }
    if (!marker)
        return true;
    // The rest of the record cannot be told apart from what follows it.
    if (!stored) {
        _item_state_buffer_fail(buffer);
        item_state_free(state);
        return false;
    }
    // A bad payload fails the read but keeps what came before it: the stack
    // itself is still known, only its payload is lost.
    char type[ITEM_PAYLOAD_TYPE_MAX + 1];
    net_buffer_read_string(buffer, type, sizeof(type));
    uint32_t length = net_buffer_read_u32(buffer);
    // The claimed length is checked against both the limit and the bytes really left before
    // anything is allocated. A length of 5000 with 12 bytes remaining fails here.
    if (!net_buffer_ok(buffer) || length > ITEM_PAYLOAD_MAX || net_buffer_remaining_get(buffer) < length ||
        !type[0] || !item_state_payload_set(state, type, NULL, length))
        return false;
    net_buffer_read_bytes(buffer, state->payload->data, length);
    if (!net_buffer_ok(buffer)) {
        mem_free_q(state->payload);
        state->payload = NULL;
        return false;
    }
    return true;
}

bool item_state_read(net_buffer_t *buffer, item_state_t *state) { return _item_state_read(buffer, state, true); }

bool item_state_read_wire(net_buffer_t *buffer, item_state_t *state)
{
    return _item_state_read(buffer, state, false);
}

// ---------------------------------------------------------------------------
// JSON form

void item_state_json_strip(json_value_t *object)
{
    if (!object || !object->IsObject())
        return;
    for (const char *key : _json_keys) {
        // Searches again after each removal, because erasing invalidates the iterator and a parsed
        // object may hold the same key twice. Members with other keys are untouched.
        json_value_t::MemberIterator it;
        while ((it = object->FindMember(key)) != object->MemberEnd())
            object->EraseMember(it);
    }
}

// Rewrites the state's members in an object that may hold others. Old members are stripped first,
// so a NULL state just clears them, and unset fields leave no key behind.
void item_state_to_json(json_doc_t *document, json_value_t *object, const item_state_t *state)
{
    if (!document || !object || !object->IsObject())
        return;
    item_state_json_strip(object);
    if (!state)
        return;
    json_allocator_t &alc = document->GetAllocator();
    // Unset temperatures are omitted, others are shifted by the offset that item_state_from_json
    // adds back. Infinity and NaN have no JSON form, hence the finite check.
    if (state->temperature > 0.0f && std::isfinite(state->temperature))
        object->AddMember("temperature", json_value_t((double)state->temperature - ITEM_STATE_KELVIN_OFFSET), alc);
    if (state->latent != 0.0f && std::isfinite(state->latent))
        object->AddMember("latent", json_value_t((double)state->latent), alc);
    char color[5];
    if (color12_format(state->paint, color))
        object->AddMember("paint", json_value_t(color, alc), alc);
    const item_def_t *content = state->content ? items_def_by_id(state->content) : NULL;
    if (content && content->id) {
        // Passing the allocator makes the document copy the text, so it does not depend on the
        // lifetime of the definition.
        object->AddMember("content", json_value_t(content->id, alc), alc);
        object->AddMember("content_units", json_value_t((unsigned)state->content_units), alc);
    }
    if (state->uses_left)
        object->AddMember("uses_left", json_value_t((unsigned)state->uses_left), alc);
    if (state->statuses.count) {
        json_value_t statuses(rapidjson::kObjectType);
        uint32_t used = state->statuses.count < STATUS_LIST_MAX ? state->statuses.count : STATUS_LIST_MAX;
        for (uint32_t i = 0; i < used; i++) {
            const status_entry_t *entry = &state->statuses.entries[i];
            const char *name = status_name(entry->status);
            if (!name)
                continue;
            json_value_t value(rapidjson::kObjectType);
            const block_def_t *block = entry->block ? blocks_def_by_id(entry->block) : NULL;
            if (block && block->id)
                value.AddMember("ref", json_value_t(block->id, alc), alc);
            // A value that is not finite becomes 0 so that the status itself is still saved.
            value.AddMember("value", json_value_t(std::isfinite(entry->value) ? (double)entry->value : 0.0), alc);
            statuses.AddMember(json_value_t(name, alc), value, alc);
        }
        object->AddMember("status", statuses, alc);
    }
    const item_payload_t *payload = state->payload;
    if (payload && payload->length <= ITEM_PAYLOAD_MAX) {
        json_value_t node(rapidjson::kObjectType);
        node.AddMember("type", json_value_t(payload->type, (rapidjson::SizeType)strnlen(payload->type, 64), alc), alc);
        std::string hex;
        // Each byte takes two digits, high half first: 0x3f becomes "3f".
        hex.resize((size_t)payload->length * 2);
        for (uint32_t i = 0; i < payload->length; i++) {
            hex[2 * i] = _hex_digits[payload->data[i] >> 4];
            hex[2 * i + 1] = _hex_digits[payload->data[i] & 0xf];
        }
        node.AddMember("data", json_value_t(hex.data(), (rapidjson::SizeType)hex.size(), alc), alc);
        object->AddMember("payload", node, alc);
    }
}

static const json_value_t *_item_state_member(const json_value_t *object, const char *key)
{
    json_value_t::ConstMemberIterator it = object->FindMember(key);
    return it == object->MemberEnd() ? NULL : &it->value;
}

// An integer key clamped to the u16 range; negative and non-integer values give 0.
static uint16_t _item_state_json_u16(const json_value_t *value)
{
    if (!value || !value->IsUint64())
        return 0;
    uint64_t number = value->GetUint64();
    return number > 65535 ? (uint16_t)65535 : (uint16_t)number;
}

static void _item_state_json_payload(const json_value_t *node, item_state_t *state)
{
    if (!node || !node->IsObject())
        return;
    const json_value_t *type = _item_state_member(node, "type");
    const json_value_t *data = _item_state_member(node, "data");
    if (!type || !type->IsString() || !type->GetString()[0] || !data || !data->IsString())
        return;
    // Two digits make a byte, so "3fa0" gives 2. The length is bounded before the allocation.
    size_t length = data->GetStringLength() / 2;
    if (length > ITEM_PAYLOAD_MAX)
        return;
    const char *hex = data->GetString();
    if (!item_state_payload_set(state, type->GetString(), NULL, (uint32_t)length))
        return;
    for (size_t i = 0; i < length; i++) {
        int high = string_hex_value(hex[2 * i]);
        int low = string_hex_value(hex[2 * i + 1]);
        // One bad digit discards the whole payload, so no partly decoded data is ever left in the
        // state.
        if (high < 0 || low < 0) {
            mem_free_q(state->payload);
            state->payload = NULL;
            return;
        }
        // The digits "3f" give 3 << 4 | 15 = 63.
        state->payload->data[i] = (uint8_t)(high << 4 | low);
    }
}

// Reads an object keyed by status name. Unknown names are skipped, and an empty object sets its
// status with value 0 and no block.
static void _item_state_json_statuses(const json_value_t *node, item_state_t *state)
{
    if (!node || !node->IsObject())
        return;
    for (json_value_t::ConstMemberIterator it = node->MemberBegin(); it != node->MemberEnd(); ++it) {
        uint16_t status = status_id_get(it->name.GetString());
        if (!status)
            continue;
        status_entry_t entry = {status, 0, 0.0f};
        const json_value_t &value = it->value;
        if (value.IsObject() && value.MemberCount() > 0) {
            const json_value_t *number = _item_state_member(&value, "value");
            if (number && number->IsNumber())
                entry.value = json_to_f32(number->GetDouble());
            const json_value_t *ref = _item_state_member(&value, "ref");
            if (ref && ref->IsString())
                entry.block = blocks_id_get(ref->GetString());
        }
        status_list_set(&state->statuses, entry);
    }
}

// Fills the state from an object; a missing key, or one of the wrong type, leaves its field unset.
// The state is zeroed first, also when value is NULL or no object.
void item_state_from_json(const json_value_t *value, item_state_t *state)
{
    if (!state)
        return;
    memset(state, 0, sizeof(*state));
    if (!value || !value->IsObject())
        return;
    const json_value_t *node = _item_state_member(value, "temperature");
    if (node && node->IsNumber()) {
        // At or below absolute zero the result is 0, the unset value, so a negative kelvin number
        // never gets into the state.
        double kelvin = node->GetDouble() + ITEM_STATE_KELVIN_OFFSET;
        state->temperature = kelvin > 0.0 ? json_to_f32(kelvin) : 0.0f;
    }
    node = _item_state_member(value, "latent");
    if (node && node->IsNumber() && node->GetDouble() > 0.0)
        state->latent = json_to_f32(node->GetDouble());
    node = _item_state_member(value, "paint");
    if (node && node->IsString())
        state->paint = color12_parse(node->GetString());
    node = _item_state_member(value, "content");
    if (node && node->IsString() && node->GetString()[0]) {
        state->content = _item_state_content_lookup(node->GetString());
        // Clearing the low four bits rounds down to a multiple of 16: 50 becomes 48, and the
        // clamped maximum 65535 becomes 65520.
        if (state->content)
            state->content_units = (uint16_t)(_item_state_json_u16(_item_state_member(value, "content_units")) & ~15u);
    }
    state->uses_left = _item_state_json_u16(_item_state_member(value, "uses_left"));
    _item_state_json_statuses(_item_state_member(value, "status"), state);
    _item_state_json_payload(_item_state_member(value, "payload"), state);
}

void item_state_from_json_mut(json_value_t *value, item_state_t *state) { item_state_from_json(value, state); }

// ---------------------------------------------------------------------------
// Lua forms

static int _item_state_lua_abs(lua_State *L, int idx)
{
    // Turns an index counted from the top into a fixed one, so it stays right while values are
    // pushed: with five values, -1 becomes 5. Pseudo-indices, at or below LUA_REGISTRYINDEX, are
    // not stack positions and pass unchanged.
    return idx < 0 && idx > LUA_REGISTRYINDEX ? lua_gettop(L) + idx + 1 : idx;
}

// Pushes one table keyed by status name, each value a table with "value" and an optional "ref". A
// NULL list still pushes an empty table, so the caller can rely on one new value on the stack.
void status_list_lua_push(lua_State *L, const status_list_t *list)
{
    if (!L)
        return;
    lua_newtable(L);
    if (!list)
        return;
    uint32_t used = list->count < STATUS_LIST_MAX ? list->count : STATUS_LIST_MAX;
    for (uint32_t i = 0; i < used; i++) {
        const status_entry_t *entry = &list->entries[i];
        const char *name = status_name(entry->status);
        if (!name)
            continue;
        lua_newtable(L);
        const block_def_t *block = entry->block ? blocks_def_by_id(entry->block) : NULL;
        if (block && block->id) {
            lua_pushstring(L, block->id);
            lua_setfield(L, -2, "ref");
        }
        lua_pushnumber(L, entry->value);
        lua_setfield(L, -2, "value");
        lua_setfield(L, -2, name);
    }
}

// Accepts per status a table with "ref" and "value", a bare number as the value, or another value
// such as true, which sets the status with 0. false means the status is not set.
void status_list_lua_read(lua_State *L, int idx, status_list_t *list)
{
    if (!list)
        return;
    memset(list, 0, sizeof(*list));
    if (!L || !lua_istable(L, idx))
        return;
    idx = _item_state_lua_abs(L, idx);
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        int type = lua_type(L, -1);
        // Keys that are not strings must be skipped before lua_tostring sees them: it would
        // convert a number key in place and confuse lua_next.
        if (lua_type(L, -2) != LUA_TSTRING || (type == LUA_TBOOLEAN && !lua_toboolean(L, -1))) {
            lua_pop(L, 1);
            continue;
        }
        uint16_t status = status_id_get(lua_tostring(L, -2));
        status_entry_t entry = {status, 0, 0.0f};
        if (type == LUA_TTABLE) {
            lua_getfield(L, -1, "ref");
            if (lua_type(L, -1) == LUA_TSTRING)
                entry.block = blocks_id_get(lua_tostring(L, -1));
            lua_pop(L, 1);
            lua_getfield(L, -1, "value");
            if (lua_type(L, -1) == LUA_TNUMBER)
                entry.value = json_to_f32(lua_tonumber(L, -1));
            lua_pop(L, 1);
        } else if (type == LUA_TNUMBER) {
            entry.value = json_to_f32(lua_tonumber(L, -1));
        }
        if (status)
            status_list_set(list, entry);
        // Pops only the value; lua_next needs the key left on the stack to find the next pair.
        lua_pop(L, 1);
    }
}

// Adds the fields to the table on top of the stack and leaves it there; anything else on top makes
// the call do nothing. Unset fields stay nil.
void item_state_lua_push(lua_State *L, const item_state_t *state)
{
    if (!L || !state || !lua_istable(L, -1))
        return;
    if (state->temperature > 0.0f) {
        lua_pushnumber(L, (double)state->temperature - ITEM_STATE_KELVIN_OFFSET);
        lua_setfield(L, -2, "temperature");
    }
    if (state->latent != 0.0f) {
        lua_pushnumber(L, state->latent);
        lua_setfield(L, -2, "latent");
    }
    char color[5];
    if (color12_format(state->paint, color)) {
        lua_pushstring(L, color);
        lua_setfield(L, -2, "paint");
    }
    if (state->statuses.count) {
        status_list_lua_push(L, &state->statuses);
        lua_setfield(L, -2, "status");
    }
    const item_def_t *content = state->content ? items_def_by_id(state->content) : NULL;
    if (content && content->id) {
        lua_pushstring(L, content->id);
        lua_setfield(L, -2, "content");
        console_lua_layers_push(L, state->content_units);
        lua_setfield(L, -2, "content_layers");
    }
    if (state->uses_left) {
        lua_pushinteger(L, state->uses_left);
        lua_setfield(L, -2, "uses_left");
    }
    // Scripts see a payload's type and size but not its bytes. When only the flag is known, the
    // table is empty, which still tells that a payload exists.
    if (state->payload || (state->flags & ITEM_STATE_FLAG_PAYLOAD)) {
        lua_newtable(L);
        if (state->payload) {
            lua_pushlstring(L, state->payload->type, strnlen(state->payload->type, ITEM_PAYLOAD_TYPE_MAX));
            lua_setfield(L, -2, "type");
            lua_pushinteger(L, state->payload->length);
            lua_setfield(L, -2, "size");
        }
        lua_setfield(L, -2, "payload");
    }
}

// Builds a state from a script table. It can raise a Lua error, in which case the caller's code
// after it does not run; no payload is allocated here, so nothing is leaked by that.
void item_state_lua_read(lua_State *L, int idx, item_state_t *state)
{
    if (!state)
        return;
    memset(state, 0, sizeof(*state));
    if (!L || !lua_istable(L, idx))
        return;
    idx = _item_state_lua_abs(L, idx);

    lua_getfield(L, idx, "temperature");
    if (lua_type(L, -1) == LUA_TNUMBER) {
        double kelvin = lua_tonumber(L, -1) + ITEM_STATE_KELVIN_OFFSET;
        state->temperature = kelvin > 0.0 ? json_to_f32(kelvin) : 0.0f;
    }
    lua_pop(L, 1);
    lua_getfield(L, idx, "paint");
    if (lua_type(L, -1) == LUA_TSTRING)
        state->paint = color12_parse(lua_tostring(L, -1));
    lua_pop(L, 1);
    lua_getfield(L, idx, "latent");
    if (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) > 0.0)
        state->latent = json_to_f32(lua_tonumber(L, -1));
    lua_pop(L, 1);
    lua_getfield(L, idx, "status");
    status_list_lua_read(L, -1, &state->statuses);
    lua_pop(L, 1);
    lua_getfield(L, idx, "uses_left");
    if (lua_type(L, -1) == LUA_TNUMBER) {
        double uses = lua_tonumber(L, -1);
        // Fractions are cut, so 2.7 gives 2. Values under 1 and NaN fail the test and leave 0, and
        // large ones are clamped before the cast, which would otherwise be undefined.
        if (uses >= 1.0)
            state->uses_left = uses >= 65535.0 ? (uint16_t)65535 : (uint16_t)uses;
    }
    lua_pop(L, 1);
    lua_getfield(L, idx, "content");
    if (lua_type(L, -1) == LUA_TSTRING && lua_tostring(L, -1)[0])
        state->content = items_id_get(lua_tostring(L, -1));
    lua_pop(L, 1);
    // Layers mean nothing without a content, so they are not even read, and a wrong value there
    // raises no error in that case.
    if (!state->content)
        return;
    lua_getfield(L, idx, "content_layers");
    if (!lua_isnil(L, -1)) {
        uint32_t units = 0;
        if (!console_lua_layers_get(L, -1, &units))
            luaL_error(L, "content_layers: a whole number of layers");
        // A count of 65536 would wrap to 0 in 16 bits, so larger counts are replaced by the
        // highest whole multiple of 16.
        state->content_units = units >= 65536u ? (uint16_t)ITEM_STATE_LAYER_UNITS_MAX : (uint16_t)units;
    }
    lua_pop(L, 1);
}

// Maps one name to its bit in the mask, or "all" to 15, the four bits together. An unknown name
// raises a Lua error, so the final return is never reached.
static uint32_t _status_frozen_name_bits(lua_State *L, const char *name)
{
    if (strcmp(name, "all") == 0)
        return 15;
    for (uint32_t bit = 0; bit < 4; bit++) {
        const char *bit_name = status_frozen_bit_name(bit);
        if (bit_name && strcmp(bit_name, name) == 0)
            return 1u << bit;
    }
    luaL_error(L, "frozen: unknown dynamic '%s' (gravity, heat, phase, flow or all)", name);
    return 0;
}

// Builds the mask from a boolean, a single name or a list of names. true gives 15; false, nil and
// other types give 0.
uint32_t status_frozen_lua_read(lua_State *L, int idx)
{
    if (!L)
        return 0;
    switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN:
        return lua_toboolean(L, idx) ? 15 : 0;
    case LUA_TSTRING:
        return _status_frozen_name_bits(L, lua_tostring(L, idx));
    case LUA_TTABLE: {
        idx = _item_state_lua_abs(L, idx);
        uint32_t mask = 0;
        // The list ends at its first nil, so names after a gap are ignored.
        for (int i = 1;; i++) {
            lua_rawgeti(L, idx, i);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            if (lua_type(L, -1) != LUA_TSTRING)
                luaL_error(L, "frozen: a list of names, got a %s", luaL_typename(L, -1));
            // Names are combined with OR, so repeats do no harm: bits 0 and 2 give 1 | 4 = 5.
            mask |= _status_frozen_name_bits(L, lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        return mask;
    }
    default:
        return 0;
    }
}

// Pushes the names of the set bits as a list from index 1, in bit order, which
// status_frozen_lua_read can take back. A mask of 5 gives the names of bits 0 and 2; bits above 3
// are ignored.
void status_frozen_lua_push(lua_State *L, uint32_t mask)
{
    if (!L)
        return;
    lua_newtable(L);
    int n = 0;
    for (uint32_t bit = 0; bit < 4; bit++) {
        if (!(mask & (1u << bit)))
            continue;
        lua_pushstring(L, status_frozen_bit_name(bit));
        lua_rawseti(L, -2, ++n);
    }
}
