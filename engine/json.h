// JSON: the allocator every RapidJSON document of the program uses (it forwards
// to the quiet memory functions), the document types built on it, and strict
// parse and write helpers shared by configuration, assets, content and saves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/allocators.h>
#include <rapidjson/document.h>

#include "engine/platform.h"

// Deepest nesting of arrays and objects json_parse accepts; the writer and the
// readers of a document walk it recursively.
#define JSON_MAX_DEPTH 256

// Base allocator in the shape RapidJSON expects (concept Allocator). Stateless:
// every instance is interchangeable. The quiet forms are used because RapidJSON
// reports the failure itself (as a parse error or a null result).
struct json_alc_t {
    static const bool kNeedFree = true;
    void *Malloc(size_t size) { return size ? mem_alloc_q(size) : nullptr; }
    void *Realloc(void *block, size_t old_size, size_t new_size)
    {
        (void)old_size;
        if (new_size == 0) {
            mem_free_q(block);
            return nullptr;
        }
        return mem_realloc_q(block, new_size);
    }
    static void Free(void *block) { mem_free_q(block); }
    bool operator==(const json_alc_t &) const { return true; }
    bool operator!=(const json_alc_t &) const { return false; }
};

// The shared base allocator; pass &g_json_alc where RapidJSON takes one.
extern json_alc_t g_json_alc;

// Pool allocator of documents and values: chunks come from json_alc_t, values
// are freed all at once with the document.
typedef rapidjson::MemoryPoolAllocator<json_alc_t> json_allocator_t;
typedef rapidjson::GenericDocument<rapidjson::UTF8<>, json_allocator_t, json_alc_t> json_doc_t;
typedef rapidjson::GenericValue<rapidjson::UTF8<>, json_allocator_t> json_value_t;

// Parses len bytes of text into doc (replacing what it held): strict JSON (no
// comments, no trailing commas, no NaN), UTF-8 validated, iterative, at most
// JSON_MAX_DEPTH levels deep, one root value. On failure returns false and sets
// *error to a static English message and *offset to the byte offset of the
// fault (both optional), for lines like "... %s (at byte %zu)".
bool json_parse(json_doc_t *doc, const char *text, size_t len, const char **error, size_t *offset);

// Writes value as JSON text into *out (replacing its content). indent > 0
// pretty-prints with that many spaces per level; 0 writes compact text.
// Returns false for a null argument or a value JSON cannot hold (NaN, infinity).
bool json_write(const json_value_t *value, uint32_t indent, std::string *out);

// As json_write, into a zero-terminated text the caller frees with mem_free;
// *len (optional) receives its length. NULL on failure.
char *json_write_alloc(const json_value_t *value, uint32_t indent, size_t *len);

// Member `key` of an object; NULL when absent or when `object` is not an object.
const json_value_t *json_member(const json_value_t *object, const char *key);
// The member's text; NULL when absent or not a string.
const char *json_member_string(const json_value_t *object, const char *key);
// True with *out set when the member is a number.
bool json_member_number(const json_value_t *object, const char *key, double *out);
// A JSON number narrowed to float, held inside the float range: converting a
// larger double is undefined.
float json_to_f32(double value);
