/*
 * Pins down the contracts of the string helpers, number parsers, bounded formatting and sort
 * wrapper, largely through tables of input and expected result. Sizes passed to the copying
 * functions include the terminator, but return values differ: copy and concat report the length
 * they wanted, while lower-casing and slugs report what they wrote. Buffers are preset with known
 * bytes to show what a call must leave alone. Non-ASCII text is spelled as byte escapes, and a
 * literal is split where a following letter would otherwise be read as part of the escape.
 */
#include "engine/str.h"

#include "engine/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// An exact-size heap copy, so that ASan catches any read past the terminator.
struct exact_text_t {
    // Owned by this object: allocated through string_duplicate_alloc and released with mem_free,
    // so use an instance in place and do not copy it.
    char *text;
    explicit exact_text_t(const char *s) : text(string_duplicate_alloc(s)) {}
    ~exact_text_t() { mem_free(text); }
};

TEST(StringEquality, NullRulesAndByteCompare)
{
    const char *same = "abc";
    EXPECT_TRUE(string_equals(nullptr, nullptr));
    EXPECT_TRUE(string_equals(same, same));
    EXPECT_FALSE(string_equals("abc", nullptr));
    EXPECT_FALSE(string_equals(nullptr, "abc"));
    // The temporary std::string puts the same bytes at another address, so a mere pointer
    // comparison would fail here.
    EXPECT_TRUE(string_equals("abc", std::string("abc").c_str()));
    EXPECT_FALSE(string_equals("abc", "abd"));
    EXPECT_FALSE(string_equals("abc", "ab"));

    // With a count of 0 there is nothing to compare, so even null and text are equal. From a count
    // of 1 on, null equals only null.
    EXPECT_TRUE(string_equals_n(nullptr, "x", 0));
    EXPECT_TRUE(string_equals_n(nullptr, nullptr, 3));
    EXPECT_FALSE(string_equals_n(nullptr, "x", 1));
    EXPECT_TRUE(string_equals_n("abcX", "abcY", 3));
    EXPECT_FALSE(string_equals_n("abcX", "abcY", 4));
    // The comparison ends at the terminator, so a count of 10 on two-letter strings reads nothing
    // beyond them.
    EXPECT_TRUE(string_equals_n("ab", "ab", 10));
    EXPECT_FALSE(string_equals_n("ab", "abc", 10));

    // Null sorts before any text, with exact results of -1 and 1. For two real strings only the
    // sign is promised below.
    EXPECT_EQ(string_compare(nullptr, "a"), -1);
    EXPECT_EQ(string_compare("a", nullptr), 1);
    EXPECT_EQ(string_compare(nullptr, nullptr), 0);
    EXPECT_LT(string_compare("abc", "abd"), 0);
    EXPECT_GT(string_compare("abc", "ab"), 0);
    // Bytes above 0x7F order after ASCII.
    EXPECT_GT(string_compare("\xC3\xA9", "z"), 0);
    EXPECT_EQ(string_length(nullptr), 0u);
    // Length counts bytes, not characters: the three letters take 2 + 1 + 2 = 5.
    EXPECT_EQ(string_length("\xC3\xA9t\xC3\xA9"), 5u);
}

TEST(StringCopy, TruncatesTerminatesAndReportsFullLength)
{
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // A size of 4 leaves room for three characters and the terminator, yet the full source length
    // of 10 is returned. A result at or above the size thus tells the caller that text was cut.
    EXPECT_EQ(string_copy(buf, "0123456789", 4), 10u);
    EXPECT_STREQ(buf, "012");
    // The first byte past the given size must keep its fill, although the real array is larger.
    EXPECT_EQ(buf[4], 'x');

    EXPECT_EQ(string_copy(buf, "abc", sizeof buf), 3u);
    EXPECT_STREQ(buf, "abc");

    EXPECT_EQ(string_copy(buf, nullptr, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");

    memset(buf, 'x', sizeof buf);
    // A size of 0 leaves no room even for a terminator, so nothing is written, but the source
    // length is still reported.
    EXPECT_EQ(string_copy(buf, "abc", 0), 3u);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(string_copy(nullptr, "abc", 8), 3u);
}

TEST(StringCopy, CopyNStopsAtCountOrTerminator)
{
    char buf[8];
    EXPECT_EQ(string_copy_n(buf, "abcdef", 3, sizeof buf), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(string_copy_n(buf, "ab", 10, sizeof buf), 2u);
    EXPECT_STREQ(buf, "ab");
    // The returned length is limited by the count and the source but not by the buffer: 6 is
    // reported while only three characters fit.
    EXPECT_EQ(string_copy_n(buf, "abcdef", 6, 4), 6u);
    EXPECT_STREQ(buf, "abc");
    strcpy(buf, "keep");
    // Copying zero characters still writes a terminator, so the old content is gone.
    EXPECT_EQ(string_copy_n(buf, "abc", 0, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    strcpy(buf, "keep");
    EXPECT_EQ(string_copy_n(buf, nullptr, 3, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    // The source need not be terminated within n bytes.
    const char raw[3] = {'x', 'y', 'z'};
    EXPECT_EQ(string_copy_n(buf, raw, 3, sizeof buf), 3u);
    EXPECT_STREQ(buf, "xyz");
}

TEST(StringConcat, AppendsWhatFitsAndReportsFullLength)
{
    char buf[8] = "ab";
    EXPECT_EQ(string_concat(buf, "cd", sizeof buf), 4u);
    EXPECT_STREQ(buf, "abcd");
    // The existing 4 plus the new 6 give the reported 10, of which 7 fit in front of the
    // terminator.
    EXPECT_EQ(string_concat(buf, "efghij", sizeof buf), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(string_concat(buf, nullptr, sizeof buf), 7u);
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(StringConcat, UnterminatedDestinationIsLeftAlone)
{
    char buf[4] = {'w', 'x', 'y', 'z'};
    // No terminator lies within the 4 bytes, so the whole size counts as the existing length: 4 +
    // 3 = 7. Nothing is appended, as there is no known end to append at.
    EXPECT_EQ(string_concat(buf, "abc", sizeof buf), 7u);
    EXPECT_EQ(memcmp(buf, "wxyz", 4), 0);
}

TEST(StringHash, IsFnv1a64WithNullAsEmpty)
{
    // Hashing no bytes leaves the FNV offset basis unchanged, so null and the empty string share
    // this value.
    EXPECT_EQ(string_hash(nullptr), 0xcbf29ce484222325ULL);
    EXPECT_EQ(string_hash(""), 0xcbf29ce484222325ULL);
    // One byte is enough to tell FNV-1a, which XORs before multiplying, from the older FNV-1
    // order.
    EXPECT_EQ(string_hash("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(string_hash("foobar"), 0x85944171f73967e8ULL);
}

TEST(StringFind, NullInputsGiveNull)
{
    const char *text = "a:b:c";
    // Pointers are compared rather than text, which shows that the first of the two colons is
    // found and that the result points into the input.
    EXPECT_EQ(string_find_char(text, ':'), text + 1);
    EXPECT_EQ(string_find_char(text, '#'), nullptr);
    EXPECT_EQ(string_find_char(nullptr, ':'), nullptr);
    EXPECT_EQ(string_find_string(text, "b:"), text + 2);
    EXPECT_EQ(string_find_string(text, "zz"), nullptr);
    EXPECT_EQ(string_find_string(nullptr, "a"), nullptr);
    EXPECT_EQ(string_find_string(text, nullptr), nullptr);
}

TEST(StringDuplicate, MakesIndependentCopy)
{
    // An array rather than a literal, since the source is modified below to show that the copy
    // does not share its memory.
    char source[] = "hello";
    char *copy = string_duplicate_alloc(source);
    ASSERT_NE(copy, nullptr);
    source[0] = 'j';
    EXPECT_STREQ(copy, "hello");
    mem_free(copy);
    EXPECT_EQ(string_duplicate_alloc(nullptr), nullptr);
}

TEST(StringFormat, BoundedAndNullFormatRefused)
{
    char buf[6];
    // The full text "abc-1234" has 8 characters, which is what is returned, while the 6-byte
    // buffer keeps 5 of them and the terminator.
    EXPECT_EQ(core_snprintf(buf, sizeof buf, "%s-%d", "abc", 1234), 8);
    EXPECT_STREQ(buf, "abc-1");
    // A null buffer with size 0 is the way to measure the needed length without writing.
    EXPECT_EQ(core_snprintf(nullptr, 0, "%d", 12345), 5);

    strcpy(buf, "keep");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    EXPECT_EQ(core_snprintf(buf, sizeof buf, nullptr), -1);
#pragma GCC diagnostic pop
    EXPECT_STREQ(buf, "keep");
}

TEST(StringParse, Int64AcceptsOnlyWholeNumbers)
{
    struct row_t {
        const char *text;
        bool ok;
        int64_t value;
    };
    // Leading spaces and a plus sign are accepted, but anything after the digits is refused, even
    // a single space. Both ends of the 64-bit range pass, and one step beyond either end fails.
    const row_t rows[] = {
        {"-42", true, -42},
        {"0", true, 0},
        {"+7", true, 7},
        {"  15", true, 15},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"99999999999999999999999", false, 0},
        {"12 ", false, 0},
        {"12x", false, 0},
        {"1.5", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"abc", false, 0},
    };
    for (const row_t &row : rows) {
        // 777 stands in for the caller's old value, which a failed parse must not overwrite.
        int64_t out = 777;
        EXPECT_EQ(string_parse_int64(row.text, &out), row.ok) << row.text;
        EXPECT_EQ(out, row.ok ? row.value : 777) << row.text;
    }
    int64_t out = 777;
    EXPECT_FALSE(string_parse_int64(nullptr, &out));
    EXPECT_EQ(out, 777);
}

TEST(StringParse, DoubleRefusesTrailingTextAndRange)
{
    struct row_t {
        const char *text;
        bool ok;
        double value;
    };
    // Overflow and underflow both count as failures: 1e400 is above the largest double, about
    // 1.8e308, and 1e-400 is below the smallest positive one, so it is not rounded to 0.
    const row_t rows[] = {
        {"1.5", true, 1.5},
        {" -2e3", true, -2000.0},
        {".25", true, 0.25},
        {"1e400", false, 0},
        {"-1e400", false, 0},
        {"1e-400", false, 0},
        {"1.5 ", false, 0},
        {"1,5", false, 0},
        {"", false, 0},
        {"x", false, 0},
    };
    for (const row_t &row : rows) {
        double out = 7.0;
        EXPECT_EQ(string_parse_double(row.text, &out), row.ok) << row.text;
        // Exact comparison is sound because the accepted values 1.5, -2000 and 0.25 have exact
        // binary forms.
        EXPECT_EQ(out, row.ok ? row.value : 7.0) << row.text;
    }
    double out = 7.0;
    EXPECT_FALSE(string_parse_double(nullptr, &out));
    EXPECT_EQ(out, 7.0);
}

static int _int_less(const void *a, const void *b)
{
    int x = *(const int *)a, y = *(const int *)b;
    // Subtracting the two comparison results gives 1, 0 or -1 without the overflow that x - y
    // could hit for large values of opposite sign.
    return (x > y) - (x < y);
}

TEST(CoreSort, SortsAndIgnoresBadArguments)
{
    int items[] = {5, -1, 3, 3, 0};
    core_sort(items, 5, sizeof(int), _int_less);
    EXPECT_EQ(std::vector<int>(items, items + 5), (std::vector<int>{-1, 0, 3, 3, 5}));

    // The pair starts out of order, so any sorting done despite a missing comparator, a count of 1
    // or an element size of 0 would show.
    int kept[] = {2, 1};
    core_sort(kept, 2, sizeof(int), nullptr);
    core_sort(kept, 1, sizeof(int), _int_less);
    core_sort(kept, 2, 0, _int_less);
    core_sort(nullptr, 2, sizeof(int), _int_less);
    EXPECT_EQ(kept[0], 2);
    EXPECT_EQ(kept[1], 1);
}

TEST(StringCompareCi, IgnoresCaseAndAccentsThenBreaksTies)
{
    struct row_t {
        const char *a;
        const char *b;
        int expected;
    };
    // Folded letters decide first, and accents count only on a tie. "Émile" therefore comes before
    // "Emily" because e precedes y at the end, while "emile" comes before "Émile" only through the
    // tie-break. "straße" folds to "strase", whose sixth letter e precedes the s of "strasse".
    const row_t rows[] = {
        {"Emile", "emile", 0},
        {"emile", "\xC3\x89mile", -1},         // emile < Émile
        {"\xC3\x89mile", "Emily", -1},         // Émile < Emily
        {"\xC3\xA9mile", "\xC3\x89mile", 0},   // émile = Émile
        {"\xC3\x9F", "s", 1},                  // ß after s only in the tie-break
        {"s", "\xC3\x9F", -1},
        {"stra\xC3\x9F" "e", "strasse", -1},   // ß folds to one s
        {"\xC5\xB8", "\xC3\xBF", 0},           // Ÿ = ÿ
        {"\xC5\x81" "odz", "lodz", 1},         // Ł: same letter, lower-cased U+0142 > l
        {"\xC3\x98sterbro", "Ostia", -1},      // Ø folds to o
        {"\xC3\x97", "\xC3\xB7", -1},          // × and ÷ keep their code points
        {"abc", "ab", 1},
        {"ab", "abc", -1},
        {"ABC", "abd", -1},
        {"\xE2\x82\xAC", "z", 1},              // € above every Latin letter
        {"\x80", "a", 1},                      // stray continuation byte as 0x80
        {"", "", 0},
        {nullptr, "", -1},
        {"", nullptr, 1},
        {nullptr, nullptr, 0},
    };
    for (const row_t &row : rows) {
        EXPECT_EQ(string_compare_ci(row.a, row.b), row.expected)
            << (row.a ? row.a : "(null)") << " vs " << (row.b ? row.b : "(null)");
    }
}

TEST(StringCompareCi, SortsAListAsReadersExpect)
{
    const char *names[] = {"Zo\xC3\xAB", "Emily", "\xC3\x89mile", "zebra", "apple", "emile", "\xC3\x84rger"};
    // The sort passes pointers to the array elements, which are themselves string pointers, hence
    // the extra dereference.
    core_sort(names, 7, sizeof(const char *), [](const void *a, const void *b) {
        return string_compare_ci(*(const char *const *)a, *(const char *const *)b);
    });
    std::vector<std::string> got(names, names + 7);
    // Ärger sorts as "arger", after "apple" because r follows p, and zebra precedes Zoë because e
    // comes before o whatever the case.
    std::vector<std::string> want = {"apple", "\xC3\x84rger", "emile", "\xC3\x89mile", "Emily", "zebra", "Zo\xC3\xAB"};
    EXPECT_EQ(got, want);
}

TEST(StringCompareCi, MalformedUtf8StaysInsideTheText)
{
    // Each text has a multi-byte sequence cut short, either by the terminator or by an ordinary
    // letter, so a decoder that trusts the lead byte would skip too far.
    const char *texts[] = {"a\xE2", "a\xE2\x82", "a\xF0\x9F\x98", "\xC3", "\xC3z", "\xE2\x82z", "a\xE2\x82z"};
    for (const char *x : texts) {
        for (const char *y : texts) {
            exact_text_t a(x), b(y);
            int r = string_compare_ci(a.text, b.text);
            // Swapping the arguments must flip the sign for all 49 pairs. A sort depends on this,
            // even for malformed text.
            EXPECT_EQ(r, -string_compare_ci(b.text, a.text));
            if (strcmp(x, y) == 0) {
                EXPECT_EQ(r, 0);
            }
        }
    }
    // A cut sequence is one character, not the start of the next letter.
    EXPECT_NE(string_compare_ci("\xE2\x82z", "z"), 0);
}

TEST(StringLowerUtf8, LowerCasesAsciiAndTwoByteLetters)
{
    struct row_t {
        const char *text;
        const char *expected;
    };
    // Which code points are capitals changes along the range: U+0100 is an even capital with its
    // small letter one above, but U+0139 and U+0179 are odd ones. Ÿ maps out of its block to
    // U+00FF, and × sits among the capitals without having a case.
    const row_t rows[] = {
        {"HeLLo 42!", "hello 42!"},
        {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"}, // ÀÉÎ -> àéî
        {"\xC5\xB8", "\xC3\xBF"},                                  // Ÿ -> ÿ
        {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},                  // Ā ā -> ā ā
        {"\xC4\xB9\xC4\xBA", "\xC4\xBA\xC4\xBA"},                  // Ĺ ĺ -> ĺ ĺ
        {"\xC5\x8A\xC5\xB9", "\xC5\x8B\xC5\xBA"},                  // Ŋ Ź -> ŋ ź
        {"\xC4\xB0\xC3\x9F\xC3\x97", "\xC4\xB0\xC3\x9F\xC3\x97"},  // İ ß × stay
        {"\xE2\x82\xAC" "A", "\xE2\x82\xAC" "a"},                  // three-byte copied
        {"\xC3" "A", "\xC3" "a"},                                  // lead without continuation
        {"", ""},
    };
    for (const row_t &row : rows) {
        char buf[32];
        // The fill keeps a missing terminator from going unnoticed behind leftover zero bytes.
        memset(buf, 'x', sizeof buf);
        size_t n = string_lower_utf8(buf, row.text, sizeof buf);
        EXPECT_STREQ(buf, row.expected) << row.text;
        EXPECT_EQ(n, strlen(row.expected));
    }
}

TEST(StringLowerUtf8, StopsWhereTheCharacterAndTerminatorNoLongerFit)
{
    char buf[8];
    // The first É takes 2 bytes. A second would need 2 more plus the terminator, 5 in all, so it
    // is dropped whole and only the 2 written bytes are reported.
    EXPECT_EQ(string_lower_utf8(buf, "\xC3\x89\xC3\x89", 4), 2u);
    EXPECT_STREQ(buf, "\xC3\xA9");
    EXPECT_EQ(string_lower_utf8(buf, "ABCD", 3), 2u);
    EXPECT_STREQ(buf, "ab");
    // Byte-wise copying may end inside a longer sequence.
    EXPECT_EQ(string_lower_utf8(buf, "a\xE2\x82\xAC", 3), 2u);
    EXPECT_STREQ(buf, "a\xE2");

    strcpy(buf, "keep");
    EXPECT_EQ(string_lower_utf8(buf, nullptr, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(string_lower_utf8(nullptr, "A", 4), 0u);
    strcpy(buf, "keep");
    // Size 0 writes nothing, unlike a null source with a real size, which empties the buffer.
    EXPECT_EQ(string_lower_utf8(buf, "A", 0), 0u);
    EXPECT_STREQ(buf, "keep");

    // The lead byte is the last one before the terminator, so looking for its continuation must
    // stop there; the byte is then copied unchanged.
    exact_text_t cut("A\xC3");
    EXPECT_EQ(string_lower_utf8(buf, cut.text, sizeof buf), 2u);
    EXPECT_STREQ(buf, "a\xC3");
}

TEST(StringSlugAscii, FoldsLettersAndJoinsWithSingleUnderscores)
{
    struct row_t {
        const char *text;
        const char *expected;
    };
    // A run of separators becomes one underscore, and only between two kept characters, so none
    // appears at the start or end. Accented letters fold to a single ASCII letter, which is why
    // "Œ" gives o and "ß" gives one s.
    const row_t rows[] = {
        {"My World!", "my_world"},
        {"\xC3\x87" "a va?", "ca_va"},                      // Ça va?
        {"!!!", ""},
        {"  --Hello--  ", "hello"},
        {"a  ,.;  b", "a_b"},
        {"\xC5\x92uvre No 9", "ouvre_no_9"},                // Œ -> o
        {"Stra\xC3\x9F" "e", "strase"},                     // ß -> s
        {"\xC3\xBF\xC3\x9E", "yt"},                         // ÿ Þ
        {"a\xC3\x97" "b", "a_b"},                           // × is a separator
        {"\xC2\xA9 2024", "2024"},                          // U+00A9 is a separator
        {"\xE6\x97\xA5\xE6\x9C\xAC test", "test"},          // CJK is a separator
        {"a\xC3 b", "a_b"},                                 // lead without continuation
        {"a\xE2\x82" "b", "a_b"},                           // cut three-byte sequence
        {"\xC3\x89" "\xC3\xA9", "ee"},
        {"", ""},
    };
    for (const row_t &row : rows) {
        char buf[32];
        memset(buf, 'x', sizeof buf);
        size_t n = string_slug_ascii(buf, row.text, sizeof buf);
        EXPECT_STREQ(buf, row.expected) << row.text;
        EXPECT_EQ(n, strlen(row.expected)) << row.text;
    }
}

TEST(StringSlugAscii, EndsWhenCharacterUnderscoreAndTerminatorDoNotFit)
{
    char buf[8];
    EXPECT_EQ(string_slug_ascii(buf, "abc", 4), 3u);
    EXPECT_STREQ(buf, "abc");
    // The result is the written length, 3, not the 4 characters wanted, so truncation cannot be
    // detected from it as with string_copy.
    EXPECT_EQ(string_slug_ascii(buf, "abcd", 4), 3u);
    EXPECT_STREQ(buf, "abc");
    // "_d" would need two more bytes plus the terminator.
    EXPECT_EQ(string_slug_ascii(buf, "abc d", 5), 3u);
    EXPECT_STREQ(buf, "abc");
    // One byte more makes the difference: "abc_d" needs 5 characters and the terminator. The
    // underscore is written only together with the character after it, so a cut slug does not end
    // in one.
    EXPECT_EQ(string_slug_ascii(buf, "abc d", 6), 5u);
    EXPECT_STREQ(buf, "abc_d");
    // A size of 1 holds just the terminator, giving an empty slug.
    EXPECT_EQ(string_slug_ascii(buf, "abc", 1), 0u);
    EXPECT_STREQ(buf, "");

    strcpy(buf, "keep");
    EXPECT_EQ(string_slug_ascii(buf, nullptr, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(string_slug_ascii(nullptr, "abc", 8), 0u);

    // The cut four-byte sequence acts as a separator at the end of the text, so it adds nothing,
    // and reading must stop at the terminator.
    exact_text_t cut("ab\xF0\x9F");
    EXPECT_EQ(string_slug_ascii(buf, cut.text, sizeof buf), 2u);
    EXPECT_STREQ(buf, "ab");
}

TEST(Strings, HexValueOfEitherCaseAndNothingElse)
{
    // The refused characters include the direct neighbours of the accepted ranges: '/' and ':'
    // around the digits, '@' and '`' just before the letters, 'G' and 'g' just after F and f. The
    // byte 0xC3 is negative where char is signed, so it must not be used as a raw index.
    struct {
        char c;
        int value;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1}, {'G', -1},
                 {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {(char)0xC3, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(string_hex_value(c.c), c.value) << (int)(unsigned char)c.c;
}
