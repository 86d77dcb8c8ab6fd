/*
 * Tests the JSON layer: strict parsing with an error text and offset, writing to a string or an
 * allocated buffer, and the typed member readers. Most tests parse a short text through _parse,
 * then look at the document or write it out again and compare the exact result. Failures have
 * fixed effects that callers can rely on: a failed parse leaves a null document, a failed write an
 * empty string, and a failed number read the old value.
 */
#include "engine/json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

// Passes the length explicitly, so parsing does not depend on a terminator.
static bool _parse(json_doc_t *doc, const std::string &text, const char **error = nullptr, size_t *offset = nullptr)
{
    return json_parse(doc, text.data(), text.size(), error, offset);
}

TEST(Json, ParsesDocumentThroughTheEngineAllocator)
{
    json_doc_t doc;
    // Both start with values a success must overwrite: the error becomes null and the offset 0.
    const char *error = "unset";
    size_t offset = 99;
    ASSERT_TRUE(_parse(&doc, R"({"id": "base:stone", "hardness": 1.5, "tags": ["a", "b"], "n": -3, "ok": true, "x": null})",
                       &error, &offset));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(offset, 0u);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_STREQ(doc["id"].GetString(), "base:stone");
    EXPECT_DOUBLE_EQ(doc["hardness"].GetDouble(), 1.5);
    EXPECT_EQ(doc["tags"].Size(), 2u);
    EXPECT_EQ(doc["n"].GetInt(), -3);
    EXPECT_TRUE(doc["ok"].GetBool());
    EXPECT_TRUE(doc["x"].IsNull());
}

TEST(Json, StrictParsingRefusesLaxText)
{
    // The offset is where the text stops being valid. In "[1, 2,]" that is 6, the bracket after
    // the comma; in the unterminated text it is 11, the length itself. The overlong case spells
    // '/' in two bytes, which UTF-8 forbids.
    struct {
        const char *name;
        std::string text;
        size_t offset;
    } cases[] = {
        {"line comment", "{\"a\": 1 // no\n}", 8},
        {"block comment", "/* no */ {}", 0},
        {"trailing comma in array", "[1, 2,]", 6},
        {"trailing comma in object", "{\"a\": 1,}", 8},
        {"NaN", "[NaN]", 1},
        {"Infinity", "[Infinity]", 1},
        {"single quotes", "{'a': 1}", 1},
        {"two roots", "{} {}", 3},
        {"empty text", "", 0},
        {"invalid UTF-8 in a string", "[\"ok\", \"\xff\"]", 8},
        {"overlong UTF-8", "[\"\xc0\xaf\"]", 2},
        {"unterminated", "{\"a\": [1, 2", 11},
    };
    for (const auto &c : cases) {
        json_doc_t doc;
        const char *error = nullptr;
        size_t offset = 12345;
        EXPECT_FALSE(_parse(&doc, c.text, &error, &offset)) << c.name;
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_GT(strlen(error), 0u) << c.name;
        EXPECT_EQ(offset, c.offset) << c.name << ": " << error;
        // A failed parse must not leave half a document behind, even when several values had been
        // read.
        EXPECT_TRUE(doc.IsNull()) << c.name;
    }
}

TEST(Json, ParsesTextThatIsNotZeroTerminated)
{
    const char buffer[] = "[1, 2, 3]garbage";
    json_doc_t doc;
    // "[1, 2, 3]" is 9 characters long, so the parser must stop there. With the full length, the
    // trailing letters count as a second root and are refused.
    ASSERT_TRUE(json_parse(&doc, buffer, 9, nullptr, nullptr));
    EXPECT_EQ(doc.Size(), 3u);
    EXPECT_FALSE(json_parse(&doc, buffer, sizeof(buffer) - 1, nullptr, nullptr));
}

TEST(Json, NullArgumentsAreRefused)
{
    json_doc_t doc;
    const char *error = nullptr;
    // The error is set even though there is no document to fill.
    EXPECT_FALSE(json_parse(nullptr, "{}", 2, &error, nullptr));
    EXPECT_NE(error, nullptr);
    EXPECT_FALSE(json_parse(&doc, nullptr, 4, nullptr, nullptr));
    EXPECT_FALSE(json_write(nullptr, 2, nullptr));
    EXPECT_EQ(json_write_alloc(nullptr, 2, nullptr), nullptr);
}

TEST(Json, NestingIsBoundedWithoutExhaustingTheStack)
{
    auto nest = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    json_doc_t doc;
    // The limit itself is still allowed; one level more fails.
    EXPECT_TRUE(_parse(&doc, nest(JSON_MAX_DEPTH)));

    const char *error = nullptr;
    size_t offset = 0;
    EXPECT_FALSE(_parse(&doc, nest(JSON_MAX_DEPTH + 1), &error, &offset));
    EXPECT_STREQ(error, "Nesting too deep.");
    // The permitted brackets occupy offsets 0 to JSON_MAX_DEPTH - 1, so the first one too many
    // sits at exactly this offset.
    EXPECT_EQ(offset, (size_t)JSON_MAX_DEPTH);

    // Far deeper than any recursive parser survives.
    EXPECT_FALSE(_parse(&doc, nest(200000)));

    // Brackets inside strings are text, not nesting.
    std::string quoted = "{\"k\": \"" + std::string(1000, '[') + "\\\"{{{\"}";
    // The string also holds an escaped quote followed by three braces. A scan that took that quote
    // for the end of the string would count the braces as nesting.
    EXPECT_TRUE(_parse(&doc, quoted));
}

TEST(Json, PrettyAndCompactWriting)
{
    json_doc_t doc;
    ASSERT_TRUE(_parse(&doc, R"({"b":1,"a":[true,null,"x"],"e":{},"f":[],"s":"t\"\u0001"})"));
    std::string out;
    // Members keep their order from the text instead of being sorted, empty containers stay on one
    // line, and the control character is written back as an escape.
    ASSERT_TRUE(json_write(&doc, 2, &out));
    EXPECT_EQ(out, "{\n"
                   "  \"b\": 1,\n"
                   "  \"a\": [\n"
                   "    true,\n"
                   "    null,\n"
                   "    \"x\"\n"
                   "  ],\n"
                   "  \"e\": {},\n"
                   "  \"f\": [],\n"
                   "  \"s\": \"t\\\"\\u0001\"\n"
                   "}");
    // Indent 0 selects the compact form. The string still holds the previous output, so this also
    // shows that writing replaces the contents rather than appending.
    ASSERT_TRUE(json_write(&doc, 0, &out));
    EXPECT_EQ(out, R"({"b":1,"a":[true,null,"x"],"e":{},"f":[],"s":"t\"\u0001"})");
    ASSERT_TRUE(json_write(&doc["a"], 4, &out));
    EXPECT_EQ(out, "[\n    true,\n    null,\n    \"x\"\n]");
}

TEST(Json, EraseMemberKeepsMemberOrder)
{
    json_doc_t doc;
    ASSERT_TRUE(_parse(&doc, R"({"a":1,"b":2,"c":3,"d":4})"));
    // EraseMember shifts the later members down. RapidJSON's RemoveMember would move the last one
    // into the gap and give a, d, c.
    doc.EraseMember("b");
    doc["c"].SetString("three", doc.GetAllocator());
    doc.AddMember("e", 5, doc.GetAllocator());
    std::string out;
    ASSERT_TRUE(json_write(&doc, 0, &out));
    EXPECT_EQ(out, R"({"a":1,"c":"three","d":4,"e":5})");
}

TEST(Json, NonFiniteNumbersAreNotWritten)
{
    json_doc_t doc;
    doc.SetArray();
    doc.PushBack(json_value_t(std::nan("")), doc.GetAllocator());
    std::string out = "old";
    EXPECT_FALSE(json_write(&doc, 2, &out));
    // The old contents are gone as well, so a caller that ignores the result cannot mistake them
    // for new output.
    EXPECT_EQ(out, "");
    EXPECT_EQ(json_write_alloc(&doc, 0, nullptr), nullptr);
}

TEST(Json, WriteAllocRoundTripsUnicodeAndEmbeddedZero)
{
    json_doc_t doc;
    std::string text = "[\"gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\", \"a\\u0000b\"]";
    ASSERT_TRUE(_parse(&doc, text));
    EXPECT_EQ(doc[1].GetStringLength(), 3u);
    size_t len = 0;
    char *out = json_write_alloc(&doc, 0, &len);
    ASSERT_NE(out, nullptr);
    // The embedded zero is written as an escape, so the output has no zero byte before its
    // terminator and both lengths agree.
    EXPECT_EQ(len, strlen(out));
    EXPECT_STREQ(out, "[\"gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\",\"a\\u0000b\"]");
    json_doc_t again;
    ASSERT_TRUE(json_parse(&again, out, len, nullptr, nullptr));
    EXPECT_TRUE(again == doc);
    // The buffer belongs to the caller and is released with mem_free.
    mem_free(out);
}

TEST(Json, DocumentsBuiltWithTheSharedBaseAllocator)
{
    // Declared before the document and the copy, so it is destroyed after them, as both use its
    // memory. The 10000-character string exceeds the 1024-byte chunk size and forces a larger
    // request to the base allocator.
    json_allocator_t pool(1024, &g_json_alc);
    json_doc_t doc(&pool);
    ASSERT_TRUE(_parse(&doc, "{\"big\": \"" + std::string(10000, 'z') + "\"}"));
    EXPECT_EQ(doc["big"].GetStringLength(), 10000u);
    json_value_t copy(doc["big"], pool);
    EXPECT_EQ(copy.GetStringLength(), 10000u);
}

TEST(JsonMembers, ReadersOfMembersAndTheFloatRange)
{
    json_doc_t doc;
    const char *text = R"({"s": "x", "n": 2.5, "big": 1e300, "neg": -1e300, "o": {}})";
    ASSERT_TRUE(json_parse(&doc, text, strlen(text), nullptr, nullptr));
    EXPECT_NE(json_member(&doc, "o"), nullptr);
    EXPECT_EQ(json_member(&doc, "missing"), nullptr);
    // The inner call yields a string value, which has no members. Null for this and for a null
    // parent lets lookups be nested without checking each step.
    EXPECT_EQ(json_member(json_member(&doc, "s"), "x"), nullptr) << "not an object";
    EXPECT_EQ(json_member(nullptr, "s"), nullptr);
    EXPECT_STREQ(json_member_string(&doc, "s"), "x");
    EXPECT_EQ(json_member_string(&doc, "n"), nullptr);
    double n = 0;
    EXPECT_TRUE(json_member_number(&doc, "n", &n));
    EXPECT_EQ(n, 2.5);
    EXPECT_FALSE(json_member_number(&doc, "s", &n));
    EXPECT_EQ(n, 2.5) << "left alone when not a number";
    ASSERT_TRUE(json_member_number(&doc, "big", &n));
    // 1e300 is a valid double but far beyond a float, so it is clamped to the largest finite value
    // instead of becoming infinity.
    EXPECT_EQ(json_to_f32(n), FLT_MAX);
    ASSERT_TRUE(json_member_number(&doc, "neg", &n));
    EXPECT_EQ(json_to_f32(n), -FLT_MAX);
    EXPECT_EQ(json_to_f32(0.25), 0.25f);
}
