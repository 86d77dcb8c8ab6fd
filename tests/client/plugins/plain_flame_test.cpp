// The base-content plug-in libplain, started by the real plug-in manager: the
// folders it asks for on each host and its "flame" widget drawn through a
// recording drawing table with an injected UI clock.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/json.h"
#include "tests/client/plugins/plugin_api_fake.h"
#include "tests/client/ui/imgui_headless.h"
#include "ui/ui_draw.h"

namespace {

// Drives the flame widget as a client would and checks what it draws. start() runs the plug-in
// against the fake client and keeps the descriptor it registered; draw() then does one parse,
// render and free cycle and returns only that render's operations. The bound value, the sizes and
// the clock come from the test, which makes the drawings repeatable. The last test swaps in the
// real drawing table and measures coloured area instead.
struct flame_fixture_t {
    plugin_harness_t h;
    fake_client_t fake;
    const ui_plugin_widget_t *flame = nullptr;
    plugin_context_t *ctx = nullptr;

    bool start()
    {
        plugin_install(h, "vanilla");
        if (!plugin_client_start(h, fake))
            return false;
        // The pointer leads into the fake's widget list, so it holds only until another widget is
        // registered. Owner 0 belongs to widget 0, which suits a run with one plug-in installed.
        flame = fake.widget("flame");
        ctx = fake.widget_owners.empty() ? nullptr : fake.widget_owners[0];
        return flame && ctx;
    }
    // The body runs before the members are destroyed, so the manager lets go of the table while
    // the fake still exists.
    ~flame_fixture_t() { plugins_client_context_set(nullptr); }

    // Parses the element's JSON and draws it once; the state is freed after.
    std::vector<fake_draw_op_t> draw(const std::string &element, float args_width, float args_height,
                                     const char *bind = "")
    {
        json_doc_t doc;
        EXPECT_TRUE(json_parse(&doc, element.data(), element.size(), nullptr, nullptr));
        void *state = nullptr;
        EXPECT_TRUE(flame->parse(ctx, &doc, &state));
        ui_plugin_widget_args_t args{"", bind, "", args_width, args_height};
        // Drops whatever was recorded earlier, so the returned list starts with this render's own
        // reserve.
        fake.take();
        flame->render(ctx, state, &args, 7);
        flame->free(ctx, state);
        return fake.take();
    }
};

size_t count_op(const std::vector<fake_draw_op_t> &ops, const std::string &op)
{
    size_t n = 0;
    for (const fake_draw_op_t &o : ops)
        n += o.op == op;
    return n;
}

} // namespace

// The fourth case settles the precedence: the element says height 50, but the argument 30 wins. A
// zero argument counts as not given, and values of the wrong type or a root that is no object lead
// to 64 by 80.
TEST(PlainFlame, SizeComesFromArgumentsThenTheElementThenTheDefaults)
{
    flame_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    struct size_case_t {
        const char *element;
        float args_width, args_height; // "width" and "size" as the tree hands them
        float width, height;
    } cases[] = {
        {R"({"type": "flame"})", 0, 0, 64, 80},
        {R"({"type": "flame", "width": 100})", 100, 0, 100, 80},
        {R"({"type": "flame", "height": 50})", 0, 0, 64, 50},
        {R"({"type": "flame", "height": 50, "size": 30})", 0, 30, 64, 30},
        {R"({"type": "flame", "width": "wide", "height": true})", 0, 0, 64, 80},
        {R"([1, 2])", 0, 0, 64, 80},
    };
    for (const size_case_t &c : cases) {
        SCOPED_TRACE(c.element);
        std::vector<fake_draw_op_t> ops = f.draw(c.element, c.args_width, c.args_height);
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(ops[0].op, "reserve");
        EXPECT_FLOAT_EQ(ops[0].v[0], c.width);
        EXPECT_FLOAT_EQ(ops[0].v[1], c.height);
        // The background fills the reserved box from its corner.
        ASSERT_EQ(ops[1].op, "rect");
        EXPECT_FLOAT_EQ(ops[1].v[2] - ops[1].v[0], c.width);
        EXPECT_FLOAT_EQ(ops[1].v[3] - ops[1].v[1], c.height);
        EXPECT_EQ(ops[1].colour, 0x120E0CC8u);
    }
}

TEST(PlainFlame, UnboundOrMissingValueDrawsEmbersWithinTheirAlphaRange)
{
    flame_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    f.fake.model_bools["$.lit"] = false;
    // Three ways of being unlit: no path, a path the model does not know, and a path that holds
    // false.
    for (const char *bind : {"", "$.nothing_here", "$.lit"}) {
        SCOPED_TRACE(bind);
        for (int step = 0; step < 200; step++) {
            f.fake.now = step * 0.037;
            std::vector<fake_draw_op_t> ops = f.draw(R"({"type": "flame"})", 0, 0, bind);
            ASSERT_EQ(count_op(ops, "circle"), 5u);
            ASSERT_EQ(count_op(ops, "triangle"), 0u);
            for (const fake_draw_op_t &o : ops) {
                if (o.op != "circle")
                    continue;
                // The low byte is the alpha, checked on its own below; the mask leaves red, green
                // and blue.
                EXPECT_EQ(o.colour & 0xFFFFFF00u, 0x78280A00u);
                EXPECT_GE(o.colour & 0xFFu, 90u);
                EXPECT_LE(o.colour & 0xFFu, 170u);
            }
        }
    }
}

TEST(PlainFlame, LitFlameDrawsFiveTonguesWhoseReachStaysInItsBand)
{
    flame_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    f.fake.model_bools["$.burning"] = true;
    // Both tables are indexed by row, the order in which the triangles are drawn; a factor is the
    // tongue's full reach as a share of the height.
    const float height_factor[5] = {0.78f, 0.70f, 0.92f, 0.62f, 0.40f};
    const uint32_t colours[5] = {0xC8280AD2u, 0xDC460FD2u, 0xF07814E6u, 0xFABE28EBu, 0xFFF0B4F0u};
    const float width = 100, height = 120;
    for (int step = 0; step < 300; step++) {
        f.fake.now = step * 0.0213;
        std::vector<fake_draw_op_t> ops = f.draw(R"({"type": "flame"})", width, height, "$.burning");
        // This also keeps row below 5 in the loop, so the two tables are not read past their end.
        ASSERT_EQ(count_op(ops, "triangle"), 5u);
        ASSERT_EQ(count_op(ops, "circle"), 5u);
        // The fake's reserve puts the top at y 20, and the tongues stand 12 percent of the height
        // above the bottom: 20 + 120 - 14.4 = 125.6.
        const float base = 20 + height - 0.12f * height;
        int row = 0;
        for (const fake_draw_op_t &o : ops) {
            if (o.op != "triangle")
                continue;
            EXPECT_EQ(o.colour, colours[row]);
            // v[5] is the y of the third corner, the tip; y grows downwards, so a higher tip gives
            // a larger reach.
            float reach = base - o.v[5];
            float full = height_factor[row] * height;
            // Row 0 has a full reach of 0.78 * 120 = 93.6, so its tip must stay 65.52 to 93.6
            // above the base.
            EXPECT_GE(reach, 0.7f * full - 1e-3f) << "row " << row;
            EXPECT_LE(reach, 1.0f * full + 1e-3f) << "row " << row;
            row++;
        }
    }
}

TEST(PlainFlame, NullStateDrawsTheDefaultSize)
{
    flame_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    ui_plugin_widget_args_t args{"", "", "", 0, 0};
    f.fake.take();
    f.flame->render(f.ctx, nullptr, &args, 1);
    std::vector<fake_draw_op_t> ops = f.fake.take();
    ASSERT_FALSE(ops.empty());
    EXPECT_FLOAT_EQ(ops[0].v[0], 64);
    EXPECT_FLOAT_EQ(ops[0].v[1], 80);
}

TEST(PlainFlame, ClientLoadsItsClientFolderAndServerOnlyItsAssets)
{
    {
        // The inner block ends this fixture before the second fake is built; otherwise its
        // destructor would clear the current() that the second one had set.
        flame_fixture_t f;
        ASSERT_TRUE(f.start()) << f.h.log();
        EXPECT_NE(f.ctx->assets.json_get(f.ctx, "vanilla:ui/hearth"), nullptr);
        // Stopping first lets the search for error lines cover the shutdown as well.
        f.h.stop();
        const std::string log = f.h.log();
        EXPECT_NE(log.find("Registered the flame widget"), std::string::npos) << log;
        EXPECT_EQ(log.find("[E][Plugin.vanilla]"), std::string::npos) << log;
    }
    plugin_harness_t h;
    fake_client_t fake;
    plugin_install(h, "vanilla");
    ASSERT_TRUE(h.start({}, ENGINE_HOST_SERVER));
    EXPECT_TRUE(fake.widgets.empty());
    h.stop();
    const std::string log = h.log();
    EXPECT_NE(log.find("Loaded vanilla assets"), std::string::npos) << log;
    EXPECT_EQ(log.find("client_assets"), std::string::npos) << log;
    EXPECT_EQ(log.find("flame widget"), std::string::npos) << log;
}

// Drawn for real through Dear ImGui: the burning flame's box is mostly its
// tongues' colours, the cold one's holds none of them and only a little of
// the embers' red.
TEST(PlainFlame, RealDrawingShowsTonguesOnlyInTheLitFlame)
{
    flame_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    imgui_headless_t imgui;
    // Only the drawing table is replaced; model_bool and ui.time still answer from the fake.
    f.fake.ui.draw = ui_draw_vtable();
    f.fake.model_bools["$.burning"] = true;
    f.fake.model_bools["$.cold"] = false;
    f.fake.now = 1.25;
    const uint32_t tongues[5] = {0xC8280AD2u, 0xDC460FD2u, 0xF07814E6u, 0xFABE28EBu, 0xFFF0B4F0u};
    double tongue_area[2] = {}, ember_area[2] = {};
    const char *binds[2] = {"$.burning", "$.cold"};
    for (int i = 0; i < 2; i++) {
        int from = 0, to = 0;
        imgui.frame([&] {
            // The index counts before and after the render bracket the triangles the widget added,
            // so nothing else in the window is measured.
            from = ImGui::GetWindowDrawList()->IdxBuffer.Size;
            ui_plugin_widget_args_t args{"", binds[i], "", 96, 120};
            f.flame->render(f.ctx, nullptr, &args, 3);
            to = ImGui::GetWindowDrawList()->IdxBuffer.Size;
        });
        for (uint32_t colour : tongues)
            tongue_area[i] += draw_area(imgui.last_list, from, to, ui_col32(colour));
        // An ember's alpha depends on the clock, and colours are matched whole, so each alpha in
        // the range is summed.
        for (uint32_t alpha = 90; alpha <= 170; alpha++)
            ember_area[i] += draw_area(imgui.last_list, from, to, ui_col32(0x78280A00u | alpha));
    }
    const double box = 96.0 * 120.0;
    EXPECT_GT(tongue_area[0], 0.25 * box);
    // The lit flame draws circles too, but none in an ember colour.
    EXPECT_EQ(ember_area[0], 0.0);
    EXPECT_EQ(tongue_area[1], 0.0);
    EXPECT_GT(ember_area[1], 0.0);
    EXPECT_LT(ember_area[1], 0.05 * box);
}
