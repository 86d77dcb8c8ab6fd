// Tags: member expansion with references, the depth limit, cycles, membership
// and reverse lookup, read from tag files of a real asset folder.
#include "content/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_INFO, LOG_ENV_WITH_EVENTS));

// SetUp writes the tag files below, then loads them into a new assets instance, so a test sees
// tags that no earlier test has touched.
class Tags : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(api = assets_init(), nullptr);
        tag("blocks", "base:ores", {"base:coal_ore"});
        // Expansion gives base:stone, then base:coal_ore through the reference. The second
        // base:stone is a duplicate, and the number 7, the bare "#", "#nocolon" and "#base:" add
        // nothing.
        tag("blocks", "base:stone_like", {"base:stone", "#base:ores", "base:stone", "7", "#", "#nocolon", "#base:"});
        tag("blocks", "base:ping", {"base:a", "#base:pong"});
        tag("blocks", "base:pong", {"base:b", "#base:ping"});
        // chain0 -> chain1 -> ... -> chain8, each listing m<i>.
        for (int i = 0; i <= 8; i++) {
            std::vector<std::string> values = {"base:m" + std::to_string(i)};
            if (i < 8) values.push_back("#base:chain" + std::to_string(i + 1));
            tag("blocks", "base:chain" + std::to_string(i), values);
        }
        tag("blocks", "base:flammable/wood", {"base:oak", "base:birch"});
        tag("blocks", "mod:fuel", {"#base:flammable/wood", "mod:coal"});
        tag("items", "base:wooden", {"base:oak"});
        // Both files are valid JSON of the wrong shape: "values" as a string, and an array where
        // the root object belongs. The load still succeeds, and their tags read as empty.
        dir.write("base/tags/blocks/odd.json", R"({"values": "base:oak"})");
        dir.write("base/tags/blocks/array_root.json", R"(["base:oak"])");
        ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
    }
    void TearDown() override { assets_shutdown(api); }

    void tag(const std::string &domain, const std::string &id, const std::vector<std::string> &values)
    {
        size_t colon = id.find(':');
        std::string text = R"({"ignored": 1, "values": [)";
        for (size_t i = 0; i < values.size(); i++) {
            if (i) text += ", ";
            // The value "7" goes out without quotes, so the file holds a JSON number among the
            // strings.
            text += values[i] == "7" ? "7" : "\"" + values[i] + "\"";
        }
        // "base:flammable/wood" in "blocks" becomes base/tags/blocks/flammable/wood.json: the
        // namespace is the top folder, and slashes in the name become subfolders.
        dir.write(id.substr(0, colon) + "/tags/" + domain + "/" + id.substr(colon + 1) + ".json", text + "]}");
    }

    static std::vector<std::string> members(const char *domain, const char *tag_id, uint32_t capacity = 64)
    {
        std::vector<const char *> out(capacity);
        uint32_t n = tags_members_get(domain, tag_id, out.data(), capacity);
        // The lookup returns how many entries it wrote, so the unused null slots after them must
        // be cut off before strings are built.
        return std::vector<std::string>(out.begin(), out.begin() + n);
    }

    assets_api_t *api = nullptr;
    temp_dir_t dir;
};

TEST_F(Tags, ReferencesExpandInPlaceAndMembersAreListedOnce)
{
    EXPECT_EQ(members("blocks", "base:stone_like"), (std::vector<std::string>{"base:stone", "base:coal_ore"}));
    const char *out[4];
    ASSERT_EQ(tags_members_get("blocks", "base:stone_like", out, 4), 2u);
    // EXPECT_EQ on two char pointers compares addresses, not text, which is what proves the
    // interning.
    EXPECT_EQ(out[0], intern_get("base:stone")) << "members are interned";
}

TEST_F(Tags, MutualReferencesTerminate)
{
    EXPECT_EQ(members("blocks", "base:ping"), (std::vector<std::string>{"base:a", "base:b"}));
    EXPECT_TRUE(tags_member_has("blocks", "base:pong", "base:a"));
    EXPECT_FALSE(tags_member_has("blocks", "base:pong", "base:zzz"));
}

TEST_F(Tags, ReferencesAreFollowedSevenLevelsDeep)
{
    std::vector<std::string> expected;
    // The asked tag counts as level zero: seven references lead from chain0 to chain7, so m0 to m7
    // are members and m8 lies one step too far.
    for (int i = 0; i < 8; i++) expected.push_back("base:m" + std::to_string(i));
    EXPECT_EQ(members("blocks", "base:chain0"), expected);
    EXPECT_TRUE(tags_member_has("blocks", "base:chain0", "base:m7"));
    EXPECT_FALSE(tags_member_has("blocks", "base:chain0", "base:m8"));
    // Counted from chain1, chain8 is seven references away. This shows that m8 was loaded and that
    // the limit runs from the asked tag.
    EXPECT_TRUE(tags_member_has("blocks", "base:chain1", "base:m8"));
}

TEST_F(Tags, CapacityLimitsTheOutput)
{
    EXPECT_EQ(members("blocks", "base:chain0", 1), std::vector<std::string>{"base:m0"});
    EXPECT_TRUE(members("blocks", "base:chain0", 0).empty());
}

TEST_F(Tags, MissingMalformedAndForeignTagsAreEmpty)
{
    for (const char *id : {"base:nothing", "base:odd", "base:array_root", "nocolon", "base:", ":x"})
        EXPECT_TRUE(members("blocks", id).empty()) << id;
    EXPECT_TRUE(members("items", "base:stone_like").empty()) << "domains do not mix";
    EXPECT_EQ(members("items", "base:wooden"), std::vector<std::string>{"base:oak"});
    // The id has 205 characters, more than the 127 an asset key may hold, and must give an empty
    // result.
    std::string long_id = "base:" + std::string(200, 'x');
    EXPECT_TRUE(members("blocks", long_id.c_str()).empty());
    EXPECT_FALSE(tags_member_has("blocks", nullptr, "base:oak"));
    EXPECT_EQ(tags_members_get(nullptr, "base:ores", nullptr, 4), 0u);
}

TEST_F(Tags, ReverseLookupFindsEveryTagHoldingTheId)
{
    std::vector<const char *> out(8);
    uint32_t n = tags_of_member("blocks", "base:oak", out.data(), 8);
    std::vector<std::string> found(out.begin(), out.begin() + n);
    // mod:fuel holds base:oak through its reference to base:flammable/wood, so the reverse lookup
    // works on expanded members.
    EXPECT_EQ(found, (std::vector<std::string>{"base:flammable/wood", "mod:fuel"}));
    EXPECT_EQ(out[0], intern_get("base:flammable/wood"));
    // With room for one, the result is the number written, not the two tags that match.
    EXPECT_EQ(tags_of_member("blocks", "base:oak", out.data(), 1), 1u);
    EXPECT_EQ(tags_of_member("items", "base:oak", out.data(), 8), 1u);
    EXPECT_STREQ(out[0], "base:wooden");
    EXPECT_EQ(tags_of_member("blocks", "base:unknown", out.data(), 8), 0u);
}

} // namespace
