// Block-entity types: registration and its refusals, the built-in types, faces
// and face modes, instance creation from configuration text, the window's JSON
// view (key order included) and apply, and the container configuration readers.
#include "content/block_entities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "content/container.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "tests/support/log_env.h"
#include "tests/support/registry_set_fixture.h"
#include "tests/support/test_support.h"

namespace {

::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

// What the test types saw.
struct probe_state_t {
    int creates = 0;
    // True when the last create call was handed no configuration.
    bool config_null = false;
    // Stays at -1 until a create call finds an integer "slots".
    int config_slots = -1;
    // This and the next flag are set by the tests to choose what the probe callbacks return.
    bool to_json_result = true;
    bool from_json_result = true;
    int from_json_calls = 0;
};
// Global because the callbacks are plain functions with no access to the fixture; SetUp puts it
// back to its defaults before each test.
probe_state_t g_probe;

// Records what it was given and returns eight zeroed bytes, a stand-alone instance whose only
// purpose is to be non-null. It has to be released through the type's destroy, which uses the
// matching mem_free_q.
void *_probe_create(const block_entity_type_t *, const json_value_t *config)
{
    g_probe.creates++;
    g_probe.config_null = config == nullptr;
    // Each condition guards the next: rapidjson asserts when a member is looked up on something
    // that isn't an object, or isn't there.
    if (config && config->IsObject() && config->HasMember("slots") && (*config)["slots"].IsInt())
        g_probe.config_slots = (*config)["slots"].GetInt();
    return mem_calloc_q(1, 8);
}
void _probe_destroy(const block_entity_type_t *, void *instance) { mem_free_q(instance); }
// Writes nothing, and the matching deserialize reads nothing, so the pair agrees on an empty
// record.
bool _probe_serialize(const block_entity_type_t *, void *, net_buffer_t *) { return true; }
void *_probe_deserialize(const block_entity_type_t *, net_buffer_t *) { return mem_calloc_q(1, 8); }
bool _probe_to_json(const block_entity_type_t *, void *, json_doc_t *document, json_value_t *root)
{
    // Added before the result is returned, so a refusal arrives with the root already partly
    // filled, and the view must still come out as null.
    root->AddMember("own", 1, document->GetAllocator());
    return g_probe.to_json_result;
}
bool _probe_from_json(const block_entity_type_t *, void *, const json_value_t *root, json_doc_t *)
{
    // Counted before the object check, so the counter tells whether the call was made at all,
    // whatever it returned.
    g_probe.from_json_calls++;
    return root->IsObject() && g_probe.from_json_result;
}
// Claims to have ever more slots, to show the view stops at 64.
bool _probe_slot_get(const block_entity_type_t *, void *, uint16_t slot, const char **item, uint32_t *count,
                     const item_state_t **state, const char **accepts)
{
    *item = nullptr;
    *count = 0;
    *state = nullptr;
    *accepts = slot == 1 ? intern_get("#t:ores") : slot == 2 ? "" : nullptr;
    // True for any slot number, so only the view's own limit can end the loop. Slot 1 gives a tag
    // and slot 2 an empty rule; the other slots give null.
    return true;
}

// A full set that registers without complaint: the five required callbacks plus from_json, with
// all others null. Tests take the copy and blank or add a single entry, so a refusal can be traced
// to that one change.
block_entity_ops_t probe_ops()
{
    block_entity_ops_t ops = {};
    ops.create = _probe_create;
    ops.destroy = _probe_destroy;
    ops.serialize = _probe_serialize;
    ops.deserialize = _probe_deserialize;
    ops.to_json = _probe_to_json;
    ops.from_json = _probe_from_json;
    return ops;
}

// Gives each test a newly built registry with the built-in types in it, so types registered by one
// test are gone in the next.
class BlockEntities : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_probe = probe_state_t();
        ASSERT_TRUE(block_entity_registry_init(registry_set_fixture()));
    }
    void TearDown() override
    {
        // Undone in reverse order of SetUp: the registry goes before the set it was built on. A
        // second shutdown only returns false, so a test may already have shut it down itself.
        block_entity_registry_shutdown();
        registry_set_fixture_clear();
    }

    // An unknown name gives index 0, and index 0 gives null, so the result is null rather than
    // some other type.
    const block_entity_type_t *type(const char *name) { return block_entity_type_by_id(block_entity_type_index(name)); }

    // The view text, or "<null>".
    std::string view(const block_entity_type_t *t, void *instance, const block_entity_multiblock_t *mb = nullptr,
                     uint16_t packed = 0)
    {
        // Preset to a nonzero value, so the check on failure proves that the length was set to 0
        // and not just left alone.
        size_t length = 99;
        char *text = block_entity_view_json_alloc(t, instance, mb, packed, &length);
        if (!text) {
            EXPECT_EQ(length, 0u);
            return "<null>";
        }
        std::string out(text);
        EXPECT_EQ(length, out.size());
        // The text belongs to the caller and is copied into the string before it is freed.
        mem_free(text);
        return out;
    }
};

// The faces object for a packed value of 0, where all six faces are auto.
const char *const kNoFaces = R"("faces":{"bottom":"auto","top":"auto","front":"auto","back":"auto","left":"auto","right":"auto"})";

TEST_F(BlockEntities, BuiltInTypesExistWithTheirOperations)
{
    const block_entity_type_t *container = type("base:container");
    const block_entity_type_t *member = type("base:member");
    const block_entity_type_t *multiblock = type("base:multiblock");
    ASSERT_NE(container, nullptr);
    ASSERT_NE(member, nullptr);
    ASSERT_NE(multiblock, nullptr);
    EXPECT_STREQ(container->name, "base:container");
    // 3 is the mode "off", so a container's faces stay shut until they are set.
    EXPECT_EQ(container->ops.faces_auto, 3);
    EXPECT_NE(container->ops.slot_put, nullptr);
    EXPECT_NE(container->ops.tooltip, nullptr);
    EXPECT_EQ(container->ops.tick, nullptr);
    EXPECT_EQ(container->ops.use, nullptr);
    EXPECT_EQ(container->ops.fluid_put, nullptr);
    // Neither type keeps any data: both accept a configuration with "slots" without using it, and
    // have no way to take edits or list slots.
    for (const block_entity_type_t *empty : {member, multiblock}) {
        EXPECT_EQ(empty->ops.faces_auto, 0);
        EXPECT_EQ(empty->ops.from_json, nullptr);
        EXPECT_EQ(empty->ops.slot_get, nullptr);
        void *instance = block_entity_instance_create(empty, "{\"slots\": 3}");
        ASSERT_NE(instance, nullptr);
        uint8_t bytes[4];
        net_buffer_t writer = net_buffer_writer(bytes, sizeof(bytes));
        EXPECT_TRUE(empty->ops.serialize(empty, instance, &writer));
        EXPECT_EQ(writer.position, 0u) << "the empty types write nothing";
        empty->ops.destroy(empty, instance);
        // A reader of zero length: since serialize wrote nothing, deserialize must build an
        // instance from no bytes at all.
        net_buffer_t reader = net_buffer_reader(bytes, 0);
        instance = empty->ops.deserialize(empty, &reader);
        ASSERT_NE(instance, nullptr);
        // Instances from create and from deserialize are owned by the caller in the same way, and
        // each needs its own destroy.
        empty->ops.destroy(empty, instance);
    }
    EXPECT_EQ(block_entity_registry_get() != nullptr, true);
}

TEST_F(BlockEntities, MissingRequiredCallbackIsRefused)
{
    const char *names[] = {"t:no_create", "t:no_destroy", "t:no_serialize", "t:no_deserialize", "t:no_to_json"};
    for (int i = 0; i < 5; i++) {
        // Starts from the full set each round, so exactly one callback is absent.
        block_entity_ops_t ops = probe_ops();
        switch (i) {
        case 0: ops.create = nullptr; break;
        case 1: ops.destroy = nullptr; break;
        case 2: ops.serialize = nullptr; break;
        case 3: ops.deserialize = nullptr; break;
        default: ops.to_json = nullptr; break;
        }
        EXPECT_EQ(block_entity_type_register(names[i], &ops, nullptr), 0) << names[i];
        EXPECT_NE(log_text().find(std::string("Type '") + names[i] + "' is missing a required callback"),
                  std::string::npos)
            << names[i];
        // The refusal comes before the name gets an index, so a later lookup finds nothing.
        EXPECT_EQ(block_entity_type_index(names[i]), 0) << "a refused type leaves nothing behind";
    }
    // from_json is optional; such a type registers but can't be edited through JSON.
    block_entity_ops_t ops = probe_ops();
    ops.from_json = nullptr;
    EXPECT_NE(block_entity_type_register("t:no_from_json", &ops, nullptr), 0);
}

TEST_F(BlockEntities, NothingRegistersWithoutNameOpsOrRegistry)
{
    block_entity_ops_t ops = probe_ops();
    EXPECT_EQ(block_entity_type_register(nullptr, &ops, nullptr), 0);
    EXPECT_EQ(block_entity_type_register("", &ops, nullptr), 0);
    EXPECT_EQ(block_entity_type_register("t:x", nullptr, nullptr), 0);

    // Looked up before the shutdown, so that a once valid index can be tried afterwards.
    uint16_t container = block_entity_type_index("base:container");
    // From here on the registry is gone: registering, unregistering and all lookups must fail
    // quietly with 0, null or false, even for a built-in type.
    EXPECT_TRUE(block_entity_registry_shutdown());
    EXPECT_FALSE(block_entity_registry_shutdown()) << "returns the previous ready flag";
    EXPECT_EQ(block_entity_registry_get(), nullptr);
    EXPECT_EQ(block_entity_type_register("t:late", &ops, nullptr), 0);
    EXPECT_EQ(block_entity_type_by_id(container), nullptr);
    EXPECT_EQ(block_entity_type_index("base:container"), 0);
    EXPECT_FALSE(block_entity_type_unregister("base:container"));
}

TEST_F(BlockEntities, ReRegisteringKeepsTheIndexAndReplacesTheRecord)
{
    block_entity_ops_t ops = probe_ops();
    // Only the addresses matter: they show which registration the record came from.
    int first_user = 1, second_user = 2;
    uint16_t first = block_entity_type_register("t:box", &ops, &first_user);
    ASSERT_NE(first, 0);
    EXPECT_EQ(block_entity_type_by_id(first)->user, &first_user);
    ops.faces_auto = 3;
    uint16_t second = block_entity_type_register("t:box", &ops, &second_user);
    EXPECT_EQ(second, first);
    // Fetched again after the second registration, so the checks look at the record now in place
    // and don't rely on an older pointer.
    const block_entity_type_t *record = block_entity_type_by_id(first);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->user, &second_user);
    EXPECT_EQ(record->ops.faces_auto, 3);
    EXPECT_STREQ(record->name, "t:box");
    // Pointers are compared here, not text: equal strings share one interned pointer.
    EXPECT_EQ(record->name, intern_get("t:box")) << "the name is interned";
    EXPECT_NE(log_text().find("Registered type 't:box' (#" + std::to_string(first) + ")"), std::string::npos);
}

TEST_F(BlockEntities, LookupsOfNothingGiveNothing)
{
    // Index 0 is reserved for "no type", which lets the index functions use it as their failure
    // value.
    EXPECT_EQ(block_entity_type_by_id(0), nullptr);
    EXPECT_EQ(block_entity_type_index("t:unknown"), 0);
    EXPECT_EQ(block_entity_type_index(nullptr), 0);
    block_entity_ops_t ops = probe_ops();
    uint16_t id = block_entity_type_register("t:gone", &ops, nullptr);
    ASSERT_NE(id, 0);
    // Unregistering works once; after that neither the name nor the old index finds a type.
    EXPECT_TRUE(block_entity_type_unregister("t:gone"));
    EXPECT_FALSE(block_entity_type_unregister("t:gone"));
    EXPECT_EQ(block_entity_type_by_id(id), nullptr);
    EXPECT_EQ(block_entity_type_index("t:gone"), 0);
    // The index stays tied to the name, so an index held from before means the same type again
    // once it returns.
    EXPECT_EQ(block_entity_type_register("t:gone", &ops, nullptr), id) << "a returning name keeps its index";
}

TEST_F(BlockEntities, FaceAndModeNames)
{
    // The position in the array is the face's number, and the same holds for the modes below. Both
    // orders matter, because the packed face modes are built from these numbers.
    const char *faces[] = {"bottom", "top", "front", "back", "left", "right"};
    for (uint8_t f = 0; f < 6; f++) {
        EXPECT_STREQ(block_entity_face_name(f), faces[f]);
        EXPECT_EQ(block_entity_face_parse(faces[f]), f);
    }
    // A number past the last face gives an empty string and not null, while parsing an unknown
    // name gives -1.
    EXPECT_STREQ(block_entity_face_name(6), "");
    EXPECT_EQ(block_entity_face_parse("Top"), -1) << "case matters";
    EXPECT_EQ(block_entity_face_parse(nullptr), -1);
    EXPECT_EQ(block_entity_face_parse(""), -1);
    const char *modes[] = {"auto", "in", "out", "off"};
    for (uint8_t m = 0; m < 4; m++) {
        EXPECT_STREQ(block_entity_face_mode_name(m), modes[m]);
        // For example 6 is 110 in binary, its low two bits are 2, and the name is "out".
        EXPECT_STREQ(block_entity_face_mode_name((uint8_t)(m + 4)), modes[m]) << "only the low two bits count";
        EXPECT_EQ(block_entity_face_mode_parse(modes[m]), m);
    }
    EXPECT_EQ(block_entity_face_mode_parse("OFF"), -1);
    EXPECT_EQ(block_entity_face_mode_parse(nullptr), -1);
}

TEST_F(BlockEntities, EffectiveFaceModeResolvesAuto)
{
    const block_entity_type_t *container = type("base:container"); // faces_auto 3
    const block_entity_type_t *member = type("base:member");       // faces_auto 0
    for (uint8_t f = 0; f < 6; f++) {
        // Packed 0 means auto everywhere, so the type's faces_auto decides: 3 gives off. Where
        // that is itself 0, or there is no type, the result is 1, "in", so auto is never returned.
        EXPECT_EQ(block_entity_face_effective(container, 0, f), 3) << (int)f;
        EXPECT_EQ(block_entity_face_effective(member, 0, f), 1) << (int)f;
        EXPECT_EQ(block_entity_face_effective(nullptr, 0, f), 1) << (int)f;
    }
    // Face f occupies bits 2f and 2f + 1. 0x0800 is bit 11, the upper bit of face 5, so "right"
    // has mode 2, "out", while face 4 next to it is still auto.
    EXPECT_EQ(block_entity_face_effective(container, 0x0800, 5), 2);
    EXPECT_EQ(block_entity_face_effective(container, 0x0800, 4), 3);
    // Each face its own mode: bottom in, top out, front off, the rest auto.
    uint16_t packed = 1 | (2 << 2) | (3 << 4);
    // The packed value is 1 + 8 + 48 = 57. Taken two bits at a time from the bottom it reads 1, 2,
    // 3, 0, and the 0 resolves to "in" for this type.
    EXPECT_EQ(block_entity_face_effective(member, packed, 0), 1);
    EXPECT_EQ(block_entity_face_effective(member, packed, 1), 2);
    EXPECT_EQ(block_entity_face_effective(member, packed, 2), 3);
    EXPECT_EQ(block_entity_face_effective(member, packed, 3), 1);
}

TEST_F(BlockEntities, WorldAndLocalFacesAreInverseInEveryOrientation)
{
    // Orientation 0 turns nothing, so both directions return the face unchanged.
    for (uint8_t f = 0; f < 6; f++) {
        EXPECT_EQ(block_entity_face_world(0, f), f);
        EXPECT_EQ(block_entity_face_local(0, f), f);
    }
    // A face number past 5 gives face 0 in any orientation, so the result can still be used as an
    // index.
    EXPECT_EQ(block_entity_face_world(0, 6), 0);
    EXPECT_EQ(block_entity_face_world(5, 200), 0);
    std::set<std::string> distinct;
    // A cube has 24 rotations: six choices for where one face points, times four turns about that
    // axis.
    for (uint8_t orientation = 0; orientation < 24; orientation++) {
        std::string mapping;
        std::set<uint8_t> seen;
        for (uint8_t local = 0; local < 6; local++) {
            uint8_t world = block_entity_face_world(orientation, local);
            EXPECT_LT(world, 6);
            seen.insert(world);
            // The six world faces in local order form a key for this orientation. Face 0 is a zero
            // byte, which std::string stores like any other.
            mapping.push_back((char)world);
            // Going to the world face and back must give the starting face.
            EXPECT_EQ(block_entity_face_local(orientation, world), local) << "orientation " << (int)orientation;
        }
        EXPECT_EQ(seen.size(), 6u) << "orientation " << (int)orientation << " maps faces one to one";
        distinct.insert(mapping);
    }
    EXPECT_EQ(distinct.size(), 24u) << "every orientation turns the faces differently";
}

TEST_F(BlockEntities, InstanceCreationFromConfigurationText)
{
    block_entity_ops_t ops = probe_ops();
    const block_entity_type_t *probe = block_entity_type_by_id(block_entity_type_register("t:probe", &ops, nullptr));
    ASSERT_NE(probe, nullptr);

    // Empty text and null both reach create as a null configuration, not as an empty object.
    void *instance = block_entity_instance_create(probe, "");
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(g_probe.config_null) << "empty text means no configuration";
    probe->ops.destroy(probe, instance);

    instance = block_entity_instance_create(probe, nullptr);
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(g_probe.config_null);
    probe->ops.destroy(probe, instance);

    instance = block_entity_instance_create(probe, R"({"type": "t:probe", "slots": 5})");
    ASSERT_NE(instance, nullptr);
    EXPECT_FALSE(g_probe.config_null);
    EXPECT_EQ(g_probe.config_slots, 5);
    probe->ops.destroy(probe, instance);

    int creates = g_probe.creates;
    // An array, a trailing comma, an unclosed object and a bare string. The first and last are
    // valid JSON, so the check is for an object and not just for text that parses.
    for (const char *bad : {"[1, 2]", "{\"slots\": 5,}", "{", "\"text\""}) {
        EXPECT_EQ(block_entity_instance_create(probe, bad), nullptr) << bad;
    }
    EXPECT_EQ(g_probe.creates, creates) << "create is not called for malformed configuration";
    EXPECT_NE(log_text().find("Type 't:probe': malformed block_entity config JSON"), std::string::npos);
    // A null type gives null even with a valid configuration.
    EXPECT_EQ(block_entity_instance_create(nullptr, "{}"), nullptr);

    const block_entity_type_t *container = type("base:container");
    instance = block_entity_instance_create(container, R"({"type": "base:container", "slots": 3})");
    ASSERT_NE(instance, nullptr);
    // A container's instance is a container_t itself, which is what allows this cast.
    EXPECT_EQ(((container_t *)instance)->count, 3);
    container->ops.destroy(container, instance);
}

TEST_F(BlockEntities, ContainerViewHasKeysInOrder)
{
    const block_entity_type_t *container = type("base:container");
    void *instance = block_entity_instance_create(container, R"({"slots": 2, "accepts": ["*", "t:coal"]})");
    ASSERT_NE(instance, nullptr);
    // The text is compared as a whole, so the order of the keys counts as much as their values.
    EXPECT_EQ(view(container, instance),
              std::string(R"({"type":"base:container",)") + kNoFaces +
                  R"(,"faces_auto":"off","slot_accepts":["*","t:coal"],"slots":[null,null]})");

    // Pattern, rotation, then x, y and z of the master: 1 << 20 appears as 1048576. 0x0800 puts
    // "out" on the right face alone, and faces_auto still shows the type's own default.
    block_entity_multiblock_t formed = {intern_get("t:multiblocks/furnace"), 3, -5, 64, 1 << 20};
    EXPECT_EQ(view(container, instance, &formed, 0x0800),
              std::string(R"({"type":"base:container","multiblock":{"pattern":"t:multiblocks/furnace","rotation":3,)") +
                  R"("master":{"x":-5,"y":64,"z":1048576},"is_master":true},)" +
                  R"("faces":{"bottom":"auto","top":"auto","front":"auto","back":"auto","left":"auto","right":"out"},)" +
                  R"("faces_auto":"off","slot_accepts":["*","t:coal"],"slots":[null,null]})");
    // Without a pattern the block belongs to no multiblock, and the key is left out altogether
    // instead of being written as null.
    block_entity_multiblock_t none = {nullptr, 0, 0, 0, 0};
    EXPECT_EQ(view(container, instance, &none).find("multiblock"), std::string::npos);
    container->ops.destroy(container, instance);
}

TEST_F(BlockEntities, MemberViewIsNotMaster)
{
    block_entity_multiblock_t formed = {intern_get("t:multiblocks/tank"), 1, 1, 2, 3};
    for (const char *name : {"base:member", "base:multiblock"}) {
        const block_entity_type_t *t = type(name);
        void *instance = block_entity_instance_create(t, nullptr);
        std::string text = view(t, instance, &formed);
        // Only base:member is shown as a non-master; base:multiblock and the container above both
        // report true for the same kind of input.
        bool member = strcmp(name, "base:member") == 0;
        EXPECT_NE(text.find(member ? "\"is_master\":false" : "\"is_master\":true"), std::string::npos) << text;
        EXPECT_EQ(text.find("slot_accepts"), std::string::npos) << "no slot_get, no slot_accepts";
        // Both types have faces_auto 0, which is shown as its resolved mode "in" and not as
        // "auto".
        EXPECT_NE(text.find("\"faces_auto\":\"in\""), std::string::npos) << text;
        t->ops.destroy(t, instance);
    }
}

TEST_F(BlockEntities, ViewStopsAt64SlotsAndFailsWithToJson)
{
    block_entity_ops_t ops = probe_ops();
    // Offering slot_get is what makes the view write slot_accepts.
    ops.slot_get = _probe_slot_get;
    const block_entity_type_t *probe = block_entity_type_by_id(block_entity_type_register("t:many", &ops, nullptr));
    void *instance = block_entity_instance_create(probe, nullptr);
    std::string text = view(probe, instance);
    // Parsed back, because here single entries matter and not the order of the keys.
    json_doc_t doc;
    ASSERT_TRUE(json_parse(&doc, text.data(), text.size(), nullptr, nullptr)) << text;
    ASSERT_TRUE(doc["slot_accepts"].IsArray());
    EXPECT_EQ(doc["slot_accepts"].Size(), 64u);
    // A null rule is written as "*", like the empty one in slot 2, so a reader of the view always
    // gets a string.
    EXPECT_STREQ(doc["slot_accepts"][0].GetString(), "*");
    EXPECT_STREQ(doc["slot_accepts"][1].GetString(), "#t:ores");
    EXPECT_STREQ(doc["slot_accepts"][2].GetString(), "*") << "an empty rule shows as any item";
    EXPECT_EQ(doc["own"].GetInt(), 1) << "the type's own keys follow";

    // When the type's to_json fails, the whole view is dropped; view() also checks that the length
    // is then 0. A null type or instance ends the same way.
    g_probe.to_json_result = false;
    EXPECT_EQ(view(probe, instance), "<null>");
    EXPECT_EQ(view(nullptr, instance), "<null>");
    EXPECT_EQ(view(probe, nullptr), "<null>");
    probe->ops.destroy(probe, instance);
}

TEST_F(BlockEntities, ApplyJsonHandsObjectsToFromJson)
{
    block_entity_ops_t ops = probe_ops();
    const block_entity_type_t *probe = block_entity_type_by_id(block_entity_type_register("t:apply", &ops, nullptr));
    void *instance = block_entity_instance_create(probe, nullptr);
    // The calls column separates the two kinds of failure: text that doesn't parse, or isn't an
    // object, never reaches from_json, while an object does and its verdict is passed on.
    struct {
        const char *text;
        bool from_json_result;
        bool expected;
        int calls;
    } cases[] = {
        {"{\"a\": 1}", true, true, 1},
        {"{\"a\": 1}", false, false, 1},
        {"[1]", true, false, 0},
        {"{\"a\": }", true, false, 0},
        {"", true, false, 0},
    };
    for (const auto &c : cases) {
        // Reset for each case, as the callback only adds to it.
        g_probe.from_json_calls = 0;
        g_probe.from_json_result = c.from_json_result;
        EXPECT_EQ(block_entity_apply_json(probe, instance, c.text, strlen(c.text)), c.expected) << c.text;
        EXPECT_EQ(g_probe.from_json_calls, c.calls) << c.text;
    }
    // Null text, a null instance and a type without from_json all return false.
    EXPECT_FALSE(block_entity_apply_json(probe, instance, nullptr, 0));
    EXPECT_FALSE(block_entity_apply_json(probe, nullptr, "{}", 2));
    const block_entity_type_t *member = type("base:member");
    void *empty = block_entity_instance_create(member, nullptr);
    EXPECT_FALSE(block_entity_apply_json(member, empty, "{}", 2)) << "no from_json";
    member->ops.destroy(member, empty);
    probe->ops.destroy(probe, instance);
}

TEST(BlockEntityConfig, ContainerSlotCount)
{
    // Whole numbers are held between 1 and 64, so 0 gives 1 and 100 gives 64. A negative number, a
    // fraction, text, or a configuration that can't be read gives the default of 27 and isn't
    // clamped: -3 becomes 27, not 1.
    struct {
        const char *config;
        uint16_t slots;
    } cases[] = {
        {nullptr, 27},          {"", 27},           {"{", 27},          {"[5]", 27},       {"{}", 27},
        {"{\"slots\": 0}", 1},  {"{\"slots\": 9}", 9}, {"{\"slots\": 64}", 64}, {"{\"slots\": 65}", 64},
        {"{\"slots\": 100}", 64}, {"{\"slots\": -3}", 27}, {"{\"slots\": 2.5}", 27}, {"{\"slots\": \"9\"}", 27},
    };
    for (const auto &c : cases)
        EXPECT_EQ(block_entity_container_slot_count(c.config), c.slots) << (c.config ? c.config : "(null)");
}

TEST(BlockEntityConfig, ContainerAccepts)
{
    // A single string applies to all slots. The result can be compared by pointer because the rule
    // is returned interned.
    const char *one = R"({"accepts": "#t:fuel"})";
    for (uint16_t slot : {0, 5, 63})
        EXPECT_EQ(block_entity_container_accepts(one, slot), intern_get("#t:fuel"));
    // "*" comes back as null, so callers have one value that means there is no rule.
    for (uint16_t slot : {0, 1})
        EXPECT_EQ(block_entity_container_accepts(R"({"accepts": "*"})", slot), nullptr);
    // An array is matched by position. Entries that aren't text, are empty or are "*" give null
    // but still take up their place, so "t:ore" stays at slot 4. Slots past the end have no rule
    // either.
    const char *array = R"({"accepts": ["t:coal", 7, "", "*", "t:ore"]})";
    EXPECT_EQ(block_entity_container_accepts(array, 0), intern_get("t:coal"));
    EXPECT_EQ(block_entity_container_accepts(array, 1), nullptr);
    EXPECT_EQ(block_entity_container_accepts(array, 2), nullptr);
    EXPECT_EQ(block_entity_container_accepts(array, 3), nullptr);
    EXPECT_EQ(block_entity_container_accepts(array, 4), intern_get("t:ore"));
    EXPECT_EQ(block_entity_container_accepts(array, 5), nullptr);
    EXPECT_EQ(block_entity_container_accepts(R"({"accepts": ["t:coal"]})", 1), nullptr);
    // A configuration that can't be read gives null as well, the same answer as having no rule.
    for (const char *none : {"", "{", "[\"t:coal\"]", "{\"accepts\": 4}", "{}"})
        EXPECT_EQ(block_entity_container_accepts(none, 0), nullptr) << none;
    EXPECT_EQ(block_entity_container_accepts(nullptr, 0), nullptr);
}

} // namespace
