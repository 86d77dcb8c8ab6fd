// Tags: named sets of content ids of one domain ("blocks", "items"), read from
// the tag files among the assets at every query, with "#namespace:name"
// references to other tags of the same domain expanded up to 7 levels deep.
// Stateless; callable from any thread. Frequent callers cache the results.
#pragma once

#include <cstdint>

// Deepest level a reference is followed to; the asked tag is level 0.
#define TAGS_DEPTH_MAX 7

// Writes the tag's members (interned, each once, in file order with references
// expanded in place) and returns how many, at most capacity; 0 for a missing tag.
uint32_t tags_members_get(const char *domain, const char *tag_id, const char **out, uint32_t capacity);
// True when id is a member of the tag, directly or through references.
bool tags_member_has(const char *domain, const char *tag_id, const char *id);
// Writes every tag of the domain that has id as a member (interned tag ids, in
// the asset store's key order) and returns how many, at most capacity.
uint32_t tags_of_member(const char *domain, const char *id, const char **out, uint32_t capacity);
// The tags of `id`, then those of its template (at most 16 looked at) that are
// not listed yet; a variant carries its template's tags. Returns the count written.
uint32_t tags_of_member_inherited(const char *domain, const char *id, const char *template_name, const char **out,
                                  uint32_t capacity);
