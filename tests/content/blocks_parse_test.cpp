/*
 * Checks how JSON text becomes a block_def_t record: defaults, wrong types, clamps, fallbacks,
 * logged warnings and the record's byte layout. The fixture readies the intern table, then a
 * helper turns text into a JSON document, hands it to blk_def_parse under an interned id and keeps
 * the resulting record until teardown. A second helper wraps the first in a log capture, so a test
 * can check the record and its warnings together. Many tests run a table of inputs through one
 * loop and stream the input into the failure message, which tells which row broke. The 12-bit
 * colour functions are tested directly, without the fixture.
 */
#include "content/blocks_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "tests/support/log_capture.h"

namespace {

// The logger is never started here: logged lines are read from its pre-start
// buffer.
class BlockParse : public testing::Test {
protected:
    // Has to come before any parse, because the helper and several tests call intern_get. A fatal
    // failure in SetUp makes gtest skip the test body.
    void SetUp() override { ASSERT_TRUE(intern_init()); }
    void TearDown() override
    {
        // Records are freed here and not in the tests, so a test may parse many times, compare two
        // live records, or stop early at an ASSERT without leaking them.
        for (block_def_t *def : defs_)
            blk_def_destroy(def);
    }

    // Parses text as the block "t:b"; fails the test when the text is not JSON.
    block_def_t *parse(const std::string &text, const char *name = "t:b")
    {
        json_doc_t doc;
        const char *error = nullptr;
        // EXPECT is used because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns a pointer.
        EXPECT_TRUE(json_parse(&doc, text.data(), text.size(), &error, nullptr)) << text << ": " << error;
        block_def_t *def = blk_def_parse(intern_get(name), &doc);
        // A rejected root gives null, which is returned to the test but not stored, so teardown
        // destroys real records only.
        if (def)
            defs_.push_back(def);
        return def;
    }

    // Parses and returns the warnings it logged.
    std::string parse_logged(const std::string &text, block_def_t **out)
    {
        // The capture has to exist before the parse starts, so that the warnings of this parse
        // fall inside it. It is local, so each call works with a fresh capture.
        log_held_capture_t capture;
        *out = parse(text);
        return capture.take();
    }

private:
    // Non-null records made by parse(). The fixture owns them, so a test must not destroy one
    // itself or it would be freed twice.
    std::vector<block_def_t *> defs_;
};

// Pins the value of each listed field when no key is given. Later tests rely on these defaults
// when they show that a bad value leaves a field as it was.
TEST_F(BlockParse, EmptyObjectIsPlainStrataBlock)
{
    block_def_t *def = parse("{}");
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->id, "t:b");
    EXPECT_EQ(def->kind, (uint32_t)BLOCK_KIND_STRATA);
    EXPECT_EQ(def->no_collision, 0);
    EXPECT_EQ(def->climbable, 0);
    EXPECT_EQ(def->allow_shaped, 0);
    EXPECT_EQ(def->solid, 1);
    EXPECT_EQ(def->item, 1);
    // -1 stands for no tint index, since 0 is a valid one.
    EXPECT_EQ(def->tint_index, -1);
    EXPECT_EQ(def->placement, BLOCK_PLACEMENT_NONE);
    // The solid flag of a phase visual has three states: -1 when the JSON does not say, 0 for
    // false and 1 for true. A plain boolean could not tell an unset flag from false.
    EXPECT_EQ(def->state_solid.solid, -1);
    EXPECT_EQ(def->state_liquid.solid, -1);
    EXPECT_EQ(def->state_gas.solid, -1);
    EXPECT_STREQ(def->state_solid.shader, "base:shaders/solid");
    EXPECT_STREQ(def->state_solid.submerged, "base:shaders/submerged");
    EXPECT_STREQ(def->state_liquid.shader, "base:shaders/liquid");
    EXPECT_STREQ(def->state_liquid.submerged, "base:shaders/submerged");
    EXPECT_STREQ(def->state_gas.shader, "base:shaders/gas");
    // Gas has its own submerged shader, while solid and liquid share one.
    EXPECT_STREQ(def->state_gas.submerged, "base:shaders/submerged_gas");
    // Fire gets no default shaders, unlike the three other phases.
    EXPECT_EQ(def->state_fire.shader, nullptr);
    EXPECT_EQ(def->state_fire.submerged, nullptr);
    EXPECT_EQ(def->fire.burns, 0);
    EXPECT_EQ(def->has_properties, 0);
    EXPECT_EQ(def->materials_tag, nullptr);
    EXPECT_EQ(def->kinetic, 0);
    EXPECT_EQ(def->pipe, 0);
    EXPECT_EQ(def->electric.electric, 0);
    EXPECT_EQ(def->block_entity, nullptr);
    EXPECT_EQ(def->generation.generated, 0);
}

// A null document and a root that is not an object both give a null record instead of one filled
// with defaults.
TEST_F(BlockParse, MissingOrNonObjectRootFails)
{
    // Called directly because the helper always passes the address of a document and so cannot
    // produce this case.
    EXPECT_EQ(blk_def_parse(intern_get("t:b"), nullptr), nullptr);
    // These texts are all valid JSON, so the helper's own check passes and the null result comes
    // from the type of the root.
    for (const char *text : {"[1, 2]", "\"block\"", "3", "null"})
        EXPECT_EQ(parse(text), nullptr) << text;
}

// The field is the inverse of the key: "collision": false stores no_collision 1. The number 0 and
// the string "no" are not converted to false, so the block keeps its collision.
TEST_F(BlockParse, CollisionClearedOnlyByFalse)
{
    struct {
        const char *json;
        uint8_t no_collision;
    } cases[] = {
        {"{\"collision\": true}", 0},
        {"{\"collision\": \"no\"}", 0},
        {"{\"collision\": 0}", 0},
        {"{\"collision\": false}", 1},
    };
    for (const auto &c : cases) {
        block_def_t *def = parse(c.json);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->no_collision, c.no_collision) << c.json;
    }
}

// Each boolean moves off its default only for a real JSON boolean of the opposite value. The first
// parse flips the flags, the second offers numbers and strings in their place.
TEST_F(BlockParse, BooleanKeysChangeOnlyForTheirValue)
{
    block_def_t *def = parse(
        "{\"solid\": false, \"item\": false, \"climbable\": true, \"allow_shaped\": true, \"kind\": \"modeled\"}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->solid, 0);
    EXPECT_EQ(def->item, 0);
    EXPECT_EQ(def->climbable, 1);
    EXPECT_EQ(def->allow_shaped, 1);
    EXPECT_EQ(def->kind, (uint32_t)BLOCK_KIND_MODELED);

    // The wrong types leave the defaults standing: solid and item stay 1 although 0 and "no" look
    // false, climbable stays 0 although 1 looks true. The kind "void" ends up as strata.
    def = parse("{\"solid\": 0, \"item\": \"no\", \"climbable\": 1, \"kind\": \"void\"}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->solid, 1);
    EXPECT_EQ(def->item, 1);
    EXPECT_EQ(def->climbable, 0);
    EXPECT_EQ(def->kind, (uint32_t)BLOCK_KIND_STRATA);
}

// Integers are clamped to -1..127, the non-negative part of an int8_t plus the unset value.
// Fractions and strings are not rounded or converted: 3.5 gives -1, not 3. The largest row is 2^64
// - 1, which would turn into -1 if it were squeezed into a signed 64-bit integer, yet must give
// 127.
TEST_F(BlockParse, TintIndexClamps)
{
    struct {
        const char *value;
        int8_t expected;
    } cases[] = {
        {"200", 127},  {"127", 127}, {"0", 0},   {"5", 5},          {"-1", -1},
        {"-5", -1},    {"3.5", -1},  {"\"3\"", -1}, {"18446744073709551615", 127},
    };
    for (const auto &c : cases) {
        block_def_t *def = parse(std::string("{\"tint_index\": ") + c.value + "}");
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->tint_index, c.expected) << c.value;
    }
}

// The limit of eight counts accepted colours, not array positions. "nope" and 7 are skipped and
// take no slot, so "#010203" lands in slot 0, "#fff" in slot 1 and "#000009" in slot 7, while
// "#00000a" and "#00000b" are dropped.
TEST_F(BlockParse, TintsKeepFirstEightParsable)
{
    block_def_t *def = parse("{\"tints\": [\"nope\", \"#010203\", 7, \"#fff\", \"000004\", \"#000005\", \"#000006\","
                             " \"#000007\", \"#000008\", \"#000009\", \"#00000a\", \"#00000b\"]}");
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->tint_count, 8);
    EXPECT_EQ(def->tints[0], 0x010203u);
    // The short form doubles each digit, so "#fff" becomes 0xFFFFFF.
    EXPECT_EQ(def->tints[1], 0xFFFFFFu);
    // The leading # is optional for tints, unlike for the 12-bit colours used by dye.
    EXPECT_EQ(def->tints[2], 0x000004u);
    EXPECT_EQ(def->tints[7], 0x000009u);
}

// A dye is either a colour string or an object with a colour and a name. A colour that cannot be
// read is stored as 0.
TEST_F(BlockParse, DyeColourAndName)
{
    block_def_t *def = parse("{\"dye\": \"#F0a\"}");
    ASSERT_NE(def, nullptr);
    // The digits are stored in reverse with a marker bit on top: red F in bits 0-3, green 0 in
    // bits 4-7, blue A in bits 8-11, plus 0x1000, which gives 0x1A0F.
    EXPECT_EQ(def->dye_color, 0x1A0F);
    def = parse("{\"dye\": \"F0a\"}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->dye_color, 0);
    def = parse("{\"dye\": {\"color\": \"#123\", \"name\": \"t:dye/red\"}}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->dye_color, 0x1321);
    EXPECT_STREQ(def->dye_name, "t:dye/red");
    // Compares pointers, not text: the stored name has to be the interned string itself, so equal
    // names can be matched by address.
    EXPECT_EQ(def->dye_name, intern_get("t:dye/red"));
    def = parse("{\"dye\": {\"color\": \"#12\", \"name\": \"\"}}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->dye_color, 0);
    EXPECT_EQ(def->dye_name, nullptr);
}

// Uses plain TEST because it needs no fixture, and its own suite name because gtest does not allow
// TEST and TEST_F in one suite.
TEST(Color12, ParseAndFormat)
{
    EXPECT_EQ(color12_parse("#F0a"), 0x1A0F);
    EXPECT_EQ(color12_parse("#f0aB12"), 0x1A0F); // only three digits are read
    // Black is 0x1000 and not 0, which keeps it apart from the 0 returned for input that is not a
    // colour. That is the purpose the 0x1000 bit serves.
    EXPECT_EQ(color12_parse("#000"), 0x1000);
    EXPECT_EQ(color12_parse("F0a"), 0);
    EXPECT_EQ(color12_parse("#f0"), 0);
    EXPECT_EQ(color12_parse("#g00"), 0);
    EXPECT_EQ(color12_parse(""), 0);
    EXPECT_EQ(color12_parse(nullptr), 0);

    // Five bytes hold #, three digits and the terminator. The starting text shows that the failing
    // call below really clears the buffer.
    char out[5] = "xxxx";
    EXPECT_TRUE(color12_format(0x1A0F, out));
    EXPECT_STREQ(out, "#f0a");
    // 0x0A0F lacks the 0x1000 marker, so it is no colour: the call reports false and leaves an
    // empty string.
    EXPECT_FALSE(color12_format(0x0A0F, out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(color12_format(0x1A0F, nullptr));
    // Round trip over the 16 greys. Adding 0x111 raises each of the three digits by one, from
    // 0x1000 through 0x1111 to 0x1FFF, without a carry between digits. The order of the channels
    // is pinned by the "#F0a" cases above.
    for (unsigned color = 0x1000; color < 0x2000; color += 0x111) {
        ASSERT_TRUE(color12_format((uint16_t)color, out));
        EXPECT_EQ(color12_parse(out), color);
    }
}

// The folder is inserted after the namespace, so "t:stone" becomes "t:textures/stone". A key that
// already has it is left alone, so "t:textures/lava" does not get the folder twice.
TEST_F(BlockParse, TextureKeysTakeTheTextureFolder)
{
    block_def_t *def = parse("{\"texture\": \"t:stone\", \"states\": {\"liquid\": {\"texture\": \"t:textures/lava\"}}}");
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->texture, "t:textures/stone");
    // Without a texture of its own, the solid visual takes the block's texture, down to the same
    // pointer. The gas visual gets no such fallback and stays null.
    EXPECT_EQ(def->state_solid.texture, def->texture);
    EXPECT_STREQ(def->state_liquid.texture, "t:textures/lava");
    EXPECT_EQ(def->state_gas.texture, nullptr);

    // A texture given for the solid phase wins over the block's texture.
    def = parse("{\"texture\": \"t:stone\", \"states\": {\"solid\": {\"texture\": \"t:rock\"}}}");
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->state_solid.texture, "t:textures/rock");
}

// Keys that are given replace the defaults one by one: liquid sets its shader but still keeps the
// default submerged shader, and solid does the reverse.
TEST_F(BlockParse, PhaseVisualsReadTheirKeys)
{
    block_def_t *def = parse("{\"states\": {\"liquid\": {\"name\": \"t:water\", \"shader\": \"t:shaders/w\","
                             " \"color\": \"#0af\", \"solid\": false, \"sound\": [\"t:s1\", 3, \"t:s2\"],"
                             " \"sound_volume\": 0.5}, \"gas\": 4, \"solid\": {\"solid\": true,"
                             " \"submerged\": \"t:shaders/sub\"}}}");
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->state_liquid.name, "t:water");
    EXPECT_STREQ(def->state_liquid.shader, "t:shaders/w");
    EXPECT_STREQ(def->state_liquid.submerged, "base:shaders/submerged");
    // "#0af" has red 0, green A and blue F, so the stored value is 0x1000 + 0xF00 + 0xA0 + 0 =
    // 0x1FA0.
    EXPECT_EQ(def->state_liquid.color, 0x1FA0);
    EXPECT_EQ(def->state_liquid.solid, 0);
    // The number between the two strings is skipped and the list closes up, so "t:s2" sits at
    // index 1.
    ASSERT_EQ(def->state_liquid.sound.count, 2);
    EXPECT_STREQ(def->state_liquid.sound.keys[1], "t:s2");
    EXPECT_FLOAT_EQ(def->state_liquid.sound_volume, 0.5f);
    EXPECT_EQ(def->state_gas.solid, -1); // a non-object visual stays as it was
    EXPECT_STREQ(def->state_gas.shader, "base:shaders/gas");
    EXPECT_EQ(def->state_solid.solid, 1);
    EXPECT_STREQ(def->state_solid.shader, "base:shaders/solid");
    EXPECT_STREQ(def->state_solid.submerged, "t:shaders/sub");
}

// Covers both reasons for refusing an entry, each with its own warning that names the status: the
// block is not modeled, or four entries are already stored.
TEST_F(BlockParse, StatusModelsOnlyForModeledBlocksAndAtMostFour)
{
    block_def_t *def = nullptr;
    std::string logged =
        parse_logged("{\"status_models\": {\"t:lit\": \"t:m1\", \"t:wet\": \"\", \"t:hot\": \"t:m2\"}}", &def);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->status_model_count, 0);
    // Three entries but two warnings: "t:wet" draws none, while "t:lit" and "t:hot" are reported
    // as not usable on this kind of block.
    EXPECT_EQ(count_of(logged, "[W][Blocks] Block 't:b': status_models '"), 2u) << logged;
    EXPECT_NE(logged.find("Block 't:b': status_models 't:lit' ignored (not a modeled block)"), std::string::npos);
    EXPECT_NE(logged.find("Block 't:b': status_models 't:hot' ignored (not a modeled block)"), std::string::npos);

    // "t:c" has a number for a model, so it is skipped without a warning and takes no slot. "t:d"
    // and "t:e" then fill slots 2 and 3, and "t:f", the fifth usable entry, is the one refused.
    logged = parse_logged("{\"kind\": \"modeled\", \"status_models\": {\"t:a\": \"t:m1\", \"t:b\": \"t:m2\","
                          " \"t:c\": 5, \"t:d\": \"t:m3\", \"t:e\": \"t:m4\", \"t:f\": \"t:m5\"}}",
                          &def);
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->status_model_count, 4);
    EXPECT_STREQ(def->status_models[0].status, "t:a");
    EXPECT_STREQ(def->status_models[0].model, "t:m1");
    EXPECT_STREQ(def->status_models[2].status, "t:d");
    EXPECT_STREQ(def->status_models[3].model, "t:m4");
    EXPECT_NE(logged.find("Block 't:b': status_models 't:f' ignored (too many)"), std::string::npos) << logged;
    EXPECT_EQ(count_of(logged, "[W][Blocks]"), 1u) << logged;
}

// Plain names are taken as written, and lists keep their strings while dropping other types, so
// "t:shapes/stair" moves up to index 1.
TEST_F(BlockParse, NamesListsAndTemplateTag)
{
    block_def_t *def = parse("{\"material\": \"t:oak\", \"short_name\": \"t:short\", \"name_format\": \"t:fmt\","
                             " \"variants\": {\"materials\": \"#t:woods\"}, \"shapes\": [\"t:shapes/slab\", 1,"
                             " \"t:shapes/stair\"], \"tags\": [false, \"t:x\"], \"model\": \"t:models/b\"}");
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->material, "t:oak");
    EXPECT_STREQ(def->short_name, "t:short");
    EXPECT_STREQ(def->name_format, "t:fmt");
    // The leading # of the materials tag is stripped. The second parse shows that the tag is
    // stored the same when written without it.
    EXPECT_STREQ(def->materials_tag, "t:woods");
    EXPECT_STREQ(def->model, "t:models/b");
    ASSERT_EQ(def->shape_count, 2);
    EXPECT_STREQ(def->shapes[1], "t:shapes/stair");
    ASSERT_EQ(def->tag_count, 1);
    EXPECT_STREQ(def->tags[0], "t:x");

    def = parse("{\"variants\": {\"materials\": \"t:woods\"}, \"shapes\": []}");
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->materials_tag, "t:woods");
    // An empty list is stored as a null pointer with count 0, so readers must go by the count
    // before touching the array.
    EXPECT_EQ(def->shapes, nullptr);
    EXPECT_EQ(def->shape_count, 0);
}

// 300 entries go in and 255 are kept. The first ones survive, so the last stored tag is "t:tag254"
// and "t:tag255" onwards are dropped without failing the parse.
TEST_F(BlockParse, ListsStopAt255Entries)
{
    std::string tags = "[";
    // Builds "t:tag0" to "t:tag299", with a comma before each entry except the first so that the
    // text stays valid JSON.
    for (int i = 0; i < 300; i++)
        tags += (i ? ",\"t:tag" : "\"t:tag") + std::to_string(i) + "\"";
    tags += "]";
    block_def_t *def = parse("{\"tags\": " + tags + ", \"generation\": {\"in_climate\": " + tags + "}}");
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->tag_count, 255);
    EXPECT_STREQ(def->tags[254], "t:tag254");
    // The climate list inside generation has the same limit as a list at the root.
    ASSERT_EQ(def->generation.climate_count, 255);
    EXPECT_STREQ(def->generation.climates[0], "t:tag0");
}

// Holds at the root and inside a nested object. Code that walked the keys and overwrote the field
// each time would give 9 and axis instead.
TEST_F(BlockParse, FirstOfDuplicatedKeysWins)
{
    block_def_t *def = parse("{\"tint_index\": 3, \"tint_index\": 9, \"placement\": {\"mode\": \"yaw\","
                             " \"mode\": \"axis\"}}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->tint_index, 3);
    EXPECT_EQ(def->placement, BLOCK_PLACEMENT_YAW);
}

// An object without a usable "mode" means face, but a bare value that is not a known mode means
// none. Only the unknown string "spin" is warned about here; the number 7 is ignored quietly.
TEST_F(BlockParse, PlacementModes)
{
    struct {
        const char *json;
        uint8_t mode;
        bool warns;
    } cases[] = {
        {"\"yaw\"", BLOCK_PLACEMENT_YAW, false},   {"\"face\"", BLOCK_PLACEMENT_FACE, false},
        {"\"axis\"", BLOCK_PLACEMENT_AXIS, false}, {"\"none\"", BLOCK_PLACEMENT_NONE, false},
        {"{}", BLOCK_PLACEMENT_FACE, false},       {"{\"mode\": 4}", BLOCK_PLACEMENT_FACE, false},
        {"{\"mode\": \"axis\"}", BLOCK_PLACEMENT_AXIS, false}, {"\"spin\"", BLOCK_PLACEMENT_NONE, true},
        {"7", BLOCK_PLACEMENT_NONE, false},
    };
    for (const auto &c : cases) {
        block_def_t *def = nullptr;
        std::string logged = parse_logged(std::string("{\"placement\": ") + c.json + "}", &def);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->placement, c.mode) << c.json;
        // Compares whether the warning was found with whether it was expected, so a missing
        // warning and an unwanted one both fail.
        EXPECT_EQ(logged.find("Block 't:b': unknown placement mode 'spin'") != std::string::npos, c.warns)
            << c.json << logged;
    }
    block_def_t *def = parse("{\"placement\": {\"snap\": true, \"wall\": \"t:models/w\", \"ceiling\": \"t:models/c\"},"
                             " \"placement_flip\": true, \"scroll\": 0.25}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->snap, 1);
    EXPECT_STREQ(def->wall, "t:models/w");
    EXPECT_STREQ(def->ceiling, "t:models/c");
    EXPECT_EQ(def->placement_flip, 1);
    EXPECT_FLOAT_EQ(def->scroll, 0.25f);
}

// An empty object is enough to make the block kinetic, with an axle on both sides and no gear.
TEST_F(BlockParse, KineticDefaultsAndGearRules)
{
    block_def_t *def = parse("{\"kinetic\": {}}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->kinetic, 1);
    // The axle is a pair of bits: 2 for front and 1 for back, so 3 means both.
    EXPECT_EQ(def->axle, 3);
    EXPECT_EQ(def->gear_size, 0);
    EXPECT_EQ(def->teeth, 0);
    EXPECT_EQ(def->torsion, 0.0f);
    EXPECT_EQ(def->load, 0.0f);
    EXPECT_EQ(def->source, 0);
    EXPECT_EQ(def->side, 0);

    // A gear is stored only when size and teeth are both usable; otherwise both fields become 0.
    // Teeth are cut to a whole number before the range check, so 12.9 counts as 12 while 0.5
    // becomes 0 and is refused. 300 is refused too, not clamped to 255.
    struct {
        const char *gear;
        uint8_t size;
        uint8_t teeth;
        bool size_warning;
        bool teeth_warning;
    } cases[] = {
        {"{\"size\": \"large\", \"teeth\": 300}", 0, 0, false, true},
        {"{\"size\": \"small\", \"teeth\": 12.9}", 1, 12, false, false},
        {"{\"size\": \"large\", \"teeth\": 255}", 2, 255, false, false},
        {"{\"size\": \"small\", \"teeth\": 0.5}", 0, 0, false, true},
        {"{\"size\": \"small\"}", 0, 0, false, true},
        {"{\"size\": \"huge\", \"teeth\": 8}", 0, 0, true, false},
        {"{\"teeth\": 8}", 0, 0, true, false},
    };
    for (const auto &c : cases) {
        std::string logged = parse_logged(std::string("{\"kinetic\": {\"gear\": ") + c.gear + "}}", &def);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->gear_size, c.size) << c.gear;
        EXPECT_EQ(def->teeth, c.teeth) << c.gear;
        EXPECT_EQ(logged.find("Block 't:b': kinetic gear needs \"size\": small/large") != std::string::npos,
                  c.size_warning)
            << c.gear << logged;
        EXPECT_EQ(logged.find("Block 't:b': kinetic gear \"teeth\" must be 1..255") != std::string::npos,
                  c.teeth_warning)
            << c.gear << logged;
    }
}

// Unknown words are reported and leave the defaults: axle 3 (both) and side 0. A negative torsion
// is raised to 0.
TEST_F(BlockParse, KineticAxleSideAndValues)
{
    block_def_t *def = nullptr;
    std::string logged = parse_logged("{\"kinetic\": {\"axle\": \"sideways\", \"side\": \"left\", \"torsion\": -2,"
                                      " \"load\": 3.5, \"source\": true}}",
                                      &def);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->axle, 3);
    EXPECT_EQ(def->side, 0);
    EXPECT_EQ(def->torsion, 0.0f);
    EXPECT_FLOAT_EQ(def->load, 3.5f);
    EXPECT_EQ(def->source, 1);
    EXPECT_NE(logged.find("Block 't:b': unknown kinetic axle 'sideways' (both/front/back/none)"), std::string::npos);
    EXPECT_NE(logged.find("Block 't:b': unknown kinetic side 'left' (true/through)"), std::string::npos);

    // "through" is 3, which includes the bit that plain true sets, so testing side & 1 finds both
    // forms.
    struct {
        const char *kinetic;
        uint8_t axle;
        uint8_t side;
    } cases[] = {
        {"{\"axle\": \"front\", \"side\": true}", 2, 1},
        {"{\"axle\": \"back\", \"side\": \"through\"}", 1, 3},
        {"{\"axle\": \"none\", \"side\": false}", 0, 0},
    };
    for (const auto &c : cases) {
        def = parse(std::string("{\"kinetic\": ") + c.kinetic + "}");
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->axle, c.axle) << c.kinetic;
        EXPECT_EQ(def->side, c.side) << c.kinetic;
    }
}

// Ports form a bit mask whose bit numbers follow the order in the warning text: bottom 0, top 1,
// front 2, left 4, right 5.
TEST_F(BlockParse, PipePortsAndDrive)
{
    block_def_t *def = nullptr;
    std::string logged = parse_logged("{\"pipe\": {\"ports\": [\"top\", \"up\", \"bottom\"], \"drive\": true}}", &def);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->pipe, 1);
    EXPECT_EQ(def->ports, (1 << 1) | (1 << 0));
    EXPECT_EQ(def->drive, 1);
    // The drive runs from the first valid port listed to the second: top (1) to bottom (0). The
    // mask cannot hold that order, hence the two extra fields. The unknown "up" is not counted, so
    // two ports remain and the drive is kept.
    EXPECT_EQ(def->drive_from, 1);
    EXPECT_EQ(def->drive_to, 0);
    EXPECT_EQ(def->volume, 1);
    EXPECT_FLOAT_EQ(def->conductance, 1e-5f);
    EXPECT_NE(logged.find("Block 't:b': unknown pipe port 'up' (bottom/top/front/back/left/right)"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("a pipe drive needs"), std::string::npos);

    // Three valid ports make the direction ambiguous, so the drive is cleared with a warning while
    // the ports and the valve are kept. The number 4 has no name to print and is reported as '?'.
    logged = parse_logged("{\"pipe\": {\"ports\": [\"left\", 4, \"right\", \"front\"], \"drive\": true,"
                          " \"valve\": true, \"conductance\": 0.5}}",
                          &def);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->ports, (1 << 4) | (1 << 5) | (1 << 2));
    EXPECT_EQ(def->drive, 0);
    EXPECT_EQ(def->valve, 1);
    EXPECT_FLOAT_EQ(def->conductance, 0.5f);
    EXPECT_NE(logged.find("Block 't:b': unknown pipe port '?' (bottom/top/front/back/left/right)"),
              std::string::npos);
    EXPECT_NE(logged.find("Block 't:b': a pipe drive needs exactly two ports (from, to)"), std::string::npos);

    logged = parse_logged("{\"pipe\": {\"ports\": [\"back\"], \"drive\": true}}", &def);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->drive, 0);
    EXPECT_NE(logged.find("a pipe drive needs exactly two ports"), std::string::npos);

    // Volume is clamped to 1..255 and cut to a whole number, so 7.9 gives 7, and a string gives
    // the default 1. The 1e300 row needs the clamp to come before the conversion, since converting
    // a double that does not fit an integer type is undefined in C++.
    struct {
        const char *volume;
        uint8_t expected;
    } volumes[] = {{"0", 1}, {"999", 255}, {"7.9", 7}, {"-3", 1}, {"\"9\"", 1}, {"1e300", 255}};
    for (const auto &v : volumes) {
        def = parse(std::string("{\"pipe\": {\"volume\": ") + v.volume + "}}");
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->volume, v.expected) << v.volume;
    }
}

// The string form gives a type and no config. The object form also keeps its own text for later
// use.
TEST_F(BlockParse, BlockEntityStringOrObject)
{
    block_def_t *def = parse("{\"block_entity\": \"base:container\"}");
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->block_entity, "base:container");
    EXPECT_EQ(def->block_entity_config, nullptr);

    def = parse("{\"block_entity\": {\"type\": \"base:container\", \"slots\": 9, \"carry\": true}}");
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->block_entity, "base:container");
    // The config is the whole object written out again without spaces, with the keys in their
    // order. "type" and "carry" remain in it even though they are also stored in fields.
    EXPECT_STREQ(def->block_entity_config, "{\"type\":\"base:container\",\"slots\":9,\"carry\":true}");
    EXPECT_EQ(def->carry, 1);

    // Without a type the config is dropped as well, so a record never pairs a config with a null
    // block_entity here.
    std::string logged = parse_logged("{\"block_entity\": {\"slots\": 9}}", &def);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->block_entity, nullptr);
    EXPECT_EQ(def->block_entity_config, nullptr);
    EXPECT_NE(logged.find("Block 't:b': \"block_entity\" object without a \"type\""), std::string::npos) << logged;
    logged = parse_logged("{\"block_entity\": {\"type\": \"\"}}", &def);
    EXPECT_NE(logged.find("without a \"type\""), std::string::npos);
}

// Checks that each of these sections arrives in the record. A single sound string becomes a list
// of one, and a sound that was not given has count 0.
TEST_F(BlockParse, InteractSoundsAndElectricReachTheRecord)
{
    block_def_t *def = parse("{\"interact\": {\"label\": \"t:open\", \"icon\": \"t:icons/hand\"},"
                             " \"sounds\": {\"place\": \"t:s/place\", \"break\": [\"t:s/b1\", \"t:s/b2\"],"
                             " \"loops\": [{\"sound\": \"t:s/hum\", \"while\": \"t:powered\"}]},"
                             " \"electric\": {}}");
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->interact_label, "t:open");
    EXPECT_STREQ(def->interact_icon, "t:icons/hand");
    ASSERT_EQ(def->sounds[BLOCK_SOUND_PLACE].count, 1);
    EXPECT_STREQ(def->sounds[BLOCK_SOUND_PLACE].keys[0], "t:s/place");
    ASSERT_EQ(def->sounds[BLOCK_SOUND_BREAK].count, 2);
    EXPECT_EQ(def->sounds[BLOCK_SOUND_WALK].count, 0);
    EXPECT_EQ(def->loops.count, 1);
    // An empty object already switches electric on, with 8 wires as the default limit.
    EXPECT_EQ(def->electric.electric, 1);
    EXPECT_EQ(def->electric.max_wires, 8);
}

// 3.125: material properties

TEST_F(BlockParse, PropertiesDefaultsOnlyWithAnObject)
{
    block_def_t *def = parse("{}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->has_properties, 0);
    EXPECT_EQ(def->props.friction, 0.0f);
    EXPECT_EQ(def->props.restitution, 0.0f);
    EXPECT_FLOAT_EQ(def->pollution_multiplier, 1.0f);
    // The three entries are solid, liquid and gas, in that order.
    EXPECT_FLOAT_EQ(def->transparency[0], 0.0f);
    EXPECT_FLOAT_EQ(def->transparency[1], 0.3f);
    EXPECT_FLOAT_EQ(def->transparency[2], 0.1f);

    def = parse("{\"properties\": {}}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->has_properties, 1);
    EXPECT_FLOAT_EQ(def->props.friction, 0.5f);
    EXPECT_FLOAT_EQ(def->props.restitution, 0.3f);

    // A wrong type or null counts as not given, so the default stays and is not replaced by 0.
    def = parse("{\"properties\": {\"friction\": \"slick\", \"restitution\": null}}");
    ASSERT_NE(def, nullptr);
    EXPECT_FLOAT_EQ(def->props.friction, 0.5f);
    EXPECT_FLOAT_EQ(def->props.restitution, 0.3f);

    // An array is not an object, so has_properties stays 0 and the block is treated as having no
    // properties at all.
    def = parse("{\"properties\": [1], \"fire\": 3}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->has_properties, 0);
    EXPECT_FLOAT_EQ(def->pollution_multiplier, 1.0f);
    EXPECT_FLOAT_EQ(def->transparency[1], 0.3f);
}

// Each number is distinct from its neighbours, so a value read into the wrong field shows up. The
// tables after it cover the clamped fields.
TEST_F(BlockParse, PropertyValuesAndClamps)
{
    block_def_t *def = parse(
        "{\"properties\": {\"heat_capacity\": 840, \"thermal_conductivity\": 2.5, \"viscosity\": 1e-3,"
        " \"latent_heat\": 334000, \"latent_heat_vaporization\": 2.26e6, \"emissivity\": 0.9,"
        " \"convective_coefficient\": 10, \"hardness\": 6, \"compressibility\": 1e-11, \"strength\": 1e7,"
        " \"magnetism\": 0.1, \"electrical_conductivity\": 5, \"dielectric_breakdown\": 3e6, \"radioactivity\": 7,"
        " \"luminosity_intensity\": 15, \"luminosity_color\": \"#fa0\", \"fertility\": 0.7, \"melting_point\": 1500,"
        " \"boiling_point\": 2800, \"pollution_multiplier\": 2.5, \"density\": 2600}}");
    ASSERT_NE(def, nullptr);
    EXPECT_FLOAT_EQ(def->props.density, 2600.0f);
    // A plain number sets the general density only and is not copied to the phase densities.
    EXPECT_EQ(def->props.density_liquid, 0.0f);
    EXPECT_FLOAT_EQ(def->props.heat_capacity, 840.0f);
    EXPECT_FLOAT_EQ(def->props.thermal_conductivity, 2.5f);
    EXPECT_FLOAT_EQ(def->props.viscosity, 1e-3f);
    EXPECT_FLOAT_EQ(def->props.latent_heat, 334000.0f);
    EXPECT_FLOAT_EQ(def->props.latent_heat_vaporization, 2.26e6f);
    EXPECT_FLOAT_EQ(def->props.emissivity, 0.9f);
    EXPECT_FLOAT_EQ(def->props.convective_coefficient, 10.0f);
    EXPECT_FLOAT_EQ(def->props.hardness, 6.0f);
    EXPECT_FLOAT_EQ(def->props.compressibility, 1e-11f);
    EXPECT_FLOAT_EQ(def->props.strength, 1e7f);
    EXPECT_FLOAT_EQ(def->props.magnetism, 0.1f);
    EXPECT_FLOAT_EQ(def->props.electrical_conductivity, 5.0f);
    EXPECT_FLOAT_EQ(def->props.dielectric_breakdown, 3e6f);
    EXPECT_FLOAT_EQ(def->props.radioactivity, 7.0f);
    EXPECT_FLOAT_EQ(def->props.luminosity_intensity, 15.0f);
    EXPECT_EQ(def->props.luminosity_color, 0x10AF);
    EXPECT_FLOAT_EQ(def->fertility, 0.7f);
    EXPECT_FLOAT_EQ(def->melting_point, 1500.0f);
    EXPECT_FLOAT_EQ(def->boiling_point, 2800.0f);
    EXPECT_FLOAT_EQ(def->pollution_multiplier, 2.5f);

    // A 12-bit colour without # is unreadable and gives 0, and a negative multiplier is raised to
    // 0, not reset to its default of 1.
    def = parse("{\"properties\": {\"luminosity_color\": \"fa0\", \"pollution_multiplier\": -1}}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->props.luminosity_color, 0);
    EXPECT_EQ(def->pollution_multiplier, 0.0f);

    // Porosity is held in 0..0.99, so it never reaches 1: an input of 1.5 gives 0.99.
    struct {
        const char *porosity;
        float expected;
    } porosities[] = {{"1.5", 0.99f}, {"-3", 0.0f}, {"0.4", 0.4f}, {"\"x\"", 0.0f}};
    for (const auto &p : porosities) {
        def = parse(std::string("{\"properties\": {\"porosity\": ") + p.porosity + "}}");
        ASSERT_NE(def, nullptr);
        EXPECT_FLOAT_EQ(def->props.porosity, p.expected) << p.porosity;
    }

    // The value is cut toward zero and held in -1..15: 2.9 gives 2, 15.7 gives 15 and -0.5 gives
    // 0, not -1. A boolean is not a number and leaves 0.
    struct {
        const char *reach;
        int8_t expected;
    } reaches[] = {{"40", 15}, {"-7", -1}, {"2.9", 2}, {"-0.5", 0}, {"-1", -1}, {"15.7", 15}, {"true", 0}};
    for (const auto &r : reaches) {
        def = parse(std::string("{\"properties\": {\"support_reach\": ") + r.reach + "}}");
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->props.support_reach, r.expected) << r.reach;
    }
    def = parse("{\"properties\": {\"support_reach\": -7}}");
    ASSERT_NE(def, nullptr);
    // Reads the field by its fixed byte offset, as a reader of the raw record would. Moving fields
    // in the struct breaks this on purpose. -1 in an int8_t is the byte 0xFF, or 255.
    EXPECT_EQ(((const uint8_t *)def)[582], 255); // stored byte of -1
}

// With an object, the general density is taken from the phases: liquid first, then solid, then
// gas. So 2000 solid and 1800 liquid give 1800, and 900 solid with 0.5 gas gives 900. An empty
// object leaves 0.
TEST_F(BlockParse, DensityObjectFallsBackToPhaseDensities)
{
    struct {
        const char *density;
        float density_value, solid, liquid, gas;
    } cases[] = {
        {"{\"solid\": 2000, \"liquid\": 1800}", 1800.0f, 2000.0f, 1800.0f, 0.0f},
        {"{\"gas\": 1.2}", 1.2f, 0.0f, 0.0f, 1.2f},
        {"{\"solid\": 900, \"gas\": 0.5}", 900.0f, 900.0f, 0.0f, 0.5f},
        {"{}", 0.0f, 0.0f, 0.0f, 0.0f},
        {"1000", 1000.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const auto &c : cases) {
        block_def_t *def = parse(std::string("{\"properties\": {\"density\": ") + c.density + "}}");
        ASSERT_NE(def, nullptr);
        EXPECT_FLOAT_EQ(def->props.density, c.density_value) << c.density;
        EXPECT_FLOAT_EQ(def->props.density_solid, c.solid) << c.density;
        EXPECT_FLOAT_EQ(def->props.density_liquid, c.liquid) << c.density;
        EXPECT_FLOAT_EQ(def->props.density_gas, c.gas) << c.density;
    }
}

// A single number sets the solid entry and leaves the liquid and gas defaults. An object replaces
// just the phases it names, so solid stays 0 in the second parse.
TEST_F(BlockParse, TransparencyNumberOrObject)
{
    block_def_t *def = parse("{\"properties\": {\"transparency\": 0.5}}");
    ASSERT_NE(def, nullptr);
    EXPECT_FLOAT_EQ(def->transparency[0], 0.5f);
    EXPECT_FLOAT_EQ(def->transparency[1], 0.3f);
    EXPECT_FLOAT_EQ(def->transparency[2], 0.1f);
    def = parse("{\"properties\": {\"transparency\": {\"liquid\": 0.9, \"gas\": 1}}}");
    ASSERT_NE(def, nullptr);
    EXPECT_FLOAT_EQ(def->transparency[0], 0.0f);
    EXPECT_FLOAT_EQ(def->transparency[1], 0.9f);
    EXPECT_FLOAT_EQ(def->transparency[2], 1.0f);
}

// The mask records which keys were present, which lets a reader tell a frozen 0 from a value that
// is not frozen. An unknown key such as "colour" adds no bit.
TEST_F(BlockParse, FrozenDynamicsMaskFollowsKeys)
{
    block_def_t *def = parse("{\"frozen_dynamics\": {\"temperature\": 300, \"phase\": \"gas\", \"colour\": 1}}");
    ASSERT_NE(def, nullptr);
    // Temperature is 0x02 and phase is 0x10.
    EXPECT_EQ(def->frozen.mask, 0x12);
    EXPECT_FLOAT_EQ(def->frozen.temperature, 300.0f);
    EXPECT_EQ(def->frozen.phase, 2);

    def = parse("{\"frozen_dynamics\": {\"mass\": \"heavy\", \"pressure\": 5, \"charge\": -2, \"phase\": 1,"
                " \"velocity\": [1, \"x\"], \"acceleration\": 4}}");
    ASSERT_NE(def, nullptr);
    // A key sets its bit even when its value is unusable: "heavy" gives mass 0 with the bit set,
    // and the same holds for the acceleration that is not an array. 0x02 is absent because
    // temperature was not given.
    EXPECT_EQ(def->frozen.mask, 0x01 | 0x04 | 0x08 | 0x10 | 0x20 | 0x40);
    EXPECT_EQ(def->frozen.mass, 0.0f);
    EXPECT_FLOAT_EQ(def->frozen.pressure, 5.0f);
    EXPECT_FLOAT_EQ(def->frozen.charge, -2.0f);
    // Phases are read by name, so the number 1 does not mean liquid and leaves 0.
    EXPECT_EQ(def->frozen.phase, 0);
    EXPECT_FLOAT_EQ(def->frozen.velocity[0], 1.0f);
    EXPECT_EQ(def->frozen.velocity[1], 0.0f);
    EXPECT_EQ(def->frozen.acceleration[0], 0.0f);

    // Velocity has three components; the fourth number is ignored.
    def = parse("{\"frozen_dynamics\": {\"phase\": \"liquid\", \"velocity\": [1, 2, 3, 4]}}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->frozen.phase, 1);
    EXPECT_FLOAT_EQ(def->frozen.velocity[2], 3.0f);
}

// Ranges are pairs of minimum and maximum. Inside a generation object, a range that is not an
// array of at least two entries becomes -1e30..1e30, which in practice sets no limit.
TEST_F(BlockParse, GenerationRangesAndClimates)
{
    block_def_t *def = parse("{}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->generation.generated, 0);
    EXPECT_EQ(def->generation.weight, 0.0f);
    // Without a generation object the ranges are 0..0 and the weight is 0, so generated has to be
    // checked before these fields mean anything.
    EXPECT_EQ(def->generation.temperature[1], 0.0f);

    // "temperature" has one entry and "continentalness" is no array, so both are left unlimited.
    // "depth" is long enough: its unreadable first entry becomes 0, the second gives 40 and the
    // third is ignored.
    def = parse("{\"generation\": {\"temperature\": [270], \"humidity\": [0.2, 0.8], \"depth\": [\"a\", 40, 99],"
                " \"continentalness\": 3, \"weight\": 2.5, \"in_climate\": \"base:climates/desert\"}}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->generation.generated, 1);
    EXPECT_FLOAT_EQ(def->generation.temperature[0], -1e30f);
    EXPECT_FLOAT_EQ(def->generation.temperature[1], 1e30f);
    EXPECT_FLOAT_EQ(def->generation.humidity[0], 0.2f);
    EXPECT_FLOAT_EQ(def->generation.humidity[1], 0.8f);
    EXPECT_EQ(def->generation.depth[0], 0.0f);
    EXPECT_FLOAT_EQ(def->generation.depth[1], 40.0f);
    EXPECT_FLOAT_EQ(def->generation.continentalness[0], -1e30f);
    EXPECT_FLOAT_EQ(def->generation.weight, 2.5f);
    ASSERT_EQ(def->generation.climate_count, 1);
    EXPECT_STREQ(def->generation.climates[0], "base:climates/desert");

    def = parse("{\"generation\": {\"temperature\": [270, 300], \"in_climate\": [\"a:x\", 1, \"a:y\"]}}");
    ASSERT_NE(def, nullptr);
    EXPECT_FLOAT_EQ(def->generation.temperature[0], 270.0f);
    EXPECT_FLOAT_EQ(def->generation.temperature[1], 300.0f);
    EXPECT_FLOAT_EQ(def->generation.weight, 1.0f);
    ASSERT_EQ(def->generation.climate_count, 2);
    EXPECT_STREQ(def->generation.climates[1], "a:y");
}

// The fire values are filled in even for a block that does not burn; the burns flag is what tells
// the two apart.
TEST_F(BlockParse, FireDefaultsWithoutFireObject)
{
    block_def_t *def = parse("{}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->fire.burns, 0);
    EXPECT_FLOAT_EQ(def->fire.burn_temperature, 700.0f);
    EXPECT_FLOAT_EQ(def->fire.burn_time, 30.0f);
    EXPECT_FLOAT_EQ(def->fire.heat_value, 16e6f);
    EXPECT_FLOAT_EQ(def->fire.oxygen, 1.0f);
    EXPECT_EQ(def->fire.burn_layers, 1);
    EXPECT_FLOAT_EQ(def->fire.burn_color[3], 0.6f);
    EXPECT_EQ(def->fire.burn_color_given, 0);

    block_def_t *empty = parse("{\"fire\": {}}");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->fire.burns, 1);
    block_fire_t a = def->fire, b = empty->fire;
    // burns is the one field meant to differ, so it is levelled before the byte comparison. memcmp
    // also covers the bytes between fields, which therefore have to match too.
    b.burns = 0;
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}

// Inputs use ticks and megajoules per kilogram, while the record holds converted values: 100 ticks
// become 5.0, a factor of 1/20, and 20 becomes 2e7.
TEST_F(BlockParse, FireValues)
{
    block_def_t *def = parse("{\"fire\": {\"burn_time_ticks\": 0, \"burn_layers\": 40, \"heat_value_mj_kg\": 20,"
                             " \"burn_color\": [2, 0.5], \"ignite_temperature_k\": 550, \"burn_temperature_k\": 900,"
                             " \"shader\": \"t:shaders/fire\", \"gas_shader\": \"t:shaders/smoke\","
                             " \"oxidiser\": {\"oxygen\": 3, \"spent\": \"t:ash\"}}}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->fire.burns, 1);
    // The shortest burn time is one tick, so 0 ticks gives 1/20 = 0.05.
    EXPECT_FLOAT_EQ(def->fire.burn_time, 0.05f);
    EXPECT_EQ(def->fire.burn_layers, 16);
    EXPECT_FLOAT_EQ(def->fire.heat_value, 2e7f);
    // Each colour channel is limited to 1, and channels left out of the array keep their defaults:
    // blue 1.0 and alpha 0.6.
    EXPECT_FLOAT_EQ(def->fire.burn_color[0], 1.0f);
    EXPECT_FLOAT_EQ(def->fire.burn_color[1], 0.5f);
    EXPECT_FLOAT_EQ(def->fire.burn_color[2], 1.0f);
    EXPECT_FLOAT_EQ(def->fire.burn_color[3], 0.6f);
    EXPECT_EQ(def->fire.burn_color_given, 1);
    EXPECT_FLOAT_EQ(def->fire.ignite_temperature, 550.0f);
    EXPECT_FLOAT_EQ(def->fire.burn_temperature, 900.0f);
    EXPECT_STREQ(def->fire.shader, "t:shaders/fire");
    EXPECT_STREQ(def->fire.gas_shader, "t:shaders/smoke");
    // The oxygen value is capped at 1, so 3 becomes 1, while 0.25 further down is kept.
    EXPECT_FLOAT_EQ(def->fire.oxygen, 1.0f);
    EXPECT_STREQ(def->fire.spent, "t:ash");

    // Layers stay in 1..16. A fractional count is not cut down like gear teeth: 2.5 gives the
    // default 1, not 2. A negative heat value becomes 0 instead of the 16e6 default.
    struct {
        const char *fire;
        float burn_time;
        uint8_t layers;
        float heat;
    } cases[] = {
        {"{\"burn_time_ticks\": 100, \"burn_layers\": 4, \"heat_value_mj_kg\": -5}", 5.0f, 4, 0.0f},
        {"{\"burn_time_ticks\": \"x\", \"burn_layers\": 2.5}", 30.0f, 1, 16e6f},
        {"{\"burn_layers\": 0}", 30.0f, 1, 16e6f},
        {"{\"burn_layers\": -3}", 30.0f, 1, 16e6f},
        {"{\"burn_layers\": 16}", 30.0f, 16, 16e6f},
    };
    for (const auto &c : cases) {
        def = parse(std::string("{\"fire\": ") + c.fire + "}");
        ASSERT_NE(def, nullptr);
        EXPECT_FLOAT_EQ(def->fire.burn_time, c.burn_time) << c.fire;
        EXPECT_EQ(def->fire.burn_layers, c.layers) << c.fire;
        EXPECT_FLOAT_EQ(def->fire.heat_value, c.heat) << c.fire;
    }
    // An empty array still marks the colour as given, although no channel changes.
    def = parse("{\"fire\": {\"burn_color\": [], \"oxidiser\": {\"oxygen\": 0.25}}}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->fire.burn_color_given, 1);
    EXPECT_FLOAT_EQ(def->fire.burn_color[0], 1.0f);
    EXPECT_FLOAT_EQ(def->fire.oxygen, 0.25f);
}

// Runs once without a fire object and once with one that sets its own colour and shader. The fire
// visual under "states" must win both times.
TEST_F(BlockParse, FireVisualOverridesBurnColourAndShader)
{
    for (const char *fire : {"", ", \"fire\": {\"burn_color\": [0, 0, 1, 0.25], \"shader\": \"t:shaders/a\"}"}) {
        block_def_t *def = parse(std::string("{\"states\": {\"fire\": {\"color\": \"#f80\","
                                             " \"shader\": \"t:shaders/flame\"}}") +
                                 fire + "}");
        ASSERT_NE(def, nullptr);
        EXPECT_FLOAT_EQ(def->fire.burn_color[0], 1.0f) << fire;
        // "#f80" has green 8, and 8 / 15 is about 0.533.
        EXPECT_NEAR(def->fire.burn_color[1], 0.533f, 0.001f) << fire;
        EXPECT_FLOAT_EQ(def->fire.burn_color[2], 0.0f) << fire;
        // A 12-bit colour has no alpha, so alpha still comes from the fire object's burn_color
        // (0.25) or from the default (0.6). fire[0] tells the two passes apart.
        EXPECT_FLOAT_EQ(def->fire.burn_color[3], fire[0] ? 0.25f : 0.6f) << fire;
        EXPECT_EQ(def->fire.burn_color_given, 1);
        EXPECT_STREQ(def->fire.shader, "t:shaders/flame");
        // The visual gives no "solid" key, yet the fire phase holds 0 where the other phases hold
        // -1.
        EXPECT_EQ(def->state_fire.solid, 0);
    }
}

// Plug-ins read the record in place: every reserved byte stays zero even when
// every field around it is filled.
TEST_F(BlockParse, ReservedBytesStayZero)
{
    // Sets as many fields as it can to non-zero values, because a write that runs past its field
    // would go unnoticed if the value spilled were zero.
    block_def_t *def = parse(
        "{\"kind\": \"modeled\", \"model\": \"t:m\", \"texture\": \"t:x\", \"collision\": false, \"climbable\": true,"
        " \"allow_shaped\": true, \"solid\": false, \"dye\": {\"color\": \"#fff\", \"name\": \"t:d\"},"
        " \"tints\": [\"#ffffff\"], \"tint_index\": 127, \"item\": false,"
        " \"states\": {\"solid\": {\"color\": \"#fff\", \"solid\": true, \"sound_volume\": 1, \"sound\": \"t:s\"},"
        " \"liquid\": {\"color\": \"#fff\", \"solid\": true}, \"gas\": {\"color\": \"#fff\", \"solid\": false},"
        " \"fire\": {\"color\": \"#fff\", \"solid\": true}}, \"status_models\": {\"t:a\": \"t:m\"},"
        " \"shapes\": [\"t:s\"], \"tags\": [\"t:t\"], \"properties\": {\"support_reach\": -1,"
        " \"luminosity_color\": \"#fff\", \"density\": 1}, \"frozen_dynamics\": {\"mass\": 1, \"phase\": \"gas\","
        " \"velocity\": [1, 1, 1]}, \"generation\": {\"in_climate\": \"t:c\"}, \"fire\": {\"burn_layers\": 16,"
        " \"burn_color\": [1, 1, 1, 1], \"oxidiser\": {\"spent\": \"t:ash\"}},"
        " \"placement\": {\"mode\": \"axis\", \"snap\": true}, \"placement_flip\": true, \"scroll\": 1,"
        " \"kinetic\": {\"source\": true, \"side\": \"through\", \"gear\": {\"size\": \"large\", \"teeth\": 255},"
        " \"torsion\": 1, \"load\": 1}, \"pipe\": {\"ports\": [\"top\", \"right\"], \"drive\": true,"
        " \"valve\": true, \"volume\": 255}, \"block_entity\": {\"type\": \"t:e\", \"carry\": true}}");
    ASSERT_NE(def, nullptr);
    // Looking at an object through unsigned bytes is allowed by the aliasing rules, and it reaches
    // the gaps that have no member name.
    const uint8_t *bytes = (const uint8_t *)def;
    // Byte offsets into the record, so the table must change together with the struct layout. The
    // offsets 40, 104, 168 and 232 are the starts of four 64-byte visuals, each with the same two
    // gaps at +34..39 and +61..63. A new field placed in a gap has to be taken out of its range
    // here.
    const struct {
        size_t from, to; // inclusive
    } reserved[] = {
        {20, 23},   {40 + 34, 40 + 39},   {40 + 61, 40 + 63},   {104 + 34, 104 + 39}, {104 + 61, 104 + 63},
        {168 + 34, 168 + 39}, {168 + 61, 168 + 63}, {232 + 34, 232 + 39}, {232 + 61, 232 + 63},
        {361, 367}, {417, 423}, {437, 439}, {473, 473}, {476, 479}, {491, 491}, {583, 583},
        {586, 587}, {605, 607}, {660, 663}, {665, 667}, {713, 719}, {721, 723}, {737, 739},
        {761, 767}, {788, 791}, {961, 967}, {987, 987}, {1013, 1015}, {1025, 1027}, {1031, 1031},
    };
    for (const auto &range : reserved)
        for (size_t at = range.from; at <= range.to; at++)
            EXPECT_EQ(bytes[at], 0) << "reserved byte " << at;
    // And the filled neighbours really were filled.
    EXPECT_EQ(bytes[488], 127);
    // The support_reach of -1, stored right before the reserved byte 583.
    EXPECT_EQ(bytes[582], 255);
    EXPECT_EQ(bytes[604], 2);
    // This and the next check see a one-byte field at its maximum, which shows that the input
    // reached the bytes beside the gaps and the zeros above are not those of an empty record.
    EXPECT_EQ(bytes[1011], 255);
    EXPECT_EQ(bytes[1030], 255);
}

} // namespace
