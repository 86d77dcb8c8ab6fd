// The debug plug-in libscope on a client engine with a recording drawing
// table and stand-in views: the overlay's sections and lines, its memory
// snapshot, the toggles, the F12 listener and debug.overlay(); and on a
// server engine the "debug:note" block entity's forms.
#include <gtest/gtest.h>

#include <cmath>

#include "content/block_entities.h"
#include "engine/hooks.h"
#include "engine/json.h"
#include "net/net_buffer.h"
#include "tests/client/plugins/plugin_api_fake.h"

namespace {

struct scope_fixture_t {
    plugin_harness_t h;
    fake_client_t fake;
    const ui_plugin_widget_t *overlay = nullptr;
    const ui_plugin_widget_t *toggles = nullptr;
    plugin_context_t *ctx = nullptr;
    int32_t frame_point = -1;

    // with_content: the client's base assets, for cases that aim at real blocks.
    bool start(bool with_content = false)
    {
        plugin_install(h, "debug");
        std::vector<std::string> extra;
        if (with_content) {
            h.default_assets = false;
            extra.push_back(std::string("--assets-dir=") + MAPLORN_SOURCE_DIR + "/assets");
        }
        if (!h.start_engine(extra, ENGINE_HOST_CLIENT))
            return false;
        frame_point = hooks_point_register("tick.client.frame");
        plugins_client_context_set(&fake.api);
        h.app = app_init(h.engine);
        overlay = fake.widget("debug:overlay");
        toggles = fake.widget("debug:toggles");
        ctx = fake.widget_owners.empty() ? nullptr : fake.widget_owners[0];
        return h.app && overlay && toggles && ctx;
    }
    ~scope_fixture_t() { plugins_client_context_set(nullptr); }

    std::vector<fake_draw_op_t> render()
    {
        fake.take();
        ui_plugin_widget_args_t args{"", "", "", 0, 0};
        overlay->render(ctx, nullptr, &args, 1);
        return fake.take();
    }
    std::vector<std::string> sections()
    {
        std::vector<std::string> out;
        for (const fake_draw_op_t &o : render())
            if (o.op == "section")
                out.push_back(o.text);
        return out;
    }
    // Every drawn text, one per line.
    std::string text()
    {
        std::string out;
        for (const fake_draw_op_t &o : render())
            if (!o.text.empty())
                out += o.text + "\n";
        return out;
    }
    void aim(int32_t x, int32_t y, int32_t z, uint16_t block)
    {
        fake.views.block = true;
        fake.views.lookat = {};
        fake.views.lookat.x = x;
        fake.views.lookat.y = y;
        fake.views.lookat.z = z;
        fake.views.lookat.block_id = block;
        fake.views.lookat.block = block;
        fake.views.lookat.face = 1;
        fake.views.lookat.distance = 2.5f;
    }
};

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// The first block id the registries know, for an aimed cell.
uint16_t some_block(plugin_context_t *ctx)
{
    for (uint32_t id = 1; id < 65536; id++)
        if (ctx->defs.block_by_id(ctx, (uint16_t)id))
            return (uint16_t)id;
    return 0;
}

} // namespace

TEST(ScopeOverlay, AimingAtNothingDrawsTheFiveGeneralSections)
{
    scope_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    f.fake.views.time = true;
    EXPECT_EQ(f.sections(), (std::vector<std::string>{"General", "Time", "Climate & Weather", "Graphics", "Network"}));
    const std::string text = f.text();
    EXPECT_TRUE(has(text, "Position: \xE2\x80\x94")) << text;
    EXPECT_TRUE(has(text, "Not connected")) << text;
    EXPECT_TRUE(has(text, "GPU: Test GPU  FPS: 0 (0.00 ms)")) << text;
    EXPECT_TRUE(has(text, "MSAA: off (max 8x supported)")) << text;
    EXPECT_TRUE(has(text, "Year: \xE2\x80\x94 (this dimension defines no seasons)")) << text;
}

TEST(ScopeOverlay, CompassSectorsOfYawAndWind)
{
    scope_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    f.fake.views.camera = true;
    f.fake.views.position[0] = 100.5;
    f.fake.views.position[1] = -3;
    f.fake.views.position[2] = 64;
    struct sector_case_t {
        float yaw, wind;
        const char *heading, *wind_text;
    } cases[] = {
        {-90.0f, (float)-M_PI_2, "-90\xC2\xB0 (N)", "@ 270\xC2\xB0 (N)"},
        {0.0f, 0.0f, "0\xC2\xB0 (E)", "@ 0\xC2\xB0 (E)"},
        {90.0f, (float)M_PI_2, "90\xC2\xB0 (S)", "@ 90\xC2\xB0 (S)"},
        {200.0f, (float)M_PI, "200\xC2\xB0 (W)", "@ 180\xC2\xB0 (W)"},
    };
    for (const sector_case_t &c : cases) {
        SCOPED_TRACE(c.heading);
        f.fake.views.yaw = c.yaw;
        f.fake.views.wx.wind_dir = c.wind;
        const std::string text = f.text();
        EXPECT_TRUE(has(text, c.heading)) << text;
        EXPECT_TRUE(has(text, c.wind_text)) << text;
    }
    // The chunk of the camera, rounded down.
    const std::string text = f.text();
    EXPECT_TRUE(has(text, "100.50\n,\n-3.00\n,\n64.00\n")) << text;
    EXPECT_TRUE(has(text, "(\n1\n,\n-1\n,\n1\n)\n")) << text;
}

TEST(ScopeOverlay, BlockSectionFollowsTheReadoutAndTheSettings)
{
    scope_fixture_t f;
    ASSERT_TRUE(f.start(true)) << f.h.log();
    const uint16_t block = some_block(f.ctx);
    ASSERT_NE(block, 0) << f.h.log();
    f.aim(5, 6, 7, block);
    // A whole cell of one matter (fill 0 means 256) and an empty gas record.
    f.fake.views.word = true;
    f.fake.views.block_word = block;
    f.fake.views.gas = true;
    f.fake.views.gas_record.count = 0;
    // A readout of another cell does not count for the aimed one.
    f.fake.views.readout = true;
    f.fake.views.physics.valid = 1;
    f.fake.views.physics.x = 5;
    f.fake.views.physics.y = 7;
    f.fake.views.physics.z = 7;
    f.fake.views.physics.temperature = 300;

    std::string text = f.text();
    EXPECT_TRUE(has(text, "Block\n")) << text;
    EXPECT_TRUE(has(text, "Awake: \xE2\x80\x94")) << text;
    EXPECT_TRUE(has(text, "Layers (bottom-up)\n  100% ")) << text;
    EXPECT_TRUE(has(text, "  VACUUM \xE2\x80\x94 the dimension's medium is absent")) << text;
    EXPECT_FALSE(has(text, "Dynamic")) << text;
    EXPECT_FALSE(has(text, "Tags:")) << text;

    ASSERT_TRUE(f.ctx->config.bool_set(f.ctx, "debug.physics", true));
    text = f.text();
    EXPECT_TRUE(has(text, "Dynamic (live, derived)\n  \xE2\x80\x94\n")) << text;

    f.fake.views.physics.y = 6;
    f.fake.views.physics.awake = 1;
    f.fake.views.physics.support = 2;
    f.fake.views.physics.support_reach = 3;
    text = f.text();
    EXPECT_TRUE(has(text, "Awake:\nblock\n")) << text;
    EXPECT_TRUE(has(text, "  temperature: 300.00 K (26.9 C)")) << text;
    EXPECT_TRUE(has(text, "  support: UNSUPPORTED (reach 3)")) << text;
}

TEST(ScopeOverlay, MemoryLinesChangeAtMostEveryThirtyFrames)
{
    scope_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    ASSERT_GE(f.frame_point, 0);
    f.fake.views.memory = true;
    std::set<std::string> shown;
    for (uint32_t frame = 0; frame < 90; frame++) {
        f.fake.views.chunk_memory.chunks = frame + 1;
        hooks_fire_tick((uint32_t)f.frame_point, 0.016f);
        for (const fake_draw_op_t &o : f.render())
            if (o.text.rfind("  chunks: ", 0) == 0)
                shown.insert(o.text);
    }
    EXPECT_GE(f.fake.views.memory_reads, 3u);
    EXPECT_LE(f.fake.views.memory_reads, 4u);
    EXPECT_EQ(shown.size(), f.fake.views.memory_reads);
}

TEST(ScopeOverlay, TogglesFlipTheirKeysAndTheHotkeyTogglesTheWindow)
{
    scope_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    ui_plugin_widget_args_t args{"", "", "", 0, 0};
    f.fake.take();
    f.toggles->render(f.ctx, nullptr, &args, 1);
    EXPECT_TRUE(f.fake.take().empty());

    f.fake.open_windows = {"debug:ui/overlay"};
    f.fake.clicks["base:config.debug.physics##debug.physics"] = true;
    f.toggles->render(f.ctx, nullptr, &args, 1);
    std::vector<fake_draw_op_t> ops = f.fake.take();
    size_t buttons = 0;
    for (const fake_draw_op_t &o : ops)
        if (o.op == "button") {
            buttons++;
            EXPECT_FLOAT_EQ(o.v[0], 190);
        }
    EXPECT_EQ(buttons, 7u);
    EXPECT_TRUE(f.ctx->config.bool_get(f.ctx, "debug.physics"));
    // Now on: its button is drawn in the active colour, the others are not.
    f.fake.clicks.clear();
    f.toggles->render(f.ctx, nullptr, &args, 1);
    ops = f.fake.take();
    size_t pushes = 0, pops = 0;
    for (size_t i = 0; i < ops.size(); i++) {
        pushes += ops[i].op == "push";
        pops += ops[i].op == "pop";
        if (ops[i].op == "push")
            EXPECT_EQ(ops[i + 2].text, "base:config.debug.physics##debug.physics");
    }
    EXPECT_EQ(pushes, 1u);
    EXPECT_EQ(pops, 1u);

    ASSERT_EQ(f.fake.listeners.size(), 1u);
    f.fake.listeners[0].first(f.ctx, true, f.fake.listeners[0].second);
    f.fake.listeners[0].first(f.ctx, false, f.fake.listeners[0].second);
    EXPECT_EQ(f.fake.window_calls, (std::vector<std::string>{"toggle debug:ui/overlay"}));
}

TEST(ScopeOverlay, LuaOverlayOpensClosesAndToggles)
{
    scope_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    EXPECT_EQ(lua_eval("debug.overlay(false)"), "true");
    EXPECT_EQ(lua_eval("debug.overlay(true)"), "true");
    EXPECT_EQ(lua_eval("debug.overlay()"), "true");
    EXPECT_EQ(lua_eval("debug.overlay(nil)"), "true");
    EXPECT_EQ(f.fake.window_calls, (std::vector<std::string>{"close debug:ui/overlay", "open debug:ui/overlay",
                                                             "toggle debug:ui/overlay", "toggle debug:ui/overlay"}));
    EXPECT_EQ(lua_eval("debug.test()"), "Test command executed successfully.");
    f.h.stop();
    const std::string log = f.h.log();
    EXPECT_TRUE(has(log, "Debug overlay registered (F12)")) << log;
    EXPECT_FALSE(has(log, "[E][Plugin.debug]")) << log;
}

TEST(ScopeNote, FormsKeepTheTextAndRefuseALongStoredLength)
{
    plugin_harness_t h;
    plugin_install(h, "debug");
    ASSERT_TRUE(h.start({}, ENGINE_HOST_SERVER));
    const block_entity_type_t *type = block_entity_type_by_id(block_entity_type_index("debug:note"));
    ASSERT_TRUE(type) << h.log();
    const block_entity_ops_t &ops = type->ops;
    json_doc_t config;
    const std::string config_text = R"({"text": "note one"})";
    ASSERT_TRUE(json_parse(&config, config_text.data(), config_text.size(), nullptr, nullptr));
    void *note = ops.create(type, &config);
    ASSERT_TRUE(note);

    uint8_t bytes[600];
    net_buffer_t out = net_buffer_writer(bytes, sizeof bytes);
    ASSERT_TRUE(ops.serialize(type, note, &out));
    net_buffer_t in = net_buffer_reader(bytes, out.position);
    void *copy = ops.deserialize(type, &in);
    ASSERT_TRUE(copy);
    EXPECT_STREQ(static_cast<const char *>(copy), "note one");
    ops.destroy(type, copy);

    // The JSON copy outlives the instance it came from.
    json_doc_t doc;
    doc.SetObject();
    EXPECT_TRUE(ops.to_json(type, note, &doc, &doc));
    ops.destroy(type, note);
    std::string written;
    ASSERT_TRUE(json_write(&doc, 0, &written));
    EXPECT_EQ(written, R"({"text":"note one"})");

    struct length_case_t {
        uint16_t length;
        bool loads;
    } cases[] = {{0, true}, {255, true}, {256, false}, {600, false}};
    for (const length_case_t &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> stored(2 + c.length, 'x');
        stored[0] = (uint8_t)(c.length & 0xFF);
        stored[1] = (uint8_t)(c.length >> 8);
        net_buffer_t reader = net_buffer_reader(stored.data(), stored.size());
        void *loaded = ops.deserialize(type, &reader);
        EXPECT_EQ(loaded != nullptr, c.loads);
        if (loaded) {
            EXPECT_EQ(strlen(static_cast<const char *>(loaded)), c.length);
            ops.destroy(type, loaded);
        }
    }
    // from_json takes only an object with a text.
    json_doc_t value;
    const std::string long_text = "{\"text\": \"" + std::string(300, 'y') + "\"}";
    ASSERT_TRUE(json_parse(&value, long_text.data(), long_text.size(), nullptr, nullptr));
    void *fresh = ops.create(type, nullptr);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(ops.from_json(type, fresh, &value, &value));
    EXPECT_EQ(strlen(static_cast<const char *>(fresh)), 255u);
    json_doc_t wrong;
    wrong.SetArray();
    EXPECT_FALSE(ops.from_json(type, fresh, &wrong, &wrong));
    ops.destroy(type, fresh);
}
