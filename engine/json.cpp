// JSON: RapidJSON bound to the program's memory functions, with strict parsing
// and pretty writing.
#include "engine/json.h"

#include <cfloat>
#include <cstring>
#include <new>

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

// Turns text into a document, a value back into text, and looks up single members with null or
// false for a wrong type. Parsing takes two passes: RapidJSON first checks the text, then a byte
// scan measures its nesting and can be simple because the text is known to be valid. If either
// pass fails, the document is reset to null. Writing streams through a small adapter into a
// std::string, and the allocating form copies that string into a block of the program's memory.
json_alc_t g_json_alc;

// The iterative parser keeps its state in an allocated stack instead of recursing, so deeply
// nested text cannot exhaust the call stack before the depth scan rejects it.
static const unsigned _JSON_PARSE_FLAGS = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

// Output stream appending to a std::string.
struct _json_string_out_t {
    typedef char Ch;
    std::string *text;
    void Put(char c) { text->push_back(c); }
    void Flush() {}
};

// Returns the byte offset where the nesting first exceeds max_depth, or len
// when it never does. The text is already known to be valid JSON.
static size_t _json_depth_exceeded_at(const char *text, size_t len, uint32_t max_depth)
{
    uint32_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (in_string) {
            // Skipping the byte after a backslash keeps an escaped quote from ending the string
            // early, so brackets behind it are still not counted.
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With max_depth 2, "[[[]]]" brings depth to 1, 2, then 3 and returns 2, the offset of
            // the third bracket.
            if (++depth > max_depth)
                return i;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return len;
}

bool json_parse(json_doc_t *doc, const char *text, size_t len, const char **error, size_t *offset)
{
    if (error)
        *error = nullptr;
    if (offset)
        *offset = 0;
    if (!doc || (!text && len)) {
        if (error)
            *error = "No document or text";
        return false;
    }
    if (!text)
        text = "";
    doc->Parse<_JSON_PARSE_FLAGS>(text, len);
    if (doc->HasParseError()) {
        if (error)
            *error = rapidjson::GetParseError_En(doc->GetParseError());
        if (offset)
            *offset = doc->GetErrorOffset();
        doc->SetNull();
        return false;
    }
    size_t at = _json_depth_exceeded_at(text, len, JSON_MAX_DEPTH);
    if (at < len) {
        if (error)
            *error = "Nesting too deep.";
        if (offset)
            *offset = at;
        doc->SetNull();
        return false;
    }
    return true;
}

bool json_write(const json_value_t *value, uint32_t indent, std::string *out)
{
    if (!value || !out)
        return false;
    out->clear();
    _json_string_out_t stream{out};
    try {
        bool ok;
        if (indent > 0) {
            rapidjson::PrettyWriter<_json_string_out_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_alc_t> writer(stream);
            writer.SetIndent(' ', indent);
            ok = value->Accept(writer);
        } else {
            rapidjson::Writer<_json_string_out_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_alc_t> writer(stream);
            ok = value->Accept(writer);
        }
        // The writer may refuse a number midway, after earlier parts have reached the string, so
        // the partial text is dropped.
        if (!ok)
            out->clear();
        return ok;
    } catch (const std::bad_alloc &) {
        out->clear();
        return false;
    }
}

char *json_write_alloc(const json_value_t *value, uint32_t indent, size_t *len)
{
    if (len)
        *len = 0;
    std::string text;
    if (!json_write(value, indent, &text))
        return nullptr;
    char *copy = (char *)mem_alloc(text.size() + 1);
    if (!copy)
        return nullptr;
    memcpy(copy, text.data(), text.size() + 1);
    if (len)
        *len = text.size();
    return copy;
}

const json_value_t *json_member(const json_value_t *object, const char *key)
{
    if (!object || !key || !object->IsObject())
        return nullptr;
    json_value_t::ConstMemberIterator it = object->FindMember(key);
    return it == object->MemberEnd() ? nullptr : &it->value;
}

const char *json_member_string(const json_value_t *object, const char *key)
{
    // The text is not copied: it belongs to the value and is valid only while that value stays
    // unchanged.
    const json_value_t *value = json_member(object, key);
    return value && value->IsString() ? value->GetString() : nullptr;
}

bool json_member_number(const json_value_t *object, const char *key, double *out)
{
    const json_value_t *value = json_member(object, key);
    if (!value || !value->IsNumber())
        return false;
    if (out)
        *out = value->GetDouble();
    return true;
}

float json_to_f32(double value)
{
    // Infinities are clamped as well; NaN fails both comparisons and stays NaN through the cast.
    if (value > FLT_MAX)
        return FLT_MAX;
    if (value < -FLT_MAX)
        return -FLT_MAX;
    return (float)value;
}
