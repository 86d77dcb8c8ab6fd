/*
 * Checks the command table and its argument parser through the C interface: registration,
 * execution, completion, metadata copies, operator checks and commands backed by Lua functions.
 * Most tests run a line with a context that logs replies, while a recording handler shows whether
 * the command ran and with which values. Parser tests need no running engine, because they work on
 * buffers supplied by the caller. Lua-backed commands run on the worker of the session that owns
 * them, so those tests wait for done and lock the log before reading it.
 */
#include "engine/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/command_args.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "tests/support/console_output_capture.h"

namespace {

// A native handler that records the values it was given ("(null)" for NULL).
struct call_record_t {
    // Adds up over all runs, while values holds only what the latest run received.
    int calls = 0;
    std::vector<std::string> values;
};

// Expects user to point to a call_record_t that outlives the registration. An optional argument
// without a default arrives as NULL, so it is written down as "(null)" and not dereferenced.
bool record_handler(const command_context_t *context, uint64_t count, const char *const *values, void *user) {
    auto *record = (call_record_t *)user;
    record->calls++;
    record->values.clear();
    for (uint64_t i = 0; i < count; i++) record->values.push_back(values[i] ? values[i] : "(null)");
    context->reply(context, COMMAND_STATUS_NORMAL, "ok");
    return true;
}

// The fields are name, description, type, required flag, default and choices. A default is written
// as text whatever the type, so the count defaults to "1".
const command_param_t give_params[] = {
    {"who", "Who gets it", COMMAND_PARAM_STRING, 1, NULL, NULL},
    {"count", "How many", COMMAND_PARAM_INT, 0, "1", NULL},
};
// The fields are description, parameters, parameter count and the operator-only flag.
const command_meta_t give_meta = {"Give things", give_params, 2, 0};

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(console_init(), nullptr);
        ASSERT_NE(commands_init(), nullptr);
    }
    void TearDown() override {
        commands_shutdown();
        console_shutdown();
        events_shutdown();
        // Runs before the log member is destroyed, because gtest calls TearDown before the
        // fixture's destructor.
        logger_shutdown();
    }
    std::unique_ptr<log_file_t> log;
};

// Names come back in the table's own slot order, not sorted. The vector travels through the user
// pointer because a lambda with captures would not convert to the C callback type.
std::vector<std::string> local_names() {
    std::vector<std::string> names;
    commands_iterate([](const command_view_t *view, void *user) { ((std::vector<std::string> *)user)->push_back(view->name); },
                     &names);
    return names;
}

TEST_F(Commands, NamesAreLowerCaseLettersDigitsAndUnderscore) {
    call_record_t record;
    struct name_case_t {
        std::string name;
        // Whether registration must succeed. The longest accepted name has 31 characters; one of
        // 32 is refused and not shortened.
        bool ok;
    } cases[] = {{"help2", true}, {"a_b", true}, {"x9", true}, {std::string(31, 'a'), true},
                 {"Help", false}, {"a-b", false}, {"", false},   {std::string(32, 'a'), false}};
    for (const name_case_t &c : cases)
        EXPECT_EQ(commands_register(c.name.c_str(), record_handler, &record, NULL), c.ok) << c.name;
    EXPECT_FALSE(commands_register(NULL, record_handler, &record, NULL));
    EXPECT_FALSE(commands_register("nohandler", NULL, &record, NULL));
}

TEST_F(Commands, SecondRegistrationIsIgnoredAndUnregisterFreesTheSlotForReuse) {
    call_record_t first, second;
    ASSERT_TRUE(commands_register("a", record_handler, &first, NULL));
    ASSERT_TRUE(commands_register("ping", record_handler, &first, NULL));
    ASSERT_TRUE(commands_register("c", record_handler, &first, NULL));
    // The first handler has to stay in place, which the call counts below confirm.
    EXPECT_FALSE(commands_register("ping", record_handler, &second, NULL));
    command_reply_log_t log;
    command_context_t context = command_reply_context(&log);
    EXPECT_TRUE(commands_execute("ping", &context));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);

    EXPECT_TRUE(commands_unregister("ping"));
    EXPECT_FALSE(commands_unregister("ping"));
    EXPECT_FALSE(commands_exists("ping"));
    ASSERT_TRUE(commands_register("d", record_handler, &second, NULL));
    // The free slot between a and c is reused, so d takes the place of ping and is not added at
    // the end.
    EXPECT_EQ(local_names(), (std::vector<std::string>{"help", "exec", "run", "a", "d", "c"}));
}

TEST_F(Commands, ParseErrorsAreRepliedAsErrorsAndCountAsHandled) {
    call_record_t record;
    ASSERT_TRUE(commands_register("ping", record_handler, &record, NULL));
    ASSERT_TRUE(commands_register("give", record_handler, &record, &give_meta));
    struct run_case_t {
        const char *line;
        const char *reply;
    } cases[] = {
        {"ping now", "Too many arguments."},
        {"give", "Missing <who>. Usage: /give <who> [count]"},
        {"give alex five", "<count> must be a whole number, got 'five'."},
        {"give alex 5 6", "Too many arguments."},
    };
    for (const run_case_t &c : cases) {
        // A fresh log for each case, so that one reply and one done can be expected every time. A
        // parse error has to signal done as well, or a caller waiting for it would hang.
        command_reply_log_t log;
        command_context_t context = command_reply_context(&log);
        EXPECT_TRUE(commands_execute(c.line, &context)) << c.line;
        ASSERT_EQ(log.replies.size(), 1u) << c.line;
        EXPECT_EQ(log.replies[0].first, COMMAND_STATUS_ERROR);
        EXPECT_EQ(log.replies[0].second, c.reply);
        EXPECT_EQ(log.done, 1);
    }
    // All four lines failed to parse, so the handler must not have run even once.
    EXPECT_EQ(record.calls, 0);

    command_reply_log_t log;
    command_context_t context = command_reply_context(&log);
    // Leading spaces are skipped, and the missing count is filled in from its default.
    EXPECT_TRUE(commands_execute("  give alex", &context));
    EXPECT_EQ(record.values, (std::vector<std::string>{"alex", "1"}));
    EXPECT_EQ(log.done, 1);
}

TEST_F(Commands, UnknownNameGoesToTheFallbackOrFails) {
    command_reply_log_t log;
    command_context_t context = command_reply_context(&log);
    // An unknown name gives neither a reply nor a done, so the caller has to act on the false
    // result itself.
    EXPECT_FALSE(commands_execute("nosuch arg", &context));
    EXPECT_TRUE(log.replies.empty());
    EXPECT_EQ(log.done, 0);
    EXPECT_FALSE(commands_execute("", &context));
    command_context_t no_reply = context;
    // A context without a reply function has to be tolerated when there is no command to run.
    no_reply.reply = NULL;
    EXPECT_FALSE(commands_execute("nosuch", &no_reply));

    // Static so that the captureless lambda below can write to it.
    static std::string forwarded;
    commands_fallback_set([](const char *line, const command_context_t *) {
        forwarded = line;
        return true;
    });
    EXPECT_TRUE(commands_execute("nosuch arg  two", &context));
    // The fallback gets the line untouched, with both spaces between arg and two.
    EXPECT_EQ(forwarded, "nosuch arg  two");
    commands_fallback_set(NULL);
    EXPECT_FALSE(commands_execute("nosuch", &context));
}

TEST_F(Commands, LineIsCommandNeedsASlashAndANameCharacter) {
    // Only the shape of the line counts, not whether the command exists: /Help qualifies although
    // no command can be registered with a capital letter.
    struct line_case_t {
        const char *line;
        bool is_command;
    } cases[] = {{"/help", true}, {"/Help", true}, {"/_x", true}, {"/9", true}, {"/", false},
                 {"/ help", false}, {"help", false}, {"//x", false}, {"", false}};
    for (const line_case_t &c : cases) EXPECT_EQ(commands_line_is_command(c.line), c.is_command) << c.line;
    EXPECT_FALSE(commands_line_is_command(NULL));
}

// Parses rest against params; returns the values, or the message prefixed with "!".
std::vector<std::string> parse(const command_param_t *params, uint64_t count, const char *rest) {
    command_meta_t meta = {"", params, count, 0};
    char buffer[COMMANDS_VALUE_BUFFER];
    const char *values[COMMANDS_PARAMS_MAX];
    // Starts at a value that no test expects, so the check below fails if the parser does not
    // write the count.
    uint64_t n = 99;
    char message[COMMANDS_MESSAGE_BUFFER];
    if (!_commands_parse_args("give", rest, &meta, buffer, sizeof buffer, values, &n, message, sizeof message))
        return {std::string("!") + message};
    // Each declared parameter gets an entry, even one that was not given, so the count equals the
    // parameter count and not the number of words typed.
    EXPECT_EQ(n, count);
    std::vector<std::string> out;
    // Copied into strings because the pointers may refer to the local buffer, which is gone after
    // the return.
    for (uint64_t i = 0; i < n; i++) out.push_back(values[i] ? values[i] : "(null)");
    return out;
}

TEST(CommandArgs, RequiredAndOptionalParameters) {
    struct parse_case_t {
        // The rest of the line after the command name. Tabs, carriage returns and line feeds
        // separate words just as spaces do, so the last case yields alex and -7.
        const char *rest;
        std::vector<std::string> out;
    } cases[] = {
        {"alex 5", {"alex", "5"}},
        {"alex", {"alex", "1"}},
        {"", {"!Missing <who>. Usage: /give <who> [count]"}},
        {"alex five", {"!<count> must be a whole number, got 'five'."}},
        {"alex 5 6", {"!Too many arguments."}},
        {" \t alex\r\n-7 \n", {"alex", "-7"}},
    };
    for (const parse_case_t &c : cases) EXPECT_EQ(parse(give_params, 2, c.rest), c.out) << c.rest;

    const command_param_t no_default[] = {{"opt", NULL, COMMAND_PARAM_STRING, 0, NULL, NULL}};
    EXPECT_EQ(parse(no_default, 1, ""), std::vector<std::string>{"(null)"});
    // A parameter without a name is called <argument> in the message but <?> in the usage text.
    const command_param_t unnamed[] = {{NULL, NULL, COMMAND_PARAM_STRING, 1, NULL, NULL}};
    EXPECT_EQ(parse(unnamed, 1, ""), std::vector<std::string>{"!Missing <argument>. Usage: /give <?>"});
}

TEST(CommandArgs, QuotedTokensAndBackslashes) {
    const command_param_t two[] = {{"a", NULL, COMMAND_PARAM_STRING, 1, NULL, NULL},
                                   {"b", NULL, COMMAND_PARAM_STRING, 0, NULL, NULL}};
    struct quote_case_t {
        // Raw strings, so the backslashes are what the parser sees. Inside quotes a backslash
        // escapes only a quote or another backslash: "a\b" keeps its backslash, as does the
        // unquoted a\b. An empty pair of quotes is a real, empty value and not a missing one. The
        // closing quote ends the word, so "a"b gives a and b, and a quote that is never closed
        // runs to the end.
        const char *rest;
        std::vector<std::string> out;
    } cases[] = {
        {R"("say \"hi\" now")", {R"(say "hi" now)", "(null)"}},
        {R"("x\\y")", {R"(x\y)", "(null)"}},
        {R"(a\b)", {R"(a\b)", "(null)"}},
        {R"("a\b")", {R"(a\b)", "(null)"}},
        {R"("" x)", {"", "x"}},
        {R"("a"b)", {"a", "b"}},
        {R"("never closed)", {"never closed", "(null)"}},
    };
    for (const quote_case_t &c : cases) EXPECT_EQ(parse(two, 2, c.rest), c.out) << c.rest;
}

TEST(CommandArgs, TypedChecks) {
    static const char *const modes[] = {"fast", "slow", NULL};
    const command_param_t flag[] = {{"flag", NULL, COMMAND_PARAM_BOOL, 1, NULL, NULL}};
    const command_param_t mode[] = {{"mode", NULL, COMMAND_PARAM_ENUM, 1, NULL, modes}};
    // An enum without choices accepts anything, unlike the one above.
    const command_param_t free_enum[] = {{"mode", NULL, COMMAND_PARAM_ENUM, 1, NULL, NULL}};
    const command_param_t number[] = {{"x", NULL, COMMAND_PARAM_NUMBER, 1, NULL, NULL}};
    struct typed_case_t {
        const command_param_t *param;
        const char *rest;
        // Booleans come out as true or false whatever word was typed. An enum match ignores case
        // and yields the spelling from the list, so FAST becomes fast. A number is only checked,
        // and its text is passed on as typed.
        std::string out;
    } cases[] = {
        {flag, "YES", "true"},
        {flag, "On", "true"},
        {flag, "1", "true"},
        {flag, "Off", "false"},
        {flag, "no", "false"},
        {flag, "maybe", "!<flag> must be true or false, got 'maybe'."},
        {mode, "FAST", "fast"},
        {mode, "medium", "!<mode> must be one of: fast, slow"},
        {free_enum, "Anything", "Anything"},
        {number, "1.5e3", "1.5e3"},
        {number, "abc", "!<x> must be a number, got 'abc'."},
    };
    for (const typed_case_t &c : cases) EXPECT_EQ(parse(c.param, 1, c.rest)[0], c.out) << c.rest;
}

TEST(CommandArgs, TextTakesTheRestVerbatim) {
    // A text parameter takes everything left, so the parameter after it can receive only its
    // default.
    const command_param_t params[] = {{"first", NULL, COMMAND_PARAM_STRING, 1, NULL, NULL},
                                      {"rest", NULL, COMMAND_PARAM_TEXT, 0, NULL, NULL},
                                      {"after", NULL, COMMAND_PARAM_STRING, 0, "dflt", NULL}};
    EXPECT_EQ(parse(params, 3, "a  b  c"), (std::vector<std::string>{"a", "b  c", "dflt"}));
    // Quotes, backslashes and trailing blanks all stay in a text value; only the blanks in front
    // of it are skipped.
    EXPECT_EQ(parse(params, 3, "a \"q\\\" x \t"), (std::vector<std::string>{"a", "\"q\\\" x \t", "dflt"}));
    // Nothing but blanks remains after the first word, so the text counts as absent and not as an
    // empty string.
    EXPECT_EQ(parse(params, 3, "a   "), (std::vector<std::string>{"a", "(null)", "dflt"}));
}

TEST(CommandArgs, ValuesThatDoNotFitCountAsAbsent) {
    const command_param_t params[] = {{"big", NULL, COMMAND_PARAM_STRING, 1, NULL, NULL}};
    std::string huge(2000, 'x');
    // A value too long for the buffer is not cut. It is treated as not given, which for a required
    // parameter gives the missing message. The quoted form below has to behave the same way.
    EXPECT_EQ(parse(params, 1, huge.c_str()), std::vector<std::string>{"!Missing <big>. Usage: /give <big>"});
    std::string quoted = "\"" + huge + "\"";
    EXPECT_EQ(parse(params, 1, quoted.c_str()), std::vector<std::string>{"!Missing <big>. Usage: /give <big>"});
}

TEST(CommandArgs, TokenSplitAndUsage) {
    char token[8];
    const char *rest = _commands_token_split("  averylongname  tail x", token, sizeof token);
    // Room for seven characters and the terminator. The copy is cut, but the whole long word is
    // still skipped, so the rest starts at tail.
    EXPECT_STREQ(token, "averylo");
    EXPECT_STREQ(rest, "tail x");
    // A NULL line gives an empty word and an empty rest, not a NULL rest.
    rest = _commands_token_split(NULL, token, sizeof token);
    EXPECT_STREQ(token, "");
    EXPECT_STREQ(rest, "");
    char usage[COMMANDS_MESSAGE_BUFFER];
    _commands_usage_build("give", &give_meta, usage, sizeof usage);
    EXPECT_STREQ(usage, "Usage: /give <who> [count]");
    _commands_usage_build("ping", NULL, usage, sizeof usage);
    EXPECT_STREQ(usage, "Usage: /ping");
}

struct completion_t {
    // Counts every match, so it can be larger than the number of candidates kept below.
    size_t total;
    // The longest start that the matches have in common, which for fast and fastest is fast.
    std::string prefix;
    std::vector<std::string> candidates;
};

// Copies the candidates into strings so that a result stays valid after the next completion. max
// must not exceed 64, the size of the array below, because it is handed to commands_complete as
// the capacity.
completion_t complete(const char *line, size_t max = 24) {
    char prefix[64];
    const char *candidates[64];
    completion_t out;
    out.total = commands_complete(line, prefix, sizeof prefix, candidates, max);
    out.prefix = prefix;
    // The total may be above what was stored, so only entries that were really filled in are read.
    size_t n = out.total < max ? out.total : max;
    if (n > 64) n = 64;
    for (size_t i = 0; i < n; i++) out.candidates.push_back(candidates[i]);
    return out;
}

TEST_F(Commands, CompletionOffersNamesChoicesBooleansAndPlayers) {
    static const char *const modes[] = {"fast", "slow", "fastest", NULL};
    const command_param_t flag_params[] = {{"on", NULL, COMMAND_PARAM_BOOL, 1, NULL, NULL},
                                           {"mode", NULL, COMMAND_PARAM_ENUM, 0, NULL, modes}};
    const command_meta_t flag_meta = {"", flag_params, 2, 0};
    const command_param_t tp_params[] = {{"who", NULL, COMMAND_PARAM_PLAYER, 1, NULL, NULL}};
    const command_meta_t tp_meta = {"", tp_params, 1, 0};
    call_record_t record; // "help" (one optional string parameter) is built in
    ASSERT_TRUE(commands_register("flag", record_handler, &record, &flag_meta));
    ASSERT_TRUE(commands_register("tp", record_handler, &record, &tp_meta));

    completion_t c = complete("he");
    EXPECT_EQ(c.candidates, std::vector<std::string>{"help"});
    EXPECT_EQ(c.prefix, "help");
    // The parameter of help is plain text with no list to choose from, so there is nothing to
    // offer.
    EXPECT_EQ(complete("help ").total, 0u);
    c = complete("flag t");
    EXPECT_EQ(c.candidates, std::vector<std::string>{"true"});
    EXPECT_EQ(c.prefix, "true");
    // The first argument is complete, so the completion moves on to the enum. Both matches start
    // with fast, and that becomes the prefix.
    c = complete("flag true fa");
    EXPECT_EQ(c.candidates, (std::vector<std::string>{"fast", "fastest"}));
    EXPECT_EQ(c.prefix, "fast");
    EXPECT_EQ(complete("flag true fast ").total, 0u); // past the last parameter
    // An empty line offers each local command in slot order; the names share no first letter, so
    // the prefix is empty.
    c = complete("");
    EXPECT_EQ(c.candidates, (std::vector<std::string>{"help", "exec", "run", "flag", "tp"}));
    EXPECT_EQ(c.prefix, "");

    static const char *const players[] = {"alice", "bob", "anna"};
    // The provider is asked for one index after another and ends the list by returning NULL.
    commands_players_provider_set([](uint32_t i, void *) -> const char * { return i < 3 ? players[i] : NULL; }, NULL);
    c = complete("tp a");
    EXPECT_EQ(c.candidates, (std::vector<std::string>{"alice", "anna"}));
    EXPECT_EQ(c.prefix, "a");
    EXPECT_EQ(complete("nosuch x").total, 0u);
    // NULL and zero for every argument have to be accepted and count as no matches.
    EXPECT_EQ(commands_complete(NULL, NULL, 0, NULL, 0), 0u);
}

TEST_F(Commands, CompletionCountsEveryMatchButStoresSixtyFour) {
    call_record_t record;
    for (int i = 0; i < 70; i++)
        ASSERT_TRUE(commands_register(("cmd" + std::to_string(i)).c_str(), record_handler, &record, NULL));
    char prefix[64];
    const char *candidates[80];
    // The array has room for 80, but only 64 of the 70 matches are stored. The entries from index
    // 64 on are never written, so they must not be read.
    EXPECT_EQ(commands_complete("cmd", prefix, sizeof prefix, candidates, 80), 70u);
    EXPECT_STREQ(candidates[0], "cmd0");
    EXPECT_STREQ(candidates[63], "cmd63");
    EXPECT_STREQ(prefix, "cmd");
    // A second completion on another thread keeps its own store.
    std::thread([] {
        const char *other[4];
        // Eleven names match: cmd6 itself and cmd60 to cmd69. No prefix is wanted, so its buffer
        // may be NULL with size zero.
        EXPECT_EQ(commands_complete("cmd6", NULL, 0, other, 4), 11u);
        EXPECT_STREQ(other[0], "cmd6");
    }).join();
    // The pointers from the first completion still have to be valid after the other thread has
    // finished its own.
    EXPECT_STREQ(candidates[63], "cmd63");
}

TEST_F(Commands, MetadataIsDeepCopiedAndCutToEightParameters) {
    static const char *choices[] = {"x", "y", NULL};
    std::string name = "p0";
    // Ten parameters, two more than the table keeps.
    std::vector<command_param_t> params(10, command_param_t{NULL, NULL, COMMAND_PARAM_STRING, 0, NULL, NULL});
    params[0] = {name.c_str(), "desc", COMMAND_PARAM_ENUM, 1, "x", choices};
    command_meta_t meta = {"described", params.data(), params.size(), 1};
    call_record_t record;
    ASSERT_TRUE(commands_register("deep", record_handler, &record, &meta));
    // Changes the characters that params[0].name points to, so a table that had kept the pointer
    // would now read pZ and not p0.
    name[1] = 'Z';
    params[0].description = "changed";
    const command_meta_t *kept = commands_get_meta("deep");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->param_count, 8u);
    EXPECT_STREQ(kept->params[0].name, "p0");
    EXPECT_STREQ(kept->params[0].description, "desc");
    EXPECT_STREQ(kept->params[0].choices[1], "y");
    // The copied choices have to keep their closing NULL, or readers would run past the end.
    EXPECT_EQ(kept->params[0].choices[2], nullptr);
    EXPECT_EQ(kept->op_only, 1);
    EXPECT_STREQ(kept->description, "described");
    ASSERT_TRUE(commands_register("bare", record_handler, &record, NULL));
    // A command registered without metadata still returns a metadata object, with no parameters.
    // Only an unknown name gives NULL.
    EXPECT_EQ(commands_get_meta("bare")->param_count, 0u);
    EXPECT_EQ(commands_get_meta("nosuch"), nullptr);
}

TEST_F(Commands, OperatorOnlyCommandsAreRefusedForRemotePlayersWhoAreNotOperators) {
    call_record_t record;
    // The last field makes the command operator-only.
    const command_meta_t op_meta = {"Stop the server", NULL, 0, 1};
    ASSERT_TRUE(commands_register("stop", record_handler, &record, &op_meta));

    command_reply_log_t local_log;
    // A local caller has no player name and may run the command without any operator check.
    command_context_t local = command_reply_context(&local_log, "console");
    EXPECT_TRUE(commands_execute("stop", &local));
    EXPECT_EQ(record.calls, 1);

    command_reply_log_t remote_log;
    command_context_t remote = command_reply_context(&remote_log, "net", "mallory");
    EXPECT_TRUE(commands_execute("stop", &remote)); // no operator check set: nobody remote
    EXPECT_EQ(record.calls, 1);
    ASSERT_EQ(remote_log.replies.size(), 1u);
    EXPECT_EQ(remote_log.replies[0].first, COMMAND_STATUS_ERROR);
    EXPECT_EQ(remote_log.replies[0].second, "Only operators may use /stop.");
    EXPECT_EQ(remote_log.done, 1);

    // Once a check is set it decides by player name, so the same remote caller is still refused
    // while admin gets through, whatever the source.
    commands_operator_check_set([](const char *player, void *) { return strcmp(player, "admin") == 0; }, NULL);
    EXPECT_TRUE(commands_execute("stop", &remote));
    EXPECT_EQ(record.calls, 1);
    command_reply_log_t admin_log;
    command_context_t admin = command_reply_context(&admin_log, "chat", "admin");
    EXPECT_TRUE(commands_execute("stop", &admin));
    EXPECT_EQ(record.calls, 2);

    // Commands without the flag stay open to everyone.
    ASSERT_TRUE(commands_register("ping", record_handler, &record, NULL));
    EXPECT_TRUE(commands_execute("ping", &remote));
    EXPECT_EQ(record.calls, 3);
}

TEST_F(Commands, IterateAllAddsTheRemoteProvidersCommands) {
    call_record_t record;
    ASSERT_TRUE(commands_register("local_one", record_handler, &record, NULL));
    commands_remote_provider_set([](command_iterate_fn_t callback, void *user) {
        // The view lives only as long as this call, so a callback has to copy what it wants to
        // keep, as the one below does with the name.
        command_view_t view = {"weather", NULL, 0, 1};
        callback(&view, user);
    });
    std::vector<std::string> seen;
    commands_iterate_all(
        [](const command_view_t *view, void *user) {
            ((std::vector<std::string> *)user)->push_back(std::string(view->name) + (view->remote ? "@remote" : ""));
        },
        &seen);
    // Local commands come first and the provider's follow; commands_iterate leaves the remote ones
    // out.
    EXPECT_EQ(seen, (std::vector<std::string>{"help", "exec", "run", "local_one", "weather@remote"}));
    EXPECT_EQ(local_names(), (std::vector<std::string>{"help", "exec", "run", "local_one"}));
    EXPECT_EQ(complete("we").total, 0u); // remote commands are not completed
}

TEST_F(Commands, InitTwiceReturnsTheSameTableAndShutdownForgetsEverything) {
    commands_api_t *api = commands_get();
    // A second init returns the existing table and does not start over.
    EXPECT_EQ(commands_init(), api);
    call_record_t record;
    ASSERT_TRUE(api->register_command("x", record_handler, &record, NULL));
    commands_shutdown();
    // After shutdown the getter returns NULL and execute reports an unhandled line. The init below
    // starts a new table that must not remember x.
    EXPECT_EQ(commands_get(), nullptr);
    command_reply_log_t log;
    command_context_t context = command_reply_context(&log);
    EXPECT_FALSE(commands_execute("x", &context));
    ASSERT_NE(commands_init(), nullptr);
    EXPECT_FALSE(commands_exists("x"));
}

// Lua commands: the function lives in a session and runs on its worker.
class LuaCommands : public Commands {
protected:
    // Runs code that returns a function and stores that function in the Lua registry, where
    // commands_register_lua can name it by number. The state is locked because the session's
    // worker uses it too. EXPECT is used because ASSERT works only in functions that return void.
    int32_t ref_function(console_session_t *s, const char *code) {
        lua_State *L = console_session_state_lock(s);
        EXPECT_EQ(luaL_dostring(L, code), 0);
        int32_t ref = luaL_ref(L, LUA_REGISTRYINDEX);
        console_session_state_unlock(s);
        return ref;
    }
};

TEST_F(LuaCommands, ArgumentsAndContextReachTheFunctionAndItRepliesThroughTheCaller) {
    console_session_t *s = console_session_create("scripts");
    const command_param_t params[] = {{"who", NULL, COMMAND_PARAM_STRING, 1, NULL, NULL},
                                      {"n", NULL, COMMAND_PARAM_INT, 0, "x", NULL},
                                      {"loud", NULL, COMMAND_PARAM_BOOL, 0, NULL, NULL}};
    const command_meta_t meta = {"Say hi", params, 3, 0};
    int32_t ref = ref_function(s, "return function(args, ctx) "
                                  "ctx:reply('hi ' .. args.who) "
                                  "ctx.reply(tostring(args[1] == args.who) .. ' ' .. type(args.n) .. ' ' .. "
                                  "tostring(args.n) .. ' ' .. tostring(args.loud) .. ' ' .. ctx.source .. ' ' .. "
                                  "ctx.player .. ' ' .. ctx.command, true) end");
    ASSERT_TRUE(commands_register_lua("hello", s, ref, &meta));

    command_reply_log_t log;
    command_context_t context = command_reply_context(&log, "chat", "bob");
    EXPECT_TRUE(commands_execute("hello bob 42 yes", &context));
    ASSERT_TRUE(log.wait_done());
    {
        // The scope releases the lock before the second half of the test.
        std::lock_guard<std::mutex> lock(log.mutex);
        ASSERT_EQ(log.replies.size(), 2u);
        EXPECT_EQ(log.replies[0], (std::pair<command_status_t, std::string>{COMMAND_STATUS_NORMAL, "hi bob"}));
        EXPECT_EQ(log.replies[1],
                  (std::pair<command_status_t, std::string>{COMMAND_STATUS_ERROR, "true number 42 true chat bob hello"}));
    }

    command_reply_log_t log2;
    // Without a source the function sees "script", and the missing player name becomes an empty
    // string. That is why two spaces stand before hello in the text expected below.
    command_context_t context2 = command_reply_context(&log2, NULL);
    EXPECT_TRUE(commands_execute("hello ann", &context2));
    ASSERT_TRUE(log2.wait_done());
    std::lock_guard<std::mutex> lock(log2.mutex);
    ASSERT_EQ(log2.replies.size(), 2u);
    // The unconvertible default arrives as the string x, and the absent boolean as nil.
    EXPECT_EQ(log2.replies[1].second, "true string x nil script  hello");
}

TEST_F(LuaCommands, ErrorsBecomeErrorRepliesAndDoneStillRuns) {
    console_session_t *s = console_session_create("scripts");
    ASSERT_TRUE(commands_register_lua("bad", s, ref_function(s, "return function() error('kaputt') end"), NULL));
    ASSERT_TRUE(commands_register_lua("odd", s, ref_function(s, "return function() error({}) end"), NULL));
    // LUA_NOREF stands for a command whose function no longer exists; running it has to give an
    // error reply and not a Lua failure.
    ASSERT_TRUE(commands_register_lua("gone", s, LUA_NOREF, NULL));
    struct lua_case_t {
        const char *line;
        // Only the end of the reply is compared, because Lua puts the source position in front of
        // a message raised with error().
        std::string suffix;
    } cases[] = {{"bad", "kaputt"}, {"odd", "(command error)"}, {"gone", "The command's handler is gone."}};
    for (const lua_case_t &c : cases) {
        command_reply_log_t log;
        command_context_t context = command_reply_context(&log);
        EXPECT_TRUE(commands_execute(c.line, &context));
        // Passes only if done is signalled on the error paths too.
        ASSERT_TRUE(log.wait_done());
        std::lock_guard<std::mutex> lock(log.mutex);
        ASSERT_EQ(log.replies.size(), 1u) << c.line;
        EXPECT_EQ(log.replies[0].first, COMMAND_STATUS_ERROR);
        const std::string &text = log.replies[0].second;
        EXPECT_TRUE(text.size() >= c.suffix.size() && text.compare(text.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
            << text;
    }
}

TEST_F(LuaCommands, CommandsOfADestroyedSessionAreDropped) {
    console_session_t *s = console_session_create("owner");
    ASSERT_TRUE(commands_register_lua("mine", s, ref_function(s, "return function() end"), NULL));
    call_record_t record;
    ASSERT_TRUE(commands_register("native", record_handler, &record, NULL));
    // Only commands backed by this session go; a native one belongs to no session and stays.
    console_session_destroy(s);
    EXPECT_FALSE(commands_exists("mine"));
    EXPECT_TRUE(commands_exists("native"));
    command_reply_log_t log;
    command_context_t context = command_reply_context(&log);
    EXPECT_FALSE(commands_execute("mine", &context));
}

TEST_F(LuaCommands, OneShotSessionDropsItsCommandsWhenItsThreadEnds) {
    // Holds the one-shot session open until the command is registered. Without it, the thread
    // could end first and there would be no command left to drop.
    static std::atomic<int> gate{0};
    gate.store(0);
    ASSERT_TRUE(console_command_register(
        NULL, "gate",
        [](lua_State *) -> int {
            while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        },
        NULL, NULL));
    console_session_t *s = console_session_oneshot_create("async:reg", "gate()");
    ASSERT_NE(s, nullptr);
    // The command is never called, so it needs no real function behind it.
    ASSERT_TRUE(commands_register_lua("short", s, LUA_NOREF, NULL));
    gate.store(1);
    // The worker drops the command as it ends, before anyone reaps the session.
    for (int i = 0; i < 5000 && commands_exists("short"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(commands_exists("short"));
    // Read while the session still exists, because s must not be used once the loop below has
    // reaped it. From here on the session is looked up by id.
    uint32_t id = console_session_id_get(s);
    for (int i = 0; i < 5000 && console_session_get(id); i++) {
        console_session_reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(console_session_get(id), nullptr);
}

TEST_F(LuaCommands, UnregisterReleasesTheReferenceOnTheSession) {
    console_session_t *s = console_session_create("owner");
    int32_t ref = ref_function(s, "return function() end");
    ASSERT_TRUE(commands_register_lua("temp", s, ref, NULL));
    ASSERT_TRUE(commands_unregister("temp"));
    std::promise<int> type;
    struct probe_t {
        int32_t ref;
        std::promise<int> *type;
    } probe = {ref, &type};
    // The callback runs on the session's worker and looks at the registry slot that the command
    // used. probe and the promise are locals, so the test waits for the answer before it leaves.
    ASSERT_TRUE(console_session_call(
        s,
        [](lua_State *L, void *data, uint64_t) {
            auto *p = (probe_t *)data;
            lua_rawgeti(L, LUA_REGISTRYINDEX, p->ref);
            p->type->set_value(lua_type(L, -1));
        },
        &probe, sizeof probe));
    std::future<int> result = type.get_future();
    // The wait has a limit, so a callback that never runs fails the test and does not block it.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Lua may keep a number of its own in a released slot, so the check is for anything but a
    // function and not for nil.
    EXPECT_NE(result.get(), LUA_TFUNCTION);
}

TEST_F(Commands, RefusedRegistrationsAndFailuresAreLogged) {
    // Created before the steps that follow, so that each message they log is captured.
    log = std::make_unique<log_file_t>();
    call_record_t record;
    EXPECT_EQ(commands_init(), commands_get());
    for (const char *bad : {"Help", "a-b", ""})
        EXPECT_FALSE(commands_register(bad, record_handler, &record, NULL)) << bad;
    EXPECT_FALSE(commands_register(NULL, record_handler, &record, NULL));
    ASSERT_TRUE(commands_register("ping", record_handler, &record, NULL));
    EXPECT_FALSE(commands_register("ping", record_handler, &record, NULL));
    // A handler that returns false is only logged as a failure: the line still counts as handled,
    // and done is still signalled.
    ASSERT_TRUE(commands_register("sulk", [](const command_context_t *, uint64_t, const char *const *, void *) { return false; },
                                  NULL, NULL));
    command_reply_log_t replies;
    command_context_t context = command_reply_context(&replies);
    EXPECT_TRUE(commands_execute("sulk", &context));
    EXPECT_EQ(replies.done, 1);
    EXPECT_TRUE(commands_unregister("ping"));

    console_session_t *s = console_session_create("scripts");
    lua_State *L = console_session_state_lock(s);
    // Level 0 leaves out the source position, so the logged line ends in just "kaputt".
    ASSERT_EQ(luaL_dostring(L, "return function() error('kaputt', 0) end"), 0);
    int32_t ref = luaL_ref(L, LUA_REGISTRYINDEX);
    console_session_state_unlock(s);
    ASSERT_TRUE(commands_register_lua("bad", s, ref, NULL));
    command_reply_log_t bad_replies;
    command_context_t bad_context = command_reply_context(&bad_replies);
    EXPECT_TRUE(commands_execute("bad", &bad_context));
    ASSERT_TRUE(bad_replies.wait_done());
    // Destroyed before the log is read, because the message about the dropped command is written
    // only then.
    console_session_destroy(s);

    std::string text = log->text();
    // Each entry is searched for as a substring, so whatever the logger puts around it does not
    // matter. The line break after '/ping' proves that a native command is logged without the
    // (Lua) suffix that '/bad' gets.
    for (const char *line : {
             "Commands already initialized",
             "Invalid command name 'Help' (lower case letters, digits and '_' only)",
             "Invalid command name 'a-b' (lower case letters, digits and '_' only)",
             "Invalid command name '' (lower case letters, digits and '_' only)",
             "Invalid command name '(null)' (lower case letters, digits and '_' only)",
             "Registered command '/ping'\n",
             "Command '/ping' is already registered, ignoring the second registration",
             "Command '/sulk' reported a failure",
             "Unregistered command '/ping'",
             "Registered command '/bad' (Lua)",
             "Command '/bad' failed: kaputt",
             "Dropped 1 command(s) owned by a destroyed session",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

} // namespace
