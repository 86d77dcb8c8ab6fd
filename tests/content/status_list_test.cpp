// Status lists: ordering and capacity, merge rules by real status
// definitions, stacking and remesh comparisons, carry with real blocks and
// tags, and the luminosity modifiers.
#include "content/status_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/registry.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/support/log_env.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"

namespace {

// Blocks and statuses loaded once per process from one asset folder.
class StatusListEnv : public log_env_t {
public:
    StatusListEnv() : log_env_t(LOG_INFO, LOG_ENV_WITH_EVENTS) {}
    // The base environment comes up first, then the asset system, the folder, blocks and last
    // statuses. The merge and carry tests need real definitions, so a failure in this chain stops
    // it at the first ASSERT instead of starting a registry on missing data.
    void SetUp() override
    {
        log_env_t::SetUp();
        // A fatal assertion inside the base SetUp only returns from that function, so its outcome
        // must be asked for here before going on.
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_NE(assets_init(), nullptr);
        // The definitions differ in the one property a test needs: four merge rules, a status left
        // out of mesh comparison, three limits on carrying, and two sources of light. Oak is in
        // the flammable tag and stone is not, and lamp has a colour of its own for refglow to take
        // over.
        const struct {
            const char *path, *json;
        } files[] = {
            {"base/statuses/avg.json", R"({"merge": "mean"})"},
            {"base/statuses/peak.json", R"({"merge": "max"})"},
            {"base/statuses/low.json", R"({"merge": "min"})"},
            {"base/statuses/keyed.json", R"({"merge": "key"})"},
            {"base/statuses/quiet.json", R"({"remesh": false, "merge": "max"})"},
            {"base/statuses/stay.json", R"({"carry": "none"})"},
            {"base/statuses/bound.json", R"({"bind_ref": true})"},
            {"base/statuses/needs.json", R"({"requires": "#base:flammable"})"},
            {"base/statuses/glow.json",
             R"({"modifies": {"luminosity_intensity": {"value_scale": 100}, "luminosity_color": "#f00"}})"},
            {"base/statuses/refglow.json",
             R"({"modifies": {"luminosity_intensity": {"value_scale": 10}, "luminosity_color": "from_ref"}})"},
            {"base/blocks/oak.json", "{}"},
            {"base/blocks/stone.json", "{}"},
            {"base/blocks/lamp.json", R"({"properties": {"luminosity_color": "#0f0"}})"},
            {"base/tags/blocks/flammable.json", R"({"values": ["base:oak"]})"},
        };
        for (const auto &f : files) assets.write(f.path, f.json);
        ASSERT_TRUE(assets_folder_load(assets.path().c_str()));
        // Events left over from the load are flushed before the registries start, so the tests
        // begin with none of them waiting.
        events_flush();
        ASSERT_TRUE(block_registry_init(registry_set_fixture()));
        ASSERT_TRUE(status_registry_init(registry_set_fixture()));
    }
    // Statuses go down before blocks, the reverse of SetUp, and the log environment goes last.
    void TearDown() override
    {
        status_registry_shutdown();
        block_registry_shutdown();
        registry_set_fixture_clear();
        assets_begin_shutdown();
        assets_shutdown(assets_get());
        log_env_t::TearDown();
    }
    // Being a member, the folder exists from before SetUp until after TearDown.
    temp_dir_t assets;
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new StatusListEnv);

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing status
// is reported by name and the id is still returned, so the calling test runs on.
uint16_t id_of(const char *name)
{
    uint16_t id = status_id_find(name);
    EXPECT_TRUE(status_is_registered(id)) << name;
    return id;
}

// Builds the list through status_list_set, so entries may be written in any order and still end up
// sorted. A refused entry fails the test, but the others are still in the returned list.
status_list_t list_of(std::initializer_list<status_entry_t> entries)
{
    status_list_t list = {};
    for (const status_entry_t &entry : entries) EXPECT_TRUE(status_list_set(&list, entry));
    return list;
}

// Reads only the first count entries, in stored order, which is what the sorting tests compare.
std::vector<uint16_t> ids_in(const status_list_t &list)
{
    std::vector<uint16_t> ids;
    for (uint8_t i = 0; i < list.count; i++) ids.push_back(list.entries[i].status);
    return ids;
}

// NAN stands for a missing status. It compares unequal to every number, so an EXPECT_EQ on the
// result fails cleanly instead of reading through a null pointer.
float value_of(const status_list_t &list, uint16_t status)
{
    const status_entry_t *entry = status_list_find_const(&list, status);
    return entry ? entry->value : NAN;
}

// Read as a signed 16-bit number, 0x8001 would be negative and sort before 7. Expecting it last
// pins the comparison to unsigned ids.
TEST(StatusList, SetKeepsEntriesSortedByUnsignedId)
{
    status_list_t list = list_of({{40, 0, 1}, {7, 0, 2}, {0x8001, 0, 3}, {12, 0, 4}});
    EXPECT_EQ(ids_in(list), (std::vector<uint16_t>{7, 12, 40, 0x8001}));
    EXPECT_EQ(value_of(list, 40), 1.0f);
    EXPECT_EQ(value_of(list, 0x8001), 3.0f);
}

TEST(StatusList, SeventhStatusIsRefusedButPresentOnesUpdate)
{
    status_list_t list = list_of({{1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 4}, {5, 0, 5}, {6, 0, 6}});
    // A byte copy taken before the refused calls, so the memcmp below also notices a changed count
    // or a partly shifted array.
    status_list_t before = list;
    EXPECT_FALSE(status_list_set(&list, {7, 0, 7}));
    EXPECT_FALSE(status_list_set(&list, {0x8000, 0, 7}));
    EXPECT_EQ(memcmp(&list, &before, sizeof(list)), 0);
    // A full list still accepts a status it already holds, since that needs no new entry: block 0
    // becomes 9, value 4 becomes 44 and the count stays at 6.
    EXPECT_TRUE(status_list_set(&list, {4, 9, 44}));
    EXPECT_EQ(list.count, 6);
    const status_entry_t *entry = status_list_find(&list, 4);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->block, 9); // overwritten whole
    EXPECT_EQ(entry->value, 44.0f);
}

// Id 0 means no status, so it can be neither stored nor found, and a null list gives the same
// plain refusal from set, find and remove.
TEST(StatusList, StatusZeroAndNullListAreRefused)
{
    status_list_t list = {};
    EXPECT_FALSE(status_list_set(&list, {0, 0, 1}));
    EXPECT_EQ(list.count, 0);
    EXPECT_FALSE(status_list_set(nullptr, {3, 0, 1}));
    list = list_of({{3, 0, 1}});
    EXPECT_EQ(status_list_find(&list, 0), nullptr);
    // Id 4 would sort behind the single entry 3, so this lookup runs off the end of the list.
    EXPECT_EQ(status_list_find(&list, 4), nullptr);
    EXPECT_EQ(status_list_find(nullptr, 3), nullptr);
    EXPECT_FALSE(status_list_remove(nullptr, 3));
}

// Removing the first of 7, 12, 40 makes both later entries move. The value of 40 is checked too,
// since whole entries must shift and not just their ids.
TEST(StatusList, RemoveShiftsLaterEntriesDown)
{
    status_list_t list = list_of({{12, 0, 2}, {7, 0, 1}, {40, 0, 3}});
    EXPECT_TRUE(status_list_remove(&list, 7));
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(ids_in(list), (std::vector<uint16_t>{12, 40}));
    EXPECT_EQ(value_of(list, 40), 3.0f);
    EXPECT_FALSE(status_list_remove(&list, 7));
    status_list_t empty = {};
    EXPECT_FALSE(status_list_remove(&empty, 7));
}

TEST(StatusList, MergeFollowsEachStatusRule)
{
    const uint16_t avg = id_of("base:avg"), peak = id_of("base:peak"), low = id_of("base:low"),
                   keyed = id_of("base:keyed");
    // For the mean, 3:1 gives (10*3 + 20*1) / 4 = 12.5. With both weights 0 there is nothing to
    // divide by and dst keeps its 10. The two largest weights would overflow a 32-bit sum, yet
    // must still give (1 + 3) / 2 = 2. Under the key rule a source weight of 100 changes nothing.
    const struct {
        const char *what;
        uint16_t status;
        float dst;
        uint32_t dst_weight;
        float src;
        uint32_t src_weight;
        float expected;
    } cases[] = {
        {"mean 3:1", avg, 10, 3, 20, 1, 12.5f},
        {"mean 1:1", avg, 10, 1, 15, 1, 12.5f},
        {"mean weights 0", avg, 10, 0, 20, 0, 10.0f},
        {"mean large weights", avg, 1, 0xFFFFFFFFu, 3, 0xFFFFFFFFu, 2.0f},
        {"max in src", peak, 5, 1, 9, 1, 9.0f},
        {"max in dst", peak, 9, 1, 5, 1, 9.0f},
        {"min in src", low, 9, 1, 5, 1, 5.0f},
        {"min in dst", low, 5, 1, 9, 1, 5.0f},
        {"key", keyed, 5, 1, 9, 100, 5.0f},
    };
    for (const auto &c : cases) {
        // The two sides name different blocks, 1 and 2, to show that merging matches entries by
        // status alone and leaves one entry.
        status_list_t dst = list_of({{c.status, 1, c.dst}});
        status_list_t src = list_of({{c.status, 2, c.src}});
        status_list_merge(&dst, c.dst_weight, &src, c.src_weight);
        EXPECT_EQ(value_of(dst, c.status), c.expected) << c.what;
        EXPECT_EQ(status_list_find(&dst, c.status)->block, 1) << c.what; // dst's block stays
        EXPECT_EQ(dst.count, 1) << c.what;
    }
}

TEST(StatusList, MergeKeepsValueOfStatusesWithoutDefinition)
{
    uint16_t temporary = status_id_get("mod:list_temp");
    ASSERT_TRUE(temporary & STATUS_ID_TEMPORARY);
    // Finds the lowest id no definition uses. The loop ends because status_def_by_id returns null
    // for an id that is not taken.
    uint16_t free_index = 1;
    while (status_def_by_id(free_index)) free_index++;
    for (uint16_t status : {temporary, free_index}) {
        // Neither id has a rule loaded from a file, so dst keeps its 5 although the source has 9,
        // just as under the key rule.
        status_list_t dst = list_of({{status, 0, 5}});
        status_list_t src = list_of({{status, 0, 9}});
        status_list_merge(&dst, 1, &src, 1);
        EXPECT_EQ(value_of(dst, status), 5.0f) << status;
    }
}

TEST(StatusList, MergeIntoFullListDropsNewStatusesAndUpdatesPresentOnes)
{
    const uint16_t peak = id_of("base:peak");
    status_list_t dst = list_of({{peak, 0, 1}});
    // Filler ids from 0x8100 take up the remaining places without touching a status that the
    // source also holds.
    for (uint16_t filler = 0x8100; dst.count < STATUS_LIST_MAX; filler++)
        ASSERT_TRUE(status_list_set(&dst, {filler, 0, 0}));
    // One status is new to dst and one is present. Refusing low for want of room must not keep
    // peak from rising from 1 to 8.
    status_list_t src = list_of({{id_of("base:low"), 0, 3}, {peak, 0, 8}});
    status_list_merge(&dst, 1, &src, 1);
    EXPECT_EQ(dst.count, STATUS_LIST_MAX);
    EXPECT_EQ(status_list_find(&dst, id_of("base:low")), nullptr);
    EXPECT_EQ(value_of(dst, peak), 8.0f);

    // Merging into an empty list takes over the source entries unchanged. The calls with a null
    // side that follow must do nothing, so the same comparison holds again.
    status_list_t small = {};
    status_list_merge(&small, 1, &src, 1);
    EXPECT_TRUE(status_list_equal(&small, &src));
    status_list_merge(nullptr, 1, &src, 1);
    status_list_merge(&small, 1, nullptr, 1);
    EXPECT_TRUE(status_list_equal(&small, &src));
}

// Lists stack when merging would lose nothing the rule cares about: mean values may differ, key
// values must match, and blocks, statuses and counts must agree. NaN under the key rule never
// stacks, even with another NaN, because it is not equal to itself.
TEST(StatusList, StackableComparesByMergeRule)
{
    const uint16_t avg = id_of("base:avg"), keyed = id_of("base:keyed");
    uint16_t temporary = status_id_get("mod:stack_temp");
    const status_list_t empty = {};
    const struct {
        const char *what;
        status_list_t a, b;
        bool stackable;
    } cases[] = {
        {"mean values differ", list_of({{avg, 0, 1}}), list_of({{avg, 0, 2}}), true},
        {"key values differ", list_of({{keyed, 0, 1}}), list_of({{keyed, 0, 2}}), false},
        {"key values equal", list_of({{keyed, 0, 1}}), list_of({{keyed, 0, 1}}), true},
        {"key NaN", list_of({{keyed, 0, NAN}}), list_of({{keyed, 0, NAN}}), false},
        {"temporary values differ", list_of({{temporary, 0, 1}}), list_of({{temporary, 0, 2}}), false},
        {"blocks differ", list_of({{avg, 1, 1}}), list_of({{avg, 2, 1}}), false},
        {"statuses differ", list_of({{avg, 0, 1}}), list_of({{keyed, 0, 1}}), false},
        {"counts differ", list_of({{avg, 0, 1}}), list_of({{avg, 0, 1}, {keyed, 0, 1}}), false},
        {"empty and full", empty, list_of({{avg, 0, 1}}), false},
        {"both empty", empty, empty, true},
    };
    // Both orders are tried, as the answer must not depend on which list comes first.
    for (const auto &c : cases) {
        EXPECT_EQ(status_list_stackable(&c.a, &c.b), c.stackable) << c.what;
        EXPECT_EQ(status_list_stackable(&c.b, &c.a), c.stackable) << c.what;
    }
    // A null list counts as an empty one, so it stacks with empty and with null but not with a
    // list that has an entry.
    EXPECT_TRUE(status_list_stackable(nullptr, &empty));
    EXPECT_TRUE(status_list_stackable(nullptr, nullptr));
    status_list_t one = list_of({{avg, 0, 1}});
    EXPECT_FALSE(status_list_stackable(nullptr, &one));
}

TEST(StatusList, EqualAndMeshEqual)
{
    const uint16_t quiet = id_of("base:quiet"), peak = id_of("base:peak");
    const status_list_t empty = {};
    // Plain equality sees every difference. Mesh equality passes over statuses with "remesh":
    // false, so quiet may differ in value or be missing on one side, while a changed peak value or
    // block counts in both. The first case lists its entries in opposite orders, which sorting
    // evens out.
    const struct {
        const char *what;
        status_list_t a, b;
        bool equal, mesh_equal;
    } cases[] = {
        {"same", list_of({{peak, 1, 2}, {quiet, 0, 3}}), list_of({{quiet, 0, 3}, {peak, 1, 2}}), true, true},
        {"quiet value differs", list_of({{peak, 1, 2}, {quiet, 0, 3}}), list_of({{peak, 1, 2}, {quiet, 0, 4}}),
         false, true},
        {"quiet only on one side", list_of({{peak, 1, 2}, {quiet, 0, 3}}), list_of({{peak, 1, 2}}), false, true},
        {"other value differs", list_of({{peak, 1, 2}, {quiet, 0, 3}}), list_of({{peak, 1, 5}, {quiet, 0, 3}}),
         false, false},
        {"other block differs", list_of({{peak, 1, 2}}), list_of({{peak, 2, 2}}), false, false},
        {"empty", empty, empty, true, true},
        {"empty and quiet", empty, list_of({{quiet, 0, 1}}), false, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(status_list_equal(&c.a, &c.b), c.equal) << c.what;
        EXPECT_EQ(status_list_equal(&c.b, &c.a), c.equal) << c.what;
        EXPECT_EQ(status_list_mesh_equal(&c.a, &c.b), c.mesh_equal) << c.what;
        EXPECT_EQ(status_list_mesh_equal(&c.b, &c.a), c.mesh_equal) << c.what;
    }
    EXPECT_TRUE(status_list_equal(nullptr, &empty));
    status_list_t quiet_only = list_of({{quiet, 0, 1}});
    EXPECT_TRUE(status_list_mesh_equal(nullptr, &quiet_only));
}

TEST(StatusList, CarryKeepsOnlyWhatTravelsWithTheMatter)
{
    const uint16_t oak = blocks_id_get("base:oak"), stone = blocks_id_get("base:stone");
    ASSERT_NE(oak, 0);
    ASSERT_NE(stone, 0);
    const uint16_t stay = id_of("base:stay"), bound = id_of("base:bound"), needs = id_of("base:needs"),
                   keyed = id_of("base:keyed");
    const uint16_t temporary = status_id_get("mod:carry_temp");
    // Six entries, one for each outcome: stay refuses to be carried, bound holds oak as its
    // reference, needs asks for the flammable tag, keyed has no conditions, the temporary id has
    // only a placeholder, and 0xFFFF has no definition.
    const status_list_t list =
        list_of({{stay, 0, 1}, {bound, oak, 2}, {needs, 0, 3}, {keyed, 0, 4}, {temporary, 0, 5}, {0xFFFF, 0, 6}});

    // The output starts with an unrelated entry, which must be gone afterwards: carry replaces the
    // output and does not add to it.
    status_list_t out = list_of({{0x8123, 0, 1}});
    status_list_carry(&list, oak, &out);
    EXPECT_EQ(out.count, 4);
    EXPECT_EQ(status_list_find(&out, stay), nullptr);
    EXPECT_EQ(status_list_find(&out, 0xFFFF), nullptr);
    EXPECT_EQ(status_list_find(&out, 0x8123), nullptr);
    EXPECT_EQ(value_of(out, bound), 2.0f);
    EXPECT_EQ(value_of(out, needs), 3.0f);
    EXPECT_EQ(value_of(out, keyed), 4.0f);
    EXPECT_EQ(value_of(out, temporary), 5.0f);

    // With stone, bound and needs drop out as well, leaving keyed and the temporary status.
    status_list_carry(&list, stone, &out); // wrong reference, tag missing
    EXPECT_EQ(status_list_find(&out, bound), nullptr);
    EXPECT_EQ(status_list_find(&out, needs), nullptr);
    EXPECT_EQ(out.count, 2);
    // Leaving entries out must not disturb the ascending order that the other list functions rely
    // on.
    for (uint8_t i = 1; i < out.count; i++) EXPECT_LT(out.entries[i - 1].status, out.entries[i].status);

    // A null source still clears the output, so entries of the earlier call do not linger. A null
    // output must merely be survived.
    status_list_carry(nullptr, oak, &out);
    EXPECT_EQ(out.count, 0);
    status_list_carry(&list, oak, nullptr);
}

TEST(StatusList, LuminosityModifiersLightTheCell)
{
    const uint16_t glow = id_of("base:glow"), refglow = id_of("base:refglow");
    const uint16_t lamp = blocks_id_get("base:lamp");
    ASSERT_NE(lamp, 0);
    // Colours hold four bits per channel, red lowest, with the 0x1000 bit set whenever a colour is
    // present. That keeps black apart from the 0 that means no colour.
    const uint16_t red = 0x1000 | 0xf, green = 0x1000 | (15 << 4);

    block_props_t props = {};
    // The entry value is divided by value_scale: 50 / 100 gives 0.5.
    status_list_t list = list_of({{glow, 0, 50}});
    EXPECT_TRUE(status_list_props_apply(&list, &props));
    EXPECT_FLOAT_EQ(props.luminosity_intensity, 0.5f);
    EXPECT_EQ(props.luminosity_color, red);
    EXPECT_FALSE(status_list_props_apply(&list, &props)); // nothing left to change

    // 20 / 100 = 0.2 is below the 0.5 already in props. Intensity only rises, so props from an
    // earlier source are kept.
    list = list_of({{glow, 0, 20}});
    EXPECT_FALSE(status_list_props_apply(&list, &props)); // dimmer source loses
    EXPECT_FLOAT_EQ(props.luminosity_intensity, 0.5f);

    props = {};
    // 500 / 10 = 50 is limited to 1, and the colour comes from the lamp block that the entry
    // refers to.
    list = list_of({{refglow, lamp, 500}});
    EXPECT_TRUE(status_list_props_apply(&list, &props));
    EXPECT_EQ(props.luminosity_intensity, 1.0f); // clamped
    EXPECT_EQ(props.luminosity_color, green);

    props = {};
    list = list_of({{refglow, 0, -5}});
    EXPECT_FALSE(status_list_props_apply(&list, &props)); // no ref, no colour; negative gives 0
    EXPECT_EQ(props.luminosity_intensity, 0.0f);
    EXPECT_EQ(props.luminosity_color, 0);

    props = {};
    // Intensity and colour are settled separately. The brighter 0.5 beats 1 / 10 = 0.1, while the
    // colour goes to the later entry even if that one is dimmer. Ids depend on the load, so the
    // expected colour is worked out from their order.
    list = list_of({{glow, 0, 50}, {refglow, lamp, 1}});
    EXPECT_TRUE(status_list_props_apply(&list, &props));
    EXPECT_FLOAT_EQ(props.luminosity_intensity, 0.5f);
    EXPECT_EQ(props.luminosity_color, glow < refglow ? green : red); // last in list order wins

    props = {};
    // A temporary status has a placeholder without modifiers, so even a value of 100 changes
    // nothing.
    list = list_of({{status_id_get("mod:props_temp"), 0, 100}});
    EXPECT_FALSE(status_list_props_apply(&list, &props));
    EXPECT_FALSE(status_list_props_apply(nullptr, &props));
    EXPECT_FALSE(status_list_props_apply(&list, nullptr));
}

} // namespace
