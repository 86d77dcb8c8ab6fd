// Use resolution on a fixture registry with synthetic input and a clock the
// test turns: hold times, aim changes, cooldown and repeat, range, god mode,
// the placement preference, per-hand selection, the filter pass, conflict
// warnings, and what firing sends and predicts on the client's copy of the
// world.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "client/control/lookat.h"
#include "client/control/use.h"
#include "client/control/use_perform.h"
#include "client/control/use_services.h"
#include "client/lua/client_bindings.h"
#include "client/session/client_views.h"
#include "net/packets_cell.h"
#include "client/graphics/input.h"
#include "client/session/client_players.h"
#include "content/action_index.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/shapes.h"
#include "engine/events.h"
#include "net/packets_player.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "tests/client/control/control_input.h"
#include "tests/client/control/control_fixture.h"
#include "tests/client/control/control_windows.h"
#include "tests/support/log_capture.h"
#include "world/block_edit.h"
#include "world/dimensions.h"
#include "world/chunk_cells.h"

namespace {

// Registered during static initialisation, so it is in place before the tests run; googletest
// takes ownership of the pointer and deletes it itself.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// Time in milliseconds as the use code sees it. It moves only when a test moves it, through
// frame() or directly, so cooldown and timeout results do not depend on how fast the machine runs.
uint64_t g_now = 0;
uint64_t fake_clock(void)
{
    return g_now;
}

// What the recording sender caught, in order of sending. These are globals because the sender is a
// table of plain functions, so SetUp has to empty them for each test.
std::vector<packet_item_use_t> g_uses;
struct pickup_t {
    uint32_t id, count;
    uint8_t hand;
};
std::vector<pickup_t> g_pickups;
std::vector<std::array<int32_t, 4>> g_opens; // x, y, z, hand

// Stores a copy, since the pointer need not outlive the call, and returns true so the caller goes
// on as if the packet had left.
bool record_use(client_network_t *, const packet_item_use_t *packet)
{
    g_uses.push_back(*packet);
    return true;
}
bool record_pickup(client_network_t *, uint32_t id, uint32_t count, uint8_t hand)
{
    g_pickups.push_back({id, count, hand});
    return true;
}
// Besides recording, this notes on the client that a view of the cell is expected. The tests that
// feed in a view as the server's answer depend on that note, because an answer is matched against
// it.
bool record_open(client_network_t *net, uint16_t dimension, int32_t x, int32_t y, int32_t z, uint8_t hand)
{
    g_opens.push_back({x, y, z, hand});
    client_network_block_entity_expect(net, dimension, x, y, z);
    return true;
}
const r_use_sender_t g_recorder = {record_use, record_pickup, record_open};

// Pairs of file path and JSON text. Each block is given one situation: stone has a duration, sand
// a cooldown, dirt neither, and fern two equal claims on the left click. The two "turn" actions
// share an action type, so on wood the specific one competes with the wildcard. Changing a target
// here can change the entry counts and conflicts that other tests expect.
const char *const k_actions[][2] = {
    {"base/actions/using/hold.json", R"({"target": {"block": "base:stone"}, "input": "primary",
        "base_duration": 1.5, "action_type": "base:actions.hold"})"},
    {"base/actions/using/tap.json", R"({"target": {"block": "base:sand"}, "input": "primary",
        "base_cooldown": 0.5, "action_type": "base:actions.tap"})"},
    {"base/actions/using/poke.json", R"({"target": {"block": "base:dirt"}, "input": "primary",
        "action_type": "base:actions.poke"})"},
    {"base/actions/using/alpha.json", R"({"target": {"block": "base:wood"}, "consume": false, "action_type": "base:actions.alpha"})"},
    {"base/actions/using/beta.json", R"({"target": {"block": "base:wood"}, "consume": false, "action_type": "base:actions.beta"})"},
    {"base/actions/using/turn_any.json", R"({"target": {"block": "*"}, "consume": false,
        "action_type": "base:actions.turn"})"},
    {"base/actions/using/turn_wood.json", R"({"target": {"block": "base:wood"}, "consume": false,
        "action_type": "base:actions.turn"})"},
    {"base/actions/using/sides.json", R"({"target": {"block": "*"}, "input": "secondary",
        "results": [{"entity": "base:sides"}], "action_type": "base:actions.sides"})"},
    {"base/actions/using/cut_a.json", R"({"target": {"block": "base:fern"}, "input": "primary",
        "action_type": "base:actions.cut_a"})"},
    {"base/actions/using/cut_b.json", R"({"target": {"block": "base:fern"}, "input": "primary",
        "action_type": "base:actions.cut_b"})"},
    {"base/actions/craft/cairn.json", R"({"targets": [{"item": "base:rock", "count": 2}],
        "results": [{"item": "base:stone"}], "action_type": "base:actions.craft"})"},
    {"base/actions/using/dig.json", R"({"target": {"block": "base:sand"}, "input": "use", "consume": true, "priority": 1,
        "action_type": "base:actions.dig"})"},
};

// Cells along x at y 4, z 4; the eye looks along +x from two cells before.
enum { X_STONE = 4, X_SAND = 8, X_DIRT = 12, X_WOOD = 16, X_WOOD2 = 20, X_CRATE = 24, X_LAMP = 28, X_FERN = 32,
       // The blocks stand four cells apart, so with the default distance of look() the previous
       // block is behind the eye: for sand at 8 the eye is at 6.5, past the stone that ends at 5.
       X_POST = 36, X_STONE2 = 40 };

// Builds a small world with one block per situation and drives the use code frame by frame. The
// usual order in a test is look() to set the aim, an input helper to change a button, then frame()
// to resolve and fire; an input or aim change has no effect on the use code until the next
// frame().
class Use : public control_session_test_t {
protected:
    uint16_t crate = 0, post = 0;

    // The content files are written before the base SetUp, which loads them; the block ids can be
    // looked up only after it. The cells come next, then the renderer and the use code with its
    // replaced clock and sender.
    void SetUp() override
    {
        for (const auto &a : k_actions)
            content.write(a[0], a[1]);
        // Five actions with the same block, input and priority but different action types, so none
        // replaces another and they make 5 * 4 / 2 = 10 conflicting pairs.
        for (int i = 1; i <= 5; i++)
            content.write("base/actions/using/knot" + std::to_string(i) + ".json",
                          R"({"target": {"block": "base:knot"}, "input": "primary", "consume": false,
                              "action_type": "base:actions.knot)" + std::to_string(i) + "\"}");
        content.write("base/blocks/knot.json", R"({"kind": "modeled"})");
        // A cell has 16 layers, so a volume of 0.25 stands for 4 of them; the shaped harvest test
        // relies on that number.
        content.write("base/shapes/quarter.json", R"({"volume": 0.25, "placement": "axis",
            "collision": [{"min": [0, 0, 0], "max": [1, 0.25, 1]}]})");
        // The block entity is what makes the sides and interact entries appear on this block; the
        // lamp has none and serves as the counterexample.
        content.write("base/blocks/crate.json", R"({"kind": "modeled", "block_entity": "base:crate"})");
        content.write("base/blocks/post.json", R"({"kind": "modeled",
            "electric": {"terminals": [{"at": [0.5, 1.0, 0.5], "name": "top"}]}})");
        content.write("base/items/copper_wire.json", R"({"wire": {"max_span": 8}})");
        content.write("base/items/rock.json", R"({"material": "base:stone"})");
        content.write("base/ui/sides.json", R"({"model": "block_entity", "title": "sides"})");
        control_session_test_t::SetUp();
        ASSERT_TRUE(input_init());
        ASSERT_TRUE(lookat_init());
        crate = blocks_id_get("base:crate");
        post = blocks_id_get("base:post");
        ASSERT_NE(crate, 0);
        ASSERT_NE(post, 0);
        const struct {
            int32_t x;
            uint16_t block;
        } cells[] = {{X_STONE, content.ids.stone}, {X_SAND, content.ids.sand}, {X_DIRT, content.ids.dirt},
                     {X_WOOD, content.ids.wood},   {X_WOOD2, content.ids.wood}, {X_CRATE, crate},
                     {X_LAMP, content.ids.lamp},   {X_FERN, content.ids.fern}, {X_POST, post},
                     {X_STONE2, content.ids.stone}};
        for (const auto &c : cells)
            solid(c.x, 4, 4, c.block);
        // On the row at z 4 the sand would get in the way: an eye 5.5 before the dirt is at 6.5,
        // and the ray would meet the sand at 8 first.
        solid(X_DIRT, 4, 8, content.ids.dirt); // alone on its row, for distances
        solid(X_STONE, 4, 12, blocks_id_get("base:knot"));
        control_renderer_start();
        r_session_restart(true);
        g_renderer.hand = 1;
        g_renderer.player.godmode = 0;
        g_renderer.latch_primary = g_renderer.latch_secondary = g_renderer.latch_use = 0;
        g_now = 10000;
        // Clock and sender go in before the use code starts, so that nothing in it reads the real
        // time or sends through the network.
        r_use_clock_set(fake_clock);
        r_use_sender_set(&g_recorder);
        r_use_init();
        r_use_reset();
        // The vectors outlast a test, and many tests compare exact counts, so leftovers from the
        // previous one would break them.
        g_uses.clear();
        g_pickups.clear();
        g_opens.clear();
        hold("base:rock");
        // The build shape is cleared once under each hand value, so that a shape chosen in an
        // earlier test, such as the quarter, does not carry over. The hand ends at 1, the one the
        // tests start with.
        renderer_build_shape_set(0);
        g_renderer.hand = 0;
        renderer_build_shape_set(0);
        g_renderer.hand = 1;
    }
    // Takes things down roughly in reverse. The base TearDown comes last because net, which the
    // call below still uses, belongs to the base fixture.
    void TearDown() override
    {
        release_all();
        // Passes 0 where frame() passes 1, with no time elapsed, after the buttons are up, so the
        // use code does not keep a press into the next test.
        r_item_use_try(net, 0, 0.0f);
        r_use_shutdown();
        r_use_sender_set(nullptr);
        r_use_clock_set(nullptr);
        events_flush();
        lookat_shutdown();
        input_shutdown();
        control_renderer_stop();
        control_session_test_t::TearDown();
    }
    // Changes the held item the way the server would, by writing an inventory packet and feeding
    // it to the client's handler. The packet is value-initialised, so the left hand stays empty
    // and unused fields are zero; an empty name gives the right hand a count of 0.
    void hold(const char *item)
    {
        packet_player_inventory_t *inventory = new packet_player_inventory_t{};
        inventory->count = 2;
        snprintf(inventory->slots[0].slot, sizeof inventory->slots[0].slot, "%s", "base:right_hand");
        snprintf(inventory->slots[0].item, sizeof inventory->slots[0].item, "%s", item);
        inventory->slots[0].count = item[0] ? 1 : 0;
        snprintf(inventory->slots[1].slot, sizeof inventory->slots[1].slot, "%s", "base:left_hand");
        inventory->count = 2;
        feed(cl_inventory_handle, packet_player_inventory_write, *inventory);
        delete inventory;
    }
    // The eye distance cells before the west face of the cell, looking east.
    void look(int32_t x, float distance = 1.5f, int32_t y = 4, int32_t z = 4, float height = 0.5f)
    {
        // With the defaults, look(X_STONE) puts the eye at 2.5, 4.5, 4.5: one and a half cells
        // before the west face and in the middle of it.
        g_renderer.camera.x = x - distance;
        g_renderer.camera.y = y + height;
        g_renderer.camera.z = z + 0.5;
        // A quarter turn of yaw with no pitch faces along +x, the direction in which the blocks
        // are lined up.
        g_renderer.camera.yaw = 3.14159265f / 2.0f;
        g_renderer.camera.pitch = 0.0f;
        float dir[3];
        r_camera_direction(&g_renderer.camera, dir);
        const float eye[3] = {(float)g_renderer.camera.x, (float)g_renderer.camera.y, (float)g_renderer.camera.z};
        // Updates the aim only. The list of entries still belongs to the old target until frame()
        // runs.
        lookat_update(eye, dir, 0);
    }
    // Moves the clock and the frame time by the same amount, because holds add up dt while
    // cooldowns and timeouts read the clock. The clock moves first, so the use code sees the time
    // at the end of the frame. A dt of 0.1 adds 100 ms, rounded to avoid losing a millisecond to
    // float error.
    void frame(float dt = 0.1f)
    {
        g_now += (uint64_t)std::lround(dt * 1000.0f);
        r_item_use_try(net, 1, dt);
    }
    void frames(int n, float dt = 0.1f)
    {
        for (int i = 0; i < n; i++)
            frame(dt);
    }
    static void button(uint8_t number, bool down) { control_input_button(number, down); }
    static void key(SDL_Scancode code, bool down) { control_input_key(code, down); }
    static void wheel(int y) { control_input_wheel(y); }
    static void primary(bool down) { button(SDL_BUTTON_LEFT, down); }
    static void secondary(bool down) { button(SDL_BUTTON_RIGHT, down); }
    static void use(bool down) { key(SDL_SCANCODE_E, down); }
    static void sprint(bool down) { key(SDL_SCANCODE_LSHIFT, down); }
    static void release_all()
    {
        primary(false), secondary(false), use(false), sprint(false);
    }
    static int32_t index_of(const char *id)
    {
        return actions_def_index(actions_def_get(id));
    }
    // Counts the recorded packets for one action by its index, narrowed to 16 bits like the field
    // in the packet. Requests without an action, such as god mode breaking, carry a reserved value
    // and are left out.
    size_t sent(const char *id) const
    {
        size_t n = 0;
        for (const packet_item_use_t &p : g_uses)
            n += p.action == (uint16_t)index_of(id);
        return n;
    }
    static renderer_use_view_t view()
    {
        renderer_use_view_t v;
        renderer_use_view_get(&v);
        return v;
    }
    // Label keys of the listed action entries, in order.
    static std::vector<std::string> listed()
    {
        renderer_use_view_t v = view();
        std::vector<std::string> ids;
        // The action pointer of an entry has two meanings. For the action and sides kinds it is a
        // definition, whose id is used; for the others it is already a text key such as
        // "base:actions.god_break". Reading it without checking the kind would misread memory.
        for (uint8_t i = 0; i < v.count; i++)
            ids.push_back(v.entries[i].kind == R_USE_KIND_ACTION || v.entries[i].kind == R_USE_KIND_SIDES
                              ? ((const action_def_t *)v.entries[i].action)->id
                              : (const char *)v.entries[i].action);
        return ids;
    }
    static bool has(const std::vector<std::string> &ids, const char *id)
    {
        for (const std::string &s : ids)
            if (s == id)
                return true;
        return false;
    }
};

TEST_F(Use, AHoldFiresOnlyWhenItsDurationIsReachedAndThenStartsAgain)
{
    look(X_STONE);
    primary(true);
    frames(14); // 1.4 s
    EXPECT_EQ(sent("base:actions/using/hold"), 0u);
    // The release needs a frame of its own. Pressing again before the use code has run would look
    // like one unbroken hold.
    primary(false);
    frame();
    primary(true);
    frames(14);
    EXPECT_EQ(sent("base:actions/using/hold"), 0u) << "releasing starts the hold again";
    frame(); // 1.5 s
    EXPECT_EQ(sent("base:actions/using/hold"), 1u);
    // The button stays down after firing, and the timer begins again from zero: another 14 frames
    // reach 1.4 s and send nothing, the 15th sends the second use.
    frames(14);
    EXPECT_EQ(sent("base:actions/using/hold"), 1u);
    frame();
    EXPECT_EQ(sent("base:actions/using/hold"), 2u);
}

TEST_F(Use, MovingTheAimToAnotherCellRestartsTheHold)
{
    look(X_STONE);
    primary(true);
    frames(10);
    look(X_STONE2);
    // Ten frames on each stone make 2.0 s in total, more than the 1.5 s needed, so a timer that
    // ignored the change of cell would have fired by now.
    frames(10);
    EXPECT_EQ(sent("base:actions/using/hold"), 0u);
    // Progress is in seconds, not a fraction of the duration: ten frames on the new cell give 1.0,
    // where a fraction would be about 0.67.
    EXPECT_NEAR(r_use_progress_get(), 1.0f, 1e-3f);
    frames(5);
    ASSERT_EQ(sent("base:actions/using/hold"), 1u);
    EXPECT_EQ(g_uses.back().x, X_STONE2);
    // The held item is part of the target too.
    frames(10);
    hold("base:copper_wire");
    // Again 1.0 s before and 1.0 s after the change, this time with the same cell and another item
    // in hand. The count stays at 1 because the hold began again.
    frames(10);
    EXPECT_EQ(sent("base:actions/using/hold"), 1u);
}

TEST_F(Use, ACooldownRepeatsWhileHeldAndNoCooldownFiresOncePerPress)
{
    look(X_SAND);
    primary(true);
    frames(12); // 1.2 s held: at 0.1, 0.6 and 1.1
    EXPECT_EQ(sent("base:actions/using/tap"), 3u);
    primary(false);
    frame();

    look(X_DIRT);
    primary(true);
    frames(10);
    // Dirt's action has neither duration nor cooldown, so ten frames of holding still give one
    // use; a release seen by a frame is needed for the next.
    EXPECT_EQ(sent("base:actions/using/poke"), 1u);
    primary(false);
    frame();
    primary(true);
    frame();
    EXPECT_EQ(sent("base:actions/using/poke"), 2u);
}

TEST_F(Use, RangeIsFiveCellsForRangeZeroAndAnyDistanceInGodMode)
{
    // The first two cases lie on either side of the limit of 5. The last two repeat with god mode,
    // once at the distance that just failed and once further out.
    const struct {
        float distance; // to the face
        uint8_t god;
        bool listed;
    } cases[] = {{4.5f, 0, true}, {5.5f, 0, false}, {5.5f, 1, true}, {7.5f, 1, true}};
    for (const auto &c : cases) {
        g_renderer.player.godmode = c.god;
        look(X_DIRT, c.distance, 4, 8);
        frame();
        EXPECT_EQ(has(listed(), "base:actions/using/poke"), c.listed) << c.distance << " god " << (int)c.god;
    }
}

TEST_F(Use, GodModeOffersBreakWhereNoPrimaryEntryIsAndFiresAtOnce)
{
    g_renderer.player.godmode = 1;
    // Wood has no action on the left click, which is what leaves room for the god mode entry.
    look(X_WOOD);
    frame();
    renderer_use_view_t v = view();
    ASSERT_GE(v.primary, 0);
    EXPECT_EQ(v.entries[v.primary].kind, R_USE_KIND_GOD_BREAK);
    // Hidden entries are still chosen and fired; the flag is for the display.
    EXPECT_EQ(v.entries[v.primary].hidden, 1);
    EXPECT_STREQ((const char *)v.entries[v.primary].action, "base:actions.god_break");
    EXPECT_TRUE(r_use_has_primary());

    // A block with its own primary action keeps it; in god mode the action fires on the press.
    look(X_STONE);
    frame();
    v = view();
    ASSERT_GE(v.primary, 0);
    EXPECT_EQ(v.entries[v.primary].kind, R_USE_KIND_ACTION);
    primary(true);
    frame();
    EXPECT_EQ(sent("base:actions/using/hold"), 1u);
    // Two more seconds with the button down, longer than the 1.5 s duration. A hold that still ran
    // in god mode would fire a second time here.
    frames(20);
    EXPECT_EQ(sent("base:actions/using/hold"), 1u);
    primary(false);
    frame();

    look(X_LAMP);
    primary(true);
    frame();
    ASSERT_EQ(g_uses.size(), 2u);
    // Breaking in god mode has no action definition behind it, so the packet says so with the
    // reserved value.
    EXPECT_EQ(g_uses.back().action, PACKET_ACTION_NONE);
    // The recorder changes no blocks, so an empty cell here can only come from the client's own
    // prediction.
    const uint64_t word = chunk_store_block_get(store, X_LAMP, 4, 4);
    EXPECT_TRUE(dimension_is_empty(0, block_word_id(word), block_word_phase(word))) << "cleared in the same frame";
}

TEST_F(Use, SprintWithAPlaceableItemLeavesTheSecondaryClickToPlacement)
{
    hold("base:stone");
    look(X_CRATE);
    frame();
    // The crate has a sides entry, which takes the right click before placement gets it, even with
    // a placeable block in hand.
    EXPECT_TRUE(r_use_secondary_claims());
    sprint(true);
    frame();
    EXPECT_FALSE(r_use_secondary_claims());
    EXPECT_EQ(view().secondary, -1);
    secondary(true);
    // The click falls through to placement while sprint is held, so the use code must not ask for
    // the crate's window.
    frame();
    EXPECT_TRUE(g_opens.empty());
    secondary(false);
    sprint(false);
    g_renderer.latch_secondary = 0; // placement's latch
    // A frame with everything released, so the next press counts as a new one and sprint is seen
    // as up.
    frame();
    secondary(true);
    frame();
    ASSERT_EQ(g_opens.size(), 1u);
    EXPECT_EQ(g_opens[0][0], X_CRATE);
    EXPECT_EQ(g_opens[0][3], 255) << "the sides window is asked for with hand 255";

    // A rock is not placeable: sprint changes nothing.
    hold("base:rock");
    sprint(true);
    frame();
    EXPECT_TRUE(r_use_secondary_claims());
}

TEST_F(Use, SelectNextKeepsItsChoicePerHandWhileTheLabelIsOffered)
{
    look(X_WOOD);
    frame();
    renderer_use_view_t v = view();
    ASSERT_GE(v.use, 0);
    // Choices are compared by pointer, which works because an entry points at its definition and
    // the definitions stay where they are during the test.
    const void *first = v.entries[v.use].action;
    wheel(1);
    frame();
    v = view();
    const void *second = v.entries[v.use].action;
    EXPECT_NE(second, first);
    look(X_WOOD2);
    frame();
    v = view();
    EXPECT_EQ(v.entries[v.use].action, second) << "the choice follows the player to another cell";
    g_renderer.hand = 0;
    // Hand 0 has not been scrolled, so it still shows the first entry although hand 1 has moved
    // on.
    frame();
    v = view();
    EXPECT_EQ(v.entries[v.use].action, first) << "the other hand has its own";
    g_renderer.hand = 1;
    frame();
    v = view();
    EXPECT_EQ(v.entries[v.use].action, second);
    wheel(-1);
    frame();
    v = view();
    EXPECT_EQ(v.entries[v.use].action, first);

    // A new server forgets the choices with the definitions they point at.
    wheel(1);
    frame();
    // Raising the epoch is enough to look like a new join to the use code, without a real
    // reconnect.
    net->join_epoch++;
    frame();
    v = view();
    EXPECT_EQ(v.entries[v.use].action, first);
}

// Lua counts from 1: the table's indices are the view's plus one, and its
// entries are the view's in order.
TEST_F(Use, ActionsCurrentNumbersTheViewFromOne)
{
    look(X_WOOD);
    frame();
    // Moves the selection off the first entry, so the test covers an index other than zero: a view
    // index of 1 must come out of Lua as 2.
    wheel(1);
    frame();
    const renderer_use_view_t v = view();
    ASSERT_GE(v.count, 2u);
    ASSERT_GE(v.use, 1);
    const std::vector<std::string> ids = listed();
    // A bare state without the standard libraries; the binding is called directly and needs
    // nothing registered.
    lua_State *L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    lua_pushcfunction(L, cb_actions_current);
    // The protected call turns a Lua error into a failed assertion with its message. On success
    // one table is on the stack.
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    ASSERT_TRUE(lua_istable(L, -1));
    lua_getfield(L, -1, "selected");
    EXPECT_EQ(lua_tointeger(L, -1), v.use + 1);
    lua_pop(L, 1);
    lua_getfield(L, -1, "entries");
    ASSERT_TRUE(lua_istable(L, -1));
    EXPECT_EQ(lua_objlen(L, -1), (size_t)v.count);
    for (uint8_t i = 0; i < v.count; i++) {
        lua_rawgeti(L, -1, i + 1);
        lua_getfield(L, -1, "id");
        EXPECT_EQ(std::string(lua_tostring(L, -1)), ids[i]) << "entry " << i + 1;
        // Removes the id and the entry, which leaves the entries table on top for the next round.
        // Popping a different number would make index -1 refer to something else.
        lua_pop(L, 2);
    }
    lua_close(L);
}

TEST_F(Use, TheWildcardAndTheEntitylessSidesActionAreDropped)
{
    look(X_WOOD);
    frame();
    std::vector<std::string> wood = listed();
    // Both "turn" actions match wood and share an action type, so the one naming the block
    // displaces the wildcard. Stone has no specific one, and there the wildcard stays.
    EXPECT_TRUE(has(wood, "base:actions/using/turn_wood"));
    EXPECT_FALSE(has(wood, "base:actions/using/turn_any"));
    EXPECT_FALSE(has(wood, "base:actions/using/sides"));

    look(X_STONE);
    frame();
    EXPECT_TRUE(has(listed(), "base:actions/using/turn_any"));

    look(X_LAMP);
    frame();
    // The sides action targets any block too, but needs a block entity, which the lamp lacks and
    // the crate has.
    EXPECT_FALSE(has(listed(), "base:actions/using/sides"));

    look(X_CRATE);
    frame();
    renderer_use_view_t v = view();
    ASSERT_GE(v.secondary, 0);
    EXPECT_EQ(v.entries[v.secondary].kind, R_USE_KIND_SIDES);
    bool interact = false;
    for (uint8_t i = 0; i < v.count; i++)
        interact = interact || v.entries[i].kind == R_USE_KIND_INTERACT;
    EXPECT_TRUE(interact);
}

TEST_F(Use, EachConflictPairIsWarnedOnce)
{
    // Looks away and back on purpose: a warning remembered only for the current target would
    // appear a second time.
    std::string log = log_during([&] {
        look(X_FERN);
        frames(5);
        look(X_STONE);
        frame();
        look(X_FERN);
        frames(5);
    });
    EXPECT_EQ(count_of(log, "both match the left click here"), 1u) << log;
    EXPECT_EQ(count_of(log, "'base:actions/using/cut_a' and"), 1u);
}

TEST_F(Use, PairsPastTheRememberedEightAreWarnedAtMostOnceInFiveSeconds)
{
    // Five equal actions on one click make ten pairs: eight remembered, two beyond.
    std::string log = log_during([&] {
        look(X_STONE, 1.5f, 4, 12);
        frames(20);
    });
    // Eight pairs are remembered and warned once each. The two beyond share a time limit, so 2.0 s
    // of frames let just one more through: 8 + 1 = 9.
    EXPECT_EQ(count_of(log, "both match the left click here"), 9u) << log;
    // The ninth warning came in the first frame, at 10.1 s on the clock. These frames run from
    // 12.0 to 17.0 s, so the limit of five seconds runs out once, at about 15.1 s.
    log = log_during([&] { frames(50); });
    EXPECT_EQ(count_of(log, "both match the left click here"), 1u) << log;
}

TEST_F(Use, WireEntriesNameTheAimedTerminalAndNeedAWireItem)
{
    hold("base:copper_wire");
    look(X_POST);
    frame();
    renderer_use_view_t v = view();
    ASSERT_GE(v.primary, 0);
    ASSERT_GE(v.secondary, 0);
    EXPECT_EQ(v.entries[v.primary].kind, R_USE_KIND_WIRE);
    // The name in brackets comes from the terminal's definition in the post's JSON, and terminal 0
    // in the packet below is its index there.
    EXPECT_STREQ(v.entries[v.primary].label, "base:actions.wire.cut (top)");
    EXPECT_STREQ(v.entries[v.secondary].label, "base:actions.wire.connect (top)");
    primary(true);
    frame();
    ASSERT_EQ(g_uses.size(), 1u);
    EXPECT_EQ(g_uses[0].action, PACKET_ACTION_WIRE_TOOL);
    EXPECT_EQ(g_uses[0].cut, 1);
    EXPECT_EQ(g_uses[0].terminal, 0);

    // A block without terminals gets no wire request.
    lookat_block_event_t crate_target{};
    crate_target.x = X_CRATE, crate_target.y = 4, crate_target.z = 4, crate_target.face = 4;
    // Calls the request directly, past the entry list that would not have offered it, to show that
    // it checks the block itself: a negative result and nothing sent.
    EXPECT_LT(r_use_wire_perform(net, &crate_target, false), 0);
    EXPECT_EQ(g_uses.size(), 1u);

    hold("base:rock");
    frame();
    EXPECT_LT(view().primary, 0);
}

TEST_F(Use, PickUpTakesOneOrWithSprintThePile)
{
    packet_item_spawn_t spawn{};
    // The offsets put the pile at the middle of its cell, at 6.5 and 10.5, so an eye straight
    // above it looking down hits it.
    spawn.id = 77, spawn.x = 6, spawn.y = 4, spawn.z = 10;
    spawn.offset_x = 0.5f, spawn.offset_z = 0.5f;
    spawn.item = items_id_get("base:rock"), spawn.count = 5;
    feed(cl_item_spawn_handle, packet_item_spawn_write, spawn);
    g_renderer.camera.x = 6.5, g_renderer.camera.y = 6.0, g_renderer.camera.z = 10.5;
    const float eye[3] = {6.5f, 6.0f, 10.5f}, down[3] = {0, -1, 0};
    lookat_update(eye, down, 0);
    ASSERT_EQ(lookat_kind_get(), LOOKAT_ITEM);
    frame();
    primary(true);
    frame();
    // Release and a frame between the two clicks, since picking up here is one request per press.
    primary(false);
    frame();
    sprint(true);
    primary(true);
    frame();
    ASSERT_EQ(g_pickups.size(), 2u);
    EXPECT_EQ(g_pickups[0].id, 77u);
    EXPECT_EQ(g_pickups[0].count, 1u);
    EXPECT_EQ(g_pickups[0].hand, 1);
    EXPECT_EQ(g_pickups[1].count, 0u) << "0 takes the whole pile";
}

TEST_F(Use, AConsumingUseIsPredictedAndANonConsumingOneChangesNothing)
{
    // Sand's "dig" consumes: the aimed layer goes at once.
    look(X_SAND);
    frame();
    use(true);
    frame();
    ASSERT_EQ(sent("base:actions/using/dig"), 1u);
    uint16_t ids[16];
    uint8_t phases[16];
    block_edit_cell_slots(store, X_SAND, 4, 4, ids, phases);
    // Slots in the packet count from 1, so 0 would mean that no layer was aimed at.
    const uint8_t slot = g_uses.back().aimed_slot;
    ASSERT_GE(slot, 1);
    int layers = 0;
    for (int i = 0; i < 16; i++)
        layers += !dimension_is_empty(0, ids[i], phases[i]);
    // A solid cell starts with 16 filled layers, and a harvest without a build shape takes one.
    EXPECT_EQ(layers, 15) << "the harvested layer is gone";
    use(false);
    frame();

    // Wood's "alpha" does not consume.
    const uint64_t before = chunk_store_block_get(store, X_WOOD, 4, 4);
    look(X_WOOD);
    frame();
    use(true);
    frame();
    EXPECT_EQ(g_uses.size(), 2u);
    // Compares the whole block word, so a change of phase or any other bit would show as well as a
    // missing block.
    EXPECT_EQ(chunk_store_block_get(store, X_WOOD, 4, 4), before);
}

TEST_F(Use, AShapedHarvestTakesTheTopLayersTheShapeHolds)
{
    const int32_t x = X_STONE, y = 4, z = 16;
    // Stacks six sand layers from the bottom in a cell that SetUp left empty; slots are numbered
    // from 1.
    for (uint8_t slot = 1; slot <= 6; slot++)
        ASSERT_TRUE(block_edit_layer_set(store, x, y, z, slot, content.ids.sand, 0, false, 0, 0, 0).ok);
    const uint32_t quarter = shapes_id_get("base:shapes/quarter");
    ASSERT_EQ(shapes_units(quarter), 4u);
    renderer_build_shape_set((uint8_t)quarter);
    // Six of 16 layers reach a height of 6 / 16 = 0.375, so an eye at 0.2 looks straight at the
    // pile and the default 0.5 would pass over it.
    look(x, 1.5f, y, z, 0.2f); // below the sixth layer's top
    ASSERT_EQ(lookat_kind_get(), LOOKAT_BLOCK);
    frame();
    use(true);
    frame();
    ASSERT_EQ(sent("base:actions/using/dig"), 1u);
    EXPECT_EQ(g_uses.back().build_shape, quarter);
    uint16_t ids[16];
    uint8_t phases[16];
    block_edit_cell_slots(store, x, y, z, ids, phases);
    int layers = 0;
    for (int i = 0; i < 16; i++)
        layers += ids[i] == content.ids.sand;
    // The quarter shape holds 4 units, so 6 - 4 = 2 layers remain.
    EXPECT_EQ(layers, 2);
}

TEST_F(Use, AViewThatComesInTimeOpensItsWindowALateOneNone)
{
    // The view arriving the given time after the request (two frames of 100 ms
    // included), with the window expected.
    const struct {
        uint64_t delay_ms;
        const char *text;
        const char *window; // nullptr: none opens
    } cases[] = {
        {100, R"({"type": "base:crate", "slots": []})", "base:ui/sides"},
        {1500, R"({"type": "base:crate"})", "base:ui/sides"},
        {1600, R"({"type": "base:crate"})", nullptr},
        {100, "", nullptr}, // an empty view opens no window
    };
    control_ui_t ui;
    ASSERT_TRUE(ui.started);
    g_renderer.player.move.x = (double)X_CRATE - 2.0, g_renderer.player.move.y = 4.0, g_renderer.player.move.z = 4.5;
    look(X_CRATE);
    frame();
    ASSERT_EQ(view().entries[view().secondary].kind, R_USE_KIND_SIDES);
    for (const auto &c : cases) {
        // Closes whatever the previous case left open, so each case starts without a view.
        client_network_block_entity_close(net, nullptr);
        secondary(true);
        frame();
        secondary(false);
        frame();
        // The request went out in the first of the two frames. With one frame spent since and one
        // to follow, this lands exactly delay_ms after it: 1500 adds 1300 here. For 100 the
        // unsigned subtraction wraps round and takes 100 ms off the clock, which the next frame
        // puts back.
        g_now += c.delay_ms - 200;
        frame();
        // Must come before the answer is handled, so that the windows seen afterwards are those
        // this answer opened.
        control_windows_clear();
        std::vector<uint8_t> bytes(4096);
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        packet_block_entity_view_header_t header{0, X_CRATE, 4, 4, (uint32_t)strlen(c.text)};
        ASSERT_TRUE(packet_block_entity_view_header_write(&w, &header));
        net_buffer_write_bytes(&w, c.text, header.length);
        // The reader ends where the writer stopped, so the handler sees the packet's own bytes and
        // not the rest of the buffer. The text goes in without a terminator; the header gives its
        // length.
        net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
        cl_block_entity_view_handle(net, &r);
        frame();
        uint64_t handles[8];
        if (!c.window) {
            EXPECT_EQ(ui_window_list(handles, 8), 0u) << c.delay_ms;
            continue;
        }
        ASSERT_EQ(ui_window_list(handles, 8), 1u) << c.delay_ms;
        const control_window_seen_t seen = control_window_seen(c.window);
        ASSERT_EQ(seen.count, 1u) << c.delay_ms;
        ASSERT_TRUE(seen.bound);
        EXPECT_EQ(seen.cell.x, X_CRATE);
        EXPECT_EQ(seen.cell.y, 4);
        EXPECT_EQ(seen.cell.z, 4);
    }
}

// A second request for a cell may still be out when its view is closed: the
// server's answer to it must not open the view again behind the user's back.
TEST_F(Use, ClosingAViewForgetsARequestStillOutForItsCell)
{
    const struct {
        int32_t closed_x; // the cell closed while the second request is out
        int32_t open;     // views open once the late answer came
    } cases[] = {{X_CRATE, 0}, {X_STONE, 1}};
    // Plays the server's answer for the crate, always the same one, so the outcome depends on what
    // the client still expects.
    auto answer = [&] {
        const char *text = R"({"type": "base:crate"})";
        std::vector<uint8_t> bytes(4096);
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        packet_block_entity_view_header_t header{0, X_CRATE, 4, 4, (uint32_t)strlen(text)};
        ASSERT_TRUE(packet_block_entity_view_header_write(&w, &header));
        net_buffer_write_bytes(&w, text, header.length);
        net_buffer_t r = net_buffer_reader(bytes.data(), w.position);
        cl_block_entity_view_handle(net, &r);
    };
    client_block_entity_cell_t views[CLIENT_VIEWS_MAX];
    for (const auto &c : cases) {
        client_network_block_entity_close(net, nullptr);
        client_network_block_entity_expect(net, 0, X_CRATE, 4, 4);
        answer();
        ASSERT_EQ(client_network_block_entity_views_get(net, views, CLIENT_VIEWS_MAX), 1);
        // The first answer used up the first expectation; this one stands for the second request
        // that is still on its way when the view closes.
        client_network_block_entity_expect(net, 0, X_CRATE, 4, 4);
        const client_block_entity_cell_t closed = {0, c.closed_x, 4, 4};
        // Closing the crate drops both its view and the pending request, so the late answer opens
        // nothing and 0 remain. Closing the stone cell, which has no view, touches neither, and
        // the crate's single view stays.
        client_network_block_entity_close(net, &closed);
        answer();
        EXPECT_EQ(client_network_block_entity_views_get(net, views, CLIENT_VIEWS_MAX), c.open) << c.closed_x;
    }
}

TEST_F(Use, RocksLyingTogetherOfferTheirCraftWhichSendsOnTheirCell)
{
    const struct {
        uint32_t count;
        bool offered;
    } cases[] = {{1, false}, {3, true}};
    uint32_t id = 90;
    for (const auto &c : cases) {
        packet_item_spawn_t spawn{};
        // Each pile gets its own id and, through the id, its own cell: 91 lies at z 111 and 92 at
        // z 112. The single rock of the first case therefore does not add to the three of the
        // second.
        spawn.id = ++id, spawn.x = 6, spawn.y = 4, spawn.z = 20 + (int32_t)id;
        spawn.offset_x = 0.5f, spawn.offset_z = 0.5f;
        spawn.item = items_id_get("base:rock"), spawn.count = c.count;
        feed(cl_item_spawn_handle, packet_item_spawn_write, spawn);
        g_renderer.camera.x = 6.5, g_renderer.camera.y = 6.0, g_renderer.camera.z = spawn.z + 0.5;
        const float eye[3] = {6.5f, 6.0f, spawn.z + 0.5f}, down[3] = {0, -1, 0};
        lookat_update(eye, down, 0);
        ASSERT_EQ(lookat_kind_get(), LOOKAT_ITEM);
        frame();
        // The recipe takes two rocks, so a pile of one does not offer it and a pile of three does.
        EXPECT_EQ(has(listed(), "base:actions/craft/cairn"), c.offered) << c.count;
        if (!c.offered)
            continue;
        use(true);
        frame();
        use(false);
        frame();
        ASSERT_EQ(sent("base:actions/craft/cairn"), 1u);
        EXPECT_EQ(g_uses.back().z, spawn.z);
        // The craft is aimed at items lying on the ground, not at a block, so the packet carries
        // their cell and no face.
        EXPECT_EQ(g_uses.back().face, PACKET_FACE_NONE);
    }
}

} // namespace
