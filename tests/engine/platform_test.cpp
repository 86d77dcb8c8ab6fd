/*
 * Exercises the platform layer: memory helpers, process memory figures, clocks, version texts,
 * locale lookup and stream printing. Strings from the create functions belong to the caller and go
 * back through mem_free. The locale tests set process-wide environment variables, so they must not
 * run beside threads that read the environment.
 */
#include "engine/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

TEST(Memory, CopyWithZeroLengthOrNullLeavesDestination)
{
    char dst[4] = "abc";
    mem_copy(dst, "xyz", 0);
    mem_copy(dst, nullptr, 3);
    mem_copy(nullptr, "xyz", 3);
    EXPECT_STREQ(dst, "abc");
    // Source and destination overlap: a plain forward byte copy would give "aaa", while a correct
    // move gives "aab".
    mem_move(dst + 1, dst, 2);
    EXPECT_STREQ(dst, "aab");
}

TEST(Memory, StatsAreZeroAndTrimSupported)
{
    mem_stats_t st;
    // Filling with 0xff first means the zeros below must have been written by the call.
    memset(&st, 0xff, sizeof(st));
    mem_stats_get(&st);
    EXPECT_EQ(st.tracked_bytes, 0u);
    EXPECT_EQ(st.counter4, 0u);
    EXPECT_TRUE(mem_heap_trim());
    mem_process_stats_t ps;
    mem_process_stats_get(&ps);
    EXPECT_GT(ps.working_set, 0u);
    EXPECT_GE(ps.peak_working_set, ps.working_set);
    EXPECT_EQ(ps.heap_total, 0u);
    EXPECT_GT(mem_usage_mb_get(), 0.0);
}

TEST(Clock, TimestampForms)
{
    // With neither date nor time the result is an empty string, not null, and it still has to be
    // freed.
    char *none = time_timestamp_create(false, false);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none, "");
    mem_free(none);
    char *both = time_timestamp_create(true, true);
    ASSERT_NE(both, nullptr);
    // Ten characters of date, one separator and eight of time make 19. Index 4 follows the year
    // and index 13 the hour.
    EXPECT_EQ(strlen(both), 19u);
    EXPECT_EQ(both[4], '-');
    EXPECT_EQ(both[13], ':');
    mem_free(both);
    char *t = time_timestamp_create(false, true);
    EXPECT_EQ(strlen(t), 8u);
    mem_free(t);
}

TEST(Clock, MonotonicAndWallClockAdvance)
{
    uint64_t a = time_monotonic_us_get();
    uint64_t b = time_monotonic_us_get();
    // Both reads may fall within the same microsecond, so equal values are allowed.
    EXPECT_GE(b, a);
    EXPECT_GT(time_unix_ms_get(), 1700000000000ull);
}

TEST(Version, TextsAndBanner)
{
    EXPECT_STREQ(version_string_get(), "0.9.3 (1888edf5)");
    // This compares pointers, not text: repeated calls must return the same string, which the
    // caller does not free.
    EXPECT_EQ(version_string_get(), version_string_get());
    char *banner = print_header_create();
    EXPECT_STREQ(banner, "* Maplorn Engine v0.9.3 (1888edf5)");
    mem_free(banner);
}

TEST(Locale, Normaliser)
{
    // A dash becomes an underscore, the second part is upper-cased, and a codeset, modifier or
    // third part is cut off, so sr-Latn-RS gives sr_LATN. The capacity counts the terminator:
    // en_US needs 6.
    struct {
        const char *in;
        size_t cap;
        bool ok;
        const char *out;
    } cases[] = {
        {"en-US", 64, true, "en_US"},
        {"de_DE.UTF-8", 64, true, "de_DE"},
        {"de-DE_phoneb", 64, true, "de_DE"},
        {"sr-Latn-RS", 64, true, "sr_LATN"},
        {"pt_BR@euro", 64, true, "pt_BR"},
        {"C", 64, false, ""},
        {"POSIX", 64, false, ""},
        {"C.UTF-8", 64, false, ""},
        {"en_US", 5, false, ""},
        {"en_US", 6, true, "en_US"},
        {"", 64, false, ""},
    };
    for (const auto &c : cases) {
        // The old content shows that a refused name empties the buffer.
        char buf[64] = "junk";
        EXPECT_EQ(system_locale_normalise(c.in, buf, c.cap), c.ok) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(Locale, FromEnvironment)
{
    char buf[64];
    setenv("LC_ALL", "fr_CA.UTF-8", 1);
    EXPECT_TRUE(system_locale_get(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "fr_CA");
    setenv("LC_ALL", "C", 1);
    EXPECT_FALSE(system_locale_get(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "");
    unsetenv("LC_ALL");
}

// Reads back everything written to a temporary stream.
static std::string _stream_text(FILE *f)
{
    std::string text;
    // A stream must be repositioned between writing and reading; rewind does that and goes back to
    // the start.
    rewind(f);
    // An int, because EOF must stay distinct from every byte value.
    int c;
    while ((c = fgetc(f)) != EOF)
        text.push_back((char)c);
    return text;
}

TEST(Print, LinesGetANewlineTextDoesNotAndNullsAreIgnored)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    print_line(f, "one");
    print_text(f, "two");
    print_text(f, nullptr);
    print_text(nullptr, "lost");
    print_fline(f, "%s=%d", "three", 3);
    print_fline(f, nullptr);
    print_fline(nullptr, "%d", 4);
    print_line(nullptr, "lost");
    print_line(f, nullptr);
    EXPECT_EQ(_stream_text(f), "one\ntwothree=3\n");
    fclose(f);
}

TEST(Locale, FallsBackFromLcAllToLcMessagesToLang)
{
    // Keeps unset apart from empty, so the restore at the end does not define a variable that was
    // missing. The rows follow the order of values[] below, which is matched by index.
    struct saved_t {
        const char *name;
        std::string value;
        bool set;
    } saved[] = {{"LC_ALL", "", false}, {"LC_MESSAGES", "", false}, {"LANG", "", false}};
    for (auto &s : saved) {
        const char *v = getenv(s.name);
        s.set = v != nullptr;
        // The text is copied because later setenv calls may invalidate the pointer from getenv.
        s.value = v ? v : "";
    }
    // An empty variable counts as unset: the third row passes over two empty ones and takes LANG.
    struct {
        const char *lc_all, *lc_messages, *lang;
        bool ok;
        const char *out;
    } cases[] = {
        {"de_AT.UTF-8", "fr_FR", "it_IT", true, "de_AT"},
        {nullptr, "fr_FR.UTF-8", "it_IT", true, "fr_FR"},
        {"", "", "pt-br", true, "pt_BR"},
        {nullptr, nullptr, "POSIX", false, ""},
        {nullptr, nullptr, nullptr, false, ""},
    };
    for (const auto &c : cases) {
        const char *values[3] = {c.lc_all, c.lc_messages, c.lang};
        for (int i = 0; i < 3; i++) {
            if (values[i])
                setenv(saved[i].name, values[i], 1);
            else
                unsetenv(saved[i].name);
        }
        char buf[64] = "junk";
        EXPECT_EQ(system_locale_get(buf, sizeof(buf)), c.ok) << (c.lang ? c.lang : "(none)");
        EXPECT_STREQ(buf, c.out);
    }
    char small[1] = {'x'};
    EXPECT_FALSE(system_locale_get(small, 0));
    // With capacity 0 not even a terminator may be written.
    EXPECT_EQ(small[0], 'x');
    for (auto &s : saved) {
        if (s.set)
            setenv(s.name, s.value.c_str(), 1);
        else
            unsetenv(s.name);
    }
}
