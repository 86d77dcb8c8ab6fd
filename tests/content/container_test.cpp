// Container block entity: slot counts and accept rules from configuration,
// put and take with stack sizes from real item assets, the byte form (round
// trip, every refusal, truncation and random bytes), the JSON form, spill and
// the tooltip.
#include "content/container.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/items.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "tests/support/log_env.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"

namespace {

::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_INFO, LOG_ENV_WITH_EVENTS));

// What one call of the spill callback delivered. The item id is copied into a string, so the
// record does not depend on the container's memory.
struct spilled_t {
    std::string item;
    uint32_t count;
    float temperature;
};

// The user pointer must be a std::vector<spilled_t>. A temperature of -1 records that the stack
// came without a state.
void _collect_spill(const char *item, uint32_t count, const item_state_t *state, void *user)
{
    ((std::vector<spilled_t> *)user)->push_back({item, count, state ? state->temperature : -1.0f});
}

// Items t:pebble (stack size 4), t:stone (64) and t:ore (16), read from a real
// asset folder; containers made through the registered "base:container" type.
class Container : public ::testing::Test {
protected:
    // The item files must exist before the folder is loaded, and the folder must be loaded before
    // the registries start, as the stack sizes come from there. The two last checks stop a test
    // early if the container type or the items did not register.
    void SetUp() override
    {
        dir.write("t/items/pebble.json", R"({"components": {"stack_size": 4}})");
        dir.write("t/items/stone.json", R"({"components": {"stack_size": 64}})");
        dir.write("t/items/ore.json", R"({"components": {"stack_size": 16}})");
        ASSERT_NE(assets = assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
        ASSERT_TRUE(block_registry_init(registry_set_fixture()));
        ASSERT_TRUE(item_registry_init(registry_set_fixture()));
        ASSERT_TRUE(block_entity_registry_init(registry_set_fixture()));
        events_flush();
        type = block_entity_type_by_id(block_entity_type_index("base:container"));
        ASSERT_NE(type, nullptr);
        ASSERT_NE(items_def_get("t:pebble"), nullptr);
    }
    // Containers go first, because destroying them needs the type that the registry still holds.
    // The registries then close in the reverse order of their start, and the assets they were read
    // from go last.
    void TearDown() override
    {
        for (container_t *c : made)
            _container_destroy(type, c);
        block_entity_registry_shutdown();
        item_registry_shutdown();
        block_registry_shutdown();
        registry_set_fixture_clear();
        assets_shutdown(assets);
    }

    // Creates a container the way the game does, through its type. The fixture owns the result, so
    // tests must not destroy it.
    container_t *make(const char *config)
    {
        container_t *c = (container_t *)block_entity_instance_create(type, config);
        // A failed creation is not recorded, so TearDown() never meets a null entry.
        if (c)
            made.push_back(c);
        return c;
    }

    // Offers a stack to a slot and returns how many units it took; the offered state still belongs
    // to the caller, who frees its payload. The id is interned first, and a null item is passed on
    // as null.
    uint32_t put(container_t *c, uint16_t slot, const char *item, uint32_t count, const item_state_t *state = nullptr,
                 float ambient = 0)
    {
        block_entity_stack_t stack = {};
        stack.item = item ? intern_get(item) : nullptr;
        stack.count = count;
        stack.state = state;
        stack.ambient = ambient;
        stack.face = -1;
        // The marker must be overwritten with null on each call, even one that takes nothing: the
        // container gives no refusal text.
        const char *refusal = "unset";
        uint32_t taken = type->ops.slot_put(type, c, &ctx, slot, &stack, &refusal);
        EXPECT_EQ(refusal, nullptr);
        return taken;
    }

    // Returns the saved form cut to the bytes really written, so two results can be compared
    // directly.
    std::vector<uint8_t> bytes_of(container_t *c)
    {
        // 4096 bytes for each of the 64 slots a container can have at most, 262144 in all.
        std::vector<uint8_t> bytes(64 * 4096);
        net_buffer_t writer = net_buffer_writer(bytes.data(), bytes.size());
        EXPECT_TRUE(type->ops.serialize(type, c, &writer));
        bytes.resize(writer.position);
        return bytes;
    }

    // Loads a saved form and returns null when it is refused. What loads joins the containers that
    // TearDown() destroys.
    container_t *read(const std::vector<uint8_t> &bytes)
    {
        net_buffer_t reader = net_buffer_reader(bytes.data(), bytes.size());
        container_t *c = (container_t *)type->ops.deserialize(type, &reader);
        if (c)
            made.push_back(c);
        return c;
    }

    // Returns the JSON form as compact text. The document serves both as allocator and as the
    // object to fill, so it must be an object beforehand.
    std::string json_of(container_t *c)
    {
        json_doc_t doc;
        doc.SetObject();
        EXPECT_TRUE(type->ops.to_json(type, c, &doc, &doc));
        std::string text;
        EXPECT_TRUE(json_write(&doc, 0, &text));
        return text;
    }

    // Goes through the general entry point, which parses the text, and returns false if the
    // container refuses it.
    bool apply(container_t *c, const char *text)
    {
        return block_entity_apply_json(type, c, text, strlen(text));
    }

    temp_dir_t dir;
    assets_api_t *assets = nullptr;
    const block_entity_type_t *type = nullptr;
    block_entity_ctx_t ctx = {0, 1, 2, 3, 0};
    // Every container handed out by make() or read(), destroyed in TearDown() while the type is
    // still registered.
    std::vector<container_t *> made;
};

TEST_F(Container, SlotCountAndAcceptsFromConfiguration)
{
    // Without a number the container has 27 slots; a given number is held between 1 and 64, so 0
    // gives 1 and 65 gives 64.
    struct {
        const char *config;
        uint16_t slots;
    } counts[] = {
        {nullptr, 27}, {"{}", 27}, {"{\"slots\": 0}", 1}, {"{\"slots\": 64}", 64}, {"{\"slots\": 65}", 64},
    };
    for (const auto &c : counts)
        EXPECT_EQ(make(c.config)->count, c.slots) << (c.config ? c.config : "(null)");

    // A single string is the rule for every slot in use. The rule array is longer than the slot
    // count, so the entry after the last slot is checked too.
    container_t *tagged = make(R"({"slots": 3, "accepts": "#t:fuel"})");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(tagged->accepts[i], intern_get("#t:fuel"));
    EXPECT_EQ(tagged->accepts[3], nullptr) << "unused slots take no rule";

    // A list gives one rule per slot by position. The 5 is no string and slot 2 has no entry; both
    // end as null, which means any item.
    container_t *listed = make(R"({"slots": 3, "accepts": ["t:ore", 5]})");
    EXPECT_EQ(listed->accepts[0], intern_get("t:ore"));
    EXPECT_EQ(listed->accepts[1], nullptr);
    EXPECT_EQ(listed->accepts[2], nullptr);

    // "*" is not stored as text but as null, the same value as having no rule.
    container_t *any = make(R"({"slots": 2, "accepts": "*"})");
    EXPECT_EQ(any->accepts[0], nullptr);
    EXPECT_EQ(any->accepts[1], nullptr);
}

TEST_F(Container, PutStopsAtTheStackSize)
{
    container_t *c = make(R"({"slots": 3})");
    // Ten are offered and the stack size is 4, so four are taken and the caller keeps six.
    EXPECT_EQ(put(c, 0, "t:pebble", 10), 4u);
    EXPECT_EQ(c->slots[0].count, 4u);
    EXPECT_EQ(c->slots[0].item, intern_get("t:pebble"));
    EXPECT_EQ(put(c, 0, "t:pebble", 10), 0u) << "the slot is full";
    EXPECT_EQ(put(c, 1, "t:stone", 10), 10u);
    // The slot holds 10 of 64, which leaves room for 54 of the 60 offered.
    EXPECT_EQ(put(c, 1, "t:stone", 60), 54u);
    EXPECT_EQ(c->slots[1].count, 64u);
    EXPECT_EQ(put(c, 2, "t:unknown", 5), 1u) << "an item without a definition stacks to 1";
}

TEST_F(Container, PutRefusals)
{
    container_t *c = make(R"({"slots": 2})");
    // Fills slot 0 so that the next calls have something to clash with; slot 1 stays empty, so
    // refusals there come from the argument alone.
    ASSERT_EQ(put(c, 0, "t:stone", 3), 3u);
    EXPECT_EQ(put(c, 0, "t:ore", 3), 0u) << "a different item";
    EXPECT_EQ(put(c, 2, "t:stone", 3), 0u) << "the slot index equals the count";
    EXPECT_EQ(put(c, 1, "t:stone", 0), 0u);
    EXPECT_EQ(put(c, 1, nullptr, 3), 0u);
    const char *refusal = "unset";
    // Called directly, because put() cannot pass a null stack.
    EXPECT_EQ(type->ops.slot_put(type, c, &ctx, 1, nullptr, &refusal), 0u);
    EXPECT_EQ(refusal, nullptr);

    // The item is the same and there is room, but merging would lose the paint of one of the two
    // stacks.
    item_state_t painted = {};
    painted.paint = 0x1F00;
    EXPECT_EQ(put(c, 0, "t:stone", 3, &painted), 0u) << "states that do not stack";
    EXPECT_EQ(c->slots[0].count, 3u);
    // The id is 132 bytes long, while the byte form carries 127. Taking it would make a container
    // that could not be read back.
    std::string long_id = "t:" + std::string(130, 'x');
    EXPECT_EQ(put(c, 1, long_id.c_str(), 1), 0u) << "an id the byte form cannot carry";
}

TEST_F(Container, PayloadStacksAreSingle)
{
    container_t *c = make(R"({"slots": 2})");
    item_state_t state = {};
    ASSERT_TRUE(item_state_payload_set(&state, "t:book", "abc", 3));
    // Set on the source only, to show below that the slot's copy does not inherit it.
    state.flags = 0x80;
    // The stack size of stone is 64, yet one unit is taken: a payload belongs to a single item.
    EXPECT_EQ(put(c, 0, "t:stone", 10, &state), 1u);
    ASSERT_NE(c->slots[0].state.payload, nullptr);
    // Separate copies matter for ownership: the test frees its state at the end, and the container
    // frees its own in TearDown().
    EXPECT_NE(c->slots[0].state.payload, state.payload) << "the slot holds its own copy";
    EXPECT_EQ(c->slots[0].state.payload->length, 3u);
    EXPECT_EQ(c->slots[0].state.flags & 0x80, 0) << "the copy clears the payload-elsewhere flag";
    // Even an equal payload does not stack, nor does a plain stone in the next line.
    EXPECT_EQ(put(c, 0, "t:stone", 10, &state), 0u);
    EXPECT_EQ(put(c, 0, "t:stone", 10), 0u) << "nothing stacks onto a payload";
    item_state_free(&state);
}

TEST_F(Container, PutMergesStatesAtTheAmbientTemperature)
{
    container_t *c = make(R"({"slots": 1})");
    item_state_t warm = {};
    warm.temperature = 300.0f;
    ASSERT_EQ(put(c, 0, "t:stone", 10, &warm, 280.0f), 10u);
    EXPECT_FLOAT_EQ(c->slots[0].state.temperature, 300.0f);
    // A stack without a state counts as being at the ambient temperature. The merge weighs by
    // count: 10 at 300 and 10 at 280 give (3000 + 2800) / 20 = 290.
    ASSERT_EQ(put(c, 0, "t:stone", 10, nullptr, 280.0f), 10u);
    EXPECT_NEAR(c->slots[0].state.temperature, 290.0f, 1e-3);
    EXPECT_EQ(c->slots[0].count, 20u);
}

TEST_F(Container, TakeSplitsOrMovesTheStack)
{
    container_t *c = make(R"({"slots": 2})");
    item_state_t state = {};
    state.temperature = 350.0f;
    ASSERT_TRUE(item_state_payload_set(&state, "t:note", "xy", 2));
    // One unit goes in, since a payload stack is single; the count is then set by hand so that
    // there is something to split.
    ASSERT_EQ(put(c, 0, "t:stone", 5, &state), 1u);
    item_state_free(&state);
    c->slots[0].count = 5; // a payload stack larger than one, as a save might hold

    item_state_t out = {};
    // Three of five leave two behind. Both parts now need a payload, so the taken part gets a
    // copy.
    EXPECT_EQ(type->ops.slot_take(type, c, &ctx, 0, 3, &out), 3u);
    EXPECT_EQ(c->slots[0].count, 2u);
    EXPECT_FLOAT_EQ(out.temperature, 350.0f);
    ASSERT_NE(out.payload, nullptr);
    EXPECT_NE(out.payload, c->slots[0].state.payload) << "a part takes a copy of the state";
    // A taken state belongs to the caller, so it is freed before the variable serves the next
    // take.
    item_state_free(&out);

    const item_payload_t *held = c->slots[0].state.payload;
    // A count of 0 asks for the whole stack, here the remaining two.
    EXPECT_EQ(type->ops.slot_take(type, c, &ctx, 0, 0, &out), 2u);
    // The same pointer shows that the payload was moved. The slot must be back at its default
    // state afterwards, or slot and caller would both free it.
    EXPECT_EQ(out.payload, held) << "the whole stack moves its state out";
    EXPECT_EQ(c->slots[0].item, nullptr);
    EXPECT_EQ(c->slots[0].count, 0u);
    EXPECT_TRUE(item_state_is_default(&c->slots[0].state));
    item_state_free(&out);

    ASSERT_EQ(put(c, 1, "t:stone", 4), 4u);
    EXPECT_EQ(type->ops.slot_take(type, c, &ctx, 1, 9, &out), 4u) << "asking for more takes all";
    item_state_free(&out);
    EXPECT_EQ(type->ops.slot_take(type, c, &ctx, 1, 1, &out), 0u) << "empty slot";
    EXPECT_EQ(type->ops.slot_take(type, c, &ctx, 2, 1, &out), 0u) << "past the last slot";
}

TEST_F(Container, SlotGetLendsTheSlot)
{
    container_t *c = make(R"({"slots": 2, "accepts": ["t:ore"]})");
    ASSERT_EQ(put(c, 0, "t:ore", 2), 2u);
    // The outputs start with values that differ from the expected ones, so a call that writes
    // nothing would show.
    const char *item = "x", *accepts = "x";
    uint32_t count = 9;
    const item_state_t *state = nullptr;
    ASSERT_TRUE(type->ops.slot_get(type, c, 0, &item, &count, &state, &accepts));
    EXPECT_EQ(item, intern_get("t:ore"));
    EXPECT_EQ(count, 2u);
    // The state is lent and not copied: it points into the slot, so the caller must not free it or
    // use it once the slot has changed.
    EXPECT_EQ(state, &c->slots[0].state);
    EXPECT_EQ(accepts, intern_get("t:ore"));
    ASSERT_TRUE(type->ops.slot_get(type, c, 1, &item, &count, &state, &accepts));
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(accepts, nullptr);
    // Set again because the call before left null here. Past the last slot the function fails, but
    // it still clears the rule.
    accepts = "x";
    EXPECT_FALSE(type->ops.slot_get(type, c, 2, &item, &count, &state, &accepts));
    EXPECT_EQ(accepts, nullptr);
}

TEST_F(Container, ByteFormRoundTrip)
{
    // Three rules for five slots; "*" and the missing ones must come back as null.
    container_t *c = make(R"({"slots": 5, "accepts": ["#t:fuel", "*", "t:ore"]})");
    item_state_t state = {};
    state.temperature = 400.0f;
    state.uses_left = 7;
    // The payload has a zero byte in its middle, so a copy that stopped at a terminator would lose
    // its last byte.
    ASSERT_TRUE(item_state_payload_set(&state, "t:map", "\x01\x00\x02", 3));
    // The pebble carries no fuel tag and still goes in: slot_put does not apply the accept rule,
    // which callers get from slot_get.
    ASSERT_EQ(put(c, 0, "t:pebble", 1, &state), 1u);
    item_state_free(&state);
    ASSERT_EQ(put(c, 2, "t:ore", 9), 9u);
    ASSERT_EQ(put(c, 4, "t:unknown", 1), 1u);

    std::vector<uint8_t> bytes = bytes_of(c);
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], 4) << "format version";
    // The slot count follows the version as two bytes, low byte first.
    EXPECT_EQ(bytes[1] | (bytes[2] << 8), 5);
    container_t *back = read(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->count, 5);
    EXPECT_EQ(back->slots[0].item, intern_get("t:pebble"));
    EXPECT_EQ(back->slots[0].count, 1u);
    EXPECT_FLOAT_EQ(back->slots[0].state.temperature, 400.0f);
    EXPECT_EQ(back->slots[0].state.uses_left, 7);
    ASSERT_NE(back->slots[0].state.payload, nullptr);
    EXPECT_STREQ(back->slots[0].state.payload->type, "t:map");
    ASSERT_EQ(back->slots[0].state.payload->length, 3u);
    EXPECT_EQ(memcmp(back->slots[0].state.payload->data, "\x01\x00\x02", 3), 0);
    EXPECT_EQ(back->slots[1].item, nullptr);
    EXPECT_EQ(back->slots[2].count, 9u);
    EXPECT_EQ(back->slots[4].item, intern_get("t:unknown")) << "unknown items keep their id";
    EXPECT_EQ(back->accepts[0], intern_get("#t:fuel"));
    EXPECT_EQ(back->accepts[1], nullptr);
    EXPECT_EQ(back->accepts[2], intern_get("t:ore"));
    // Comparing the bytes also covers fields that the checks above do not name.
    EXPECT_EQ(bytes_of(back), bytes) << "a second round gives the same bytes";
}

TEST_F(Container, AcceptRulesTooLongForTheByteFormMeanAnyItem)
{
    std::string long_rule = "#t:" + std::string(125, 'x'); // 128 bytes
    std::string longest = "#t:" + std::string(124, 'y');   // 127 bytes
    // The two rules lie on either side of the limit, and the third shows that the rules after a
    // dropped one keep their slots.
    std::string config = R"({"slots": 3, "accepts": [")" + long_rule + R"(", ")" + longest + R"(", "t:ore"]})";
    container_t *c = make(config.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->accepts[0], nullptr);
    EXPECT_EQ(c->accepts[1], intern_get(longest.c_str()));
    // The rule read straight from the configuration must agree with the one in the instance, so
    // the limit has to hold in both places.
    EXPECT_EQ(block_entity_container_accepts(config.c_str(), 0), nullptr);
    EXPECT_EQ(block_entity_container_accepts(config.c_str(), 1), intern_get(longest.c_str()));
    ASSERT_EQ(put(c, 2, "t:ore", 5), 5u);
    // Every save of the container must read back.
    container_t *back = read(bytes_of(c));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->accepts[0], nullptr);
    EXPECT_EQ(back->accepts[1], intern_get(longest.c_str()));
    EXPECT_EQ(back->accepts[2], intern_get("t:ore"));
    EXPECT_EQ(back->slots[2].count, 5u);
}

// A byte form built by hand: version, slot count, then slots of item id,
// count, default state and accept rule.
std::vector<uint8_t> hand_form(uint8_t version, uint16_t count, const std::vector<std::string> &ids, uint32_t units = 1)
{
    // Version and slot count are written as given and not checked against the ids, so a test can
    // announce more slots than follow. The buffer is large enough for the 65 slots of the largest
    // case.
    std::vector<uint8_t> bytes(8192);
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    net_buffer_write_u8(&w, version);
    net_buffer_write_u16(&w, count);
    for (const std::string &id : ids) {
        net_buffer_write_string(&w, id.c_str());
        net_buffer_write_u32(&w, units);
        item_state_write(&w, nullptr, 1);
        net_buffer_write_string(&w, "");
    }
    EXPECT_TRUE(net_buffer_ok(&w));
    bytes.resize(w.position);
    return bytes;
}

TEST_F(Container, ByteFormRefusals)
{
    // Without this check the refusals below could all come from a mistake in hand_form().
    ASSERT_NE(read(hand_form(4, 1, {"t:ore"})), nullptr) << "the hand-made form itself is good";
    EXPECT_EQ(read(hand_form(3, 1, {"t:ore"})), nullptr) << "version 3";
    EXPECT_EQ(read(hand_form(5, 1, {"t:ore"})), nullptr) << "version 5";
    EXPECT_EQ(read(hand_form(4, 0, {})), nullptr) << "no slots";
    // All 65 slots are really written, so the refusal is due to their number and not to missing
    // data.
    std::vector<std::string> many(65, "t:ore");
    EXPECT_EQ(read(hand_form(4, 65, many)), nullptr) << "65 slots";
    EXPECT_EQ(read(hand_form(4, 1, {std::string(128, 'a')})), nullptr) << "a 128-byte id";
    container_t *longest = read(hand_form(4, 1, {std::string(127, 'a')}));
    ASSERT_NE(longest, nullptr) << "127 bytes fit";
    EXPECT_EQ(strlen(longest->slots[0].item), 127u);
    // Two slots are announced and one follows, so reading runs out of data at the second id.
    EXPECT_EQ(read(hand_form(4, 2, {"t:ore"})), nullptr) << "fewer slots than announced";
    container_t *zero = read(hand_form(4, 1, {"t:ore"}, 0));
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->slots[0].item, nullptr) << "a count of 0 leaves the slot empty";
    EXPECT_EQ(read({}), nullptr);
    // A reader without data and a missing reader must both give null.
    net_buffer_t null_reader = net_buffer_reader(nullptr, 0);
    EXPECT_EQ(type->ops.deserialize(type, &null_reader), nullptr);
    EXPECT_EQ(type->ops.deserialize(type, nullptr), nullptr);
}

// A cut inside a payload's bytes reads as a payload longer than the data: the
// instance stays with the slots before it; every other cut reads as null.
TEST_F(Container, EveryTruncationReadsAsNullUnlessItCutsAPayload)
{
    // Slot 0 lies before the payload and slot 3 after it, so cuts fall on both sides of it. The
    // pebble enters slot 1 in spite of the "t:ore" rule, as slot_put does not apply it.
    container_t *c = make(R"({"slots": 4, "accepts": "t:ore"})");
    ASSERT_EQ(put(c, 0, "t:ore", 2), 2u);
    item_state_t state = {};
    ASSERT_TRUE(item_state_payload_set(&state, "t:map", "abcdef", 6));
    ASSERT_EQ(put(c, 1, "t:pebble", 1, &state), 1u);
    item_state_free(&state);
    ASSERT_EQ(put(c, 3, "t:ore", 3), 3u);
    std::vector<uint8_t> bytes = bytes_of(c);
    // The payload type followed by its length 6 in four bytes, low byte first. Searching for this
    // pattern finds the payload data without a fixed offset that would break when an earlier field
    // changes.
    const uint8_t type_and_length[] = {'t', ':', 'm', 'a', 'p', 6, 0, 0, 0};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(type_and_length), std::end(type_and_length));
    ASSERT_NE(at, bytes.end());
    size_t data_start = (size_t)(at - bytes.begin()) + sizeof(type_and_length);
    // The loop stops one byte short of the full form, which is read on its own after it.
    for (size_t n = 0; n < bytes.size(); n++) {
        std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
        container_t *back = read(prefix);
        // A prefix of data_start to data_start + 5 bytes holds the full length but only 0 to 5 of
        // the 6 data bytes, and this keeps the instance. From data_start + 6 on the payload is
        // whole, and what is cut is an ordinary field, which refuses the form again.
        if (n < data_start || n >= data_start + 6) {
            EXPECT_EQ(back, nullptr) << "prefix of " << n << " of " << bytes.size() << " bytes";
            continue;
        }
        ASSERT_NE(back, nullptr) << n;
        EXPECT_EQ(back->slots[0].item, intern_get("t:ore"));
        EXPECT_EQ(back->slots[0].count, 2u);
        // Slot 1 loses its item with the broken payload, and the slots after it are not read.
        for (int i = 1; i < 4; i++)
            EXPECT_EQ(back->slots[i].item, nullptr) << n << " slot " << i;
    }
    EXPECT_NE(read(bytes), nullptr);
}

// A stored state whose payload is malformed ends the slots there; the slots
// before it and the instance stay (a chest keeps its other stacks).
TEST_F(Container, MalformedSlotStateKeepsTheInstanceAndEarlierSlots)
{
    // Slot 0 a stack, slot 1 a stack whose state carries the bad payload tail,
    // slot 2 a stack that is never reached.
    struct {
        const char *what;
        // A two-byte type length, the type, a four-byte data length and the data, low bytes first.
        // The first case has type length 0; the others announce 65536 and 4096 data bytes, far
        // more than follow.
        std::vector<uint8_t> payload; // after the marker 1
    } cases[] = {
        {"empty payload type", {0, 0, 1, 0, 0, 0, 'x'}},
        {"payload length 65536", {3, 0, 'a', ':', 'b', 0, 0, 1, 0}},
        {"payload longer than the record", {3, 0, 'a', ':', 'b', 0x00, 0x10, 0, 0, 'x', 'y'}},
    };
    for (const auto &c : cases) {
        // Adds the name of the case to any failure inside the loop.
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(4096);
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        net_buffer_write_u8(&w, 4);
        net_buffer_write_u16(&w, 3);
        // Slot 0 gets a state and a rule that differ from the defaults, to show that it survives
        // whole and not just with its item.
        item_state_t warm = {};
        warm.temperature = 350.0f;
        net_buffer_write_string(&w, "t:ore");
        net_buffer_write_u32(&w, 5);
        item_state_write(&w, &warm, 1);
        net_buffer_write_string(&w, "t:ore");
        net_buffer_write_string(&w, "t:pebble");
        net_buffer_write_u32(&w, 1);
        // A default state is written to a scratch buffer first. Its last byte is the marker for no
        // payload; leaving that byte out lets the test put the marker 1 and the bad payload in its
        // place.
        std::vector<uint8_t> state(64);
        net_buffer_t sw = net_buffer_writer(state.data(), state.size());
        item_state_write(&sw, nullptr, 1);
        net_buffer_write_bytes(&w, state.data(), sw.position - 1); // all but the marker 0
        net_buffer_write_u8(&w, 1);
        net_buffer_write_bytes(&w, c.payload.data(), c.payload.size());
        net_buffer_write_string(&w, "");
        // This slot is well formed. It is lost all the same, because after a bad payload the
        // reader cannot tell where the next slot begins.
        net_buffer_write_string(&w, "t:ore");
        net_buffer_write_u32(&w, 7);
        item_state_write(&w, nullptr, 1);
        net_buffer_write_string(&w, "");
        ASSERT_TRUE(net_buffer_ok(&w));
        bytes.resize(w.position);

        container_t *back = read(bytes);
        ASSERT_NE(back, nullptr);
        // The announced size stays at 3; the slots that were not read are just empty.
        EXPECT_EQ(back->count, 3);
        EXPECT_EQ(back->slots[0].item, intern_get("t:ore"));
        EXPECT_EQ(back->slots[0].count, 5u);
        EXPECT_FLOAT_EQ(back->slots[0].state.temperature, 350.0f);
        EXPECT_EQ(back->accepts[0], intern_get("t:ore"));
        EXPECT_EQ(back->slots[1].item, nullptr);
        EXPECT_EQ(back->slots[2].item, nullptr);
        EXPECT_EQ(back->slots[2].count, 0u);
    }
}

// Random and mutated byte forms must read as null or as a sound container,
// never crash or leak (the sanitizers watch).
TEST_F(Container, RandomBytesNeverCrash)
{
    container_t *c = make(R"({"slots": 3, "accepts": ["t:ore"]})");
    item_state_t state = {};
    state.paint = 0x1ABC;
    ASSERT_TRUE(item_state_payload_set(&state, "t:map", "abcdef", 6));
    ASSERT_EQ(put(c, 0, "t:pebble", 1, &state), 1u);
    item_state_free(&state);
    ASSERT_EQ(put(c, 2, "t:ore", 3), 3u);
    const std::vector<uint8_t> good = bytes_of(c);

    // A fixed seed, so a failing round can be repeated.
    std::mt19937 rng(20240613u);
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> bytes;
        // Even rounds use random bytes, 0 to 199 of them; odd rounds damage a good form, which
        // gets much deeper into the reader.
        if (round % 2 == 0) {
            bytes.resize(rng() % 200);
            for (uint8_t &b : bytes)
                b = (uint8_t)rng();
            if (!bytes.empty() && round % 4 == 0)
                bytes[0] = 4; // get past the version more often
            // Every eighth round also gets a slot count from 1 to 64. These rounds are multiples
            // of 4 as well, so their version byte is already right.
            if (bytes.size() >= 3 && round % 8 == 0)
                bytes[1] = (uint8_t)(1 + rng() % 64), bytes[2] = 0;
        } else {
            bytes = good;
            // One to four bytes are overwritten; a position may come up twice or receive the value
            // it had.
            int flips = 1 + (int)(rng() % 4);
            for (int f = 0; f < flips; f++)
                bytes[rng() % bytes.size()] = (uint8_t)rng();
        }
        // Reads without the read() helper, so that each container is destroyed in its own round
        // instead of piling up until TearDown().
        net_buffer_t reader = net_buffer_reader(bytes.data(), bytes.size());
        container_t *back = (container_t *)type->ops.deserialize(type, &reader);
        if (!back)
            continue;
        // The bounds that other code relies on: 1 to 64 slots and item ids below 128 bytes.
        ASSERT_GE(back->count, 1);
        ASSERT_LE(back->count, 64);
        for (uint16_t i = 0; i < back->count; i++) {
            if (back->slots[i].item) {
                ASSERT_LT(strlen(back->slots[i].item), 128u);
            }
        }
        // Whatever was accepted must also save again; bytes_of() checks that serializing succeeds.
        std::vector<uint8_t> again = bytes_of(back);
        EXPECT_FALSE(again.empty());
        _container_destroy(type, back);
    }
}

TEST_F(Container, JsonFormListsSlots)
{
    container_t *c = make(R"({"slots": 3})");
    item_state_t painted = {};
    painted.paint = 0x100F;
    painted.uses_left = 3;
    ASSERT_EQ(put(c, 1, "t:stone", 12, &painted), 12u);
    // Empty slots are written as null, so the position in the list is the slot index. State fields
    // at their default are left out, here the temperature; paint 0x100F is written as "#f00".
    EXPECT_EQ(json_of(c), R"({"slots":[null,{"item":"t:stone","count":12,"paint":"#f00","uses_left":3},null]})");

    json_doc_t array_root;
    array_root.SetArray();
    EXPECT_TRUE(type->ops.to_json(type, c, &array_root, &array_root)) << "a root that is no object is left alone";
    EXPECT_EQ(array_root.Size(), 0u);
    // A null document is accepted too and simply gets nothing.
    EXPECT_TRUE(type->ops.to_json(type, c, nullptr, nullptr));
}

TEST_F(Container, ApplyingJsonReplacesListedSlots)
{
    container_t *c = make(R"({"slots": 3})");
    ASSERT_EQ(put(c, 0, "t:stone", 5), 5u);
    ASSERT_EQ(put(c, 1, "t:ore", 2), 2u);
    ASSERT_EQ(put(c, 2, "t:pebble", 1), 1u);

    EXPECT_FALSE(apply(c, R"({"other": 1})")) << "no slots";
    EXPECT_FALSE(apply(c, R"({"slots": {}})"));
    EXPECT_EQ(c->slots[0].count, 5u) << "a refused apply changes nothing";
    // An empty list is valid, unlike a missing or wrongly typed one, but it names no slot and so
    // changes none.
    EXPECT_TRUE(apply(c, R"({"slots": []})"));
    EXPECT_EQ(c->slots[0].count, 5u);

    EXPECT_TRUE(apply(c, R"({"slots": [null]})"));
    EXPECT_EQ(c->slots[0].item, nullptr) << "null empties slot 0";
    EXPECT_EQ(c->slots[1].count, 2u) << "slots beyond the array keep their contents";
    EXPECT_EQ(c->slots[2].count, 1u);

    // The count is above the 32-bit limit of 4294967295. The fourth element has no slot in this
    // container of three and is ignored.
    EXPECT_TRUE(apply(c, R"({"slots": [{"item": "t:any", "count": 99999999999, "temperature": 0, "paint": "#f00"},
                                        {"item": "t:stone", "count": 3, "uses_left": 4}, {}, {"item": "t:x", "count": 1}]})"));
    EXPECT_EQ(c->slots[0].item, intern_get("t:any"));
    EXPECT_EQ(c->slots[0].count, 4294967295u) << "counts clamp to 32 bits; stack sizes are not checked here";
    EXPECT_EQ(c->slots[0].state.paint, 0x100F);
    EXPECT_EQ(c->slots[1].item, intern_get("t:stone"));
    EXPECT_EQ(c->slots[1].count, 3u);
    EXPECT_EQ(c->slots[1].state.uses_left, 4);
    EXPECT_EQ(c->slots[2].item, nullptr) << "an empty object empties";

    struct {
        const char *element;
    } emptying[] = {
        {R"(5)"},
        {R"({"item": "t:stone"})"},
        {R"({"item": "", "count": 2})"},
        {R"({"item": "t:stone", "count": 0})"},
        {R"({"item": "t:stone", "count": 1.5})"},
        {R"({"item": "t:stone", "count": "2"})"},
        {R"({"item": "t:stone", "count": -1})"},
    };
    for (const auto &e : emptying) {
        // Slot 1 must be filled first, or finding it empty would prove nothing. In the first round
        // it still holds three stones; later it is empty and put() adds one. The sum is above 0
        // either way, whichever operand is evaluated first.
        ASSERT_EQ(put(c, 1, "t:stone", 1) + c->slots[1].count > 0, true);
        // The leading null only moves the tested element to slot 1.
        std::string text = std::string("{\"slots\": [null, ") + e.element + "]}";
        EXPECT_TRUE(apply(c, text.c_str())) << text;
        EXPECT_EQ(c->slots[1].item, nullptr) << text;
        EXPECT_EQ(c->slots[1].count, 0u) << text;
    }
    // "t:" and 126 letters make 128 bytes, one more than the byte form carries.
    std::string long_id = R"({"slots": [{"item": "t:)" + std::string(126, 'x') + R"(", "count": 1}]})";
    EXPECT_TRUE(apply(c, long_id.c_str()));
    EXPECT_EQ(c->slots[0].item, nullptr) << "an id the byte form cannot carry empties the slot";
}

TEST_F(Container, SpillVisitsFilledSlotsInOrder)
{
    container_t *c = make(R"({"slots": 4})");
    item_state_t warm = {};
    warm.temperature = 310.0f;
    // Slot 3 is filled before slot 1, so the order checked below can only come from the slot
    // index.
    ASSERT_EQ(put(c, 3, "t:stone", 2, &warm), 2u);
    ASSERT_EQ(put(c, 1, "t:ore", 5), 5u);
    std::vector<spilled_t> spilled;
    type->ops.spill(type, c, _collect_spill, &spilled);
    ASSERT_EQ(spilled.size(), 2u);
    EXPECT_EQ(spilled[0].item, "t:ore");
    EXPECT_EQ(spilled[0].count, 5u);
    EXPECT_EQ(spilled[1].item, "t:stone");
    EXPECT_FLOAT_EQ(spilled[1].temperature, 310.0f);
    // The callback only sees the stacks. They still belong to the container, which has to be
    // emptied or destroyed separately.
    EXPECT_EQ(c->slots[3].count, 2u) << "spilling leaves the slots as they are";
}

TEST_F(Container, TooltipSumsDistinctItems)
{
    container_t *c = make(R"({"slots": 10})");
    ASSERT_EQ(put(c, 0, "t:a", 1), 1u);
    // The items have no definition, so put() stops at 1; larger counts are set by hand.
    c->slots[0].count = 3;
    ASSERT_EQ(put(c, 1, "t:b", 1), 1u);
    c->slots[1].count = 2;
    ASSERT_EQ(put(c, 2, "t:a", 1), 1u);
    c->slots[2].count = 4;
    // Equal items are added up at the place of the first one: 3 in slot 0 and 4 in slot 2 give 7,
    // listed before the "t:b" of slot 1.
    const std::string full = R"([{"item":"t:a","count":7},{"item":"t:b","count":2}])";
    char buffer[256];
    ASSERT_TRUE(type->ops.tooltip(type, c, buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer), full);

    memset(buffer, 'z', sizeof(buffer));
    // Even an empty list needs 3 bytes, two brackets and the terminator, so nothing is written.
    EXPECT_FALSE(type->ops.tooltip(type, c, buffer, 2));
    EXPECT_EQ(buffer[0], 'z') << "a buffer of 2 is left untouched";
    ASSERT_TRUE(type->ops.tooltip(type, c, buffer, full.size() + 1));
    EXPECT_EQ(std::string(buffer), full) << "an exact fit";
    // One byte short of the exact fit drops the whole second entry; the list is still closed, so
    // the text stays valid JSON.
    ASSERT_TRUE(type->ops.tooltip(type, c, buffer, full.size()));
    EXPECT_EQ(std::string(buffer), R"([{"item":"t:a","count":7}])") << "entries that do not fit end the list";
    // Here the buffer does receive an empty list, but the result is false because there is nothing
    // to show.
    EXPECT_FALSE(type->ops.tooltip(type, c, buffer, 10)) << "no entry fits";
    EXPECT_STREQ(buffer, "[]");
    EXPECT_FALSE(type->ops.tooltip(type, c, nullptr, 100));

    container_t *many = make(R"({"slots": 8})");
    // Eight different items in slot order; the first six, t:i0 to t:i5, make it into the list.
    for (int i = 0; i < 8; i++) {
        std::string id = "t:i" + std::to_string(i);
        ASSERT_EQ(put(many, (uint16_t)i, id.c_str(), 1), 1u);
    }
    ASSERT_TRUE(type->ops.tooltip(type, many, buffer, sizeof(buffer)));
    std::string text = buffer;
    EXPECT_NE(text.find("t:i5"), std::string::npos);
    EXPECT_EQ(text.find("t:i6"), std::string::npos) << "six distinct items at most";
    EXPECT_FALSE(type->ops.tooltip(type, make(R"({"slots": 2})"), buffer, sizeof(buffer))) << "nothing to show";
}

TEST_F(Container, TooltipStaysJsonForOddIds)
{
    // The id contains quotes and a backslash, which would end or break a JSON string if they were
    // copied unescaped.
    std::vector<uint8_t> bytes = hand_form(4, 1, {"t:\"quoted\\"});
    container_t *c = read(bytes);
    ASSERT_NE(c, nullptr);
    char buffer[128];
    ASSERT_TRUE(type->ops.tooltip(type, c, buffer, sizeof(buffer)));
    json_doc_t doc;
    // Parsing the text back and comparing the id proves the escaping without fixing its exact
    // spelling.
    ASSERT_TRUE(json_parse(&doc, buffer, strlen(buffer), nullptr, nullptr)) << buffer;
    EXPECT_STREQ(doc[0]["item"].GetString(), "t:\"quoted\\");
}

} // namespace
