/*
 * Runs the text console in a forked child process and checks what a user would see on its
 * terminal. Keys go in through a pseudo-terminal or a pipe, a second control pipe tells the child
 * to fire an event, print from another thread or quit, and the output is fed into a small screen
 * model. Since the child runs asynchronously, a test sends keys, waits until a row or the cursor
 * looks right, and then makes its exact checks. Ending the child also yields its exit status, so a
 * crash during shutdown fails the test too. The tag stripping test calls its function directly and
 * needs no child.
 */
#include "engine/text_console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/app.h"
#include "engine/cmdline.h"
#include "engine/commands.h"
#include "engine/console.h"
#include "engine/engine.h"
#include "engine/events.h"

namespace {

// ---- the program side, run in a forked child ----

bool pong_handler(const command_context_t *context, uint64_t, const char *const *, void *) {
    // The tags are there to be removed: the tests wait for a row that reads "pong!" without them.
    context->reply(context, COMMAND_STATUS_NORMAL, "<b>pong</b>!");
    return true;
}

bool ping_handler(const command_context_t *context, uint64_t, const char *const *values, void *) {
    context->reply(context, COMMAND_STATUS_NORMAL, values[0]);
    return true;
}

// A server-like main: the console on this process's stdin/stdout, driven by
// text_console_loop until the control pipe says 'q'. 'g' fires the event
// "test:go", 'p' prints a line from another thread.
int console_child_main(int control, bool version) {
    // The status 2 ends up as the child's exit code, which the tests expect to be 0.
    if (!events_init() || !console_init() || !commands_init()) return 2;
    engine_t engine{};
    engine.events = events_get();
    engine.cmdline = cmdline_init();
    // The option has to be registered and parsed before text_console_init, since the test expects
    // it to suppress the banner.
    if (version) {
        cmdline_register(0, "version", "Print the version", false, false);
        const char *argv[] = {"server", "--version"};
        cmdline_parse(2, argv);
    }
    // Both tables live in this stack frame, which outlasts commands_shutdown. The BOOL type is
    // what lets Tab turn "/ping t" into "/ping true".
    const command_param_t ping_params[] = {{"on", NULL, COMMAND_PARAM_BOOL, 1, NULL, NULL}};
    const command_meta_t ping_meta = {"Ping", ping_params, 1, 0};
    commands_register("ping", ping_handler, NULL, &ping_meta);
    commands_register("pong", pong_handler, NULL, NULL);
    app_t app{};
    app.engine = &engine;
    app.console = console_get();
    app.commands = commands_get();

    std::atomic<bool> quit{false};
    std::thread controller([&] {
        char c;
        // read also returns 0 once the test side has closed its end, so the child quits even if no
        // 'q' arrives.
        while (read(control, &c, 1) == 1) {
            if (c == 'g') events_dispatch(events_type_register("test:go"), NULL, 0);
            if (c == 'p') text_console_print("from elsewhere");
            if (c == 'q') break;
        }
        quit.store(true);
    });
    if (!text_console_init(&app)) return 3;
    while (!quit.load()) text_console_loop();
    // Join before the shutdown calls, or the controller could still dispatch an event or print
    // into modules that are being torn down.
    controller.join();
    text_console_shutdown();
    commands_shutdown();
    console_shutdown();
    cmdline_shutdown();
    events_shutdown();
    // The caller leaves through _exit, which does not flush stdio, so output still in the buffer
    // would be lost without this.
    fflush(stdout);
    return 0;
}

// ---- the test side ----

// A one-line-per-row terminal: printable bytes overwrite, backspace moves
// left, CR goes to column 0, LF to the start of the next row.
struct screen_t {
    // There is a row from the start, so rows[row] is valid before any input. row grows by one per
    // LF and feed appends the missing row, which keeps the index in range.
    std::vector<std::string> rows{""};
    size_t row = 0;
    size_t col = 0;

    void feed(const char *bytes, size_t n) {
        for (size_t i = 0; i < n; i++) {
            char c = bytes[i];
            if (c == '\r') {
                col = 0;
            } else if (c == '\n') {
                // As the terminal shows it (the pty adds the CR itself).
                col = 0;
                row++;
                if (rows.size() <= row) rows.push_back("");
            } else if (c == '\b') {
                // Moves without erasing, like a real terminal: a deleted character stays visible
                // until the console writes a blank over it.
                if (col > 0) col--;
            } else {
                std::string &r = rows[row];
                // Rows grow as needed and do not wrap, so a line of 1023 characters stays in one
                // row. Escape sequences are not interpreted; their bytes would be stored as text.
                if (r.size() <= col) r.resize(col + 1, ' ');
                r[col++] = c;
            }
        }
    }
    std::string current() const {
        std::string r = rows[row];
        // For a blank row find_last_not_of gives npos, npos + 1 wraps to 0, and the whole row is
        // erased.
        r.erase(r.find_last_not_of(' ') + 1);
        return r;
    }
    // Compares whole rows without their trailing blanks, so "2" does not match an echoed
    // "print(2)".
    bool has_row(const std::string &text) const {
        for (const std::string &r : rows) {
            std::string t = r;
            t.erase(t.find_last_not_of(' ') + 1);
            if (t == text) return true;
        }
        return false;
    }
};

// Owns the child and the test's ends of its descriptors. With a pty, in and out are the same
// descriptor, which is why the closing code compares them first.
struct console_child_t {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int control = -1;
    std::string raw;
    screen_t screen;

    // Returns void because the ASSERT macros leave the function with a plain return.
    void start(bool pty, bool version = false) {
        int control_pipe[2];
        ASSERT_EQ(pipe(control_pipe), 0);
        int child_in = -1, child_out = -1;
        if (pty) {
            int master, slave;
            ASSERT_EQ(openpty(&master, &slave, NULL, NULL, NULL), 0);
            in = out = master;
            child_in = child_out = slave;
        } else {
            int to_child[2], from_child[2];
            ASSERT_EQ(pipe(to_child), 0);
            ASSERT_EQ(pipe(from_child), 0);
            in = to_child[1];
            out = from_child[0];
            child_in = to_child[0];
            child_out = from_child[1];
        }
        // Text still buffered here would be copied by fork, and the child's own fflush would then
        // write it to the screen under test.
        fflush(stdout);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A new session detaches the child from the controlling terminal of the test run.
            if (pty) setsid();
            dup2(child_in, 0);
            dup2(child_out, 1);
            close(control_pipe[1]);
            // The child must drop its copies of the test's ends. If it kept the write end of its
            // own stdin pipe, it would not see the end of input when the test closes that pipe.
            if (in != child_in) close(in);
            if (out != child_out && out != in) close(out);
            // Descriptors 0 and 1 are the ones just set up and must stay open. The next check
            // avoids closing a pty slave twice.
            if (child_in > 1) close(child_in);
            if (child_out > 1 && child_out != child_in) close(child_out);
            _exit(console_child_main(control_pipe[0], version));
        }
        close(control_pipe[0]);
        control = control_pipe[1];
        // While the test held the child's ends open, reading would not report the end of output
        // after the child exits.
        close(child_in);
        if (child_out != child_in) close(child_out);
    }
    void send(const std::string &keys) {
        // write may accept only part of a long string, so the rest is sent in further rounds.
        size_t done = 0;
        while (done < keys.size()) {
            ssize_t n = write(in, keys.data() + done, keys.size() - done);
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
    }
    void command(char c) { ASSERT_EQ(write(control, &c, 1), 1); }
    // Reads until the predicate holds; false after 10 s or at the end of output.
    bool wait(const std::function<bool()> &done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!read_some(100)) return done();
        }
        return true;
    }
    bool read_some(int timeout_ms) {
        struct pollfd p = {out, POLLIN, 0};
        // A timeout counts as true, meaning that more may still come. False is kept for the end of
        // output or a read error, which is also how a pty master reports that the slave side is
        // closed.
        if (poll(&p, 1, timeout_ms) <= 0) return true;
        char buffer[4096];
        ssize_t n = read(out, buffer, sizeof buffer);
        if (n <= 0) return false;
        raw.append(buffer, (size_t)n);
        screen.feed(buffer, (size_t)n);
        return true;
    }
    bool wait_row(const std::string &text) {
        return wait([&] { return screen.has_row(text); });
    }
    bool wait_current(const std::string &text) {
        return wait([&] { return screen.current() == text; });
    }
    // Ends the child and returns its exit status.
    int finish() {
        // Keeps reading while the child shuts down, since a child blocked on a full pipe or
        // terminal buffer would not exit. If the output ends before the exit is noticed, the loop
        // stops and the blocking waitpid below collects the status.
        command('q');
        close(control);
        // A pty stays open here because the loop below still reads from the same descriptor.
        if (in != out) close(in);
        while (read_some(100)) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                close(out);
                return status;
            }
        }
        int status = -1;
        waitpid(pid, &status, 0);
        close(out);
        return status;
    }
};

const char *const kBanner = "Type commands or Ctrl+C to exit.";
// Strings rather than character arrays, so that + can join them with literals.
const std::string kLeft = "\x1b[D", kRight = "\x1b[C", kUp = "\x1b[A", kDown = "\x1b[B", kHome = "\x1b[H",
                  kEnd = "\x1b[F", kDelete = "\x1b[3~";

class TextConsolePty : public ::testing::Test {
protected:
    void SetUp() override {
        child.start(true);
        // Keys typed before raw mode would be echoed by the terminal itself.
        ASSERT_TRUE(child.wait_row(kBanner)) << child.raw;
    }
    // Gives each pty test a final check that the child left normally with status 0.
    void TearDown() override {
        int status = child.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    console_child_t child;
};

TEST_F(TextConsolePty, CursorKeysEditInTheMiddleOfTheLine) {
    // Two steps left from column 3 is column 1, so X lands between a and b and the cursor ends at
    // column 2. The column is waited for separately because the cursor moves back only after the
    // tail is redrawn.
    child.send("abc" + kLeft + kLeft + "X");
    ASSERT_TRUE(child.wait_current("aXbc")) << child.raw;
    EXPECT_TRUE(child.wait([&] { return child.screen.col == 2; }));
    // Home, Delete, End and Right finish a line whose Lua prints the buffer.
    child.send(kHome + kDelete + "print('a" + kEnd + kRight + "')");
    ASSERT_TRUE(child.wait_current("print('aXbc')")) << child.screen.current();
    // Deletes the closing quote and bracket and types them again, then steps left over both so
    // that "\b" removes the c. Both 0x7f and "\b" must therefore act as backspace.
    child.send("\x7f\x7f" "')" + kLeft + kLeft + "\b" + kEnd + "\r");
    ASSERT_TRUE(child.wait_row("print('aXb')")) << child.raw;
    ASSERT_TRUE(child.wait_row("aXb")) << child.raw;
    // The console moves the cursor with backspaces and rewrites only.
    EXPECT_EQ(child.raw.find('\x1b'), std::string::npos);
}

TEST_F(TextConsolePty, LinesStopAt1023Characters) {
    // Of 1030 characters 1023 are kept. The backspace leaves 1022 and b fills the last place; if
    // the surplus were counted, the backspace would not free a place in the visible line.
    child.send(std::string(1030, 'a') + "\x7f" + "b");
    ASSERT_TRUE(child.wait([&] { std::string line = child.screen.current(); return !line.empty() && line.back() == 'b'; }));
    EXPECT_EQ(child.screen.current(), std::string(1022, 'a') + "b");
    child.send(kHome + kDelete + "\r");
}

TEST_F(TextConsolePty, HistoryKeepsDistinctLinesAndWalksBothWays) {
    child.send("\r"); // an empty line submits nothing
    // The repeated print(2) is stored once, so the second Up below already reaches print(1).
    child.send("print(1)\rprint(2)\rprint(2)\r");
    ASSERT_TRUE(child.wait([&] { return child.screen.rows.size() >= 9; })) << child.raw;
    child.send(kUp);
    ASSERT_TRUE(child.wait_current("print(2)"));
    child.send(kUp);
    ASSERT_TRUE(child.wait_current("print(1)"));
    // The "!" shows that the Up before it was handled; an unchanged line alone would prove
    // nothing.
    child.send(kUp + "!"); // nothing older: the line stays
    ASSERT_TRUE(child.wait_current("print(1)!"));
    child.send(kDown);
    ASSERT_TRUE(child.wait_current("print(2)"));
    // The first Down leaves the history for an empty line, the second has nowhere to go, and z
    // starts a fresh line.
    child.send(kDown + kDown + "z");
    ASSERT_TRUE(child.wait_current("z"));
    EXPECT_EQ(child.screen.rows.size(), 9u) << child.raw; // banner (2), 3 x (echo, output), the edit row
}

TEST_F(TextConsolePty, SixtyFifthLineOverwritesTheOldest) {
    std::string lines;
    // "--" makes each line a Lua comment, which runs without printing anything.
    for (int i = 1; i <= 65; i++) lines += "--" + std::to_string(i) + "\r";
    child.send(lines);
    ASSERT_TRUE(child.wait_row("--65"));
    std::string ups;
    // The first Up shows --65, so the 64th shows --2: the history holds 64 lines and --1 is gone.
    for (int i = 0; i < 64; i++) ups += kUp;
    child.send(ups);
    ASSERT_TRUE(child.wait_current("--2"));
    child.send(kUp + "Z");
    ASSERT_TRUE(child.wait_current("--2Z"));
}

TEST_F(TextConsolePty, SlashLinesRunAsCommandsAndEverythingElseAsLua) {
    child.send("/pong\r");
    ASSERT_TRUE(child.wait_row("pong!")) << child.raw;
    child.send("/nosuch x\r");
    ASSERT_TRUE(child.wait_row("Unknown command: /nosuch x -- type /help for the list")) << child.raw;
    // Command names are case-sensitive: "pong" exists, "Pong" does not.
    child.send("/Pong\r");
    ASSERT_TRUE(child.wait_row("Unknown command: /Pong -- type /help for the list")) << child.raw;
    // A slash followed by a space is not a command. The line goes to Lua, whose syntax error names
    // the slash.
    child.send("/ 5\r");
    ASSERT_TRUE(child.wait([&] { return child.raw.find("near '/'") != std::string::npos; })) << child.raw;
    child.send("/exec print(6 * 7)\r");
    ASSERT_TRUE(child.wait_row("42")) << child.raw;
}

TEST_F(TextConsolePty, TabCompletesTheLastWordOfSlashLines) {
    // Tab must do nothing on a line without a slash; the "|" typed next has to land directly after
    // abc.
    child.send("abc\t");
    child.send("|");
    ASSERT_TRUE(child.wait_current("abc|"));
    child.send(std::string(4, '\x7f') + "/pi\t");
    ASSERT_TRUE(child.wait_current("/ping")) << child.raw;
    // This relies on the blank that completion put after "/ping"; without it the line would become
    // "/pingt".
    child.send("t\t");
    ASSERT_TRUE(child.wait_current("/ping true")) << child.raw;
    // current() drops trailing blanks, so the blank after "true" shows only in the cursor column,
    // 11.
    EXPECT_EQ(child.screen.col, strlen("/ping true "));
    child.send("\r");
    ASSERT_TRUE(child.wait_row("true"));
    // ping and pong share no more than the "p" already typed, so the candidates are listed and the
    // line is drawn again unchanged.
    child.send("/p\t");
    ASSERT_TRUE(child.wait_row("ping  pong")) << child.raw;
    ASSERT_TRUE(child.wait_current("/p"));
}

TEST_F(TextConsolePty, OutputIsPrintedAboveTheHalfTypedLine) {
    child.send("Events.on('test:go', function() print('hi') end)\r");
    // The handler must be registered before 'g' fires the event, or "hi" would not appear.
    ASSERT_TRUE(child.wait_row("true")) << child.raw;
    child.send("abc" + kLeft + kLeft);
    ASSERT_TRUE(child.wait([&] { return child.screen.current() == "abc" && child.screen.col == 1; }));
    size_t rows = child.screen.rows.size();
    child.command('g');
    ASSERT_TRUE(child.wait_row("hi")) << child.raw;
    ASSERT_TRUE(child.wait([&] { return child.screen.current() == "abc" && child.screen.col == 1; }));
    EXPECT_EQ(child.screen.rows.size(), rows + 1);
    // The output takes over the old edit row: "hi" covers "ab" and a blank wipes the c. The edit
    // line moves to the one new row.
    EXPECT_EQ(child.screen.rows[rows - 1], "hi ");
    child.command('p');
    ASSERT_TRUE(child.wait_row("from elsewhere"));
    // X must land at column 1, which shows that the editing position survived both outputs.
    child.send("X");
    ASSERT_TRUE(child.wait_current("aXbc"));
}

// capacity includes the terminating zero, so 4 leaves room for "Hel". It must not exceed the 64
// bytes of the test's buffer.
struct strip_case_t {
    const char *text;
    size_t capacity;
    const char *plain;
};

TEST(RichText, StripDropsBoldColourAndUnderlineTags) {
    const strip_case_t cases[] = {
        {"<b>Hello</b> <c #ff0000>world</c>", 64, "Hello world"},
        {"a < b", 64, "a < b"},
        {"<bold unclosed", 64, "<bold unclosed"},
        {"<u>x</u><i>y</i>", 64, "x<i>y</i>"},
        {"</>", 64, "</>"},
        {"<b>Hello</b> <c #ff0000>world</c>", 4, "Hel"},
        {NULL, 8, ""},
    };
    for (const strip_case_t &c : cases) {
        char buffer[64];
        // Filled with 'z' so that a missing terminator shows up as trailing text.
        memset(buffer, 'z', sizeof buffer);
        rich_text_strip(c.text, buffer, c.capacity);
        EXPECT_STREQ(buffer, c.plain) << (c.text ? c.text : "(null)");
    }
    // With capacity 0 not even a terminator may be written.
    char untouched[4] = "abc";
    rich_text_strip("x", untouched, 0);
    EXPECT_STREQ(untouched, "abc");
    rich_text_strip("x", NULL, 8);
}

TEST(TextConsolePipe, PlainInputRunsLinesUntilItEndsAndPrintingGoesOn) {
    console_child_t child;
    child.start(false);
    child.send("print(1 + 1)\n/pong\n");
    close(child.in);
    // Keeps finish from closing the old descriptor number, which may belong to something else by
    // then.
    child.in = -1;
    ASSERT_TRUE(child.wait_row("pong!")) << child.raw;
    ASSERT_TRUE(child.wait_row("2")) << child.raw;
    EXPECT_TRUE(child.screen.has_row(kBanner));
    // Input has ended; output from elsewhere is still printed.
    child.command('p');
    ASSERT_TRUE(child.wait_row("from elsewhere")) << child.raw;
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(TextConsolePipe, VersionOptionSkipsTheBanner) {
    console_child_t child;
    child.start(false, true);
    // Once "ready" is on screen the console has started, so a banner would already be in the
    // output.
    child.send("print('ready')\n");
    ASSERT_TRUE(child.wait_row("ready")) << child.raw;
    EXPECT_EQ(child.raw.find("Maplorn v"), std::string::npos);
    EXPECT_EQ(child.raw.find(kBanner), std::string::npos);
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

} // namespace
