/*
 * Tests a table that keeps one copy of each distinct text and hands out its pointer, so equal
 * texts can be compared by address. The tests check that this pointer stays the same through later
 * additions, a repeated init and calls from several threads. The table must be initialised first;
 * outside init and shutdown a lookup returns null and logs an error.
 */
#include "engine/intern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/logger.h"
#include "tests/support/log_capture.h"

class Intern : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(intern_init()); }
    void TearDown() override { intern_shutdown(); }
};

TEST_F(Intern, SameTextGivesSamePointerDistinctFromArgument)
{
    // A local array rather than a literal, so it has an address of its own and can be changed
    // below.
    char text[] = "base:stone";
    const char *a = intern_get(text);
    const char *b = intern_get("base:stone");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, text);
    EXPECT_STREQ(a, "base:stone");
    // The copy does not follow later changes of the argument.
    text[0] = 'X';
    EXPECT_STREQ(a, "base:stone");
    EXPECT_NE(intern_get("base:stones"), a);
}

TEST_F(Intern, PrefixInternsToTheWholeTextsPointer)
{
    const char *stone = intern_get("base:stone");
    // The first 10 characters are "base:stone". The result has to be a terminated copy, as the
    // argument carries on with "_slab".
    const char *prefix = intern_get_n("base:stone_slab", 10);
    EXPECT_EQ(prefix, stone);
    EXPECT_STREQ(prefix, "base:stone");
    EXPECT_EQ(intern_get_n("base:stone_slab", 0), intern_get(""));
}

TEST_F(Intern, CountPastTheTerminatorStopsAtIt)
{
    // The count is only an upper limit. Reading all 1000 characters would run far past the four
    // bytes of the literal.
    const char *abc = intern_get_n("abc", 1000);
    EXPECT_EQ(abc, intern_get("abc"));
    EXPECT_EQ(strlen(abc), 3u);
}

TEST_F(Intern, EmptyStringIsOneStableCopy)
{
    const char *a = intern_get("");
    // A count of 0 means the empty text, not a failure, so it gives a real pointer, while a null
    // text gives null.
    const char *b = intern_get_n("xyz", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], '\0');
}

TEST_F(Intern, NullTextGivesNull)
{
    EXPECT_EQ(intern_get(nullptr), nullptr);
    EXPECT_EQ(intern_get_n(nullptr, 5), nullptr);
}

TEST_F(Intern, SecondInitKeepsTheStrings)
{
    const char *a = intern_get("base:dirt");
    EXPECT_TRUE(intern_init());
    EXPECT_EQ(intern_get("base:dirt"), a);
}

TEST_F(Intern, ManyStringsKeepTheirPointersAsTheTableGrows)
{
    std::vector<const char *> first;
    for (int i = 0; i < 20000; i++)
        first.push_back(intern_get(("ns:item_" + std::to_string(i)).c_str()));
    // The second pass starts only after all 20000 insertions, so early pointers are checked
    // against the fully grown table. The temporary strings are long gone by then, which the text
    // comparison would reveal if they had not been copied.
    for (int i = 0; i < 20000; i++) {
        ASSERT_EQ(intern_get(("ns:item_" + std::to_string(i)).c_str()), first[i]);
        ASSERT_EQ(std::string(first[i]), "ns:item_" + std::to_string(i));
    }
}

TEST_F(Intern, ThreadsInterningTheSameTextsGetTheSamePointers)
{
    const int threads = 4, names = 2003; // prime, so every stride below is a permutation
    // Sized in advance, with one row per thread, so the threads share nothing here but the table
    // under test.
    std::vector<std::vector<const char *>> seen(threads, std::vector<const char *>(names));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([t, &seen] {
            // Each thread walks the names in a different order.
            for (int k = 0; k < names; k++) {
                // The strides are 1, 3, 5 and 7. For t = 1 and k = 700 this gives 2100 % 2003 =
                // 97.
                int i = (k * (2 * t + 1)) % names;
                seen[t][i] = intern_get(("tag:" + std::to_string(i)).c_str());
            }
        });
    for (auto &w : workers)
        w.join();
    for (int i = 0; i < names; i++) {
        ASSERT_NE(seen[0][i], nullptr);
        for (int t = 1; t < threads; t++)
            ASSERT_EQ(seen[t][i], seen[0][i]);
    }
}

TEST(InternLifecycle, LookupOutsideInitFailsWithError)
{
    // Makes sure the table is down whatever ran before, then the held log lines are dropped so
    // that only this test's errors are searched.
    intern_shutdown();
    log_held_lines();

    EXPECT_EQ(intern_get("base:stone"), nullptr);
    ASSERT_TRUE(intern_init());
    EXPECT_NE(intern_get("base:stone"), nullptr);
    intern_shutdown();
    EXPECT_EQ(intern_get_n("base:stone", 4), nullptr);

    std::string held = log_held_lines();
    size_t first = held.find("[E][Intern] intern_get called before intern_init");
    ASSERT_NE(first, std::string::npos);
    // Searching from just past the first match demands a second one. It comes from intern_get_n,
    // whose error also names intern_get.
    EXPECT_NE(held.find("[E][Intern] intern_get called before intern_init", first + 1), std::string::npos);
}
