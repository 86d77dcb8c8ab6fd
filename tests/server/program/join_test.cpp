// Join policy over a real players folder and the real configuration: password,
// name ownership, ban and white lists, spawn scatter and return, god mode,
// departures and pre-generation progress.
#include "server/program/join.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/commands.h"
#include "engine/config.h"
#include "engine/ids.h"
#include "engine/str.h"
#include "server/program/players.h"
#include "tests/content/registries_lua_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

// Registered while statics are initialised, so its set-up runs before the first test. GoogleTest
// owns the object and deletes it, and the pointer is kept only to give the call a place at
// namespace scope.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new content_lua::environment_t);

// The result is a std::string, so the text outlives the local buffer that it is formatted in.
std::string uuid_text(const uint8_t uuid[16])
{
    uuid_t id;
    memcpy(id.bytes, uuid, 16);
    // 36 characters of hyphenated UUID text plus the terminator.
    char text[37];
    return uuid_format(&id, text);
}

// Gives each test its own world folder, open player and join modules, and empty lists with no
// password. A test sets just the keys it is about and then joins numbered clients.
class Join : public testing::Test {
protected:
    temp_dir_t world;
    // The keys are registered once for the suite. SetUp then writes their values before each test,
    // because a value set by one test would otherwise carry over into the next.
    static void SetUpTestSuite()
    {
        config_meta_t none{};
        config_string_register("server.password", "", "", &none);
        config_json_register("server.whitelist", "[]", "", &none);
        config_json_register("server.banlist", "[]", "", &none);
        config_json_register("server.ops", "[]", "", &none);
    }
    void SetUp() override
    {
        config_string_set("server.password", "");
        config_json_set("server.whitelist", "[]");
        config_json_set("server.banlist", "[]");
        config_json_set("server.ops", "[]");
        // The player store opens before the join policy that relies on it, and TearDown closes the
        // two in the opposite order.
        ASSERT_TRUE(players_init(world.path().c_str()));
        ASSERT_TRUE(join_init(nullptr));
    }
    void TearDown() override
    {
        join_shutdown();
        players_shutdown();
    }
    // The same n gives the same identity again, which is how a test plays a returning client.
    // Different n never collide, as n is the last byte.
    static void client(uint8_t n, uint8_t out[16])
    {
        memset(out, 0, 16);
        out[0] = 0xc0;
        out[15] = n;
    }
    // Authentication gets the identity twice: c stays what the client presented, while p starts as
    // a copy and comes back holding the server's uuid for the player. The copy to the caller
    // happens whatever the status, so player means something only after an accepted join.
    uint8_t join(uint8_t n, const char *name, const char *password = "", uint8_t *player = nullptr,
                 join_spawn_t *spawn = nullptr)
    {
        uint8_t c[16], p[16];
        client(n, c);
        memcpy(p, c, 16);
        uint8_t status = join_client_authenticate(c, name, "127.0.0.1", password, p, spawn);
        if (player)
            memcpy(player, p, 16);
        return status;
    }
};

TEST_F(Join, PasswordIsCheckedFirstAndNoRecordIsMadeForARefusal)
{
    config_string_set("server.password", "s3cret");
    config_json_set("server.banlist", "[\"Mallory\"]");
    std::string log = log_during([&] {
        // One character short and one too long: a comparison that stopped at the shorter length
        // would let one of these through.
        EXPECT_EQ(join(1, "Ann", "s3cre"), JOIN_STATUS_WRONG_PASSWORD);
        EXPECT_EQ(join(1, "Ann", "s3cret!"), JOIN_STATUS_WRONG_PASSWORD);
        EXPECT_EQ(join(2, "Mallory", "s3cret"), JOIN_STATUS_BANNED);
    });
    EXPECT_NE(log.find("Player 'Ann' (127.0.0.1) sent a wrong password"), std::string::npos);
    // This prefix is part of all three passwords sent, so one search covers every attempt.
    EXPECT_EQ(log.find("s3cre"), std::string::npos) << "no password in the log";
    EXPECT_EQ(players_count(), 0u);
    EXPECT_EQ(join(1, "Ann", "s3cret"), JOIN_STATUS_ACCEPTED);
    EXPECT_EQ(players_count(), 1u);
}

TEST_F(Join, WhiteListAdmitsItsNameAndItsUuidOnly)
{
    uint8_t bob[16];
    EXPECT_EQ(join(2, "Bob", "", bob), JOIN_STATUS_ACCEPTED) << "an empty list admits everybody";
    // The 7 is not a string. It sits between two valid entries to show that it spoils neither of
    // them.
    std::string list = "[\"Ann\", 7, \"" + uuid_text(bob) + "\"]";
    config_json_set("server.whitelist", list.c_str());
    EXPECT_EQ(join(1, "Ann"), JOIN_STATUS_ACCEPTED);
    // Client 2 is Bob's identity coming back, so it resolves to Bob's server uuid although the
    // name Robert is on no list.
    EXPECT_EQ(join(2, "Robert"), JOIN_STATUS_ACCEPTED) << "listed by server uuid under any name";
    EXPECT_EQ(join(3, "Cid"), JOIN_STATUS_REJECTED);
    // The client uuid is not the server uuid.
    uint8_t c4[16];
    client(4, c4);
    list = "[\"" + uuid_text(c4) + "\"]";
    config_json_set("server.whitelist", list.c_str());
    EXPECT_EQ(join(4, "Dee"), JOIN_STATUS_REJECTED);
}

TEST_F(Join, NewPlayersScatterToOneColumnAndReturningPlayersComeBackExactly)
{
    uint8_t player[16];
    join_spawn_t first{}, second{};
    ASSERT_EQ(join(1, "Ann", "", player, &first), JOIN_STATUS_ACCEPTED);
    EXPECT_EQ(first.valid, 1);
    EXPECT_LE(std::fabs(first.x), 16.0);
    EXPECT_LE(std::fabs(first.z), 16.0);
    EXPECT_EQ(first.x, std::floor(first.x));
    // The column follows from the server uuid alone.
    uint64_t state = 0x14650fb0739d0383ull;
    // Repeats the derivation expected of the join code: xor in a byte, then multiply, with
    // unsigned wrap-around. Start value, multiplier and byte order must all agree with it, or the
    // two draws below differ.
    for (int i = 0; i < 16; i++) {
        state ^= player[i];
        state *= 0x100000001b3ull;
    }
    // Each draw advances state, so x has to be drawn before z.
    int32_t dx = rand_range_i32(&state, -16, 16);
    int32_t dz = rand_range_i32(&state, -16, 16);
    EXPECT_EQ(first.x, (double)dx);
    EXPECT_EQ(first.z, (double)dz);
    // No position has been saved yet, so the second join must arrive at the same column again.
    ASSERT_EQ(join(1, "Ann", "", nullptr, &second), JOIN_STATUS_ACCEPTED);
    EXPECT_EQ(second.x, first.x);
    EXPECT_EQ(second.z, first.z);

    // x lies outside the 16-block scatter, so it can only come from the record. All three values
    // are exact in binary, which allows comparison without a tolerance.
    ASSERT_TRUE(players_position_save(player, 100.25, 64.5, -7.75, 0));
    ASSERT_EQ(join(1, "Ann", "", nullptr, &second), JOIN_STATUS_ACCEPTED);
    EXPECT_EQ(second.x, 100.25);
    EXPECT_EQ(second.y, 64.5);
    EXPECT_EQ(second.z, -7.75);
    EXPECT_EQ(second.dimension, 0);
}

TEST_F(Join, OperatorNamesCannotBeClaimedAndGodModeFollowsTheOperators)
{
    config_json_set("server.ops", "[\"Op\"]");
    uint8_t op[16], eve[16];
    ASSERT_EQ(join(1, "Op", "", op), JOIN_STATUS_ACCEPTED);
    EXPECT_TRUE(join_client_godmode(op, "Op", true, false));
    join_spawn_t spawn{};
    // Joining again shows that the mode granted above was stored with the player and is handed
    // back at spawn.
    ASSERT_EQ(join(1, "Op", "", nullptr, &spawn), JOIN_STATUS_ACCEPTED);
    EXPECT_EQ(spawn.godmode, 1);

    std::string log = log_during([&] { EXPECT_EQ(join(2, "Op"), JOIN_STATUS_REJECTED); });
    EXPECT_NE(log.find("claimed a name that belongs to another player"), std::string::npos);
    EXPECT_EQ(players_count(), 1u);
    ASSERT_EQ(join(2, "Eve", "", eve), JOIN_STATUS_ACCEPTED);
    // Renaming is the other way to an operator's name and has to be refused like the join.
    EXPECT_FALSE(join_client_rename(eve, "Op"));
    log = log_during([&] { EXPECT_FALSE(join_client_godmode(eve, "Eve", true, false)); });
    EXPECT_NE(log.find("Non-op player 'Eve' (" + uuid_text(eve) + ") requested god mode on, denied"),
              std::string::npos)
        << log;
    EXPECT_FALSE(join_client_is_op(eve, "Op")) << "a name entry matches only the name's owner";

    config_json_set("server.ops", "[]");
    ASSERT_EQ(join(1, "Op", "", nullptr, &spawn), JOIN_STATUS_ACCEPTED);
    EXPECT_EQ(spawn.godmode, 0) << "the saved mode needs a current operator";
    EXPECT_FALSE(join_client_godmode(op, "Op", true, true));
}

// A UUID entry names its player by the server-side uuid only: the identity a
// client presents is its own choice, and Mal presents Ann's server uuid (every
// client hears it). Only the run's own grant may name a client identity, for
// the local launcher, and never when it is some record's server uuid.
TEST_F(Join, UuidOperatorEntriesMatchTheServerUuidAndOnlyTheGrantAClientIdentity)
{
    uint8_t ann[16], bob[16], mal[16], ann_client[16], bob_client[16];
    ASSERT_EQ(join(1, "Ann", "", ann), JOIN_STATUS_ACCEPTED);
    ASSERT_EQ(join(2, "Bob", "", bob), JOIN_STATUS_ACCEPTED);
    // mal goes in holding Ann's server uuid, the same bytes as the presented identity, and must
    // come back as a different uuid.
    memcpy(mal, ann, 16);
    ASSERT_EQ(join_client_authenticate(ann, "Mal", "127.0.0.1", "", mal, nullptr), JOIN_STATUS_ACCEPTED);
    ASSERT_NE(memcmp(mal, ann, 16), 0) << "a record of its own";
    client(1, ann_client);
    client(2, bob_client);
    ASSERT_NE(memcmp(ann, ann_client, 16), 0) << "the server names its players itself";
    uint8_t stranger[16];
    client(9, stranger);
    struct entry_case_t {
        std::string entry, grant;
        bool ann, bob, mal;
    };
    // Row two grants Ann's server uuid, which is also the identity Mal presents, yet only Ann
    // matches. Row four works because entry and grant both name Ann's client identity; in row five
    // they differ, so nobody matches. The stranger in the last row never joined.
    const entry_case_t cases[] = {
        {uuid_text(ann), "", true, false, false},
        {uuid_text(ann), uuid_text(ann), true, false, false},
        {uuid_text(ann_client), "", false, false, false},
        {uuid_text(ann_client), uuid_text(ann_client), true, false, false},
        {uuid_text(bob_client), uuid_text(ann_client), false, false, false},
        {uuid_text(stranger), uuid_text(stranger), false, false, false},
    };
    for (const entry_case_t &c : cases) {
        join_op_grant_set(c.grant.c_str());
        config_json_set("server.ops", ("[\"" + c.entry + "\"]").c_str());
        SCOPED_TRACE(c.entry + " / grant '" + c.grant + "'");
        EXPECT_EQ(join_client_is_op(ann, "Ann"), c.ann);
        EXPECT_EQ(join_client_is_op(bob, "Bob"), c.bob);
        EXPECT_EQ(join_client_is_op(mal, "Mal"), c.mal);
    }
    // SetUp does not reset the grant, so it is withdrawn here.
    join_op_grant_set(nullptr);
}

TEST_F(Join, DepartureSavesThePositionWhenTheReadFieldsArePresent)
{
    uint8_t player[16];
    ASSERT_EQ(join(1, "Ann", "", player), JOIN_STATUS_ACCEPTED);
    // uuid at 0, position at 128, 136 and 144, dimension at 152: 154 bytes.
    uint8_t event[160] = {};
    memcpy(event, player, 16);
    double xyz[3] = {5.5, 70, -3};
    // Three doubles fill bytes 128 to 151. memcpy is used because a byte array promises no
    // alignment for a double.
    memcpy(event + 128, xyz, sizeof(xyz));
    uint16_t dimension = 0;
    memcpy(event + 152, &dimension, 2);
    // One byte short: the dimension's second byte is cut off.
    join_client_disconnected(event, 153);
    player_record_t r;
    ASSERT_TRUE(players_record_get(player, &r));
    EXPECT_FALSE(r.has_position) << "short payload ignored";
    join_client_disconnected(event, 154);
    ASSERT_TRUE(players_record_get(player, &r));
    EXPECT_TRUE(r.has_position);
    EXPECT_EQ(r.position[0], 5.5);
    EXPECT_EQ(r.position[2], -3);
}

// fraction is compared only where reports is true; the other rows hold 0 as filler.
struct pregen_case_t {
    uint32_t done, total;
    bool reports;
    float fraction;
};

TEST(JoinPregen, ReportsAtTwentiethsOfTheTotal)
{
    // The rows fit a step of total / 20, rounded down but at least 1. For 125 the step is 6, so 12
    // reports while 7 and 13 do not; 125 is no multiple of 6 and reports because it is the end.
    // For 9 the step is 1, so each count reports. A total of 0 counts as complete.
    const pregen_case_t cases[] = {
        {0, 0, true, 1.0f},    {7, 125, false, 0},     {12, 125, true, 0.096f}, {125, 125, true, 1.0f},
        {1, 9, true, 1 / 9.f}, {5, 9, true, 5 / 9.f},  {13, 125, false, 0},     {20, 20, true, 1.0f},
    };
    for (const pregen_case_t &c : cases) {
        // Lies outside the range of a fraction, so a report that leaves it unwritten fails the
        // check below.
        float fraction = -1;
        EXPECT_EQ(join_pregen_reports(c.done, c.total, &fraction), c.reports) << c.done << "/" << c.total;
        if (c.reports) {
            EXPECT_NEAR(fraction, c.fraction, 1e-6) << c.done << "/" << c.total;
        }
    }
}

// Counts runs of the test command, and is set back to 0 before each case.
int g_op_runs = 0;

bool _op_command(const command_context_t *context, uint64_t count, const char *const *values, void *user)
{
    (void)context, (void)count, (void)values, (void)user;
    g_op_runs++;
    return true;
}

// Drops the reply, since the test judges by the run count alone.
void _reply(const command_context_t *context, command_status_t status, const char *text)
{
    (void)context, (void)status, (void)text;
}

TEST_F(Join, RemoteOperatorCommandsRunOnlyForTheNamesOwner)
{
    // The registry is shared by the whole process and may already be up; the test shuts it down
    // only if it started it.
    bool started = commands_get() == nullptr;
    if (started) {
        ASSERT_NE(commands_init(), nullptr);
    }
    // The operator test goes to the command registry that now exists.
    join_shutdown();
    ASSERT_TRUE(join_init(nullptr));
    command_meta_t meta{};
    // Makes the registry ask whether the caller is an operator before it runs the command.
    meta.op_only = 1;
    ASSERT_TRUE(commands_register("optest", _op_command, nullptr, &meta));
    config_json_set("server.ops", "[\"Op\"]");
    uint8_t op[16];
    ASSERT_EQ(join(1, "Op", "", op), JOIN_STATUS_ACCEPTED);
    struct run_case_t {
        const char *player;
        int runs;
    };
    // Only Op is both listed and the owner of a record. A remote source with an empty player name
    // must not pass as an operator either.
    const run_case_t cases[] = {{"Op", 1}, {"Eve", 0}, {"", 0}};
    for (const run_case_t &c : cases) {
        command_context_t context{};
        context.reply = _reply;
        context.source = "net";
        string_copy(context.player, c.player, sizeof(context.player));
        g_op_runs = 0;
        commands_execute("optest", &context);
        EXPECT_EQ(g_op_runs, c.runs) << c.player;
    }
    // A registry that was already running outlives this test, so the command is taken out of it.
    commands_unregister("optest");
    if (started)
        commands_shutdown();
}

} // namespace
