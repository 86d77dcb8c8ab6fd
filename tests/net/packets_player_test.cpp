// Player packets: random round trips, bytes pinned by hand and the malformed
// payloads the readers refuse.
#include "net/packets_player.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "tests/support/packet_bytes.h"

namespace {

// Fills all eleven move fields from the generator. EveryLayoutRoundTripsOverRandomValues uses it
// for the bare move packet and for the move embedded in the player state. A field added to the
// packet has to be drawn here as well, or both round trips run with it at zero.
void random_move(packet_rng_t &rng, packet_player_move_t *m)
{
    m->x = rng.f64();
    m->y = rng.f64();
    m->z = rng.f64();
    m->velocity_x = rng.f32();
    m->velocity_y = rng.f32();
    m->velocity_z = rng.f32();
    m->yaw = rng.f32();
    m->pitch = rng.f32();
    m->dimension = rng.u16();
    m->flags = rng.u8();
    m->sequence = rng.u32();
}

// Item states that survive the network form without any registry.
void random_state(packet_rng_t &rng, item_state_t *s)
{
    // Fields that are not drawn below stay zero, so the state carries no payload and depends on
    // nothing outside the struct.
    memset(s, 0, sizeof *s);
    s->temperature = rng.f32();
    s->latent = rng.f32();
    s->paint = rng.u16();
    // The mask keeps bit 7 clear, so flags lie in 0..127: a drawn 0xFF becomes 0x7F. States with
    // the top bit set are outside what this helper produces.
    s->flags = rng.u8() & 0x7F;
    s->uses_left = rng.u16();
}

// One generator, started from the constant 3, feeds the layouts in turn through 40 rounds. Adding
// or moving a draw therefore changes the values that later layouts receive. A round trip alone
// cannot notice two fields swapped alike in writer and reader, which is why the byte tests below
// exist.
TEST(PacketsPlayer, EveryLayoutRoundTripsOverRandomValues)
{
    packet_rng_t rng(3);
    for (int round = 0; round < 40; round++) {
        // Attaches the round number to failures reported from inside packet_expect_round_trip,
        // which otherwise would not tell which of the 40 rounds went wrong.
        SCOPED_TRACE(round);
        packet_player_move_t mv{};
        random_move(rng, &mv);
        packet_expect_round_trip(packet_player_move_write, packet_player_move_read, mv);

        packet_player_state_t st{};
        rng.bytes(st.uuid, 16);
        random_move(rng, &st.move);
        packet_expect_round_trip(packet_player_state_write, packet_player_state_read, st);

        packet_player_join_t pj{};
        rng.bytes(pj.uuid, 16);
        // The array size is passed so that the text fits the field with its terminator.
        rng.text(pj.name, sizeof pj.name);
        pj.x = rng.f64();
        pj.y = rng.f64();
        pj.z = rng.f64();
        pj.yaw = rng.f32();
        pj.pitch = rng.f32();
        pj.dimension = rng.u16();
        packet_expect_round_trip(packet_player_join_write, packet_player_join_read, pj);

        packet_player_leave_t pl{};
        rng.bytes(pl.uuid, 16);
        packet_expect_round_trip(packet_player_leave_write, packet_player_leave_read, pl);

        packet_player_rename_t pr{};
        rng.bytes(pr.uuid, 16);
        rng.text(pr.name, sizeof pr.name);
        packet_expect_round_trip(packet_player_rename_write, packet_player_rename_read, pr);

        packet_inventory_set_t is{};
        rng.text(is.slot, sizeof is.slot);
        rng.text(is.item, sizeof is.item);
        is.count = rng.u32();
        packet_expect_round_trip(packet_inventory_set_write, packet_inventory_set_read, is);

        packet_slot_move_t sm{};
        // Both slot ids are drawn with an extra argument of 1, unlike the other texts in this
        // test, because packet_slot_move_read refuses an empty from or to slot. An empty draw
        // would fail the round trip although the layout is right.
        rng.text(sm.from, sizeof sm.from, 1);
        rng.text(sm.to, sizeof sm.to, 1);
        sm.count = rng.u32();
        packet_expect_round_trip(packet_slot_move_write, packet_slot_move_read, sm);

        // The value is a whole random byte and not just 0 or 1, so the round trip also demands
        // that larger values come back unchanged.
        packet_godmode_t gm{rng.u8()};
        packet_expect_round_trip(packet_godmode_write, packet_godmode_read, gm);

        packet_message_t msg{};
        msg.kind = rng.u8();
        rng.text(msg.name, sizeof msg.name);
        rng.text(msg.text, sizeof msg.text);
        packet_expect_round_trip(packet_message_write, packet_message_read, msg);

        packet_use_failed_t uf{};
        rng.text(uf.reason, sizeof uf.reason);
        uf.notice = rng.u8();
        packet_expect_round_trip(packet_use_failed_write, packet_use_failed_read, uf);

        // The line field holds up to 4095 characters and a terminator, so the packet is kept on
        // the heap rather than in the stack frame of the test.
        auto cq = std::make_unique<packet_command_request_t>();
        memset(cq.get(), 0, sizeof *cq);
        cq->request_id = rng.u32();
        rng.text(cq->line, sizeof cq->line);
        packet_expect_round_trip(packet_command_request_write, packet_command_request_read, *cq);

        packet_command_run_t cr{};
        cr.request_id = rng.u32();
        rng.text(cr.text, sizeof cr.text);
        packet_expect_round_trip(packet_command_run_write, packet_command_run_read, cr);

        packet_discovery_response_t dr{};
        dr.port = rng.u16();
        rng.text(dr.name, sizeof dr.name);
        rng.text(dr.description, sizeof dr.description);
        rng.text(dr.icon_url, sizeof dr.icon_url);
        dr.players = rng.u16();
        dr.max_players = rng.u16();
        packet_expect_round_trip(packet_discovery_response_write, packet_discovery_response_read, dr);
    }
}

// The size is the plain sum of the fields, without padding: three f64 (24), five f32 (20), a u16
// (2), a u8 (1) and a u32 (4) make 51.
TEST(PacketsPlayer, PlayerMoveIs51HandWrittenBytes)
{
    packet_player_move_t mv = {1.0, -2.5, 1e10, 0.5f, -1.0f, 2.0f, 3.25f, -0.125f, 7, 0x81, 0x01020304};
    bytes_t b;
    b.f64(1.0).f64(-2.5).f64(1e10).f32(0.5f).f32(-1.0f).f32(2.0f).f32(3.25f).f32(-0.125f).u16(7).u8(0x81).u32(
        0x01020304);
    std::vector<uint8_t> bytes = packet_encode(packet_player_move_write, mv);
    EXPECT_EQ(bytes.size(), PACKET_PLAYER_MOVE_SIZE);
    EXPECT_EQ(bytes, b.v);
    // Spot bytes written out: 1.0 is 00..00 F0 3F; the sequence closes the body.
    EXPECT_EQ(bytes[6], 0xF0);
    EXPECT_EQ(bytes[7], 0x3F);
    // The last seven bytes are dimension, flags and sequence, with the low byte first: 7 becomes
    // 7, 0, then comes 0x81, and 0x01020304 becomes 4, 3, 2, 1. Writing them as plain numbers
    // checks the byte order independently of the bytes_t helper.
    EXPECT_EQ((std::vector<uint8_t>(bytes.end() - 7, bytes.end())),
              (std::vector<uint8_t>{7, 0, 0x81, 4, 3, 2, 1}));
}

// The other player layouts, written out by hand with a distinct value in
// every field, so that fields swapped alike in the writer and the reader show.
TEST(PacketsPlayer, LayoutsMatchHandWrittenBytes)
{
    // A row holds the encoder's output and the expected bytes side by side. Both are computed
    // while the table is built, so the loop at the end only compares.
    struct case_t {
        const char *name;
        std::vector<uint8_t> got;
        std::vector<uint8_t> want;
    };
    // The uuid bytes run from 0x30 to 0x3F, all different, so a reversed or shifted uuid shows.
    // The rows below append to a copy, bytes_t(uuid_bytes), which leaves the shared 16-byte prefix
    // as it is.
    uint8_t uuid[16];
    bytes_t uuid_bytes;
    for (int i = 0; i < 16; i++) {
        uuid[i] = (uint8_t)(0x30 + i);
        uuid_bytes.u8((uint8_t)(0x30 + i));
    }
    packet_player_state_t ps{};
    memcpy(ps.uuid, uuid, 16);
    ps.move = {1.0, 2.0, 3.0, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9, 10, 11};
    packet_player_join_t pj{};
    memcpy(pj.uuid, uuid, 16);
    strcpy(pj.name, "Ann");
    pj.x = 1.0, pj.y = 2.0, pj.z = 3.0, pj.yaw = 4.0f, pj.pitch = 5.0f, pj.dimension = 6;
    packet_player_leave_t pl{};
    memcpy(pl.uuid, uuid, 16);
    packet_player_rename_t pr{};
    memcpy(pr.uuid, uuid, 16);
    strcpy(pr.name, "Bo");

    // The inventory and the command request are large, so they live on the heap until the deletes
    // at the end. A plain delete is enough for the inventory here, since nothing in this test
    // attaches allocated data to its slots.
    auto *inv = new packet_player_inventory_t{};
    inv->count = 1;
    strcpy(inv->slots[0].slot, "base:left_hand");
    strcpy(inv->slots[0].item, "base:stone");
    inv->slots[0].count = 3;
    inv->slots[0].state.temperature = 290.0f;
    inv->slots[0].state.uses_left = 4;
    packet_inventory_set_t is{"base:head", "base:cap", 1};
    packet_slot_move_t sm{"base:left_hand", "base:right_hand", 2};
    packet_message_t msg{PACKET_MESSAGE_CHAT, "Ann", "hello"};
    packet_use_failed_t uf{"base:actions.fail.no_room", 1};
    auto *cr = new packet_command_request_t{};
    cr->request_id = 12;
    strcpy(cr->line, "print(1)");
    packet_command_run_t run{13, "/time"};
    // The text member is a non-const pointer, hence the casts. Here it borrows a string literal,
    // so these two values must not be given to the packet free functions. The two flag bytes are
    // 1, 0 in one packet and 0, 1 in the other, so swapping them shows.
    packet_command_response_t resp{14, 1, 0, (char *)"done"};
    packet_command_response_t reply{15, 0, 1, (char *)"bad"};
    packet_discovery_response_t dr{25565, "Home", "A world", "http://x/i.png", 3, 8};

    // The manifest writer takes the text itself instead of a packet struct, so it is run by hand
    // on a 64-byte buffer that is then cut to what was written. For "[]" that is a 4-byte length
    // and 2 characters, 6 bytes.
    std::vector<uint8_t> manifest(64);
    net_buffer_t mw = net_buffer_writer(manifest.data(), manifest.size());
    EXPECT_TRUE(packet_command_manifest_write(&mw, "[]"));
    manifest.resize(mw.position);

    const case_t cases[] = {
        {"player state", packet_encode(packet_player_state_write, ps),
         bytes_t(uuid_bytes).f64(1.0).f64(2.0).f64(3.0).f32(4.0f).f32(5.0f).f32(6.0f).f32(7.0f).f32(8.0f).u16(9).u8(10)
             .u32(11).v},
        {"player join", packet_encode(packet_player_join_write, pj),
         bytes_t(uuid_bytes).str("Ann").f64(1.0).f64(2.0).f64(3.0).f32(4.0f).f32(5.0f).u16(6).v},
        {"player leave", packet_encode(packet_player_leave_write, pl), uuid_bytes.v},
        {"player rename", packet_encode(packet_player_rename_write, pr), bytes_t(uuid_bytes).str("Bo").v},
        {"player inventory", packet_encode(packet_player_inventory_write, *inv),
         bytes_t().u8(1).str("base:left_hand").str("base:stone").u32(3)
             // the state's network form, without payload
             .f32(290.0f).f32(0.0f).u16(0).u8(0).str("").u16(0).u16(4).u8(0).u8(0).v},
        {"inventory set", packet_encode(packet_inventory_set_write, is),
         bytes_t().str("base:head").str("base:cap").u32(1).v},
        {"slot move", packet_encode(packet_slot_move_write, sm),
         bytes_t().str("base:left_hand").str("base:right_hand").u32(2).v},
        {"godmode", packet_encode(packet_godmode_write, packet_godmode_t{1}), bytes_t().u8(1).v},
        {"message", packet_encode(packet_message_write, msg), bytes_t().u8(1).str("Ann").str("hello").v},
        {"use failed", packet_encode(packet_use_failed_write, uf),
         bytes_t().str("base:actions.fail.no_room").u8(1).v},
        {"command request", packet_encode(packet_command_request_write, *cr), bytes_t().u32(12).str("print(1)").v},
        {"command run", packet_encode(packet_command_run_write, run), bytes_t().u32(13).str("/time").v},
        {"command response", packet_encode(packet_command_response_write, resp),
         bytes_t().u32(14).u8(1).u8(0).blob("done").v},
        {"command run reply", packet_encode(packet_command_run_reply_write, reply),
         bytes_t().u32(15).u8(0).u8(1).blob("bad").v},
        {"command manifest", manifest, bytes_t().blob("[]").v},
        {"discovery response", packet_encode(packet_discovery_response_write, dr),
         bytes_t().u8(0x4E).u8(0x4C).u8(0x50).u8(0x4D).u16(25565).str("Home").str("A world").str("http://x/i.png")
             .u16(3).u16(8).v},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong layout by name
    // and the deletes below are still reached.
    for (const case_t &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    delete inv;
    delete cr;
}

// The magic is the number 0x4D504C4E, whose bytes from the top spell MPLN. It is sent low byte
// first, so on the wire the letters appear reversed as 4E 4C 50 4D.
TEST(PacketsPlayer, DiscoveryMagicIsMPLN)
{
    uint8_t mem[4];
    net_buffer_t w = net_buffer_writer(mem, sizeof mem);
    // The buffer is exactly four bytes and starts uninitialised. The assertion ends the test if
    // the write fails, before memcmp could look at bytes that were not written.
    ASSERT_TRUE(packet_discovery_request_write(&w));
    const uint8_t expect[4] = {0x4E, 0x4C, 0x50, 0x4D};
    EXPECT_EQ(0, memcmp(mem, expect, 4));
    struct case_t {
        std::vector<uint8_t> bytes;
        bool ok;
    };
    const case_t cases[] = {
        {{0x4E, 0x4C, 0x50, 0x4D}, true},
        {{0x4D, 0x50, 0x4C, 0x4E}, false}, // the letters in reading order
        {{0x4E, 0x4C, 0x50, 0x4E}, false},
        {{0x4E, 0x4C, 0x50}, false},
    };
    for (const case_t &c : cases) {
        net_buffer_t r = net_buffer_reader(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(packet_discovery_request_read(&r), c.ok);
    }
    bytes_t wrong;
    // 0x4D504C4F differs from the magic by one in its lowest byte. The rest is a complete response
    // with port, three strings and two player counts, so the refusal has to come from the magic
    // and not from a short payload.
    wrong.u32(0x4D504C4F).u16(1).str("").str("").str("").u16(0).u16(0);
    packet_discovery_response_t dr;
    EXPECT_FALSE(packet_decode(packet_discovery_response_read, wrong.v, &dr));
}

TEST(PacketsPlayer, StringLimitsPerField)
{
    // Captureless lambdas convert to this plain function pointer, so readers of different packet
    // types fit in one table. The decoded packet is dropped inside the lambda; the rows check
    // acceptance alone.
    typedef bool (*read_t)(net_buffer_t *);
    read_t slot_move = [](net_buffer_t *b) {
        packet_slot_move_t o;
        return packet_slot_move_read(b, &o);
    };
    read_t command_request = [](net_buffer_t *b) {
        auto o = std::make_unique<packet_command_request_t>();
        return packet_command_request_read(b, o.get());
    };
    read_t command_run = [](net_buffer_t *b) {
        packet_command_run_t o;
        return packet_command_run_read(b, &o);
    };
    read_t inventory_set = [](net_buffer_t *b) {
        packet_inventory_set_t o;
        return packet_inventory_set_read(b, &o);
    };
    struct case_t {
        const char *what;
        read_t read;
        std::vector<uint8_t> payload;
        bool ok;
    };
    // The limits are the array sizes less one byte for the terminator: 31 for slot ids, 127 for
    // items, 4095 for a command line and 511 for a command run. The two command limits are tried
    // on both sides, with the longest accepted length and one byte more.
    const case_t cases[] = {
        {"slot move with empty to-slot", slot_move, bytes_t().str("base:left_hand").str("").u32(1).v, false},
        {"slot move with empty from-slot", slot_move, bytes_t().str("").str("base:left_hand").u32(1).v, false},
        {"slot move of 31-byte ids", slot_move, bytes_t().str(std::string(31, 'a')).str("b").u32(1).v, true},
        {"command line of 4095 bytes", command_request, bytes_t().u32(1).str(std::string(4095, 'l')).v, true},
        {"command line of 4096 bytes", command_request, bytes_t().u32(1).str(std::string(4096, 'l')).v, false},
        {"command run of 511 bytes", command_run, bytes_t().u32(1).str(std::string(511, 'r')).v, true},
        {"command run of 512 bytes", command_run, bytes_t().u32(1).str(std::string(512, 'r')).v, false},
        {"inventory set slot of 32 bytes", inventory_set, bytes_t().str(std::string(32, 's')).str("i").u32(1).v,
         false},
        {"inventory set item of 128 bytes", inventory_set, bytes_t().str("s").str(std::string(128, 'i')).u32(1).v,
         false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        net_buffer_t r = net_buffer_reader(c.payload.data(), c.payload.size());
        EXPECT_EQ(c.read(&r), c.ok);
    }
    // Chat and names are cut, not refused.
    bytes_t msg;
    // Both strings exceed their fields: 80 characters are kept as 63 and 600 as 511, which leaves
    // room for the terminator in 64 and 512 bytes.
    msg.u8(1).str(std::string(80, 'n')).str(std::string(600, 't'));
    packet_message_t m;
    ASSERT_TRUE(packet_decode(packet_message_read, msg.v, &m));
    EXPECT_EQ(strlen(m.name), 63u);
    EXPECT_EQ(strlen(m.text), 511u);
    bytes_t uf;
    // The byte after the long string matters: a reader that cuts the text must still step over the
    // 3 surplus characters of the 130. If it stopped after 127, notice would come out as the
    // letter 'k' instead of 1.
    uf.str(std::string(130, 'k')).u8(1);
    packet_use_failed_t u;
    ASSERT_TRUE(packet_decode(packet_use_failed_read, uf.v, &u));
    EXPECT_EQ(strlen(u.reason), 127u);
    EXPECT_EQ(u.notice, 1);
}

TEST(PacketsPlayer, InventoryRoundTripsAndHoldsAtMost128Slots)
{
    packet_rng_t rng(4);
    auto in = std::make_unique<packet_player_inventory_t>();
    memset(in.get(), 0, sizeof *in);
    in->count = 3;
    for (int i = 0; i < 3; i++) {
        rng.text(in->slots[i].slot, sizeof in->slots[i].slot, 1);
        rng.text(in->slots[i].item, sizeof in->slots[i].item, 1);
        in->slots[i].count = rng.u32();
        random_state(rng, &in->slots[i].state);
    }
    // A decoded inventory has to be released with its own free function, so the helper gets that
    // function as a fourth argument.
    packet_expect_round_trip(packet_player_inventory_write, packet_player_inventory_read, *in,
                             packet_player_inventory_free);

    // A record claiming more than 128 sends 128.
    in->count = 200;
    // Slots 3 to 127 are still empty at this point. Giving each slot an id and an item makes the
    // output decodable again, and the index in the id lets the check on slots[127] prove that the
    // last record arrived in its place.
    for (int i = 0; i < PACKET_INVENTORY_SLOTS_MAX; i++) {
        snprintf(in->slots[i].slot, sizeof in->slots[i].slot, "s/%d", i);
        strcpy(in->slots[i].item, "base:stone");
    }
    std::vector<uint8_t> bytes = packet_encode(packet_player_inventory_write, *in);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], 128);
    auto out = std::make_unique<packet_player_inventory_t>();
    ASSERT_TRUE(packet_decode(packet_player_inventory_read, bytes, out.get()));
    EXPECT_EQ(out->count, 128);
    EXPECT_STREQ(out->slots[127].slot, "s/127");
    packet_player_inventory_free(out.get());

    // 129 announced is refused, as is a state that does not decode; nothing
    // read before the fault is kept.
    bytes[0] = 129;
    // The struct was released just above and is reused as the target. The reader has to leave its
    // count at 0 on refusal, so that a caller does not walk slots that were not accepted.
    EXPECT_FALSE(packet_decode(packet_player_inventory_read, bytes, out.get()));
    EXPECT_EQ(out->count, 0);
    bytes_t bad;
    bad.u8(2).str("a").str("base:stone").u32(1);
    item_state_t plain{};
    // A plain state is encoded once and trimmed to its real length. It goes unchanged into the
    // first record, and only then is its last byte altered for the second. Changing it earlier
    // would spoil the first record too, and the test would no longer show that a slot already read
    // is discarded.
    std::vector<uint8_t> state_bytes(64);
    net_buffer_t sw = net_buffer_writer(state_bytes.data(), state_bytes.size());
    item_state_write(&sw, &plain, 0);
    state_bytes.resize(sw.position);
    bad.v.insert(bad.v.end(), state_bytes.begin(), state_bytes.end());
    bad.str("b").str("base:stone").u32(1);
    state_bytes.back() = 1; // a payload marker, which the network form never carries
    bad.v.insert(bad.v.end(), state_bytes.begin(), state_bytes.end());
    EXPECT_FALSE(packet_decode(packet_player_inventory_read, bad.v, out.get()));
    EXPECT_EQ(out->count, 0);
    // Record "a" decodes properly before "b" fails, so an empty first id shows that the reader
    // cleared it again rather than just resetting the count.
    EXPECT_EQ(out->slots[0].slot[0], '\0');
}

TEST(PacketsPlayer, CommandResponsesCarryBlobs)
{
    struct case_t {
        std::string text;
    };
    // The lengths cover an empty text, a short one and one beyond 65535. A 16-bit length would
    // turn 70000 into 4464, so the last case needs the full 32-bit blob length.
    const case_t cases[] = {{""}, {"ok"}, {std::string(70000, 'o')}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.text.size());
        packet_command_response_t in = {77, 1, 0, (char *)c.text.c_str()};
        std::vector<uint8_t> mem(c.text.size() + 64);
        // The response and the run reply share one struct and one layout but have their own write,
        // read and free functions, so the same checks run over both sets.
        for (int reply = 0; reply < 2; reply++) {
            net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
            ASSERT_TRUE(reply ? packet_command_run_reply_write(&w, &in) : packet_command_response_write(&w, &in));
            // The ten bytes are the request id (4), two flag bytes (2) and the blob length (4).
            // With 70000 characters the position is 70010.
            EXPECT_EQ(w.position, 10 + c.text.size());
            net_buffer_t r = net_buffer_reader(mem.data(), w.position);
            packet_command_response_t out;
            ASSERT_TRUE(reply ? packet_command_run_reply_read_alloc(&r, &out)
                              : packet_command_response_read_alloc(&r, &out));
            // An empty blob must still give an empty string and not a null pointer. The assertion
            // also protects the next line, which reads the characters behind the pointer to
            // compare them with the std::string.
            ASSERT_NE(out.text, nullptr);
            EXPECT_EQ(out.text, c.text);
            EXPECT_EQ(out.request_id, 77u);
            EXPECT_EQ(out.final, 1);
            reply ? packet_command_run_reply_free(&out) : packet_command_response_free(&out);
            EXPECT_EQ(out.text, nullptr);
        }
        net_buffer_t w = net_buffer_writer(mem.data(), mem.size());
        ASSERT_TRUE(packet_command_list_write(&w, c.text.c_str()));
        // The reader is limited to the bytes just written, because mem still holds the end of the
        // longer response from the loop above.
        net_buffer_t r = net_buffer_reader(mem.data(), w.position);
        packet_command_manifest_t list;
        ASSERT_TRUE(packet_command_list_read_alloc(&r, &list));
        EXPECT_EQ(list.text, c.text);
        packet_command_list_free(&list);
    }
    // A blob announcing more than is there is refused and leaves no text.
    bytes_t cut;
    // The length says 10 but five characters follow. The target struct is declared without an
    // initialiser, so the null text checked below is something the reader has to set even when it
    // refuses.
    cut.u32(1).u8(1).u8(0).u32(10).raw("short");
    packet_command_response_t out;
    EXPECT_FALSE(packet_decode(packet_command_response_read_alloc, cut.v, &out));
    EXPECT_EQ(out.text, nullptr);
    bytes_t manifest_cut;
    // The payload is just a length one above the limit, with no body behind it. The refusal must
    // again leave a null text.
    manifest_cut.u32(PACKET_BLOB_MAX + 1);
    packet_command_manifest_t m;
    net_buffer_t r = net_buffer_reader(manifest_cut.v.data(), manifest_cut.v.size());
    EXPECT_FALSE(packet_command_manifest_read_alloc(&r, &m));
    EXPECT_EQ(m.text, nullptr);
}

} // namespace
