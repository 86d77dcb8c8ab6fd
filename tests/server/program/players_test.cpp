// Player records over real players folders: loading rules, joins, renames
// with their history, name ownership, position saves and kept unknown keys.
#include "server/program/players.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "engine/ids.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

const char *kU1 = "00000000-0000-1000-8000-000000000001";
const char *kU2 = "00000000-0000-1000-8000-000000000002";
const char *kC1 = "10000000-0000-4000-8000-000000000001";
const char *kC2 = "10000000-0000-4000-8000-000000000002";

std::string record(const char *uuid, const char *client, const std::string &rest)
{
    return std::string("{\"uuid\": \"") + uuid + "\", \"client_uuid\": \"" + client + "\"" + rest + "}";
}

void parse(const char *text, uint8_t out[16])
{
    uuid_t id;
    ASSERT_TRUE(uuid_parse(text, &id));
    memcpy(out, id.bytes, 16);
}

class PlayerRecords : public testing::Test {
protected:
    temp_dir_t world;
    void TearDown() override { players_shutdown(); }
    std::string file_of(const uint8_t uuid[16])
    {
        uuid_t id;
        memcpy(id.bytes, uuid, 16);
        char text[37];
        uuid_format(&id, text);
        return test_read_file(world.file(std::string("players/") + text + ".json"));
    }
};

struct load_case_t {
    const char *what;
    std::string first;
    std::string second; // empty: none
    size_t loaded;
    const char *log;
    bool has_position;
    uint16_t dimension;
    const char *mode;
};

TEST_F(PlayerRecords, LoadingTable)
{
    const load_case_t cases[] = {
        {"no mode", record(kU1, kC1, ", \"name\": \"A\""), "", 1, "Loaded 1 player record(s)", false, 0, "DEFAULT"},
        {"position without dimension", record(kU1, kC1, ", \"name\": \"A\", \"position\": [1, 2, 3]"), "", 1, nullptr,
         true, 0, "DEFAULT"},
        {"dimension without position", record(kU1, kC1, ", \"name\": \"A\", \"dimension\": 2"), "", 1, nullptr, false, 0,
         "DEFAULT"},
        {"two-element position", record(kU1, kC1, ", \"name\": \"A\", \"position\": [1, 2], \"dimension\": 2"), "", 1,
         nullptr, false, 0, "DEFAULT"},
        {"position outside the world", record(kU1, kC1, ", \"name\": \"A\", \"position\": [1e300, 2, 3]"), "", 1,
         nullptr, false, 0, "DEFAULT"},
        {"position and dimension", record(kU1, kC1, ", \"name\": \"A\", \"mode\": \"GODMODE\", \"position\": [1, 2, 3], "
                                                    "\"dimension\": 1"),
         "", 1, nullptr, true, 1, "GODMODE"},
        {"missing name", record(kU1, kC1, ""), "", 0, "skipped: missing uuid/client_uuid/name", false, 0, nullptr},
        {"bad uuid", record("not-a-uuid", kC1, ", \"name\": \"A\""), "", 0, "skipped: missing uuid/client_uuid/name",
         false, 0, nullptr},
        {"same client twice", record(kU1, kC1, ", \"name\": \"A\""), record(kU2, kC1, ", \"name\": \"B\""), 1,
         "skipped: its uuid or client_uuid is already loaded", false, 0, "DEFAULT"},
    };
    for (const load_case_t &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir_t dir;
        dir.write(std::string("players/") + kU1 + ".json", c.first);
        if (!c.second.empty())
            dir.write(std::string("players/") + kU2 + ".json", c.second);
        std::string log = log_during([&] { ASSERT_TRUE(players_init(dir.path().c_str())); });
        EXPECT_EQ(players_count(), c.loaded);
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        uint8_t u1[16];
        parse(kU1, u1);
        player_record_t r{};
        if (c.mode) {
            ASSERT_TRUE(players_record_get(u1, &r));
            EXPECT_EQ(r.has_position, c.has_position);
            EXPECT_EQ(r.dimension, c.dimension);
            EXPECT_STREQ(r.mode, c.mode);
        }
        players_shutdown();
    }
}

TEST_F(PlayerRecords, EmptyFolderLoadsNothing)
{
    std::string log = log_during([&] { ASSERT_TRUE(players_init(world.path().c_str())); });
    EXPECT_NE(log.find("Loaded 0 player record(s)"), std::string::npos);
    EXPECT_FALSE(players_init(world.path().c_str())) << "a second start is refused";
}

TEST_F(PlayerRecords, CapKeepsTheFirstRecordsInByteOrder)
{
    // Names written in reverse, so directory order is unlikely to be byte order.
    for (int i = PLAYERS_LOAD_MAX; i >= 0; i--) {
        char u[37], c[37];
        snprintf(u, sizeof u, "00000000-0000-1000-8000-%012d", i);
        snprintf(c, sizeof c, "10000000-0000-4000-8000-%012d", i);
        world.write(std::string("players/") + u + ".json", record(u, c, ", \"name\": \"p" + std::to_string(i) + "\""));
    }
    std::string log = log_during([&] { ASSERT_TRUE(players_init(world.path().c_str())); });
    EXPECT_NE(log.find("More than 4096 player records: the rest are not loaded"), std::string::npos);
    EXPECT_EQ(players_count(), (size_t)PLAYERS_LOAD_MAX);
    uint8_t out[16];
    EXPECT_TRUE(players_uuid_by_name("p0", out));
    EXPECT_TRUE(players_uuid_by_name("p4095", out));
    EXPECT_FALSE(players_uuid_by_name("p4096", out));
}

TEST_F(PlayerRecords, JoinUnderANewNameRenamesAndCounts)
{
    ASSERT_TRUE(players_init(world.path().c_str()));
    uint8_t client[16], uuid[16], again[16];
    parse(kC1, client);
    ASSERT_TRUE(players_resolve(client, "A", uuid));
    ASSERT_TRUE(players_resolve(client, "B", again));
    EXPECT_EQ(memcmp(uuid, again, 16), 0);
    player_record_t r;
    ASSERT_TRUE(players_record_get(uuid, &r));
    EXPECT_STREQ(r.name, "B");
    EXPECT_EQ(r.connections, 2u);
    std::string text = file_of(uuid);
    EXPECT_NE(text.find("\"last_names\": [\n    \"A\"\n  ]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"connections\": 2"), std::string::npos);
}

TEST_F(PlayerRecords, NameHistoryKeepsEachNameOnceInLeavingOrder)
{
    ASSERT_TRUE(players_init(world.path().c_str()));
    uint8_t client[16], uuid[16];
    parse(kC1, client);
    const char *steps[] = {"A", "B", "A", "B"};
    const char *expected[] = {nullptr, "[\"A\"]", "[\"A\",\"B\"]", "[\"B\",\"A\"]"};
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(players_resolve(client, steps[i], uuid));
        if (!expected[i])
            continue;
        std::string text = file_of(uuid), compact;
        size_t at = text.find("\"last_names\"");
        for (size_t j = text.find('[', at); j < text.size() && text[j - 1] != ']'; j++)
            if (!isspace((unsigned char)text[j]))
                compact += text[j];
        EXPECT_EQ(compact, expected[i]) << "after " << steps[i];
    }
}

TEST_F(PlayerRecords, NamesBelongToTheirFirstRecord)
{
    ASSERT_TRUE(players_init(world.path().c_str()));
    uint8_t c1[16], c2[16], u1[16], u2[16], out[16];
    parse(kC1, c1);
    parse(kC2, c2);
    ASSERT_TRUE(players_resolve(c1, "Op", u1));
    EXPECT_EQ(players_resolve_status(c2, "Op", u2), PLAYERS_RESOLVE_NAME_TAKEN);
    EXPECT_EQ(players_count(), 1u) << "no record for a refused claim";
    ASSERT_TRUE(players_resolve(c1, "Other", u1));
    EXPECT_EQ(players_resolve_status(c2, "Op", u2), PLAYERS_RESOLVE_NAME_TAKEN) << "an earlier name stays owned";
    ASSERT_TRUE(players_resolve(c2, "Second", u2));
    EXPECT_FALSE(players_rename(u2, "Other"));
    ASSERT_TRUE(players_name_owner("Op", out));
    EXPECT_EQ(memcmp(out, u1, 16), 0);
    EXPECT_TRUE(players_rename(u2, "Third"));
    EXPECT_FALSE(players_rename(u2, "Fourth")) << "too soon after the last rename";
}

// What a name becomes before any check: what prints stays, byte for byte.
TEST(PlayerNames, CleaningDropsWhatDoesNotShowAndKeepsWhatDoes)
{
    struct {
        const char *raw, *clean;
    } cases[] = {
        {"ro\x01ot", "root"},
        {"root\x7f", "root"},
        {"\x1b[31mroot", "[31mroot"},
        {"  root  ", "root"},
        {"ro ot", "ro ot"},
        {"ro\xc2\x85ot", "root"},          // C1 next line
        {"ro\xe2\x80\x8bot", "root"},      // zero-width space
        {"\xe2\x80\xaetoor", "toor"},      // right-to-left override
        {"\xef\xbb\xbfroot\xe2\x81\xa0", "root"}, // byte-order mark, word joiner
        {"ro\xc2\xadot", "root"},          // soft hyphen
        {"J\xc3\xbcrgen \xe6\x9d\xb1", "J\xc3\xbcrgen \xe6\x9d\xb1"},
        {"r\xffoot", "r\xffoot"},          // not UTF-8, but no disguise
        {"\x01 \x02", ""},
    };
    for (const auto &c : cases) {
        char name[64];
        snprintf(name, sizeof name, "%s", c.raw);
        players_name_clean(name);
        EXPECT_EQ(std::string(name), c.clean) << testing::PrintToString(std::string(c.raw));
    }
}

TEST_F(PlayerRecords, PositionSavesRefuseNonFiniteAndOutOfWorld)
{
    ASSERT_TRUE(players_init(world.path().c_str()));
    uint8_t client[16], uuid[16];
    parse(kC1, client);
    ASSERT_TRUE(players_resolve(client, "A", uuid));
    ASSERT_TRUE(players_position_save(uuid, 1.5, 2, 3, 1));
    const double bad[][3] = {{NAN, 0, 0}, {0, INFINITY, 0}, {0, 0, -INFINITY}, {4e6, 0, 0}, {0, -2e6, 0}};
    for (const auto &p : bad)
        EXPECT_FALSE(players_position_save(uuid, p[0], p[1], p[2], 0)) << p[0] << " " << p[1] << " " << p[2];
    player_record_t r;
    ASSERT_TRUE(players_record_get(uuid, &r));
    EXPECT_TRUE(r.has_position);
    EXPECT_EQ(r.position[0], 1.5);
    EXPECT_EQ(r.dimension, 1);
}

TEST_F(PlayerRecords, UnknownKeysSurviveLaterWrites)
{
    world.write(std::string("players/") + kU1 + ".json",
                record(kU1, kC1, ", \"name\": \"A\", \"pet\": {\"kind\": \"cat\"}, \"mode\": \"DEFAULT\", \"mode\": \"X\""));
    ASSERT_TRUE(players_init(world.path().c_str()));
    uint8_t client[16], uuid[16];
    parse(kC1, client);
    ASSERT_TRUE(players_resolve(client, "B", uuid));
    ASSERT_TRUE(players_mode_set(uuid, "GODMODE"));
    ASSERT_TRUE(players_position_save(uuid, 1, 2, 3, 0));
    ASSERT_TRUE(players_flush());
    std::string text = file_of(uuid);
    EXPECT_NE(text.find("\"kind\": \"cat\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"mode\""), text.rfind("\"mode\"")) << "a set key drops later duplicates";
    EXPECT_NE(text.find("\"position\""), std::string::npos);
    players_shutdown();
    ASSERT_TRUE(players_init(world.path().c_str()));
    player_record_t r;
    ASSERT_TRUE(players_record_get(uuid, &r));
    EXPECT_STREQ(r.mode, "GODMODE");
    EXPECT_TRUE(r.has_position);
}

TEST_F(PlayerRecords, LastNamesAreBounded)
{
    ASSERT_TRUE(players_init(world.path().c_str()));
    uint8_t client[16], uuid[16];
    parse(kC1, client);
    for (int i = 0; i < PLAYERS_LAST_NAMES_MAX + 8; i++)
        ASSERT_TRUE(players_resolve(client, ("n" + std::to_string(i)).c_str(), uuid));
    std::string text = file_of(uuid);
    size_t begin = text.find('[', text.find("\"last_names\""));
    size_t end = text.find(']', begin);
    std::string names = text.substr(begin, end - begin);
    EXPECT_EQ(count_of(names, "\"n"), (size_t)PLAYERS_LAST_NAMES_MAX);
    EXPECT_EQ(names.find("\"n0\""), std::string::npos) << "the oldest go first";
    EXPECT_NE(names.find("\"n38\""), std::string::npos);
}

TEST_F(PlayerRecords, LinksAreNeitherReadNorWrittenThrough)
{
    temp_dir_t outside;
    outside.write("record.json", record(kU2, kC2, ", \"name\": \"Linked\""));
    outside.write("target.txt", "keep");
    world.write("players/.keep", "");
    ASSERT_EQ(symlink(outside.file("record.json").c_str(), world.file(std::string("players/") + kU2 + ".json").c_str()),
              0);
    ASSERT_TRUE(players_init(world.path().c_str()));
    EXPECT_EQ(players_count(), 0u);
    uint8_t client[16], uuid[16];
    parse(kC1, client);
    ASSERT_TRUE(players_resolve(client, "A", uuid));
    uuid_t id;
    memcpy(id.bytes, uuid, 16);
    char text[37];
    uuid_format(&id, text);
    std::string tmp = world.file(std::string("players/") + text + ".json.tmp");
    ASSERT_EQ(symlink(outside.file("target.txt").c_str(), tmp.c_str()), 0);
    ASSERT_TRUE(players_position_save(uuid, 1, 2, 3, 0));
    ASSERT_TRUE(players_flush());
    EXPECT_EQ(test_read_file(outside.file("target.txt")), "keep");
    EXPECT_NE(file_of(uuid).find("\"position\""), std::string::npos);
}

} // namespace
