// Input actions fed synthetic SDL events (no window): presses, repeats, shared
// keys, wheel pulses, stored bindings, the table's limit and capture.
#include "client/graphics/input.h"

#include "client/graphics/screenshot.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/platform.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"

// Feeds hand-built SDL events straight into the input layer and checks what comes out by polling
// actions, through per-action listeners, and as "input:action" events gathered in g_events. The
// fixture brings up events, command line and config, but leaves starting input to each test, so
// stored bindings can be planted first. Tests flush the event queue before they read g_events. The
// later tests cover the text form of bindings, then follow the screenshot action from key press to
// chat line and file.
static testing::Environment *const _env = testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG));

namespace {

struct counts_t {
    int presses = 0;
    int releases = 0;
};

// The context is the counts_t given to input_action_listen, so that object has to outlive the
// listener.
void count_listener(void *context, bool pressed, void *user)
{
    (void)user;
    counts_t *c = (counts_t *)context;
    (pressed ? c->presses : c->releases)++;
}

// Pairs of slot and pressed flag, in order of arrival. Pressing and releasing slot 0 leaves {0,
// 1}, {0, 0}. The list is shared by the whole process, so SetUp empties it.
std::vector<std::pair<int, int>> g_events;

void action_event(event_t *event, void *user)
{
    (void)user;
    // The payload is read as two raw bytes. One of another size is dropped, so it shows up as a
    // missing entry and not as a misread pair.
    if (event->size == 2)
        g_events.push_back({((uint8_t *)event->payload)[0], ((uint8_t *)event->payload)[1]});
}

class Input : public testing::Test {
protected:
    temp_dir_t dir;
    engine_t engine{};
    std::string old_cwd;
    uint64_t listener = 0;

    void SetUp() override
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        // Relative paths now resolve inside the temporary folder, which is where the screenshot
        // test later looks for its "screenshots" directory.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        engine.events = events_get();
        engine.cmdline = cmdline_init();
        const char *argv[] = {"maplorn"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        // The engine's events and cmdline are filled in before config receives the engine.
        ASSERT_NE(config_init(&engine, nullptr), nullptr);
        g_events.clear();
        listener = events_listen(events_type_register("input:action"), action_event, nullptr);
    }
    void TearDown() override
    {
        // Events still queued are delivered while the listener, input and config exist. The rest
        // then goes down in the reverse order of setup.
        events_flush();
        events_unlisten(listener);
        input_shutdown();
        config_shutdown();
        cmdline_shutdown();
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    }
    // Starts input with this stored "input.binds" text.
    void start(const char *stored = nullptr)
    {
        // The setting must be registered and filled before input_init, which picks up the stored
        // bindings as it starts. With no text given, input starts on its defaults.
        if (stored) {
            config_meta_t meta{};
            ASSERT_TRUE(config_json_register("input.binds", "{}", "Action key bindings", &meta));
            ASSERT_TRUE(config_json_set("input.binds", stored));
        }
        ASSERT_TRUE(input_init());
    }
    static std::string stored()
    {
        // The returned text belongs to the caller, so it is copied before being freed. A null
        // result reads as an empty string.
        char *text = config_json_get("input.binds");
        std::string s = text ? text : "";
        mem_free(text);
        return s;
    }
    // Only the scancode is filled in and the keycode stays zero, so a binding has to match by
    // scancode to react.
    static void key(SDL_Scancode code, bool down, bool repeat = false)
    {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.keysym.scancode = code;
        e.key.repeat = repeat ? 1 : 0;
        input_event_process(&e);
    }
    static void button(uint8_t number, bool down)
    {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.button = number;
        input_event_process(&e);
    }
    static void wheel(float amount)
    {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.preciseY = amount;
        // The cast truncates: 0.3 gives y = 0 and 2.6 gives y = 2. The fraction survives only in
        // preciseY, and the pulse counts expected below depend on it.
        e.wheel.y = (int)amount;
        input_event_process(&e);
    }
};

TEST_F(Input, BuiltInsStartWithTheirDefaults)
{
    start();
    EXPECT_EQ(input_action_count(), 30u);
    // A sample of the slot table. Ids and slot numbers are checked in both directions, so moving a
    // built-in action to another slot fails here.
    struct {
        uint32_t slot;
        const char *id, *token;
    } cases[] = {{0, "forward", "W"},          {4, "primary", "Mouse Left"}, {7, "jump", "Space"},
                 {8, "crouch", "Left Ctrl"},  {12, "shape_select", "Mouse Middle"},
                 {16, "select_next", "Wheel Up"}, {19, "screenshot", "F2"}, {20, "mod1", "Left Shift"},
                 {27, "hotbar_7", "9"},        {29, "character", "C"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(input_action_id(c.slot), c.id);
        EXPECT_STREQ(input_action_binding_name(c.slot), c.token);
        EXPECT_EQ(input_action_by_id(c.id), c.slot);
    }
    EXPECT_NE(log_text().find("Input ready (30 actions)"), std::string::npos);
    // Starting with nothing stored also writes the defaults into the config.
    EXPECT_NE(stored().find("\"forward\":\"W\""), std::string::npos);
}

TEST_F(Input, HeldKeyPressesOnceAndRepeatsSendNothing)
{
    start();
    counts_t forward;
    ASSERT_NE(input_action_listen(INPUT_FORWARD, count_listener, &forward, nullptr), 0u);
    key(SDL_SCANCODE_W, true);
    for (int i = 0; i < 3; i++)
        key(SDL_SCANCODE_W, true, true);
    EXPECT_TRUE(input_action_active(INPUT_FORWARD));
    key(SDL_SCANCODE_W, false);
    // A second key-up has no press to end, so the release count must stay at one.
    key(SDL_SCANCODE_W, false);
    EXPECT_FALSE(input_action_active(INPUT_FORWARD));
    EXPECT_EQ(forward.presses, 1);
    EXPECT_EQ(forward.releases, 1);
    events_flush();
    EXPECT_EQ(g_events, (std::vector<std::pair<int, int>>{{0, 1}, {0, 0}}));
}

TEST_F(Input, TwoActionsOnOneKeyAreBothPressed)
{
    start();
    // Binding a key that is already in use does not take it from its first action.
    ASSERT_TRUE(input_binding_set(INPUT_BACK, "W"));
    key(SDL_SCANCODE_W, true);
    EXPECT_TRUE(input_action_active(INPUT_FORWARD));
    EXPECT_TRUE(input_action_active(INPUT_BACK));
    key(SDL_SCANCODE_W, false);
    EXPECT_FALSE(input_action_active(INPUT_BACK));
    EXPECT_NE(stored().find("\"back\":\"W\""), std::string::npos);
}

TEST_F(Input, WheelAddsRoundedPulsesAndPressesOnce)
{
    start();
    struct {
        float amount;
        uint32_t slot, pulses;
    } cases[] = {{2.6f, 16, 3}, {0.3f, 16, 1}, {-1.4f, 17, 1}, {-0.2f, 17, 1}};
    // Amounts round to the nearest whole pulse but never below one: 2.6 gives 3, 0.3 gives 1 and
    // -1.4 gives 1. The sign picks the slot, 16 for up and 17 for down.
    for (const auto &c : cases) {
        counts_t counts;
        uint64_t handle = input_action_listen(c.slot, count_listener, &counts, nullptr);
        wheel(c.amount);
        EXPECT_EQ(input_action_pulses_take(c.slot), c.pulses) << c.amount;
        // Taking the pulses resets them, so a second take finds none.
        EXPECT_EQ(input_action_pulses_take(c.slot), 0u);
        // However many pulses one wheel event adds, it makes a single press and a single release,
        // and the action is not left active.
        EXPECT_EQ(counts.presses, 1);
        EXPECT_EQ(counts.releases, 1);
        EXPECT_FALSE(input_action_active(c.slot));
        // The counts object dies with this iteration, so its listener must go first.
        input_action_unlisten(handle);
    }
    // A zero amount sends nothing. The four cases above made a press and a release each, which
    // accounts for all 8 events.
    wheel(0);
    events_flush();
    EXPECT_EQ(g_events.size(), 8u);
}

TEST_F(Input, StoredBindingsUnbindKeepOrFallBack)
{
    // An empty string and null both leave the action unbound. "Mouse Q" is no valid token, so
    // "use" falls back to its default, E.
    start(R"({"jump": "", "chat": null, "use": "Mouse Q", "plug:thing": "K"})");
    EXPECT_STREQ(input_action_binding_name(7), "");
    EXPECT_STREQ(input_action_binding_name(11), "");
    EXPECT_STREQ(input_action_binding_name(6), "E");
    key(SDL_SCANCODE_SPACE, true);
    EXPECT_FALSE(input_action_active(INPUT_JUMP));
    // An id no slot has yet keeps its stored token, and finds it when it registers.
    EXPECT_NE(stored().find("\"plug:thing\":\"K\""), std::string::npos);
    uint32_t slot = input_action_register("plug:thing", "L");
    // The built-ins fill slots 0 to 29, so the first added action gets 30. Its stored K wins over
    // the default L passed here.
    ASSERT_EQ(slot, 30u);
    EXPECT_STREQ(input_action_binding_name(slot), "K");
}

TEST_F(Input, RegisteringRefusesBadDefaultsAndAFullTable)
{
    start();
    // A refused registration uses up no slot, as the unchanged count shows.
    EXPECT_EQ(input_action_register("plug:bad", "Mouse Q"), INPUT_NONE);
    EXPECT_EQ(input_action_register("plug:none", nullptr), INPUT_NONE);
    EXPECT_EQ(input_action_count(), 30u);
    EXPECT_NE(log_text().find("Input action 'plug:none': unknown default binding '(null)'"), std::string::npos);
    // 30 built-ins plus 34 added actions fill all 64 slots, so the next new id is refused.
    for (int i = 0; i < 34; i++)
        ASSERT_EQ(input_action_register(("plug:a" + std::to_string(i)).c_str(), "K"), 30u + i);
    EXPECT_EQ(input_action_register("plug:a34", "K"), INPUT_NONE);
    EXPECT_EQ(input_action_count(), 64u);
    EXPECT_NE(log_text().find("Cannot register input action 'plug:a34': the table is full"), std::string::npos);
    // A known id still comes back in a full table.
    EXPECT_TRUE(input_action_unregister("plug:a3"));
    // "plug:a3" was given slot 30 + 3 = 33, and it gets the same slot back when registered again.
    EXPECT_FALSE(input_action_registered(33));
    EXPECT_EQ(input_action_register("plug:a3", "J"), 33u);
}

TEST_F(Input, ReRegisteringKeepsSlotAndRebinding)
{
    start();
    uint32_t slot = input_action_register("plug:zoom", "Z");
    ASSERT_EQ(slot, 30u);
    counts_t counts;
    ASSERT_NE(input_action_listen(slot, count_listener, &counts, nullptr), 0u);
    ASSERT_TRUE(input_binding_set(slot, "K"));
    ASSERT_TRUE(input_action_unregister("plug:zoom"));
    EXPECT_FALSE(input_action_unregister("plug:zoom"));
    EXPECT_EQ(input_action_by_id("plug:zoom"), INPUT_NONE);
    EXPECT_EQ(input_action_register("plug:zoom", "X"), slot);
    // The rebinding outlives the unregister: K stays, and the new default X is not used.
    EXPECT_STREQ(input_action_binding_name(slot), "K");
    key(SDL_SCANCODE_K, true);
    EXPECT_EQ(counts.presses, 0); // its listeners went with it
    char lang[64];
    // The part of an id before the colon becomes the key's prefix. An id without a colon gets
    // "base".
    input_action_lang_key(slot, lang, sizeof lang);
    EXPECT_STREQ(lang, "plug:input.zoom");
    input_action_lang_key(INPUT_JUMP, lang, sizeof lang);
    EXPECT_STREQ(lang, "base:input.jump");
}

TEST_F(Input, CaptureEndsOnEscapeUnchangedOrOnAButton)
{
    start();
    input_rebind_begin(INPUT_JUMP);
    EXPECT_TRUE(input_rebind_active(INPUT_JUMP));
    key(SDL_SCANCODE_ESCAPE, true);
    EXPECT_FALSE(input_rebind_active(INPUT_JUMP));
    EXPECT_STREQ(input_action_binding_name(INPUT_JUMP), "Space");
    EXPECT_FALSE(input_action_active(INPUT_MENU)); // the capture took the key
    key(SDL_SCANCODE_ESCAPE, false);

    input_rebind_begin(INPUT_JUMP);
    // The button that ends the capture becomes the binding and must not press an action as well.
    button(SDL_BUTTON_RIGHT, true);
    EXPECT_FALSE(input_rebind_active(INPUT_JUMP));
    EXPECT_STREQ(input_action_binding_name(INPUT_JUMP), "Mouse Right");
    EXPECT_FALSE(input_action_active(INPUT_SECONDARY));
    EXPECT_NE(stored().find("\"jump\":\"Mouse Right\""), std::string::npos);

    input_rebind_begin(INPUT_JUMP);
    // Button 7 is accepted by the capture, though its name reads "Mouse ?".
    button(7, true);
    EXPECT_STREQ(input_action_binding_name(INPUT_JUMP), "Mouse ?");
    input_rebind_begin(INPUT_CROUCH);
    wheel(-1);
    EXPECT_STREQ(input_action_binding_name(INPUT_CROUCH), "Wheel Down");
}

TEST_F(Input, BindingNamesArePerThread)
{
    start();
    // This pointer is held while another thread asks for a different name. With one buffer shared
    // between threads it would read "Space" by the time it is checked.
    const char *mine = input_action_binding_name(INPUT_FORWARD);
    std::string theirs;
    std::thread t([&] {
        const char *name = input_action_binding_name(INPUT_JUMP);
        // Copied inside the thread, because a per-thread buffer may not outlive it.
        theirs = name;
    });
    t.join();
    EXPECT_STREQ(mine, "W");
    EXPECT_EQ(theirs, "Space");
}

TEST(InputTokens, ParseAndFormat)
{
    // Kind 1 is a key with its scancode, 2 a mouse button with SDL's number, 3 the wheel with 0
    // for up and 1 for down. Matching is case-sensitive, so "Mouse left" is refused.
    struct {
        const char *token;
        bool ok;
        uint32_t kind, code;
    } cases[] = {
        {"Mouse Left", true, 2, 1}, {"Mouse X2", true, 2, 5}, {"Mouse ", false, 0, 0}, {"Mouse left", false, 0, 0},
        {"Wheel Up", true, 3, 0},   {"Wheel Down", true, 3, 1}, {"Wheel Left", false, 0, 0},
        {"Left Shift", true, 1, SDL_SCANCODE_LSHIFT}, {"F2", true, 1, SDL_SCANCODE_F2}, {"", false, 0, 0},
        {"NoSuchKey", false, 0, 0},
    };
    for (const auto &c : cases) {
        input_binding_t b{};
        EXPECT_EQ(input_binding_parse(c.token, &b), c.ok) << c.token;
        if (!c.ok)
            continue;
        EXPECT_EQ(b.kind, c.kind);
        EXPECT_EQ(b.code, c.code);
        char back[INPUT_TOKEN_MAX];
        // An accepted token must format back to exactly the same text.
        input_binding_token(&b, back, sizeof back);
        EXPECT_STREQ(back, c.token);
    }
}

// Guards g_chat, since the listener can run on the event thread while the test reads the list.
std::mutex g_chat_lock;
std::vector<std::string> g_chat;

void chat_event(event_t *event, void *user)
{
    (void)user;
    std::lock_guard<std::mutex> guard(g_chat_lock);
    g_chat.push_back(std::string((const char *)event->payload));
}

// The screenshot action queues a job from the event thread: F2 with the
// interface, Shift+F2 without, each posting its outcome to the chat.
TEST_F(Input, ScreenshotActionQueuesAShotAndPostsTheOutcome)
{
    start();
    ASSERT_TRUE(screenshot_init());
    uint64_t chat = events_listen(events_type_register("chat:client_message"), chat_event, nullptr);
    struct {
        bool shift;
        uint8_t hide_ui;
    } cases[] = {{false, 0}, {true, 1}};
    size_t expected_lines = 0;
    for (const auto &c : cases) {
        if (c.shift)
            key(SDL_SCANCODE_LSHIFT, true);
        key(SDL_SCANCODE_F2, true);
        key(SDL_SCANCODE_F2, false);
        // Lets the queued key action reach the screenshot code before the pending shot is checked.
        events_flush();
        // Neither expected value is 9, so a call that leaves the flag unwritten fails the
        // comparison.
        uint8_t hide = 9;
        ASSERT_TRUE(screenshot_frame_pending(&hide));
        EXPECT_EQ(hide, c.hide_ui);
        // Two by two pixels of three bytes make the 12 bytes filled below. The buffer is handed to
        // screenshot_frame_deliver and not freed here.
        uint8_t *pixels = (uint8_t *)mem_alloc(2 * 2 * 3);
        memset(pixels, 0x80, 12);
        screenshot_frame_deliver(pixels, 2, 2, nullptr);
        EXPECT_FALSE(screenshot_frame_pending(&hide));
        expected_lines++;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // Flushing has to come before the lock: chat_event takes the same mutex, so waiting
            // for it with the lock held could deadlock. The guard ends with each pass, which frees
            // the mutex for the next flush.
            events_flush();
            std::lock_guard<std::mutex> guard(g_chat_lock);
            // The deadline keeps a lost message from hanging the test. The size check after the
            // loop then reports it.
            if (g_chat.size() >= expected_lines || std::chrono::steady_clock::now() > deadline)
                break;
        }
        if (c.shift)
            key(SDL_SCANCODE_LSHIFT, false);
    }
    {
        std::lock_guard<std::mutex> guard(g_chat_lock);
        ASSERT_EQ(g_chat.size(), 2u);
        // Without a locale the template is its key, posted as it stands.
        EXPECT_EQ(g_chat[0], "base:chat.screenshot_saved");
    }
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator("screenshots"))
        files += entry.path().extension() == ".png";
    EXPECT_EQ(files, 2u);
    screenshot_shutdown();
    events_unlisten(chat);
}

TEST(ScreenshotChat, TemplateTakesTheTextAtItsFirstPlaceholder)
{
    struct {
        const char *format, *text, *line;
    } cases[] = {
        {"Saved %s", "screenshots/a.png", "Saved screenshots/a.png"},
        {"%s failed: %s", "x", "x failed: %s"},
        {"No placeholder", "x", "No placeholder"},
        {"", "x", ""},
    };
    // The template is not run as a printf format. Only the first %s is replaced, so "%s failed:
    // %s" with "x" gives "x failed: %s", and a template without a placeholder drops the text.
    for (const auto &c : cases) {
        char line[512];
        screenshot_chat_line(c.format, c.text, line, sizeof line);
        EXPECT_STREQ(line, c.line);
    }
}

} // namespace
