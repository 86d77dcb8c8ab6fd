// Registry set: start-up order, add, and the synchronisation message between a
// server's set and a client's, including messages a hostile peer might send.
#include "content/registries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/console.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

// Each test gets a freshly started set.
class Registries : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a null
    // set.
    void SetUp() override { ASSERT_NE(set = registries_init(), nullptr); }
    // TearDown also runs after a failed SetUp and then passes null, which registries_shutdown
    // accepts (see NothingWorksBeforeInit).
    void TearDown() override { registries_shutdown(set); }
    registries_t *set = nullptr;
};

void collect_name(registry_t *registry, void *user)
{
    ((std::vector<std::string> *)user)->push_back(registry_type_name(registry));
}

// Lists the type names in the order in which iterate visits them, so tests can check the order as
// well as the contents.
std::vector<std::string> type_names(registries_t *set)
{
    std::vector<std::string> names;
    set->iterate(collect_name, &names);
    return names;
}

// Writes a string as the sync message holds it: a 16-bit length, low byte first, then the
// characters without a terminator. "block" becomes 05 00 and five letters.
void put_str(std::vector<uint8_t> &bytes, const std::string &s)
{
    bytes.push_back((uint8_t)(s.size() & 0xFF));
    bytes.push_back((uint8_t)(s.size() >> 8));
    bytes.insert(bytes.end(), s.begin(), s.end());
}
void put_u16(std::vector<uint8_t> &bytes, uint16_t v)
{
    bytes.push_back((uint8_t)v);
    bytes.push_back((uint8_t)(v >> 8));
}
// Shifting out the low byte first gives the same bytes on every host: 300 becomes 2C 01 00 00.
void put_u32(std::vector<uint8_t> &bytes, uint32_t v)
{
    for (int i = 0; i < 4; i++) bytes.push_back((uint8_t)(v >> (8 * i)));
}

TEST_F(Registries, StartsTheTenKindsInOrder)
{
    std::vector<std::string> expected = {"block",  "block_entity", "shape", "item", "climate",
                                         "weather", "action",      "multiblock", "slot", "status"};
    EXPECT_EQ(type_names(set), expected);
    EXPECT_EQ(set->count(), 10u);
    // The second init does not need a shutdown of its own; TearDown still makes a single call.
    EXPECT_EQ(registries_init(), set) << "a second init returns the same table";
    EXPECT_EQ(registries_instance_get(), set);
    EXPECT_EQ(registry_capacity(set->get("shape")), 256u);
    EXPECT_EQ(registry_capacity(set->get("status")), 32768u);
    // The block registry comes with index 0 reserved for base:void, so this name gets 0 without
    // any further set-up.
    EXPECT_EQ(registry_register(set->get("block"), "base:void", nullptr), 0);
}

TEST_F(Registries, AddingAnExistingTypeReturnsItAndIgnoresTheCapacity)
{
    registry_t *block = set->get("block");
    // The requested capacity of 16 has no effect, because the type already exists with 65536
    // indices.
    EXPECT_EQ(set->add("block", 16, nullptr), block);
    EXPECT_EQ(registry_capacity(block), 65536u);
    registry_t *fluid = set->add("fluid", 100, nullptr);
    ASSERT_NE(fluid, nullptr);
    EXPECT_EQ(set->get("fluid"), fluid);
    // A type added later is visited after the ten built-in ones.
    EXPECT_EQ(type_names(set).back(), "fluid");
    EXPECT_EQ(set->get("nothing"), nullptr);
}

void collect_function(const console_function_view_t *view, void *user)
{
    ((std::vector<std::string> *)user)->push_back(view->full_name);
}

TEST(RegistriesLifecycle, InitPublishesTheRegistryConsoleFunctions)
{
    // The console is started before the set, which publishes its functions there, and is shut down
    // after it. This order is why the test does not use the fixture.
    ASSERT_NE(console_init(), nullptr);
    registries_t *set = registries_init();
    ASSERT_NE(set, nullptr);
    std::vector<std::string> names;
    console_iterate(collect_function, &names);
    EXPECT_NE(std::find(names.begin(), names.end(), "Registry.list"), names.end());
    registries_shutdown(set);
    console_shutdown();
}

TEST(RegistriesLifecycle, NothingWorksBeforeInit)
{
    // This holds only while each test shuts down the set it started, as there is one set per
    // process.
    EXPECT_EQ(registries_instance_get(), nullptr);
    registries_shutdown(nullptr);
}

// The server's set writes the message; after a restart the client's set, with
// its own local names, takes the server's indices over.
TEST(RegistriesSync, MessageRoundTripsBetweenTwoSets)
{
    // Two sets cannot be alive together, since a second init returns the first one. The server is
    // therefore shut down before the client starts, and only the message bytes and the remembered
    // indices pass between them.
    registries_t *server = registries_init();
    ASSERT_NE(server, nullptr);
    const char *blocks[] = {"base:void", "base:stone", "base:dirt", "mod:ore"};
    for (const char *name : blocks) registry_register(server->get("block"), name, nullptr);
    registry_register(server->get("item"), "base:stick", nullptr);
    registry_t *extra = server->add("fluid", 0, nullptr);
    registry_register(extra, "base:water", nullptr);
    // The indices are copied out now because the server's registries are gone by the time they are
    // compared.
    std::vector<int32_t> indices;
    for (const char *name : blocks) indices.push_back(registry_index_get(server->get("block"), name));
    int32_t stick = registry_index_get(server->get("item"), "base:stick");
    int32_t water = registry_index_get(extra, "base:water");

    std::vector<uint8_t> bytes(4096);
    net_buffer_t writer = net_buffer_writer(bytes.data(), bytes.size());
    ASSERT_TRUE(server->serialize(&writer));
    // The buffer is cut to what was written, so the reader sees the message alone and not the zero
    // bytes behind it.
    bytes.resize(writer.position);
    registries_shutdown(server);

    registries_t *client = registries_init();
    ASSERT_NE(client, nullptr);
    // One name the server does not know and one it does: the first must vanish, the second must
    // end up at the server's index.
    registry_register(client->get("block"), "base:client_only", nullptr);
    registry_register(client->get("block"), "base:dirt", nullptr);
    net_buffer_t reader = net_buffer_reader(bytes.data(), bytes.size());
    ASSERT_TRUE(client->deserialize(&reader));
    for (size_t i = 0; i < indices.size(); i++)
        EXPECT_EQ(registry_index_get(client->get("block"), blocks[i]), indices[i]) << blocks[i];
    EXPECT_EQ(registry_index_get(client->get("block"), "base:client_only"), -1);
    EXPECT_EQ(registry_index_get(client->get("item"), "base:stick"), stick);
    ASSERT_NE(client->get("fluid"), nullptr) << "a registry only the server has is created";
    EXPECT_EQ(registry_capacity(client->get("fluid")), 65536u);
    EXPECT_EQ(registry_index_get(client->get("fluid"), "base:water"), water);
    // The message carries names and indices but no definitions, so the name is known here while
    // its definition is null.
    EXPECT_EQ(registry_def_get(client->get("fluid"), "base:water"), nullptr);
    registries_shutdown(client);
}

TEST_F(Registries, TruncatedMessageStopsAtTheBrokenRegistry)
{
    // A local item that must disappear although the item list turns out to be broken.
    registry_register(set->get("item"), "base:local", nullptr);
    std::vector<uint8_t> bytes;
    // The message starts with a 16-bit count of registries. Each one follows as its type name, a
    // 32-bit record count, and records of a 32-bit index and a name.
    put_u16(bytes, 2);
    put_str(bytes, "block");
    put_u32(bytes, 1);
    put_u32(bytes, 7);
    put_str(bytes, "base:stone");
    put_str(bytes, "item");
    put_u32(bytes, 3); // three records announced, none follow
    net_buffer_t reader = net_buffer_reader(bytes.data(), bytes.size());
    EXPECT_FALSE(set->deserialize(&reader));
    EXPECT_EQ(registry_index_get(set->get("block"), "base:stone"), 7) << "registries read before stay rebuilt";
    // The local name was cleared before the missing records were noticed, and the failure does not
    // bring it back.
    EXPECT_EQ(registry_count(set->get("item")), 0u);

    // Every shorter prefix must fail too, wherever the cut falls: in a count, in a length or
    // inside a name.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        net_buffer_t partial = net_buffer_reader(bytes.data(), cut);
        EXPECT_FALSE(set->deserialize(&partial)) << cut;
    }
}

// A peer naming ever new registries gets a few created, then is refused, and
// repeating the message does not make the set grow.
TEST_F(Registries, UnknownRegistryNamesAreCapped)
{
    std::vector<uint8_t> bytes;
    // More names than REGISTRIES_SYNC_CREATED_MAX allows, so that the limit is hit within a single
    // message.
    const uint16_t names = 40;
    put_u16(bytes, names);
    for (uint16_t i = 0; i < names; i++) {
        put_str(bytes, "peer_kind_" + std::to_string(i));
        put_u32(bytes, 0);
    }
    // The limit applies to the set and not to one message. If it were counted afresh each time,
    // the set would grow with every round.
    for (int round = 0; round < 3; round++) {
        net_buffer_t reader = net_buffer_reader(bytes.data(), bytes.size());
        EXPECT_FALSE(set->deserialize(&reader));
        EXPECT_EQ(set->count(), 10u + REGISTRIES_SYNC_CREATED_MAX);
    }
    // Names count from 0, so peer_kind_16 is the seventeenth, and the sixteen before it were
    // created.
    EXPECT_NE(log_text().find("Registry sync names the unknown registry 'peer_kind_16'"), std::string::npos);

    // The limit concerns only the creation of registries. A message for one that already exists is
    // read as usual, even with the limit reached.
    std::vector<uint8_t> known;
    put_u16(known, 1);
    put_str(known, "peer_kind_3");
    put_u32(known, 1);
    put_u32(known, 2);
    put_str(known, "peer:thing");
    net_buffer_t reader = net_buffer_reader(known.data(), known.size());
    EXPECT_TRUE(set->deserialize(&reader)) << "registries it already made stay usable";
    EXPECT_EQ(registry_index_get(set->get("peer_kind_3"), "peer:thing"), 2);
}

TEST_F(Registries, OversizedIndexRefusesTheMessage)
{
    std::vector<uint8_t> bytes;
    put_u16(bytes, 1);
    put_str(bytes, "shape");
    put_u32(bytes, 1);
    put_u32(bytes, 300); // the shape registry has 256 indices
    put_str(bytes, "base:cube");
    net_buffer_t reader = net_buffer_reader(bytes.data(), bytes.size());
    EXPECT_FALSE(set->deserialize(&reader));
    // The refused index must not have made the table grow; the shape registry still has no slot in
    // use.
    EXPECT_EQ(registry_slot_count(set->get("shape")), 0u);
}

} // namespace
