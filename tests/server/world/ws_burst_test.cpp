// Bursts, sounds, cracks, the block physics query, script access to cells and
// the heat of player slots in a real world service: the blast's pushes and
// breaks, refusals, the readout's encoding, gas takes and vents, and stacks
// that cool against the air of their cell.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "content/blocks.h"
#include "content/item_state.h"
#include "content/statuses.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_world.h"
#include "physics/phys_field.h"
#include "physics/phys_heat.h"
#include "physics/phys_temp.h"
#include "physics/phys_walls.h"
#include "content/items.h"
#include "world/block_edit.h"
#include "server/program/inventory.h"
#include "server/program/players.h"
#include "server/world/ws_burst.h"
#include "server/world/ws_edits.h"
#include "server/world/ws_heat_items.h"
#include "server/world/ws_items.h"
#include "server/world/ws_machines.h"
#include "server/world/ws_query.h"
#include "server/world/ws_sim.h"
#include "tests/server/world/ws_fixture.h"
#include "tests/support/log_capture.h"
#include "world/chunk_cells.h"

namespace {

// Runs during static initialisation, before main. GoogleTest takes ownership of the environment,
// so nothing here may delete it, and the pointer is kept only to give the call a declaration to
// live in.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

using ws_test::net;

// With 64 cells to a chunk, 200 falls in chunk row 3 (192 to 255), so cells a few above or below
// it stay inside the rows that SetUp loads.
const int32_t Y = 200; // open sky over the generated terrain

// Fixture around a running world service whose outgoing packets land in a recording network. Tests
// act in three ways: through the public world_service calls, by draining the edit queue by hand,
// or by calling the inner functions directly under the edit lock. The helpers place and apply take
// that lock themselves, and the tests call them without holding it.
class WsBurst : public ws_test::fixture_t {
protected:
    // The listener's id. Packets are looked up by it, so a test that expects one must first put a
    // player with this id on the recording network.
    uint8_t uuid[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

    // The shipped assets and a tight wall block: no pores, 200 kPa.
    void SetUp() override
    {
        // Strength is in pascals, and the figure matters to the pressure burst test below, which
        // loads this wall with 5.0e5, two and a half times its strength.
        dir.write("extra/base/blocks/wall.json", R"({"properties": {"density": {"solid": 2400},
            "heat_capacity": 800, "strength": 200000, "porosity": 0}})");
        // The melting point of 320 K splits the later heat cases: wax at 400 K pours, wax at 300 K
        // or 310 K does not.
        dir.write("extra/base/blocks/wax.json", R"({"properties": {"density": {"solid": 900, "liquid": 900},
            "heat_capacity": 2000, "latent_heat": 200000, "melting_point": 320}})");
        // Sixteen units make a layer, so a pile of 40 holds two whole layers (32 units) and 8
        // units over.
        dir.write("extra/base/items/wax_chunk.json", R"({"material": "base:wax", "units_per_layer": 16})");
        dir.write("extra/base/blocks/pipe.json", R"({"pipe": {"ports": ["top", "bottom"]},
            "properties": {"density": {"solid": 7800}, "heat_capacity": 500, "strength": 4000000}})");
        // The order counts: both asset folders are loaded before the registries start, the test's
        // own after the shipped one, since the tests look up base:wall, base:wax and base:pipe by
        // name.
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load((std::string(MAPLORN_BASE_ASSETS_DIR)).c_str()));
        ASSERT_TRUE(assets_folder_load(dir.file("extra").c_str()));
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        // The settings, a cleared network and its operations are all in place before any world is
        // created or opened, so the service starts with them.
        ws_test::config_int("server.chunk_threads", 2);
        ws_test::config_int("server.height_threads", 1);
        ws_test::config_int("server.chunk_evict_radius", 0);
        net().reset();
        ws_net_ops_set(&ws_test::k_ops);
        ASSERT_TRUE(worlds_init(dir.file("worlds").c_str(), true));
        json_doc_t seeded;
        // The 11 is the byte length of the JSON text. A seed with more digits needs a larger
        // number here.
        ASSERT_TRUE(json_parse(&seeded, "{\"seed\": 7}", 11, nullptr, nullptr));
        ASSERT_TRUE(worlds_create("w", &seeded));
        world_entry_t **list = worlds_list();
        ASSERT_TRUE(list && list[0]);
        ASSERT_TRUE(worlds_open(list[0]));
        ASSERT_TRUE(start());
        ws_edit_lock();
        // Eight chunks are loaded: x and z from -64 to 63, y from 128 to 255. Tests that need
        // resident cells must stay in this box, and tests of missing chunks go well outside it,
        // for example to x 2560, which is chunk 40.
        for (int32_t cx = -1; cx <= 0; cx++)
            for (int32_t cy = 2; cy <= 3; cy++)
                for (int32_t cz = -1; cz <= 0; cz++)
                    ASSERT_NE(ws_dim_chunk_load(dim(), cx, cy, cz), nullptr);
        ws_edit_unlock();
    }
    // Looks the dimension up in the running service on each call instead of keeping a pointer from
    // before start().
    ws_dimension_t *dim() { return &g_service.dimensions[0]; }

    // Writes a block straight into the store, without the edit queue, then tells the machine code
    // of it within the same hold of the lock. An id of 0 means the name is unknown, and the test
    // stops there.
    void place(const char *block, int32_t x, int32_t y, int32_t z)
    {
        const uint16_t id = blocks_id_get(block);
        ASSERT_NE(id, 0) << block;
        ws_edit_lock();
        // Replacing the cell's air too, so the block holds no gas volume.
        ASSERT_TRUE(block_edit_set(dim()->store, x, y, z, id, 0, 0, 0, 0, true, dim()->medium, 2).ok);
        ws_machine_on_change(dim(), x, y, z, id, 0.0f, 1u);
        ws_edit_unlock();
    }
    // Runs one burst at once on the calling thread, bypassing the queue. The outcome starts
    // zeroed, so a refused burst reads as not applied with nothing broken or thrown.
    ws_burst_outcome_t apply(ws_burst_t burst)
    {
        ws_burst_outcome_t out{};
        ws_edit_lock();
        ws_burst_apply(dim(), &burst, &out);
        ws_edit_unlock();
        return out;
    }
    // Decodes the sound packets recorded for the listener, in the order sent. It uses EXPECT
    // because GoogleTest's ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    std::vector<packet_sound_emit_t> sounds()
    {
        std::vector<packet_sound_emit_t> out;
        for (const ws_test::sent_t &s : net().sent_of(uuid, PACKET_SOUND_EMIT)) {
            packet_sound_emit_t p;
            net_buffer_t r = net_buffer_reader(s.bytes.data(), s.bytes.size());
            EXPECT_TRUE(packet_sound_emit_read(&r, &p));
            out.push_back(p);
        }
        return out;
    }
};

// Fills the burst by position: its cell, a second cell left at zero, two flags, then pressure and
// energy. An explosion has flags 0 and 1 and no pressure; the pressure burst test passes 1 and 0
// with a pressure and no energy.
ws_burst_t explosion(int32_t x, int32_t y, int32_t z, float energy)
{
    return ws_burst_t{x, y, z, 0, 0, 0, 0, 1, 0.0f, energy};
}

// ---- explosions and pushes ----

TEST_F(WsBurst, ExplodeRefusesNoEnergyAndUnknownDimensionsAndQueuesTheRest)
{
    // NaN needs its own case because each ordered comparison with it is false: a test for energy
    // <= 0 alone would let it through. Dimension 60 does not exist.
    const struct {
        uint16_t dimension;
        float energy;
        bool queued;
    } cases[] = {{0, 0.0f, false}, {0, -5.0f, false}, {0, NAN, false}, {60, 1000.0f, false}, {0, 1000.0f, true}};
    for (const auto &c : cases) {
        uint64_t high = 0, low = 0, after = 0;
        // The queue is not drained between cases, so each one compares the low count with its own
        // starting value. An accepted explosion adds one there; the high count is fetched but not
        // checked.
        ws_edit_queue_counts(&high, &low);
        EXPECT_EQ(world_service_explode(c.dimension, 0, Y, 0, c.energy), c.queued) << c.energy;
        ws_edit_queue_counts(&high, &after);
        EXPECT_EQ(after, low + (c.queued ? 1 : 0)) << c.energy;
    }
}

TEST_F(WsBurst, AQueuedMegajouleExplosionReportsAndPlaysTheLargeSound)
{
    // About 57 cells from the blast (40 along x and 40 along z): within the sound's expected range
    // of about 111, yet far enough that the log line reports 0 J thrown.
    net().player_set(uuid, 40.5, Y, 40.5);
    ASSERT_TRUE(world_service_explode(0, 0, Y, 0, 1.0e6f));
    // The explosion has only been queued so far. The capture opens before the drain, which carries
    // the blast out on this thread and writes the log line.
    log_held_capture_t held;
    std::vector<ws_edit_effect_t> effects;
    ws_edit_lock();
    ws_edits_drain(false, &effects);
    ws_edit_unlock();
    const std::string log = held.take();
    // The three escaped bytes are a UTF-8 dash. The space after them ends the last escape; a hex
    // digit in its place would be read as part of it.
    EXPECT_NE(log.find("Burst at (0,200,0) base:air: dp 0 Pa, 1000000 J (0 J thrown) \xe2\x80\x94 wall base:air rating 0 kPa"),
              std::string::npos)
        << log;
    std::vector<packet_sound_emit_t> played = sounds();
    ASSERT_FALSE(played.empty());
    EXPECT_STREQ(played[0].sound, "base:sounds/burst");
    EXPECT_FLOAT_EQ(played[0].volume, 0.75f);
    // The cube root of 100 is about 4.64, which puts the range near 111.4.
    EXPECT_NEAR(played[0].max_distance, 24.0f * std::cbrt(100.0f), 0.01f);
}

TEST_F(WsBurst, BlastPushesAPlayerByItsDistanceAndEnergy)
{
    // The second case is there for the speed limit. If push energy rises with the blast's energy
    // and falls with the square of the distance, 100 times the energy at a third of the distance
    // gives 1.545 * sqrt(900), about 46.4, which must come out as 40.
    const struct {
        float energy;
        double distance;
        float speed;
    } cases[] = {{1.0e4f, 3.0, 1.545f}, {1.0e6f, 1.0, 40.0f}};
    for (const auto &c : cases) {
        // Clears the previous case's impulse so that exactly one packet is expected each time. The
        // player is set again after the reset.
        net().reset();
        // The point 0.9 above the feet lies level with the wall cell's centre.
        net().player_set(uuid, 0.5 + c.distance, Y + 0.5 - 0.9, 0.5);
        ws_burst_outcome_t out = apply(explosion(0, Y, 0, c.energy));
        ASSERT_TRUE(out.applied);
        std::vector<ws_test::sent_t> sent = net().sent_of(uuid, PACKET_PLAYER_IMPULSE);
        ASSERT_EQ(sent.size(), 1u) << c.energy;
        packet_player_impulse_t impulse;
        net_buffer_t r = net_buffer_reader(sent[0].bytes.data(), sent[0].bytes.size());
        ASSERT_TRUE(packet_player_impulse_read(&r, &impulse));
        EXPECT_NEAR(impulse.x, c.speed, 0.002f) << c.energy;
        EXPECT_NEAR(impulse.y, 0.0f, 1e-4f);
        // Kinetic energy for a mass of 80: half of 80 times the speed squared. That is about 95.5
        // J for the first case and 64000 J for the second.
        EXPECT_NEAR(out.thrown, 40.0f * c.speed * c.speed, 0.5f);
    }
}

TEST_F(WsBurst, WhatTheBlastThrowsNowhereHeatsTheSpotAndFarPlayersAreNotPushed)
{
    // Twelve cells from the blast along x, too far for 1000 J to push.
    net().player_set(uuid, 12.5, Y - 0.4, 0.5);
    ws_edit_lock();
    // Capacity is read before the blast and used to turn the temperature rise back into joules.
    // With nothing thrown, nearly the whole 1000 J must show up as heat in this one cell, within
    // 20 J.
    const float capacity = physics_cell_heat_capacity(dim()->store, &dim()->params, 0, Y, 0);
    const float before = physics_cell_temperature(dim()->store, &dim()->params, 0, Y, 0);
    ws_edit_unlock();
    ASSERT_GT(capacity, 0.0f);
    ws_burst_outcome_t out = apply(explosion(0, Y, 0, 1.0e3f));
    ASSERT_TRUE(out.applied);
    EXPECT_TRUE(net().sent_of(uuid, PACKET_PLAYER_IMPULSE).empty());
    EXPECT_EQ(out.thrown, 0.0f);
    ws_edit_lock();
    const float after = physics_cell_temperature(dim()->store, &dim()->params, 0, Y, 0);
    ws_edit_unlock();
    EXPECT_NEAR((after - before) * capacity, 1.0e3f, 20.0f);
}

TEST_F(WsBurst, TheBlastThrowsLoosePilesAwayFromTheWallAndTearsHungOnesLoose)
{
    const uint16_t flint = items_id_get("base:flint");
    ASSERT_NE(flint, 0);
    ws_edit_lock();
    // At the centre: thrown straight up; two cells along +x: thrown along +x
    // and torn off the face it hung on; far outside the blast: left alone.
    const uint32_t centre = ws_slot_open(dim(), 0, Y, 0, flint, 1, 255, 0.5f, 0.5f, 0.5f, 0, nullptr)->id;
    // The face argument is 4 here and 255 for the loose piles; 255 is also what this pile must
    // read once it has been torn off.
    const uint32_t hung = ws_slot_open(dim(), 2, Y, 0, flint, 1, 4, 0.5f, 0.5f, 0.5f, 0, nullptr)->id;
    const uint32_t far = ws_slot_open(dim(), 30, Y, 0, flint, 1, 255, 0.5f, 0.5f, 0.5f, 0, nullptr)->id;
    const float m = ws_item_mass(ws_item_find(dim(), centre));
    ws_edit_unlock();
    ASSERT_GT(m, 0.0f);
    const float energy = 1.0e4f;
    ws_burst_outcome_t out = apply(explosion(0, Y, 0, energy));
    ASSERT_TRUE(out.applied);
    ws_edit_lock();
    // The piles are looked up afresh by id, as the lock was released and the blast has run since
    // they were opened.
    const ws_item_t *c = ws_item_find(dim(), centre), *h = ws_item_find(dim(), hung), *f = ws_item_find(dim(), far);
    ASSERT_TRUE(c && h && f);
    // The centre pile is at distance zero, where dividing by the distance squared is impossible,
    // so the expected value uses a sphere of radius 0.5. The two 0.25 factors cancel, leaving
    // 1.0e4 / 4 pi, about 796 J. A pile with a mass under about 0.995 would pass 40 and is held
    // there.
    const float up = std::fmin(40.0f, std::sqrt(2.0f * (0.25f * energy / (float)(4.0 * M_PI * 0.25)) / m));
    EXPECT_NEAR(c->vy, up, 1e-3f * up);
    EXPECT_EQ(c->vx, 0.0f);
    EXPECT_EQ(c->vz, 0.0f);
    EXPECT_TRUE(c->awake);
    EXPECT_GT(h->vx, 0.0f);
    EXPECT_NEAR(h->vy, 0.0f, 1e-6f);
    EXPECT_EQ(h->face, 255) << "a hung pile is torn off its face";
    EXPECT_EQ(f->vx, 0.0f);
    EXPECT_EQ(f->vy, 0.0f);
    // The energy reported as thrown must match the kinetic energy of the two piles that moved: the
    // centre one along y, the hung one along x. The far pile adds nothing.
    const float thrown = 0.5f * m * (c->vy * c->vy + h->vx * h->vx);
    ws_edit_unlock();
    EXPECT_NEAR(out.thrown, thrown, 1e-3f * thrown);
}

TEST_F(WsBurst, AHugeBlastBreaksAtMost64WallsAndLeavesTheRestStanding)
{
    // A floor of 13 by 13 walls, 169 in all, two cells below the blast: far more than the limit,
    // so the limit and not the energy decides the count.
    for (int32_t x = -6; x <= 6; x++)
        for (int32_t z = -6; z <= 6; z++)
            place("base:wall", x, Y - 2, z);
    ws_burst_outcome_t out = apply(explosion(0, Y, 0, 1.0e9f));
    ASSERT_TRUE(out.applied);
    EXPECT_EQ(out.broken, 64u);
    const uint16_t wall = blocks_id_get("base:wall");
    uint32_t standing = 0;
    ws_edit_lock();
    // Counts the floor cells that still hold a wall, which checks the store itself against the
    // reported number: 169 - 64 leaves 105.
    for (int32_t x = -6; x <= 6; x++)
        for (int32_t z = -6; z <= 6; z++)
            standing += block_word_id(chunk_store_block_get(dim()->store, x, Y - 2, z)) == wall;
    ws_edit_unlock();
    EXPECT_EQ(standing, 169u - 64u);
}

TEST_F(WsBurst, ASealedRoomKeepsTheBlastInside)
{
    // Builds the shell of a 5x5x5 cube around a hollow of 3x3x3. Each of the six inner sides shows
    // nine wall cells, hence 54; the 44 cells on the shell's edges and corners touch no open cell
    // face to face.
    for (int32_t x = -2; x <= 2; x++)
        for (int32_t y = Y - 2; y <= Y + 2; y++)
            for (int32_t z = -2; z <= 2; z++)
                if (std::abs(x) == 2 || std::abs(y - Y) == 2 || std::abs(z) == 2)
                    place("base:wall", x, y, z);
    // Outside the shell, four cells from the blast, with the wall at x 2 in between.
    net().player_set(uuid, 4.5, Y - 0.4, 0.5);
    ws_burst_outcome_t out = apply(explosion(0, Y, 0, 2.0e3f));
    ASSERT_TRUE(out.applied);
    // The 27 open cells and the 54 wall cells facing them, nothing beyond.
    EXPECT_LE(out.visited, 27u + 54u);
    EXPECT_TRUE(net().sent_of(uuid, PACKET_PLAYER_IMPULSE).empty());
}

TEST_F(WsBurst, APressureBurstGoesOffOnlyOnAWallCrackedThrough)
{
    place("base:wall", 3, Y, 3);
    const uint16_t cracked = status_cracked_id();
    ASSERT_NE(cracked, 0);
    // The case that goes off must stay last, because it removes the wall the others rely on. A
    // crack of 99 is still refused, so the threshold is exactly 100.
    const struct {
        float crack;
        bool applied;
    } cases[] = {{0.0f, false}, {99.0f, false}, {100.0f, true}};
    for (const auto &c : cases) {
        ws_edit_lock();
        status_entry_t entry{cracked, 0, c.crack};
        if (c.crack > 0.0f)
            chunk_store_status_set(dim()->store, 3, Y, 3, entry);
        ws_edit_unlock();
        // The load is 5.0e5 against a strength of 200000, and still the first two bursts are
        // refused: overload alone does not break the wall, only a finished crack does.
        ws_burst_outcome_t out = apply(ws_burst_t{3, Y, 3, 3, Y, 4, 1, 0, 5.0e5f, 0.0f});
        EXPECT_EQ(out.applied != 0, c.applied) << c.crack;
    }
    ws_edit_lock();
    EXPECT_EQ(block_word_id(chunk_store_block_get(dim()->store, 3, Y, 3)), dim()->medium) << "the wall gave way";
    ws_edit_unlock();
}

TEST_F(WsBurst, CracksGrowWithLoadAndTimeAndStopAtAHundred)
{
    place("base:wall", 5, Y, 5);
    // The flaw is a factor computed from the cell's position, so expected growth is written in
    // terms of it and not as a fixed number.
    const float flaw = physics_wall_flaw(5, Y, 5);
    ws_edit_lock();
    // Starts at -1, a value no crack has, so the 0 read further down must have been written by the
    // function.
    float before = -1.0f;
    EXPECT_FLOAT_EQ(ws_crack_grow_locked(dim(), 5, Y, 5, 1.0f, 1.0f, 10.0f, &before), 0.0f);
    // A load of 1 grew nothing. At a load of 2 with rate 1 over 10 the crack becomes 10 times the
    // flaw; the next call passes no time and leaves it there.
    EXPECT_FLOAT_EQ(ws_crack_grow_locked(dim(), 5, Y, 5, 2.0f, 1.0f, 10.0f, &before), 10.0f * flaw);
    EXPECT_FLOAT_EQ(before, 0.0f);
    EXPECT_FLOAT_EQ(ws_crack_grow_locked(dim(), 5, Y, 5, 2.0f, 1.0f, 0.0f, &before), 10.0f * flaw);
    EXPECT_FLOAT_EQ(ws_crack_grow_locked(dim(), 5, Y, 5, 50.0f, 10.0f, 1.0f, &before), 100.0f);
    ws_edit_unlock();
}

// ---- sounds ----

TEST_F(WsBurst, SoundKeysMustBeOneTo127Characters)
{
    net().player_set(uuid, 0.5, Y, 0.5);
    // About 198 cells below the listener, and the accepted sounds must still reach them.
    const double at[3] = {1.0, 2.0, 3.0};
    const struct {
        std::string key;
        const double *position;
        uint16_t dimension;
        bool sent;
    } cases[] = {
        {"base:sounds/x", at, 0, true},          {std::string(127, 'k'), at, 0, true},
        {std::string(128, 'k'), at, 0, false},   {"", at, 0, false},
        {"base:sounds/x", nullptr, 0, false},    {"base:sounds/x", at, 9, false},
    };
    for (const auto &c : cases) {
        net().reset();
        net().player_set(uuid, 0.5, Y, 0.5);
        EXPECT_EQ(world_service_sound_emit(c.dimension, c.position, c.key.c_str(), 2.0f, -1.0f, 8.0f, "ui"), c.sent)
            << c.key.size();
        std::vector<packet_sound_emit_t> played = sounds();
        ASSERT_EQ(played.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(played[0].sound, c.key);
            // The call passed a volume of 2 and a reference distance of -1, so these two lines
            // check that both are clamped, to 1 and 0.
            EXPECT_FLOAT_EQ(played[0].volume, 1.0f);
            EXPECT_FLOAT_EQ(played[0].reference_distance, 0.0f);
            EXPECT_STREQ(played[0].channel, "ui");
        }
    }
}

// ---- the physics query ----

TEST_F(WsBurst, AFullReadoutFitsItsReplyAndDecodesWhole)
{
    // The largest readout the test can build: statuses and gases at their packet limits, ten
    // wires, the optional parts marked present and the tooltip full.
    packet_block_physics_response_t full{};
    full.x = 1, full.y = 2, full.z = 3;
    full.valid = 1;
    full.status_count = PACKET_STATUSES_MAX;
    for (uint8_t i = 0; i < PACKET_STATUSES_MAX; i++)
        full.statuses[i] = status_entry_t{(uint16_t)(i + 1), 0, 1.0f};
    full.pipe.flags = 3;
    full.pipe.gas_count = PACKET_GASES_MAX;
    full.electric.flags = 1;
    full.electric.wire_count = 10;
    full.wall.present = 1;
    // Leaves the last byte at the zero set by the initialiser, which ends the string. The length
    // check at the end relies on it.
    memset(full.tooltip, 'a', sizeof full.tooltip - 1);
    net().player_set(uuid, 0.5, Y, 0.5);
    ASSERT_TRUE(ws_physics_query_reply(uuid, 1, 2, 3, &full));
    std::vector<ws_test::sent_t> sent = net().sent_of(uuid, PACKET_BLOCK_PHYSICS_RESPONSE);
    ASSERT_EQ(sent.size(), 1u);
    // The lower bound shows that the full lists really go out, the upper one that they still fit
    // the declared maximum.
    EXPECT_GT(sent[0].bytes.size(), 640u);
    EXPECT_LE(sent[0].bytes.size(), (size_t)PACKET_BLOCK_PHYSICS_RESPONSE_MAX);
    packet_block_physics_response_t back;
    net_buffer_t r = net_buffer_reader(sent[0].bytes.data(), sent[0].bytes.size());
    ASSERT_TRUE(packet_block_physics_response_read(&r, &back));
    EXPECT_EQ(strlen(back.tooltip), sizeof full.tooltip - 1);
}

TEST_F(WsBurst, QueryFillsMatterForSolidCellsAndOnlyTheCellWhenNotResident)
{
    int32_t ground = 0;
    // The ground height comes from the generated terrain, so it is asked for and not written down.
    ASSERT_TRUE(world_service_column_top(0, 7, 7, Y, 0, &ground));
    // Left uninitialised on purpose of the checks below: the zeros expected for the missing chunk
    // have to come from the fill function itself.
    packet_block_physics_response_t sky, solid;
    ws_edit_lock();
    // Chunk 40 along x was never loaded. The reply must still name the cell asked about, with
    // valid at 0.
    ws_physics_query_fill_locked(dim(), 64 * 40, Y, 7, &sky);
    ws_physics_query_fill_locked(dim(), 7, ground, 7, &solid);
    ws_edit_unlock();
    EXPECT_EQ(sky.valid, 0);
    EXPECT_EQ(sky.x, 64 * 40);
    EXPECT_EQ(sky.mass, 0.0f);
    EXPECT_EQ(solid.valid, 1);
    EXPECT_GT(solid.mass, 0.0f);
    EXPECT_GT(solid.temperature, 150.0f);
    EXPECT_EQ(solid.kinetic.state, 0);
    EXPECT_EQ(solid.pipe.flags, 0);
    EXPECT_EQ(solid.electric.flags, 0);
}

TEST_F(WsBurst, AnEmptyPipeReadsAsAPipeWithoutAWallLoad)
{
    place("base:pipe", 15, Y, 15);
    packet_block_physics_response_t readout;
    ws_edit_lock();
    // Runs the pipe pass once before the readout, in the same hold of the lock.
    ws_pipes_tick(dim(), 1000000);
    ws_physics_query_fill_locked(dim(), 15, Y, 15, &readout);
    ws_edit_unlock();
    EXPECT_EQ(readout.valid, 1);
    EXPECT_EQ(readout.pipe.flags & 1, 1);
    EXPECT_EQ(readout.wall.present, 0);
    EXPECT_EQ(readout.electric.flags, 0);
}

TEST_F(WsBurst, QueuedQueryIsAnsweredOnTheDrainEvenForAMissingChunk)
{
    net().player_set(uuid, 0.5, Y, 0.5);
    // Three questions, two answers: a loaded cell, a cell in a missing chunk, and dimension 7,
    // which does not exist and gets no reply. Replies come in the order asked, so the second is
    // the one for x 100000.
    world_service_block_physics_query(uuid, 0, 3, Y, 3, nullptr);
    world_service_block_physics_query(uuid, 0, 100000, Y, 3, nullptr);
    world_service_block_physics_query(uuid, 7, 3, Y, 3, nullptr);
    std::vector<ws_edit_effect_t> effects;
    ws_edit_lock();
    ws_edits_drain(false, &effects);
    ws_edit_unlock();
    std::vector<ws_test::sent_t> sent = net().sent_of(uuid, PACKET_BLOCK_PHYSICS_RESPONSE);
    ASSERT_EQ(sent.size(), 2u);
    packet_block_physics_response_t far;
    net_buffer_t r = net_buffer_reader(sent[1].bytes.data(), sent[1].bytes.size());
    ASSERT_TRUE(packet_block_physics_response_read(&r, &far));
    EXPECT_EQ(far.x, 100000);
    EXPECT_EQ(far.valid, 0);
}

// ---- script access ----

TEST_F(WsBurst, GasTakeTakesWholePacketsOnlyAndVentsRefuseNothingAndTheMedium)
{
    const uint16_t gas = blocks_id_get("base:water");
    ASSERT_NE(gas, 0);
    // Gas moves in packets of 16, so the smaller of held and asked is rounded down to a multiple
    // of 16. With 48 held and 20 asked, 20 becomes 16 and 32 stay; asking for 10 gives nothing.
    const struct {
        uint32_t held, asked, taken;
    } cases[] = {{48, 20, 16}, {16, 20, 16}, {32, 10, 0}, {32, 0, 0}};
    for (const auto &c : cases) {
        ws_edit_lock();
        cell_gas_species_t pair{gas, (uint16_t)c.held};
        ASSERT_TRUE(chunk_store_gas_set(dim()->store, 9, Y, 9, &pair, 1));
        EXPECT_EQ(world_service_sim_gas_take(0, 9, Y, 9, gas, c.asked), c.taken) << c.held << " " << c.asked;
        cell_gas_t left{};
        chunk_store_gas_get(dim()->store, 9, Y, 9, &left);
        // A cell emptied by the take lists no species at all, as in the second case (16 - 16), so
        // the first entry may only be read when the count is not zero.
        EXPECT_EQ(left.count ? left.species[0].amount : 0u, c.held - c.taken);
        ws_edit_unlock();
    }
    const int32_t at[3] = {9, Y, 9};
    // One refusal for each bad argument: no species, the dimension's own medium, no amount, an
    // unknown dimension. The last call shows that a large amount with no position is accepted.
    EXPECT_FALSE(world_service_gas_vent(0, 0, 100, at));
    EXPECT_FALSE(world_service_gas_vent(0, dim()->medium, 100, at));
    EXPECT_FALSE(world_service_gas_vent(0, gas, 0, at));
    EXPECT_FALSE(world_service_gas_vent(3, gas, 100, at));
    EXPECT_TRUE(world_service_gas_vent(0, gas, 100000, nullptr));
}

TEST_F(WsBurst, SimFormsFailOnUnloadedCellsWhereTheTwinsLoadThem)
{
    ws_block_view_t view;
    const int32_t far = 64 * 40;
    ws_edit_lock();
    // The sim form runs under the lock and must be tried first: the twin below loads the chunk,
    // after which this call would no longer meet an unloaded cell.
    EXPECT_FALSE(world_service_sim_block_read(0, far, 10, far, &view));
    ws_edit_unlock();
    EXPECT_TRUE(world_service_block_read(0, far, 10, far, &view));
    EXPECT_EQ(view.dimension, 0);
    EXPECT_FALSE(world_service_block_read(9, 0, 0, 0, &view));
}

TEST_F(WsBurst, LayersGoIntoTheLowestFreeSlotAndComeOutOfTheTopmost)
{
    const uint16_t sand = blocks_id_get("base:sand");
    ASSERT_NE(sand, 0);
    ws_edit_lock();
    // Two layers fill slots 0 and 1, and species 0 is refused. Taking one empties slot 1 and keeps
    // slot 0; after the second take no sand is left, so the third fails.
    EXPECT_TRUE(world_service_sim_layer_add(0, 11, Y, 11, sand, 0.0f));
    EXPECT_TRUE(world_service_sim_layer_add(0, 11, Y, 11, sand, 0.0f));
    EXPECT_FALSE(world_service_sim_layer_add(0, 11, Y, 11, 0, 0.0f));
    uint16_t ids[16];
    uint8_t phases[16];
    block_edit_cell_slots(dim()->store, 11, Y, 11, ids, phases);
    EXPECT_EQ(ids[0], sand);
    EXPECT_EQ(ids[1], sand);
    EXPECT_TRUE(world_service_sim_layer_take(0, 11, Y, 11, sand));
    block_edit_cell_slots(dim()->store, 11, Y, 11, ids, phases);
    EXPECT_EQ(ids[0], sand);
    EXPECT_NE(ids[1], sand);
    EXPECT_TRUE(world_service_sim_layer_take(0, 11, Y, 11, sand));
    EXPECT_FALSE(world_service_sim_layer_take(0, 11, Y, 11, sand));
    ws_edit_unlock();
}

// ---- hot ground stacks ----

TEST_F(WsBurst, HotGroundStacksMeltOrCatchFireByWholeLayers)
{
    const struct {
        const char *item;
        uint32_t count;
        float kelvin;
        uint32_t used;
        bool burning;
    } cases[] = {
        {"base:wax_chunk", 40, 400.0f, 32, false}, // two layers poured, 8 units kept
        {"base:wax_chunk", 40, 300.0f, 0, false},  // below its melting point
        {"base:wax_chunk", 10, 400.0f, 0, false},  // not a whole layer
        {"base:oak", 20, 700.0f, 16, true},        // capped at one whole cell
        {"base:oak", 20, 500.0f, 0, false},        // below its ignition point
    };
    int32_t x = 20;
    for (const auto &c : cases) {
        const item_def_t *def = items_def_get(c.item);
        ASSERT_NE(def, nullptr) << c.item;
        item_state_t state{};
        state.temperature = c.kelvin;
        // Gives each case a fresh cell, from x 22 to x 30 with one cell between, so nothing poured
        // or lit by one case lies under the next.
        x += 2;
        ws_edit_lock();
        EXPECT_EQ(ws_item_heat_land_locked(dim(), x, Y, 20, c.item, def, c.count, &state, c.kelvin), c.used)
            << c.item << " " << c.kelvin;
        EXPECT_EQ(phys_cell_burn_def(dim()->store, x, Y, 20) != 0, c.burning) << c.item << " " << c.kelvin;
        ws_edit_unlock();
    }
}

TEST_F(WsBurst, TheHeatPassWarmsTrackedGroundPilesAndMeltsTheHotOnes)
{
    const uint16_t wax = items_id_get("base:wax_chunk"), flint = items_id_get("base:flint");
    ASSERT_NE(wax, 0);
    ASSERT_NE(flint, 0);
    ws_edit_lock();
    // The three piles lie three cells apart along x, so each has its own cell to trade heat with.
    const uint32_t hot = ws_slot_open(dim(), 40, Y, 20, wax, 40, 255, 0.5f, 0.0f, 0.5f, 0, nullptr)->id;
    ws_item_find(dim(), hot)->state.temperature = 400.0f;
    const uint32_t warm = ws_slot_open(dim(), 43, Y, 20, wax, 40, 255, 0.5f, 0.0f, 0.5f, 0, nullptr)->id;
    ws_item_find(dim(), warm)->state.temperature = 310.0f;
    // Never given a temperature, so it stays at 0, which means untracked. The pass must leave it
    // so.
    const uint32_t quiet = ws_slot_open(dim(), 46, Y, 20, flint, 5, 255, 0.5f, 0.0f, 0.5f, 0, nullptr)->id;
    const uint64_t piles = dim()->items->count;
    // Clears the time of the last pass, so that the one at 50000 is due.
    dim()->items_heat_ms = 0;
    net().reset();
    net().player_set(uuid, 0.5, Y, 0.5);
    ws_items_heat_pass(dim(), 50000);
    // Two whole layers poured, 8 units left lying.
    const ws_item_t *h = ws_item_find(dim(), hot);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->count, 8u);
    // The hot pile shrank but was not removed, so the number of piles has to stay the same.
    EXPECT_EQ(dim()->items->count, piles);
    EXPECT_NE(block_word_id(chunk_store_block_get(dim()->store, 40, Y, 20)), dim()->medium);
    // Below its melting point: it only exchanges heat with its cell.
    const ws_item_t *w = ws_item_find(dim(), warm);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->count, 40u);
    EXPECT_NE(w->state.temperature, 310.0f);
    EXPECT_EQ(block_word_id(chunk_store_block_get(dim()->store, 43, Y, 20)), dim()->medium);
    EXPECT_EQ(ws_item_find(dim(), quiet)->state.temperature, 0.0f);
    EXPECT_TRUE(dim()->items->changed);
    ws_edit_unlock();
    EXPECT_FALSE(net().sent_of(uuid, PACKET_ITEM_SPAWN).empty()) << "the smaller pile is re-sent";
}

// Four hot piles share a cell on a wall floor: the players hear of each cell
// the pass warmed once, with the temperature the pass left there, and the
// floor's neighbours wake.
TEST_F(WsBurst, TheHeatPassFollowsUpEachCellItWarmedOnceWithWhatItLeft)
{
    place("base:wall", 60, Y - 1, 20);
    place("base:wall", 61, Y - 1, 20);
    const uint16_t flint = items_id_get("base:flint");
    ASSERT_NE(flint, 0);
    ws_edit_lock();
    // Puts the neighbour to sleep after both walls are placed and before the pass, so that finding
    // it awake later is the work of the pass.
    chunk_store_dynamics_tier_clear(dim()->store, 61, Y - 1, 20, CHUNK_TIER_ALL);
    for (int i = 0; i < 4; i++) {
        // Spreads the four piles over one cell at x offsets 0.2, 0.4, 0.6 and 0.8. All of them
        // exchange heat with the same two cells, which could yield up to four updates each if
        // every pile reported for itself.
        ws_item_t *p = ws_slot_open(dim(), 60, Y, 20, flint, 16, 1, 0.2f + 0.2f * (float)i, 0.0f, 0.5f, 0, nullptr);
        ASSERT_NE(p, nullptr);
        p->state.temperature = 700.0f;
        p->awake = 0;
    }
    dim()->items_heat_ms = 0;
    net().reset();
    net().player_set(uuid, 0.5, Y, 0.5);
    ws_items_heat_pass(dim(), 50000);
    // Zeroed first, so a neighbour that is not listed reads as having no active tiers.
    chunk_dynamics_t beside{};
    const bool listed = chunk_store_dynamics_get(dim()->store, 61, Y - 1, 20, &beside);
    // The expected temperatures are read under the same lock hold as the pass, before anything
    // else can change the cells.
    struct seen_t {
        int32_t y;
        float delta;
        int updates;
    } cells[] = {{Y, ws_cell_temperature_delta(dim(), 60, Y, 20), 0},
                 {Y - 1, ws_cell_temperature_delta(dim(), 60, Y - 1, 20), 0}};
    ws_edit_unlock();
    EXPECT_GT(cells[1].delta, 0.0f) << "the piles warm their floor";
    for (const ws_test::sent_t &sent : net().sent_of(uuid, PACKET_BLOCK_UPDATE)) {
        packet_block_update_t u{};
        net_buffer_t r = net_buffer_reader(sent.bytes.data(), sent.bytes.size());
        ASSERT_TRUE(packet_block_update_read(&r, &u));
        for (seen_t &c : cells)
            if (u.x == 60 && u.y == c.y && u.z == 20) {
                c.updates++;
                // Compared exactly: an update sent after the first pile but before the last would
                // carry an earlier temperature.
                EXPECT_EQ(u.temperature, c.delta) << "cell at y " << c.y;
            }
    }
    // A cell whose temperature delta is zero must not be reported at all; one with any delta,
    // exactly once.
    for (const seen_t &c : cells)
        EXPECT_EQ(c.updates, c.delta != 0.0f ? 1 : 0) << "cell at y " << c.y;
    EXPECT_TRUE(listed && (beside.tiers & CHUNK_TIER_MOTION) && (beside.tiers & CHUNK_TIER_HEAT))
        << "the floor's neighbour is awake";
}

// The same piles lie in two like cells: in cell A one after another in the
// pile list, in cell B each followed by a hot pile of a third cell, so every
// B pile finds its cells afresh. The pass must leave both alike, bit for bit:
// a pile after another in its cell sees what the one before it left there,
// its temperatures and, after a pour, its matter.
TEST_F(WsBurst, PilesSharingACellLeaveWhatTheyLeaveOneAtATime)
{
    struct pile_t {
        const char *item;
        uint32_t count;
        float kelvin; // 0: untracked, at ambient
    };
    const struct {
        const char *name;
        bool floor; // a wall under the cell, else open air
        pile_t piles[4];
    } cases[] = {
        {"hot and ambient on a wall",
         true,
         {{"base:flint", 16, 700.0f}, {"base:stone", 32, 0.0f}, {"base:flint", 16, 600.0f}, {"base:stone", 32, 0.0f}}},
        {"a pour in the middle of the cell's run",
         true,
         {{"base:flint", 16, 700.0f}, {"base:wax_chunk", 40, 400.0f}, {"base:flint", 16, 0.0f}, {"base:flint", 16, 650.0f}}},
        {"in the air",
         false,
         {{"base:flint", 16, 700.0f}, {"base:stone", 32, 0.0f}, {"base:flint", 16, 0.0f}, {"base:stone", 32, 500.0f}}},
    };
    const uint16_t flint = items_id_get("base:flint");
    ASSERT_NE(flint, 0);
    // The cases sit 16 cells apart, starting at -60, -44 and -28, so the last cell used is -20 and
    // all of them lie in the loaded chunks.
    int32_t x0 = -60;
    for (const auto &c : cases) {
        const int32_t ax = x0, bx = x0 + 4, cx = x0 + 8, z = 20;
        x0 += 16;
        if (c.floor) {
            place("base:wall", ax, Y - 1, z);
            place("base:wall", bx, Y - 1, z);
        }
        ws_edit_lock();
        // Removes piles left by the previous case, always from index 0, so the list holds only
        // this case's piles in the order they are opened.
        while (dim()->items->count > 0)
            ws_item_entity_drop(dim(), 0);
        // The exact comparison further down only means something if both cells start from the same
        // ambient temperature.
        ASSERT_EQ(ws_cell_ambient_k(dim(), ax, Y, z), ws_cell_ambient_k(dim(), bx, Y, z)) << c.name;
        uint32_t a[4], b[4];
        // Opens one resting pile and returns its id, or 0 if it could not be opened.
        auto open = [&](int32_t x, const pile_t &p, float ox) -> uint32_t {
            ws_item_t *pile =
                ws_slot_open(dim(), x, Y, z, items_id_get(p.item), p.count, 1, ox, 0.0f, 0.5f, 0, nullptr);
            if (!pile)
                return 0;
            pile->state.temperature = p.kelvin;
            pile->awake = 0;
            return pile->id;
        };
        // The opening order is the experiment: the list becomes a0 a1 a2 a3, then b0 c0 b1 c1 and
        // so on. Merging these two loops would break up the run in cell A and leave nothing to
        // compare.
        for (int k = 0; k < 4; k++)
            a[k] = open(ax, c.piles[k], 0.2f + 0.2f * (float)k);
        for (int k = 0; k < 4; k++) {
            b[k] = open(bx, c.piles[k], 0.2f + 0.2f * (float)k);
            ASSERT_NE(open(cx, pile_t{"base:flint", 16, 700.0f}, 0.2f + 0.2f * (float)k), 0u) << c.name;
        }
        dim()->items_heat_ms = 0;
        ws_items_heat_pass(dim(), 50000);
        // Guards against an empty success: two cells also match when the pass does nothing, so at
        // least one pile must have changed its temperature or count.
        bool moved = false;
        for (int k = 0; k < 4; k++) {
            const ws_item_t *pa = ws_item_find(dim(), a[k]), *pb = ws_item_find(dim(), b[k]);
            // A pile may be used up by the pass, but then its twin in the other cell must be gone
            // as well.
            ASSERT_EQ(pa != nullptr, pb != nullptr) << c.name << ", pile " << k;
            if (!pa)
                continue;
            EXPECT_EQ(pa->count, pb->count) << c.name << ", pile " << k;
            EXPECT_EQ(pa->state.temperature, pb->state.temperature) << c.name << ", pile " << k;
            moved |= pa->state.temperature != c.piles[k].kelvin || pa->count != c.piles[k].count;
        }
        // Checks the piles' own cell and the one below it, by matter and by temperature. In the
        // open-air case the lower cell holds no wall, and the same equality is expected.
        for (int32_t y : {Y, Y - 1}) {
            EXPECT_EQ(chunk_store_block_get(dim()->store, ax, y, z), chunk_store_block_get(dim()->store, bx, y, z))
                << c.name << ", cell at y " << y;
            EXPECT_EQ(ws_cell_temperature_delta(dim(), ax, y, z), ws_cell_temperature_delta(dim(), bx, y, z))
                << c.name << ", cell at y " << y;
        }
        EXPECT_TRUE(moved) << c.name << ": the pass moved heat";
        ws_edit_unlock();
    }
}

// Hot piles on floors at the corners and floor of the loaded chunks: the
// pass wakes each warmed floor's neighbours whichever chunk they lie in.
TEST_F(WsBurst, TheHeatPassWakesTheNeighboursOfWarmedFloorsAcrossChunkEdges)
{
    // Along x and z the chunk border lies between -1 and 0, along y between 191 and 192, which is
    // 3 * 64. The last case crosses no border and serves as the plain comparison.
    struct {
        const char *name;
        int32_t floor[3];     // a wall with hot piles on it
        int32_t neighbour[3]; // a wall beside it, asleep before the pass
    } cases[] = {
        {"west across x", {0, Y - 1, 10}, {-1, Y - 1, 10}},
        {"east across x", {-1, Y - 1, 12}, {0, Y - 1, 12}},
        {"north across z", {10, Y - 1, 0}, {10, Y - 1, -1}},
        {"corner, across both", {-1, Y - 1, -1}, {-1, Y - 1, 0}},
        {"down across y", {10, 192, 10}, {10, 191, 10}},
        {"same chunk", {20, Y - 1, 20}, {21, Y - 1, 20}},
    };
    const uint16_t flint = items_id_get("base:flint");
    ASSERT_NE(flint, 0);
    for (const auto &c : cases) {
        place("base:wall", c.floor[0], c.floor[1], c.floor[2]);
        place("base:wall", c.neighbour[0], c.neighbour[1], c.neighbour[2]);
    }
    ws_edit_lock();
    for (const auto &c : cases) {
        for (int i = 0; i < 2; i++) {
            ws_item_t *p = ws_slot_open(dim(), c.floor[0], c.floor[1] + 1, c.floor[2], flint, 16, 1,
                                        0.3f + 0.4f * (float)i, 0.0f, 0.5f, 0, nullptr);
            ASSERT_NE(p, nullptr) << c.name;
            p->state.temperature = 700.0f;
            p->awake = 0;
        }
    }
    // A loop of its own, after all the walls and piles are in place, so that setting up one case
    // cannot wake a neighbour another case has just put to sleep.
    for (const auto &c : cases)
        chunk_store_dynamics_tier_clear(dim()->store, c.neighbour[0], c.neighbour[1], c.neighbour[2], CHUNK_TIER_ALL);
    dim()->items_heat_ms = 0;
    ws_items_heat_pass(dim(), 50000);
    for (const auto &c : cases) {
        EXPECT_GT(ws_cell_temperature_delta(dim(), c.floor[0], c.floor[1], c.floor[2]), 0.0f)
            << c.name << ": the piles warm their floor";
        chunk_dynamics_t beside{};
        const bool listed =
            chunk_store_dynamics_get(dim()->store, c.neighbour[0], c.neighbour[1], c.neighbour[2], &beside);
        EXPECT_TRUE(listed && (beside.tiers & CHUNK_TIER_MOTION) && (beside.tiers & CHUNK_TIER_HEAT))
            << c.name << ": the floor's neighbour is awake";
        EXPECT_EQ(beside.kept, 0.0f) << c.name;
    }
    ws_edit_unlock();
}

// ---- slot heat ----

class WsSlotHeat : public WsBurst {
protected:
    // Filled in by players_resolve. The player store and the heat pass use this id, not the client
    // id it was resolved from.
    uint8_t player[16] = {0};

    void SetUp() override
    {
        ASSERT_TRUE(players_init(dir.file("players").c_str()));
        WsBurst::SetUp();
        const uint8_t client[16] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
        ASSERT_TRUE(players_resolve(client, "Ann", player));
        // Forgets earlier pass times, so the first pass of a test is due whatever time it gives.
        ws_players_heat_reset();
    }
    void TearDown() override
    {
        // The service goes down before the player store it works on, the reverse of the order in
        // SetUp.
        world_service_shutdown();
        players_shutdown();
        WsBurst::TearDown();
    }
    // Puts eight of the item in the right hand. A temperature of 0 leaves the stack untracked, at
    // ambient.
    void hold(const char *item, float kelvin)
    {
        item_state_t state{};
        state.temperature = kelvin;
        ASSERT_TRUE(players_slot_set(player, "base:right_hand", item, 8, &state));
    }
    // The slot view brings an item state that must be freed here, so the temperature is copied out
    // first.
    float held_temperature()
    {
        player_slot_view_t view{};
        EXPECT_TRUE(players_slot_get(player, "base:right_hand", &view));
        float t = view.state.temperature;
        item_state_free(&view.state);
        return t;
    }
    // Runs the heat pass for a single player at the given time in milliseconds. The x position
    // picks the chunk, so a test can move the player onto unloaded ground.
    void pass(uint64_t now, double x = 0.5)
    {
        ws_player_t p{};
        memcpy(p.uuid, player, 16);
        p.x = x, p.y = Y, p.z = 0.5;
        ws_edit_lock();
        ws_players_heat_pass(&p, 1, now);
        ws_edit_unlock();
    }
};

TEST_F(WsSlotHeat, AHotStackCoolsAgainstTheAirOnceASecond)
{
    hold("base:stone", 900.0f);
    pass(10000);
    const float first = held_temperature();
    EXPECT_LT(first, 900.0f);
    EXPECT_GT(first, 0.0f);
    // Only 500 ms after the last pass, so the value must stay exactly the same. The next call
    // comes a full 1000 ms after it and is already due.
    pass(10500); // not due yet
    EXPECT_EQ(held_temperature(), first);
    pass(11000);
    EXPECT_LT(held_temperature(), first);
}

TEST_F(WsSlotHeat, StacksAtAmbientInQuietChunksAndPlayersInUnloadedChunksAreLeftAlone)
{
    hold("base:stone", 0.0f);
    pass(10000);
    EXPECT_EQ(held_temperature(), 0.0f);
    hold("base:stone", 900.0f);
    // Without the reset, an unchanged stack might only mean that the pass was not due. With it,
    // the reason must be the player's chunk, number 50 along x, which is not loaded.
    ws_players_heat_reset();
    pass(20000, 64.0 * 50);
    EXPECT_EQ(held_temperature(), 900.0f);
}

TEST_F(WsSlotHeat, StoredValuesAndVisibilityFollowFiveKelvinBands)
{
    const uint16_t stone = blocks_id_get("base:stone");
    ASSERT_NE(stone, 0);
    const item_def_t *def = items_def_get("base:stone");
    ASSERT_NE(def, nullptr);
    ws_edit_lock();
    float ambient = physics_ambient_at(dim()->store, &dim()->params, 0, Y + 1, 0, nullptr, nullptr);
    ws_edit_unlock();
    // A stack a hair off ambient settles to untracked and says so.
    ws_edit_lock();
    // Half a kelvin above ambient. Since 0 stands for a stack at ambient, the stored value is
    // expected to drop straight to 0 and not to the ambient temperature.
    float stored = ambient + 0.5f, w = 0.0f;
    uint16_t strata = 0;
    bool visible = false;
    ASSERT_TRUE(ws_stack_heat_step(dim(), 0, Y + 1, 0, false, false, def, 8, &stored, 1.0f, &w, &strata, &visible));
    EXPECT_EQ(stored, 0.0f);
    EXPECT_TRUE(visible);
    EXPECT_EQ(strata, stone);
    ws_edit_unlock();
}

} // namespace
