// Item state: stacking and merging, the stored and network byte forms (exact
// layout, round trips, truncated, oversized and random input), the JSON form
// and the Lua forms, against real item, block and status registries.
#include "content/item_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "content/blocks.h"
#include "content/items.h"
#include "content/statuses.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/support/log_env.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"

namespace {

// Sets up one set of registries for the whole test program. The tests share it, including the
// status ids they hand out, so a name registered by one test stays known to later ones.
class ItemStateEnv : public log_env_t {
public:
    ItemStateEnv() : log_env_t(LOG_INFO, LOG_ENV_WITH_EVENTS) {}
    void SetUp() override
    {
        log_env_t::SetUp();
        assets.write("base/blocks/water.json", R"({})");
        assets.write("base/blocks/stone.json", R"({})");
        // Bucket serves as the content item in most tests, and hammer as a second, different item
        // to compare it with.
        assets.write("base/items/bucket.json", R"({"components": {"container": {"layers": 4}}})");
        assets.write("base/items/hammer.json", R"({"components": {"uses": 50}})");
        ASSERT_NE(api = assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(assets.path().c_str()));
        events_flush();
        // The registries start in the order blocks, statuses, items and are shut down in reverse.
        // Item states refer to all three by numeric id, so no id can be looked up before this
        // point.
        ASSERT_TRUE(block_registry_init(registry_set_fixture()));
        ASSERT_TRUE(status_registry_init(registry_set_fixture()));
        ASSERT_TRUE(item_registry_init(registry_set_fixture()));
        // Temporary status ids are few; the random-input test may use up the
        // rest, so every name the tests rely on is handed out first.
        std::vector<std::string> names = {"test:wet", "test:cracked", "test:burning", "test:odd", "test:named",
                                          "test:" + std::string(58, 'n')};
        // Eight names, more than one list can hold, for the test that reads more statuses than
        // fit.
        for (int i = 0; i < 8; i++)
            names.push_back("test:s" + std::to_string(i));
        // Five characters of prefix, 57 letters and one digit make 63, the longest status name
        // accepted. The single digit keeps that length only while the list maximum is at most ten.
        for (int i = 0; i < STATUS_LIST_MAX; i++)
            names.push_back("test:" + std::string(57, 'a') + std::to_string(i));
        // `status_id_get` hands out an id for a new name, and 0 means that none was given. The
        // tests later use `status_id_find` where they only want to look a name up.
        for (const std::string &name : names)
            ASSERT_NE(status_id_get(name.c_str()), 0) << name;
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the registries first, then the fixture and assets they were
        // built from, and the log last.
        item_registry_shutdown();
        status_registry_shutdown();
        block_registry_shutdown();
        registry_set_fixture_clear();
        assets_shutdown(api);
        log_env_t::TearDown();
    }
    temp_dir_t assets;
    // Kept from SetUp because the shutdown needs the same pointer.
    assets_api_t *api = nullptr;
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ItemStateEnv);

// Little-endian byte builder for hand-made inputs.
struct bytes_t {
    std::vector<uint8_t> data;
    bytes_t &u8(uint8_t v)
    {
        data.push_back(v);
        return *this;
    }
    // The low byte goes first, and `u32` builds on this with the low half first, so 65536 becomes
    // 00 00 01 00.
    bytes_t &u16(uint16_t v) { return u8((uint8_t)v).u8((uint8_t)(v >> 8)); }
    bytes_t &u32(uint32_t v) { return u16((uint16_t)v).u16((uint16_t)(v >> 16)); }
    // Copies the bit pattern instead of converting the number, so a float is stored as its exact
    // four bytes.
    bytes_t &f32(float f)
    {
        uint32_t v;
        memcpy(&v, &f, 4);
        return u32(v);
    }
    // Writes a 16-bit byte count and then the characters, without a terminator. The text must be
    // shorter than 65536 bytes for the count to be right.
    bytes_t &str(const std::string &s)
    {
        u16((uint16_t)s.size());
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    bytes_t &raw(const std::vector<uint8_t> &more)
    {
        data.insert(data.end(), more.begin(), more.end());
        return *this;
    }
    // The fields before the status count of a state with nothing set.
    bytes_t &plain_head() { return f32(0).f32(0).u16(0).u8(0).str("").u16(0).u16(0); }
};

// Sizes the buffer with `item_state_bound`, so each call also checks that the bound is large
// enough for the state. The vector is then cut to the bytes actually written. `stored` selects the
// stored form (1) or the network form (0), and a null state encodes like a default one.
std::vector<uint8_t> encode(const item_state_t *state, uint8_t stored)
{
    std::vector<uint8_t> out(item_state_bound(state, stored));
    net_buffer_t buffer = net_buffer_writer(out.data(), out.size());
    item_state_write(&buffer, state, stored);
    EXPECT_TRUE(net_buffer_ok(&buffer));
    out.resize(buffer.position);
    return out;
}

// Picks the reader that matches the form. `position` reports how far the reader came, which shows
// whether it stopped exactly at the end of the state.
bool decode(const std::vector<uint8_t> &bytes, bool stored, item_state_t *state, uint64_t *position = nullptr)
{
    net_buffer_t buffer = net_buffer_reader(bytes.data(), bytes.size());
    bool ok = stored ? item_state_read(&buffer, state) : item_state_read_wire(&buffer, state);
    if (position)
        *position = buffer.position;
    // Only success implies a good buffer. A failed read may leave it good or bad depending on the
    // cause, so that is checked by the tests that know the cause.
    if (ok) {
        EXPECT_TRUE(net_buffer_ok(&buffer));
    }
    return ok;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
uint16_t status(const char *name)
{
    uint16_t id = status_id_get(name);
    EXPECT_NE(id, 0) << name;
    return id;
}

// A state with every field set (no payload).
item_state_t full_state()
{
    item_state_t s = {};
    s.temperature = 300.0f;
    s.latent = 12.5f;
    s.paint = color12_parse("#a5f");
    // Bits 0 and 2 are set, and bit 7 stays clear because it marks a payload.
    s.flags = 0x05;
    s.content = items_id_get("base:bucket");
    // 48 units are three layers of 16, a whole number, so the value survives the forms that round
    // to layers.
    s.content_units = 48;
    s.uses_left = 7;
    // Wet has to end up as entry 0: the stacking test clears the block of that entry and expects a
    // difference, and cracked has no block to clear.
    status_list_set(&s.statuses, {status("test:wet"), blocks_id_get("base:water"), 0.5f});
    status_list_set(&s.statuses, {status("test:cracked"), 0, 3.0f});
    return s;
}

// Compares everything in front of the payload pointer as raw bytes. This covers padding and unused
// status entries too, so states must start zeroed, and a new field is only compared if it is
// placed before `payload`. Payloads are compared by content, since copies have different
// addresses.
bool states_equal(const item_state_t &a, const item_state_t &b)
{
    if (memcmp(&a, &b, offsetof(item_state_t, payload)) != 0)
        return false;
    // Reached when at least one side has no payload; they are equal only if neither has one.
    if (!a.payload || !b.payload)
        return !a.payload && !b.payload;
    return strcmp(a.payload->type, b.payload->type) == 0 && a.payload->length == b.payload->length &&
           memcmp(a.payload->data, b.payload->data, a.payload->length) == 0;
}

// ---------------------------------------------------------------------------
// Values

TEST(ItemState, DefaultStateAndPayloadFlag)
{
    item_state_t s = {};
    EXPECT_TRUE(item_state_is_default(&s));
    // A null state counts as the default throughout these functions.
    EXPECT_TRUE(item_state_is_default(nullptr));
    // Only bit 7: still default, but it stacks with nothing.
    s.flags = ITEM_STATE_FLAG_PAYLOAD;
    EXPECT_TRUE(item_state_is_default(&s));
    EXPECT_FALSE(item_state_stackable(&s, nullptr));
    EXPECT_FALSE(item_state_stackable(nullptr, &s));
    s.flags = 0x01;
    EXPECT_FALSE(item_state_is_default(&s));
    s = {};
    // NaN is not equal to zero, so it counts as a set temperature and must not pass for the
    // default.
    s.temperature = NAN;
    EXPECT_FALSE(item_state_is_default(&s));
}

// Each case changes one field of a full state and tests both argument orders, so stacking has to
// be symmetric. Heat, remaining uses and flag bits 0 to 6 may differ between stackable items;
// merging has to settle the heat and the uses.
TEST(ItemState, StackingComparesPaintContentAndStatusesOnly)
{
    item_state_t base = full_state();
    struct {
        const char *what;
        // The lambdas capture nothing, so they convert to plain function pointers.
        void (*change)(item_state_t *);
        bool stacks;
    } cases[] = {
        {"identical", [](item_state_t *) {}, true},
        {"temperature", [](item_state_t *s) { s->temperature = 250.0f; }, true},
        {"latent", [](item_state_t *s) { s->latent = 0.0f; }, true},
        {"uses left", [](item_state_t *s) { s->uses_left = 1; }, true},
        {"flags bits 0..6", [](item_state_t *s) { s->flags = 0x40; }, true},
        {"paint", [](item_state_t *s) { s->paint = 0; }, false},
        {"content", [](item_state_t *s) { s->content = items_id_get("base:hammer"); }, false},
        {"content units", [](item_state_t *s) { s->content_units = 16; }, false},
        {"status block", [](item_state_t *s) { s->statuses.entries[0].block = 0; }, false},
        {"status missing", [](item_state_t *s) { s->statuses.count = 1; }, false},
        {"bit 7", [](item_state_t *s) { s->flags |= ITEM_STATE_FLAG_PAYLOAD; }, false},
    };
    for (const auto &c : cases) {
        item_state_t other = full_state();
        c.change(&other);
        EXPECT_EQ(item_state_stackable(&base, &other), c.stacks) << c.what;
        EXPECT_EQ(item_state_stackable(&other, &base), c.stacks) << c.what;
    }
    // Null stands for the default state, and remaining uses are not compared, so a partly used
    // item still stacks with a plain one.
    item_state_t plain = {};
    plain.uses_left = 3;
    EXPECT_TRUE(item_state_stackable(&plain, nullptr));
}

// The rule holds even when the contents are identical or both arguments are the same state. The
// copy has a payload of its own, which is why both states are freed.
TEST(ItemState, PayloadNeverStacksNotEvenWithItsCopy)
{
    item_state_t a = {};
    ASSERT_TRUE(item_state_payload_set(&a, "test:book", "abc", 3));
    item_state_t b = {};
    item_state_copy(&b, &a);
    EXPECT_FALSE(item_state_stackable(&a, &b));
    EXPECT_FALSE(item_state_stackable(&a, &a));
    item_state_free(&a);
    item_state_free(&b);
}

TEST(ItemState, MergeAveragesTemperatureAgainstTheAmbient)
{
    item_state_t dst = {}, src = {};
    dst.temperature = 300.0f;
    // The source has no temperature, so it counts as ambient: (10 * 300 + 10 * 280) / 20 = 290.
    item_state_merge(&dst, 10, &src, 10, 280.0f);
    EXPECT_FLOAT_EQ(dst.temperature, 290.0f);

    // 280.25 K is within one kelvin of the ambient: unset.
    dst = {};
    src = {};
    // Here the target counts as ambient: (280 + 280.5) / 2 = 280.25. A result this close to the
    // ambient goes back to 0, which means no temperature set.
    src.temperature = 280.5f;
    item_state_merge(&dst, 1, &src, 1, 280.0f);
    EXPECT_EQ(dst.temperature, 0.0f);

    dst = {};
    src = {};
    dst.latent = 10.0f;
    src.latent = 40.0f;
    src.uses_left = 9;
    // Latent heat is weighted by count without an ambient value: (3 * 10 + 1 * 40) / 4 = 17.5. The
    // target has no uses value, so it takes the source's 9.
    item_state_merge(&dst, 3, &src, 1, 280.0f);
    EXPECT_FLOAT_EQ(dst.latent, 17.5f);
    EXPECT_EQ(dst.uses_left, 9);
    // A target that already has a uses value keeps it, whatever the source holds.
    dst.uses_left = 2;
    item_state_merge(&dst, 3, &src, 1, 280.0f);
    EXPECT_EQ(dst.uses_left, 2);
}

TEST(ItemState, MergeIntoAnEmptyStackTakesTheSourceHeatAndStatuses)
{
    item_state_t dst = {};
    dst.paint = color12_parse("#123");
    dst.temperature = 500.0f;
    item_state_t src = full_state();
    // With a target count of 0 nothing is averaged: the target's 500 K is discarded and the
    // source's heat and statuses are taken as they are. Paint and remaining uses stay the target's
    // own, so `uses_left` remains 0 although the source has 7. The call returns its target.
    EXPECT_EQ(item_state_merge(&dst, 0, &src, 4, 280.0f), &dst);
    EXPECT_EQ(dst.temperature, src.temperature);
    EXPECT_EQ(dst.latent, src.latent);
    EXPECT_TRUE(status_list_equal(&dst.statuses, &src.statuses));
    EXPECT_EQ(dst.paint, color12_parse("#123"));
    EXPECT_EQ(dst.uses_left, 0);

    item_state_t before = dst;
    // A source count of 0 must leave the target unchanged down to the byte.
    item_state_merge(&dst, 5, &src, 0, 280.0f);
    EXPECT_TRUE(states_equal(before, dst));
    EXPECT_EQ(item_state_merge(nullptr, 1, &src, 1, 280.0f), nullptr);
}

TEST(ItemState, CopyOwnsItsPayloadAndClearsTheFlag)
{
    item_state_t src = full_state();
    // Sets bit 7 beside a real payload. The copy has to drop the bit, 0x85 becoming 0x05, while
    // still duplicating the payload.
    src.flags |= ITEM_STATE_FLAG_PAYLOAD;
    ASSERT_TRUE(item_state_payload_set(&src, "test:map", "\x01\x02\x03", 3));
    item_state_t dst = {};
    item_state_copy(&dst, &src);
    ASSERT_NE(dst.payload, nullptr);
    EXPECT_NE(dst.payload, src.payload);
    EXPECT_EQ(dst.flags, 0x05);
    // Clears the source's bit 7 as well, since `states_equal` compares the flags byte exactly.
    src.flags &= 0x7f;
    EXPECT_TRUE(states_equal(src, dst));
    item_state_free(&src); // the copy stays whole
    EXPECT_EQ(dst.payload->data[2], 3);
    item_state_free(&dst);
    EXPECT_TRUE(item_state_is_default(&dst));

    dst = full_state();
    // Copying from null resets the target to the default, and copying to null does nothing.
    item_state_copy(&dst, nullptr);
    EXPECT_TRUE(item_state_is_default(&dst));
    item_state_copy(nullptr, &dst);
}

TEST(ItemState, PayloadSetBoundsTypeAndLength)
{
    item_state_t s = {};
    EXPECT_FALSE(item_state_payload_set(&s, "", "x", 1));
    EXPECT_FALSE(item_state_payload_set(&s, nullptr, "x", 1));
    EXPECT_FALSE(item_state_payload_set(nullptr, "a:b", "x", 1));
    // 65535 is the largest length, so 65536 is refused. None of the refused calls may leave a
    // payload behind.
    EXPECT_FALSE(item_state_payload_set(&s, "a:b", nullptr, 65536));
    EXPECT_EQ(s.payload, nullptr);
    std::string long_type(100, 't');
    // A type that is too long is cut to 63 characters rather than refused, and null data gives a
    // payload filled with zeros.
    ASSERT_TRUE(item_state_payload_set(&s, long_type.c_str(), nullptr, 65535));
    EXPECT_EQ(strlen(s.payload->type), 63u);
    EXPECT_EQ(s.payload->length, 65535u);
    // The data lies directly behind the payload struct, so it is not a separate allocation to
    // free.
    EXPECT_EQ(s.payload->data, (uint8_t *)(s.payload + 1));
    EXPECT_EQ(s.payload->data[65534], 0);
    ASSERT_TRUE(item_state_payload_set(&s, "a:b", "xy", 2)); // replaces, frees the old
    EXPECT_STREQ(s.payload->type, "a:b");
    item_state_free(&s);
}

// ---------------------------------------------------------------------------
// Byte forms

TEST(ItemStateBytes, DefaultStateTakes19Bytes)
{
    item_state_t s = {};
    // The head takes 4 + 4 + 2 + 1 + 2 + 2 + 2 = 17 bytes; the status count and the payload marker
    // add one each. Without a payload the two forms are identical.
    std::vector<uint8_t> expected = bytes_t().plain_head().u8(0).u8(0).data;
    ASSERT_EQ(expected.size(), 19u);
    for (uint8_t stored : {0, 1}) {
        EXPECT_EQ(encode(&s, stored), expected);
        EXPECT_EQ(encode(nullptr, stored), expected);
        // Starts from a full state so that a field the reader forgets to reset shows up.
        item_state_t back = full_state();
        ASSERT_TRUE(decode(expected, stored, &back));
        EXPECT_TRUE(item_state_is_default(&back));
    }
}

TEST(ItemStateBytes, StoredLayoutIsExact)
{
    item_state_t s = full_state();
    s.flags |= ITEM_STATE_FLAG_PAYLOAD; // never stored
    ASSERT_TRUE(item_state_payload_set(&s, "test:note", "\xde\xad", 2));
    // Entries travel in list order, which is ascending status id.
    const status_entry_t &first = s.statuses.entries[0];
    const status_entry_t &second = s.statuses.entries[1];
    // Block id 0 is stored as an empty text, not as the name of a block.
    auto block_text = [](uint16_t block) { return block ? std::string("base:water") : std::string(); };
    bytes_t b;
    // The flags byte is 0x05, although bit 7 was set above: the stored form says that a payload
    // exists through its marker byte instead.
    b.f32(300.0f).f32(12.5f).u16(color12_parse("#a5f")).u8(0x05).str("base:bucket").u16(48).u16(7).u8(2);
    b.str(status_name(first.status)).str(block_text(first.block)).f32(first.value);
    b.str(status_name(second.status)).str(block_text(second.block)).f32(second.value);
    b.u8(1).str("test:note").u32(2).u8(0xde).u8(0xad);
    EXPECT_EQ(encode(&s, 1), b.data);
    item_state_free(&s);
}

TEST(ItemStateBytes, StoredFormRoundTripsEveryField)
{
    item_state_t s = full_state();
    std::vector<uint8_t> payload(1000);
    // Since 7 and 256 share no factor, the pattern runs through all 256 byte values within 1000
    // bytes, zero included.
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (uint8_t)(i * 7);
    ASSERT_TRUE(item_state_payload_set(&s, "test:book", payload.data(), (uint32_t)payload.size()));
    std::vector<uint8_t> bytes = encode(&s, 1);
    EXPECT_LE(bytes.size(), item_state_bound(&s, 1));
    item_state_t back = {};
    uint64_t position = 0;
    ASSERT_TRUE(decode(bytes, true, &back, &position));
    // The reader must stop exactly at the end, because another record may follow in the same
    // buffer.
    EXPECT_EQ(position, bytes.size());
    EXPECT_TRUE(states_equal(s, back));
    item_state_free(&s);
    item_state_free(&back);
}

TEST(ItemStateBytes, NetworkFormMarksThePayloadWithoutCarryingIt)
{
    item_state_t s = full_state();
    ASSERT_TRUE(item_state_payload_set(&s, "test:book", "abcdef", 6));
    std::vector<uint8_t> wire = encode(&s, 0);
    EXPECT_EQ(wire.back(), 0); // marker
    // The flags follow two floats and the 16-bit paint, at offset 4 + 4 + 2 = 10. Bit 7 is added
    // to 0x05 because the state has a payload, although the caller never set it.
    EXPECT_EQ(wire[10], 0x85); // flags with bit 7
    item_state_t back = {};
    ASSERT_TRUE(decode(wire, false, &back));
    EXPECT_EQ(back.payload, nullptr);
    EXPECT_EQ(back.flags, 0x85);
    item_state_t expected = full_state();
    expected.flags = 0x85;
    EXPECT_TRUE(states_equal(expected, back));
    // The stored form reads the network form too, bit 7 and all.
    ASSERT_TRUE(decode(wire, true, &back));
    EXPECT_EQ(back.flags, 0x85);

    // A stored form with a payload is refused by the network reader.
    std::vector<uint8_t> stored = encode(&s, 1);
    back = full_state();
    EXPECT_FALSE(decode(stored, false, &back));
    EXPECT_TRUE(item_state_is_default(&back));
    // Checked separately because `item_state_is_default` ignores bit 7.
    EXPECT_EQ(back.flags, 0);
    item_state_free(&s);
}

// A cut before the payload marker leaves the default; a cut inside the payload
// keeps every field before it and loses only the payload.
TEST(ItemStateBytes, EveryTruncationFailsAndKeepsOnlyWhatCameBeforeThePayload)
{
    item_state_t s = full_state();
    ASSERT_TRUE(item_state_payload_set(&s, "test:book", "abcdef", 6));
    // The type's length prefix, its 9 characters, the 32-bit data length and 6 data bytes: 2 + 9 +
    // 4 + 6 = 21.
    const size_t payload_part = 2 + strlen("test:book") + 4 + 6; // after the marker
    item_state_t fields = full_state();
    for (uint8_t stored : {0, 1}) {
        std::vector<uint8_t> bytes = encode(&s, stored);
        // The network form ends with its marker, so any cut of it falls before that point and must
        // give the default. In the stored form a cut at or beyond this offset still has all the
        // fields.
        size_t after_marker = stored ? bytes.size() - payload_part : bytes.size();
        for (size_t n = 0; n < bytes.size(); n++) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
            item_state_t back = full_state();
            EXPECT_FALSE(decode(cut, stored, &back)) << "stored " << (int)stored << ", " << n << " bytes";
            if (n < after_marker) {
                EXPECT_TRUE(item_state_is_default(&back)) << n;
            } else {
                EXPECT_TRUE(states_equal(back, fields)) << n;
            }
            EXPECT_EQ(back.payload, nullptr);
        }
    }
    item_state_free(&s);
}

TEST(ItemStateBytes, OversizedAndMalformedFieldsFail)
{
    // Five characters of prefix plus 122 make 127, the longest id accepted; 5 + 58 make 63, the
    // longest status name or payload type. The cases below add one character to go over the limit.
    std::string id127 = "base:" + std::string(122, 'x');
    std::string name63 = "test:" + std::string(58, 'n');
    struct {
        const char *what;
        std::vector<uint8_t> bytes;
        bool stored;
        bool buffer_ok; // a bad payload leaves the buffer good
    } cases[] = {
        {"content id of 128 bytes",
         bytes_t().f32(0).f32(0).u16(0).u8(0).str(id127 + "y").u16(0).u16(0).u8(0).u8(0).data, true, false},
        {"status name of 64 bytes", bytes_t().plain_head().u8(1).str(name63 + "n").str("").f32(1).u8(0).data, true,
         false},
        {"status block id of 128 bytes", bytes_t().plain_head().u8(1).str(name63).str(id127 + "y").f32(1).u8(0).data,
         true, false},
        {"status count beyond the data", bytes_t().plain_head().u8(3).str("test:wet").str("").f32(1).u8(0).data, true,
         false},
        {"payload type of 64 bytes", bytes_t().plain_head().u8(0).u8(1).str(name63 + "t").u32(0).data, true, false},
        {"empty payload type", bytes_t().plain_head().u8(0).u8(1).str("").u32(1).u8(7).data, true, true},
        {"payload of 65536 bytes",
         bytes_t().plain_head().u8(0).u8(1).str("a:b").u32(65536).raw(std::vector<uint8_t>(65536)).data, true, true},
        {"payload longer than the data", bytes_t().plain_head().u8(0).u8(1).str("a:b").u32(5).u8(1).u8(2).data, true,
         true},
        {"text length beyond the data", bytes_t().f32(0).f32(0).u16(0).u8(0).u16(200).u8('a').data, true, false},
        {"payload marker on the wire", bytes_t().plain_head().u8(0).u8(1).data, false, false},
        {"stored payload on the wire", bytes_t().plain_head().u8(0).u8(1).str("a:b").u32(0).data, false, false},
    };
    // Starts each read from a full state, so the check for the default proves that the failed read
    // cleared the old fields.
    for (const auto &c : cases) {
        net_buffer_t buffer = net_buffer_reader(c.bytes.data(), c.bytes.size());
        item_state_t back = full_state();
        bool ok = c.stored ? item_state_read(&buffer, &back) : item_state_read_wire(&buffer, &back);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(item_state_is_default(&back)) << c.what;
        EXPECT_EQ(back.payload, nullptr) << c.what;
        // A broken field fails the buffer, so a reader of several states stops there.
        EXPECT_EQ(net_buffer_ok(&buffer), c.buffer_ok) << c.what;
    }
    // The longest texts that are allowed read back.
    item_state_t back = {};
    // All texts are at their limits at once. The status name was registered in SetUp, while the
    // block id names no block and becomes 0 without failing the read. A payload of length 0 is
    // still a payload.
    std::vector<uint8_t> longest =
        bytes_t().plain_head().u8(1).str(name63).str(id127).f32(2).u8(1).str(name63).u32(0).data;
    ASSERT_TRUE(decode(longest, true, &back));
    ASSERT_EQ(back.statuses.count, 1);
    EXPECT_STREQ(status_name(back.statuses.entries[0].status), name63.c_str());
    EXPECT_EQ(back.statuses.entries[0].block, 0); // unknown block
    ASSERT_NE(back.payload, nullptr);
    EXPECT_EQ(back.payload->length, 0u);
    item_state_free(&back);
}

// A malformed payload fails the read without its payload; every field before
// it stays, whether the buffer is still good or not.
TEST(ItemStateBytes, MalformedPayloadKeepsTheFieldsReadSoFar)
{
    item_state_t s = full_state();
    std::vector<uint8_t> head = encode(&s, 1);
    // Removes the marker that says no payload follows, so each tail can supply its own marker 1
    // and a broken payload behind it.
    head.pop_back(); // the marker 0
    std::string name63 = "test:" + std::string(58, 'n');
    struct {
        const char *what;
        std::vector<uint8_t> tail;
        // A refused value or a length beyond the data leaves the buffer good. A type text that is
        // too long or a length field cut short breaks it.
        bool buffer_ok;
    } cases[] = {
        {"empty type", bytes_t().u8(1).str("").u32(2).u8(1).u8(2).data, true},
        {"length 65536", bytes_t().u8(1).str("a:b").u32(65536).raw(std::vector<uint8_t>(65536)).data, true},
        {"length beyond the data", bytes_t().u8(1).str("a:b").u32(9).u8(1).data, true},
        {"type of 64 bytes", bytes_t().u8(1).str(name63 + "t").u32(0).data, false},
        {"length cut short", bytes_t().u8(1).str("a:b").u16(0).data, false},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> bytes = head;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        net_buffer_t buffer = net_buffer_reader(bytes.data(), bytes.size());
        item_state_t back = {};
        EXPECT_FALSE(item_state_read(&buffer, &back)) << c.what;
        EXPECT_TRUE(states_equal(back, s)) << c.what;
        EXPECT_EQ(back.payload, nullptr) << c.what;
        EXPECT_EQ(net_buffer_ok(&buffer), c.buffer_ok) << c.what;
        item_state_free(&back);
    }
    item_state_free(&s);
}

TEST(ItemStateBytes, UnknownContentIsDroppedWithItsUnits)
{
    // The log gathers text across tests, so only what is added after this mark is searched.
    size_t mark = log_text().size();
    std::vector<uint8_t> bytes =
        bytes_t().f32(0).f32(0).u16(0).u8(0).str("base:no_such_item").u16(64).u16(3).u8(0).u8(0).data;
    item_state_t back = {};
    ASSERT_TRUE(decode(bytes, true, &back));
    EXPECT_EQ(back.content, 0);
    EXPECT_EQ(back.content_units, 0);
    // The units were still consumed from the input, or the 3 behind them would not be read
    // correctly.
    EXPECT_EQ(back.uses_left, 3);
    EXPECT_NE(log_text().substr(mark).find("Unknown container content item 'base:no_such_item', dropped"),
              std::string::npos);
}

TEST(ItemStateBytes, StatusesBeyondSixAreReadAndDropped)
{
    bytes_t b;
    b.plain_head().u8(8);
    for (int i = 0; i < 8; i++)
        b.str("test:s" + std::to_string(i)).str(i == 0 ? "base:stone" : "").f32((float)i);
    std::vector<uint8_t> bytes = b.u8(0).u8(0xee).data; // marker, then the next record
    item_state_t back = {};
    uint64_t position = 0;
    ASSERT_TRUE(decode(bytes, true, &back, &position));
    // One byte short of the end: all eight statuses and the marker are consumed, but the 0xee of
    // the next record is not touched.
    EXPECT_EQ(position, bytes.size() - 1);
    EXPECT_EQ(back.statuses.count, STATUS_LIST_MAX);
    const status_entry_t *s0 = status_list_find_const(&back.statuses, status_id_find("test:s0"));
    ASSERT_NE(s0, nullptr);
    EXPECT_EQ(s0->block, blocks_id_get("base:stone"));
}

TEST(ItemStateBytes, BoundCoversTheLargestState)
{
    item_state_t s = full_state();
    // Fills the list with the longest status names. Two places are already taken by the full
    // state, so the list is full before the loop ends and the later names do not raise the count.
    for (int i = 0; i < STATUS_LIST_MAX; i++) {
        std::string name = "test:" + std::string(57, 'a') + std::to_string(i);
        status_list_set(&s.statuses, {status(name.c_str()), blocks_id_get("base:water"), 1.0f});
    }
    ASSERT_EQ(s.statuses.count, STATUS_LIST_MAX);
    for (uint8_t stored : {0, 1}) {
        std::vector<uint8_t> out(item_state_bound(&s, stored));
        net_buffer_t buffer = net_buffer_writer(out.data(), out.size());
        item_state_write(&buffer, &s, stored);
        EXPECT_TRUE(net_buffer_ok(&buffer));
    }
    ASSERT_TRUE(item_state_payload_set(&s, std::string(63, 'p').c_str(), nullptr, 65535));
    EXPECT_EQ(item_state_bound(&s, 0), ITEM_STATE_BOUND_BASE);
    // The network bound takes no account of the payload. The stored bound adds the data length and
    // 70 more bytes, which have to cover a type of 63 characters with its prefix and the length
    // field: 2 + 63 + 4 = 69.
    EXPECT_EQ(item_state_bound(&s, 1), ITEM_STATE_BOUND_BASE + 70 + 65535);
    std::vector<uint8_t> bytes = encode(&s, 1);
    item_state_t back = {};
    ASSERT_TRUE(decode(bytes, true, &back));
    EXPECT_TRUE(states_equal(s, back));
    item_state_free(&s);
    item_state_free(&back);

    // A buffer one byte short fails the write instead of overrunning.
    std::vector<uint8_t> small(18);
    net_buffer_t buffer = net_buffer_writer(small.data(), small.size());
    item_state_write(&buffer, nullptr, 1);
    EXPECT_FALSE(net_buffer_ok(&buffer));
}

TEST(ItemStateBytes, RandomBytesNeverCrashAndAcceptedInputReencodesStably)
{
    // The seed is fixed, so each run goes through the same inputs and a failure can be repeated.
    std::mt19937 rng(20240611u);
    std::vector<std::vector<uint8_t>> seeds;
    {
        item_state_t s = full_state();
        item_state_payload_set(&s, "test:book", "abcdef", 6);
        // Three starting points for the damaged inputs: stored with a payload, the network form of
        // the same state, and the default.
        seeds.push_back(encode(&s, 1));
        seeds.push_back(encode(&s, 0));
        seeds.push_back(encode(nullptr, 1));
        item_state_free(&s);
    }
    uint32_t accepted = 0;
    for (int iteration = 0; iteration < 20000; iteration++) {
        std::vector<uint8_t> bytes;
        // Even iterations use wholly random bytes, odd ones damage a valid encoding. Random bytes
        // alone would seldom get past the first text length.
        if (iteration % 2 == 0) {
            bytes.resize(rng() % 96);
            for (uint8_t &byte : bytes)
                byte = (uint8_t)rng();
            if (bytes.size() > 12 && iteration % 4 == 0) // plausible short texts and counts
                bytes[11] = bytes[12] = 0;
        } else {
            bytes = seeds[rng() % seeds.size()];
            int flips = 1 + (int)(rng() % 4);
            // Flips up to four single bits; two flips may hit the same bit and cancel out.
            for (int f = 0; f < flips && !bytes.empty(); f++)
                bytes[rng() % bytes.size()] ^= (uint8_t)(1u << (rng() % 8));
            if (rng() % 3 == 0)
                bytes.resize(rng() % (bytes.size() + 1));
        }
        // Changes every two iterations, so random and damaged inputs both meet both readers: 0 and
        // 1 are read as stored, 2 and 3 as network.
        bool stored = (iteration / 2) % 2 == 0;
        item_state_t state = {};
        if (!decode(bytes, stored, &state)) {
            // A bad payload keeps the fields before it, never the payload.
            ASSERT_EQ(state.payload, nullptr);
            item_state_free(&state);
            continue;
        }
        accepted++;
        // The accepted input itself may not come back byte for byte, for example when unknown
        // content is dropped. Stability is therefore checked between the first and second
        // encoding.
        std::vector<uint8_t> first = encode(&state, 1);
        ASSERT_LE(first.size(), item_state_bound(&state, 1));
        item_state_t again = {};
        ASSERT_TRUE(decode(first, true, &again));
        ASSERT_EQ(encode(&again, 1), first);
        item_state_free(&state);
        item_state_free(&again);
    }
    // Guards against a reader that rejects nearly everything, which would let the loop pass
    // without testing the encoding.
    EXPECT_GT(accepted, 100u);
}

// ---------------------------------------------------------------------------
// JSON form

json_doc_t parse(const char *text)
{
    json_doc_t doc;
    EXPECT_TRUE(json_parse(&doc, text, strlen(text), nullptr, nullptr)) << text;
    return doc;
}

std::string write(const json_value_t &value)
{
    std::string out;
    EXPECT_TRUE(json_write(&value, 0, &out));
    return out;
}

TEST(ItemStateJson, ReadsCelsiusClampsAndRoundsToLayers)
{
    json_doc_t doc = parse(R"({"temperature": 20, "latent": -4, "paint": "#0f8", "content": "base:bucket",
                               "content_units": 100, "uses_left": 70000, "other": 1})");
    // Starts full so that the missing flags and statuses must be reset by the read.
    item_state_t s = full_state();
    item_state_from_json(&doc, &s);
    // JSON holds degrees Celsius and the state holds kelvin: 20 + 273.15 = 293.15.
    EXPECT_EQ(s.temperature, 293.15f);
    EXPECT_EQ(s.latent, 0.0f);
    EXPECT_EQ(s.paint, color12_parse("#0f8"));
    EXPECT_EQ(s.content, items_id_get("base:bucket"));
    // Units are rounded down to whole layers of 16: 100 becomes 6 * 16 = 96.
    EXPECT_EQ(s.content_units, 96);
    EXPECT_EQ(s.uses_left, 65535);
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(s.statuses.count, 0);

    // Temperatures below absolute zero become 0, which means unset. 70000 units are first limited
    // to 65535 and then rounded down to 4095 * 16 = 65520. A number written with a fraction, even
    // 12.0, does not count as an integer and gives 0, and unknown content drops its units.
    struct {
        const char *json;
        float temperature;
        uint16_t units, uses;
    } cases[] = {
        {R"({"temperature": -300})", 0.0f, 0, 0},
        {R"({"temperature": 26.85})", 300.0f, 0, 0},
        {R"({"temperature": "hot", "uses_left": -5})", 0.0f, 0, 0},
        {R"({"content": "base:bucket", "content_units": 70000})", 0.0f, 65520, 0},
        {R"({"content": "base:bucket", "content_units": 2.5})", 0.0f, 0, 0},
        {R"({"content": "base:no_such_item", "content_units": 32})", 0.0f, 0, 0},
        {R"({"uses_left": 12.0})", 0.0f, 0, 0},
    };
    for (const auto &c : cases) {
        json_doc_t d = parse(c.json);
        item_state_from_json(&d, &s);
        EXPECT_FLOAT_EQ(s.temperature, c.temperature) << c.json;
        EXPECT_EQ(s.content_units, c.units) << c.json;
        EXPECT_EQ(s.uses_left, c.uses) << c.json;
    }
    // JSON that is not an object, or null, resets the state to the default instead of leaving it
    // alone.
    json_doc_t array = parse("[1]");
    s = full_state();
    item_state_from_json(&array, &s);
    EXPECT_TRUE(item_state_is_default(&s));
    s = full_state();
    item_state_from_json(nullptr, &s);
    EXPECT_TRUE(item_state_is_default(&s));
}

TEST(ItemStateJson, PayloadHexDecoding)
{
    // Digits are read in pairs in either letter case, and a single digit left at the end is
    // ignored, so "00fFa" gives 00 ff. One invalid digit in a pair refuses the whole payload.
    // Empty data is valid, but a missing or empty type is not.
    struct {
        const char *json;
        bool made;
        std::vector<uint8_t> data;
    } cases[] = {
        {R"({"payload": {"type": "test:p", "data": "00fFa"}})", true, {0x00, 0xff}},
        {R"({"payload": {"type": "test:p", "data": "0g"}})", false, {}},
        {R"({"payload": {"type": "test:p", "data": "0a1"}})", true, {0x0a}},
        {R"({"payload": {"type": "test:p", "data": ""}})", true, {}},
        {R"({"payload": {"type": "", "data": "00"}})", false, {}},
        {R"({"payload": {"data": "00"}})", false, {}},
        {R"({"payload": {"type": "test:p", "data": 5}})", false, {}},
    };
    for (const auto &c : cases) {
        json_doc_t doc = parse(c.json);
        item_state_t s = {};
        item_state_from_json(&doc, &s);
        ASSERT_EQ(s.payload != nullptr, c.made) << c.json;
        if (s.payload) {
            EXPECT_STREQ(s.payload->type, "test:p");
            EXPECT_EQ(std::vector<uint8_t>(s.payload->data, s.payload->data + s.payload->length), c.data) << c.json;
        }
        item_state_free(&s);
    }
    // 131072 digits decode to 65536 bytes, one more than a payload may hold.
    std::string big = R"({"payload": {"type": "a:b", "data": ")" + std::string(131072, '0') + "\"}}";
    json_doc_t doc = parse(big.c_str());
    item_state_t s = {};
    item_state_from_json(&doc, &s);
    EXPECT_EQ(s.payload, nullptr);
}

TEST(ItemStateJson, StatusesByName)
{
    json_doc_t doc = parse(R"({"status": {"test:wet": {"value": 0.25, "ref": "base:water"},
                                          "test:cracked": {}, "test:burning": 3, "nocolon": {"value": 1},
                                          "test:odd": {"value": "x", "ref": "base:no_such_block"}}})");
    item_state_t s = {};
    item_state_from_json(&doc, &s);
    // `nocolon` is the one left out, since a status name needs a namespace. Entries with unusable
    // contents are kept: a plain number is not an object and gives value 0, and an unknown block
    // becomes 0.
    ASSERT_EQ(s.statuses.count, 4);
    const status_entry_t *wet = status_list_find_const(&s.statuses, status_id_find("test:wet"));
    ASSERT_NE(wet, nullptr);
    EXPECT_EQ(wet->value, 0.25f);
    EXPECT_EQ(wet->block, blocks_id_get("base:water"));
    const status_entry_t *burning = status_list_find_const(&s.statuses, status_id_find("test:burning"));
    ASSERT_NE(burning, nullptr);
    EXPECT_EQ(burning->value, 0.0f);
    const status_entry_t *odd = status_list_find_const(&s.statuses, status_id_find("test:odd"));
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->value, 0.0f);
    EXPECT_EQ(odd->block, 0);
}

TEST(ItemStateJson, DefaultStateAddsNothingAndStripsStaleKeys)
{
    json_doc_t doc = parse(R"({"item": "base:hammer", "temperature": 5, "count": 3, "payload": null,
                               "status": {}, "uses_left": 1})");
    item_state_t s = {};
    // A default state writes no keys, but it removes the state's keys that the object already had.
    // Keys of others, such as `item` and `count`, stay.
    item_state_to_json(&doc, &doc, &s);
    EXPECT_EQ(write(doc), R"({"item":"base:hammer","count":3})");
    json_doc_t again = parse(R"({"paint": "#fff", "keep": true})");
    item_state_to_json(&again, &again, nullptr);
    EXPECT_EQ(write(again), R"({"keep":true})");
    json_doc_t array = parse("[1]");
    // A value that is not an object is left as it is.
    item_state_to_json(&array, &array, &s);
    EXPECT_EQ(write(array), "[1]");
}

TEST(ItemStateJson, WritesKeysInOrderAndRoundTrips)
{
    item_state_t s = full_state();
    // The data starts with a zero byte, so the hex text must follow the given length and not stop
    // at a terminator.
    ASSERT_TRUE(item_state_payload_set(&s, "test:note", "\x00\xab\x10", 3));
    json_doc_t doc = parse(R"({"item": "base:bucket"})");
    item_state_to_json(&doc, &doc, &s);
    std::string text = write(doc);
    size_t at = 0;
    // Each search starts where the last key was found, so the test passes only if the keys appear
    // in this order.
    for (const char *key : {"\"item\"", "\"temperature\"", "\"latent\":12.5", "\"paint\":\"#a5f\"",
                            "\"content\":\"base:bucket\"", "\"content_units\":48", "\"uses_left\":7", "\"status\"",
                            "\"ref\":\"base:water\"", "\"payload\":{\"type\":\"test:note\",\"data\":\"00ab10\"}"}) {
        size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in " << text;
        at = found;
    }
    // Kelvin is kept as a float, so the conversion back to Celsius is only nearly exact.
    EXPECT_NEAR(doc["temperature"].GetDouble(), 26.85, 1e-4);
    item_state_t back = {};
    item_state_from_json(&doc, &back);
    s.flags = 0; // flags are not part of the JSON form
    EXPECT_TRUE(states_equal(s, back)) << text;
    item_state_free(&s);
    item_state_free(&back);
}

// ---------------------------------------------------------------------------
// Lua forms

class ItemStateLua : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh Lua state, so values left on the stack by a failed test cannot
        // reach the next one.
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    // Runs a chunk that leaves one value on the stack.
    void eval(const char *chunk)
    {
        ASSERT_EQ(luaL_loadstring(L, chunk), 0) << chunk;
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    }

    // Calls fn(L) with the chunk's value at index 1 and user as upvalue 1, in
    // protected mode; the error text when it raised.
    std::string protected_call(const char *chunk, lua_CFunction fn, void *user)
    {
        eval(chunk);
        lua_pushlightuserdata(L, user);
        lua_pushcclosure(L, fn, 1);
        // The chunk's value was pushed first, but `lua_pcall` expects the function below its
        // argument, so the two change places.
        lua_insert(L, -2);
        if (lua_pcall(L, 1, 0, 0) != 0) {
            // Copied before the pop, because Lua may collect the string once it has left the
            // stack.
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return error;
        }
        return "";
    }

    // Reads the item state of a table chunk in protected mode; the error text when it raised.
    std::string read_state(const char *chunk, item_state_t *out)
    {
        return protected_call(
            chunk,
            [](lua_State *L) -> int {
                item_state_lua_read(L, 1, (item_state_t *)lua_touserdata(L, lua_upvalueindex(1)));
                return 0;
            },
            out);
    }

    // The mask is written only if the read does not raise, so after an error the caller's old
    // value remains.
    std::string frozen(const char *chunk, uint32_t *mask)
    {
        return protected_call(
            chunk,
            [](lua_State *L) -> int {
                *(uint32_t *)lua_touserdata(L, lua_upvalueindex(1)) = status_frozen_lua_read(L, 1);
                return 0;
            },
            mask);
    }

    lua_State *L = nullptr;
};

TEST_F(ItemStateLua, PushThenReadRoundTrips)
{
    item_state_t s = full_state();
    s.flags = 0;
    // 40 / 16 = 2.5 layers. Lua is shown the fraction, although reading it back would raise an
    // error.
    s.content_units = 40; // two and a half layers
    lua_newtable(L);
    item_state_lua_push(L, &s);
    lua_getfield(L, -1, "content_layers");
    EXPECT_DOUBLE_EQ(lua_tonumber(L, -1), 2.5);
    lua_pop(L, 1);
    lua_getfield(L, -1, "temperature");
    EXPECT_NEAR(lua_tonumber(L, -1), 26.85, 1e-4);
    lua_pop(L, 1);
    lua_getfield(L, -1, "payload");
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    lua_getfield(L, -1, "status");
    lua_getfield(L, -1, "test:wet");
    lua_getfield(L, -1, "ref");
    EXPECT_STREQ(lua_tostring(L, -1), "base:water");
    // Removes the reference, the status and the status table, so the state's table is on top again
    // for the lines below.
    lua_pop(L, 3);

    // Half layers do not read back; whole layers do.
    lua_pushinteger(L, 3);
    lua_setfield(L, -2, "content_layers");
    item_state_t back = {};
    item_state_lua_read(L, -1, &back);
    // The 3 layers written above read back as 3 * 16 = 48 units.
    s.content_units = 48;
    EXPECT_TRUE(states_equal(s, back));
    lua_pop(L, 1);
}

TEST_F(ItemStateLua, PayloadShowsOnlyTypeAndSize)
{
    item_state_t s = {};
    // Only the flag is set, as after a network read. Lua then sees that a payload exists, but not
    // its type.
    s.flags = ITEM_STATE_FLAG_PAYLOAD;
    lua_newtable(L);
    item_state_lua_push(L, &s);
    lua_getfield(L, -1, "payload");
    ASSERT_TRUE(lua_istable(L, -1));
    lua_getfield(L, -1, "type");
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 3);

    ASSERT_TRUE(item_state_payload_set(&s, "test:book", "abc", 3));
    lua_newtable(L);
    item_state_lua_push(L, &s);
    lua_getfield(L, -1, "payload");
    lua_getfield(L, -1, "size");
    EXPECT_EQ(lua_tointeger(L, -1), 3);
    lua_getfield(L, -2, "type");
    EXPECT_STREQ(lua_tostring(L, -1), "test:book");
    // The payload is never read from Lua.
    item_state_t back = {};
    // Type, size and payload lie above the state's table, which puts it at -4.
    item_state_lua_read(L, -4, &back);
    EXPECT_EQ(back.payload, nullptr);
    lua_pop(L, 4);
    item_state_free(&s);
}

TEST_F(ItemStateLua, ReadingContentLayers)
{
    item_state_t s = {};
    // A fraction raises an error, and so does the text '2', although Lua itself would convert it
    // to a number.
    EXPECT_EQ(read_state("return {content = 'base:bucket', content_layers = 1.5}", &s),
              std::string("content_layers: a whole number of layers"));
    EXPECT_EQ(read_state("return {content = 'base:bucket', content_layers = '2'}", &s),
              std::string("content_layers: a whole number of layers"));
    // 4096 * 16 = 65536 does not fit in 16 bits, so the result is the largest whole number of
    // layers, 4095 * 16 = 65520.
    EXPECT_EQ(read_state("return {content = 'base:bucket', content_layers = 4096}", &s), "");
    EXPECT_EQ(s.content_units, 65520);
    EXPECT_EQ(read_state("return {content = 'base:bucket', content_layers = 2}", &s), "");
    EXPECT_EQ(s.content_units, 32);
    EXPECT_EQ(read_state("return {content = 'base:bucket'}", &s), "");
    EXPECT_EQ(s.content, items_id_get("base:bucket"));
    EXPECT_EQ(s.content_units, 0);
    // Unknown content: layers are not even looked at.
    EXPECT_EQ(read_state("return {content = 'base:nope', content_layers = 1.5}", &s), "");
    EXPECT_EQ(s.content, 0);
    // Unlike bad layers, these values raise nothing: a temperature below absolute zero, a negative
    // latent heat, a paint that is no text and half a use each leave their field unset.
    EXPECT_EQ(read_state("return {temperature = -400, latent = -1, paint = 5, uses_left = 0.5}", &s), "");
    EXPECT_TRUE(item_state_is_default(&s));
    EXPECT_EQ(read_state("return {temperature = 20, uses_left = 1e9, paint = '#fff'}", &s), "");
    EXPECT_EQ(s.temperature, 293.15f);
    EXPECT_EQ(s.uses_left, 65535);
    EXPECT_EQ(s.paint, color12_parse("#fff"));
    // Anything but a table gives the default and clears what the previous read left in the state.
    EXPECT_EQ(read_state("return 7", &s), "");
    EXPECT_TRUE(item_state_is_default(&s));
}

TEST_F(ItemStateLua, StatusListTable)
{
    // A plain number is the status's value here, while the JSON form reads it as 0. `true` and a
    // text add the status with value 0 and `false` leaves it out. The numeric key and the name
    // without a colon are skipped, so four entries remain.
    eval("return {['test:wet'] = {ref = 'base:water', value = 2}, ['test:burning'] = 4, ['test:cracked'] = true,"
         " ['test:gone'] = false, ['test:named'] = 'x', [1] = 5, nocolon = 1}");
    status_list_t list = {};
    status_list_lua_read(L, -1, &list);
    lua_pop(L, 1);
    EXPECT_EQ(list.count, 4);
    const status_entry_t *wet = status_list_find_const(&list, status_id_find("test:wet"));
    ASSERT_NE(wet, nullptr);
    EXPECT_EQ(wet->block, blocks_id_get("base:water"));
    EXPECT_EQ(wet->value, 2.0f);
    EXPECT_EQ(status_list_find_const(&list, status_id_find("test:burning"))->value, 4.0f);
    EXPECT_EQ(status_list_find_const(&list, status_id_find("test:cracked"))->value, 0.0f);
    EXPECT_EQ(status_list_find_const(&list, status_id_find("test:named"))->value, 0.0f);
    EXPECT_EQ(status_list_find_const(&list, status_id_find("test:gone")), nullptr);

    status_list_lua_push(L, nullptr);
    EXPECT_TRUE(lua_istable(L, -1));
    lua_pushnil(L);
    // `lua_next` pops the key and pushes nothing when the table is empty, so only the table is
    // left to pop.
    EXPECT_EQ(lua_next(L, -2), 0);
    lua_pop(L, 1);
}

TEST_F(ItemStateLua, FrozenMask)
{
    // The bits are gravity 1, heat 2, phase 4 and flow 8, so heat and flow give 2 + 8 = 10. The
    // list ends at its first nil, so flow behind it is not read. A lone number or `false` gives 0,
    // but a number inside a list raises an error.
    struct {
        const char *chunk;
        uint32_t mask;
        const char *error;
    } cases[] = {
        {"return {'heat', 'flow'}", 10, nullptr},
        {"return 'all'", 15, nullptr},
        {"return {'gravity', 'all'}", 15, nullptr},
        {"return 'phase'", 4, nullptr},
        {"return true", 15, nullptr},
        {"return false", 0, nullptr},
        {"return 3", 0, nullptr},
        {"return {'heat', nil, 'flow'}", 2, nullptr},
        {"return 'wind'", 0, "frozen: unknown dynamic 'wind' (gravity, heat, phase, flow or all)"},
        {"return {'heat', 'wind'}", 0, "frozen: unknown dynamic 'wind' (gravity, heat, phase, flow or all)"},
        {"return {'heat', 4}", 0, "frozen: a list of names, got a number"},
    };
    for (const auto &c : cases) {
        // No case expects 99, so a read that succeeds without writing the mask is noticed.
        uint32_t mask = 99;
        std::string error = frozen(c.chunk, &mask);
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.chunk;
        } else {
            EXPECT_EQ(error, "") << c.chunk;
            EXPECT_EQ(mask, c.mask) << c.chunk;
        }
    }
    // Turns the mask back into a list with the lowest bit first: 10 gives heat, then flow.
    status_frozen_lua_push(L, 10);
    ASSERT_EQ(lua_objlen(L, -1), 2u);
    lua_rawgeti(L, -1, 1);
    EXPECT_STREQ(lua_tostring(L, -1), "heat");
    lua_rawgeti(L, -2, 2);
    EXPECT_STREQ(lua_tostring(L, -1), "flow");
    lua_pop(L, 3);
}

} // namespace
