// Tags: expansion of tag files straight from the asset store.
#include "content/tags.h"

#include <cstring>

#include "engine/assets.h"
#include "engine/intern.h"
#include "engine/platform.h"
#include "engine/str.h"

// Resolves tag files, which list ids and "#" references to other tags, by walking the parsed JSON
// again on each call; no result is cached here. Two recursive walks do the work: one gathers the
// members of a tag into a caller's array, the other stops at the first match for a single id. The
// reverse lookup runs that second walk over the collected tag keys of a domain. Ids handed out are
// interned, so duplicates are found by comparing pointers.
#define TAGS_KEY_MAX 128

// Asset key of the tag file for "namespace:name"; false for an id without a
// name or a key too long to exist.
static bool _tags_key_build(const char *domain, const char *tag_id, size_t tag_length, char key[TAGS_KEY_MAX]) {
    // The text is bounded by tag_length, not by a terminator. For "base:logs" in domain "block",
    // the colon is at 4 and the name length is 9 - 4 - 1 = 4, giving "base:tags/block/logs".
    // "base:" fails because 4 + 1 >= 5.
    const char *colon = (const char *)memchr(tag_id, ':', tag_length);
    if (!colon || colon == tag_id || (size_t)(colon - tag_id) + 1 >= tag_length) return false;
    int length = core_snprintf(key, TAGS_KEY_MAX, "%.*s:tags/%s/%.*s", (int)(colon - tag_id), tag_id, domain,
                               (int)(tag_length - (size_t)(colon - tag_id) - 1), colon + 1);
    // A length of 128 or more means the key was cut short, and a cut key could name a different
    // tag.
    return length > 0 && length < TAGS_KEY_MAX;
}

// The result points into the asset store's document, so callers must not free it. NULL covers a
// missing file, an empty object and a "values" that is not an array.
static const json_value_t *_tags_values(const char *key) {
    json_doc_t *document = assets_json_get(key);
    if (!document || !document->IsObject() || document->MemberCount() == 0) return NULL;
    auto values = document->FindMember("values");
    if (values == document->MemberEnd() || !values->value.IsArray()) return NULL;
    return &values->value;
}

struct tags_collect_t {
    const char *domain;
    const char **out;
    uint32_t capacity;
    uint32_t count;
};

// Expands references depth first at the place where they stand, so members keep file order. The
// root is level 0, and the level limit is what ends a cycle of tags that refer to each other.
static void _tags_collect(tags_collect_t *run, const char *key, uint32_t level) {
    if (level > TAGS_DEPTH_MAX || run->count >= run->capacity) return;
    const json_value_t *values = _tags_values(key);
    if (!values) return;
    for (auto e = values->Begin(); e != values->End(); ++e) {
        if (run->count >= run->capacity) return;
        if (!e->IsString()) continue;
        const char *text = e->GetString();
        size_t length = e->GetStringLength();
        if (length > 0 && text[0] == '#') {
            char child[TAGS_KEY_MAX];
            // A bare "#" or a malformed reference builds no key and is skipped, while the rest of
            // the list still counts.
            if (_tags_key_build(run->domain, text + 1, length - 1, child)) _tags_collect(run, child, level + 1);
            continue;
        }
        const char *interned = intern_get_n(text, length);
        if (!interned) continue;
        bool listed = false;
        // Two tags may share a member; the first occurrence keeps its place and later ones take no
        // capacity.
        for (uint32_t i = 0; i < run->count && !listed; i++) listed = run->out[i] == interned;
        if (!listed) run->out[run->count++] = interned;
    }
}

// Compares raw text without interning, so a query adds nothing to the intern table. An id that
// starts with "#" can't match, as such entries are taken as references.
static bool _tags_has(const char *domain, const char *key, const char *id, size_t id_length, uint32_t level) {
    if (level > TAGS_DEPTH_MAX) return false;
    const json_value_t *values = _tags_values(key);
    if (!values) return false;
    for (auto e = values->Begin(); e != values->End(); ++e) {
        if (!e->IsString()) continue;
        const char *text = e->GetString();
        size_t length = e->GetStringLength();
        if (length > 0 && text[0] == '#') {
            char child[TAGS_KEY_MAX];
            if (_tags_key_build(domain, text + 1, length - 1, child) && _tags_has(domain, child, id, id_length, level + 1)) {
                return true;
            }
        } else if (length == id_length && memcmp(text, id, length) == 0) {
            return true;
        }
    }
    return false;
}

// A return value equal to capacity may mean that the list was cut off.
uint32_t tags_members_get(const char *domain, const char *tag_id, const char **out, uint32_t capacity) {
    if (!domain || !tag_id || !out || capacity == 0) return 0;
    char key[TAGS_KEY_MAX];
    if (!_tags_key_build(domain, tag_id, strlen(tag_id), key)) return 0;
    tags_collect_t run = {domain, out, capacity, 0};
    _tags_collect(&run, key, 0);
    return run.count;
}

bool tags_member_has(const char *domain, const char *tag_id, const char *id) {
    if (!domain || !tag_id || !id) return false;
    char key[TAGS_KEY_MAX];
    if (!_tags_key_build(domain, tag_id, strlen(tag_id), key)) return false;
    return _tags_has(domain, key, id, strlen(id), 0);
}

uint32_t tags_of_member(const char *domain, const char *id, const char **out, uint32_t capacity) {
    if (!domain || !id || !out || capacity == 0) return 0;
    char prefix[TAGS_KEY_MAX];
    int prefix_length = core_snprintf(prefix, sizeof(prefix), "tags/%s/", domain);
    if (prefix_length <= 0 || prefix_length >= TAGS_KEY_MAX) return 0;
    assets_key_list_t keys = {NULL, 0, 0};
    assets_json_keys_collect(prefix, &keys);
    uint32_t count = 0;
    size_t id_length = strlen(id);
    for (uint32_t i = 0; i < keys.count && count < capacity; i++) {
        const char *key = keys.keys[i];
        // Nested references count, so a tag that reaches the id only through another tag is
        // reported too.
        if (!_tags_has(domain, key, id, id_length, 0)) continue;
        const char *colon = strchr(key, ':');
        char tag_id[TAGS_KEY_MAX];
        // Turns the asset key back into a tag id: with the 11-character prefix "tags/block/",
        // "base:tags/block/logs" becomes "base:logs".
        int length = core_snprintf(tag_id, sizeof(tag_id), "%.*s:%s", (int)(colon - key), key,
                                   colon + 1 + prefix_length);
        if (length <= 0 || length >= TAGS_KEY_MAX) continue;
        const char *interned = intern_get(tag_id);
        if (interned) out[count++] = interned;
    }
    // The loop has no early return, so the collected array is released on each path that filled
    // it.
    mem_free_q(keys.keys);
    return count;
}

// The id's own tags come first and the template's fill what room is left: own {a, b} and template
// {b, c} give a, b, c. At most 16 template tags are considered.
uint32_t tags_of_member_inherited(const char *domain, const char *id, const char *template_name, const char **out,
                                  uint32_t capacity) {
    if (!out || capacity == 0) return 0;
    uint32_t count = tags_of_member(domain, id, out, capacity);
    if (!template_name || count >= capacity) return count;
    const char *inherited[16];
    uint32_t n = tags_of_member(domain, template_name, inherited, 16);
    for (uint32_t i = 0; i < n && count < capacity; i++) {
        bool listed = false;
        for (uint32_t j = 0; j < count && !listed; j++) listed = out[j] == inherited[i];
        if (!listed) out[count++] = inherited[i];
    }
    return count;
}
