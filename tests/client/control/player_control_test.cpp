// Player control on a session fed corrections and impulses: the movement
// record, the send rate, impulses, a dimension change and the click that
// closes the menu.
#include "client/control/player_control.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <cstring>

#include "client/control/lookat.h"
#include "client/graphics/input.h"
#include "content/item_state.h"
#include "net/packets_player.h"
#include "net/packets_world.h"
#include "render/world/r_session.h"
#include "render/world/renderer.h"
#include "tests/client/control/control_input.h"
#include "tests/client/control/control_fixture.h"
#include "ui/ui.h"
#include "world/dimensions.h"

namespace {

// Being in an unnamed namespace, this variable does not clash with one of the same name in another
// test file.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new world_content_env_t);

TEST(MoveInput, SpeedsDirectionsAndGravity)
{
    // Walking is 2.25 and sprint doubles it to 4.5, while god mode moves at 32 with or without
    // sprint. Opposite keys cancel. Two keys at right angles give 1/sqrt(2) = 0.7071 on each axis,
    // so a diagonal is no faster. At yaw 0 forward is -z and right is +x. Gravity of zero or less
    // falls back to 9.81, while a positive value such as 1.62 is kept.
    struct {
        bool forward, back, left, right, sprint, god;
        float gravity;
        float speed, wish_x, wish_z, expect_gravity;
    } cases[] = {
        {true, false, false, false, false, false, 9.81f, 2.25f, 0, -1, 9.81f},
        {true, false, false, false, true, false, 9.81f, 4.5f, 0, -1, 9.81f},
        {true, false, false, false, true, true, 9.81f, 32.0f, 0, -1, 9.81f},
        {true, false, false, false, false, true, 9.81f, 32.0f, 0, -1, 9.81f},
        {true, true, false, false, false, false, 9.81f, 2.25f, 0, 0, 9.81f},
        {false, false, true, true, false, false, 9.81f, 2.25f, 0, 0, 9.81f},
        {true, false, false, true, false, false, 9.81f, 2.25f, 0.70710677f, -0.70710677f, 9.81f},
        {false, true, true, false, false, false, 1.62f, 2.25f, -0.70710677f, 0.70710677f, 1.62f},
        {false, false, false, false, false, false, 0.0f, 2.25f, 0, 0, 9.81f},
        {false, false, false, false, false, false, -3.0f, 2.25f, 0, 0, 9.81f},
    };
    for (const auto &c : cases) {
        player_move_input_t in;
        r_move_input_fill(&in, 0.0f, c.forward, c.back, c.left, c.right, true, false, c.sprint, c.god, c.gravity);
        EXPECT_FLOAT_EQ(in.speed, c.speed);
        EXPECT_NEAR(in.wish_x, c.wish_x, 1e-6);
        EXPECT_NEAR(in.wish_z, c.wish_z, 1e-6);
        // The wish is a unit vector or zero, so speed alone decides how fast the player goes.
        EXPECT_NEAR(std::hypot(in.wish_x, in.wish_z), c.wish_x || c.wish_z ? 1.0 : 0.0, 1e-6);
        EXPECT_FLOAT_EQ(in.gravity, c.expect_gravity);
        // Jump is held in every row. God mode drops the jump itself but keeps the upward wish,
        // which is what lifts a flying player.
        EXPECT_EQ(in.jump, c.god ? 0 : 1);
        EXPECT_FLOAT_EQ(in.wish_y, 1.0f);
        EXPECT_EQ(in.fly, c.god ? 1 : 0);
        EXPECT_EQ(in.noclip, c.god ? 1 : 0);
        EXPECT_EQ(in.unloaded_solid, c.god ? 0 : 1);
        EXPECT_FLOAT_EQ(in.jump_speed, 4.8f);
        EXPECT_FLOAT_EQ(in.max_fall_speed, 60.0f);
    }
    player_move_input_t both;
    // Up and down held together cancel, like opposite walking keys.
    r_move_input_fill(&both, 0.3f, false, false, false, false, true, true, false, false, 9.81f);
    EXPECT_FLOAT_EQ(both.wish_y, 0.0f);
}

// Fixture with a player standing on a stone floor. Server packets go in through feed(),
// r_player_control is called once per frame, and results are read from g_renderer and the session.
class PlayerControl : public control_session_test_t {
protected:
    void SetUp() override
    {
        // The ember's colour #f80 is 255, 136, 0, or 1, 8/15, 0 as fractions, which the held light
        // test expects.
        content.write("base/blocks/ember.json", R"({"kind": "modeled", "properties": {"density": {"solid": 900},
            "luminosity_intensity": 8, "luminosity_color": "#f80"}})");
        content.write("base/items/torch.json", R"({"material": "base:lamp"})");
        content.write("base/items/ember.json", R"({"material": "base:ember"})");
        content.write("base/items/rock.json", R"({"material": "base:stone"})");
        control_session_test_t::SetUp();
        ASSERT_TRUE(input_init());
        ASSERT_TRUE(lookat_init());
        // A floor to stand on.
        for (int32_t x = 0; x < 16; x++)
            for (int32_t z = 0; z < 16; z++)
                solid(x, 9, z, content.ids.stone);
        r_session_restart(true);
        // Set after the session restart so that it is not overwritten. The floor blocks fill y 9,
        // so feet at exactly 10.0 stand on them, and on_ground is given by hand because no step
        // has run yet to find it.
        g_renderer.player.move.x = 8.5, g_renderer.player.move.y = 10.0, g_renderer.player.move.z = 8.5;
        g_renderer.player.move.on_ground = 1;
        // Time left over from an earlier test would add to the first frame's and change how far
        // the player moves.
        g_renderer.player.move_accum = 0;
    }
    void TearDown() override
    {
        // The menu call is a toggle, so it is made only when the menu is still open; otherwise it
        // would open it for the next test.
        if (ui_menu_mode_active())
            ui_menu_mode_toggle();
        lookat_shutdown();
        input_shutdown();
        control_session_test_t::TearDown();
    }
    uint32_t sends_during(int frames, float dt)
    {
        // The sequence number goes up with each move sent, so its difference is the number of
        // sends. Unsigned subtraction stays right even if it wraps.
        uint32_t before = net->move_sequence;
        for (int i = 0; i < frames; i++)
            r_player_control(net, dt);
        return net->move_sequence - before;
    }
    static void button(uint8_t number, bool down) { control_input_button(number, down); }
    static void key(SDL_Scancode code, bool down) { control_input_key(code, down); }
};

TEST_F(PlayerControl, SendsTwentyTimesASecondAtMostPacedByFrames)
{
    // A send is due after 0.05 s. At 144 frames a second, seven frames make 0.0486 s and eight
    // make 0.0556 s, so it goes out on every eighth: 144 / 8 = 18. The excess is not carried over,
    // which is why the result is below 20.
    EXPECT_EQ(sends_during(144, 1.0f / 144.0f), 18u); // every eighth frame
    // A frame of 0.1 s covers two intervals but still sends once.
    EXPECT_EQ(sends_during(10, 0.1f), 10u);            // every frame
    EXPECT_EQ(sends_during(2, 0.02f), 0u);             // 0.04 s
    EXPECT_EQ(sends_during(1, 0.02f), 1u);             // 0.06 s; the remainder is dropped
    EXPECT_EQ(sends_during(2, 0.02f), 0u);
}

TEST_F(PlayerControl, HeldForwardWalksAtWalkingSpeed)
{
    // At yaw 0 forward is -z, so x must not change.
    g_renderer.camera.yaw = 0;
    key(SDL_SCANCODE_W, true);
    for (int i = 0; i < 60; i++)
        r_player_control(net, 1.0f / 60.0f);
    key(SDL_SCANCODE_W, false);
    // The bound is loose, to leave room for the player getting up to speed.
    EXPECT_LT(g_renderer.player.move.z, 8.5 - 1.5); // about 2.25 m forward (-z) in a second
    EXPECT_NEAR(g_renderer.player.move.x, 8.5, 1e-6);
    // The camera holds f32: within one step of the eye's f32 value.
    EXPECT_FLOAT_EQ(g_renderer.camera.y, (float)(g_renderer.player.move.y + 1.62));
}

TEST_F(PlayerControl, ImpulsesClearOnGroundOnlyGoingUp)
{
    struct {
        float y;
        uint8_t on_ground;
    } cases[] = {{2.0f, 0}, {-2.0f, 1}, {0.0f, 1}};
    for (const auto &c : cases) {
        // Each case starts again on the ground and at rest, because an impulse adds to the
        // velocity already there.
        g_renderer.player.move.on_ground = 1;
        g_renderer.player.move.vx = g_renderer.player.move.vy = g_renderer.player.move.vz = 0;
        packet_player_impulse_t impulse{1.0f, c.y, 0.0f};
        feed(cl_player_impulse_handle, packet_player_impulse_write, impulse);
        r_player_control(net, 0.0f); // no step: only the impulse acts
        // Going up at 2 leaves the ground, while -2 and 0 keep the flag: a push down or sideways
        // does not lift the player.
        EXPECT_EQ(g_renderer.player.move.on_ground, c.on_ground) << c.y;
        EXPECT_FLOAT_EQ(g_renderer.player.move.vx, 1.0f);
        EXPECT_FLOAT_EQ(g_renderer.player.move.vy, c.y);
    }
}

TEST_F(PlayerControl, CorrectionReplacesThePlayerAndAnotherDimensionRestartsTheSessionOnce)
{
    packet_player_move_t move{};
    move.x = 3.5, move.y = 10.0, move.z = 4.5;
    move.velocity_y = -1.0f;
    move.dimension = 0;
    feed(cl_player_move_handle, packet_player_move_write, move);
    r_player_control(net, 0.0f);
    EXPECT_EQ(g_renderer.player.move.x, 3.5);
    // SetUp left this at 1, so the correction has replaced more than the position.
    EXPECT_EQ(g_renderer.player.move.on_ground, 0);
    EXPECT_EQ(g_renderer.dim_changed, 0);

    // An update before the count is read, so that work still pending for the first dimension is
    // not taken for a restart caused by the second.
    r_world_update(0.016f);
    uint32_t starts = g_renderer.session_starts;
    // A session starts only in a dimension whose configuration has come.
    dimension_config_set(1, "{}");
    move.dimension = 1;
    feed(cl_player_move_handle, packet_player_move_write, move);
    // Three updates but one restart: the first to act on the change must also clear dim_changed,
    // or each later update would start the session again.
    for (int i = 0; i < 3; i++)
        r_world_update(0.016f);
    EXPECT_EQ(g_renderer.session_starts, starts + 1);
    EXPECT_EQ(g_renderer.player.dimension, 1);
    EXPECT_EQ(g_renderer.dim_changed, 0);
    dimension_config_set(1, nullptr);
}

TEST_F(PlayerControl, TheClickThatClosesTheMenuActsOnNothing)
{
    ui_menu_mode_toggle();
    ASSERT_TRUE(ui_menu_mode_active());
    // Cleared first, so that the ones found below can only come from the click.
    g_renderer.latch_primary = g_renderer.latch_secondary = 0;
    button(SDL_BUTTON_LEFT, true);
    r_player_control(net, 0.016f);
    EXPECT_FALSE(ui_menu_mode_active());
    // The latches mark a press as already taken. Both are set, though only the left button was
    // pressed, so the closing click neither breaks nor places while it is still held.
    EXPECT_EQ(g_renderer.latch_primary, 1);
    EXPECT_EQ(g_renderer.latch_secondary, 1);
    button(SDL_BUTTON_LEFT, false);
}

TEST_F(PlayerControl, InTheMenuThePlayerDoesNotWalk)
{
    ui_menu_mode_toggle();
    key(SDL_SCANCODE_W, true);
    // One second of holding forward, enough for well over a metre outside the menu.
    for (int i = 0; i < 30; i++)
        r_player_control(net, 1.0f / 30.0f);
    key(SDL_SCANCODE_W, false);
    EXPECT_NEAR(g_renderer.player.move.z, 8.5, 1e-6);
}

TEST_F(PlayerControl, TheFirstLitHandSlotLightsTheScene)
{
    // Slots are in the order the packet lists them, and that order decides which hand lights the
    // scene: the ember in the first case, the torch in the second. In the last, the rock gives no
    // light, the torch on the belt does not count as held, and the left hand is empty, so the
    // radius is 0.
    struct {
        const char *slots[3][2];
        float rgb[3];
        float radius;
    } cases[] = {
        {{{"base:left_hand", "base:ember"}, {"base:right_hand", "base:torch"}, {"base:belt", "base:torch"}},
         {1.0f, 8.0f / 15.0f, 0.0f}, 9.0f},
        // The lamp gives no luminosity colour: it still emits, with black light.
        {{{"base:right_hand", "base:torch"}, {"base:left_hand", "base:ember"}, {"base:belt", "base:rock"}},
         {0.0f, 0.0f, 0.0f}, 9.0f},
        {{{"base:right_hand", "base:rock"}, {"base:belt", "base:torch"}, {"base:left_hand", ""}}, {0, 0, 0}, 0.0f},
    };
    for (const auto &c : cases) {
        packet_player_inventory_t *inventory = new packet_player_inventory_t{};
        inventory->count = 3;
        for (int i = 0; i < 3; i++) {
            snprintf(inventory->slots[i].slot, sizeof inventory->slots[i].slot, "%s", c.slots[i][0]);
            snprintf(inventory->slots[i].item, sizeof inventory->slots[i].item, "%s", c.slots[i][1]);
            // An empty item name goes with a count of 0, an empty slot.
            inventory->slots[i].count = c.slots[i][1][0] ? 1 : 0;
        }
        feed(cl_inventory_handle, packet_player_inventory_write, *inventory);
        delete inventory;
        float light[4];
        r_held_light_fill(light);
        EXPECT_NEAR(light[0], c.rgb[0], 1e-6);
        EXPECT_NEAR(light[1], c.rgb[1], 1e-6);
        EXPECT_NEAR(light[2], c.rgb[2], 1e-6);
        EXPECT_FLOAT_EQ(light[3], c.radius);
    }
    // The last case's inventory is still in place, so the right hand holds one rock.
    g_renderer.hand = 1;
    char key_text[64];
    int32_t count = 0;
    r_held_item_get(net, key_text, sizeof key_text, &count);
    EXPECT_STREQ(key_text, "base:rock");
    EXPECT_EQ(count, 1);
}

TEST_F(PlayerControl, AnEmptyHandHoldsNothing)
{
    // The outputs start with wrong values, so the test shows that an empty hand clears them and
    // does not merely leave them alone.
    char key_text[64] = "x";
    int32_t count = 5;
    r_held_item_get(net, key_text, sizeof key_text, &count);
    EXPECT_STREQ(key_text, "");
    EXPECT_EQ(count, 0);
    float light[4] = {1, 1, 1, 1};
    r_held_light_fill(light);
    EXPECT_EQ(light[3], 0.0f);
    item_state_t state;
    // Fills the state with nonzero bytes, so the zero temperature and null payload must have been
    // written by the call.
    memset(&state, 0x7f, sizeof state);
    r_held_state_get(&state, net);
    EXPECT_EQ(state.temperature, 0.0f);
    EXPECT_EQ(state.payload, nullptr);
}

} // namespace
