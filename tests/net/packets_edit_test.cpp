// Edit, use and ground-item packets: random round trips, exact sizes, bytes
// pinned by hand and the malformed payloads the readers refuse.
#include "net/packets_edit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/packet_bytes.h"

namespace {

// Each round fills one packet of every layout from the same generator and passes it to
// packet_expect_round_trip with its writer and reader. Fields the reader takes as they are get the
// full range of their type; the few it restricts are drawn from the accepted range, because a
// refused or altered value would fail the comparison. A round trip alone cannot show a field order
// wrong on both sides, so the hand-written byte tests below are needed too.
TEST(PacketsEdit, EveryLayoutRoundTripsOverRandomValues)
{
    // The fixed seed gives the same values on each run, so a failing round, named by the trace,
    // can be repeated. Adding or removing a draw shifts every value after it.
    packet_rng_t rng(5);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        packet_block_action_t ba{};
        ba.kind = rng.u8();
        ba.x = rng.i32();
        ba.y = rng.i32();
        ba.z = rng.i32();
        ba.block = rng.u16();
        ba.shape = rng.u8();
        ba.orientation = rng.u8();
        ba.paint = rng.u16();
        ba.temperature = rng.f32();
        ba.force = rng.u8();
        ba.hand = rng.u8();
        packet_expect_round_trip(packet_block_action_write, packet_block_action_read, ba);
        // No field here varies in length, so the size is exact for any values: 1 for the kind, 12
        // for the position, 2 + 1 + 1 + 2 for block, shape, orientation and paint, 4 for the
        // temperature, 1 + 1 for force and hand, 25 in all.
        EXPECT_EQ(packet_encode(packet_block_action_write, ba).size(), PACKET_BLOCK_ACTION_SIZE);

        packet_layer_action_t la{};
        la.kind = rng.u8();
        la.x = rng.i32();
        la.y = rng.i32();
        la.z = rng.i32();
        la.slot = rng.u8();
        la.block = rng.u16();
        la.phase = rng.u8();
        la.force = rng.u8();
        la.strata_orientation = rng.u8();
        la.temperature = rng.f32();
        la.hand = rng.u8();
        packet_expect_round_trip(packet_layer_action_write, packet_layer_action_read, la);
        EXPECT_EQ(packet_encode(packet_layer_action_write, la).size(), PACKET_LAYER_ACTION_SIZE);

        packet_item_use_t iu{};
        iu.x = rng.i32();
        iu.y = rng.i32();
        iu.z = rng.i32();
        iu.face = rng.u8();
        iu.hand = rng.u8();
        iu.build_shape = rng.u8();
        iu.aimed_slot = rng.u8();
        iu.action = rng.u16();
        iu.terminal = rng.u8();
        iu.cut = rng.u8();
        packet_expect_round_trip(packet_item_use_write, packet_item_use_read, iu);
        EXPECT_EQ(packet_encode(packet_item_use_write, iu).size(), PACKET_ITEM_USE_SIZE);

        packet_item_place_t ip{};
        ip.x = rng.i32();
        ip.y = rng.i32();
        ip.z = rng.i32();
        ip.face = rng.u8();
        ip.hand = rng.u8();
        ip.aim_x = rng.f32();
        ip.aim_y = rng.f32();
        ip.aim_z = rng.f32();
        ip.orientation = rng.u8();
        ip.onto = rng.u32();
        ip.count = rng.u32();
        rng.text(ip.slot, sizeof ip.slot);
        packet_expect_round_trip(packet_item_place_write, packet_item_place_read, ip);
        // Only an upper bound holds here, because the slot text at the end has a random length.
        // GroundItemRefusals pins the exact maximum with a full slot.
        EXPECT_LE(packet_encode(packet_item_place_write, ip).size(), PACKET_ITEM_PLACE_MAX);

        packet_item_pickup_t pu{};
        pu.id = rng.u32();
        pu.count = rng.u32();
        // The reader keeps only bit 0 of this byte, so an unmasked value such as 3 would come back
        // as 1 and fail the comparison.
        pu.hand = rng.u8() & 1;
        packet_expect_round_trip(packet_item_pickup_write, packet_item_pickup_read, pu);

        // The block physics query has no struct of its own in this test; it travels as a chunk
        // request, a dimension and three coordinates, 14 bytes.
        packet_chunk_request_t q{};
        q.dimension = rng.u16();
        q.x = rng.i32();
        q.y = rng.i32();
        q.z = rng.i32();
        packet_expect_round_trip(packet_block_physics_query_write, packet_block_physics_query_read, q);

        packet_item_spawn_t sp{};
        sp.id = rng.u32();
        sp.dimension = rng.u16();
        sp.x = rng.i32();
        sp.y = rng.i32();
        sp.z = rng.i32();
        sp.offset_x = rng.f32();
        sp.offset_y = rng.f32();
        sp.offset_z = rng.f32();
        sp.face = rng.u8();
        sp.orientation = rng.u8();
        sp.item = rng.u16();
        // Starts at 1 because the spawn reader refuses a count of zero.
        sp.count = 1 + rng.below(1000);
        sp.state.temperature = rng.f32();
        sp.state.latent = rng.f32();
        sp.state.paint = rng.u16();
        sp.state.uses_left = rng.u16();
        // The decoded packet holds an item state that has to be released, so this call also passes
        // a cleanup. The plus sign turns the captureless lambda into a plain function pointer.
        packet_expect_round_trip(packet_item_spawn_write, packet_item_spawn_read, sp,
                                 +[](packet_item_spawn_t *p) { item_state_free(&p->state); });

        packet_item_despawn_t ds{rng.u32()};
        packet_expect_round_trip(packet_item_despawn_write, packet_item_despawn_read, ds);

        packet_item_motion_t mo{};
        mo.dimension = rng.u16();
        // The + 1 lets a completely full packet come up as well as an empty one. Entries past the
        // count stay zero and are not sent.
        mo.count = (uint16_t)rng.below(PACKET_ITEM_MOTION_MAX_ITEMS + 1);
        for (int i = 0; i < mo.count; i++) {
            packet_item_motion_entry_t &e = mo.items[i];
            // Braces evaluate their elements from left to right, so the draws land in the same
            // fields with every compiler. Function arguments would not give that guarantee.
            e = {rng.u32(), rng.i32(), rng.i32(), rng.i32(), rng.f32(), rng.f32(), rng.f32(),
                 rng.f32(), rng.f32(), rng.f32()};
        }
        packet_expect_round_trip(packet_item_motion_write, packet_item_motion_read, mo);
    }
}

// Fills the fields common to all kinds, then only those the given kind carries. Kinds 0 and 1 have
// no case because they send nothing beyond the common part.
void random_interact(packet_rng_t &rng, packet_block_entity_interact_t *p, uint8_t kind)
{
    // The caller passes an uninitialised struct. Fields outside the kind must be zero, since the
    // writer does not send them and a leftover value could not come back.
    memset(p, 0, sizeof *p);
    p->x = rng.i32();
    p->y = rng.i32();
    p->z = rng.i32();
    p->kind = kind;
    p->slot = rng.u16();
    // Hands 0 and 1 are the values usable with every kind; 2 is refused, and 255, no hand, is
    // accepted for kind 0 but not for kind 1.
    p->hand = (uint8_t)rng.below(2);
    p->count = rng.u32();
    switch (kind) {
    case 2:
    case 3:
        rng.text(p->player_slot, sizeof p->player_slot);
        break;
    case 4:
        // The extra 1 keeps the text from being empty, which the reader refuses for the action,
        // its argument and the item of kind 6. The player slot above is drawn without it.
        rng.text(p->action, sizeof p->action, 1);
        rng.text(p->argument, sizeof p->argument, 1);
        break;
    case 5:
        p->destination_slot = rng.u16();
        break;
    case 6:
        rng.text(p->item, sizeof p->item, 1);
        break;
    case 7:
        p->destination_slot = rng.u16();
        p->other_x = rng.i32();
        p->other_y = rng.i32();
        p->other_z = rng.i32();
        break;
    }
}

TEST(PacketsEdit, BlockEntityInteractCarriesTheFieldsOfItsKind)
{
    packet_rng_t rng(6);
    for (int round = 0; round < 10; round++) {
        for (uint8_t kind = 0; kind <= 7; kind++) {
            SCOPED_TRACE(kind);
            packet_block_entity_interact_t in;
            random_interact(rng, &in, kind);
            packet_expect_round_trip(packet_block_entity_interact_write, packet_block_entity_interact_read, in);
        }
    }
    // The longest form: kind 4 with both strings full.
    packet_block_entity_interact_t big{};
    // The common part takes 20 bytes, and the strings add 31 and 191 plus their length prefixes.
    // Zero initialisation leaves the byte after each fill as the terminator.
    big.kind = 4;
    memset(big.action, 'a', 31);
    memset(big.argument, 'g', 191);
    EXPECT_EQ(packet_encode(packet_block_entity_interact_write, big).size(), PACKET_BLOCK_ENTITY_INTERACT_MAX);
}

TEST(PacketsEdit, BlockEntityInteractRefusals)
{
    // Builds the 20 common bytes: position, kind, slot, hand and count. Everything but kind and
    // hand is fixed and valid, so a refusal comes from those two or from what a case appends.
    auto head = [](uint8_t kind, uint8_t hand) {
        bytes_t b;
        b.i32(1).i32(2).i32(3).u8(kind).u16(0).u8(hand).u32(1);
        return b;
    };
    struct case_t {
        const char *what;
        std::vector<uint8_t> payload;
        bool ok;
    };
    // Refused payloads sit beside accepted neighbours that differ in one respect, which shows that
    // the rule itself decides and not a broken head. The cut transfer supplies 10 of the 14 bytes
    // kind 7 needs: a destination slot and two of three coordinates.
    const case_t cases[] = {
        {"kind 8", head(8, 0).v, false},
        {"kind 0 with no hand", head(0, 255).v, true},
        {"kind 1 with no hand", head(1, 255).v, false},
        {"hand 2", head(0, 2).v, false},
        {"action with empty argument", head(4, 1).str("open").str("").v, false},
        {"action with empty name", head(4, 1).str("").str("x").v, false},
        {"action and argument", head(4, 1).str("open").str("x").v, true},
        {"action name of 32 bytes", head(4, 1).str(std::string(32, 'a')).str("x").v, false},
        {"spawn without item", head(6, 0).str("").v, false},
        {"spawn with item", head(6, 0).str("base:stone").v, true},
        {"transfer cut short", head(7, 0).u16(1).i32(0).i32(0).v, false},
        {"player slot of 32 bytes", head(2, 0).str(std::string(32, 's')).v, false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        packet_block_entity_interact_t out;
        EXPECT_EQ(packet_decode(packet_block_entity_interact_read, c.payload, &out), c.ok);
    }
}

TEST(PacketsEdit, BlockActionMatchesHandWrittenBytes)
{
    // The values make byte order visible: 0x0102 must appear as 02 01, 0x1FFF as FF 1F, and -1 as
    // four FF bytes. The initialiser is positional, so reordering the struct's members changes
    // what this test sends.
    packet_block_action_t ba = {0, -1, 64, 2, 0x0102, 3, 0x25, 0x1FFF, 300.0f, 1, 1};
    bytes_t b;
    b.u8(0).raw("\xFF\xFF\xFF\xFF").u32(64).u32(2).u8(0x02).u8(0x01).u8(3).u8(0x25).u8(0xFF).u8(0x1F).f32(300.0f);
    b.u8(1).u8(1); // byte 23 is the force flag, byte 24 the hand
    std::vector<uint8_t> bytes = packet_encode(packet_block_action_write, ba);
    EXPECT_EQ(bytes, b.v);
    EXPECT_EQ(bytes.size(), 25u);

    // The tool action must go out as FE FF, that is 0xFFFE with the low byte first. The whole
    // packet is 20 bytes.
    packet_item_use_t iu = {5, 6, 7, 255, 1, 0, 2, PACKET_ACTION_WIRE_TOOL, 3, 1};
    EXPECT_EQ(packet_encode(packet_item_use_write, iu),
              (std::vector<uint8_t>{5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 255, 1, 0, 2, 0xFE, 0xFF, 3, 1}));
}

// Every other layout of this file, written out by hand field by field with a
// distinct value in each, so that two fields swapped alike in the writer and
// the reader still show.
TEST(PacketsEdit, LayoutsMatchHandWrittenBytes)
{
    struct case_t {
        const char *name;
        std::vector<uint8_t> got;
        std::vector<uint8_t> want;
    };
    packet_layer_action_t la = {2, 3, -4, 5, 6, 0x0708, 1, 9, 10, 250.0f, 1};
    packet_item_place_t ip = {1, 2, 3, 4, 1, 0.25f, -0.5f, 1.0f, 30, 0x11223344, 7, "base:belt/3"};
    packet_item_pickup_t pu = {0x01020304, 9, 1};
    packet_item_despawn_t id = {0xA0B0C0D0};

    // This packet is the template for the other kinds, which copy it and so keep its player slot
    // and item text. The expected bytes contain no such leftovers, so the writer has to choose
    // fields by kind and not by which ones are filled.
    packet_block_entity_interact_t to{};
    to.x = 1, to.y = 2, to.z = 3, to.kind = PACKET_INTERACT_TO_ENTITY, to.slot = 0x0405, to.hand = 1, to.count = 6;
    strcpy(to.player_slot, "base:left_hand");
    strcpy(to.item, "never sent for kind 2");
    packet_block_entity_interact_t act = to;
    // The expected bytes use the literal kinds 2, 4, 5, 6 and 7, so renumbering these constants
    // would fail the test instead of silently changing the protocol.
    act.kind = PACKET_INTERACT_ACTION;
    strcpy(act.action, "run");
    strcpy(act.argument, "fast");
    packet_block_entity_interact_t shift = to;
    shift.kind = PACKET_INTERACT_SHIFT, shift.destination_slot = 0x0A0B;
    packet_block_entity_interact_t spawn = to;
    spawn.kind = PACKET_INTERACT_SPAWN;
    strcpy(spawn.item, "base:stone");
    // Copied from shift, so the destination slot 0x0A0B comes along and is expected ahead of the
    // other position.
    packet_block_entity_interact_t transfer = shift;
    transfer.kind = PACKET_INTERACT_TRANSFER, transfer.other_x = -1, transfer.other_y = 8, transfer.other_z = 9;

    packet_item_spawn_t is{};
    is.id = 77, is.dimension = 2, is.x = -3, is.y = 4, is.z = 5;
    is.offset_x = 0.5f, is.offset_y = 0.25f, is.offset_z = 0.75f;
    is.face = 255, is.orientation = 17, is.item = 0x0304, is.count = 12;
    is.state.temperature = 300.0f, is.state.latent = 2.0f, is.state.paint = 0x0ABC, is.state.uses_left = 5;

    packet_item_motion_t im{};
    im.dimension = 1, im.count = 1;
    im.items[0] = {99, 1, -2, 3, 0.5f, 0.25f, 0.125f, 1.0f, -2.0f, 4.0f};

    bytes_t head;
    head.i32(1).i32(2).i32(3);
    // Copies head on each call, because the append methods change the object they are called on;
    // without the copy, each case would also contain the bytes of the ones before it.
    auto interact = [&](uint8_t kind) { return bytes_t(head).u8(kind).u16(0x0405).u8(1).u32(6); };
    const case_t cases[] = {
        {"layer action", packet_encode(packet_layer_action_write, la),
         bytes_t().u8(2).i32(3).i32(-4).i32(5).u8(6).u16(0x0708).u8(1).u8(9).u8(10).f32(250.0f).u8(1).v},
        {"item place", packet_encode(packet_item_place_write, ip),
         bytes_t().i32(1).i32(2).i32(3).u8(4).u8(1).f32(0.25f).f32(-0.5f).f32(1.0f).u8(30).u32(0x11223344).u32(7)
             .str("base:belt/3").v},
        {"item pickup", packet_encode(packet_item_pickup_write, pu), bytes_t().u32(0x01020304).u32(9).u8(1).v},
        {"item despawn", packet_encode(packet_item_despawn_write, id), bytes_t().u32(0xA0B0C0D0).v},
        {"interact kind 2", packet_encode(packet_block_entity_interact_write, to),
         interact(2).str("base:left_hand").v},
        {"interact kind 4", packet_encode(packet_block_entity_interact_write, act),
         interact(4).str("run").str("fast").v},
        {"interact kind 5", packet_encode(packet_block_entity_interact_write, shift), interact(5).u16(0x0A0B).v},
        {"interact kind 6", packet_encode(packet_block_entity_interact_write, spawn),
         interact(6).str("base:stone").v},
        {"interact kind 7", packet_encode(packet_block_entity_interact_write, transfer),
         interact(7).u16(0x0A0B).i32(-1).i32(8).i32(9).v},
        {"item spawn", packet_encode(packet_item_spawn_write, is),
         bytes_t().u32(77).u16(2).i32(-3).i32(4).i32(5).f32(0.5f).f32(0.25f).f32(0.75f).u8(255).u8(17).u16(0x0304)
             .u32(12)
             // the state's network form: temperature, latent, paint, flags, content, units, uses, statuses, no payload
             .f32(300.0f).f32(2.0f).u16(0x0ABC).u8(0).str("").u16(0).u16(5).u8(0).u8(0).v},
        {"item motion", packet_encode(packet_item_motion_write, im),
         bytes_t().u16(1).u16(1).u32(99).i32(1).i32(-2).i32(3).f32(0.5f).f32(0.25f).f32(0.125f).f32(1.0f).f32(-2.0f)
             .f32(4.0f).v},
        {"block physics query", packet_encode(packet_block_physics_query_write, packet_chunk_request_t{3, -1, 2, 5}),
         bytes_t().u16(3).i32(-1).i32(2).i32(5).v},
    };
    for (const case_t &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PacketsEdit, GroundItemRefusals)
{
    item_state_t plain{};
    std::vector<uint8_t> state(64);
    // The 64 bytes are only scratch space. After the write, the position is the real length, and
    // the vector is cut to it so the state can be appended to a spawn payload without trailing
    // bytes.
    net_buffer_t sw = net_buffer_writer(state.data(), state.size());
    item_state_write(&sw, &plain, 0);
    state.resize(sw.position);
    EXPECT_EQ(state.size(), PACKET_ITEM_STATE_WIRE_MIN);
    // Everything except the count is fixed and valid, so the count alone separates the accepted
    // payload from the refused one.
    auto spawn = [&](uint32_t count) {
        bytes_t b;
        b.u32(9).u16(0).i32(1).i32(2).i32(3).f32(0.5f).f32(0.5f).f32(0.5f).u8(255).u8(0).u16(4).u32(count);
        b.v.insert(b.v.end(), state.begin(), state.end());
        return b.v;
    };
    packet_item_spawn_t sp;
    EXPECT_EQ(spawn(1).size(), PACKET_ITEM_SPAWN_MIN);
    EXPECT_TRUE(packet_decode(packet_item_spawn_read, spawn(1), &sp));
    // A successful decode leaves a state for the caller to release, done here before sp is passed
    // to the next decode.
    item_state_free(&sp.state);
    EXPECT_FALSE(packet_decode(packet_item_spawn_read, spawn(0), &sp));

    // ITEM_MOTION: 24 entries fill 964 bytes; 25 are neither written nor read.
    packet_item_motion_t mo{};
    // Each entry takes 40 bytes, an id, three integers and six floats, after a 4-byte header of
    // dimension and count: 4 + 24 * 40 = 964.
    mo.count = 24;
    EXPECT_EQ(packet_encode(packet_item_motion_write, mo).size(), PACKET_ITEM_MOTION_MAX);
    mo.count = 25;
    // The buffer is well above the 1004 bytes that 25 entries would take, so the writer's refusal
    // must come from the count and not from lack of room.
    std::vector<uint8_t> mem(2000);
    net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
    EXPECT_FALSE(packet_item_motion_write(&w, &mo));
    bytes_t m25;
    // All 25 entries are really present, so the reader cannot be refusing a truncated payload;
    // only the count is out of range.
    m25.u16(0).u16(25).zeros(25 * 40);
    EXPECT_FALSE(packet_decode(packet_item_motion_read, m25.v, &mo));

    // ITEM_PICKUP: only bit 0 of the hand counts.
    struct hand_case_t {
        uint8_t byte;
        uint8_t hand;
    } hands[] = {{0, 0}, {1, 1}, {3, 1}, {2, 0}, {255, 1}};
    // Unlike the block entity interaction, which refuses hand 2, a pickup accepts any of these
    // bytes and reduces it: 2 becomes 0, 3 and 255 become 1.
    for (const hand_case_t &h : hands) {
        bytes_t b;
        b.u32(1).u32(0).u8(h.byte);
        packet_item_pickup_t pu;
        // Stops the test on failure, since pu is uninitialised and its hand would mean nothing
        // after a refused decode.
        ASSERT_TRUE(packet_decode(packet_item_pickup_read, b.v, &pu));
        // The cast makes the failure message show a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(pu.hand, h.hand) << (int)h.byte;
    }

    // ITEM_PLACE: the slot id holds 31 bytes at most.
    auto place = [](const std::string &slot) {
        // The fixed part is 35 bytes, so only the slot text changes the length, and a full 31-byte
        // slot gives exactly the declared maximum.
        bytes_t b;
        b.i32(0).i32(0).i32(0).u8(1).u8(1).f32(0).f32(0).f32(0).u8(0).u32(0).u32(0).str(slot);
        return b.v;
    };
    packet_item_place_t ip;
    EXPECT_TRUE(packet_decode(packet_item_place_read, place(std::string(31, 's')), &ip));
    EXPECT_EQ(place(std::string(31, 's')).size(), PACKET_ITEM_PLACE_MAX);
    EXPECT_FALSE(packet_decode(packet_item_place_read, place(std::string(32, 's')), &ip));
}

} // namespace
