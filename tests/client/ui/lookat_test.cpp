// The look-at tooltip on the real event bus, content registries, locale and a
// client session whose world copy and readouts are fed in code: the model one
// tick builds for cells, players and items, the composition of mixed cells,
// and the texts of the kinetic, pipe and electric readouts.
#include "ui/ui_lookat.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/world/multiblock_mirror.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/shapes.h"
#include "engine/events.h"
#include "net/packets_cell.h"
#include "net/packets_edit.h"
#include "tests/client/control/control_fixture.h"
#include "ui/ui.h"
#include "ui/ui_tip.h"
#include "world/dimensions.h"

namespace {

// Registration has to happen before RUN_ALL_TESTS, so it runs as the initializer of a
// namespace-scope constant; the pointer itself is not read again. GoogleTest takes ownership of
// the environment and deletes it, so nothing here may free it.
testing::Environment *const g_lookat_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// The expected texts in the tests below come from these entries, so rewording one breaks the
// matching expectations. "stairs" has no entry under "shapes", which ShapeNames relies on for its
// fallback case, and "wet_name" keeps the %s into which a block or item name goes ("Wet Stone").
const char *const k_lookat_lang = R"({
  "blocks": {"stone": "Stone", "sand": "Sand", "water": "Water", "ice": "Ice", "steam": "Steam", "air": "Air",
             "flue_gas": "Flue Gas", "dirt": "Dirt"},
  "items": {"copper_wire": "Copper Wire"},
  "statuses": {"wet": "Wetness", "wet_name": "Wet %s"},
  "shapes": {"none": "Full block", "slab": "Slab"},
  "multiblocks": {"ring": "Ring"},
  "machine": {"mode": "Mode", "running": "Running", "slow": "Slow"},
  "tooltip": {"player": "Player", "item": "Item", "contains": "Contains",
              "face": {"down": "Bottom", "up": "Top", "north": "North", "south": "South", "west": "West",
                       "east": "East"},
              "pipe": {"empty": "Empty"}},
  "ui": {"multiblock_master_of": "Core of %s", "multiblock_part_of": "Part of %s"},
  "yes": "Yes", "no": "No"
})";

// The parsed model of one tick.
struct lookat_model_t {
    // Filled by LookTip::tick for a whole model, or made an object by hand when one member builder
    // is run by itself.
    json_doc_t doc;
    // Flattens a member to text so that one string comparison checks both type and value. The
    // bracketed words keep a missing member, a JSON null and an empty string apart: a tooltip row
    // can be null and hidden while its key is still there.
    std::string str(const char *key) const
    {
        const json_value_t *v = json_member(&doc, key);
        if (!v)
            return "<absent>";
        if (v->IsNull())
            return "<null>";
        if (v->IsString())
            return v->GetString();
        if (v->IsBool())
            return v->GetBool() ? "true" : "false";
        // Whole numbers such as "x" and "face_index" pass here. A number stored as a
        // floating-point value, even 3.0, is not an Int64 and ends as "<other>".
        if (v->IsInt64())
            return std::to_string(v->GetInt64());
        return "<other>";
    }
    // "name percent" of each entry of "comps".
    std::vector<std::string> comps() const
    {
        std::vector<std::string> out;
        // A missing or non-array "comps" gives an empty list, so a uniform cell compares equal to
        // a case that lists nothing.
        const json_value_t *array = json_member(&doc, "comps");
        if (array && array->IsArray())
            for (const json_value_t &row : array->GetArray())
                out.push_back(std::string(json_member_string(&row, "name")) + " " +
                              json_member_string(&row, "percent"));
        return out;
    }
    // The "text" of each row of an array member, in order; empty when the member is missing or not
    // an array, so an empty result does not tell those two apart from an array without rows.
    std::vector<std::string> texts(const char *key) const
    {
        std::vector<std::string> out;
        const json_value_t *array = json_member(&doc, key);
        if (array && array->IsArray())
            for (const json_value_t &row : array->GetArray())
                out.push_back(json_member_string(&row, "text"));
        return out;
    }
};

// Drives the tooltip the way the game does: events name the target, fed packets bring the
// readouts, and a tick builds the model that the test then reads. Cells come from the store, so a
// test puts its block first, aims at it second and ticks last.
class LookTip : public control_session_test_t {
protected:
    void SetUp() override
    {
        // The pack files are written before the base class sets up, and content.ids is read after
        // it. A file added below that call would come too late for this order.
        content.write("base/lang/en_us.json", k_lookat_lang);
        content.write("base/statuses/wet.json", R"({"carry": "matter", "merge": "mean",
            "look": {"name": "base:statuses.wet_name", "label": "base:statuses.wet"}})");
        content.write("base/items/copper_wire.json", R"({"texture": "base:items/copper_wire"})");
        content.write("base/multiblocks/ring.json",
                      R"({"master": "base:stone", "layers": [["cMc"]], "key": {"M": "master", "c": "base:sand"}})");
        control_session_test_t::SetUp();
        // Makes air the medium of dimension 0, the one that takes the room left over in a cell.
        // The composition cases depend on it: half a cell of water lists "Air 50%" beside it.
        dimension_empty_set(0, content.ids.air);
        ASSERT_TRUE(ui_lookat_init());
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the tooltip goes first, while the session and content it reads
        // still stand, then the dimension's empty block returns to 0 for later tests.
        ui_lookat_shutdown();
        dimension_empty_set(0, 0);
        control_session_test_t::TearDown();
    }

    // Dispatching queues the event and the flush delivers it, so handlers have run by the time
    // this returns. The size is a parameter of its own so that a test can send a payload of the
    // wrong length. ASSERT_TRUE leaves just this helper; the calling test goes on after a failure.
    static void send(const char *name, const void *payload, size_t size)
    {
        ASSERT_TRUE(events_dispatch(events_type_register(name), payload, size));
        events_flush();
    }
    // The block id is taken from the word, so the two agree in each event built here. The face
    // defaults to 1, the top.
    static lookat_block_event_t block_event(int32_t x, int32_t y, int32_t z, uint64_t word, int8_t face = 1,
                                            float distance = 2.0f)
    {
        lookat_block_event_t e{};
        e.x = x, e.y = y, e.z = z;
        e.block = word;
        e.block_id = block_word_id(word);
        e.face = face;
        e.distance = distance;
        return e;
    }
    void aim_block(int32_t x, int32_t y, int32_t z, int8_t face = 1, float distance = 2.0f)
    {
        // The event carries the word the store holds at this moment. Call put() for the cell
        // first, and aim again if the event itself must carry a later word.
        const lookat_block_event_t e = block_event(x, y, z, chunk_store_block_get(store, x, y, z), face, distance);
        send("lookat:block", &e, sizeof e);
    }
    // Builds into the caller's document. The tests hand in a fresh model for each tick, so members
    // of an earlier model cannot satisfy a later expectation.
    void tick(lookat_model_t *model) { ASSERT_TRUE(ui_lookat_model_build(&model->doc)); }
    void readout(const packet_block_physics_response_t &r)
    {
        // Hands the packet over with its own writer and the client's handler, so a readout enters
        // through the same handler as one from a server.
        feed(cl_block_physics_response_handle, packet_block_physics_response_write, r);
    }
    // A valid answer for one cell with round figures, which show as "26.9 C", "101.3 kPa" and
    // "2.50 t". Tests change single fields before feeding it. The position matters: the tooltip
    // uses an answer just for the cell it names.
    static packet_block_physics_response_t cell_readout(int32_t x, int32_t y, int32_t z)
    {
        packet_block_physics_response_t r{};
        r.x = x, r.y = y, r.z = z;
        r.valid = 1;
        r.temperature = 300.0f;
        r.pressure = 101325.0f;
        r.mass = 2500.0f;
        return r;
    }
    // Takes the arguments in another order than block_word_make, so that shape and orientation can
    // be left out. top is the height of the matter in 256ths of the cell: 256 fills it, 128 is
    // half.
    uint64_t word(uint16_t block, uint8_t phase, uint16_t top, uint8_t shape = 0, uint8_t orientation = 0)
    {
        return block_word_make(block, shape, orientation, phase, top);
    }
    void put(int32_t x, int32_t y, int32_t z, uint64_t w)
    {
        ASSERT_TRUE(chunk_store_block_set(store, x, y, z, w));
    }
};

// The generation counts accepted changes of target. A payload one byte short leaves it at 0, and
// so does "lookat:none" while there is no target. The block then makes it 1, the first "none"
// makes it 2, and the repeated "none" leaves it at 2.
TEST_F(LookTip, PayloadsOfAnotherSizeAreIgnoredAndNoneClearsOnlyATarget)
{
    lookat_model_t model;
    tick(&model);
    EXPECT_EQ(model.str("kind"), "none");
    EXPECT_EQ(model.str("visible"), "false");

    const lookat_block_event_t e = block_event(1, 2, 3, word(content.ids.stone, 0, 256));
    send("lookat:block", &e, sizeof e - 1);
    send("lookat:none", nullptr, 0);
    EXPECT_EQ(g_tip.generation, 0u);
    EXPECT_EQ(g_tip.kind, 0u);

    send("lookat:block", &e, sizeof e);
    lookat_model_t block;
    tick(&block);
    EXPECT_EQ(block.str("kind"), "block");
    EXPECT_EQ(block.str("visible"), "true");
    send("lookat:none", nullptr, 0);
    send("lookat:none", nullptr, 0);
    EXPECT_EQ(g_tip.generation, 2u);
    lookat_model_t none;
    tick(&none);
    EXPECT_EQ(none.str("kind"), "none");
    // Clearing the target must also drop the block's members, not just change the kind.
    EXPECT_EQ(none.doc.MemberCount(), 2u);
}

// Hiding touches just "visible". The target survives, so the tooltip comes back on the next tick
// without a new event once the screen or the menu mode is gone.
TEST_F(LookTip, HiddenOffTheMainScreenAndInMenuMode)
{
    const lookat_block_event_t e = block_event(1, 2, 3, word(content.ids.stone, 0, 256));
    send("lookat:block", &e, sizeof e);
    ui_screen_push(UI_SCREEN_MENU);
    lookat_model_t menu_screen;
    tick(&menu_screen);
    // The screen stack is restored straight after the tick, before the checks, so the menu mode
    // part below starts from the main screen again.
    ui_screen_pop();
    EXPECT_EQ(menu_screen.str("visible"), "false");
    EXPECT_EQ(menu_screen.str("kind"), "block");

    ui_menu_mode_toggle();
    lookat_model_t menu_mode;
    tick(&menu_mode);
    // The second toggle undoes the first; without it the last tick of the test would still be
    // hidden.
    ui_menu_mode_toggle();
    EXPECT_EQ(menu_mode.str("visible"), "false");

    lookat_model_t shown;
    tick(&shown);
    EXPECT_EQ(shown.str("visible"), "true");
}

TEST_F(LookTip, NumberTexts)
{
    // The unit follows the size: 0.5 kg drops to grams and 2500 kg rises to tonnes. Zero, a
    // negative mass and a vanishing one such as 1e-50 all read "0 kg", with no sign or smaller
    // unit.
    const std::pair<double, const char *> masses[] = {
        {0.5, "500 g"}, {2500.0, "2.50 t"}, {12.34, "12.3 kg"}, {0.0, "0 kg"}, {-3.0, "0 kg"}, {1e-50, "0 kg"},
    };
    for (const auto &[kg, text] : masses) {
        char out[32];
        ui_lookat_mass_text(kg, out, sizeof out);
        EXPECT_STREQ(out, text) << kg;
    }
    // Unlike a mass, a pressure keeps its sign and picks its unit by magnitude, so -1500 Pa
    // becomes "-1.5 kPa". Kilopascals get one decimal (1260 Pa rounds to 1.3) and megapascals two.
    const std::pair<float, const char *> pressures[] = {
        {-12.0f, "-12 Pa"}, {1260.0f, "1.3 kPa"}, {2500000.0f, "2.50 MPa"}, {0.0f, "0 Pa"}, {-1500.0f, "-1.5 kPa"},
    };
    for (const auto &[pa, text] : pressures) {
        char out[32];
        ui_lookat_pressure_text(pa, out, sizeof out);
        EXPECT_STREQ(out, text) << pa;
    }

    // 300 K and 3.04 m as the block tooltip shows them.
    put(4, 4, 4, word(content.ids.stone, 0, 256));
    // 300 K less 273.15 is 26.85, shown as 26.9 C; 3.04 m rounds to 3.0m; 101325 Pa is 101.3 kPa.
    aim_block(4, 4, 4, 1, 3.04f);
    readout(cell_readout(4, 4, 4));
    lookat_model_t model;
    tick(&model);
    EXPECT_EQ(model.str("temperature"), "26.9 C");
    EXPECT_EQ(model.str("distance"), "3.0m");
    EXPECT_EQ(model.str("pressure"), "101.3 kPa");
    EXPECT_EQ(model.str("mass"), "2.50 t");
}

// One cell per case at (8, 8, 8): its block word, strata and gas record, and
// the composition the tooltip lists ("uniform" when it lists none).
TEST_F(LookTip, CompositionOfACell)
{
    const uint16_t stone = content.ids.stone, sand = content.ids.sand, water = content.ids.water,
                   flue = content.ids.flue_gas;
    struct case_t {
        const char *name;
        // The lowest matter and how high it reaches. A top of 64 out of 256 is the "Sand 25%" of
        // the fourth case; 16 out of 256 is 6.25%, shown as 6% with air at 94%.
        uint64_t word;
        // Further layers upwards, each as block, upper boundary and phase. Water to 128 with sand
        // to 256 gives 50% each. Where a boundary lies below the one before it, its layer counts 0
        // and the next is measured from there: sand 128, water 0 and stone 256 - 64 = 192 make
        // 320, hence 40%, 0% and 60%.
        std::vector<chunk_stratum_t> strata;
        // Sixteen units fill a cell, so an amount of 4 is 25%. Over sand at 75% two such gases
        // want 50% but have 25% of room; they are scaled to 12.5% each and both round up to 13%,
        // so the shown percentages need not add up to 100.
        std::vector<cell_gas_species_t> gases;
        // Takes the medium out of the free room. Half a cell of water then has nothing beside it
        // and counts as uniform, while the same cell in air lists two entries.
        bool vacuum;
        // The first listed matter other than the medium. Air leads the list at 94% in the last
        // case, yet the title is "Sand".
        const char *title;
        std::vector<std::string> comps;
    } const cases[] = {
        {"stone fills its cell", word(stone, 0, 256), {}, {}, false, "Stone", {}},
        {"half water in air", word(water, 1, 128), {}, {}, false, "Water", {"Water 50%", "Air 50%"}},
        {"half water in vacuum", word(water, 1, 128), {}, {}, true, "Water", {}},
        // The sort swaps the air forward past the sand, and the gas is the
        // first listed matter that is not the medium.
        {"matter, one gas and the medium", word(sand, 0, 64), {}, {{flue, 4}}, false, "Flue Gas",
         {"Air 50%", "Flue Gas 25%", "Sand 25%"}},
        // The gas record keeps its species by block id: water before flue gas.
        {"gases beyond the free room share it", word(sand, 0, 192), {}, {{flue, 4}, {water, 4}}, false, "Sand",
         {"Sand 75%", "Steam 13%", "Flue Gas 13%"}},
        {"equal amounts keep their order", word(water, 1, 128), {{sand, 256, 0}}, {}, false, "Water",
         {"Water 50%", "Sand 50%"}},
        {"equal amounts the other way", word(sand, 0, 128), {{water, 256, 1}}, {}, false, "Sand",
         {"Sand 50%", "Water 50%"}},
        {"a lower boundary counts nothing", word(sand, 0, 128), {{water, 64, 1}, {stone, 256, 0}}, {}, false,
         "Stone", {"Stone 60%", "Sand 40%", "Water 0%"}},
        {"a little sand in air is titled sand", word(sand, 0, 16), {}, {}, false, "Sand", {"Air 94%", "Sand 6%"}},
    };
    int32_t x = 0;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // A cell of its own for each case, so strata, gases or a vacuum set for one cannot carry
        // over into the next.
        x++;
        // The word goes in before its strata, gas and vacuum records, and the aim follows when the
        // cell is complete.
        put(x, 8, 8, c.word);
        // An empty list is skipped rather than stored, so such a case runs on a cell for which the
        // test sets no record.
        if (!c.strata.empty()) {
            ASSERT_TRUE(chunk_store_strata_set(store, x, 8, 8, c.strata.data(), (uint32_t)c.strata.size()));
        }
        if (!c.gases.empty()) {
            ASSERT_TRUE(chunk_store_gas_set(store, x, 8, 8, c.gases.data(), (uint32_t)c.gases.size()));
        }
        if (c.vacuum) {
            ASSERT_TRUE(chunk_store_gas_vacuum_set(store, x, 8, 8, true));
        }
        aim_block(x, 8, 8);
        lookat_model_t model;
        tick(&model);
        EXPECT_EQ(model.comps(), c.comps);
        EXPECT_EQ(model.str("uniform"), c.comps.empty() ? "true" : "false");
        EXPECT_EQ(model.str("name"), c.title);
    }
}

// Name, id and icon must come from the same entry. The cell holds water and air in equal parts,
// and water, listed first, supplies all three.
TEST_F(LookTip, AMixedCellTakesItsTitleIdAndIconFromItsFirstMatter)
{
    put(3, 3, 3, word(content.ids.water, 1, 128));
    aim_block(3, 3, 3);
    lookat_model_t model;
    tick(&model);
    EXPECT_EQ(model.str("name"), "Water");
    EXPECT_EQ(model.str("id"), "base:water");
    EXPECT_EQ(model.str("icon_item"), "base:water");
    const json_value_t *comps = json_member(&model.doc, "comps");
    // The size is asserted before the rows are indexed, because indexing past the end of the array
    // is an error in itself.
    ASSERT_TRUE(comps && comps->IsArray() && comps->Size() == 2);
    EXPECT_STREQ(json_member_string(&(*comps)[0], "item"), "base:water");
    EXPECT_STREQ(json_member_string(&(*comps)[1], "item"), ""); // air has no item

    // Melting in place: the single matter changes and the title follows
    // without a new event.
    put(3, 3, 3, word(content.ids.stone, 0, 256));
    // The last event still carries the half-water word, so "Stone" can only come from this tick
    // reading the cell again.
    lookat_model_t after;
    tick(&after);
    EXPECT_EQ(after.str("name"), "Stone");
    EXPECT_EQ(after.str("uniform"), "true");
}

// An answer is matched to the target by its cell when the model is built, not by the order of
// arrival: the packet for (5, 5, 5) comes before either aim, is held back while (6, 5, 5) is the
// target, and shows as soon as the aim moves to its cell.
TEST_F(LookTip, ReadoutMembersWaitForTheAnswerForTheAimedCell)
{
    put(5, 5, 5, word(content.ids.stone, 0, 256));
    put(6, 5, 5, word(content.ids.stone, 0, 256));
    packet_block_physics_response_t r = cell_readout(5, 5, 5);
    r.status_count = 1;
    r.statuses[0] = status_entry_t{content.ids.wet, 0, 0.5f};
    // Latent heat is shown as banked over needed: 100 of 400 is "25 %".
    r.latent_banked = 100.0f, r.latent_needed = 400.0f;
    snprintf(r.tooltip, sizeof r.tooltip, "%s", R"(["base:machine.running"])");
    readout(r);
    // The last answer is for another cell: nothing of it shows.
    aim_block(6, 5, 5);
    lookat_model_t waiting;
    tick(&waiting);
    // While waiting, the basic rows keep a dash as placeholder, and the others are null or empty.
    // They are present, not absent, since str() would otherwise return "<absent>".
    EXPECT_EQ(waiting.str("temperature"), "- C");
    EXPECT_EQ(waiting.str("pressure"), "- kPa");
    EXPECT_EQ(waiting.str("mass"), "-");
    EXPECT_EQ(waiting.str("latent"), "<null>");
    // No "Wet" yet: the status that changes the name comes with the readout, while the block comes
    // from the store.
    EXPECT_EQ(waiting.str("name"), "Stone");
    EXPECT_TRUE(waiting.texts("entity_lines").empty());
    EXPECT_EQ(waiting.str("kinetic"), "false");
    EXPECT_EQ(waiting.str("elec_voltage"), "<null>");
    EXPECT_EQ(waiting.str("pipe_drive"), "<null>");

    // No packet is sent again here; the answer fed at the start is still the last one and now fits
    // the target.
    aim_block(5, 5, 5);
    lookat_model_t answered;
    tick(&answered);
    EXPECT_EQ(answered.str("temperature"), "26.9 C");
    EXPECT_EQ(answered.str("latent"), "25 %");
    EXPECT_EQ(answered.str("name"), "Wet Stone");
    EXPECT_EQ(answered.texts("entity_lines"), std::vector<std::string>{"Running"});
    const json_value_t *rows = json_member(&answered.doc, "statuses");
    ASSERT_TRUE(rows && rows->IsArray());
    EXPECT_EQ(rows->Size(), 1u);
}

// The low two bits of the orientation are the axis (0 is Y, 1 is X, 2 is Z) and the bits above
// count quarter turns about it. So 2 << 2 is Y turned by 180 degrees, and 2 | (1 << 2) is Z turned
// by 90.
TEST_F(LookTip, FaceSpinShapeAndWall)
{
    struct case_t {
        const char *name;
        uint64_t word;
        // Faces run 0 bottom, 1 top, 2 north, 3 south, 4 west. A value outside the six faces, such
        // as 6 or the -1 of an eye inside the cell, shows "-" but keeps the axis beside it.
        int8_t face;
        // The spin is empty for an unturned block, and also for the slab, although its word holds
        // the same two quarter turns that read 180 degrees on a full block.
        const char *face_text, *spin, *shape;
    } const cases[] = {
        {"unturned, top face", word(content.ids.stone, 0, 256), 1, "Top (Y)", "", "Full block"},
        {"turned twice about its axis", word(content.ids.stone, 0, 256, 0, 2 << 2), 4, "West (Y)", "180\xC2\xB0",
         "Full block"},
        {"lying along x", word(content.ids.stone, 0, 256, 0, 1), 2, "North (X)", "", "Full block"},
        {"lying along z", word(content.ids.stone, 0, 256, 0, 2 | (1 << 2)), 3, "South (Z)", "90\xC2\xB0",
         "Full block"},
        {"a slab never spins", word(content.ids.stone, 0, 256, (uint8_t)content.ids.slab, 2 << 2), 0,
         "Bottom (Y)", "", "Slab"},
        {"a face beyond 5", word(content.ids.stone, 0, 256), 6, "- (Y)", "", "Full block"},
        {"from inside", word(content.ids.stone, 0, 256), -1, "- (Y)", "", "Full block"},
    };
    int32_t x = 0;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        x++;
        put(x, 9, 9, c.word);
        aim_block(x, 9, 9, c.face);
        lookat_model_t model;
        tick(&model);
        EXPECT_EQ(model.str("face"), c.face_text);
        // The index is passed on as it came, even where the face has no name.
        EXPECT_EQ(model.str("face_index"), std::to_string(c.face));
        EXPECT_EQ(model.str("spin"), c.spin);
        EXPECT_EQ(model.str("shape"), c.shape);
        EXPECT_EQ(model.str("x"), std::to_string(x));
    }

    put(1, 10, 1, word(content.ids.stone, 0, 256));
    aim_block(1, 10, 1);
    struct wall_t {
        // The load is a fraction, so 0.4 is "40 %". At 0.005 both wall rows are null, although the
        // wall is marked present and has a pressure difference. The two pressures pick their units
        // separately, as in "1.3 kPa / 2.50 MPa".
        float load, difference, rating;
        const char *load_text, *dp;
    } const walls[] = {
        {0.005f, 1260.0f, 2500000.0f, "<null>", "<null>"},
        {0.4f, 1260.0f, 2500000.0f, "40 %", "1.3 kPa / 2.50 MPa"},
        {0.4f, -12.0f, 900.0f, "40 %", "-12 Pa / 900 Pa"},
    };
    for (const wall_t &w : walls) {
        // The aim stays on the cell from above; each new answer replaces the last one, and the
        // next tick shows it.
        packet_block_physics_response_t r = cell_readout(1, 10, 1);
        r.wall.present = 1;
        r.wall.load = w.load, r.wall.difference = w.difference, r.wall.rating = w.rating;
        readout(r);
        lookat_model_t model;
        tick(&model);
        EXPECT_EQ(model.str("wall_load"), w.load_text) << w.load;
        EXPECT_EQ(model.str("wall_dp"), w.dp) << w.load;
    }
}

TEST_F(LookTip, AMultiblockNamesItsCoreAndItsParts)
{
    multiblock_cell_t cells[4];
    // The pattern "cMc" has three cells, and the call returns the two around the core. The core at
    // (20, 20, 20) is therefore placed separately.
    ASSERT_EQ(multiblocks_cells_get("base:multiblocks/ring", 0, 20, 20, 20, cells, 4), 2u);
    put(20, 20, 20, word(content.ids.stone, 0, 256));
    for (uint32_t i = 0; i < 2; i++)
        put(cells[i].x, cells[i].y, cells[i].z, word(content.ids.sand, 0, 256));
    packet_multiblock_state_t state{0, 20, 20, 20, 0, 1, "base:multiblocks/ring"};
    // Placing the blocks does not announce a multiblock; the state packet tells the client that
    // one stands here, so it is fed before the first aim.
    feed(cl_multiblock_state_handle, packet_multiblock_state_write, state);

    aim_block(20, 20, 20);
    lookat_model_t core;
    tick(&core);
    EXPECT_EQ(core.str("multiblock"), "Core of Ring");
    aim_block(cells[0].x, cells[0].y, cells[0].z);
    lookat_model_t part;
    tick(&part);
    EXPECT_EQ(part.str("multiblock"), "Part of Ring");
    // A cell outside the structure gives an empty string, not a null or a missing member.
    aim_block(2, 20, 2);
    lookat_model_t outside;
    tick(&outside);
    EXPECT_EQ(outside.str("multiblock"), "");
}

// An empty name falls back to the translated tag, so the tooltip has a title either way.
TEST_F(LookTip, APlayerShowsItsNameOrTheTag)
{
    struct case_t {
        const char *name, *shown;
    } const cases[] = {{"steve", "steve"}, {"", "Player"}};
    for (const case_t &c : cases) {
        lookat_player_event_t e{};
        snprintf(e.name, sizeof e.name, "%s", c.name);
        e.distance = 4.26f;
        send("lookat:player", &e, sizeof e);
        lookat_model_t model;
        tick(&model);
        EXPECT_EQ(model.str("kind"), "player");
        EXPECT_EQ(model.str("name"), c.shown);
        EXPECT_EQ(model.str("tag"), "Player");
        EXPECT_EQ(model.str("distance"), "4.3m");
        // Holds the player model to its five members: no cell or item rows may slip in.
        EXPECT_EQ(model.doc.MemberCount(), 5u);
    }
}

TEST_F(LookTip, AnItemKnownAndUnknown)
{
    lookat_item_event_t e{};
    e.id = 7;
    e.item = items_id_get("base:sand");
    ASSERT_NE(e.item, 0);
    e.count = 3;
    e.distance = 1.5f;
    // The item's cell, which picks the readout: the answer below is for (2, 3, 4) and is used
    // because it matches.
    e.x = 2, e.y = 3, e.z = 4;
    e.state.paint = 0x1F00;
    ASSERT_TRUE(status_list_set(&e.state.statuses, status_entry_t{content.ids.wet, 0, 0.5f}));
    send("lookat:item", &e, sizeof e);
    packet_block_physics_response_t r = cell_readout(2, 3, 4);
    // The item's own temperature is still 0 here, so its row falls back to that of its cell:
    // 274.15 K, or 1.0 C, in both rows.
    r.temperature = 274.15f;
    readout(r);
    lookat_model_t model;
    tick(&model);
    EXPECT_EQ(model.str("kind"), "item");
    EXPECT_EQ(model.str("id"), "base:sand");
    EXPECT_EQ(model.str("icon_item"), "base:sand");
    EXPECT_NE(model.str("name").find("Sand"), std::string::npos);
    EXPECT_EQ(model.str("tag"), "Item");
    EXPECT_EQ(model.str("distance"), "1.5m");
    EXPECT_EQ(model.str("temperature"), "1.0 C");
    EXPECT_EQ(model.str("item_temperature"), "1.0 C");
    EXPECT_EQ(model.str("paint"), "#00f");
    EXPECT_EQ(model.str("name"), "Wet Sand");
    EXPECT_NE(model.str("item_mass"), "");
    EXPECT_EQ(model.str("content"), "");
    const json_value_t *status = json_member(&model.doc, "status");
    ASSERT_TRUE(status && status->IsObject());
    // One member for the one status set on the item.
    EXPECT_EQ(status->MemberCount(), 1u);

    // The event is reused, so the wet status and the cell stay as they were and just the fields
    // set here differ.
    e.id = 8;
    // An id with no item behind it. Its id, icon and mass become empty strings and its name "?",
    // and the status still applies to that, giving "Wet ?".
    e.item = 60000;
    // Now that the item has a temperature of its own, it takes the place of the cell's: 26.9 C
    // instead of 1.0 C.
    e.state.temperature = 300.0f;
    e.state.paint = 0;
    send("lookat:item", &e, sizeof e);
    lookat_model_t unknown;
    tick(&unknown);
    EXPECT_EQ(unknown.str("id"), "");
    EXPECT_EQ(unknown.str("icon_item"), "");
    EXPECT_EQ(unknown.str("item_mass"), "");
    EXPECT_EQ(unknown.str("paint"), "");
    EXPECT_EQ(unknown.str("item_temperature"), "26.9 C");
    EXPECT_EQ(unknown.str("name"), "Wet ?");
}

// The real aiming code runs here in place of hand-made events, so the test starts and stops it
// itself; SetUp starts just the tooltip.
TEST_F(LookTip, TheAimedDroppedItemIsFollowedLiveWithoutARebuild)
{
    ASSERT_TRUE(lookat_init());
    packet_item_spawn_t spawn{};
    spawn.id = 11, spawn.x = 5, spawn.y = 0, spawn.z = 5;
    // Puts the item in the middle of its cell, at x 5.5 and z 5.5. Both eyes sit at z 5.5 and
    // slightly above the floor and look along +x, so the ray meets the item from 4 and from 2
    // blocks away.
    spawn.offset_x = 0.5f, spawn.offset_z = 0.5f;
    spawn.item = items_id_get("base:sand"), spawn.count = 2;
    feed(cl_item_spawn_handle, packet_item_spawn_write, spawn);
    const float dir[3] = {1, 0, 0};
    const float far_eye[3] = {1.5f, 0.1f, 5.5f}, near_eye[3] = {3.5f, 0.1f, 5.5f};
    lookat_update(far_eye, dir, 0);
    events_flush();
    lookat_model_t first;
    tick(&first);
    ASSERT_EQ(first.str("kind"), "item");
    // Kept to prove below that the second tick reuses the model: the built generation must stay
    // the same while the distance changes.
    const uint64_t built = g_tip.built_generation;
    const std::string far_distance = first.str("distance");

    // Same target, nearer eye: no event, the distance follows.
    lookat_update(near_eye, dir, 0);
    events_flush();
    lookat_model_t second;
    tick(&second);
    // The test asks just for a different distance, since the exact figure depends on where the ray
    // meets the item's bounds.
    EXPECT_NE(second.str("distance"), far_distance);
    EXPECT_EQ(g_tip.built_generation, built);
    EXPECT_EQ(second.str("name"), first.str("name"));
    lookat_shutdown();
}

// Covers the three fallbacks in turn: a translated name, the last part of the id where there is no
// translation, and "?" for a number that has no shape.
TEST_F(LookTip, ShapeNames)
{
    char out[64];
    _shape_name(0, out, sizeof out);
    EXPECT_STREQ(out, "Full block");
    _shape_name((uint8_t)content.ids.slab, out, sizeof out);
    EXPECT_STREQ(out, "Slab");
    _shape_name((uint8_t)content.ids.stairs, out, sizeof out); // no translation: the id's tail
    EXPECT_STREQ(out, "stairs");
    _shape_name(200, out, sizeof out);
    EXPECT_STREQ(out, "?");
}

// A plain string is translated. An item gets its count after a times sign from 2 upwards, so 1 and
// a missing count show the bare name. A text with a value joins them by a colon, translating true
// and ids, and stands alone if the value is empty or an array. Other entries are skipped without
// ending the list, and a text that is no valid JSON array gives no lines.
TEST_F(LookTip, EntityLines)
{
    struct case_t {
        const char *lines;
        std::vector<std::string> shown;
    } const cases[] = {
        {R"(["base:machine.running", {"item": "base:sand", "count": 3}, {"text": "base:machine.mode", "value": 2.5},
            {"text": "base:machine.mode", "value": true}, 5])",
         {"Running", "Sand \xC3\x97" "3", "Mode: 2.5", "Mode: Yes"}},
        {R"([{"item": "base:sand", "count": 1}, {"item": "base:sand"}, {"text": "base:machine.mode", "value": ""},
            {"text": "base:machine.mode", "value": "base:machine.slow"}, {"text": "base:machine.mode", "value": [1]},
            {"other": 1}, ""])",
         {"Sand", "Sand", "Mode", "Mode: Slow", "Mode"}},
        {R"({"not": "an array"})", {}},
        {"[1, 2", {}},
        {"", {}},
    };
    for (const case_t &c : cases) {
        lookat_model_t model;
        // A new document is null and cannot take members, so it is made an object first. It is
        // then passed twice: as the document and as the value that receives the lines.
        model.doc.SetObject();
        _lookat_entity_lines(&model.doc, &model.doc, c.lines);
        EXPECT_EQ(model.texts("entity_lines"), c.shown) << c.lines;
    }
}

// ---- Machine readouts -------------------------------------------------------------------

struct lookat_members_t {
    lookat_model_t model;
    // Runs one readout builder on an empty object, with no event, target or tick. The document
    // therefore holds just what that builder wrote, which lets a test compare the full list of
    // keys.
    explicit lookat_members_t(void (*build)(json_doc_t *, json_value_t *, const packet_block_physics_response_t *),
                              const packet_block_physics_response_t &r)
    {
        model.doc.SetObject();
        build(&model.doc, &model.doc, &r);
    }
    std::string str(const char *key) const { return model.str(key); }
};

TEST_F(LookTip, KineticTexts)
{
    packet_block_physics_response_t r{};
    r.kinetic.state = 2, r.kinetic.axis = 1;
    // Radians per second: 10.47 x 60 / 2 pi is 99.98, shown as "+100.0 rpm". The sign is written
    // for both directions.
    r.kinetic.speed = 10.47f;
    r.kinetic.torque = -1500.0f, r.kinetic.strength = 2000000.0f;
    // A load or an own torque of exactly 0 leaves its row null; own_torque feeds "kin_drive",
    // while drive and load_share feed the two "kin_net" rows.
    r.kinetic.power = 12000.0f, r.kinetic.load = 300.0f, r.kinetic.own_torque = 0.0f;
    r.kinetic.drive = 2500.0f, r.kinetic.load_share = -40.0f;
    lookat_members_t k(_lookat_kinetics, r);
    EXPECT_EQ(k.str("kin_state"), "running");
    EXPECT_EQ(k.str("kin_speed"), "+100.0 rpm Y");
    EXPECT_EQ(k.str("kin_torque"), "-1.5 kN\xC2\xB7m / 2.00 MN\xC2\xB7m");
    EXPECT_EQ(k.str("kin_power"), "12.0 kW");
    EXPECT_EQ(k.str("kin_load"), "300 N\xC2\xB7m");
    EXPECT_EQ(k.str("kin_drive"), "<null>");
    EXPECT_EQ(k.str("kin_net_drive"), "2.5 kN\xC2\xB7m");
    EXPECT_EQ(k.str("kin_net_demand"), "-40 N\xC2\xB7m");

    // State 9 and axis 5 are out of range and must still give a text: "none" and Z. The torque of
    // -1500 is carried over from above, and with a strength of 0 the part after the slash
    // disappears.
    r.kinetic.state = 9, r.kinetic.axis = 5, r.kinetic.speed = -1.0f;
    r.kinetic.strength = 0.0f, r.kinetic.load = 0.0f, r.kinetic.own_torque = -20.0f;
    lookat_members_t other(_lookat_kinetics, r);
    EXPECT_EQ(other.str("kin_state"), "none");
    EXPECT_EQ(other.str("kin_speed"), "-9.5 rpm Z");
    EXPECT_EQ(other.str("kin_torque"), "-1.5 kN\xC2\xB7m");
    EXPECT_EQ(other.str("kin_load"), "<null>");
    EXPECT_EQ(other.str("kin_drive"), "-20 N\xC2\xB7m");
}

TEST_F(LookTip, PipeTexts)
{
    packet_block_physics_response_t r{};
    // With flag 1 alone there are no valve or drive rows. Flags 4 and 16 together bring them in
    // further down, and 8 turns the valve from "shut" to "open".
    r.pipe.flags = 1;
    // Too small to show: the flow row is null at 0.04, but reads "-1.2 /s" at -1.25.
    r.pipe.end_flow = 0.04f;
    lookat_members_t empty(_lookat_pipes, r);
    EXPECT_EQ(empty.str("pipe_contents"), "Empty");
    EXPECT_EQ(empty.str("pipe_flow"), "<null>");
    EXPECT_EQ(empty.str("pipe_temperature"), "<null>");
    EXPECT_EQ(empty.str("pipe_valve"), "<null>");
    EXPECT_EQ(empty.str("pipe_drive"), "<null>");
    EXPECT_EQ(empty.str("pipe_drive_dp"), "<null>");
    EXPECT_EQ(empty.str("pipe_pressure"), "0 Pa");

    r.pipe.flags = 1 | 4 | 16;
    // The liquid is shown as layers over volume, "Water 3/16". Gas amounts are divided by 16, so
    // 40 reads 2 and 16 reads 1. Water appears under both names here, as "Water" for the liquid
    // and "Steam" among the gases.
    r.pipe.liquid = content.ids.water, r.pipe.liquid_layers = 3, r.pipe.volume = 16;
    r.pipe.gas_count = 2;
    r.pipe.gases[0].gas = content.ids.air, r.pipe.gases[0].amount = 40;
    r.pipe.gases[1].gas = content.ids.water, r.pipe.gases[1].amount = 16;
    r.pipe.temperature = 293.15f, r.pipe.pressure = 250000.0f, r.pipe.end_flow = -1.25f;
    // The drive flow is in cubic metres per second: 0.0025 becomes "2.5 L/s".
    r.pipe.drive_flow = 0.0025f, r.pipe.drive_pressure = -5000.0f;
    lookat_members_t full(_lookat_pipes, r);
    EXPECT_EQ(full.str("pipe_contents"), "Water 3/16, Air 2, Steam 1");
    EXPECT_EQ(full.str("pipe_pressure"), "250.0 kPa");
    EXPECT_EQ(full.str("pipe_temperature"), "20.0 C");
    EXPECT_EQ(full.str("pipe_flow"), "-1.2 /s");
    EXPECT_EQ(full.str("pipe_valve"), "shut");
    EXPECT_EQ(full.str("pipe_drive"), "2.5 L/s");
    EXPECT_EQ(full.str("pipe_drive_dp"), "-5.0 kPa");
    r.pipe.flags |= 8;
    lookat_members_t open(_lookat_pipes, r);
    EXPECT_EQ(open.str("pipe_valve"), "open");
}

TEST_F(LookTip, ElectricTexts)
{
    // A part that is zero is left out, and with both at zero no kind is named. The DC part is
    // shown by its magnitude, so -5 reads "5.00 V DC".
    struct volts_t {
        float dc, ac;
        const char *text;
    } const volts[] = {
        {12.0f, 0.0f, "12.00 V DC"}, {0.0f, 230.0f, "230.00 V AC"}, {0.0f, 0.0f, "0.00 V"},
        {-5.0f, 2.0f, "5.00 V DC + 2.00 V AC"},
    };
    for (const volts_t &v : volts) {
        packet_block_physics_response_t r{};
        r.electric.flags = 1, r.electric.kind = 1;
        r.electric.v_dc = v.dc, r.electric.v_ac = v.ac;
        lookat_members_t e(_lookat_electric, r);
        EXPECT_EQ(e.str("elec_voltage"), v.text);
    }

    packet_block_physics_response_t none{};
    // An element of kind 0 leaves the voltage and the kind-specific rows out altogether, where
    // other kinds write null. The whole key list is compared, in order, so a new unconditional
    // member has to be added here too.
    none.electric.flags = 1;
    none.electric.circuit_nodes = 3, none.electric.supply = 1500.0f, none.electric.demand = -200.0f;
    lookat_members_t bare(_lookat_electric, none);
    std::vector<std::string> keys;
    for (const auto &m : bare.model.doc.GetObject())
        keys.push_back(m.name.GetString());
    EXPECT_EQ(keys, (std::vector<std::string>{"elec_element", "elec_kind", "elec_blocking", "elec_circuit",
                                              "elec_wires"}));
    EXPECT_EQ(bare.str("elec_element"), "none");
    EXPECT_EQ(bare.str("elec_circuit"), "1.5 kW / -200 W");

    packet_block_physics_response_t battery{};
    battery.electric.flags = 1 | 2 | 4 | 8, battery.electric.kind = 9;
    // Coulombs: 18000 of 36000 is 50 %, and divided by 3600 they are 5.00 and 10.00 Ah.
    battery.electric.value = 36000.0f, battery.electric.charge = 18000.0f;
    battery.electric.winding_temperature = 313.15f;
    battery.electric.wire_count = 2;
    battery.electric.wires[0] = packet_physics_wire_t{items_id_get("base:copper_wire"), 3, 1.5f, 293.15f};
    // A wire with item id 0 still gets its row. Its name is left open, and just the current and
    // temperature after it are checked.
    battery.electric.wires[1] = packet_physics_wire_t{0, 1, 0.25f, 274.15f};
    lookat_members_t b(_lookat_electric, battery);
    EXPECT_EQ(b.str("elec_charge"), "50 % (5.00 / 10.00 Ah)");
    EXPECT_EQ(b.str("elec_kind"), "AC");
    EXPECT_EQ(b.str("elec_open"), "true");
    // The literal is split because a hex escape takes every hex digit that follows, and C is one.
    EXPECT_EQ(b.str("elec_winding"), "40 \xC2\xB0" "C");
    EXPECT_EQ(b.str("elec_ratio"), "<null>");
    EXPECT_EQ(b.str("elec_logic_in"), "<null>");
    const std::vector<std::string> wires = b.model.texts("elec_wires");
    ASSERT_EQ(wires.size(), 2u);
    EXPECT_EQ(wires[0], "Copper Wire x3: 1.50 A, 20 C");
    EXPECT_NE(wires[1].find(": 0.25 A, 1 C"), std::string::npos);

    packet_block_physics_response_t logic{};
    logic.electric.flags = 1, logic.electric.kind = 10;
    logic.electric.logic_inputs = 3, logic.electric.logic_in = 0b101;
    // The two-output text follows from bit 1 of decoder_last making output 1 a 16-bit bus: output
    // 0 takes bit 0 of logic_out and reads 1, and output 1 takes bits 1 to 16, which logic_off
    // marks as off, and reads Z.
    logic.electric.logic_outputs = 2, logic.electric.decoder_last = 0b10;
    logic.electric.logic_out = 0x1, logic.electric.logic_off = 0xFFFFull << 1;
    lookat_members_t l(_lookat_electric, logic);
    EXPECT_EQ(l.str("elec_logic_in"), "1 0 1 ");
    EXPECT_EQ(l.str("elec_logic_out"), "1 Z ");
    EXPECT_EQ(l.str("elec_conducting"), "false");

    packet_block_physics_response_t gate{};
    // For this kind out_v_dc is the gate voltage and keeps its sign; the converter below shows the
    // same field as its output. Flag 16 is what makes "elec_conducting" true.
    gate.electric.flags = 1 | 16, gate.electric.kind = 8, gate.electric.out_v_dc = -3.0f;
    lookat_members_t g(_lookat_electric, gate);
    EXPECT_EQ(g.str("elec_gate"), "-3 V");
    EXPECT_EQ(g.str("elec_conducting"), "true");
    EXPECT_EQ(g.str("elec_blocking"), "false");

    packet_block_physics_response_t converter{};
    converter.electric.flags = 1, converter.electric.kind = 4, converter.electric.value = 0.5f;
    converter.electric.out_v_dc = 6.0f;
    lookat_members_t cv(_lookat_electric, converter);
    EXPECT_EQ(cv.str("elec_ratio"), "\xC3\x97" "0.5");
    EXPECT_EQ(cv.str("elec_out"), "6.00 V DC");
}

// Pins are read from the lowest bit up. A pin whose bit is set in bus takes 16 bits and prints as
// four hex digits, others take one. With 0x1FFFE and bus 2, pin 0 is bit 0, which is high-Z, and
// pin 1 is bits 1 to 16, or 0xFFFF. Without pins the text is "-".
TEST_F(LookTip, LogicPins)
{
    struct case_t {
        uint64_t values, high_z;
        uint8_t count;
        uint16_t bus;
        const char *text;
    } const cases[] = {
        {0b101, 0, 3, 0, "1 0 1 "},
        {0, 0, 0, 0, "-"},
        {0x00AB, 0, 1, 1, "0x00AB "},
        {0, 0xFFFF, 1, 1, "Z "},
        {0x1FFFE, 0x1, 2, 2, "Z 0xFFFF "},
        // Pins stop before the text passes 95 characters: 44 of 60 fit.
        {0, 0, 60, 0, "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "},
    };
    for (const case_t &c : cases) {
        char out[96];
        _logic_pins(c.values, c.high_z, c.count, c.bus, out, sizeof out);
        EXPECT_STREQ(out, c.text) << (int)c.count;
    }
}

} // namespace
