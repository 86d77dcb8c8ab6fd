/*
 * Drives the command line parser through registration, parsing, lookup, late refresh and
 * unknown-option warnings, checking both the answers and the logged text. Before each test the
 * fixture starts a new table with four options; parse() then adds the program name and keeps the
 * argument array alive. Reading the held log lines also empties them, so a read whose result is
 * dropped clears earlier messages before the step under test. Tests that loop over cases call
 * cmdline_init again, which forgets the options and results of the round before.
 */
#include "engine/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/logger.h"
#include "engine/platform.h"
#include "tests/support/log_capture.h"

// The logger is never started here, so every line is held until log_held_lines().
class Cmdline : public testing::Test {
protected:
    void SetUp() override
    {
        api = cmdline_init();
        ASSERT_NE(api, nullptr);
        // The engine's own shapes: a flag with a letter, a value with a letter.
        cmdline_register('v', "verbose", "Write log lines to standard output", false, false);
        cmdline_register('n', "no-config", "Do not read the configuration file", false, false);
        // The last two arguments say whether the option takes a value and whether it must have
        // one. Without a value this option makes the parse fail, while world.seed below is merely
        // left null.
        cmdline_register('l', "log-level", "Log level: debug, info, warn, error, fatal", true, true);
        // Zero for the letter means the option has only its long form.
        cmdline_register(0, "world.seed", "World seed", true, false);
        log_held_lines();
    }
    void TearDown() override
    {
        // The held lines are read after shutdown as well, so that nothing logged here turns up in
        // the next test.
        cmdline_shutdown();
        log_held_lines();
    }
    // Puts a program name in front, as the parser does not treat the first argument as an option.
    // The pointer array is stored before parsing; when the outer vector grows it moves the inner
    // vectors without touching their buffers, so values from an earlier parse stay valid during a
    // later one.
    bool parse(std::vector<const char *> args)
    {
        args.insert(args.begin(), "maplorn");
        stored.push_back(args);
        return cmdline_parse((int)stored.back().size(), stored.back().data());
    }
    cmdline_api_t *api = nullptr;
    // Values point into the arguments, which must outlive the table.
    std::vector<std::vector<const char *>> stored;
};

TEST_F(Cmdline, EveryValueFormGivesTheValue)
{
    // In the last form v is a flag, so the parser goes on to l, which takes a value and claims the
    // rest of the argument: "debug".
    const std::vector<std::vector<const char *>> forms = {
        {"--log-level=debug"}, {"--log-level", "debug"}, {"-l", "debug"}, {"-ldebug"}, {"-vldebug"},
    };
    for (const auto &form : forms) {
        // Starting over removes the value of the previous form, which would otherwise let a form
        // that parsed nothing pass. It also lets log-level be registered again without being
        // refused as a duplicate.
        api = cmdline_init();
        ASSERT_TRUE(cmdline_register('l', "log-level", "Log level", true, true));
        cmdline_register('v', "verbose", "Verbose", false, false);
        ASSERT_TRUE(parse(form)) << form[0];
        EXPECT_TRUE(api->has("log-level")) << form[0];
        ASSERT_NE(api->get("log-level"), nullptr) << form[0];
        EXPECT_STREQ(api->get("log-level"), "debug") << form[0];
    }
}

// An argument that starts with a dash is not taken as a value, even if it looks like a negative
// number. Here "-5" is read as the letter 5, and world.seed counts as given but has no value. The
// equals form is the way to pass -5.
TEST_F(Cmdline, DashedNextArgumentIsNoValueButAShortGroup)
{
    cmdline_register('5', "five", "A flag on the letter 5", false, false);
    ASSERT_TRUE(parse({"--world.seed", "-5"}));
    EXPECT_TRUE(api->has("world.seed"));
    EXPECT_EQ(api->get("world.seed"), nullptr);
    EXPECT_TRUE(api->has("five"));

    api = cmdline_init();
    cmdline_register(0, "world.seed", "World seed", true, false);
    ASSERT_TRUE(parse({"--world.seed=-5"}));
    EXPECT_STREQ(api->get("world.seed"), "-5");
}

TEST_F(Cmdline, GroupedFlagsSetEachOption)
{
    ASSERT_TRUE(parse({"-vn"}));
    EXPECT_TRUE(api->has("verbose"));
    EXPECT_TRUE(api->has("no-config"));
    EXPECT_FALSE(api->has("log-level"));
}

// Unknown names, a lone dash and plain words do not fail the parse, and nothing is logged at this
// stage: reporting is left to cmdline_unknown_warn.
TEST_F(Cmdline, UnknownOptionsAndPlainArgumentsAreIgnored)
{
    ASSERT_TRUE(parse({"--nosuch=3", "file.txt", "-", "-xyz", "--nosuch", "value"}));
    EXPECT_FALSE(api->has("nosuch"));
    EXPECT_EQ(api->get("nosuch"), nullptr);
    EXPECT_FALSE(api->has("verbose"));
    EXPECT_FALSE(api->has("log-level"));
    EXPECT_EQ(log_held_lines(), "");
}

TEST_F(Cmdline, MissingRequiredValueFailsWithError)
{
    // The value can be missing because the arguments end, or because the next one starts with a
    // dash, in both long and short form. In "-nl" the letter n is a plain flag and nothing follows
    // l. The message names the option in the form it was typed.
    struct {
        std::vector<const char *> args;
        const char *message;
    } cases[] = {
        {{"-v", "--log-level"}, "[E][Cmdline] Option --log-level requires a value (use --log-level=<value>)"},
        {{"--log-level", "--verbose"}, "[E][Cmdline] Option --log-level requires a value (use --log-level=<value>)"},
        {{"-nl"}, "[E][Cmdline] Option -l requires a value but none was provided"},
        {{"-l", "-v"}, "[E][Cmdline] Option -l requires a value but none was provided"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(parse(c.args)) << c.message;
        // Reading the lines empties them, so each case is checked against its own message and not
        // one left by an earlier case.
        EXPECT_NE(log_held_lines().find(c.message), std::string::npos) << c.message;
    }
}

// An option with an optional value can be present and still give null, so has() and get() answer
// different questions. The argument that could not serve as a value is still parsed as an option
// of its own.
TEST_F(Cmdline, MissingOptionalValueLeavesNullAndGoesOn)
{
    ASSERT_TRUE(parse({"--world.seed", "--verbose"}));
    EXPECT_TRUE(api->has("world.seed"));
    EXPECT_EQ(api->get("world.seed"), nullptr);
    EXPECT_TRUE(api->has("verbose"));

    ASSERT_TRUE(parse({"-n", "--world.seed"}));
    EXPECT_EQ(api->get("world.seed"), nullptr);
}

// Many command line tools stop reading options at a bare double dash. This parser only warns, and
// the -v after it still counts.
TEST_F(Cmdline, BareDoubleDashWarnsAndParsingGoesOn)
{
    ASSERT_TRUE(parse({"--", "-v"}));
    EXPECT_TRUE(api->has("verbose"));
    EXPECT_NE(log_held_lines().find("[W][Cmdline] Ignoring bare '--'"), std::string::npos);
}

// The unwanted value is dropped but the flag stays set, so has() is true while get() gives null.
TEST_F(Cmdline, FlagGivenAValueWarnsAndIsStillProvided)
{
    ASSERT_TRUE(parse({"--verbose=yes"}));
    EXPECT_TRUE(api->has("verbose"));
    EXPECT_EQ(api->get("verbose"), nullptr);
    EXPECT_NE(log_held_lines().find("[W][Cmdline] Option --verbose does not take a value, ignoring '=yes'"),
              std::string::npos);
}

// Within one parse the last value wins, whichever form was used: "warn" gives way to "error". A
// second parse adds to the results without clearing them, so options may be registered between the
// two.
TEST_F(Cmdline, LaterOccurrenceWinsAndReparseKeepsFlags)
{
    ASSERT_TRUE(parse({"-l", "warn", "--verbose", "--log-level=error"}));
    EXPECT_STREQ(api->get("log-level"), "error");
    cmdline_register(0, "server.port", "Port", true, true);
    ASSERT_TRUE(parse({"--server.port=4000"}));
    EXPECT_STREQ(api->get("server.port"), "4000");
    // Flags of the first parse survive the second.
    EXPECT_TRUE(api->has("verbose"));
    EXPECT_STREQ(api->get("log-level"), "error");
}

TEST_F(Cmdline, RefreshFindsOptionRegisteredAfterParse)
{
    // The parser remembers arguments it did not recognize, so an option registered later can still
    // pick up its value. The "--server.portal" entry shares its first letters with server.port and
    // checks that whole names are compared.
    ASSERT_TRUE(parse({"--server.port", "4000", "--server.portal=x", "--limit=7", "--flag"}));
    EXPECT_FALSE(cmdline_option_refresh("server.port")); // not registered yet
    ASSERT_TRUE(cmdline_register(0, "server.port", "Port", true, true));
    // Registering alone does not look back at the arguments; the value appears only after the
    // refresh.
    EXPECT_FALSE(api->has("server.port"));
    EXPECT_TRUE(cmdline_option_refresh("server.port"));
    EXPECT_TRUE(api->has("server.port"));
    EXPECT_STREQ(api->get("server.port"), "4000");

    cmdline_register(0, "limit", "Limit", true, false);
    cmdline_register(0, "flag", "Flag", false, false);
    cmdline_register(0, "absent", "Absent", true, false);
    // Refresh handles the equals form and plain flags as well, and returns false for an option
    // that was not among the arguments.
    EXPECT_TRUE(cmdline_option_refresh("limit"));
    EXPECT_STREQ(api->get("limit"), "7");
    EXPECT_TRUE(cmdline_option_refresh("flag"));
    EXPECT_FALSE(cmdline_option_refresh("absent"));
    EXPECT_EQ(api->get("absent"), nullptr);
}

// With no earlier parse there are no arguments to search, so even a registered option is not
// found.
TEST_F(Cmdline, RefreshWithoutParseFails)
{
    cmdline_register(0, "server.port", "Port", true, true);
    EXPECT_FALSE(cmdline_option_refresh("server.port"));
}

// A duplicate is refused with a warning, while an empty or null name is refused without one.
TEST_F(Cmdline, RegistrationRefusals)
{
    ASSERT_TRUE(cmdline_register('h', "help", "Show this help", false, false));
    log_held_lines();
    EXPECT_FALSE(cmdline_register('h', "help", "Again", false, false));
    EXPECT_NE(log_held_lines().find("[W][Cmdline] Command line option --help is already registered"), std::string::npos);
    EXPECT_FALSE(cmdline_register('e', "", "Empty", false, false));
    EXPECT_FALSE(cmdline_register('e', nullptr, "Null", false, false));
    EXPECT_EQ(log_held_lines(), "");
}

// Two options may share a letter; registering the second succeeds. The letter then goes to the one
// registered first, and the other stays reachable by its long name.
TEST_F(Cmdline, FirstOptionWithASharedLetterWins)
{
    ASSERT_TRUE(cmdline_register('v', "version", "Display the engine version", false, false));
    ASSERT_TRUE(parse({"-v"}));
    EXPECT_TRUE(api->has("verbose"));
    EXPECT_FALSE(api->has("version"));
}

// A count of zero and a null array are both errors, but a program name with no arguments is a
// normal, empty command line.
TEST_F(Cmdline, InvalidArgumentsAreRefused)
{
    const char *argv[] = {"maplorn"};
    EXPECT_FALSE(cmdline_parse(0, argv));
    EXPECT_FALSE(cmdline_parse(1, nullptr));
    EXPECT_NE(log_held_lines().find("[E][Cmdline] Invalid arguments passed to cmdline_parse"), std::string::npos);
    EXPECT_TRUE(cmdline_parse(1, argv));
}

// The name is cut when registered and again when matched, so an 80-letter argument reaches the
// option stored under its first 63 letters.
TEST_F(Cmdline, LongNamesAreCutTo63Characters)
{
    std::string long_name(80, 'a');
    ASSERT_TRUE(cmdline_register(0, long_name.c_str(), "Long", true, false));
    std::string cut(63, 'a');
    EXPECT_FALSE(api->has(long_name.c_str()));
    std::string arg = "--" + long_name + "=1";
    ASSERT_TRUE(parse({arg.c_str()}));
    EXPECT_TRUE(api->has(cut.c_str()));
    EXPECT_STREQ(api->get(cut.c_str()), "1");
}

// The same cut applies to duplicate checks, lookups and removal, so callers can go on using the
// full name. The duplicate warning still prints all 80 letters.
TEST_F(Cmdline, OverlongNameFindsTheOptionItWasCutTo)
{
    std::string long_name(80, 'b');
    ASSERT_TRUE(cmdline_register(0, long_name.c_str(), "Long", true, false));
    EXPECT_FALSE(cmdline_register(0, long_name.c_str(), "Again", true, false));
    EXPECT_NE(log_held_lines().find("[W][Cmdline] Command line option --" + long_name + " is already registered"),
              std::string::npos);
    std::string arg = "--" + long_name + "=2";
    ASSERT_TRUE(parse({arg.c_str()}));
    EXPECT_TRUE(api->has(long_name.c_str()));
    EXPECT_STREQ(api->get(long_name.c_str()), "2");
    EXPECT_TRUE(cmdline_unregister(long_name.c_str()));
    EXPECT_FALSE(api->has(std::string(63, 'b').c_str()));
}

// Removing an option from the middle keeps the others in registration order, and removing it twice
// returns false. An option without a letter is indented so that the long names line up.
TEST_F(Cmdline, HelpListsOptionsInOrderAndUnregisterKeepsIt)
{
    EXPECT_TRUE(cmdline_unregister("no-config"));
    EXPECT_FALSE(cmdline_unregister("no-config"));
    testing::internal::CaptureStdout();
    cmdline_print_help();
    cmdline_print_header();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("Available command line options:\n"
                               "  -v, --verbose: Write log lines to standard output\n"
                               "  -l, --log-level: Log level: debug, info, warn, error, fatal\n"
                               "      --world.seed: World seed\n"
                               "Maplorn v") +
                       version_string_get() + "\n");
}

// Registering the name again and refreshing finds nothing, which shows that the saved arguments
// are gone and not just the options. TearDown shuts down a second time, so a repeated call has to
// be harmless.
TEST_F(Cmdline, ShutdownForgetsOptionsAndArguments)
{
    ASSERT_TRUE(parse({"-v"}));
    cmdline_shutdown();
    EXPECT_FALSE(cmdline_has("verbose"));
    EXPECT_EQ(cmdline_get("log-level"), nullptr);
    cmdline_register(0, "verbose", "Verbose", false, false);
    EXPECT_FALSE(cmdline_option_refresh("verbose"));
}

TEST_F(Cmdline, UnknownOptionsWarnOnceEachNamingTheClosest)
{
    cmdline_register(0, "server.max-players", "Player cap", true, false);
    // Registered after the parse, as a plug-in's option is.
    cmdline_register(0, "late", "Late option", true, false);
    // Four distinct names are unknown: server.max_players, Server.Max-Players, nosuch and x. The
    // first and the last appear twice but count once. In "-vx" the v is known and only x is
    // reported; the plain "7" is no option at all.
    ASSERT_TRUE(parse({"--late=1", "--server.max_players=80", "--nosuch", "-ldebug", "-vx", "--server.max_players",
                       "7", "--Server.Max-Players=3", "-x", "--verbose"}));
    log_held_lines();
    EXPECT_EQ(cmdline_unknown_warn(), 4u);
    std::string lines = log_held_lines();
    EXPECT_EQ(count_of(lines, "[W][Cmdline] Unknown option --server.max_players (did you mean --server.max-players?)"),
              1u)
        << lines;
    EXPECT_EQ(count_of(lines, "[W][Cmdline] Unknown option --Server.Max-Players (did you mean --server.max-players?)"),
              1u)
        << lines;
    // The newline in the search text pins the end of the message, so a suggestion added to this
    // one would make the check fail.
    EXPECT_EQ(count_of(lines, "[W][Cmdline] Unknown option --nosuch\n"), 1u) << lines;
    EXPECT_EQ(count_of(lines, "[W][Cmdline] Unknown option -x\n"), 1u) << lines;
    // Letters after one that takes a value are that value, not options.
    EXPECT_EQ(count_of(lines, "Unknown option -d"), 0u) << lines;
    EXPECT_EQ(count_of(lines, "--late"), 0u) << lines;
    EXPECT_EQ(count_of(lines, "Unknown option"), 4u) << lines;
    // The known ones still parsed, and a second call warns of nothing.
    EXPECT_TRUE(api->has("verbose"));
    EXPECT_STREQ(api->get("log-level"), "debug");
    // Names already reported are not reported again, so the call can be repeated.
    EXPECT_EQ(cmdline_unknown_warn(), 0u);
    EXPECT_EQ(log_held_lines(), "");
}

TEST_F(Cmdline, UnknownOptionFarFromEveryNameGetsNoGuess)
{
    // One missing letter, as in world.sed or verbos, is close enough for a suggestion. "--v" gets
    // none: it is read as a long name, which neither matches the letter v nor comes near enough to
    // verbose.
    struct {
        const char *arg;
        const char *line;
    } cases[] = {
        {"--zzzzzz", "[W][Cmdline] Unknown option --zzzzzz\n"},
        {"--world.sed=4", "[W][Cmdline] Unknown option --world.sed (did you mean --world.seed?)\n"},
        {"--verbos", "[W][Cmdline] Unknown option --verbos (did you mean --verbose?)\n"},
        {"--v", "[W][Cmdline] Unknown option --v\n"},
    };
    for (const auto &c : cases) {
        // A new table also forgets the unknown names of the case before, so each round reports
        // exactly one.
        api = cmdline_init();
        cmdline_register('v', "verbose", "Verbose", false, false);
        cmdline_register(0, "world.seed", "World seed", true, false);
        ASSERT_TRUE(parse({c.arg}));
        log_held_lines();
        EXPECT_EQ(cmdline_unknown_warn(), 1u) << c.arg;
        EXPECT_NE(log_held_lines().find(c.line), std::string::npos) << c.arg;
    }
}
