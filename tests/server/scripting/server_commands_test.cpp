// Remote commands against the real server: operators' Lua lines with their
// printed lines and JSON results, refusals, the manifest and the command list,
// slash commands, and hostile input (floods past the queue, oversized results).
#include "server/scripting/server_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/packet_types.h"
#include "net/packets_player.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

namespace {

// One response frame, copied out of its packet so it outlives the packet's free call. Slash
// command replies use the same shape, and so does the limits test at the end.
struct reply_t {
    bool final;
    bool error;
    std::string text;
};

// One running server and two joined clients serve every test in this suite: op as the operator
// 'opal', other as the non-operator 'nemo'. State therefore carries from test to test. The first
// test sets the Lua global x to 5 and the flood test reads it back, and the test that makes nemo
// an operator takes that away again before it ends.
class RemoteCommands : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new temp_dir_t();
        server = new net_test_server_t();
        server->console = true;
        ASSERT_TRUE(server->start(*dir));
        // The operator is added by name before that player has joined. Waiting for the name in the
        // log keeps the join below from racing the console line.
        ASSERT_TRUE(server->console_line("Security.Ops.add('opal')"));
        ASSERT_TRUE(server->wait_log("opal"));
        op = new net_test_client_t();
        other = new net_test_client_t();
        uint8_t uuid[16];
        net_test_uuid(31, uuid);
        ASSERT_TRUE(op->connect(server->port));
        ASSERT_TRUE(op->join("opal", uuid));
        net_test_uuid(32, uuid);
        ASSERT_TRUE(other->connect(server->port));
        ASSERT_TRUE(other->join("nemo", uuid));
    }
    static void TearDownTestSuite()
    {
        // Clients go before the server and the directory goes last, as the server was started in
        // it. An assertion that failed during setup can leave some of these null: delete accepts
        // that, but the stop call needs its check.
        delete op;
        delete other;
        if (server)
            server->stop();
        delete server;
        delete dir;
        op = other = nullptr, server = nullptr, dir = nullptr;
    }

    // Sends one Lua line. The copy is cut to the packet's fixed buffer and always terminated, so
    // an overlong line is shortened without any error. An empty line with id 0 is the request for
    // the manifest, not a command.
    static bool request(net_test_client_t *client, uint32_t id, const std::string &line)
    {
        packet_command_request_t packet{};
        packet.request_id = id;
        snprintf(packet.line, sizeof packet.line, "%s", line.c_str());
        return client->send_packet(PACKET_COMMAND_REQUEST, packet_command_request_write, packet);
    }
    // Sends one slash command. The text carries no leading slash, as in "greet 1 2", and is cut to
    // the buffer like a Lua line.
    static bool run(net_test_client_t *client, uint32_t id, const std::string &text)
    {
        packet_command_run_t packet{};
        packet.request_id = id;
        snprintf(packet.text, sizeof packet.text, "%s", text.c_str());
        return client->send_packet(PACKET_COMMAND_RUN, packet_command_run_write, packet);
    }
    // Every frame of type for that id up to its final one.
    static std::vector<reply_t> replies(net_test_client_t *client, uint16_t type, uint32_t id, int timeout_ms = 10000)
    {
        // On a timeout the frames gathered so far are returned, perhaps none, so a caller must
        // check the size or the last frame's final flag.
        std::vector<reply_t> out;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        net_test_frame_t frame;
        while (std::chrono::steady_clock::now() < until) {
            // Waiting in slices of 500 ms lets the loop look at its own deadline again, so the
            // total wait overshoots it by about one slice at most.
            if (!client->wait_for(type, &frame, 500))
                continue;
            packet_command_response_t packet{};
            // Both reply types decode into the same struct and differ only in the reader, so one
            // free call serves both.
            bool ok = type == PACKET_COMMAND_RESPONSE
                          ? net_test_client_t::decode(frame, packet_command_response_read_alloc, &packet)
                          : net_test_client_t::decode(frame, packet_command_run_reply_read_alloc, &packet);
            if (!ok)
                continue;
            reply_t reply{packet.final != 0, packet.error != 0, packet.text};
            uint32_t got = packet.request_id;
            packet_command_response_free(&packet);
            // Frames for other ids are dropped here, not kept. Two requests on one client can't be
            // collected by two calls in turn if their replies are mixed.
            if (got != id)
                continue;
            out.push_back(reply);
            if (reply.final)
                break;
        }
        return out;
    }
    // The final frame of one Lua line from the operator.
    static reply_t ask(const std::string &line)
    {
        // Ids start at 101, so a line sent from here never carries id 0, which has its own
        // meaning.
        uint32_t id = ++next_id;
        // EXPECT is needed here because ASSERT returns void from the function, and this one
        // returns a value.
        EXPECT_TRUE(request(op, id, line));
        std::vector<reply_t> got = replies(op, PACKET_COMMAND_RESPONSE, id);
        if (got.empty() || !got.back().final)
            return {false, true, "<no final reply to " + line + ">"};
        return got.back();
    }
    // Takes the next frame of the given type and gives its text. Manifest and command list share
    // one layout, so one reader does for both. There is no id to match, so callers must consume
    // these frames in the order they expect them. On failure the text is left untouched.
    static bool text_frame(net_test_client_t *client, uint16_t type, std::string *text, int timeout_ms = 5000)
    {
        net_test_frame_t frame;
        if (!client->wait_for(type, &frame, timeout_ms))
            return false;
        packet_command_manifest_t packet{};
        if (!net_test_client_t::decode(frame, packet_command_manifest_read_alloc, &packet))
            return false;
        *text = packet.text ? packet.text : "";
        packet_command_manifest_free(&packet);
        return true;
    }

    static temp_dir_t *dir;
    static net_test_server_t *server;
    static net_test_client_t *op, *other;
    // Shared by both clients and both request types, so an id is never reused within the suite.
    static uint32_t next_id;
};

temp_dir_t *RemoteCommands::dir = nullptr;
net_test_server_t *RemoteCommands::server = nullptr;
net_test_client_t *RemoteCommands::op = nullptr;
net_test_client_t *RemoteCommands::other = nullptr;
uint32_t RemoteCommands::next_id = 100;

TEST_F(RemoteCommands, OperatorLinesAnswerJsonAndKeepTheirGlobals)
{
    struct lua_case_t {
        const char *line;
        bool error;
        const char *text;
    };
    // Cases run in order on one session: "x" gives 5 only because "x = 5" ran before it. Several
    // values become an array, NaN becomes null, a table with an array part loses its named keys,
    // and functions appear by name under __methods, including those reached through __index. A
    // string ends at its first zero byte.
    const lua_case_t cases[] = {
        {"1+1", false, "2"},
        {"x = 5", false, "null"},
        {"x", false, "5"},
        {"1, 'x'", false, "[1,\"x\"]"},
        {"1.5", false, "1.5"},
        {"2^53", false, "9007199254740992"},
        {"0/0", false, "null"},
        {"{1, 2, 3, k = 4}", false, "[1,2,3]"},
        {"{}", false, "{}"},
        {"{kick = function() end, name = 'bob'}", false, "{\"name\":\"bob\",\"__methods\":[\"kick\"]}"},
        {"'a\\0b'", false, "\"a\""},
        {"setmetatable({}, {__index = {go = print}})", false, "{\"__methods\":[\"go\"]}"},
        {"error('boom', 0)", true, "boom"},
        {"error({})", true, "runtime error"},
        {"1 +", true, nullptr},
        // A remote session reaches no files, processes or native code.
        {"io == nil and os == nil and ffi == nil and debug == nil and package == nil and dofile == nil and "
         "loadfile == nil",
         false, "true"},
        {"run('../etc/passwd')", true, "script name '../etc/passwd' must not hold '..'"},
    };
    for (const lua_case_t &c : cases) {
        reply_t reply = ask(c.line);
        EXPECT_TRUE(reply.final) << c.line;
        EXPECT_EQ(reply.error, c.error) << c.line << ": " << reply.text;
        // A null text means that only the error flag is checked, as for the syntax error, whose
        // wording is left open.
        if (c.text) {
            EXPECT_EQ(reply.text, c.text) << c.line;
        }
    }
    // Sixteen levels of tables, and the seventeenth is null.
    reply_t deep = ask("(function() local t = {} for i = 1, 20 do t = {t} end return t end)()");
    // The Lua line builds 21 nested tables: the innermost empty one and 20 wrapped around it. The
    // text must therefore show the cut, with 16 opening brackets, null and 16 closing ones.
    EXPECT_NE(deep.text.find(std::string(16, '[') + "null" + std::string(16, ']')), std::string::npos) << deep.text;
}

TEST_F(RemoteCommands, PrintedLinesComeFirstAsNonFinalFrames)
{
    uint32_t id = ++next_id;
    ASSERT_TRUE(request(op, id, "print('a'); print(nil, false, {}); print(string.rep('p', 600)); return true"));
    std::vector<reply_t> got = replies(op, PACKET_COMMAND_RESPONSE, id);
    // Three prints and the result make four frames. This must be an ASSERT, since the checks below
    // index the vector.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, "a");
    EXPECT_EQ(got[1].text, "nil\tfalse\ttable");
    // A printed line is cut to 511 characters, so 89 of the 600 are lost, and the cut line is not
    // continued in another frame.
    EXPECT_EQ(got[2].text, std::string(511, 'p'));
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(got[i].final || got[i].error);
    EXPECT_TRUE(got[3].final);
    EXPECT_EQ(got[3].text, "true");
    // The session's own print is back for the next line.
    EXPECT_EQ(ask("print == nil").text, "false");
}

TEST_F(RemoteCommands, NonOperatorsAreRefusedAndEmptyLinesAskForTheManifest)
{
    uint32_t id = ++next_id;
    ASSERT_TRUE(request(other, id, "os.exit()"));
    std::vector<reply_t> got = replies(other, PACKET_COMMAND_RESPONSE, id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].final && got[0].error);
    EXPECT_EQ(got[0].text, "You are not an operator.");
    EXPECT_TRUE(server->wait_log("Non-op 'nemo' tried to run a remote command, denied"));
    // A non-operator's empty line gets nothing at all.
    ASSERT_TRUE(request(other, 0, ""));
    net_test_frame_t frame;
    // Proving that nothing comes costs the whole wait, so it is kept to half a second.
    EXPECT_FALSE(other->wait_for(PACKET_COMMAND_MANIFEST, &frame, 500));

    ASSERT_TRUE(request(op, 0, ""));
    std::string manifest;
    ASSERT_TRUE(text_frame(op, PACKET_COMMAND_MANIFEST, &manifest));
    EXPECT_NE(manifest.find("{\"name\":\"serverInfo\",\"help\":\""), std::string::npos);
    EXPECT_NE(manifest.find("\"name\":\"Security.Ops.add\""), std::string::npos);
    // A quote followed by two underscores would begin a name such as __methods, and no such name
    // may appear in the manifest.
    EXPECT_EQ(manifest.find("\"__"), std::string::npos);
    // Any other id still ends with one final frame.
    id = ++next_id;
    ASSERT_TRUE(request(op, id, ""));
    got = replies(op, PACKET_COMMAND_RESPONSE, id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].final);
}

TEST_F(RemoteCommands, OperatorChangesResendListAndManifest)
{
    // The client asks for nothing in this test: a change of operators makes the server push both a
    // new list and a new manifest to the player concerned.
    ASSERT_TRUE(server->console_line("Security.Ops.add('nemo')"));
    std::string list, manifest;
    ASSERT_TRUE(text_frame(other, PACKET_COMMAND_LIST, &list));
    EXPECT_NE(list.find("\"name\":\"exec\""), std::string::npos) << list;
    ASSERT_TRUE(text_frame(other, PACKET_COMMAND_MANIFEST, &manifest));
    EXPECT_FALSE(manifest.empty());
    // The list holds the uuid the name resolved to.
    ASSERT_TRUE(server->console_line("Security.Ops.remove(Players.get('nemo').uuid)"));
    ASSERT_TRUE(text_frame(other, PACKET_COMMAND_LIST, &list));
    // Operator-only commands are gone from the list, and the manifest is empty.
    EXPECT_EQ(list.find("\"name\":\"exec\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"name\":\"help\""), std::string::npos) << list;
    // The frame must still arrive although its text is empty, so this waits for it before looking
    // at the text.
    ASSERT_TRUE(text_frame(other, PACKET_COMMAND_MANIFEST, &manifest));
    EXPECT_TRUE(manifest.empty());
}

TEST_F(RemoteCommands, SlashCommandsAnswerWithLinesAndOneFinalFrame)
{
    ASSERT_TRUE(server->console_line("Commands.register('greet', function(args, ctx) ctx.reply('hello ' .. "
                                     "tostring(ctx.player)) end, {description = 'Greets', params = {{name = 'rest', type = 'text'}}})"));
    // The tab in the text searched for below comes from print itself, so only the executed line
    // matches, not an echo of its source. The poll lasts about 2 s (100 times 20 ms) and does not
    // fail by itself; the greet case would show a missing command.
    ASSERT_TRUE(server->console_line("print('registered', Commands.get('greet') ~= nil)"));
    for (int i = 0; i < 100 && server->output().find("registered\ttrue") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    struct run_case_t {
        // Points at the fixture's static pointer, which is why the loop dereferences it once
        // before use.
        net_test_client_t **client;
        std::string text;
        bool error;
        std::string line;
    };
    // The double space after greet is dropped before the handler runs, and its reply shows the
    // player's name through tostring. A 40-character name gets the same answer as a short unknown
    // one.
    const run_case_t cases[] = {
        {&other, "greet  1 2", false, "hello nemo"},
        {&other, "nosuch", true, "Unknown command."},
        {&other, std::string(40, 'g'), true, "Unknown command."},
        {&other, "exec print(1)", true, "You are not an operator."},
    };
    for (const run_case_t &c : cases) {
        uint32_t id = ++next_id;
        ASSERT_TRUE(run(*c.client, id, c.text));
        std::vector<reply_t> got = replies(*c.client, PACKET_COMMAND_RUN_REPLY, id);
        // Unlike a Lua line, whose error sits on the final frame, a slash command puts the error
        // flag on the text line and then closes with an empty final frame without error.
        ASSERT_EQ(got.size(), 2u) << c.text;
        EXPECT_FALSE(got[0].final);
        EXPECT_EQ(got[0].error, c.error) << c.text;
        EXPECT_EQ(got[0].text, c.line) << c.text;
        EXPECT_TRUE(got[1].final && !got[1].error && got[1].text.empty()) << c.text;
    }
    EXPECT_TRUE(server->wait_log("Non-op 'nemo' tried to run '/exec', denied"));
}

TEST_F(RemoteCommands, FloodPastTheQueueGetsOneFinalErrorEach)
{
    // The first line holds the session while the rest queue behind it.
    const uint32_t first = next_id + 1, count = SERVER_COMMANDS_QUEUE_MAX + 6;
    ASSERT_TRUE(request(op, ++next_id, "wait(1)"));
    for (uint32_t i = 1; i < count; i++)
        ASSERT_TRUE(request(op, ++next_id, "7"));
    std::vector<int> finals(count, 0);
    int refused = 0, answered = 0;
    net_test_frame_t frame;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Ends when every request could have been answered, after 15 s, or after 3 s without a frame,
    // whichever comes first.
    while (answered < (int)count && std::chrono::steady_clock::now() < until &&
           op->wait_for(PACKET_COMMAND_RESPONSE, &frame, 3000)) {
        packet_command_response_t packet{};
        ASSERT_TRUE(net_test_client_t::decode(frame, packet_command_response_read_alloc, &packet));
        // The subtraction is unsigned, so an id below first wraps to a huge number and the index
        // check drops it. With first at 150, id 149 gives 4294967295.
        uint32_t index = packet.request_id - first;
        if (packet.final && index < count) {
            finals[index]++;
            answered++;
            if (packet.error) {
                EXPECT_STREQ(packet.text, "Too many remote commands are waiting; try again later.");
                refused++;
            } else if (index > 0) {
                // Index 0 is left out because it answers wait(1), not 7.
                EXPECT_STREQ(packet.text, "7");
            }
        }
        packet_command_response_free(&packet);
    }
    // Counting per request catches both a missing reply (0) and a doubled one (2), which a plain
    // total could hide.
    for (uint32_t i = 0; i < count; i++)
        EXPECT_EQ(finals[i], 1) << "request " << i;
    // One line runs and SERVER_COMMANDS_QUEUE_MAX can wait, which leaves 5 of the count refused.
    // It is 6 if the first line still held its queue place when the rest came in.
    EXPECT_GE(refused, 5);
    EXPECT_LE(refused, 6);
    // The session still serves after the flood.
    EXPECT_EQ(ask("x").text, "5");
}

TEST_F(RemoteCommands, OversizedResultEndsWithAFinalErrorAndLogsStayOneLine)
{
    reply_t big = ask("string.rep('a', 9 * 1024 * 1024)");
    EXPECT_TRUE(big.final && big.error);
    EXPECT_EQ(big.text, "The reply is too large to send.");
    // The newline ends the Lua comment, so the line evaluates 1 without error. In the log the same
    // newline must appear as the four characters \x0A, which keeps the entry on one line.
    EXPECT_EQ(ask("--\n1").error, false);
    EXPECT_TRUE(server->wait_log("Remote command from 'opal': '--\\x0A1'"));
}

} // namespace

namespace {

// The final COMMAND_RESPONSE of request id; error set and a note as its text
// when none came within the time.
reply_t final_reply(net_test_client_t *client, uint32_t id, int timeout_ms = 20000)
{
    // The default of 20 s is longer than the 15 s bound the test below sets on a runaway line, so
    // a slow reply is reported as slow, not as missing.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    net_test_frame_t frame;
    while (std::chrono::steady_clock::now() < until) {
        if (!client->wait_for(PACKET_COMMAND_RESPONSE, &frame, 500))
            continue;
        packet_command_response_t packet{};
        if (!net_test_client_t::decode(frame, packet_command_response_read_alloc, &packet))
            continue;
        // A null text becomes an empty string, because std::string can't be built from a null
        // pointer.
        reply_t reply{packet.final != 0, packet.error != 0, packet.text ? packet.text : ""};
        const uint32_t got = packet.request_id;
        packet_command_response_free(&packet);
        // Printed lines and replies to other ids are skipped, so only the closing frame reaches
        // the caller.
        if (got == id && reply.final)
            return reply;
    }
    return {false, true, "<no final reply>"};
}

// Each remote session's Lua runs under a memory cap and a time limit per line,
// set low here (the time limit still leaves a loaded machine room to reach
// the memory cap first): a runaway line fails with an error naming the limit, and the
// session and the server go on.
TEST(RemoteLimits, RunawayLinesStopAtTheCapsAndTheSessionGoesOn)
{
    // This test needs its own server because the limits are given as start options. The locals are
    // destroyed in reverse order: client, server, directory.
    temp_dir_t dir;
    net_test_server_t server;
    server.console = true;
    ASSERT_TRUE(server.start(dir, {"--server.remote-memory-mb=32", "--server.remote-time-limit-seconds=5"}));
    ASSERT_TRUE(server.console_line("Security.Ops.add('opal')"));
    ASSERT_TRUE(server.wait_log("opal"));
    net_test_client_t op;
    uint8_t uuid[16];
    net_test_uuid(41, uuid);
    ASSERT_TRUE(op.connect(server.port));
    ASSERT_TRUE(op.join("opal", uuid));

    uint32_t id = 0;
    auto ask = [&](const std::string &line) {
        packet_command_request_t packet{};
        // The first id is 1, which keeps clear of 0.
        packet.request_id = ++id;
        snprintf(packet.line, sizeof packet.line, "%s", line.c_str());
        EXPECT_TRUE(op.send_packet(PACKET_COMMAND_REQUEST, packet_command_request_write, packet));
        return final_reply(&op, id);
    };
    struct limit_case_t {
        const char *line;
        const char *error;
    };
    // 2^28 bytes is 256 MiB, eight times the cap, so a single allocation fails. The second case
    // reaches the cap in small steps, at about 2048 strings of 16 KiB; the appended index makes
    // each string distinct, so equal ones can't share memory. In the third, pcall swallows the
    // large failure and the kept 64 KiB strings fill the cap after about 512 rounds.
    const limit_case_t cases[] = {
        {"#string.rep('x', 2^28)", "memory limit of 32 MiB reached"},
        {"local t = {} for i = 1, 1e8 do t[i] = string.rep('p', 16384) .. i end return #t",
         "memory limit of 32 MiB reached"},
        // A loop's own pcall does not keep it alive past the limit.
        {"local t = {} while true do pcall(string.rep, 'x', 2^28) t[#t + 1] = string.rep('y', 2^16) .. #t end",
         "memory limit of 32 MiB reached"},
        {"while true do end", "time limit of 5 s reached"},
        {"while true do pcall(function() while true do end end) end", "time limit of 5 s reached"},
    };
    for (const limit_case_t &c : cases) {
        // Sets x afresh before each runaway line, so the check after it shows that this very line
        // did not cost the session its globals.
        ASSERT_TRUE(ask("x = 5").final) << c.line;
        const auto started = std::chrono::steady_clock::now();
        reply_t reply = ask(c.line);
        EXPECT_TRUE(reply.final && reply.error) << c.line << ": " << reply.text;
        EXPECT_EQ(reply.text, c.error) << c.line;
        // Three times the 5 s limit, which leaves room for a loaded machine but still fails if the
        // line is not stopped.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << c.line;
        // The session keeps its globals and its memory back.
        EXPECT_EQ(ask("x").text, "5") << c.line;
        // A fresh 1 MiB string must fit again, which it could not if what the failed line had
        // allocated still filled the cap.
        EXPECT_EQ(ask("#string.rep('y', 2^20)").text, "1048576") << c.line;
    }
    // Checked before stop, so a server that died during the cases is told apart from one that only
    // exits badly.
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
