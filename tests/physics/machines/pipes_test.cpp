/*
 * Checks how pipe blocks link into networks, how matter passes between a network and its member
 * pipes, and what spills when pipes join, break or go missing. A solved network holds the
 * contents; saving hands them out to the members' payloads, and a rebuilt network gathers them
 * from there. Many tests therefore place blocks, solve, fill a network, force such a hand-over and
 * then add up networks and spills to see that nothing was lost. Spills wait in a queue that
 * reading empties, so a test collects them once and passes the result on. The rest covers content
 * rules, ports, setters, readings and the saved bytes.
 */
#include "physics/machines/pipes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "engine/orient.h"
#include "tests/support/block_set_fixture.h"
#include "tests/support/log_env.h"

namespace {

// GoogleTest owns and deletes the environment; the cast restores the type, which the registration
// call returns as its base class.
log_env_t *const g_env = (log_env_t *)testing::AddGlobalTestEnvironment(new log_env_t);

// A JSON array spliced into the block definitions below.
const char *const kAllPorts = "[\"bottom\", \"top\", \"front\", \"back\", \"left\", \"right\"]";

class Pipes : public testing::Test {
protected:
    static block_set_t *blocks;
    pipes_store_t *store = nullptr;

    static void SetUpTestSuite()
    {
        blocks = new block_set_t();
        blocks->add("pipe", std::string("{\"pipe\": {\"ports\": ") + kAllPorts + "}}");
        blocks->add("pipe_x", "{\"pipe\": {\"ports\": [\"left\", \"right\"]}}");
        blocks->add("pipe_up", "{\"pipe\": {\"ports\": [\"top\"]}}");
        blocks->add("tank", std::string("{\"pipe\": {\"ports\": ") + kAllPorts + ", \"volume\": 4}}");
        blocks->add("valve", std::string("{\"pipe\": {\"ports\": ") + kAllPorts + ", \"valve\": true}}");
        blocks->add("pump", "{\"pipe\": {\"ports\": [\"left\", \"right\"], \"drive\": true}}");
        blocks->add("steel", std::string("{\"pipe\": {\"ports\": ") + kAllPorts +
                                 "}, \"properties\": {\"strength\": 400}}");
        blocks->add("water", "{\"properties\": {\"density\": 1000, \"heat_capacity\": 4000}}");
        blocks->add("oil", "{\"properties\": {\"density\": 800, \"heat_capacity\": 2000}}");
        // Five gases, one more than contents can hold, so that the refusal of a fifth can be
        // tested.
        for (const char *gas : {"g1", "g2", "g3", "g4", "g5"})
            blocks->add(gas, "{\"properties\": {\"density\": 1, \"boiling_point\": 100}}");
        // Has no pipe entry, so writing it over a pipe takes the pipe out of the store; remove()
        // relies on this.
        blocks->add("stone", "{}");
        blocks->start();
    }
    static void TearDownTestSuite()
    {
        delete blocks;
        blocks = nullptr;
    }
    void SetUp() override
    {
        store = pipes_store_create();
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override { pipes_store_destroy(store); }

    static uint16_t id(const char *name) { return blocks->id(name); }
    // The cell word carries the block id in its low bits and the orientation from bit 24 up, so
    // orientation 4 adds 4 x 2^24 to the id.
    void put(int32_t x, int32_t y, int32_t z, const char *name, uint8_t orientation = 0)
    {
        ASSERT_TRUE(pipes_cell_update(store, x, y, z, (uint64_t)id(name) | ((uint64_t)orientation << 24))) << name;
    }
    void remove(int32_t x, int32_t y, int32_t z) { ASSERT_TRUE(pipes_cell_update(store, x, y, z, id("stone"))); }
    // Solves first, so a lookup after a block or valve change sees the new networks. Two calls
    // with no change between them can be compared by pointer to ask whether two cells share a
    // network.
    pipes_network_t *net(int32_t x, int32_t y, int32_t z)
    {
        pipes_solve(store);
        return pipes_net_at(store, x, y, z);
    }
    // Fills a network with layers of a liquid and whole units of gases.
    void fill(int32_t x, int32_t y, int32_t z, const char *liquid, uint32_t layers,
              std::vector<std::pair<const char *, uint32_t>> gases = {}, float temperature = 300.0f)
    {
        // The matter goes into the network and not into a pipe, and pipes_content_add is given no
        // volume, so a fill may exceed what the pipes hold.
        pipes_network_t *n = net(x, y, z);
        ASSERT_NE(n, nullptr);
        for (uint32_t i = 0; i < layers; i++)
            ASSERT_TRUE(pipes_content_add(&n->contents, id(liquid), false, temperature));
        for (auto &[gas, units] : gases)
            for (uint32_t i = 0; i < units; i++)
                ASSERT_TRUE(pipes_content_add(&n->contents, id(gas), true, temperature));
    }
    // Reads the pipe's own payload, which is separate from the network's contents: a fill does not
    // show here until the contents are handed out. Null where no pipe stands.
    const pipes_member_t *member(int32_t x, int32_t y, int32_t z)
    {
        member_view_t view;
        if (!member_net_find(pipes_store_net(store), x, y, z, &view))
            return nullptr;
        return (const pipes_member_t *)view.payload;
    }
    // Hands the networks' contents to the pipes, as a save does.
    void scatter()
    {
        // Serialising is used for its side effect, the hand-out to the members, and the bytes are
        // dropped.
        std::vector<uint8_t> bytes(pipes_serialized_bound(store));
        net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
        ASSERT_TRUE(pipes_serialize(store, &w, 21));
    }
    // Empties the queue as it reads, so a second call returns nothing until something new spills.
    std::vector<pipes_spill_t> spills()
    {
        std::vector<pipes_spill_t> out;
        pipes_spills_take(
            store,
            [](void *user, int32_t x, int32_t y, int32_t z, const pipes_contents_t *c) {
                ((std::vector<pipes_spill_t> *)user)->push_back({x, y, z, *c});
            },
            &out);
        return out;
    }
    static uint32_t gas_of(const pipes_contents_t &c, uint16_t gas)
    {
        for (uint8_t i = 0; i < c.gas_count; i++)
            if (c.gases[i].gas == gas)
                return c.gases[i].amount;
        return 0;
    }
    // Layers of one liquid and sixteenths of one gas over every network and spill.
    struct totals_t {
        uint32_t layers = 0, gas = 0;
    };
    // Takes the spills as an argument because reading the queue empties it. Payloads are left out:
    // after a hand-out they repeat what the network holds, and adding them would count matter
    // twice.
    totals_t totals(const std::vector<pipes_spill_t> &spilled, const char *liquid, const char *gas)
    {
        totals_t t;
        uint32_t count = 0;
        pipes_network_t *networks = pipes_networks(store, &count);
        for (uint32_t i = 0; i < count; i++) {
            if (networks[i].contents.liquid == id(liquid))
                t.layers += networks[i].contents.layers;
            t.gas += gas_of(networks[i].contents, id(gas));
        }
        for (const pipes_spill_t &s : spilled) {
            if (s.contents.liquid == id(liquid))
                t.layers += s.contents.layers;
            t.gas += gas_of(s.contents, id(gas));
        }
        return t;
    }
};

block_set_t *Pipes::blocks = nullptr;

// The adds leave five gas units, 5 x 16 = 80 sixteenths, of which g2 has 32. The takes then empty
// the slots one by one; g2 needs two takes, so it is listed twice.
TEST_F(Pipes, ContentRules)
{
    pipes_contents_t c{};
    EXPECT_TRUE(pipes_content_add(&c, id("water"), false, 300.0f));
    EXPECT_FALSE(pipes_content_add(&c, id("oil"), false, 300.0f)) << "another liquid with a layer is refused";
    for (const char *gas : {"g1", "g2", "g3", "g4"})
        EXPECT_TRUE(pipes_content_add(&c, id(gas), true, 300.0f)) << gas;
    EXPECT_FALSE(pipes_content_add(&c, id("g5"), true, 300.0f)) << "a fifth gas is refused";
    EXPECT_TRUE(pipes_content_add(&c, id("g2"), true, 300.0f)) << "more of a gas it holds";
    EXPECT_EQ(gas_of(c, id("g2")), 32u);
    EXPECT_EQ(pipes_gas_total(&c), 80u);

    EXPECT_FALSE(pipes_content_take(&c, id("oil"), false));
    EXPECT_TRUE(pipes_content_take(&c, id("water"), false));
    EXPECT_EQ(c.liquid, 0) << "the last layer clears the liquid";
    EXPECT_TRUE(pipes_content_add(&c, id("oil"), false, 300.0f)) << "an empty liquid slot takes any liquid";
    EXPECT_TRUE(pipes_content_take(&c, id("g1"), true));
    EXPECT_EQ(c.gas_count, 3) << "an emptied slot is removed";
    EXPECT_EQ(c.gases[0].gas, id("g2")) << "later slots move down";
    EXPECT_FALSE(pipes_content_take(&c, id("g1"), true));
    for (const char *gas : {"g2", "g2", "g3", "g4"})
        EXPECT_TRUE(pipes_content_take(&c, id(gas), true));
    EXPECT_TRUE(pipes_content_take(&c, id("oil"), false));
    // memcmp covers the unused slots too, so an old id or amount left behind in a vacated slot
    // would show.
    pipes_contents_t zero{};
    EXPECT_EQ(memcmp(&c, &zero, sizeof c), 0) << "emptied contents are cleared, temperature too";

    pipes_contents_t partial{};
    partial.gas_count = 1;
    // A whole unit is 16 sixteenths, so 15 is the largest amount that still has to be refused.
    partial.gases[0] = {id("g1"), 15};
    EXPECT_FALSE(pipes_content_take(&partial, id("g1"), true)) << "less than a whole unit cannot be taken";
}

// Two layers of equal capacity mix to the plain average, 350 from 300 and 400. Per layer water
// comes to 250000 J/K and oil to 100000, so in a mix the same mass of room would not count alike.
// Block id 0 has no capacity.
TEST_F(Pipes, TemperaturesMixByHeatCapacity)
{
    pipes_contents_t c{};
    ASSERT_TRUE(pipes_content_add(&c, id("water"), false, 300.0f));
    EXPECT_FLOAT_EQ(c.temperature, 300.0f);
    ASSERT_TRUE(pipes_content_add(&c, id("water"), false, 400.0f));
    EXPECT_FLOAT_EQ(c.temperature, 350.0f);
    // One oil layer holds 800 x 2000 against 1000 x 4000 per water layer.
    float water = pipes_unit_capacity(id("water")), oil = pipes_unit_capacity(id("oil"));
    EXPECT_FLOAT_EQ(water, 16.0f / 256.0f * 4000.0f * 1000.0f);
    EXPECT_FLOAT_EQ(oil, 16.0f / 256.0f * 2000.0f * 800.0f);
    EXPECT_FLOAT_EQ(pipes_content_capacity(&c), 2 * water);
    EXPECT_FLOAT_EQ(pipes_unit_capacity(0), 0.0f);
}

// Two layers fill the two pipes at y = 10, so the surface stands at their upper face, 10 + 1 = 11.
// The hand-out has to agree with that level: one layer in each lower pipe and none in the pipe
// above.
TEST_F(Pipes, ScatterFillsFromTheLowestLevel)
{
    put(0, 10, 0, "pipe");
    put(1, 10, 0, "pipe");
    put(0, 11, 0, "pipe");
    fill(0, 10, 0, "water", 2);
    pipes_reading_t reading;
    ASSERT_TRUE(pipes_read(store, nullptr, 0, 11, 0, &reading));
    EXPECT_FLOAT_EQ(reading.surface, 11.0f);
    EXPECT_EQ(reading.members, 3u);
    EXPECT_EQ(reading.volume, 3u);
    scatter();
    EXPECT_EQ(member(0, 10, 0)->contents.layers, 1u);
    EXPECT_EQ(member(1, 10, 0)->contents.layers, 1u);
    EXPECT_EQ(member(0, 11, 0)->contents.layers, 0u);
}

// 40 sixteenths are two whole units and 8 over. The check adds both pipes, so it does not matter
// which of them gets which unit.
TEST_F(Pipes, OnlyWholeGasUnitsAreHandedOut)
{
    put(0, 0, 0, "pipe");
    put(1, 0, 0, "pipe");
    pipes_network_t *n = net(0, 0, 0);
    ASSERT_NE(n, nullptr);
    n->contents.gas_count = 1;
    n->contents.gases[0] = {id("g1"), 40};
    n->contents.temperature = 300.0f;
    scatter();
    EXPECT_EQ(gas_of(member(0, 0, 0)->contents, id("g1")) + gas_of(member(1, 0, 0)->contents, id("g1")), 32u);
    pipes_valve_set(store, 0, 0, 0, 1); // not a valve: nothing happens
    // Makes the network be built again, so the solve inside net() gathers from the payloads
    // instead of keeping the old contents with their part unit.
    member_net_relink(pipes_store_net(store), 0, 0, 0);
    EXPECT_EQ(gas_of(net(0, 0, 0)->contents, id("g1")), 32u) << "the 8 sixteenths do not survive a gather";
}

// Four pipes of 1 and a tank of 4 make a volume of 8. Five and two gas units are 80 and 32
// sixteenths, and the payloads and the gathered network must both add up to them. The top is the
// upper face of the row, one above y = 0.
TEST_F(Pipes, GatherSumsTheMembersAndPayloadsMatchTheNetwork)
{
    for (int32_t x = 0; x < 5; x++)
        put(x, 0, 0, x == 2 ? "tank" : "pipe");
    fill(0, 0, 0, "water", 3, {{"g1", 5}, {"g2", 2}});
    scatter();
    member_net_relink(pipes_store_net(store), 0, 0, 0);
    pipes_network_t *n = net(0, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->volume, 8u);
    uint32_t layers = 0, g1 = 0, g2 = 0;
    for (int32_t x = 0; x < 5; x++) {
        layers += member(x, 0, 0)->contents.layers;
        g1 += gas_of(member(x, 0, 0)->contents, id("g1"));
        g2 += gas_of(member(x, 0, 0)->contents, id("g2"));
    }
    EXPECT_EQ(layers, 3u);
    EXPECT_EQ(g1, 80u);
    EXPECT_EQ(g2, 32u);
    EXPECT_EQ(n->contents.layers, 3u);
    EXPECT_EQ(gas_of(n->contents, id("g1")), 80u);
    EXPECT_FLOAT_EQ(n->contents.temperature, 300.0f);
    EXPECT_EQ(n->anchor_x, 0);
    EXPECT_EQ(n->top, 1);
}

// The outer pipes lie two apart, so each has its own network until the middle one links them.
// Contents hold one liquid; the walk meets the water at x = 0 first, so the oil has no place and
// spills where it came from.
TEST_F(Pipes, JoiningNetworksOfDifferentLiquidsSpillsTheLaterOne)
{
    put(0, 0, 0, "pipe_x");
    put(2, 0, 0, "pipe_x");
    fill(0, 0, 0, "water", 1);
    fill(2, 0, 0, "oil", 1);
    pipes_solve(store);
    // Set up before the join, together with the mark, so that text logged earlier is skipped. The
    // search below covers both the log text and what the capture held.
    log_held_capture_t capture;
    size_t mark = log_text().size();
    put(1, 0, 0, "pipe_x");
    pipes_network_t *n = net(1, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->members, 3u);
    EXPECT_EQ(n->contents.liquid, id("water")) << "the liquid met first in walk order stays";
    std::vector<pipes_spill_t> spilled = spills();
    ASSERT_EQ(spilled.size(), 1u);
    EXPECT_EQ(spilled[0].x, 2);
    EXPECT_EQ(spilled[0].contents.liquid, id("oil"));
    EXPECT_EQ(spilled[0].contents.layers, 1u);
    std::string logged = log_text().substr(mark) + capture.take();
    EXPECT_NE(logged.find("A joined network cannot hold what (2, 0, 0) brought: it spills"), std::string::npos)
        << logged;
}

struct break_case_t {
    int32_t y;             // the pipe broken, in a column y = 0, 1, 2
    uint32_t spill_layers; // its share of the 2 layers
    uint32_t spill_gas;    // its share of the 3 gas units (sixteenths)
};

// The two layers fill y = 0 and y = 1. Breaking either of these spills one layer and no gas, while
// breaking the top pipe spills 3 x 16 = 48 sixteenths and no liquid.
TEST_F(Pipes, BreakingAPipeSpillsExactlyItsShare)
{
    // Column of three pipes with 2 layers: the top pipe holds all the gas room.
    const break_case_t cases[] = {{0, 1, 0}, {1, 1, 0}, {2, 0, 48}};
    for (const break_case_t &c : cases) {
        // Each case needs an unbroken column, so the store is replaced; TearDown frees the last
        // one.
        pipes_store_destroy(store);
        store = pipes_store_create();
        for (int32_t y = 0; y < 3; y++)
            put(0, y, 0, "pipe");
        fill(0, 0, 0, "water", 2, {{"g1", 3}});
        remove(0, c.y, 0);
        std::vector<pipes_spill_t> spilled = spills();
        ASSERT_EQ(spilled.size(), 1u) << c.y;
        EXPECT_EQ(spilled[0].y, c.y);
        EXPECT_EQ(spilled[0].contents.layers, c.spill_layers) << c.y;
        EXPECT_EQ(gas_of(spilled[0].contents, id("g1")), c.spill_gas) << c.y;
        totals_t t = totals(spilled, "water", "g1");
        EXPECT_EQ(t.layers, 2u) << "nothing lost or made, breaking y = " << c.y;
        EXPECT_EQ(t.gas, 48u) << c.y;
    }
}

// Three layers fill all three pipes, so after the break the two left have no room to spare. The
// last spills() call comes after net() has solved again and would catch a second spill made by the
// rebuild.
TEST_F(Pipes, BreakingALowerPipeKeepsTheLiquidTheOthersCanHold)
{
    // Two pipes at y = 10, one at 11, three layers: breaking a lower pipe
    // spills its layer; the other two layers stay in the two pipes left.
    put(0, 10, 0, "pipe");
    put(1, 10, 0, "pipe");
    put(0, 11, 0, "pipe");
    fill(0, 10, 0, "water", 3);
    remove(1, 10, 0);
    std::vector<pipes_spill_t> spilled = spills();
    ASSERT_EQ(spilled.size(), 1u);
    EXPECT_EQ(spilled[0].contents.layers, 1u);
    pipes_network_t *n = net(0, 10, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->contents.layers, 2u);
    EXPECT_TRUE(spills().empty());
}

// A closed valve is cut off from both sides, which makes three networks; an open one joins all
// three pipes. The three layers fill the volume of 3, so the gas may find no room when the network
// splits, and the sums therefore include the spills.
TEST_F(Pipes, ClosingAValveSplitsTheNetworkWithoutLosingContents)
{
    put(0, 0, 0, "pipe_x");
    put(1, 0, 0, "valve");
    put(2, 0, 0, "pipe_x");
    EXPECT_EQ(pipes_networks(store, nullptr), nullptr);
    pipes_solve(store);
    uint32_t count = 0;
    pipes_networks(store, &count);
    EXPECT_EQ(count, 3u) << "a new valve is closed";
    // A value above 1, to show that the payload stores it as 1.
    ASSERT_TRUE(pipes_valve_set(store, 1, 0, 0, 7));
    EXPECT_EQ(member(1, 0, 0)->valve_open, 1) << "stored as 0 or 1";
    fill(0, 0, 0, "water", 3, {{"g1", 3}});
    EXPECT_EQ(net(0, 0, 0), net(2, 0, 0));
    ASSERT_TRUE(pipes_valve_set(store, 1, 0, 0, 0));
    pipes_solve(store);
    pipes_networks(store, &count);
    EXPECT_EQ(count, 3u);
    EXPECT_NE(net(0, 0, 0), net(2, 0, 0));
    totals_t t = totals(spills(), "water", "g1");
    EXPECT_EQ(t.layers, 3u);
    EXPECT_EQ(t.gas, 48u);
    pipes_reading_t reading;
    ASSERT_TRUE(pipes_read(store, nullptr, 1, 0, 0, &reading));
    EXPECT_EQ(reading.valve, 1);
    EXPECT_EQ(reading.valve_open, 0);
    EXPECT_EQ(reading.ends, 0u) << "a closed valve has no open ends";
    EXPECT_FALSE(pipes_valve_set(store, 0, 0, 0, 1)) << "not a valve";
}

// A link needs a port on both sides, and a port that faces another pipe is not an open end. So the
// lower pipe has no ends, while the upper one keeps its left and right ends.
TEST_F(Pipes, APortFacingAPipeWithoutAPortBackIsNeitherLinkNorEnd)
{
    // pipe_up at y = 0 points up into a pipe_x, which has no bottom port.
    put(0, 0, 0, "pipe_up");
    put(0, 1, 0, "pipe_x");
    pipes_solve(store);
    EXPECT_NE(net(0, 0, 0), net(0, 1, 0));
    EXPECT_EQ(net(0, 0, 0)->end_count, 0u);
    EXPECT_EQ(net(0, 1, 0)->end_count, 2u);
    pipes_reading_t reading;
    ASSERT_TRUE(pipes_read(store, nullptr, 0, 1, 0, &reading));
    EXPECT_EQ(reading.ends, 2u);
}

TEST_F(Pipes, PortsTurnWithTheOrientation)
{
    // The orientation that turns local X onto Z.
    uint8_t turned = 0;
    // Several orientations turn X onto Z, and the last one found is used. It makes no difference
    // which, since the ports of pipe_x lie along local X and turning about that axis leaves them
    // in place.
    for (uint8_t o = 0; o < 24; o++) {
        int8_t x[3], y[3], z[3];
        orient_basis(o, x, y, z);
        if (x[2] == 1)
            turned = o;
    }
    // Both orientations are tried along the ports' axis and off it, so a lookup that ignored the
    // orientation would fail in the turned rows.
    const struct {
        uint8_t orientation;
        int8_t dir[3];
        bool port;
    } cases[] = {
        {0, {1, 0, 0}, true}, {0, {-1, 0, 0}, true}, {0, {0, 0, 1}, false}, {0, {0, 1, 0}, false},
        {turned, {0, 0, 1}, true}, {turned, {0, 0, -1}, true}, {turned, {1, 0, 0}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pipes_has_port(id("pipe_x"), c.orientation, c.dir), c.port)
            << (int)c.orientation << " " << (int)c.dir[0] << (int)c.dir[1] << (int)c.dir[2];
    const int8_t right[3] = {1, 0, 0};
    EXPECT_FALSE(pipes_has_port(id("stone"), 0, right));
    put(0, 0, 0, "pipe_x", turned);
    put(0, 0, 1, "pipe_x", turned);
    EXPECT_EQ(net(0, 0, 0), net(0, 0, 1));
}

// The block id decides: the same id with orientation 4 is still the same pipe, while a tank is
// another one, so the old layer spills and the tank starts empty.
TEST_F(Pipes, ReorientingKeepsContentsAndReplacingSpills)
{
    put(0, 0, 0, "pipe");
    fill(0, 0, 0, "water", 1);
    put(0, 0, 0, "pipe", 4);
    EXPECT_TRUE(spills().empty()) << "a new orientation of the same pipe keeps its contents";
    EXPECT_EQ(net(0, 0, 0)->contents.layers, 1u);
    put(0, 0, 0, "tank");
    std::vector<pipes_spill_t> spilled = spills();
    ASSERT_EQ(spilled.size(), 1u) << "another pipe block replaces it with empty contents";
    EXPECT_EQ(net(0, 0, 0)->contents.layers, 0u);
}

// The loaded chunk has a pipe at x = 0 and nothing at x = 1, while the store has both. Validation
// drops the second pipe and spills its share, one of the two layers, at its place. The other layer
// stays in the network, so the sum is still 2.
TEST_F(Pipes, ValidationOfALoadedChunkSpillsPipesThatWentMissing)
{
    put(0, 0, 0, "pipe");
    put(1, 0, 0, "pipe");
    fill(0, 0, 0, "water", 2);
    struct chunk_t {
        uint64_t words[2];
    } loaded{{id("pipe"), 0}};
    // Cells past the two words read as 0, which keeps the index inside the array.
    member_chunk_cells_t cells{0, 0, 0, &loaded, [](const void *c, int32_t lx, int32_t, int32_t) -> uint64_t {
                                   return lx < 2 ? ((const chunk_t *)c)->words[lx] : 0;
                               }};
    EXPECT_TRUE(pipes_chunk_validate(store, &cells));
    std::vector<pipes_spill_t> spilled = spills();
    ASSERT_EQ(spilled.size(), 1u);
    EXPECT_EQ(spilled[0].x, 1);
    EXPECT_EQ(totals(spilled, "water", "g1").layers, 2u);
}

// The value read back is still 5000, so the refused NaN and infinity left the earlier setting
// alone. The pipe at x = 1 has a port facing the pump, and still the two do not share a network.
TEST_F(Pipes, SettersRefuseWrongBlocksAndNonFiniteValues)
{
    put(0, 0, 0, "pump");
    put(1, 0, 0, "pipe");
    EXPECT_TRUE(pipes_drive_set(store, 0, 0, 0, 5000.0f));
    EXPECT_FALSE(pipes_drive_set(store, 0, 0, 0, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(pipes_drive_set(store, 0, 0, 0, std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(pipes_drive_set(store, 1, 0, 0, 5000.0f)) << "not a drive";
    EXPECT_FALSE(pipes_drive_set(store, 9, 0, 0, 5000.0f)) << "no member";
    EXPECT_FLOAT_EQ(member(0, 0, 0)->drive_pressure, 5000.0f);
    pipes_solve(store);
    EXPECT_NE(net(0, 0, 0), net(1, 0, 0)) << "drives never link";
    uint32_t drives = 0;
    pipes_drives(store, &drives);
    EXPECT_EQ(drives, 1u);
}

// Negative coordinates, a tank among pipes, an open valve and a negative drive give the saved
// fields values other than their defaults. 312.5 and -1234.5 are exact as floats, so storing them
// loses nothing.
TEST_F(Pipes, SaveLoadSaveIsByteIdentical)
{
    for (int32_t x = -66; x < -60; x++)
        put(x, 5, 0, x == -63 ? "tank" : "pipe");
    put(10, 0, 0, "valve");
    put(20, 0, 0, "pump");
    ASSERT_TRUE(pipes_valve_set(store, 10, 0, 0, 1));
    ASSERT_TRUE(pipes_drive_set(store, 20, 0, 0, -1234.5f));
    fill(-66, 5, 0, "water", 5, {{"g1", 7}, {"g2", 3}}, 312.5f);
    std::vector<uint8_t> first(pipes_serialized_bound(store));
    net_buffer_t w = net_buffer_writer(first.data(), first.size());
    ASSERT_TRUE(pipes_serialize(store, &w, 21));
    // The bound is met exactly, so comparing the two vectors compares written bytes and no unused
    // tail.
    EXPECT_EQ(w.position, first.size());

    pipes_store_t *copy = pipes_store_create();
    net_buffer_t r = net_buffer_reader(first.data(), first.size());
    ASSERT_TRUE(pipes_deserialize(copy, &r, 21));
    // The test does not solve the copy itself, yet finds its network further down: loading and
    // saving are enough to build it.
    std::vector<uint8_t> second(pipes_serialized_bound(copy));
    w = net_buffer_writer(second.data(), second.size());
    ASSERT_TRUE(pipes_serialize(copy, &w, 21));
    EXPECT_EQ(second, first);
    pipes_network_t *n = pipes_net_at(copy, -66, 5, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->contents.layers, 5u);
    EXPECT_EQ(gas_of(n->contents, id("g1")), 112u);
    EXPECT_FLOAT_EQ(n->contents.temperature, 312.5f);
    pipes_store_destroy(copy);
}

TEST_F(Pipes, SavedContentsOfAnUnknownLiquidAreCleared)
{
    // One chunk, one pipe at cell 0 holding 3 layers of liquid 60000 and a gas.
    std::vector<uint8_t> bytes(6 + 16 + 7 + 30);
    net_buffer_t w = net_buffer_writer(bytes.data(), bytes.size());
    net_buffer_write_u8(&w, 1);
    net_buffer_write_u8(&w, 21);
    net_buffer_write_u32(&w, 1);
    // The three chunk coordinates are 0, and the count after them announces one pipe.
    for (int i = 0; i < 3; i++)
        net_buffer_write_u32(&w, 0);
    net_buffer_write_u32(&w, 1);
    net_buffer_write_u32(&w, 0);
    net_buffer_write_u16(&w, id("pipe"));
    net_buffer_write_u8(&w, 0);
    net_buffer_write_u16(&w, 60000);
    net_buffer_write_u16(&w, 3);
    net_buffer_write_u8(&w, 1);
    net_buffer_write_u16(&w, id("g1"));
    net_buffer_write_u16(&w, 32);
    // The three gas slots not in use. Slots are written at full width, two 16-bit values each,
    // whatever the gas count says.
    for (int i = 0; i < 3; i++)
        net_buffer_write_u32(&w, 0);
    net_buffer_write_float(&w, 300.0f);
    net_buffer_write_u8(&w, 0);
    net_buffer_write_float(&w, 0.0f);
    ASSERT_TRUE(net_buffer_ok(&w));
    net_buffer_t r = net_buffer_reader(bytes.data(), bytes.size());
    ASSERT_TRUE(pipes_deserialize(store, &r, 21));
    const pipes_member_t *m = member(0, 0, 0);
    ASSERT_NE(m, nullptr);
    pipes_contents_t zero{};
    // The gas is one the blocks know, and it goes too: the contents are cleared as a whole and not
    // just the liquid.
    EXPECT_EQ(memcmp(&m->contents, &zero, sizeof zero), 0);
}

// The failed read still writes the reading, with -1e9 as the surface where there is no liquid. Two
// pipes with six ports each, less the two ports that face each other, leave 10 ends. An empty
// network reads one atmosphere.
TEST_F(Pipes, ReadingsWithoutAndWithANetwork)
{
    pipes_reading_t reading;
    EXPECT_FALSE(pipes_read(store, nullptr, 0, 0, 0, &reading));
    EXPECT_FLOAT_EQ(reading.surface, -1e9f);
    put(0, 0, 0, "steel");
    put(1, 0, 0, "pipe");
    ASSERT_TRUE(pipes_read(store, nullptr, 0, 0, 0, &reading));
    EXPECT_EQ(reading.in_network, 0) << "no network before the first solve";
    pipes_solve(store);
    ASSERT_TRUE(pipes_read(store, nullptr, 0, 0, 0, &reading));
    EXPECT_EQ(reading.in_network, 1);
    EXPECT_FLOAT_EQ(reading.wall_limit, 100.0f) << "0.25 x strength 400";
    EXPECT_EQ(reading.ends, 10u);
    EXPECT_FLOAT_EQ(reading.pressure, 101325.0f);
    EXPECT_FLOAT_EQ(reading.surface, -1e9f);
}

// Lookups return null and setters false; the calls without a result just have to return. The bound
// is still 6, the size of the header alone.
TEST_F(Pipes, NullStoreAnswersNothing)
{
    pipes_reading_t reading;
    EXPECT_FALSE(pipes_cell_update(nullptr, 0, 0, 0, id("pipe")));
    EXPECT_FALSE(pipes_solve(nullptr));
    EXPECT_EQ(pipes_net_at(nullptr, 0, 0, 0), nullptr);
    EXPECT_FALSE(pipes_read(nullptr, nullptr, 0, 0, 0, &reading));
    EXPECT_FALSE(pipes_drive_set(nullptr, 0, 0, 0, 1.0f));
    EXPECT_FALSE(pipes_valve_set(nullptr, 0, 0, 0, 1));
    EXPECT_EQ(pipes_serialized_bound(nullptr), 6u);
    EXPECT_EQ(pipes_spill_push(nullptr, 0, 0, 0, nullptr), 0u);
    pipes_spills_take(nullptr, nullptr, nullptr);
    pipes_store_destroy(nullptr);
    pipes_contents_t empty{};
    EXPECT_EQ(pipes_spill_push(store, 0, 0, 0, &empty), 0u) << "empty contents are not queued";
}

} // namespace

// The first hand-out spills two of the three layers and must also take them out of the network. If
// it did not, the second round would spill them again and the sum would reach 5.
TEST_F(Pipes, LiquidBeyondThePipesSpillsOnceAndLeavesTheNetwork)
{
    // A network holding more layers than its pipes (a save from bigger pipes):
    // handing the contents back spills the rest once, and the network keeps
    // only what its pipes hold, however often it is saved.
    put(0, 0, 0, "pipe");
    fill(0, 0, 0, "water", 3);
    // Collected over all rounds, since each spills() call empties the queue.
    std::vector<pipes_spill_t> spilled;
    for (int round = 0; round < 3; round++) {
        scatter();
        for (const pipes_spill_t &s : spills())
            spilled.push_back(s);
        totals_t t = totals(spilled, "water", "g1");
        EXPECT_EQ(t.layers, 3u) << "round " << round;
    }
    ASSERT_EQ(spilled.size(), 1u);
    EXPECT_EQ(spilled[0].contents.layers, 2u);
    pipes_network_t *n = net(0, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->contents.layers, 1u);
}

// Counting just the whole unit would entitle the tank to 4/5 of 1, or 0.8, which rounds down to
// nothing, and the unit would go to the smaller pipe. With the part units the share is 1.55. The
// 15 sixteenths left over make no whole unit and reach neither member.
TEST_F(Pipes, GasSharesCountTheNetworksPartUnits)
{
    // 31 sixteenths over a tank (room 4) and a pipe (room 1): the tank is
    // entitled to 4/5 of 1.9375 units, one whole unit; the pipe to what is
    // left of the one whole unit, nothing.
    put(0, 0, 0, "tank");
    put(1, 0, 0, "pipe");
    pipes_network_t *n = net(0, 0, 0);
    ASSERT_NE(n, nullptr);
    n->contents.gas_count = 1;
    n->contents.gases[0] = {id("g1"), 31};
    n->contents.temperature = 300.0f;
    scatter();
    EXPECT_EQ(gas_of(member(0, 0, 0)->contents, id("g1")), 16u);
    EXPECT_EQ(gas_of(member(1, 0, 0)->contents, id("g1")), 0u);
}
