// Content actions in physics: the repeatable chance, phase to action type,
// substitution of runs, item results, placement resolution and mixing.
#include "physics/phys_actions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "content/action_index.h"
#include "content/actions.h"
#include "tests/support/log_capture.h"
#include "tests/support/fire_world_fixture.h"

namespace {

// Runs during static initialisation, so the environment is registered before any test starts.
// GoogleTest takes ownership of the pointer, so nothing here may delete it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// SplitMix64, written out here so the draw is checked against the published
// generator rather than against the engine's own.
uint64_t splitmix(uint64_t *s)
{
    // Advances the caller's state before mixing, so state 0 never reaches the mixing steps as 0.
    // The addition wraps modulo 2^64, which unsigned arithmetic guarantees.
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 24 bits of the output and divides by 2^24. Every such value fits a float exactly,
// so the draw lies in [0, 1) and can be compared with ==. The state is passed by value, so the
// caller's copy does not advance.
float first_draw(uint64_t state)
{
    return (float)(splitmix(&state) >> 40) * (1.0f / 16777216.0f);
}

class PhysActions : public fire_world_test_t {
protected:
    void SetUp() override
    {
        content.write("base/items/charcoal.json", R"({"texture": "base:items/charcoal"})");
        // Makes more than it takes, and names an item nobody registered.
        content.write("base/actions/mixing/lye_melt.json", R"({"action_type": "x",
            "targets": [{"block": "base:lye"}, {"block": "base:melt"}],
            "results": [{"block": "base:brine", "count": 3}, {"item": "base:ghost"}, {"item": "base:charcoal"}]})");
        content.write("base/actions/burning/ash.json", R"({"action_type": "x", "target": {"block": "base:ash"},
            "results": [{"item": "base:ghost", "count": 4}, {"item": "base:charcoal"}]})");
        // Runs last so that the three files above are already written when the shared set-up
        // starts.
        fire_world_test_t::SetUp();
    }

    const action_def_t *def(const char *id)
    {
        const action_def_t *a = actions_def_get((std::string("base:actions/") + id).c_str());
        // ASSERT_NE needs a void function, so a missing action is only recorded here and the null
        // pointer still goes back to the caller.
        EXPECT_NE(a, nullptr) << id;
        return a;
    }
};

// One recorded callback. The item name is copied into a string, so the record does not depend on
// how long the callback's pointer stays valid.
struct item_call_t {
    std::string item;
    uint32_t count;
    int32_t a, b, c;
};

// Matches the on_action_item callback. The three unnamed integers after the count are ignored, and
// only the last three are kept. The user pointer must be the vector stored in
// params.action_item_user.
void collect_item(void *user, const char *item, uint32_t count, int32_t, int32_t, int32_t, int32_t a, int32_t b,
                  int32_t c)
{
    static_cast<std::vector<item_call_t> *>(user)->push_back(item_call_t{item, count, a, b, c});
}

TEST_F(PhysActions, ChanceDrawsFromTheCellState)
{
    // Works on a copy, so changing the chance below does not alter the loaded definition.
    action_def_t a = *def("burning/wood");
    a.chance = 0.5f;
    // State 0 gives SplitMix64's first output 0xE220A8397B1DCDAF: 0.88, no fire.
    EXPECT_EQ(first_draw(0), (float)0xE220A8 / 16777216.0f);
    EXPECT_FALSE(phys_action_chance(&a, 0, 0, 0, 0));
    // One step along x moves the state by the golden-ratio constant.
    EXPECT_EQ(phys_action_chance(&a, 1, 0, 0, 0), first_draw(0x9E3779B97F4A7C15ull) < 0.5f);
    struct {
        int32_t x, y, z;
        uint64_t seed;
    } cells[] = {{-1, 0, 0, 0}, {0, -3, 7, 0xF17E}, {5, 9, -2, 77}, {-100, -100, -100, 0x313}};
    for (const auto &c : cells) {
        // Must match the engine's cell hash bit for bit. Going through uint32_t stops negative
        // coordinates from sign-extending: x = -1 enters as 0xFFFFFFFF, not as 64 set bits. The
        // shift by 42 also pushes the top ten bits of z out of the word.
        uint64_t state = c.seed ^ ((uint64_t)(uint32_t)c.z << 42) ^ ((uint64_t)(uint32_t)c.y << 21) ^
                         ((uint64_t)(uint32_t)c.x * 0x9E3779B97F4A7C15ull);
        bool expect = first_draw(state) < 0.5f;
        EXPECT_EQ(phys_action_chance(&a, c.x, c.y, c.z, c.seed), expect) << c.x << " " << c.y << " " << c.z;
        // The same arguments must give the same answer, so the function may not keep a running
        // generator between calls.
        EXPECT_EQ(phys_action_chance(&a, c.x, c.y, c.z, c.seed), expect) << "repeats";
    }
    a.chance = 1.0f;
    // Cell 0 drew 0.88 above and was refused at 0.5. At 1.0 it must pass, since a draw stays below
    // 1. With chance 0 no draw can be smaller, and a null action counts as no chance.
    EXPECT_TRUE(phys_action_chance(&a, 0, 0, 0, 0));
    a.chance = 0.0f;
    EXPECT_FALSE(phys_action_chance(&a, 1, 0, 0, 0));
    EXPECT_FALSE(phys_action_chance(nullptr, 1, 0, 0, 0));
}

TEST_F(PhysActions, PhaseChangesNameTheirActionType)
{
    // Only steps between neighbouring phases have an action type. Jumping over the liquid phase,
    // or not changing at all, gives ACTION_TYPE_UNKNOWN.
    struct {
        uint8_t from, to, type;
    } cases[] = {{0, 1, ACTION_TYPE_MELTING},    {1, 0, ACTION_TYPE_FREEZING},  {1, 2, ACTION_TYPE_EVAPORATING},
                 {2, 1, ACTION_TYPE_CONDENSING}, {0, 2, ACTION_TYPE_UNKNOWN},   {2, 0, ACTION_TYPE_UNKNOWN},
                 {1, 1, ACTION_TYPE_UNKNOWN}};
    for (const auto &c : cases)
        EXPECT_EQ(phys_phase_action_type(c.from, c.to), c.type) << (int)c.from << "->" << (int)c.to;
}

TEST_F(PhysActions, SubstitutionSplitsTheRunAndDropsWhatDoesNotFit)
{
    const action_def_t *mix = def("mixing/acid_lye"); // brine, count 2
    phys_run_t runs[PHYS_RUNS_MAX] = {{content.ids.stone, 20, 0}, {f.acid, 100, 1}, {content.ids.sand, 30, 0}};
    float t = 300.0f;
    uint32_t n = phys_runs_action_substitute(&params, runs, 3, 1, 64, mix, &t, PHYS_PRESSURE_STANDARD);
    // Taking 64 of the 100 acid leaves 36, and 64 * 2 = 128 brine goes in right after it. The new
    // run pushes sand from index 2 to 3 and the count from 3 to 4.
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(runs[1].matter, f.acid);
    EXPECT_EQ(runs[1].thickness, 36);
    EXPECT_EQ(runs[2].matter, f.brine);
    EXPECT_EQ(runs[2].thickness, 128);
    EXPECT_EQ(runs[2].phase, PHYS_PHASE_LIQUID);
    EXPECT_EQ(runs[3].matter, content.ids.sand);

    // A full list keeps the split run but has no room for the product.
    phys_run_t full[PHYS_RUNS_MAX];
    for (uint32_t i = 0; i < PHYS_RUNS_MAX; i++)
        full[i] = phys_run_t{i == 5 ? f.acid : content.ids.stone, (uint16_t)(i == 5 ? 100 : 8), 0};
    n = phys_runs_action_substitute(&params, full, 16, 5, 64, mix, &t, PHYS_PRESSURE_STANDARD);
    // The 128 brine is dropped while the 64 acid is still removed, so the list loses matter
    // instead of overwriting the stone at index 6.
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(full[5].thickness, 36);
    EXPECT_EQ(full[6].matter, content.ids.stone);

    // Consuming the whole run frees its place for the product.
    n = phys_runs_action_substitute(&params, full, 16, 5, 100, mix, &t, PHYS_PRESSURE_STANDARD);
    // Builds on the previous call, which left 36 acid at index 5. The request for 100 is cut to
    // those 36, so the product is 36 * 2 = 72 and not 200.
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(full[5].matter, f.brine);
    EXPECT_EQ(full[5].thickness, 72);

    // The product is capped at one cell; an action without results only removes.
    phys_run_t big[PHYS_RUNS_MAX] = {{f.acid, 200, 1}};
    n = phys_runs_action_substitute(&params, big, 1, 0, 200, mix, &t, PHYS_PRESSURE_STANDARD);
    ASSERT_EQ(n, 1u);
    // Uncapped, 200 * 2 would give 400.
    EXPECT_EQ(big[0].thickness, 256);
    action_def_t bare = *mix;
    bare.result_count = 0;
    phys_run_t one[PHYS_RUNS_MAX] = {{f.acid, 50, 1}, {content.ids.sand, 10, 0}};
    // Asking for 80 of a 50 run removes it whole, so sand moves down to index 0 and one run is
    // left.
    EXPECT_EQ(phys_runs_action_substitute(&params, one, 2, 0, 80, &bare, &t, PHYS_PRESSURE_STANDARD), 1u);
    EXPECT_EQ(one[0].matter, content.ids.sand);
    // Index 3 lies past the single run, so the call changes nothing and returns the count it was
    // given.
    EXPECT_EQ(phys_runs_action_substitute(&params, one, 1, 3, 80, &bare, &t, PHYS_PRESSURE_STANDARD), 1u);
}

TEST_F(PhysActions, ItemResultsScaleWithTheUnits)
{
    std::vector<item_call_t> calls;
    params.on_action_item = collect_item;
    params.action_item_user = &calls;
    const action_def_t *burn = def("burning/wood"); // charcoal, count 2, max 3 per cell
    struct {
        uint16_t units;
        uint32_t expect; // 0: no call
    } cases[] = {{16, 2}, {8, 1}, {7, 0}, {256, 32}};
    // The count is units * 2 / 16, rounded down: 8 units give 1, 256 give 32, and 7 give 0.875,
    // which becomes 0. A zero count means no call at all, not a call with count 0.
    for (const auto &c : cases) {
        calls.clear();
        phys_runs_action_items(&params, burn, content.ids.wood, c.units, 1, 2, 3);
        if (c.expect == 0) {
            EXPECT_TRUE(calls.empty()) << c.units;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.units;
        EXPECT_EQ(calls[0].item, "base:charcoal");
        EXPECT_EQ(calls[0].count, c.expect);
        EXPECT_EQ(calls[0].a, 3);
        EXPECT_EQ(calls[0].b, 1);
        EXPECT_EQ(calls[0].c, -1);
    }
    params.on_action_item = nullptr;
    phys_runs_action_items(&params, burn, content.ids.wood, 16, 1, 2, 3); // no callback: nothing
}

TEST_F(PhysActions, PlacedMatterMeltsAndEvaporatesAtMostTwice)
{
    struct {
        const char *name;
        uint16_t block;
        float temperature;
        uint16_t expect;
        uint8_t phase;
    } cases[] = {
        {"frost stays solid when cold", f.frost, 250.0f, f.frost, PHYS_PHASE_SOLID},
        {"frost melts at 300 K", f.frost, 300.0f, f.melt, PHYS_PHASE_LIQUID},
        {"frost melts and evaporates at 400 K", f.frost, 400.0f, f.vapour, PHYS_PHASE_GAS},
        {"a liquid without an action stays", f.acid, 300.0f, f.acid, PHYS_PHASE_LIQUID},
        {"wax burns before it melts", f.wax, 400.0f, f.wax, PHYS_PHASE_SOLID},
        {"wood stays wood", content.ids.wood, 900.0f, content.ids.wood, PHYS_PHASE_SOLID},
    };
    for (const auto &c : cases) {
        // 9 is none of the expected phases, so a call that forgets to write the output fails even
        // where the matter stays the same.
        uint8_t phase = 9;
        // Both changes happen within one call: at 400 K frost becomes melt and then vapour, and
        // the phase reported is that of the final matter.
        EXPECT_EQ(physics_place_resolve(c.block, 3, 3, 3, c.temperature, PHYS_PRESSURE_STANDARD, &phase), c.expect)
            << c.name;
        EXPECT_EQ(phase, c.phase) << c.name;
    }
}

TEST_F(PhysActions, MixingReplacesInputsWithProducts)
{
    // Slots not listed are zero, and id 0 marks an empty slot.
    uint16_t ids[PHYS_SLOTS] = {content.ids.stone, f.acid, f.lye};
    uint8_t phases[PHYS_SLOTS] = {0, 1, 1};
    uint16_t amounts[PHYS_SLOTS] = {64, 40, 20};
    float delta = 0.0f;
    ASSERT_TRUE(phys_mixing_apply(store, &params, 2, 2, 2, ids, phases, amounts, &delta));
    // 16 of each input became 32 of brine; the slots are sorted again.
    uint32_t acid = 0, lye = 0, brine = 0;
    // Sums by id because sorting may move the matter to other slots. Both inputs could spare 20,
    // yet only 16 of each go: 40 - 16 = 24 acid and 20 - 16 = 4 lye.
    for (uint32_t i = 0; i < PHYS_SLOTS; i++) {
        acid += ids[i] == f.acid ? amounts[i] : 0;
        lye += ids[i] == f.lye ? amounts[i] : 0;
        brine += ids[i] == f.brine ? amounts[i] : 0;
    }
    EXPECT_EQ(acid, 24u);
    EXPECT_EQ(lye, 4u);
    EXPECT_EQ(brine, 32u);
    EXPECT_EQ(ids[0], content.ids.stone);

    // Too little of an input: nothing mixes.
    uint16_t ids2[PHYS_SLOTS] = {f.acid, f.lye};
    uint8_t phases2[PHYS_SLOTS] = {1, 1};
    uint16_t amounts2[PHYS_SLOTS] = {40, 15};
    // 15 lye is one short of the 16 needed, so the call returns false and leaves the amounts as
    // they were.
    EXPECT_FALSE(phys_mixing_apply(store, &params, 2, 2, 2, ids2, phases2, amounts2, &delta));
    EXPECT_EQ(amounts2[1], 15);
}

TEST_F(PhysActions, MixingWithoutRoomLeavesTheSlotsAndTriesTheNextPair)
{
    // Sixteen slots: the acid/lye product has no slot of its own left.
    uint16_t ids[PHYS_SLOTS];
    uint8_t phases[PHYS_SLOTS];
    uint16_t amounts[PHYS_SLOTS];
    // The filler amounts are small on purpose: 14 * 4 + 32 + 32 = 120 units, far below a full
    // cell, so only the lack of a slot can stop the mix.
    for (uint32_t i = 0; i < PHYS_SLOTS; i++) {
        ids[i] = i % 2 ? content.ids.stone : content.ids.sand;
        phases[i] = 0;
        amounts[i] = 4;
    }
    ids[14] = f.acid;
    phases[14] = 1;
    // 32 is twice what one mix takes, so 16 would remain in each input and neither slot would come
    // free for brine.
    amounts[14] = 32;
    ids[15] = f.lye;
    phases[15] = 1;
    amounts[15] = 32;
    float delta = 0.0f;
    uint16_t before[PHYS_SLOTS];
    memcpy(before, amounts, sizeof before);
    EXPECT_FALSE(phys_mixing_apply(store, &params, 2, 2, 2, ids, phases, amounts, &delta));
    EXPECT_EQ(memcmp(before, amounts, sizeof before), 0);
    EXPECT_EQ(ids[14], f.acid);
}

// A cell holds 256 units: a mix that makes more than it takes must not leave
// more than that behind.
TEST_F(PhysActions, MixingThatWouldOverfillTheCellIsRefused)
{
    struct {
        uint16_t stone;
        bool mixes;
    } cases[] = {{224, false}, {209, false}, {208, true}, {100, true}};
    // Lye and melt give up 32 units and yield 16 * 3 = 48 brine. With 208 stone that ends at
    // exactly 256 and is allowed, while 209 would reach 257 and is refused.
    for (const auto &c : cases) {
        uint16_t ids[PHYS_SLOTS] = {content.ids.stone, f.lye, f.melt};
        uint8_t phases[PHYS_SLOTS] = {0, 1, 1};
        uint16_t amounts[PHYS_SLOTS] = {c.stone, 16, 16};
        uint16_t before[PHYS_SLOTS];
        memcpy(before, amounts, sizeof before);
        float delta = 0.0f;
        EXPECT_EQ(phys_mixing_apply(store, &params, 2, 2, 2, ids, phases, amounts, &delta), c.mixes) << c.stone;
        uint32_t total = 0;
        // Amounts in slots with id 0 are not counted, since such slots are empty whatever number
        // they hold.
        for (uint32_t i = 0; i < PHYS_SLOTS; i++)
            total += ids[i] ? amounts[i] : 0;
        EXPECT_LE(total, 256u) << c.stone;
        if (!c.mixes) {
            EXPECT_EQ(memcmp(before, amounts, sizeof before), 0) << c.stone;
            EXPECT_EQ(ids[1], f.lye);
        } else {
            EXPECT_EQ(total, c.stone + 48u);
        }
    }
}

// An item result that names no registered item never reaches the callback;
// the known ones still do.
TEST_F(PhysActions, ItemResultsNamingNoKnownItemAreDropped)
{
    std::vector<item_call_t> calls;
    params.on_action_item = collect_item;
    params.action_item_user = &calls;
    // Must exist before the call below so that its warning is captured.
    log_held_capture_t log;
    phys_runs_action_items(&params, def("burning/ash"), f.ash, 16, 1, 2, 3);
    // The unknown item comes first in the definition, so this also shows that dropping it does not
    // end the loop over the results.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].item, "base:charcoal");
    EXPECT_NE(log.take().find("result item 'base:ghost' is no known item; dropped"), std::string::npos);

    calls.clear();
    uint16_t ids[PHYS_SLOTS] = {f.lye, f.melt};
    uint8_t phases[PHYS_SLOTS] = {1, 1};
    uint16_t amounts[PHYS_SLOTS] = {16, 16};
    float delta = 0.0f;
    // Mixing hands its item results to the same callback, so the unknown name must be filtered on
    // this path too.
    ASSERT_TRUE(phys_mixing_apply(store, &params, 2, 2, 2, ids, phases, amounts, &delta));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].item, "base:charcoal");
    // The vector is local, so the callback is removed before it goes out of scope.
    params.on_action_item = nullptr;
}

TEST_F(PhysActions, MixingChanceAndHeatRepeatPerCell)
{
    // acid + water: chance 0.5, brine, 1 MJ capped at 330 K.
    int fired = 0, failed = 0;
    // Only x varies, which changes the draw from cell to cell. Twelve independent even draws would
    // all agree in just 2 of 4096 cases, so both outcomes can be expected below.
    for (int32_t x = 0; x < 12; x++) {
        uint16_t ids[PHYS_SLOTS] = {f.acid, content.ids.water};
        uint8_t phases[PHYS_SLOTS] = {1, 1};
        uint16_t amounts[PHYS_SLOTS] = {16, 16};
        float delta = 0.0f;
        bool mixed = phys_mixing_apply(store, &params, x, 2, 2, ids, phases, amounts, &delta);
        // The first call may have rewritten its arrays in place, so the repeat needs fresh inputs.
        uint16_t ids_again[PHYS_SLOTS] = {f.acid, content.ids.water};
        uint8_t phases_again[PHYS_SLOTS] = {1, 1};
        uint16_t amounts_again[PHYS_SLOTS] = {16, 16};
        float delta_again = 0.0f;
        EXPECT_EQ(phys_mixing_apply(store, &params, x, 2, 2, ids_again, phases_again, amounts_again, &delta_again),
                  mixed);
        if (mixed) {
            fired++;
            // Both inputs held exactly 16 and are used up, which leaves brine alone in the first
            // slot.
            EXPECT_EQ(ids[0], f.brine);
            float ambient = 0.0f;
            physics_ambient(&params, x, 2, 2, &ambient, nullptr);
            // The delta is relative to the cell's ambient temperature, so the cap shows only in
            // the sum of the two.
            EXPECT_NEAR(ambient + delta, 330.0f, 1e-3f);
        } else {
            failed++;
            EXPECT_EQ(delta, 0.0f);
        }
    }
    // Without these two checks the loop could pass while testing only one of its branches.
    EXPECT_GT(fired, 0);
    EXPECT_GT(failed, 0);
}

} // namespace
