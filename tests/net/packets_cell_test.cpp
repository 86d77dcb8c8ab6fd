// Cell, readout and structure packets: random round trips, the largest
// encodings, bytes pinned by hand and the malformed payloads the readers
// refuse.
#include "net/packets_cell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/packet_bytes.h"

namespace {

// Builds cell, readout and structure records, runs them through the writers and readers, and
// compares the outcome with the input, with bytes laid out by hand and with the size constants.
// The two record builders keep to the wire's rules, so a failed round trip points at the writer or
// reader and not at the input. The malformed tests start from the other end: they assemble
// payloads with bytes_t that break a limit or stop short, and expect the reader to refuse, trim or
// skip. No state is shared between tests.
void random_statuses(packet_rng_t &rng, uint8_t *count, status_entry_t *entries, uint8_t n)
{
    *count = n;
    // Status ids run from 1 to 65535. The block update reader drops entries whose id is 0, so a
    // random 0 would come back with a smaller count and fail the comparison.
    for (int i = 0; i < n; i++)
        entries[i] = status_entry_t{(uint16_t)(1 + rng.below(0xFFFF)), rng.u16(), rng.f32()};
}

// Fills a record that the writer accepts and that survives the trip unchanged. With full set, the
// counts sit at their limits of 6 statuses, 15 strata and 4 gases, which gives the largest
// encoding; otherwise they run from 0 up to those limits. The record may be uninitialised on
// entry.
void random_update(packet_rng_t &rng, packet_block_update_t *u, bool full)
{
    // Zeroes the padding and the slots past the random counts, which nothing below writes. The
    // callers pass a plain local, so without this leftover stack bytes could upset the comparison
    // after the round trip.
    memset(u, 0, sizeof *u);
    u->x = rng.i32();
    u->y = rng.i32();
    u->z = rng.i32();
    u->block = rng.u16();
    u->shape = rng.u8();
    u->orientation = rng.u8();
    u->paint = rng.u16();
    // Amounts run from 1 to 256 because one byte carries them, with 256 sent as 0. An amount of 0
    // would share that byte and come back as 256, so it cannot take part in a round trip.
    u->amount = (uint16_t)(1 + rng.below(256));
    u->phase = rng.u8();
    u->flags = rng.u8();
    u->temperature = rng.f32();
    random_statuses(rng, &u->status_count, u->statuses, full ? 6 : (uint8_t)rng.below(7));
    u->dynamics = rng.u8();
    u->fall = rng.u8();
    u->strata_count = full ? 15 : (uint8_t)rng.below(16);
    for (int i = 0; i < u->strata_count; i++)
    {
        // Field by field: a braced temporary would bring its padding along.
        u->strata[i].matter = rng.u16();
        // The same 1 to 256 range as the bottom run above, since a stratum's amount uses the same
        // one-byte form. The gas amounts further down have two bytes on the wire and need no such
        // care.
        u->strata[i].amount = (uint16_t)(1 + rng.below(256));
        u->strata[i].stratum = rng.u8();
    }
    u->vacuum = rng.u8();
    u->gas_count = full ? 4 : (uint8_t)rng.below(5);
    for (int i = 0; i < u->gas_count; i++)
        u->gases[i] = packet_gas_t{rng.u16(), rng.u16()};
}

// Builds a readout whose four optional sections may be present or absent. A section left zeroed by
// the memset counts as absent and costs one byte on the wire. The random form skips about half of
// them; full fills all four, along with the arrays and the tooltip.
void random_response(packet_rng_t &rng, packet_block_physics_response_t *p, bool full)
{
    memset(p, 0, sizeof *p);
    p->x = rng.i32();
    p->y = rng.i32();
    p->z = rng.i32();
    p->valid = rng.u8();
    p->phase = rng.u8();
    p->awake = rng.u8();
    p->chunk_active = rng.u8();
    random_statuses(rng, &p->status_count, p->statuses, full ? 6 : (uint8_t)rng.below(7));
    // Which random number lands in which float does not matter, so this list need not follow the
    // wire. Two floats swapped alike in writer and reader would still round trip;
    // LayoutsMatchHandWrittenBytes is what pins their order.
    for (float *f : {&p->temperature, &p->pressure, &p->mass, &p->heat_capacity, &p->latent_banked,
                     &p->latent_needed})
        *f = rng.f32();
    p->support = rng.u8();
    p->support_reach = rng.u8();
    if (full || rng.below(2)) {
        packet_physics_kinetic_t &k = p->kinetic;
        // Runs from 1 to 5, leaving out 0, which marks the section as absent. With state 0 the
        // writer would send that single byte, and the fields filled below would be lost on the
        // way.
        k.state = (uint8_t)(1 + rng.below(5));
        k.axis = rng.u8();
        k.has_weak_point = rng.u8();
        for (float *f : {&k.speed, &k.torque, &k.strength, &k.load, &k.own_torque, &k.power, &k.drive, &k.load_share})
            *f = rng.f32();
        k.members = rng.u32();
        k.weak_x = rng.i32();
        k.weak_y = rng.i32();
        k.weak_z = rng.i32();
    }
    if (full || rng.below(2)) {
        packet_physics_pipe_t &q = p->pipe;
        // Gives 1 to 31, any non-empty mix of the five low bits. As with the kinetic state, 0
        // would mean that there is no pipe section.
        q.flags = (uint8_t)(1 + rng.below(31));
        q.members = rng.u32();
        q.volume = rng.u32();
        q.liquid = rng.u16();
        q.liquid_layers = rng.u32();
        q.gas_count = full ? 4 : (uint8_t)rng.below(5);
        for (int i = 0; i < q.gas_count; i++) {
            q.gases[i].gas = rng.u16();
            q.gases[i].amount = rng.u32();
        }
        for (float *f : {&q.temperature, &q.pressure, &q.surface, &q.wall_limit, &q.end_flow, &q.drive_pressure,
                         &q.drive_difference, &q.drive_flow})
            *f = rng.f32();
        q.open_ends = rng.u32();
    }
    if (full || rng.below(2)) {
        packet_physics_electric_t &e = p->electric;
        e.flags = (uint8_t)(1 + rng.below(31));
        e.kind = rng.u8();
        e.terminals = rng.u8();
        for (float *f : {&e.v_dc, &e.v_ac, &e.i_dc, &e.i_ac, &e.out_v_dc, &e.out_v_ac, &e.out_i_dc, &e.out_i_ac,
                         &e.power, &e.heat, &e.resistance, &e.emf, &e.supply, &e.demand, &e.value, &e.charge,
                         &e.winding_temperature})
            *f = rng.f32();
        e.logic_inputs = rng.u8();
        e.logic_outputs = rng.u8();
        e.decoder_first = rng.u16();
        e.decoder_last = rng.u16();
        e.logic_in = rng.u64();
        e.logic_out = rng.u64();
        e.logic_off = rng.u64();
        e.circuit_nodes = rng.u32();
        // Eight is a hard limit for the reader, which refuses a ninth wire, whereas pipe gases
        // past the fourth are read and dropped.
        e.wire_count = full ? 8 : (uint8_t)rng.below(9);
        for (int i = 0; i < e.wire_count; i++) {
            e.wires[i].item = rng.u16();
            e.wires[i].strands = rng.u8();
            e.wires[i].current = rng.f32();
            e.wires[i].temperature = rng.f32();
        }
    }
    if (full || rng.below(2)) {
        // Any value but 0 marks the wall section as present, and the byte must come back as sent,
        // 200 as 200. The formed byte of a multiblock state differs: it reads back as 0 or 1.
        p->wall.present = (uint8_t)(1 + rng.below(255));
        p->wall.load = rng.f32();
        p->wall.difference = rng.f32();
        p->wall.rating = rng.f32();
    }
    // Fills 383 of the 384 bytes, the longest text the field can hold, and leaves the last one to
    // the memset as the terminator.
    if (full)
        memset(p->tooltip, 't', sizeof p->tooltip - 1);
    else
        rng.text(p->tooltip, sizeof p->tooltip);
}

// Shows that each writer and its reader agree over many mixes of counts and sections. Agreement
// alone does not prove the layout, so two size checks are made along the way and the byte tests
// below do the rest.
TEST(PacketsCell, EveryLayoutRoundTripsOverRandomValues)
{
    packet_rng_t rng(8);
    // One readout serves all 60 rounds. random_response clears it before filling, so nothing
    // carries over from the round before.
    auto response = std::make_unique<packet_block_physics_response_t>();
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        packet_block_update_t bu;
        random_update(rng, &bu, false);
        packet_expect_round_trip(packet_block_update_write, packet_block_update_read, bu);

        random_response(rng, response.get(), false);
        packet_expect_round_trip(packet_block_physics_response_write, packet_block_physics_response_read, *response);

        packet_field_update_t fu{};
        fu.x = rng.i32();
        fu.y = rng.i32();
        fu.z = rng.i32();
        // Joining two draws with AND leaves a bit set about one time in four, roughly 16 of the 64
        // bricks, so sent and skipped bricks lie well mixed.
        fu.mask = rng.u64() & rng.u64();
        // Values go to bricks in the mask and nowhere else. The writer leaves the others out, so a
        // value there would read back as 0 and break the comparison.
        for (int i = 0; i < PACKET_FIELD_BRICKS; i++)
            if (fu.mask & (1ull << i)) {
                fu.air[i] = rng.f32();
                fu.wall[i] = rng.f32();
            }
        packet_expect_round_trip(packet_field_update_write, packet_field_update_read, fu);
        // Twelve bytes of cell and eight of mask make the fixed 20, and each set bit adds an air
        // and a wall float. Sixteen set bits give 20 + 128 = 148 bytes.
        EXPECT_EQ(packet_encode(packet_field_update_write, fu).size(), 20u + 8u * __builtin_popcountll(fu.mask));

        packet_multiblock_state_t ms{};
        ms.dimension = rng.u16();
        ms.x = rng.i32();
        ms.y = rng.i32();
        ms.z = rng.i32();
        // The reader keeps two bits of the rotation and folds formed to 0 or 1, so values outside
        // these ranges would change on the way.
        ms.rotation = (uint8_t)rng.below(4);
        ms.formed = (uint8_t)rng.below(2);
        // Asks for at least one character, because writer and reader both refuse an empty pattern.
        rng.text(ms.pattern, sizeof ms.pattern, 1);
        packet_expect_round_trip(packet_multiblock_state_write, packet_multiblock_state_read, ms);

        packet_block_entity_used_t eu{};
        eu.dimension = rng.u16();
        eu.x = rng.i32();
        eu.y = rng.i32();
        eu.z = rng.i32();
        packet_expect_round_trip(packet_block_entity_used_write, packet_block_entity_used_read, eu);

        packet_wire_t wi{};
        for (float *f : {&wi.ax, &wi.ay, &wi.az, &wi.bx, &wi.by, &wi.bz})
            *f = rng.f32();
        wi.item = rng.u16();
        wi.strands = rng.u8();
        packet_expect_round_trip(packet_wire_write, packet_wire_read, wi);
        // Six floats, a two-byte item and a strand byte: 24 + 2 + 1 = 27. The wire chunk reader
        // holds its count against the bytes that follow, which works because every wire has this
        // one size.
        EXPECT_EQ(packet_encode(packet_wire_write, wi).size(), PACKET_WIRE_SIZE);

        packet_wire_pending_t wp{};
        // Must not be 0: a cleared pending wire is sent as zeros throughout, and the cell,
        // terminal and item drawn below would be lost.
        wp.set = (uint8_t)(1 + rng.below(255));
        wp.dimension = rng.u16();
        wp.x = rng.i32();
        wp.y = rng.i32();
        wp.z = rng.i32();
        wp.terminal = rng.u8();
        wp.item = rng.u16();
        packet_expect_round_trip(packet_wire_pending_write, packet_wire_pending_read, wp);
    }
}

// Ties the size constants to what the writers produce. A field added to a layout without raising
// its constant fails here, before a buffer sized from that constant turns out too small.
TEST(PacketsCell, LargestEncodingsFitTheirBounds)
{
    packet_rng_t rng(9);
    packet_block_update_t bu;
    random_update(rng, &bu, true);
    std::vector<uint8_t> bytes = packet_encode(packet_block_update_write, bu);
    // The fixed part takes 31 bytes; 6 statuses of 8, 15 strata of 4 and 4 gases of 4 add 48 + 60
    // + 16, which makes 155.
    EXPECT_EQ(bytes.size(), PACKET_BLOCK_UPDATE_MAX);
    // No spare byte here: a writer that demanded more room than it uses would fail on this buffer
    // though the encoded size is right.
    std::vector<uint8_t> exact(PACKET_BLOCK_UPDATE_MAX);
    net_buffer_t w = net_buffer_writer(exact.data(), exact.size());
    EXPECT_TRUE(packet_block_update_write(&w, &bu));

    packet_block_update_t empty{};
    // With the counts at 0 the fixed part remains: 12 for the cell, 6 from block to paint, 3 for
    // amount, phase and flags, 4 for the temperature and 6 single bytes, 31 in all. The batch
    // header test of the connection packets uses this constant as the least an update can take.
    EXPECT_EQ(packet_encode(packet_block_update_write, empty).size(), PACKET_BLOCK_UPDATE_MIN);

    // Every section present and full: the readout needs 810 bytes, so a
    // buffer of PACKET_BLOCK_PHYSICS_RESPONSE_MAX always takes it.
    auto full = std::make_unique<packet_block_physics_response_t>();
    random_response(rng, full.get(), true);
    std::vector<uint8_t> readout = packet_encode(packet_block_physics_response_write, *full);
    // The sum is 17 for cell, flags and status count, 48 for statuses, 24 for floats, 2 for
    // support, 51 for kinetic, 76 for pipe, 194 for electric, 13 for wall and 385 for the tooltip
    // with its two-byte length.
    EXPECT_EQ(readout.size(), PACKET_BLOCK_PHYSICS_RESPONSE_MAX);
    EXPECT_GT(readout.size(), 640u);
    packet_expect_round_trip(packet_block_physics_response_write, packet_block_physics_response_read, *full);
    std::vector<uint8_t> sized(PACKET_BLOCK_PHYSICS_RESPONSE_MAX);
    net_buffer_t rw = net_buffer_writer(sized.data(), sized.size());
    EXPECT_TRUE(packet_block_physics_response_write(&rw, full.get()));

    // A record holding more than the wire allows sends the first 6, 4 and 8.
    full->status_count = 9;
    // Sent in full, the 3 extra statuses, 5 extra gases and 12 extra wires would add 24 + 30 + 132
    // bytes and give 996. A size that stays at 810 shows that the writer cuts the counts and does
    // not refuse the record.
    full->pipe.gas_count = 9;
    full->electric.wire_count = 20;
    EXPECT_EQ(packet_encode(packet_block_physics_response_write, *full).size(), PACKET_BLOCK_PHYSICS_RESPONSE_MAX);

    packet_block_physics_response_t *none = new packet_block_physics_response_t{};
    // Cell, four flags, no statuses, six floats, support, four empty sections
    // and an empty tooltip.
    EXPECT_EQ(packet_encode(packet_block_physics_response_write, *none).size(), 12u + 4 + 1 + 24 + 2 + 4 + 2);
    delete none;
}

// Compares with literal numbers instead of bytes_t, so a mistake in that helper cannot hide one in
// the writer. Integers go low byte first: block 0x0203 is sent as 3, 2 and the coordinate -1 as
// four 0xFF.
TEST(PacketsCell, BlockUpdateMatchesHandWrittenBytes)
{
    packet_block_update_t bu{};
    bu.x = 1;
    bu.y = -1;
    bu.z = 2;
    bu.block = 0x0203;
    bu.shape = 4;
    bu.orientation = 0x25;
    bu.paint = 0x1ABC;
    bu.amount = 256;
    bu.phase = 1;
    // The expected bytes hold a 4 for this flag, so its value is part of the protocol and cannot
    // be renumbered at one end alone.
    bu.flags = PACKET_BLOCK_UPDATE_MULTIBLOCK_MASTER;
    bu.temperature = 2.0f;
    bu.status_count = 1;
    bu.statuses[0] = status_entry_t{7, 8, 0.5f};
    bu.dynamics = 0x11;
    bu.fall = 255;
    bu.strata_count = 2;
    // The two strata cover both cases of the one-byte amount: 256 goes out as 0 and has to read
    // back as 256, while 16 is sent as it stands.
    bu.strata[0] = packet_stratum_t{9, 256, 1};
    bu.strata[1] = packet_stratum_t{10, 16, 0};
    bu.vacuum = 0;
    bu.gas_count = 1;
    bu.gases[0] = packet_gas_t{11, 16};
    const std::vector<uint8_t> expect = {
        1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, // cell
        3, 2, 4, 0x25, 0xBC, 0x1A,                      // block, shape, orientation, paint
        0, 1, 4,                                        // a full bottom run travels as 0; phase; flags
        0, 0, 0, 0x40,                                  // 2.0f
        1, 7, 0, 8, 0, 0, 0, 0, 0x3F,                   // one status
        0x11, 255,                                      // dynamics byte, fall
        2, 9, 0, 0, 1, 10, 0, 16, 0,                    // strata: matter, amount, stratum byte
        0, 1, 11, 0, 16, 0,                             // vacuum, one gas
    };
    std::vector<uint8_t> bytes = packet_encode(packet_block_update_write, bu);
    EXPECT_EQ(bytes, expect);
    packet_block_update_t out;
    ASSERT_TRUE(packet_decode(packet_block_update_read, bytes, &out));
    EXPECT_EQ(out.amount, 256);
    EXPECT_EQ(out.strata[0].amount, 256);
    EXPECT_EQ(out.strata[1].amount, 16);
}

// The readout with every section present, each float a different number in
// wire order, so that any two fields swapped alike on both sides show; and the
// structure layouts beside it.
TEST(PacketsCell, LayoutsMatchHandWrittenBytes)
{
    auto *p = new packet_block_physics_response_t{};
    p->x = 1, p->y = -2, p->z = 3, p->valid = 1, p->phase = 2, p->awake = 1, p->chunk_active = 1;
    p->status_count = 1;
    p->statuses[0] = status_entry_t{5, 6, 0.5f};
    p->temperature = 101, p->pressure = 102, p->mass = 103, p->heat_capacity = 104, p->latent_banked = 105;
    p->latent_needed = 106;
    p->support = 2, p->support_reach = 7;
    packet_physics_kinetic_t &k = p->kinetic;
    k.state = 3, k.axis = 2, k.has_weak_point = 1;
    k.speed = 201, k.torque = 202, k.strength = 203, k.load = 204, k.own_torque = 205, k.power = 206, k.drive = 207;
    k.load_share = 208, k.members = 9, k.weak_x = 10, k.weak_y = -11, k.weak_z = 12;
    packet_physics_pipe_t &q = p->pipe;
    q.flags = 0x1F, q.members = 13, q.volume = 14, q.liquid = 15, q.liquid_layers = 16, q.gas_count = 1;
    q.gases[0].gas = 17, q.gases[0].amount = 18;
    q.temperature = 301, q.pressure = 302, q.surface = 303, q.wall_limit = 304, q.end_flow = 305, q.open_ends = 19;
    q.drive_pressure = 306, q.drive_difference = 307, q.drive_flow = 308;
    packet_physics_electric_t &e = p->electric;
    e.flags = 0x1B, e.kind = 4, e.terminals = 2;
    // Lists the floats in wire order, so entry i gets 401 + i and the expected bytes come from the
    // same simple loop. Sorting this list differently would change what the test demands of the
    // writer.
    float *ev[] = {&e.v_dc,  &e.v_ac,   &e.i_dc,   &e.i_ac,       &e.out_v_dc, &e.out_v_ac,
                   &e.out_i_dc, &e.out_i_ac, &e.power, &e.heat,   &e.resistance, &e.emf,
                   &e.supply, &e.demand, &e.value,  &e.charge,     &e.winding_temperature};
    for (int i = 0; i < 17; i++)
        *ev[i] = (float)(401 + i);
    e.logic_inputs = 20, e.logic_outputs = 21, e.decoder_first = 0x0100, e.decoder_last = 0x01FF;
    e.logic_in = 0x11, e.logic_out = 0x22, e.logic_off = 0x33, e.circuit_nodes = 22, e.wire_count = 1;
    e.wires[0] = packet_physics_wire_t{23, 3, 1.5f, 350.0f};
    p->wall = packet_physics_wall_t{1, 501, 502, 503};
    strcpy(p->tooltip, "Battery");

    bytes_t r;
    r.i32(1).i32(-2).i32(3).u8(1).u8(2).u8(1).u8(1);
    r.u8(1).u16(5).u16(6).f32(0.5f);
    for (int i = 0; i < 6; i++)
        r.f32((float)(101 + i));
    r.u8(2).u8(7);
    // A present section opens with its non-zero state or flags byte, here 3. An absent one would
    // put a single 0 in this place and go straight on to the next section.
    r.u8(3).u8(2).u8(1);
    for (int i = 0; i < 8; i++)
        r.f32((float)(201 + i));
    r.u32(9).i32(10).i32(-11).i32(12);
    r.u8(0x1F).u32(13).u32(14).u16(15).u32(16).u8(1).u16(17).u32(18);
    for (int i = 0; i < 5; i++)
        r.f32((float)(301 + i));
    // The count of open ends splits the pipe's floats: 301 to 305 come first, then the integer 19,
    // then 306 to 308.
    r.u32(19).f32(306).f32(307).f32(308);
    r.u8(0x1B).u8(4).u8(2);
    for (int i = 0; i < 17; i++)
        r.f32((float)(401 + i));
    r.u8(20).u8(21).u16(0x0100).u16(0x01FF).u64(0x11).u64(0x22).u64(0x33).u32(22);
    r.u8(1).u16(23).u8(3).f32(1.5f).f32(350.0f);
    r.u8(1).f32(501).f32(502).f32(503);
    r.str("Battery");

    packet_field_update_t fu{};
    // Bits 0, 5 and 63 cover both ends of the mask and a gap. Bricks go out in rising bit order,
    // air before wall, so the floats read 1 to 6 in turn and the packet takes 20 + 24 = 44 bytes.
    fu.x = 1, fu.y = -1, fu.z = 2, fu.mask = (1ull << 63) | (1ull << 5) | 1ull;
    fu.air[0] = 1.0f, fu.wall[0] = 2.0f, fu.air[5] = 3.0f, fu.wall[5] = 4.0f, fu.air[63] = 5.0f, fu.wall[63] = 6.0f;
    fu.air[6] = 99.0f; // not in the mask: not sent
    packet_multiblock_state_t ms{};
    ms.dimension = 1, ms.x = 2, ms.y = -3, ms.z = 4, ms.rotation = 3, ms.formed = 1;
    strcpy(ms.pattern, "base:furnace");
    packet_wire_pending_t wp = {1, 2, -3, 4, 5, 6, 0x0708};

    struct case_t {
        const char *name;
        std::vector<uint8_t> got;
        std::vector<uint8_t> want;
    };
    const case_t cases[] = {
        {"block physics response", packet_encode(packet_block_physics_response_write, *p), r.v},
        {"field update", packet_encode(packet_field_update_write, fu),
         bytes_t().i32(1).i32(-1).i32(2).u64(fu.mask).f32(1).f32(2).f32(3).f32(4).f32(5).f32(6).v},
        {"multiblock state", packet_encode(packet_multiblock_state_write, ms),
         bytes_t().u16(1).i32(2).i32(-3).i32(4).u8(3).u8(1).str("base:furnace").v},
        {"block entity view header",
         packet_encode(packet_block_entity_view_header_write, packet_block_entity_view_header_t{3, 4, -5, 6, 70}),
         bytes_t().u16(3).i32(4).i32(-5).i32(6).u32(70).v},
        {"block entity used", packet_encode(packet_block_entity_used_write, packet_block_entity_used_t{7, 8, 9, -10}),
         bytes_t().u16(7).i32(8).i32(9).i32(-10).v},
        {"wire chunk header",
         packet_encode(packet_wire_chunk_header_write, packet_wire_chunk_header_t{2, -1, 0, 1, 300}),
         bytes_t().u16(2).i32(-1).i32(0).i32(1).u16(300).v},
        {"wire", packet_encode(packet_wire_write, packet_wire_t{1, 2, 3, 4, 5, 6, 0x0A0B, 16}),
         bytes_t().f32(1).f32(2).f32(3).f32(4).f32(5).f32(6).u16(0x0A0B).u8(16).v},
        {"wire pending", packet_encode(packet_wire_pending_write, wp),
         bytes_t().u8(1).u16(2).i32(-3).i32(4).i32(5).u8(6).u16(0x0708).v},
    };
    for (const case_t &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    // The full bound less five statuses, three pipe gases, seven wires and 376 tooltip bytes.
    EXPECT_EQ(r.v.size(), PACKET_BLOCK_PHYSICS_RESPONSE_MAX - 5u * 8u - 3u * 6u - 7u * 11u - (383u - 7u));
    delete p;
}

// Covers limits on counts, entries that are dropped without an error, and masks that promise more
// floats than follow.
TEST(PacketsCell, MalformedCellPackets)
{
    // Lays out an update with the given counts and matching bodies: 31 fixed bytes, 8 per status
    // and 4 per stratum or gas. update(0, 16, 0) is thus a complete 95-byte payload, refused for
    // its count and not for missing data.
    auto update = [](uint8_t statuses, uint8_t strata, uint8_t gases) {
        bytes_t b;
        b.i32(0).i32(0).i32(0).u16(1).u8(0).u8(0).u16(0).u8(0).u8(0).u8(0).f32(0);
        b.u8(statuses);
        for (int i = 0; i < statuses; i++)
            b.u16((uint16_t)(i % 2)).u16(0).f32(1); // every other entry has status 0
        b.u8(0).u8(0).u8(strata).zeros(4u * strata).u8(0).u8(gases).zeros(4u * gases);
        return b.v;
    };
    struct case_t {
        const char *what;
        std::vector<uint8_t> payload;
        bool ok;
    };
    const case_t cases[] = {
        {"15 strata and 4 gases", update(0, 15, 4), true},
        {"16 strata", update(0, 16, 0), false},
        {"5 gases", update(0, 0, 5), false},
        {"7 statuses", update(7, 0, 0), false},
        {"6 statuses", update(6, 0, 0), true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        packet_block_update_t out;
        EXPECT_EQ(packet_decode(packet_block_update_read, c.payload, &out), c.ok);
    }
    packet_block_update_t out;
    // The limit applies to the announced count, before entries are dropped. Ids 0, 1, 0, 1, 0, 1
    // leave three of six, yet seven entries are refused although they too hold just three with a
    // non-zero id.
    ASSERT_TRUE(packet_decode(packet_block_update_read, update(6, 0, 0), &out));
    EXPECT_EQ(out.status_count, 3); // the status-0 entries are dropped
    EXPECT_EQ(out.statuses[0].status, 1);

    // Writers refuse what their readers would refuse.
    packet_block_update_t bad{};
    bad.strata_count = 16;
    // The record would need 95 bytes, so 512 leave the strata count as the reason for the refusal.
    std::vector<uint8_t> mem(512);
    net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
    EXPECT_FALSE(packet_block_update_write(&w, &bad));

    // FIELD_UPDATE with mask 0 carries no floats; a mask without its floats
    // is cut short.
    bytes_t clear;
    clear.i32(1).i32(2).i32(3).u64(0);
    packet_field_update_t fu;
    EXPECT_TRUE(packet_decode(packet_field_update_read, clear.v, &fu));
    bytes_t missing;
    // Bits 0 and 63 call for four floats, 16 bytes, and two floats are there.
    missing.i32(1).i32(2).i32(3).u64(0x8000000000000001ull).f32(1).f32(2);
    EXPECT_FALSE(packet_decode(packet_field_update_read, missing.v, &fu));
    bytes_t brick63;
    // The top bit has to select brick 63, with the first float as air and the second as wall.
    // Bricks outside the mask read as 0.
    brick63.i32(1).i32(2).i32(3).u64(0x8000000000000000ull).f32(1.5f).f32(-2.5f);
    ASSERT_TRUE(packet_decode(packet_field_update_read, brick63.v, &fu));
    EXPECT_EQ(fu.air[63], 1.5f);
    EXPECT_EQ(fu.wall[63], -2.5f);
    EXPECT_EQ(fu.air[0], 0.0f);
}

TEST(PacketsCell, MalformedStructurePackets)
{
    auto multiblock = [](uint8_t rotation, uint8_t formed, const std::string &name) {
        bytes_t b;
        b.u16(0).i32(0).i32(0).i32(0).u8(rotation).u8(formed).str(name);
        return b.v;
    };
    // The announced length and the bytes present are separate arguments, so a case can break
    // either rule: 65537 bytes that are all there, or 100 announced with 99 behind them.
    auto view = [](uint32_t length, size_t present) {
        bytes_t b;
        b.u16(0).i32(0).i32(0).i32(0).u32(length).zeros(present);
        return b.v;
    };
    // Works like the view builder but counts wires. Ten wires need 270 bytes, and the last case
    // supplies 9 * 27 + 26 = 269, one short.
    auto wires = [](uint16_t count, size_t present) {
        bytes_t b;
        b.u16(0).i32(0).i32(0).i32(0).u16(count).zeros(present);
        return b.v;
    };
    // Lambdas without captures convert to this one pointer type. Each keeps its own record type
    // inside, so readers of different packets can share a table that checks acceptance and ignores
    // the decoded values.
    typedef bool (*read_t)(net_buffer_t *);
    read_t read_multiblock = [](net_buffer_t *b) {
        packet_multiblock_state_t o;
        return packet_multiblock_state_read(b, &o);
    };
    read_t read_view = [](net_buffer_t *b) {
        packet_block_entity_view_header_t o;
        return packet_block_entity_view_header_read(b, &o);
    };
    read_t read_wires = [](net_buffer_t *b) {
        packet_wire_chunk_header_t o;
        return packet_wire_chunk_header_read(b, &o);
    };
    struct case_t {
        const char *what;
        read_t read;
        std::vector<uint8_t> payload;
        bool ok;
    };
    const case_t cases[] = {
        {"pattern of 1 byte", read_multiblock, multiblock(0, 1, "p"), true},
        {"empty pattern", read_multiblock, multiblock(0, 1, ""), false},
        {"pattern of 127 bytes", read_multiblock, multiblock(0, 1, std::string(127, 'p')), true},
        {"pattern of 128 bytes", read_multiblock, multiblock(0, 1, std::string(128, 'p')), false},
        {"view of 65536 bytes", read_view, view(65536, 65536), true},
        {"view of 65537 bytes", read_view, view(65537, 65537), false},
        {"view longer than the payload", read_view, view(100, 99), false},
        {"4096 wires", read_wires, wires(4096, 4096 * PACKET_WIRE_SIZE), true},
        {"4097 wires", read_wires, wires(4097, 4097 * PACKET_WIRE_SIZE), false},
        {"more wires than bytes", read_wires, wires(10, 9 * PACKET_WIRE_SIZE + 26), false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        net_buffer_t r = net_buffer_reader(c.payload.data(), c.payload.size());
        EXPECT_EQ(c.read(&r), c.ok);
    }
    // Rotation keeps its low two bits and formed reads as 0 or 1.
    packet_multiblock_state_t ms;
    // Values out of range are folded and not refused: 7 is binary 111 and keeps 11, which is 3,
    // and formed 9 becomes 1.
    ASSERT_TRUE(packet_decode(packet_multiblock_state_read, multiblock(7, 9, "base:furnace"), &ms));
    EXPECT_EQ(ms.rotation, 3);
    EXPECT_EQ(ms.formed, 1);

    // Writers refuse the same.
    std::vector<uint8_t> mem(256);
    net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
    packet_multiblock_state_t unnamed{};
    EXPECT_FALSE(packet_multiblock_state_write(&w, &unnamed));
    // Starts again with a fresh writer for each record, so that one refusal cannot be the cause of
    // the next.
    w = net_buffer_writer(mem.data(), mem.size());
    packet_wire_chunk_header_t many{0, 0, 0, 0, 4097};
    EXPECT_FALSE(packet_wire_chunk_header_write(&w, &many));
    w = net_buffer_writer(mem.data(), mem.size());
    packet_block_entity_view_header_t long_view{0, 0, 0, 0, 65537};
    EXPECT_FALSE(packet_block_entity_view_header_write(&w, &long_view));

    // A cleared pending wire sends zeros whatever the record held.
    packet_wire_pending_t cleared = {0, 5, 6, 7, 8, 9, 10};
    // One byte for set, 2 for the dimension, 12 for the cell, 1 for the terminal and 2 for the
    // item make 18, so a cleared packet is as long as a set one.
    EXPECT_EQ(packet_encode(packet_wire_pending_write, cleared), std::vector<uint8_t>(18, 0));
}

// Contrasts the two ways of handling a count that is too large: surplus pipe gases are consumed
// and dropped, while surplus electric wires fail the packet.
TEST(PacketsCell, PipeGasesBeyondFourAreSkipped)
{
    bytes_t b;
    // Cell, four flag bytes, a status count of 0, six zero floats and two support bytes: 43 bytes
    // that the second payload below repeats.
    b.i32(0).i32(0).i32(0).u8(1).u8(0).u8(0).u8(0).u8(0).zeros(24).u8(0).u8(0);
    b.u8(0);                                      // no kinetic state
    b.u8(1).u32(2).u32(3).u16(4).u32(5).u8(6);    // a pipe with six gases
    for (int i = 0; i < 6; i++)
        b.u16((uint16_t)(100 + i)).u32((uint32_t)i);
    // Five floats, the open-end count and three more floats. Had the reader stopped after four
    // gases, the 12 bytes of the last two would shift all that follows, and open_ends and the
    // tooltip would come out wrong.
    b.zeros(20).u32(1).zeros(12);
    b.u8(0).u8(0).str("tip");
    packet_block_physics_response_t *out = new packet_block_physics_response_t;
    ASSERT_TRUE(packet_decode(packet_block_physics_response_read, b.v, out));
    EXPECT_EQ(out->pipe.gas_count, 4);
    EXPECT_EQ(out->pipe.gases[3].gas, 103);
    EXPECT_EQ(out->pipe.open_ends, 1u);
    EXPECT_STREQ(out->tooltip, "tip");

    // Nine electric wires cannot be read into eight.
    bytes_t e;
    e.i32(0).i32(0).i32(0).u8(1).u8(0).u8(0).u8(0).u8(0).zeros(24).u8(0).u8(0).u8(0).u8(0);
    // Three leading bytes, 17 zero floats, the logic fields and the node count, then a count of 9
    // with all 99 bytes of its wires. The payload is complete, so the refusal rests on the count.
    e.u8(1).u8(1).u8(2).zeros(68).u8(0).u8(0).u16(0).u16(0).u64(0).u64(0).u64(0).u32(0).u8(9).zeros(9 * 11);
    e.u8(0).str("");
    EXPECT_FALSE(packet_decode(packet_block_physics_response_read, e.v, out));
    delete out;
}

} // namespace
