// The debug plug-in libscope on a client engine with a recording drawing
// table and stand-in views: the overlay's sections and lines, its memory
// snapshot, the toggles, the F12 listener and debug.overlay(); and on a
// server engine the "debug:note" block entity's forms.
#include <gtest/gtest.h>

#include <cmath>

#include "content/block_entities.h"
#include "content/blocks_parse.h"
#include "content/items.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/json.h"
#include "net/net_buffer.h"
#include "tests/client/plugins/plugin_api_fake.h"

namespace {

// Runs the debug plug-in's two widgets on a client engine without a window: a fake client supplies
// the drawing table and the view values, and the drawn operations come back as a list to compare.
// A test calls start() first, since overlay, toggles and ctx are null until then, then sets fields
// of fake.views and renders. The helpers below call the overlay anew each time, so each sees the
// views as they are at that moment. The views keep their values between renders, so a table of
// cases must overwrite whatever the case before it set.
struct scope_fixture_t {
    plugin_harness_t h;
    fake_client_t fake;
    const ui_plugin_widget_t *overlay = nullptr;
    const ui_plugin_widget_t *toggles = nullptr;
    plugin_context_t *ctx = nullptr;
    // Stays -1 until start() registers the frame point. The memory test checks it is not negative
    // before casting it to unsigned and firing it by hand.
    int32_t frame_point = -1;

    // with_content: the client's base assets, for cases that aim at real blocks.
    // Small fixture assets go into the default asset folder before this.
    bool start(bool with_content = false)
    {
        plugin_install(h, "debug");
        std::vector<std::string> extra;
        if (with_content) {
            // A test uses either the small fixture files or the real base assets: with content,
            // the harness's default folder is switched off and the base client folder is passed as
            // an argument instead.
            h.default_assets = false;
            extra.push_back(std::string("--assets-dir=") + MAPLORN_BASE_CLIENT_ASSETS_DIR);
        }
        if (!h.start_engine(extra, ENGINE_HOST_CLIENT))
            return false;
        frame_point = hooks_point_register("tick.client.frame");
        // Set before the plug-in registers its widgets, because the lookups below find only what
        // was registered through this fake table.
        plugins_client_context_set(&fake.api);
        h.app = app_init(h.engine);
        // The content reloads once more on the event thread after start.
        events_flush();
        overlay = fake.widget("debug:overlay");
        toggles = fake.widget("debug:toggles");
        // The context owning the first registered widget serves as the plug-in's own. The tests
        // pass it to the render callbacks and use it to reach the definitions and the settings.
        ctx = fake.widget_owners.empty() ? nullptr : fake.widget_owners[0];
        // A missing widget or context makes this false, so the ASSERT_TRUE in each test stops it
        // before a null pointer is used.
        return h.app && overlay && toggles && ctx;
    }
    // This body runs before the members are destroyed, and fake goes before h because it is
    // declared later. Clearing the pointer here keeps it from pointing at a dead fake.api while h
    // is torn down.
    ~scope_fixture_t() { plugins_client_context_set(nullptr); }

    std::vector<fake_draw_op_t> render()
    {
        // take() returns the recorded operations and empties the list, so this first call drops
        // leftovers and the second returns this render alone.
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
        // Each operation gets a line of its own, so a row drawn in pieces is spread over several
        // lines: a position reads "100.50\n,\n-3.00\n,\n64.00\n". A needle that includes the line
        // breaks therefore checks whole pieces and their order.
        for (const fake_draw_op_t &o : render())
            if (!o.text.empty())
                out += o.text + "\n";
        return out;
    }
    // Replaces the whole look-at record but leaves the readout, the cell word and the gas view
    // alone. A test that aims at another block keeps those from before.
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
    // A readout that counts for the aimed cell.
    void readout_here()
    {
        fake.views.readout = true;
        // Clears the readout first so nothing of an earlier case remains, then copies the cell
        // from the look-at record. Hence aim() has to be called before this.
        fake.views.physics = {};
        fake.views.physics.valid = 1;
        fake.views.physics.x = fake.views.lookat.x;
        fake.views.physics.y = fake.views.lookat.y;
        fake.views.physics.z = fake.views.lookat.z;
    }
    uint16_t block_id(const char *name)
    {
        const block_def_t *def = ctx->defs.block_get(ctx, name);
        // The definition found by name is matched by pointer against each id in turn. The counter
        // is 32 bits wide because a 16-bit one would wrap before reaching 65536 and never end the
        // loop. An unknown name gives 0, which the callers assert against.
        for (uint32_t id = 1; def && id < 65536; id++)
            if (ctx->defs.block_by_id(ctx, (uint16_t)id) == def)
                return (uint16_t)id;
        return 0;
    }
    uint16_t item_id(const std::string &name)
    {
        for (uint32_t id = 1; id < 65536; id++) {
            const item_def_t *def = ctx->defs.item_by_id(ctx, (uint16_t)id);
            // Ids without a definition or without a name are skipped. Variant items can be found
            // by their template instead, as the item test does for the rod.
            if (def && def->id && name == def->id)
                return (uint16_t)id;
        }
        return 0;
    }
    // The texts of one section, from its title to the next one.
    std::vector<fake_draw_op_t> section(const std::string &title)
    {
        std::vector<fake_draw_op_t> out;
        bool in = false;
        for (const fake_draw_op_t &o : render()) {
            // A title switches collecting on or off and is not collected itself. Operations
            // without text are left out, and whole operations are returned because the machine
            // test also needs their kind and colour.
            if (o.op == "section")
                in = o.text == title;
            else if (in && !o.text.empty())
                out.push_back(o);
        }
        return out;
    }
    std::string section_text(const std::string &title)
    {
        std::string out;
        for (const fake_draw_op_t &o : section(title))
            out += o.text + "\n";
        return out;
    }
};

// Two blocks (one with every material property authored, one with none), an
// authored tool made of the first and a variant item of it.
void scope_overlay_write_assets(const temp_dir_t &tmp)
{
    // These files must be written before start(), which loads them. The values come back in the
    // expected texts of the static and item tests, so a change here needs one there. Luminosity is
    // not authored, and the expected texts show it as 0.00.
    tmp.write("assets/test/blocks/rock.json", R"({
  "tags": ["test:rocks"],
  "properties": {
    "density": 2600, "heat_capacity": 790, "thermal_conductivity": 2.5, "viscosity": 0.5,
    "latent_heat": 400000, "latent_heat_vaporization": 6000000, "emissivity": 0.9, "friction": 0.7,
    "hardness": 6, "restitution": 0.2, "compressibility": 2e-11, "strength": 100000000, "porosity": 0.25,
    "magnetism": 0.125, "electrical_conductivity": 0.001, "dielectric_breakdown": 10000000,
    "radioactivity": 12.5, "melting_point": 1473.3, "boiling_point": 2773.3,
    "transparency": {"solid": 0.1, "liquid": 0.5, "gas": 1.0}
  }
})");
    tmp.write("assets/test/blocks/bare.json", "{}");
    tmp.write("assets/test/tags/blocks/rocks.json", R"({"values": ["test:rock"]})");
    // The two tool entries are expected as two tool lines in this order, and the texture
    // test:items/pick as test:textures/items/pick.
    tmp.write("assets/test/items/pick.json", R"({
  "model": "test:models/pick", "texture": "test:items/pick", "material": "test:rock",
  "components": {"stack_size": 1, "tool": ["test:pick", "test:dig"]}
})");
    // The materials come from the tag file above, which lists test:rock alone, so the rod is
    // expected as a variant of that block. Its stack size of 64 appears in the item test as
    // "5/64".
    tmp.write("assets/test/items/rod.json", R"({
  "variants": {"materials": "#test:rocks"},
  "components": {"stack_size": 64}
})");
}

// The lines of a drawn op list whose text starts with the prefix.
std::vector<std::string> scope_overlay_lines(const std::vector<fake_draw_op_t> &ops, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const fake_draw_op_t &o : ops)
        if (o.text.rfind(prefix, 0) == 0)
            out.push_back(o.text);
    return out;
}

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

// Only the time view is on, so the rest must fall back: the position is a dash without a camera,
// and the network section says it is not connected. Comparing the complete list of titles also
// proves that no block or item section appears.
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
    // Yaw is given in degrees and the wind in radians, with 0 as east and 90 degrees as south in
    // both. They are drawn differently below zero: a yaw of -90 stays -90, while a wind of minus
    // half pi becomes 270. A yaw of 200 is not exactly west but lies nearest to it.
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
    // The -3 tells the two roundings apart: rounding down gives chunk -1, where cutting off the
    // fraction would give 0. Both 100.5 and 64 lie in chunk 1.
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
    // The readout is marked valid, so only its cell differs: y is 7 here and 6 in the aimed cell.
    // That must leave the awake line at a dash.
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

    // The setting adds the dynamic part, but the readout still belongs to the other cell, so a
    // dash stands under its title in place of values.
    ASSERT_TRUE(f.ctx->config.bool_set(f.ctx, "debug.physics", true));
    text = f.text();
    EXPECT_TRUE(has(text, "Dynamic (live, derived)\n  \xE2\x80\x94\n")) << text;

    // Moving the readout to y 6 makes it match the aimed cell, and its values appear. 300 K less
    // 273.15 is 26.85, drawn as 26.9 C.
    f.fake.views.physics.y = 6;
    f.fake.views.physics.awake = 1;
    f.fake.views.physics.support = 2;
    f.fake.views.physics.support_reach = 3;
    text = f.text();
    EXPECT_TRUE(has(text, "Awake:\nblock\n")) << text;
    EXPECT_TRUE(has(text, "  temperature: 300.00 K (26.9 C)")) << text;
    EXPECT_TRUE(has(text, "  support: UNSUPPORTED (reach 3)")) << text;
}

TEST(ScopeOverlay, MachineReadoutsShowEachSectionTheCellHas)
{
    scope_fixture_t f;
    scope_overlay_write_assets(f.h.tmp);
    ASSERT_TRUE(f.start()) << f.h.log();
    const uint16_t rock = f.block_id("test:rock");
    ASSERT_NE(rock, 0) << f.h.log();
    ASSERT_TRUE(f.ctx->config.bool_set(f.ctx, "debug.physics", true));
    f.aim(1, 2, 3, rock);

    struct machine_case_t {
        const char *name;
        // A plain function pointer, so the lambdas in the table must not capture anything. Each
        // one writes only to the readout it is given.
        void (*fill)(packet_block_physics_response_t *r);
        std::vector<std::string> lines; // the machine lines, in order
        std::vector<std::string> red;   // those drawn in red
    } cases[] = {
        {"no machine", [](packet_block_physics_response_t *) {}, {}, {}},
        {"running shaft",
         [](packet_block_physics_response_t *r) {
             r->kinetic = {};
             r->kinetic.state = 2;
             r->kinetic.axis = 4; // shown modulo 3
             // 10.471975 rad/s times 60 over two pi is 100 turns a minute. The axis of 4 leaves 1
             // when divided by 3, which is drawn as Y.
             r->kinetic.speed = 10.471975f;
             // 150.25 lies exactly between two steps of one decimal and is expected as 150.2, the
             // even neighbour, not 150.3.
             r->kinetic.torque = 150.25f;
             r->kinetic.strength = 2000;
             r->kinetic.load = 12.5f;
             r->kinetic.own_torque = -1.5f;
             r->kinetic.power = 1571;
             r->kinetic.members = 7;
         },
         {"  rotation: running", "  speed: 10.472 rad/s (+100.0 rpm about Y)",
          "  torque: 150.2 / 2000.0 N m (capacity, 0 = unrated)", "  load: 12.5 N m  drive: -1.5 N m",
          "  network: 7 members, 1571.0 W"},
         {}},
        {"overstressed shaft with its weakest link",
         [](packet_block_physics_response_t *r) {
             r->kinetic = {};
             r->kinetic.state = 5;
             // One radian a second backwards is about -9.549 turns a minute, drawn as -9.5. The
             // weakest link line appears only in this case, the one that sets has_weak_point, and
             // its coordinates keep their signs.
             r->kinetic.speed = -1;
             r->kinetic.has_weak_point = 1;
             r->kinetic.weak_x = 1;
             r->kinetic.weak_y = -2;
             r->kinetic.weak_z = 30;
         },
         {"  rotation: overstressed", "  speed: -1.000 rad/s (-9.5 rpm about X)",
          "  torque: 0.0 / 0.0 N m (capacity, 0 = unrated)", "  load: 0.0 N m  drive: 0.0 N m",
          "  network: 0 members, 0.0 W", "  weakest link: 1 -2 30"},
         {"  rotation: overstressed"}},
        {"unknown rotation state",
         [](packet_block_physics_response_t *r) {
             r->kinetic = {};
             // A state the overlay has no name for is drawn as a question mark, in red like the
             // overstressed one. The remaining rotation lines must still follow.
             r->kinetic.state = 9;
             r->kinetic.axis = 2;
         },
         {"  rotation: ?", "  speed: 0.000 rad/s (+0.0 rpm about Z)",
          "  torque: 0.0 / 0.0 N m (capacity, 0 = unrated)", "  load: 0.0 N m  drive: 0.0 N m",
          "  network: 0 members, 0.0 W"},
         {"  rotation: ?"}},
        {"solved DC load on two wires",
         [](packet_block_physics_response_t *r) {
             r->electric = {};
             r->electric.flags = 1 | 2 | 16;
             r->electric.kind = 1;
             r->electric.terminals = 2;
             r->electric.circuit_nodes = 3;
             // The figures agree with each other: 12 V times 0.5 A is 6 W, and 12 V over 0.5 A is
             // 24 ohm. The overlay draws the fields as received, though: the converter case has
             // 230 V and still shows 0 W.
             r->electric.v_dc = 12;
             r->electric.i_dc = 0.5f;
             r->electric.power = 6;
             r->electric.resistance = 24;
             r->electric.supply = 6;
             r->electric.demand = 6;
             r->electric.out_v_dc = 99; // terminals 3-4 belong to converters only
             r->electric.wire_count = 2;
             // The four values are the item, the count, the current and the temperature. The
             // nearest float to 293.15 lies just below it, so one decimal gives 293.1.
             r->electric.wires[0] = {41, 1, 0.5f, 293.15f};
             r->electric.wires[1] = {42, 4, -0.25f, 300};
         },
         {"  electric: load DC, 2 terminal(s), circuit of 3 nodes",
          "  1-2: 12.0000 V DC 0.0000 V AC, 0.5000 A DC 0.0000 A AC",
          "  power 6.000 W, heat 0.000 W, R 24.0000 ohm, EMF 0.000 V; circuit 6.00 W supply / 6.00 W demand",
          "  wire 1: item 41 x1, 0.500 A, 293.1 K", "  wire 2: item 42 x4, -0.250 A, 300.0 K"},
         {}},
        {"open unsolved AC converter",
         [](packet_block_physics_response_t *r) {
             r->electric = {};
             // Unlike the other two electric cases this one lacks the bit 2, and its line says
             // "(unsolved)". Its kind is the converter, so a line for terminals 3-4 is expected as
             // well.
             r->electric.flags = 1 | 4 | 8;
             r->electric.kind = 4;
             r->electric.terminals = 4;
             r->electric.v_ac = 230;
             r->electric.out_v_ac = 23;
             r->electric.out_i_ac = 1.25f;
         },
         {"  electric: converter AC, 4 terminal(s), circuit of 0 nodes (unsolved), OPEN",
          "  1-2: 0.0000 V DC 230.0000 V AC, 0.0000 A DC 0.0000 A AC",
          "  3-4: 0.0000 V DC 23.0000 V AC, 0.0000 A DC 1.2500 A AC",
          "  power 0.000 W, heat 0.000 W, R 0.0000 ohm, EMF 0.000 V; circuit 0.00 W supply / 0.00 W demand"},
         {}},
        {"unknown element kind",
         [](packet_block_physics_response_t *r) {
             r->electric = {};
             r->electric.flags = 1 | 2;
             // One past the converter's kind, the highest named in these cases. The name becomes a
             // question mark, but unlike an unknown rotation state it is not drawn in red.
             r->electric.kind = 5;
         },
         {"  electric: ? DC, 0 terminal(s), circuit of 0 nodes",
          "  1-2: 0.0000 V DC 0.0000 V AC, 0.0000 A DC 0.0000 A AC",
          "  power 0.000 W, heat 0.000 W, R 0.0000 ohm, EMF 0.000 V; circuit 0.00 W supply / 0.00 W demand"},
         {}},
        {"pipe behind a shut valve",
         [](packet_block_physics_response_t *r) {
             r->pipe = {};
             r->pipe.flags = 1 | 2 | 4;
             r->pipe.members = 5;
             r->pipe.volume = 1280;
             r->pipe.liquid = 9;
             r->pipe.liquid_layers = 640;
             r->pipe.gas_count = 1;
             r->pipe.pressure = 150000;
             r->pipe.wall_limit = 2000000;
             r->pipe.temperature = 290;
             r->pipe.surface = 64.5f;
             // The sign of the flow is always drawn: -0.50 here and +0.00 for the idle pipe in the
             // next case.
             r->pipe.open_ends = 2;
             r->pipe.end_flow = -0.5f;
         },
         {"  pipe: 5 members, 640 / 1280 layers of liquid (def 9), 1 gas(es), valve SHUT",
          "  pipe: 150000 Pa (rating +2000000), 290.0 K, level 64.50, 2 ports, flow here -0.50/s"},
         {}},
        {"unsolved driven pipe with an open valve",
         [](packet_block_physics_response_t *r) {
             r->pipe = {};
             r->pipe.flags = 1 | 4 | 8 | 16;
             r->pipe.drive_flow = 0.0025f;
             r->pipe.drive_pressure = 50000;
         },
         {"  pipe: 0 members, 0 / 0 layers of liquid (def 0), 0 gas(es) (unsolved), valve open",
          "  pipe: 0 Pa (rating +0), 0.0 K, level 0.00, 0 ports, flow here +0.00/s",
          "  drive: 0.0025 m3/s against 50000 Pa, moving 0.00/s"},
         {}},
        {"loaded wall",
         [](packet_block_physics_response_t *r) {
             // The load is a field of its own, chosen here to fit the two pressures: 30000 over
             // 40000 is 0.75.
             r->wall = {1, 0.75f, 30000, 40000};
         },
         {"  wall: load 0.75 (30000 Pa over 40000 Pa rating)"},
         {}},
    };
    // Only lines with one of these prefixes are compared, so the other block lines cannot disturb
    // the cases. A new kind of machine line needs its prefix here, or it goes unchecked.
    const std::vector<std::string> prefixes = {"  rotation:", "  speed:", "  torque:", "  load:", "  network:",
                                               "  weakest", "  electric:", "  1-2:", "  3-4:", "  power ",
                                               "  wire ", "  pipe:", "  drive:", "  wall:"};
    for (const machine_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before fill, since it clears the record: the machine of the previous case
        // would otherwise show again in this one.
        f.readout_here();
        c.fill(&f.fake.views.physics);
        std::vector<std::string> lines, red;
        for (const fake_draw_op_t &o : f.section("Block"))
            for (const std::string &prefix : prefixes)
                if (o.text.rfind(prefix, 0) == 0) {
                    lines.push_back(o.text);
                    if (o.op == "colored" && o.colour == 0xF05959FFu) {
                        red.push_back(o.text);
                    }
                    // Stops at the first matching prefix, so a line is counted once even if a
                    // second one fits it too.
                    break;
                }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(red, c.red);
    }
    // The same readout for another cell shows none of it.
    f.fake.views.physics.y = 99;
    // The last case left the wall filled and still valid, so the cell is the only thing that can
    // hide the line.
    EXPECT_TRUE(scope_overlay_lines(f.section("Block"), "  wall:").empty());
}

TEST(ScopeOverlay, StaticPartListsTheDefinitionsProperties)
{
    scope_fixture_t f;
    scope_overlay_write_assets(f.h.tmp);
    ASSERT_TRUE(f.start()) << f.h.log();
    const uint16_t rock = f.block_id("test:rock"), bare = f.block_id("test:bare");
    ASSERT_NE(rock, 0) << f.h.log();
    ASSERT_NE(bare, 0) << f.h.log();
    f.aim(1, 2, 3, rock);
    EXPECT_FALSE(has(f.section_text("Block"), "Static")) << "only with debug.physics";

    ASSERT_TRUE(f.ctx->config.bool_set(f.ctx, "debug.physics", true));
    std::string text = f.section_text("Block");
    // The comparison starts at this title and runs for the length of the expected text, so order
    // and spacing are checked exactly while the layers after it are not.
    const size_t start = text.find("Static (definition)\n");
    ASSERT_NE(start, std::string::npos) << text;
    // The points are authored in kelvin and shown in both units: 1473.3 less 273.15 is 1200.15,
    // drawn as 1200.2 C. Very large and very small values may turn to exponents, such as 1e+07 for
    // the breakdown field.
    const std::string expected = "Static (definition)\n"
                                 "  density: 2600.0 kg/m3\n"
                                 "  heat capacity: 790.0 J/(kg K)\n"
                                 "  thermal conductivity: 2.500 W/(m K)\n"
                                 "  viscosity: 0.5000 Pa s\n"
                                 "  latent heat: 400000 J/kg\n"
                                 "  vaporization heat: 6000000 J/kg\n"
                                 "  emissivity: 0.90\n"
                                 "  friction: 0.70\n"
                                 "  hardness: 6.00 Mohs\n"
                                 "  restitution: 0.20\n"
                                 "  compressibility: 2.000e-11 1/Pa\n"
                                 "  strength: 100000000 Pa\n"
                                 "  porosity: 0.25\n"
                                 "  magnetism: 0.125\n"
                                 "  electrical conductivity: 0.001 S/m\n"
                                 "  dielectric breakdown: 1e+07 V/m\n"
                                 "  radioactivity: 12.5 Bq/kg\n"
                                 "  luminosity: 0.00\n"
                                 "  melting point: 1473.3 K (1200.2 C)\n"
                                 "  boiling point: 2773.3 K (2500.2 C)\n"
                                 "  transparency [s/l/g]: 0.10 / 0.50 / 1.00\n";
    EXPECT_EQ(text.substr(start, expected.size()), expected) << text;
    // Static follows the Dynamic part and comes before the layers.
    EXPECT_LT(text.find("Dynamic (live, derived)"), start) << text;

    // Nothing authored: no material lines, no points, no fertility.
    f.aim(1, 2, 3, bare);
    text = f.section_text("Block");
    EXPECT_TRUE(has(text, "Static (definition)\n  (no properties authored)\n  transparency [s/l/g]: ")) << text;
    EXPECT_FALSE(has(text, "melting point")) << text;
    EXPECT_FALSE(has(text, "fertility")) << text;
    const std::vector<std::string> solid = scope_overlay_lines(f.section("Block"), "  solid [s/l/g]: ");
    ASSERT_EQ(solid.size(), 1u) << text;
    // Whether this block counts as solid is asked of the registry instead of being assumed. The
    // cutout note must then be there exactly when the answer is no.
    const bool solid_phase = f.ctx->defs.block_state_solid(f.ctx, f.ctx->defs.block_by_id(f.ctx, bare), 0);
    EXPECT_EQ(solid[0].find("(solid phase is an alpha cutout, never occludes)") != std::string::npos, !solid_phase)
        << solid[0];
}

TEST(ScopeOverlay, ItemSectionShowsSourceTemplateStackToolsAndMaterial)
{
    scope_fixture_t f;
    scope_overlay_write_assets(f.h.tmp);
    ASSERT_TRUE(f.start()) << f.h.log();
    const uint16_t pick = f.item_id("test:pick");
    ASSERT_NE(pick, 0) << f.h.log();
    uint16_t rod = 0;
    // The rod is looked up by its template, since the id of the variant is not spelled out in the
    // fixture. The loop ends at the first match because rod is then no longer 0.
    for (uint32_t id = 1; id < 65536 && !rod; id++) {
        const item_def_t *def = f.ctx->defs.item_by_id(f.ctx, (uint16_t)id);
        if (def && def->template_name && std::string(def->template_name) == "test:rod")
            rod = (uint16_t)id;
    }
    ASSERT_NE(rod, 0) << f.h.log();
    const uint16_t rock_item = f.item_id("test:rock");
    ASSERT_NE(rock_item, 0) << f.h.log();

    // The expected text may stop early: the block's own item ends at "Stack: 3/" because the
    // fixture sets no stack limit for it. The last case repeats the first with debug.physics on,
    // which adds the render part and the material values of test:rock.
    struct item_case_t {
        uint16_t item;
        uint32_t count;
        bool physics;
        std::string expected; // the section's text after the title line and the position
    } cases[] = {
        {pick, 1, false,
         "entity: #77  def: " + std::to_string(pick) + "  authored of test:rock\n"
         "Stack: 1/1\n  tool: test:pick\n  tool: test:dig\n"},
        {rod, 5, false,
         "entity: #77  def: " + std::to_string(rod) + "  variant of test:rock\ntemplate: test:rod\nStack: 5/64\n"},
        {rock_item, 3, false, "entity: #77  def: " + std::to_string(rock_item) + "  block of test:rock\nStack: 3/"},
        {pick, 1, true,
         "entity: #77  def: " + std::to_string(pick) + "  authored of test:rock\n"
         "Stack: 1/1\n  tool: test:pick\n  tool: test:dig\n"
         "Render\n  model: test:models/pick\n  texture: test:textures/items/pick\n  shader: base:shaders/solid\n"
         "Material (live, from the block)\n"
         "  density: 2600.0 kg/m3\n  hardness: 6.00 Mohs\n  strength: 100000000 Pa\n  friction: 0.70\n"
         "  heat capacity: 790.0 J/(kg K)\n  thermal conductivity: 2.500 W/(m K)\n  magnetism: 0.125\n"
         "  electrical conductivity: 0.001 S/m\n  radioactivity: 12.5 Bq/kg\n  luminosity: 0.00\n"},
    };
    for (const item_case_t &c : cases) {
        SCOPED_TRACE(c.expected);
        // The setting outlives a case, so it is written both ways instead of only being switched
        // on.
        ASSERT_TRUE(f.ctx->config.bool_set(f.ctx, "debug.physics", c.physics));
        f.fake.views.item = true;
        f.fake.views.lookat_item = {};
        f.fake.views.lookat_item.id = 77;
        f.fake.views.lookat_item.item = c.item;
        f.fake.views.lookat_item.count = c.count;
        f.fake.views.lookat_item.spot = 9;
        const std::string text = f.section_text("Item");
        const size_t at = text.find("free\n");
        ASSERT_NE(at, std::string::npos) << text;
        // Skips the position, whose length the test does not fix: from "free" it goes to the end
        // of the next line that closes with "m", then one past the line break. If no such line
        // exists, npos plus 1 wraps to 0 and the comparison fails at the start of the section.
        const size_t from = text.find('\n', text.find("m\n", at) ) + 1;
        EXPECT_EQ(text.substr(from, c.expected.size()), c.expected) << text;
        if (!c.physics) {
            EXPECT_FALSE(has(text, "Render")) << text;
        }
    }
}

TEST(ScopeOverlay, WeatherEndsInOnlyWhileTheColumnsWeatherLasts)
{
    scope_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    f.fake.views.camera = true;
    // The seconds are the ticks left over the tick rate: 1100 less 1000 is 100, and 100 over 20 is
    // 5 s. The rows with an empty line each spoil the first one in a different way, such as an end
    // that is not after the present tick, or a column whose weather differs from the one in force.
    struct end_case_t {
        const char *name;
        uint16_t in_force, at_column;
        bool column;
        uint64_t now, end;
        uint32_t rate;
        const char *line; // "" for none
    } cases[] = {
        {"ends ahead", 3, 3, true, 1000, 1100, 20, "Ends in: 5 s (tick 1100)"},
        {"tick rate 0 counts as 20", 3, 3, true, 1000, 1400, 0, "Ends in: 20 s (tick 1400)"},
        {"faster server", 3, 3, true, 0, 600, 60, "Ends in: 10 s (tick 600)"},
        {"never ends", 3, 3, true, 1000, UINT64_MAX, 20, ""},
        {"already over", 3, 3, true, 1100, 1100, 20, ""},
        {"another weather at the column", 3, 4, true, 1000, 1100, 20, ""},
        {"no weather known at the column", 3, 3, false, 1000, 1100, 20, ""},
        {"no weather in force", 0, 0, true, 1000, 1100, 20, ""},
    };
    for (const end_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        f.fake.views.wx.weather = c.in_force;
        f.fake.views.weather_id = c.at_column;
        f.fake.views.column_weather = c.column;
        f.fake.views.world_tick = c.now;
        f.fake.views.weather_end = c.end;
        f.fake.views.tick_rate = c.rate;
        const std::vector<fake_draw_op_t> ops = f.section("Climate & Weather");
        const std::vector<std::string> ends = scope_overlay_lines(ops, "Ends in:");
        // Comparing whole lists also catches a line drawn twice, not just a missing one.
        EXPECT_EQ(ends, c.line[0] ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        // It follows the intensity line.
        for (size_t i = 1; i < ops.size(); i++) {
            // Starts at 1 so that the line before always exists. In the cases without an end line
            // this loop checks nothing.
            if (ops[i].text.rfind("Ends in:", 0) == 0) {
                EXPECT_EQ(ops[i - 1].text.rfind("Intensity: ", 0), 0u);
            }
        }
    }
}

TEST(ScopeOverlay, MemoryLinesChangeAtMostEveryThirtyFrames)
{
    scope_fixture_t f;
    ASSERT_TRUE(f.start()) << f.h.log();
    ASSERT_GE(f.frame_point, 0);
    f.fake.views.memory = true;
    std::set<std::string> shown;
    for (uint32_t frame = 0; frame < 90; frame++) {
        // The count differs in every frame, so each new snapshot gives a text of its own. A
        // snapshot kept over several frames repeats its text, which the set stores once.
        f.fake.views.chunk_memory.chunks = frame + 1;
        hooks_fire_tick((uint32_t)f.frame_point, 0.016f);
        for (const fake_draw_op_t &o : f.render())
            if (o.text.rfind("  chunks: ", 0) == 0)
                shown.insert(o.text);
    }
    // Ninety frames at one reading in thirty give 3, or 4 depending on where the first one falls.
    // Reading in every frame would give 90. The last check ties the readings to the display: each
    // of them must have been shown.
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
    // No window is open yet, and the toggles must draw nothing at all in that state.
    f.toggles->render(f.ctx, nullptr, &args, 1);
    EXPECT_TRUE(f.fake.take().empty());

    f.fake.open_windows = {"debug:ui/overlay"};
    // The fake reports a click on the button with this exact label, so one render both draws the
    // buttons and flips the setting.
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
        if (ops[i].op == "push") {
            // The active colour is pushed two operations before the button it belongs to, so the
            // label is looked up at that distance.
            EXPECT_EQ(ops[i + 2].text, "base:config.debug.physics##debug.physics");
        }
    }
    EXPECT_EQ(pushes, 1u);
    EXPECT_EQ(pops, 1u);

    ASSERT_EQ(f.fake.listeners.size(), 1u);
    // The listener is called once with true and once with false, and a single toggle is expected
    // from the pair. Reacting to both would open the window and close it again at once.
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
    // An explicit nil must act like a missing argument and toggle, not count as false and close
    // the window.
    EXPECT_EQ(lua_eval("debug.overlay(nil)"), "true");
    EXPECT_EQ(f.fake.window_calls, (std::vector<std::string>{"close debug:ui/overlay", "open debug:ui/overlay",
                                                             "toggle debug:ui/overlay", "toggle debug:ui/overlay"}));
    EXPECT_EQ(lua_eval("debug.test()"), "Test command executed successfully.");
    // The engine is stopped before the log is read, so errors logged during the shut-down are
    // covered by the check as well.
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
    // The reader gets only the bytes that were written, not the whole buffer, so reading past the
    // stored form cannot go unnoticed by picking up what lies behind it.
    net_buffer_t in = net_buffer_reader(bytes, out.position);
    void *copy = ops.deserialize(type, &in);
    ASSERT_TRUE(copy);
    // The test reads the instance itself as a C string, so the text has to stay at the very start
    // of the note's memory.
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
        // The data is as long as its length field claims, so 256 and 600 are refused for their
        // size and not because bytes are missing.
        std::vector<uint8_t> stored(2 + c.length, 'x');
        // The length is stored low byte first: 600 becomes 88 and 2. 256 becomes 0 and 1, which
        // would look like an empty text to a reader that took only the low byte.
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
    // An overlong text in JSON is accepted and cut from 300 to 255 characters, while the stored
    // form above refuses an overlong length outright.
    EXPECT_EQ(strlen(static_cast<const char *>(fresh)), 255u);
    json_doc_t wrong;
    wrong.SetArray();
    EXPECT_FALSE(ops.from_json(type, fresh, &wrong, &wrong));
    ops.destroy(type, fresh);
}
