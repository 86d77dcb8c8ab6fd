// Item slots and the held stack in a headless Dear ImGui context, driven by
// synthetic mouse and keys on an injected clock and generation counter:
// picking up, spreading, right-click drops, drags, window and world drops,
// cancels, landed amounts and captions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/intern.h"
#include "engine/json.h"
#include "tests/client/ui/imgui_headless.h"
#include "ui/ui_draw.h"
#include "ui/ui_slot.h"

namespace {

// Drives the item slot widget and the one held stack behind it with simulated input. The callbacks
// below replace the clock, the inventory generation, world drops, mouse capture and icons, and the
// fixture installs them before a test runs. Each frame() draws the slots, reads their results and
// taken amounts, draws the optional drop window and then ends the held stack's frame. Several
// drops are planned at that end and reported by the target in the next frame, so many tests draw
// one frame more before they check. The held stack is shared state outside the fixture and is
// reset between cases.
uint64_t g_slot_test_now = 1000;
// Raised by a test to play the part of a server update that confirms landed amounts.
int32_t g_slot_test_gen = 0;
std::vector<std::pair<std::string, uint32_t>> g_slot_test_world_drops;
bool g_slot_test_world_accepts = true;

// Time moves only when a test adds to the variable, so the 700 ms limit can be checked to the
// millisecond.
uint64_t _slot_test_now(void) { return g_slot_test_now; }
int32_t _slot_test_gen(uint32_t) { return g_slot_test_gen; }
// Records the request before answering, so a refused drop is logged too.
bool _slot_test_drop(const char *slot, uint32_t count)
{
    g_slot_test_world_drops.emplace_back(slot, count);
    return g_slot_test_world_accepts;
}
bool _slot_test_captured(void) { return false; }
// Returns a made-up texture value that the badge test later looks for in the draw commands. The
// white tint leaves the paint as the only source of icon colour.
void *_slot_test_icon(const char *, uint8_t, uint32_t *tint)
{
    if (tint)
        *tint = 0xFFFFFF;
    return (void *)(intptr_t)0x100;
}

// Slots drawn 60 px apart in a row starting at (20, 20); slot i's centre.
ImVec2 _slot_test_centre(int i) { return ImVec2(20 + 60 * i + 28, 20 + 28); }

// What a test sets for one slot; frame() copies it into the widget's descriptor. Short
// initialisers leave slot and accepts null, which means no address and no filter.
struct slot_setup_t {
    const char *id;
    const char *item;
    uint32_t count;
    // The UI_DRAG_ kind a stack gets when picked up here; it decides how much is taken and whether
    // the source goes down.
    int32_t drag;
    // Bit mask of the drag kinds this slot takes as a target, one bit per kind: 1u << kind.
    uint32_t accept;
    // Address of the source, handed to whatever receives the drop as dropped_slot.
    const char *drag_slot;
    const char *slot = nullptr;    // the slot's type or address
    const char *accepts = nullptr; // its accept filter
};

class ItemSlot : public ::testing::Test {
protected:
    imgui_headless_t ui;
    std::vector<slot_setup_t> slots;
    // One result for each slot, cleared at the start of every frame, so a value seen here belongs
    // to the last frame drawn.
    std::vector<ui_slot_result_t> results;
    // Amount that each slot should hide because it is held or has landed and is not yet confirmed.
    std::vector<uint32_t> taken;
    bool window_declares = false;
    ui_slot_result_t window_result{};
    bool window_dropped = false;

    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        // The held stack lives outside the fixture, so it is cleared before and after each test.
        ui_slot_held_reset();
        ui_slot_source_t source{_slot_test_now, _slot_test_gen, _slot_test_drop, _slot_test_captured,
                                _slot_test_icon};
        ui_slot_source_set(&source);
        g_slot_test_now = 1000;
        g_slot_test_gen = 0;
        g_slot_test_world_drops.clear();
        g_slot_test_world_accepts = true;
        // Slot centres are 60 px apart, well over this threshold, so moving to a neighbour with
        // the button down is a drag, while a press and release in place is a click.
        ImGui::GetIO().MouseDragThreshold = 6.0f;
        ui.window_size = ImVec2(600, 200);
    }
    void TearDown() override
    {
        ui_slot_source_set(nullptr);
        ui_slot_held_reset();
        intern_shutdown();
    }

    // One frame: the slots in a window, an optional drop window below it,
    // then the held stack's frame end.
    void frame()
    {
        results.assign(slots.size(), ui_slot_result_t{});
        taken.assign(slots.size(), 0);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ui.window_size);
        ImGui::Begin("slots", nullptr, ui.window_flags);
        for (size_t i = 0; i < slots.size(); i++) {
            // Fixed screen positions, matching _slot_test_centre(), let the simulated mouse hit a
            // slot without asking for its layout.
            ImGui::SetCursorScreenPos(ImVec2(20.0f + 60.0f * (float)i, 20.0f));
            ui_slot_desc_t d{};
            d.id = slots[i].id;
            d.item = slots[i].item;
            d.count = slots[i].count;
            d.size = 56;
            d.drag = slots[i].drag;
            d.accept = slots[i].accept;
            d.drag_slot = slots[i].drag_slot;
            d.slot = slots[i].slot;
            d.accepts = slots[i].accepts;
            ui_slot(&d, &results[i]);
            // Read right after the slot is drawn and before the held stack's frame end, so a drop
            // planned at the end of this frame is not in it yet.
            taken[i] = ui_slot_taken(slots[i].id);
        }
        ImGui::End();
        window_dropped = false;
        if (window_declares) {
            // Covers y 300 to 500, clear of the slots window above, so a point is over one or the
            // other.
            ImGui::SetNextWindowPos(ImVec2(0, 300));
            ImGui::SetNextWindowSize(ImVec2(600, 200));
            ImGui::Begin("dropbox", nullptr, ui.window_flags);
            window_result = ui_slot_result_t{};
            window_dropped = ui_slot_held_window_drop_result(1u << UI_DRAG_SLOT | 1u << UI_DRAG_CONTAINER,
                                                              &window_result);
            ImGui::End();
        }
        // Runs after the slots and the window have had their chance to claim the mouse; what is
        // left over can then be treated as a world click or a cancel.
        ui_slot_held_frame_end();
        ImGui::Render();
    }
    void move(ImVec2 at)
    {
        ImGui::GetIO().MousePos = at;
        frame();
    }
    // Changes one button and draws one frame, so ImGui sees the press and the release as separate
    // events.
    void press(ImGuiMouseButton button, bool down)
    {
        ImGui::GetIO().MouseDown[button] = down;
        frame();
    }
    // Takes three frames: hover, press, release. The results left behind are those of the release
    // frame, so a test that needs the press frame calls move() and press() itself.
    void click(ImVec2 at, ImGuiMouseButton button = ImGuiMouseButton_Left)
    {
        move(at);
        press(button, true);
        press(button, false);
    }
    // Press and release get a frame each, so the effect of the key already shows in the amounts
    // read by the second frame.
    void key(ImGuiKey k)
    {
        ui.key(k, true);
        frame();
        ui.key(k, false);
        frame();
    }
};

const uint32_t k_slot_test_all = 1u << UI_DRAG_ITEM | 1u << UI_DRAG_CONTAINER | 1u << UI_DRAG_SLOT;

} // namespace

TEST_F(ItemSlot, PickingUpTakesTheRightAmountAndEscapeRestores)
{
    struct case_t {
        int32_t drag;
        uint32_t count;
        ImGuiMouseButton button;
        uint32_t held;
        uint32_t source_taken;
    };
    // The left button takes a whole container stack and the right button half, rounded up: 7 gives
    // (7 + 1) / 2 = 4, and 1 gives 1. An item source hands out one with either button and is not
    // reduced, so its taken amount stays 0. UI_DRAG_NONE gives nothing.
    const case_t cases[] = {
        {UI_DRAG_CONTAINER, 10, ImGuiMouseButton_Left, 10, 10},
        {UI_DRAG_CONTAINER, 7, ImGuiMouseButton_Right, 4, 4},
        {UI_DRAG_CONTAINER, 1, ImGuiMouseButton_Right, 1, 1},
        {UI_DRAG_ITEM, 30, ImGuiMouseButton_Right, 1, 0},
        {UI_DRAG_ITEM, 30, ImGuiMouseButton_Left, 1, 0},
        {UI_DRAG_NONE, 30, ImGuiMouseButton_Left, 0, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << "drag " << c.drag << " count " << c.count << " button " << c.button);
        ui_slot_held_reset();
        slots = {{"a", "base:rock", c.count, c.drag, k_slot_test_all, nullptr}};
        click(_slot_test_centre(0), c.button);
        EXPECT_EQ(ui_slot_held_count(), c.held);
        EXPECT_EQ(taken[0], c.source_taken);
        // Escape drops the hold without a landing, so nothing remains hidden at the source.
        key(ImGuiKey_Escape);
        EXPECT_FALSE(ui_slot_held_active());
        EXPECT_EQ(taken[0], 0u);
    }
}

TEST_F(ItemSlot, NonDraggableSlotsReportClicksOnly)
{
    slots = {{"a", "base:rock", 3, UI_DRAG_NONE, 0, nullptr}};
    move(_slot_test_centre(0));
    // The click is checked in the frame of the press, while the result still carries it.
    press(ImGuiMouseButton_Right, true);
    EXPECT_TRUE(results[0].right);
    EXPECT_TRUE(results[0].hovered);
    EXPECT_FALSE(ui_slot_held_active());
    // A slot without an id is never hovered nor clicked.
    slots = {{nullptr, "base:rock", 3, UI_DRAG_CONTAINER, 0, nullptr}};
    // Lets go of the right button first, so the next frame contains a left press alone.
    press(ImGuiMouseButton_Right, false);
    press(ImGuiMouseButton_Left, true);
    EXPECT_FALSE(results[0].hovered || results[0].left);
    EXPECT_FALSE(ui_slot_held_active());
}

// Pressing with a held stack and moving over slots collects targets, and the release shares the
// stack among them.
TEST_F(ItemSlot, SpreadingSharesTheStackOverTheSlotsPassed)
{
    struct case_t {
        uint32_t count;
        std::vector<uint32_t> received; // by target 1..3
        uint32_t kept;
    };
    // Each target gets the whole part of count / targets and the rest stays held: 10 / 3 gives 3
    // each and keeps 1. With fewer items than targets, the first ones passed get one each, so 2
    // over three slots gives 1, 1, 0.
    const case_t cases[] = {
        {10, {3, 3, 3}, 1},
        {2, {1, 1, 0}, 0},
        {3, {1, 1, 1}, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.count);
        ui_slot_held_reset();
        slots = {{"src", "base:rock", c.count, UI_DRAG_CONTAINER, k_slot_test_all, "main"},
                 {"t1", nullptr, 0, UI_DRAG_CONTAINER, k_slot_test_all, "main"},
                 {"t2", nullptr, 0, UI_DRAG_CONTAINER, k_slot_test_all, "main"},
                 {"t3", nullptr, 0, UI_DRAG_CONTAINER, k_slot_test_all, "main"}};
        click(_slot_test_centre(0));
        ASSERT_EQ(ui_slot_held_count(), c.count);
        // Hovers the first target before pressing, so the spread begins there and the source is
        // not part of it.
        move(_slot_test_centre(1));
        press(ImGuiMouseButton_Left, true);
        move(_slot_test_centre(2));
        move(_slot_test_centre(3));
        move(_slot_test_centre(2)); // no repeats
        press(ImGuiMouseButton_Left, false);
        frame(); // plans are delivered the next frame
        // Slot 0 is the source, so target t is at results[t + 1]. A target that got nothing has
        // kind 0 as well as count 0.
        for (int t = 0; t < 3; t++) {
            EXPECT_EQ(results[t + 1].dropped_count, c.received[t]) << "target " << t + 1;
            EXPECT_EQ(results[t + 1].dropped, c.received[t] ? (uint32_t)UI_DRAG_CONTAINER : 0u);
        }
        EXPECT_EQ(ui_slot_held_count(), c.kept);
        EXPECT_EQ(ui_slot_held_active(), c.kept > 0);
        frame(); // a plan lives for one frame only
        EXPECT_EQ(results[1].dropped, 0u);
    }
}

// The second click covers no slot but the source, so the stack goes back whole and no landed
// amount is left behind.
TEST_F(ItemSlot, SpreadOverOnlyTheSourcePutsTheStackBack)
{
    slots = {{"src", "base:rock", 5, UI_DRAG_CONTAINER, k_slot_test_all, "main"}};
    click(_slot_test_centre(0));
    click(_slot_test_centre(0));
    EXPECT_FALSE(ui_slot_held_active());
    frame();
    EXPECT_EQ(taken[0], 0u);
}

TEST_F(ItemSlot, DragReleaseDropsTheWholeStackNextFrameAndTheSourceWaitsForTheServer)
{
    slots = {{"hand", "base:rock", 20, UI_DRAG_SLOT, k_slot_test_all, "base:right_hand"},
             {"other", nullptr, 0, UI_DRAG_SLOT, k_slot_test_all, "base:belt"}};
    move(_slot_test_centre(0));
    press(ImGuiMouseButton_Left, true);
    // The button stays down during this move, which makes it a drag that carries the stack and not
    // a spread.
    move(_slot_test_centre(1));
    press(ImGuiMouseButton_Left, false);
    // The hold ends in the release frame already, although the target learns of the drop one frame
    // later.
    EXPECT_FALSE(ui_slot_held_active());
    frame();
    EXPECT_EQ(results[1].dropped, (uint32_t)UI_DRAG_SLOT);
    EXPECT_EQ(results[1].dropped_count, 20u);
    EXPECT_STREQ(results[1].dropped_slot, "base:right_hand");
    // The source address is the right hand, reported as hand 1.
    EXPECT_EQ(results[1].dropped_hand, 1);
    // The 20 items stay hidden at the source although nothing is held. Neither the generation nor
    // the clock has moved, so showing them again now would display the stack twice.
    EXPECT_EQ(taken[0], 20u);
}

// A block entity's slot address is not a slot type of the registry: its
// accept filter decides, while a slot type the registry does not know refuses.
TEST_F(ItemSlot, AnEntitySlotAddressTakesADropItsAcceptFilterAllows)
{
    // Addresses beginning with "entity" skip the slot registry, so a null filter or "*" lets the
    // drop in, and a tag filter that the rock does not match refuses it. No slot registry is
    // loaded here, so "base:belt" is unknown and refuses even without a filter.
    const struct {
        const char *slot, *accepts;
        uint32_t dropped;
    } cases[] = {
        {"entity@1,-2,3/1", nullptr, 20},
        {"entity@1,-2,3/1", "*", 20},
        {"entity/4", nullptr, 20},
        {"entity@1,-2,3/1", "#base:wood", 0},
        {"base:belt", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.slot) + " " + (c.accepts ? c.accepts : "(none)"));
        ui_slot_held_reset();
        // The target gets the address twice: as its own drag source and as the slot whose rules
        // decide the drop.
        slots = {{"hand", "base:rock", 20, UI_DRAG_SLOT, k_slot_test_all, "base:right_hand"},
                 {"chest", nullptr, 0, UI_DRAG_SLOT, k_slot_test_all, c.slot, c.slot, c.accepts}};
        move(_slot_test_centre(0));
        press(ImGuiMouseButton_Left, true);
        move(_slot_test_centre(1));
        press(ImGuiMouseButton_Left, false);
        frame();
        EXPECT_EQ(results[1].dropped_count, c.dropped);
        EXPECT_STREQ(results[1].dropped_slot, c.dropped ? "base:right_hand" : "");
        // The button is already up, and Escape clears a stack that a refusal may have left held,
        // so the next case starts with empty hands.
        press(ImGuiMouseButton_Left, false);
        ui.key(ImGuiKey_Escape, true);
        frame();
        ui.key(ImGuiKey_Escape, false);
        frame();
    }
}

TEST_F(ItemSlot, LandedAmountsLastUntilTheGenerationAdvancesOr700Ms)
{
    struct case_t {
        int32_t gen_step;
        uint64_t wait_ms;
        uint32_t taken_after;
    };
    // Five amounts of one each: every generation step confirms one of them.
    const case_t cases[] = {
        {0, 600, 5}, {0, 700, 5}, {0, 701, 0}, {1, 0, 4}, {2, 300, 3}, {5, 0, 0}, {9, 0, 0}, {-1, 0, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << c.gen_step << " " << c.wait_ms);
        ui_slot_held_reset();
        // Starts above zero so that the step of -1 still gives a valid generation, 3.
        g_slot_test_gen = 4;
        slots = {{"src", "base:rock", 20, UI_DRAG_CONTAINER, k_slot_test_all, "main"},
                 {"dst", nullptr, 0, UI_DRAG_CONTAINER, k_slot_test_all, "main"}};
        // Pick up 10 with the right button, drop 5 by right clicks.
        click(_slot_test_centre(0), ImGuiMouseButton_Right);
        // Half of 20; the clock stands still during the clicks below, so the five single drops
        // have the same age.
        ASSERT_EQ(ui_slot_held_count(), 10u);
        for (int i = 0; i < 5; i++)
            click(_slot_test_centre(1), ImGuiMouseButton_Right);
        // Returns the 5 still held, leaving just the 5 that landed to be counted.
        key(ImGuiKey_Escape);
        EXPECT_EQ(taken[0], 5u);
        g_slot_test_gen += c.gen_step;
        g_slot_test_now += c.wait_ms;
        // The taken amount is sampled while drawing, so the new clock and generation need a frame
        // to show.
        frame();
        EXPECT_EQ(taken[0], c.taken_after);
    }
}

// Unlike a spread, a right click reports its drop in the frame of the press, so the checks follow
// the press without an extra frame.
TEST_F(ItemSlot, RightClickOnATargetDropsOneAtOnce)
{
    slots = {{"src", "base:rock", 2, UI_DRAG_CONTAINER, k_slot_test_all, "chest"},
             {"dst", nullptr, 0, UI_DRAG_CONTAINER, k_slot_test_all, "chest"},
             {"no", nullptr, 0, UI_DRAG_CONTAINER, 1u << UI_DRAG_ITEM, "chest"}};
    click(_slot_test_centre(0));
    move(_slot_test_centre(2));
    press(ImGuiMouseButton_Right, true);
    EXPECT_EQ(results[2].dropped, 0u); // refuses the kind
    press(ImGuiMouseButton_Right, false);
    move(_slot_test_centre(1));
    press(ImGuiMouseButton_Right, true);
    EXPECT_EQ(results[1].dropped_count, 1u);
    EXPECT_STREQ(results[1].dropped_slot, "chest");
    EXPECT_EQ(ui_slot_held_count(), 1u);
    press(ImGuiMouseButton_Right, false);
    // Each press gives one item; the second gives the last of the two, which ends the hold.
    press(ImGuiMouseButton_Right, true);
    EXPECT_FALSE(ui_slot_held_active());
}

TEST_F(ItemSlot, WorldClicksDropHandItemsAndOtherwiseCancel)
{
    struct case_t {
        int32_t drag;
        bool accepts;
        ImGuiMouseButton button;
        uint32_t asked; // 0: no world drop asked
        uint32_t kept;
    };
    // From a hand slot the right button asks for 1 of 6 and keeps 5, and the left button asks for
    // all 6. A refusal cancels the whole hold, even when just one was asked for. A container stack
    // does not ask the world at all and is cancelled.
    const case_t cases[] = {
        {UI_DRAG_SLOT, true, ImGuiMouseButton_Right, 1, 5},
        {UI_DRAG_SLOT, true, ImGuiMouseButton_Left, 6, 0},
        {UI_DRAG_SLOT, false, ImGuiMouseButton_Right, 1, 0},
        {UI_DRAG_CONTAINER, true, ImGuiMouseButton_Right, 0, 0},
    };
    // Makes the slots window small enough that the click at (800, 500) lands outside it, over the
    // world.
    ui.window_size = ImVec2(300, 100);
    for (const case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << c.drag << " " << c.accepts << " " << c.button);
        ui_slot_held_reset();
        g_slot_test_world_drops.clear();
        g_slot_test_world_accepts = c.accepts;
        slots = {{"hand", "base:rock", 6, c.drag, k_slot_test_all, "base:right_hand"}};
        click(_slot_test_centre(0));
        click(ImVec2(800, 500), c.button);
        if (c.asked) {
            ASSERT_EQ(g_slot_test_world_drops.size(), 1u);
            EXPECT_EQ(g_slot_test_world_drops[0].first, "base:right_hand");
            EXPECT_EQ(g_slot_test_world_drops[0].second, c.asked);
        } else {
            EXPECT_TRUE(g_slot_test_world_drops.empty());
        }
        EXPECT_EQ(ui_slot_held_count(), c.kept);
        // While a stack is still held, the click belongs to the held stack and not to the game.
        EXPECT_EQ(ui_slot_held_owns_click(), c.kept > 0);
    }
}

TEST_F(ItemSlot, ClickOverADropWindowReportsThereNextFrame)
{
    window_declares = true;
    slots = {{"src", "base:rock", 9, UI_DRAG_CONTAINER, k_slot_test_all, "chest"}};
    slots[0].drag_slot = "chest";
    // Half of 9, rounded up.
    click(_slot_test_centre(0), ImGuiMouseButton_Right); // holds 5
    ASSERT_EQ(ui_slot_held_count(), 5u);
    move(ImVec2(100, 400));
    press(ImGuiMouseButton_Right, true);
    // The window was drawn before the held stack's frame end handled this press, so it hears of
    // the drop in the next frame, which here is the release.
    EXPECT_FALSE(window_dropped);
    press(ImGuiMouseButton_Right, false);
    EXPECT_TRUE(window_dropped);
    EXPECT_EQ(window_result.dropped_count, 1u);
    EXPECT_EQ(ui_slot_held_count(), 4u);
    // The left button gives the remaining 4 to the window and ends the hold.
    press(ImGuiMouseButton_Left, true);
    press(ImGuiMouseButton_Left, false);
    EXPECT_TRUE(window_dropped);
    EXPECT_EQ(window_result.dropped_count, 4u);
    EXPECT_FALSE(ui_slot_held_active());
}

TEST_F(ItemSlot, CaptionsAreCutAtCharacterBoundariesWithAnEllipsis)
{
    // The ellipsis is three bytes in UTF-8, which is why the checks below work with n - 3.
    const char *const ellipsis = "\xE2\x80\xA6";
    // Measuring text needs a current font, so the checks run inside a frame.
    ui.frame([&] {
        const float size = ImGui::GetFontSize() * 0.72f;
        char out[192];
        ui_slot_caption_fit("Rock", size, 50, out, sizeof out);
        EXPECT_STREQ(out, "Rock");
        // The second text is made of two-byte characters, so a cut at an arbitrary byte could
        // leave half of one behind.
        const char *longs[] = {"Polished granite brick", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                                         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"};
        for (const char *text : longs) {
            ui_slot_caption_fit(text, size, 40, out, sizeof out);
            const size_t n = strlen(out);
            // Guards the n - 3 below against wrapping around and demands that some of the text was
            // kept.
            ASSERT_GT(n, 3u);
            EXPECT_STREQ(out + n - 3, ellipsis) << text;
            EXPECT_EQ(strncmp(out, text, n - 3), 0);
            // The kept part ends on a character boundary.
            EXPECT_NE((unsigned char)text[n - 3] & 0xC0, 0x80);
            // The width limit covers the ellipsis too, not just the kept text.
            EXPECT_LE(ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0, out).x, 40.0f);
        }
        // Even when the width has room for nothing, the ellipsis is written, so the caption is not
        // empty.
        ui_slot_caption_fit("Wide", size, 1, out, sizeof out);
        EXPECT_STREQ(out, ellipsis);
    });
}

TEST(SlotSeed, IdsWithQuotesAndBackslashesStayOneString)
{
    struct case_t {
        std::string value;
        // Byte limit for the value; 0 means no limit.
        size_t max;
        std::string read; // what the seed's key reads back as
    };
    // The 47 letters are followed by a two-byte character, so a limit of 48 falls between its
    // bytes and the cut moves back to 47.
    const std::string long_id = std::string(47, 'a') + "\xC3\xA9" + "tail";
    const case_t cases[] = {
        {"base:pack", 48, "base:pack"},
        {"evil\",\"x\":\"1", 48, "evil\",\"x\":\"1"},
        {"back\\slash", 48, "back\\slash"},
        {long_id, 48, std::string(47, 'a')}, // cut before a split character
        {"line\nbreak", 0, "line\nbreak"},
    };
    for (const case_t &c : cases) {
        char seed[160];
        ASSERT_TRUE(ui_slot_seed_json("slot", c.value.c_str(), c.max, seed, sizeof seed)) << c.value;
        json_doc_t doc;
        ASSERT_TRUE(json_parse(&doc, seed, strlen(seed), nullptr, nullptr)) << seed;
        ASSERT_TRUE(doc.IsObject());
        // An unescaped quote in the second value would close the string early and add a member
        // "x"; a count of 1 rules that out.
        EXPECT_EQ(doc.MemberCount(), 1u) << seed;
        const char *read = json_member_string(&doc, "slot");
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read), c.read);
    }
    char small[8];
    // The finished text needs more than 8 bytes, and the call reports failure when the seed does
    // not fit.
    EXPECT_FALSE(ui_slot_seed_json("slot", "base:pack", 0, small, sizeof small));
}

TEST_F(ItemSlot, BadgesShowCountsAboveOneOrUnaffordableStacksAndPaintTintsTheIcon)
{
    struct case_t {
        uint32_t count;
        bool unaffordable;
        uint16_t paint;
        bool badge;
        ImU32 icon_colour;
    };
    // The badge shows for a count above 1 or for an unaffordable stack, even at count 0. In the
    // paint, the lowest four bits are red and the highest of the 12 are blue, and F widens to 255:
    // 0x00F is red, 0xF0F is red and blue. Without bit 12 the colour is ignored and the icon stays
    // white.
    const case_t cases[] = {
        {1, false, 0, false, IM_COL32_WHITE},
        {1, true, 0, true, IM_COL32_WHITE},
        {5, false, 0, true, IM_COL32_WHITE},
        {0, true, 0, true, IM_COL32_WHITE},
        {1, false, 0x1000 | 0x00F, false, IM_COL32(255, 0, 0, 255)},
        {1, false, 0x1000 | 0xF0F, false, IM_COL32(255, 0, 255, 255)},
        {1, false, 0x00F, false, IM_COL32_WHITE}, // not painted without bit 12
    };
    const ImU32 badge_bg = ui_col32(0x000000A0u);
    for (const case_t &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " " << c.unaffordable << " " << c.paint);
        double badge = 0;
        ImU32 icon = 0;
        ui.frame([&] {
            ImDrawList *list = ImGui::GetWindowDrawList();
            // Remembers where the slot's indices begin, so the area measured below leaves out
            // whatever the window drew before.
            const int i0 = list->IdxBuffer.Size;
            ui_item_slot("##badge", "base:rock", c.count, 56, false, 0, c.unaffordable, "", nullptr, 0, c.paint, 0, 0,
                         false);
            // Area drawn in the badge's background colour; above 0 means the badge is there.
            badge = draw_area(list, i0, list->IdxBuffer.Size, badge_bg);
        });
        // Finds the icon by the texture value from _slot_test_icon and reads the colour of its
        // first vertex.
        for (const ImDrawCmd &cmd : ui.last_list->CmdBuffer)
            if (cmd.TextureId == (ImTextureID)(intptr_t)0x100 && cmd.ElemCount)
                icon = ui.last_list->VtxBuffer[ui.last_list->IdxBuffer[cmd.IdxOffset]].col;
        EXPECT_EQ(badge > 0, c.badge);
        EXPECT_EQ(icon, c.icon_colour);
    }
}
