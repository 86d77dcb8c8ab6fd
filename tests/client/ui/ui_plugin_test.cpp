// The client API table for plug-ins with a fixture plug-in started by the
// real plug-in manager on a client engine: the table itself, widget kinds,
// input actions and their listeners fed real key events, windows, models, and
// what the manager undoes when the plug-in stops.
#include <gtest/gtest.h>

#include <SDL.h>

#include <set>
#include <thread>

#include "client/graphics/graphics.h"
#include "client/graphics/input.h"
#include "client/session/client_network.h"
#include "engine/plugin_context.h"
#include "tests/client/ui/imgui_headless.h"
#include "tests/fixtures/plugins/plugin_harness.h"
#include "ui/ui.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"
#include "ui/ui_plugin.h"

namespace {

// Two empty draw callbacks at different addresses, so two plug-ins can register the same kind name
// with descriptors that differ. The tests here look only at registration and never draw a widget.
void render_a(plugin_context_t *, void *, const ui_plugin_widget_args_t *, uint64_t) {}
void render_b(plugin_context_t *, void *, const ui_plugin_widget_args_t *, uint64_t) {}

// What a listener heard, in order. The test passes its address as the user pointer, so it must
// stay in scope for as long as key events can still reach the listener.
struct pressed_log_t {
    std::vector<int> presses; // 1 press, 0 release
    plugin_context_t *ctx = nullptr;
};

void on_press(plugin_context_t *ctx, bool pressed, void *user)
{
    pressed_log_t *log = static_cast<pressed_log_t *>(user);
    log->ctx = ctx;
    log->presses.push_back(pressed ? 1 : 0);
}

// Hands a made-up key event straight to the input code without SDL's queue, so a test can check
// the listener's log as soon as this returns. Fields other than type and scancode stay zero,
// including the repeat flag, so a press doesn't look like auto-repeat.
void key(SDL_Scancode code, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.scancode = code;
    input_event_process(&e);
}

class UiPluginApi : public ::testing::Test {
protected:
    plugin_harness_t h;
    probe_control_t *probe = nullptr;
    probe_control_t *probe2 = nullptr;
    client_api_t *api = nullptr;
    graphics_t graphics{};
    imgui_headless_t imgui;

    // The order matters. Both probes are added before the engine starts, and the client table is
    // set before app_init, because the probe is expected to have seen it when it was started. A
    // failed ASSERT leaves SetUp early; gtest then skips the test body but still runs TearDown.
    void SetUp() override
    {
        probe = h.add("probe", "libprobe.so");
        probe2 = h.add("probe2", "libprobe2.so");
        ASSERT_TRUE(probe && probe2);
        ASSERT_TRUE(h.start_engine({}, ENGINE_HOST_CLIENT));
        ASSERT_TRUE(input_init());
        api = ui_plugin_context_get();
        plugins_client_context_set(api);
        h.app = app_init(h.engine);
        ASSERT_TRUE(h.app);
        ASSERT_TRUE(ui_init(&graphics));
    }
    // The plug-ins stop while input is still up, because stopping one takes back its actions and
    // listeners. The table pointer outlives the fixture object, so it is reset to null; the server
    // test below expects a plug-in to find none.
    void TearDown() override
    {
        ui_shutdown();
        h.stop();
        plugins_client_context_set(nullptr);
        input_shutdown();
    }
    // Number of undo records the manager holds for one plug-in. Tests compare it before and after
    // a call to show that a refusal leaves no record and that a removal takes its record along.
    uint64_t ledger_count(plugin_context_t *ctx) { return pl_ctx_ledger(ctx)->count; }
};

} // namespace

TEST_F(UiPluginApi, TheTableIsFilledOnceAndEveryEntryIsSet)
{
    EXPECT_EQ(ui_plugin_context_get(), api);
    EXPECT_EQ(probe->start_client, api);
    EXPECT_EQ(probe->ctx->client_api, api);
    EXPECT_EQ(api->ui->draw, ui_draw_vtable());
    // Reads each sub-table as a flat array of pointers, so a newly added entry is checked without
    // touching this test. That works only while these structs hold nothing but pointers. On
    // failure the printed index is the member's position in its struct.
    struct table_t {
        const void *table;
        size_t entries;
    } tables[] = {{api->ui, sizeof(client_ui_api_t) / sizeof(void *)},
                  {api->input, sizeof(client_input_api_t) / sizeof(void *)},
                  {api->view, sizeof(client_view_api_t) / sizeof(void *)},
                  {api->world, sizeof(client_world_api_t) / sizeof(void *)},
                  {api->net, sizeof(client_net_api_t) / sizeof(void *)}};
    for (const table_t &t : tables)
        for (size_t i = 0; i < t.entries; i++)
            EXPECT_NE(static_cast<void *const *>(t.table)[i], nullptr) << i;
    // Without a session the getters answer empty, and nothing crashes.
    client_network_stats_t stats;
    // Filled with a non-zero pattern first, so that a state of 0 proves stats_get wrote the struct
    // and didn't just leave it alone.
    memset(&stats, 0xAB, sizeof stats);
    api->net->stats_get(&stats);
    EXPECT_EQ(stats.state, 0);
    EXPECT_EQ(api->net->world_tick_get(), 0u);
    uint64_t word = 7;
    EXPECT_FALSE(api->world->block_get(0, 0, 0, &word));
    // Starts as "x", so the empty string afterwards shows that the failing call still cleared the
    // buffer.
    char name[16] = "x";
    EXPECT_FALSE(api->view->gpu_name(name, sizeof name));
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(api->view->gpu_name(nullptr, 4));
}

TEST_F(UiPluginApi, WidgetKindsFollowTheirNewestOwnerAndUndoOnlyTheirOwn)
{
    plugin_context_t *a = probe->ctx, *b = probe2->ctx;
    const ui_plugin_widget_t first = {"probe:gauge", nullptr, render_a, nullptr};
    const ui_plugin_widget_t second = {"probe:gauge", nullptr, render_b, nullptr};
    const ui_plugin_widget_t no_render = {"probe:blank", nullptr, nullptr, nullptr};
    const ui_plugin_widget_t empty_name = {"", nullptr, render_a, nullptr};
    // The four refusals that follow must leave this count as it is; a stray record would make the
    // stop undo a kind that was never added.
    uint64_t before = ledger_count(a);
    EXPECT_FALSE(api->ui->widget_register(a, &no_render));
    EXPECT_FALSE(api->ui->widget_register(a, &empty_name));
    EXPECT_FALSE(api->ui->widget_register(nullptr, &first));
    EXPECT_FALSE(api->ui->widget_register(a, nullptr));
    EXPECT_EQ(ledger_count(a), before);

    ASSERT_TRUE(api->ui->widget_register(a, &first));
    ASSERT_TRUE(api->ui->widget_register(b, &second));
    // The old owner can no longer remove it, by hand or by its stop.
    EXPECT_FALSE(api->ui->widget_unregister(a, "probe:gauge"));
    ASSERT_TRUE(plugins_disable("probe", h.app));
    // The kind is still found after the first plug-in's stop because it now belongs to the second.
    // Only its presence is checked, not which callback it carries.
    ui_widget_type_t found{};
    EXPECT_TRUE(ui_widget_type_find("probe:gauge", &found));
    EXPECT_TRUE(api->ui->widget_unregister(b, "probe:gauge"));
    EXPECT_FALSE(ui_widget_type_find("probe:gauge", &found));
    EXPECT_FALSE(api->ui->widget_unregister(b, "probe:gauge"));
}

TEST_F(UiPluginApi, AThirtyThirdKindIsRefusedWithoutALedgerRecord)
{
    plugin_context_t *a = probe->ctx;
    // Filled completely before any c_str() is taken: a growing vector moves its strings, and a
    // short string's characters move with it.
    std::vector<std::string> names;
    for (int i = 0; i < 32; i++)
        names.push_back("probe:k" + std::to_string(i));
    uint64_t before = ledger_count(a);
    for (const std::string &n : names) {
        const ui_plugin_widget_t desc = {n.c_str(), nullptr, render_a, nullptr};
        ASSERT_TRUE(api->ui->widget_register(a, &desc)) << n;
    }
    EXPECT_EQ(ledger_count(a), before + 32);
    const ui_plugin_widget_t more = {"probe:more", nullptr, render_a, nullptr};
    EXPECT_FALSE(api->ui->widget_register(a, &more));
    EXPECT_EQ(ledger_count(a), before + 32);
    // The stop undoes all 32 and leaves room again.
    ASSERT_TRUE(plugins_disable("probe", h.app));
    // Registered through the other plug-in, since the first one is stopped by now.
    EXPECT_TRUE(api->ui->widget_register(probe2->ctx, &more));
}

TEST_F(UiPluginApi, ListenersSeePressAndReleaseUntilTheyAreDetached)
{
    plugin_context_t *a = probe->ctx;
    pressed_log_t log;
    // The action doesn't exist yet, so there is nothing to listen to. An id of 0 means refusal,
    // which is why real ids are checked against it.
    EXPECT_EQ(api->input->on_action(a, "jump_twice", on_press, &log), 0u);
    EXPECT_FALSE(api->input->action_register(a, "bad", "NoSuchKey"));
    ASSERT_TRUE(api->input->action_register(a, "act", "F12"));
    // The plug-in registers the bare name "act", but the input code knows it as "probe:act", with
    // the plug-in's name in front.
    EXPECT_NE(input_action_by_id("probe:act"), INPUT_NONE);
    EXPECT_EQ(api->input->on_action(a, "act", nullptr, &log), 0u);
    EXPECT_EQ(api->input->on_action(nullptr, "act", on_press, &log), 0u);
    uint64_t listener = api->input->on_action(a, "act", on_press, &log);
    ASSERT_NE(listener, 0u);
    EXPECT_EQ(ui_plugin_listener_count(), 1u);

    key(SDL_SCANCODE_F12, true);
    EXPECT_TRUE(api->input->action_is_down(a, "act"));
    // The same bare name asked through the other plug-in doesn't reach probe's action, so it reads
    // as not down even while F12 is held.
    EXPECT_FALSE(api->input->action_is_down(probe2->ctx, "act"));
    key(SDL_SCANCODE_F12, false);
    EXPECT_EQ(log.presses, (std::vector<int>{1, 0}));
    EXPECT_EQ(log.ctx, a);

    // Detaching also drops the undo record, hence one fewer. A second detach with the same id then
    // fails, as does the refusal id 0.
    uint64_t before = ledger_count(a);
    EXPECT_TRUE(api->input->off_action(a, listener));
    EXPECT_EQ(ledger_count(a), before - 1);
    EXPECT_FALSE(api->input->off_action(a, listener));
    EXPECT_FALSE(api->input->off_action(a, 0));
    EXPECT_EQ(ui_plugin_listener_count(), 0u);
    key(SDL_SCANCODE_F12, true);
    key(SDL_SCANCODE_F12, false);
    EXPECT_EQ(log.presses.size(), 2u);
}

TEST_F(UiPluginApi, StoppingThePluginUndoesActionsListenersAndKindsOnce)
{
    plugin_context_t *a = probe->ctx;
    pressed_log_t log;
    const ui_plugin_widget_t kind = {"probe:dial", nullptr, render_a, nullptr};
    ASSERT_TRUE(api->ui->widget_register(a, &kind));
    ASSERT_TRUE(api->input->action_register(a, "act", "F11"));
    ASSERT_NE(api->input->on_action(a, "act", on_press, &log), 0u);
    // One the plug-in takes back itself: its record goes with it.
    ASSERT_TRUE(api->input->action_register(a, "other", "F10"));
    EXPECT_TRUE(api->input->action_unregister(a, "other"));
    EXPECT_FALSE(api->input->action_unregister(a, "other"));

    ASSERT_TRUE(plugins_disable("probe", h.app));
    // Zero, not merely the count from before the registrations: the stop empties the whole ledger.
    // The context itself stays readable and is used again after the restart.
    EXPECT_EQ(ledger_count(a), 0u);
    EXPECT_EQ(input_action_by_id("probe:act"), INPUT_NONE);
    EXPECT_EQ(ui_plugin_listener_count(), 0u);
    ui_widget_type_t found{};
    EXPECT_FALSE(ui_widget_type_find("probe:dial", &found));
    key(SDL_SCANCODE_F11, true);
    EXPECT_TRUE(log.presses.empty());
    // Started again, the same registrations succeed.
    ASSERT_TRUE(plugins_enable("probe", h.app));
    EXPECT_TRUE(api->input->action_register(a, "act", "F11"));
    EXPECT_TRUE(api->ui->widget_register(a, &kind));
}

TEST_F(UiPluginApi, ListenerTableHoldsThirtyTwoFromPluginsStartingAtOnce)
{
    ASSERT_TRUE(api->input->action_register(probe->ctx, "a", "F1"));
    ASSERT_TRUE(api->input->action_register(probe2->ctx, "b", "F2"));
    pressed_log_t log;
    // One vector per thread, so push_back needs no lock and the listener table is all the two
    // threads compete for. Results are checked after both joins.
    std::vector<uint64_t> ids_a, ids_b;
    std::thread ta([&] {
        for (int i = 0; i < 16; i++)
            ids_a.push_back(api->input->on_action(probe->ctx, "a", on_press, &log));
    });
    std::thread tb([&] {
        for (int i = 0; i < 16; i++)
            ids_b.push_back(api->input->on_action(probe2->ctx, "b", on_press, &log));
    });
    ta.join();
    tb.join();
    // 16 + 16 calls must give 32 different ids. Two threads handed the same id would shrink the
    // set, and a refused call would put a 0 in it.
    std::set<uint64_t> ids(ids_a.begin(), ids_a.end());
    ids.insert(ids_b.begin(), ids_b.end());
    EXPECT_EQ(ids.size(), 32u);
    EXPECT_EQ(ids.count(0), 0u);
    EXPECT_EQ(ui_plugin_listener_count(), 32u);
    EXPECT_EQ(api->input->on_action(probe->ctx, "a", on_press, &log), 0u);
    EXPECT_EQ(ui_plugin_listener_count(), 32u);
    ASSERT_TRUE(plugins_disable("probe", h.app));
    // Only the stopped plug-in's listeners go: 32 - 16 = 16.
    EXPECT_EQ(ui_plugin_listener_count(), 16u);
}

TEST_F(UiPluginApi, WindowsWithoutAKeyPostNothing)
{
    // No frame is drawn in this test, so nothing empties the mailbox and each accepted call shows
    // as one more message: before + 1 after the toggle, before + 2 after the open.
    uint64_t before = ui_mailbox_count();
    api->ui->window_toggle("");
    api->ui->window_toggle(nullptr);
    api->ui->window_close("");
    api->ui->window_open(nullptr);
    EXPECT_EQ(ui_mailbox_count(), before);
    EXPECT_FALSE(api->ui->window_is_open(nullptr));
    EXPECT_FALSE(api->ui->window_is_open(""));
    api->ui->window_toggle("probe:ui/panel");
    EXPECT_EQ(ui_mailbox_count(), before + 1);
    api->ui->window_open("probe:ui/panel");
    EXPECT_EQ(ui_mailbox_count(), before + 2);
    // Reserved for the open message: the snapshot has it at once.
    EXPECT_TRUE(api->ui->window_is_open("probe:ui/panel"));
    EXPECT_FALSE(api->ui->window_is_open("probe:ui/other"));
}

TEST_F(UiPluginApi, ModelReadersConvertAsTheWindowScriptsDo)
{
    // A handle picked by the test. The model is seeded directly from JSON, without a window being
    // drawn.
    const uint64_t window = 41;
    ui_lua_window_open(window, "probe:ui/model", nullptr, nullptr);
    ASSERT_TRUE(ui_lua_model_seed(window, R"({"n": 3, "half": 2.5, "on": true, "s": "7.5"})"));
    struct string_case_t {
        // A whole number prints without decimals, a fraction with two, so 2.5 becomes "2.50"; a
        // string passes through unchanged.
        const char *path, *text;
    } strings[] = {{"$.n", "3"}, {"$.half", "2.50"}, {"$.on", "true"}, {"$.s", "7.5"}};
    for (const string_case_t &c : strings) {
        char buffer[32] = "";
        EXPECT_TRUE(api->ui->model_string(window, c.path, buffer, sizeof buffer)) << c.path;
        EXPECT_STREQ(buffer, c.text) << c.path;
    }
    double number = 0;
    // The model holds the string "7.5" here, so this covers turning text into a number.
    EXPECT_TRUE(api->ui->model_number(window, "$.s", &number));
    EXPECT_DOUBLE_EQ(number, 7.5);
    bool on = false;
    EXPECT_TRUE(api->ui->model_bool(window, "$.on", &on));
    EXPECT_TRUE(on);
    char buffer[8];
    // Handle 42 was never opened, so the reader reports failure instead of an empty value.
    EXPECT_FALSE(api->ui->model_string(window + 1, "$.n", buffer, sizeof buffer));
    ui_lua_window_close(window);
}

// Uses the harness directly, because the fixture above would set a client table. Both the pointer
// seen at start and the one in the context must be null on a server host.
TEST(UiPluginServer, TheServerHandsNoClientTable)
{
    plugin_harness_t h;
    probe_control_t *probe = h.add("probe", "libprobe.so");
    ASSERT_TRUE(probe);
    ASSERT_TRUE(h.start({}, ENGINE_HOST_SERVER));
    EXPECT_EQ(probe->start_client, nullptr);
    EXPECT_EQ(probe->ctx->client_api, nullptr);
}
