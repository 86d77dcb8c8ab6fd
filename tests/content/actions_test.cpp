// Action definitions: key and document rules, target, result, scale and
// condition parsing with their warnings and rejections, and the evaluation of
// conditions against contexts over blocks and items of a real asset folder.
#include "content/actions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "content/action_index.h"
#include "content/blocks.h"
#include "content/item_state.h"
#include "content/items.h"
#include "content/status_list.h"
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

::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

// A parsed definition belongs to the caller and has to go back through act_action_def_destroy.
// unique_ptr skips the deleter for a null pointer, so a rejected document needs no special
// handling. Definitions obtained from the registry are not wrapped in this type.
struct def_deleter_t {
    void operator()(action_def_t *def) const { act_action_def_destroy(def); }
};
typedef std::unique_ptr<action_def_t, def_deleter_t> def_ptr_t;

// ---------------------------------------------------------------------------
// Parsing, straight from documents

class ActionParse : public ::testing::Test {
protected:
    // The log keeps growing from test to test, so its current length is remembered here and
    // new_log() returns only what was written after that point.
    void SetUp() override { mark = log_text().size(); }

    // The document lives only until this function returns, while the tests read the definition
    // afterwards, so a definition must not point into the document. Broken JSON is reported as a
    // test failure here, apart from a null result, which means the action was rejected.
    def_ptr_t parse(const std::string &key, const std::string &json)
    {
        json_doc_t doc;
        EXPECT_TRUE(json_parse(&doc, json.data(), json.size(), nullptr, nullptr)) << json;
        return def_ptr_t(act_action_def_parse(intern_get(key.c_str()), &doc));
    }
    def_ptr_t parse(const std::string &json) { return parse("base:actions/melting/ice", json); }
    std::string new_log() const { return log_text().substr(mark); }

    // Tests that loop over cases, or parse twice, move this forward before the next parse;
    // otherwise a message left by an earlier case could satisfy or spoil a later check.
    size_t mark = 0;
};

// These are the members of an object without its braces, so a test can append more members after
// them. The action_type is included to keep the warning about a missing one out of the log.
const char *const kTarget = R"("target": {"block": "base:ice"}, "action_type": "base:melt")";

TEST_F(ActionParse, KeyNeedsActionsFolderTypeAndRest)
{
    // A key needs a namespace, the exact folder "actions", a type folder that is not empty, and
    // something after it. Only the first folder is the type, so craft/tools/axe is a craft. A
    // folder that matches no known type still loads, as ACTION_TYPE_UNKNOWN with its name kept.
    struct {
        const char *key;
        bool loads;
        uint8_t type;
        const char *type_name;
    } cases[] = {
        {"base:actions/melting", false, 0, nullptr},
        {"base:actions/melting/", false, 0, nullptr},
        {"base:actions//ice", false, 0, nullptr},
        {"base:actionsx/y", false, 0, nullptr},
        {"base:blocks/melting/ice", false, 0, nullptr},
        {"noColon", false, 0, nullptr},
        {"base:actions/melting/ice", true, ACTION_TYPE_MELTING, "melting"},
        {"base:actions/craft/tools/axe", true, ACTION_TYPE_CRAFT, "craft"},
        {"base:actions/unknown/x", true, ACTION_TYPE_UNKNOWN, "unknown"},
    };
    for (const auto &c : cases) {
        def_ptr_t def = parse(c.key, std::string("{") + kTarget + "}");
        // This stops the test on a mismatch, since the checks below read through def. Rows that
        // must not load leave the loop just after it, so their type columns are unused.
        ASSERT_EQ(def != nullptr, c.loads) << c.key;
        if (!def)
            continue;
        EXPECT_EQ(def->type, c.type) << c.key;
        EXPECT_STREQ(def->type_name, c.type_name) << c.key;
        // EXPECT_EQ on two char pointers compares addresses. Interned texts share one pointer for
        // equal text, so this also checks that the id was interned, here and in the later
        // comparisons with intern_get.
        EXPECT_EQ(def->id, intern_get(c.key));
    }
    EXPECT_EQ(parse("[1]"), nullptr) << "root must be an object";
    EXPECT_EQ(act_action_def_parse(intern_get("base:actions/melting/ice"), nullptr), nullptr);
}

TEST_F(ActionParse, LongTypeFolderIsCutTo63Characters)
{
    // Eighty characters are cut to the first 63 instead of the action being rejected. The cut name
    // matches no known type, so the type is unknown.
    std::string folder(80, 't');
    def_ptr_t def = parse("base:actions/" + folder + "/x", std::string("{") + kTarget + "}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(std::string(def->type_name), folder.substr(0, 63));
    EXPECT_EQ(def->type, ACTION_TYPE_UNKNOWN);
}

TEST_F(ActionParse, DefaultsOfAMinimalAction)
{
    // Only a target is given, so every value below is a default, and the missing action_type
    // causes the one warning checked at the end.
    def_ptr_t def = parse(R"({"target": {"block": "base:ice"}})");
    ASSERT_NE(def, nullptr);
    EXPECT_FLOAT_EQ(def->chance, 1.0f);
    EXPECT_EQ(def->consume, 1);
    EXPECT_EQ(def->input, ACTION_INPUT_USE);
    EXPECT_EQ(def->priority, 0);
    EXPECT_FLOAT_EQ(def->reference, 1.0f);
    EXPECT_FLOAT_EQ(def->factor_min, 0.0f);
    // A bound of 1e30 serves as "no upper limit", and the same value turns up for the open ends of
    // condition ranges.
    EXPECT_FLOAT_EQ(def->factor_max, 1e30f);
    EXPECT_EQ(def->has_scale, 0);
    // -1 means that the condition was not asked for. Zero cannot serve for that, because it
    // already means false for the yes/no checks and solid for a state.
    EXPECT_EQ(def->sky, -1);
    EXPECT_EQ(def->mode, 0);
    for (const action_scope_t *scope : {&def->target_scope, &def->tool_scope, &def->environment_scope}) {
        EXPECT_EQ(scope->state, -1);
        EXPECT_EQ(scope->has_content, -1);
        EXPECT_EQ(scope->has_room, -1);
        EXPECT_EQ(scope->range_count, 0);
    }
    EXPECT_EQ(def->result_count, 0);
    EXPECT_EQ(def->results, nullptr);
    // The replacement name is built from the key: the namespace, then "actions.", then the type
    // folder, so base:actions/melting/ice becomes base:actions.melting. The rest of the key is
    // dropped.
    EXPECT_STREQ(def->action_type, "base:actions.melting");
    EXPECT_NE(new_log().find("Action 'base:actions/melting/ice' has no \"action_type\"; showing it as "
                             "'base:actions.melting'"),
              std::string::npos);
}

TEST_F(ActionParse, TopLevelValuesAndTheirBounds)
{
    // This mixes values inside and outside their ranges. The unknown member "chance_typo" does not
    // stop the action from loading, and it leaves the chance at 0.25.
    def_ptr_t def = parse(std::string("{") + kTarget + R"(, "consume": false, "input": "secondary", "hidden": true,
        "chance": 0.25, "priority": -3.7, "base_duration": -2, "base_cooldown": 1.5, "base_range": 4,
        "icon": "base:icons/melt", "chance_typo": 1})");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->consume, 0);
    EXPECT_EQ(def->input, ACTION_INPUT_SECONDARY);
    EXPECT_EQ(def->hidden, 1);
    EXPECT_FLOAT_EQ(def->chance, 0.25f);
    // Rounding down would give -4 for -3.7, so this tells truncation apart from flooring.
    EXPECT_EQ(def->priority, -3) << "truncated toward zero";
    EXPECT_FLOAT_EQ(def->base_duration, 0.0f) << "negative durations become 0";
    EXPECT_FLOAT_EQ(def->base_cooldown, 1.5f);
    EXPECT_FLOAT_EQ(def->base_range, 4.0f);
    EXPECT_EQ(def->icon, intern_get("base:icons/melt"));
    EXPECT_EQ(def->action_type, intern_get("base:melt"));

    // 1e300 is far beyond a 32-bit integer, and converting it directly would be undefined
    // behaviour in C and C++, so it has to be clamped first. The other two members show that a bad
    // input name or a value of the wrong type falls back to the default without rejecting the
    // action.
    def = parse(std::string("{") + kTarget + R"(, "input": "kick", "priority": 1e300, "consume": "no"})");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->input, ACTION_INPUT_USE) << "an unknown input means use";
    EXPECT_EQ(def->priority, INT32_MAX) << "huge priorities clamp instead of overflowing";
    EXPECT_EQ(def->consume, 1) << "a wrong type keeps the default";
    EXPECT_NE(new_log().find("kick"), std::string::npos);
}

TEST_F(ActionParse, InputNamesAndTheUnknownInputWarning)
{
    // Input names are case-sensitive, so "Primary" falls back to use with a warning. A number
    // falls back as well, but without one.
    struct {
        const char *input;
        uint8_t expected;
        bool warns;
    } cases[] = {
        {"\"use\"", ACTION_INPUT_USE, false},         {"\"primary\"", ACTION_INPUT_PRIMARY, false},
        {"\"secondary\"", ACTION_INPUT_SECONDARY, false}, {"\"Primary\"", ACTION_INPUT_USE, true},
        {"1", ACTION_INPUT_USE, false},
    };
    for (const auto &c : cases) {
        mark = log_text().size();
        def_ptr_t def = parse(std::string("{") + kTarget + R"(, "input": )" + c.input + "}");
        ASSERT_NE(def, nullptr) << c.input;
        EXPECT_EQ(def->input, c.expected) << c.input;
        // The search is for the capitalised word, so the lower-case "primary" in another row
        // cannot be mistaken for the warning.
        EXPECT_EQ(new_log().find("Primary") != std::string::npos, c.warns) << c.input << "\n" << new_log();
    }
}

TEST_F(ActionParse, ScopeValuesOfTheWrongTypeWarnAndAreIgnored)
{
    // The %s in each message is filled with the key further down, so the rows stay independent of
    // it. A state that is not a string is reported as '?', as there is no name to show.
    const char *key = "base:actions/melting/ice";
    struct {
        const char *scope;
        const char *message; // nullptr: ignored silently
    } cases[] = {
        {R"({"has_content": 1})", "Action '%s': \"has_content\" wants true/false"},
        {R"({"has_room": null})", "Action '%s': \"has_room\" wants true/false"},
        {R"({"has_block": 5})", "Action '%s': \"has_block\" wants a block id or #tag"},
        {R"({"has_block": ""})", "Action '%s': \"has_block\" wants a block id or #tag"},
        {R"({"state": 2})", "Unknown state '?' in '%s'"},
        {R"({"status": true})", "status must be { \"id\": true|false } in '%s'"},
        {R"({"has_component": 5})", nullptr},
        {R"({"has_component": []})", nullptr},
    };
    for (const auto &c : cases) {
        mark = log_text().size();
        def_ptr_t def = parse(std::string("{") + kTarget + R"(, "conditions": {"tool": )" + c.scope + "}}");
        ASSERT_NE(def, nullptr) << c.scope;
        // Whatever was wrong with the scope, each field has to stay at its unset value: -1, null
        // or zero. A wrong value therefore adds no condition instead of one that cannot pass.
        const action_scope_t &tool = def->tool_scope;
        EXPECT_EQ(tool.has_content, -1) << c.scope;
        EXPECT_EQ(tool.has_room, -1) << c.scope;
        EXPECT_EQ(tool.has_block, nullptr) << c.scope;
        EXPECT_EQ(tool.state, -1) << c.scope;
        EXPECT_EQ(tool.status_count, 0) << c.scope;
        EXPECT_EQ(tool.component_count, 0) << c.scope;
        std::string log = new_log();
        if (c.message) {
            char expected[256];
            snprintf(expected, sizeof(expected), c.message, key);
            EXPECT_NE(log.find(expected), std::string::npos) << c.scope << "\n" << log;
        } else {
            // Every warning expected above names the action, so a log without the key shows that
            // this row was ignored quietly.
            EXPECT_EQ(log.find(key), std::string::npos) << c.scope << "\n" << log;
        }
    }
}

TEST_F(ActionParse, TargetsArrayMustHold1To255Targets)
{
    // 256 targets are one over the limit, and the whole action is rejected instead of the list
    // being cut to 255.
    std::string many = R"({"action_type": "x", "targets": [)";
    for (int i = 0; i < 256; i++)
        many += std::string(i ? "," : "") + R"({"block": "base:ice"})";
    EXPECT_EQ(parse("base:actions/craft/many", many + "]}"), nullptr);
    EXPECT_EQ(parse(R"({"action_type": "x", "targets": []})"), nullptr);
    EXPECT_EQ(parse(R"({"action_type": "x"})"), nullptr) << "no target at all";
    EXPECT_EQ(parse(R"({"action_type": "x", "target": {"count": 2}})"), nullptr)
        << "a lone target without block, item or material leaves zero targets";
    EXPECT_EQ(parse(R"({"action_type": "x", "target": {}})"), nullptr);

    // This is the other side of the limit: exactly 255 targets load and are all counted.
    std::string most = R"({"action_type": "x", "targets": [)";
    for (int i = 0; i < 255; i++)
        most += std::string(i ? "," : "") + R"({"item": "base:stick"})";
    def_ptr_t def = parse("base:actions/craft/most", most + "]}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->target_count, 255);
}

TEST_F(ActionParse, OverlargeCountRejectsTheWholeAction)
{
    // Targets are counted from zero in this message, so "target 1" is the second entry, the one
    // with 300. One bad entry discards the valid stick beside it, since a recipe missing an
    // ingredient would be a different recipe.
    def_ptr_t def = parse("base:actions/craft/x", R"({"action_type": "x", "targets": [
        {"item": "base:stick"}, {"block": "#base:logs", "count": 300}]})");
    EXPECT_EQ(def, nullptr);
    std::string log = new_log();
    EXPECT_NE(log.find("Target '#base:logs' count 300 is over 255"), std::string::npos) << log;
    EXPECT_NE(log.find("Action 'base:actions/craft/x': target 1 is malformed, action rejected"), std::string::npos);
}

TEST_F(ActionParse, TargetCountsAreTruncatedAndFloored)
{
    // The fraction is cut off first and the result is then raised to at least 1: 2.9 becomes 2,
    // while 0.5 becomes 0 and then 1. A string or a boolean is not read as a number and leaves the
    // default of 1.
    struct {
        const char *count;
        uint8_t expected;
    } cases[] = {{"0.5", 1}, {"2.9", 2}, {"0", 1}, {"-4", 1}, {"255", 255}, {"\"3\"", 1}, {"true", 1}};
    for (const auto &c : cases) {
        def_ptr_t def = parse(std::string(R"({"action_type": "x", "target": {"block": "base:ice", "count": )") +
                              c.count + "}}");
        ASSERT_NE(def, nullptr) << c.count;
        EXPECT_EQ(def->targets[0].count, c.expected) << c.count;
    }
}

TEST_F(ActionParse, TargetTextsTagsStarsAndReferences)
{
    // A leading "#" marks a tag; it is removed from the stored id and recorded in a flag. "*" sets
    // any_block and stores no id. The last five entries separate references to another target's
    // material from ordinary ids that merely look like them.
    def_ptr_t def = parse("base:actions/craft/x", R"({"action_type": "x", "targets": [
        {"block": "*"},
        {"block": "#base:logs", "item": "#base:sticks", "material": "#base:woods"},
        {"item": "base:board", "material": "_target2"},
        {"item": "base:board", "material": "target"},
        {"item": "base:board", "material": "_target0"},
        {"item": "base:board", "material": "_target12"},
        {"item": "base:board", "material": "target9x"}]})");
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->target_count, 7);
    const action_target_t *t = def->targets;
    EXPECT_EQ(t[0].any_block, 1);
    EXPECT_EQ(t[0].block, nullptr);
    EXPECT_EQ(t[1].block, intern_get("base:logs"));
    EXPECT_TRUE(t[1].block_is_tag && t[1].item_is_tag && t[1].material_is_tag);
    EXPECT_EQ(t[1].item, intern_get("base:sticks"));
    EXPECT_EQ(t[1].material, intern_get("base:woods"));
    // References count from 1, so 2 means the second entry, t[1], and 0 is left to mean no
    // reference. When a reference is set, the material id stays null.
    EXPECT_EQ(t[2].material_ref, 2);
    EXPECT_EQ(t[2].material, nullptr);
    EXPECT_EQ(t[3].material_ref, 1) << "\"target\" names target 1";
    EXPECT_EQ(t[4].material_ref, 0);
    // Zero, two digits or letters after the digit do not form a reference, so the whole text is
    // kept as a plain material id.
    EXPECT_EQ(t[4].material, intern_get("_target0"));
    EXPECT_EQ(t[5].material, intern_get("_target12"));
    EXPECT_EQ(t[6].material, intern_get("target9x"));
}

TEST_F(ActionParse, BadMaterialReferencesRejectTheAction)
{
    // The rows are a target that refers to itself, a reference to a third target in a list of two,
    // and two targets that refer to each other, which is reported on the first. None of them leads
    // to an actual material. These messages count targets from one.
    struct {
        const char *targets;
        const char *message;
    } cases[] = {
        {R"([{"item": "base:a"}, {"item": "base:b", "material": "_target2"}])",
         "target 2's material \"_target2\" names no resolvable ingredient, action rejected"},
        {R"([{"item": "base:a"}, {"item": "base:b", "material": "_target3"}])",
         "target 2's material \"_target3\" names no resolvable ingredient"},
        {R"([{"item": "base:a", "material": "_target2"}, {"item": "base:b", "material": "_target1"}])",
         "target 1's material \"_target2\" names no resolvable ingredient"},
    };
    for (const auto &c : cases) {
        mark = log_text().size();
        EXPECT_EQ(parse("base:actions/craft/bad", std::string(R"({"action_type": "x", "targets": )") + c.targets + "}"),
                  nullptr)
            << c.targets;
        EXPECT_NE(new_log().find(c.message), std::string::npos) << c.targets << "\n" << new_log();
    }
    // A reference to an earlier target that has no reference of its own is accepted, which shows
    // that the rows above fail for where they point and not for using a reference.
    EXPECT_NE(parse("base:actions/craft/good", R"({"action_type": "x", "targets": [
        {"item": "base:a"}, {"item": "base:b", "material": "_target1"}]})"),
              nullptr);
}

TEST_F(ActionParse, SeveralTargetsOnASingleMatchTypeWarnButLoad)
{
    def_ptr_t def = parse(R"({"action_type": "x", "targets": [{"block": "base:ice"}, {"block": "base:snow"}]})");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->target_count, 2);
    // The escaped bytes are a dash in UTF-8, written out so the test does not depend on the
    // encoding of the source. The space after the last escape ends it; a hexadecimal digit there
    // would be read as part of the escape.
    EXPECT_NE(new_log().find("Action 'base:actions/melting/ice' lists 2 targets, but 'melting' matches ONE target "
                             "\xE2\x80\x94 this is not an ingredient list (it fires on any single match); did you "
                             "mean a craft?"),
              std::string::npos);
    mark = log_text().size();
    EXPECT_NE(parse("base:actions/mixing/a", R"({"action_type": "x", "targets": [{"block": "base:a"}, {"block": "base:b"}]})"),
              nullptr);
    EXPECT_EQ(new_log().find("matches ONE target"), std::string::npos) << "mixing takes two targets";
}

TEST_F(ActionParse, ResultsKeepWhatTheyProduceAndSkipTheRest)
{
    // Sixteen entries go in and ten come out. The bare count, the number 7, the item with two
    // references, the heat without "mj", the clear_status without a status and "explode" are
    // dropped. The rest move up in order, so an index into r is not the position in this list.
    def_ptr_t def = parse(std::string("{") + kTarget + R"(, "results": [
        {"entity": "base:spark"},
        {"count": 3},
        7,
        {"item": "_target1", "material": "_target2"},
        {"item": "_target2"},
        {"modify": "heat", "mj": -2, "min_k": 250, "max_k": 900},
        {"modify": "heat", "mj": 0.5, "max_k": 900},
        {"modify": "heat"},
        {"modify": "paint", "color": "#f80"},
        {"modify": "status", "status": "base:wet", "value": 2, "ref": "base:water"},
        {"modify": "clear_status"},
        {"modify": "explode"},
        {"block": "base:water", "tool": "scoop", "count": "lots", "place": "sideways"},
        {"item": "base:dust", "count": "per_layer", "place": "face", "properties": {"temperature": 400}},
        {"block": "base:ash", "count": 300, "max_per_cell": 4.8},
        {"tool": "fill"}]})");
    ASSERT_NE(def, nullptr);
    std::string log = new_log();
    // The count must be right before r is indexed, because the checks below read up to r[9].
    ASSERT_EQ(def->result_count, 10) << log;
    const action_result_t *r = def->results;

    EXPECT_EQ(r[0].entity, intern_get("base:spark")) << "a result with only an entity loads";
    // The reference is split in two: the item becomes the general "_target" and the number goes
    // into target_index. A result holds one target_index, which is why "_target1" with material
    // "_target2" is refused.
    EXPECT_EQ(r[1].item, intern_get("_target"));
    EXPECT_EQ(r[1].target_index, 2) << "an item referring to target 2 alone";
    EXPECT_NE(log.find("Result '_target1': item references target 1, material target 2 (one target per result)"),
              std::string::npos);

    EXPECT_EQ(r[2].modifier, ACTION_MODIFIER_HEAT);
    // The amount is stored in joules, so -2 megajoules becomes -2 * 1,000,000 = -2000000. Its sign
    // decides which limit is used: this entry gives both, and being negative it takes min_k, while
    // the heating entry after it takes max_k.
    EXPECT_FLOAT_EQ(r[2].amount, -2000000.0f);
    EXPECT_FLOAT_EQ(r[2].heat_limit, 250.0f) << "cooling reads min_k";
    EXPECT_FLOAT_EQ(r[3].amount, 500000.0f);
    EXPECT_FLOAT_EQ(r[3].heat_limit, 900.0f);
    EXPECT_NE(log.find("Heat modifier needs \"mj\" (megajoules per use)"), std::string::npos);

    EXPECT_EQ(r[4].modifier, ACTION_MODIFIER_PAINT);
    EXPECT_EQ(r[4].paint_color, color12_parse("#f80"));
    // Both sides of the comparison above come from the same parser and would also agree if it
    // returned 0 for this colour, so the value is checked against 0 separately.
    EXPECT_NE(r[4].paint_color, 0);
    EXPECT_EQ(r[5].modifier, ACTION_MODIFIER_STATUS);
    EXPECT_EQ(r[5].status, intern_get("base:wet"));
    EXPECT_FLOAT_EQ(r[5].amount, 2.0f);
    EXPECT_EQ(r[5].status_ref, intern_get("base:water"));
    EXPECT_NE(log.find("The clear_status modifier needs \"status\" (an id)"), std::string::npos);
    EXPECT_NE(log.find("Unknown result modifier 'explode'"), std::string::npos);

    // A bad verb, count or place costs the entry only that setting, which falls back to its
    // default with a warning. The entry survives because its block is still a valid result.
    EXPECT_EQ(r[6].block, intern_get("base:water"));
    EXPECT_EQ(r[6].tool_verb, ACTION_TOOL_NONE);
    EXPECT_EQ(r[6].count, 1);
    EXPECT_EQ(r[6].place, ACTION_PLACE_SELF);
    EXPECT_EQ(r[6].max_per_cell, 0);
    EXPECT_NE(log.find("Unknown result tool verb 'scoop'"), std::string::npos);
    EXPECT_NE(log.find("Unknown result count 'lots'"), std::string::npos);
    EXPECT_NE(log.find("Unknown result place 'sideways'"), std::string::npos);

    // "per_layer" sets a flag and leaves the count at 1, so code that reads the count has to look
    // at the flag too.
    EXPECT_EQ(r[7].per_layer, 1);
    EXPECT_EQ(r[7].count, 1);
    EXPECT_EQ(r[7].place, ACTION_PLACE_FACE);
    EXPECT_EQ(r[7].max_per_cell, 1) << "placing elsewhere than self caps at one per cell";
    EXPECT_FLOAT_EQ(r[7].temperature, 400.0f);
    // Without a numbered reference the result belongs to target 1.
    EXPECT_EQ(r[7].target_index, 1);

    // A result count over 255 is capped, unlike a target count, where 300 rejects the action. The
    // limit per cell is truncated, from 4.8 to 4.
    EXPECT_EQ(r[8].count, 255);
    EXPECT_EQ(r[8].max_per_cell, 4);
    EXPECT_EQ(r[9].tool_verb, ACTION_TOOL_FILL) << "a tool verb alone is a result";
}

TEST_F(ActionParse, ResultsArrayOfAnotherShapeGivesNoResults)
{
    // An empty list, a lone object and a list holding a string all give zero results, and in each
    // case the action itself still loads.
    for (const char *results : {R"("results": [])", R"("results": {"block": "base:water"})",
                                R"("results": ["x"])"}) {
        def_ptr_t def = parse(std::string("{") + kTarget + ", " + results + "}");
        ASSERT_NE(def, nullptr) << results;
        EXPECT_EQ(def->result_count, 0) << results;
    }
}

TEST_F(ActionParse, DurationScaleTermsAndClamps)
{
    // The tool lists five terms and keeps four, with friction reported as ignored. The target
    // keeps hardness alone, since the other names or values cannot be used. Terms stay in document
    // order, which puts strength at index 1.
    def_ptr_t def = parse(std::string("{") + kTarget + R"(, "duration_scale": {
        "tool": {"hardness": 1, "strength": 0.5, "density": 1, "viscosity": 1, "friction": 1},
        "target": {"hardness": 2, "temperature": 1, "colour": 1, "density": "x"},
        "reference": 2, "min": 0.5, "max": 3}})");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->tool_term_count, 4);
    EXPECT_EQ(def->tool_terms[1].prop, (uint32_t)ACTION_PROP_STRENGTH);
    EXPECT_FLOAT_EQ(def->tool_terms[1].exponent, 0.5f);
    ASSERT_EQ(def->target_term_count, 1);
    EXPECT_EQ(def->target_terms[0].prop, (uint32_t)ACTION_PROP_HARDNESS);
    EXPECT_FLOAT_EQ(def->reference, 2.0f);
    EXPECT_FLOAT_EQ(def->factor_min, 0.5f);
    EXPECT_FLOAT_EQ(def->factor_max, 3.0f);
    EXPECT_EQ(def->has_scale, 1);
    std::string log = new_log();
    // Density is valid for the tool, so the warning about it comes from the target, where its
    // exponent is a string.
    for (const char *term : {"friction", "temperature", "colour", "density"})
        EXPECT_NE(log.find(std::string("duration_scale term '") + term + "' ignored"), std::string::npos) << term;

    // A reference or maximum of 0 and a minimum of -1 are replaced by the defaults. has_scale
    // stays 0 because no term was given, whatever the reference and limits say.
    def = parse(std::string("{") + kTarget +
                R"(, "duration_scale": {"reference": 0, "min": -1, "max": 0, "tool": {}}})");
    ASSERT_NE(def, nullptr);
    EXPECT_FLOAT_EQ(def->reference, 1.0f);
    EXPECT_FLOAT_EQ(def->factor_min, 0.0f);
    EXPECT_FLOAT_EQ(def->factor_max, 1e30f);
    EXPECT_EQ(def->has_scale, 0);
}

TEST_F(ActionParse, ConditionScopesAndTheirWarnings)
{
    // A single document covers all three scopes, each mixing valid entries with ones that must be
    // skipped. Several names appear twice inside "environment" on purpose: every occurrence is
    // handled in turn, so the second hardness counts as a further range.
    def_ptr_t def = parse(std::string("{") + kTarget + R"(, "conditions": {
        "mode": "any",
        "target": {"state": "liquid", "temperature": {"min": 270}, "hardness": {"max": 2},
                   "status": {"base:wet": false, "base:burning": true, "base:x": 1, "base:a": true,
                              "base:b": true, "base:c": true},
                   "stack_height": {"min": 1, "max": 3}, "season": "x", "sky": 4, "glow": 1},
        "tool": {"has_component": "base:pickaxe", "has_content": true, "has_room": "yes", "state": "plasma"},
        "environment": {"sky": true, "season": ["base:spring", 3, "base:summer"], "has_block": "#base:fires",
                        "pressure": 5, "stack_height": 1,
                        "hardness": {}, "strength": {}, "density": {}, "viscosity": {}, "friction": {},
                        "temperature": {}, "pressure": {}, "hardness": {"min": 1}, "status": []}}})");
    ASSERT_NE(def, nullptr);
    std::string log = new_log();
    const char *key = "base:actions/melting/ice";
    EXPECT_EQ(def->mode, 1);

    const action_scope_t &target = def->target_scope;
    EXPECT_EQ(target.state, 1);
    // Ranges are stored in document order, temperature and then hardness. A side that is not given
    // becomes -1e30 or 1e30, so hardness with a maximum of 2 has no lower limit.
    ASSERT_EQ(target.range_count, 2);
    EXPECT_EQ(target.ranges[0].prop, ACTION_PROP_TEMPERATURE);
    EXPECT_FLOAT_EQ(target.ranges[0].min, 270.0f);
    EXPECT_FLOAT_EQ(target.ranges[0].max, 1e30f);
    EXPECT_FLOAT_EQ(target.ranges[1].min, -1e30f);
    // base:x has the value 1 instead of true or false, so it is skipped and uses no slot. That
    // leaves wet, burning, a and b in the four slots, with b at index 3, and base:c finds no room.
    ASSERT_EQ(target.status_count, 4);
    EXPECT_EQ(target.status_names[0], intern_get("base:wet"));
    EXPECT_EQ(target.status_wanted[0], 0);
    EXPECT_EQ(target.status_wanted[1], 1);
    EXPECT_EQ(target.status_names[3], intern_get("base:b"));
    EXPECT_NE(log.find(std::string("status check 'base:x' skipped in '") + key + "' (true/false, at most 4)"),
              std::string::npos);
    EXPECT_NE(log.find("status check 'base:c' skipped"), std::string::npos) << "a fifth check";
    // Stack height has its own field and flag, so it does not use up one of the property ranges;
    // range_count is still 2 above.
    EXPECT_EQ(target.stack_height_set, 1);
    EXPECT_FLOAT_EQ(target.stack_height.max, 3.0f);
    EXPECT_NE(log.find(std::string("Unknown condition 'glow' in '") + key + "'"), std::string::npos);
    EXPECT_EQ(log.find("Unknown condition 'season'"), std::string::npos) << "season and sky are ignored in a scope";

    const action_scope_t &tool = def->tool_scope;
    // A single string in has_component is read as a list of one.
    ASSERT_EQ(tool.component_count, 1);
    EXPECT_EQ(tool.components[0], intern_get("base:pickaxe"));
    EXPECT_EQ(tool.has_content, 1);
    EXPECT_EQ(tool.has_room, -1);
    EXPECT_EQ(tool.state, -1);
    EXPECT_NE(log.find(std::string("Action '") + key + "': \"has_room\" wants true/false"), std::string::npos);
    EXPECT_NE(log.find(std::string("Unknown state 'plasma' in '") + key + "'"), std::string::npos);

    const action_scope_t &environment = def->environment_scope;
    EXPECT_EQ(def->sky, 1);
    // The number 3 in the season list is skipped without leaving a gap, so summer sits at index 1.
    ASSERT_EQ(def->season_count, 2);
    EXPECT_EQ(def->seasons[1], intern_get("base:summer"));
    EXPECT_EQ(environment.has_block, intern_get("base:fires"));
    EXPECT_EQ(environment.has_block_is_tag, 1);
    // The first pressure is a plain number and is refused as an unknown condition. The seven empty
    // objects after it each count as an open range and fill the list, so the second hardness, the
    // eighth range, is reported and skipped.
    EXPECT_EQ(environment.range_count, 7);
    EXPECT_NE(log.find(std::string("Unknown condition 'pressure' in '") + key + "'"), std::string::npos);
    EXPECT_NE(log.find(std::string("Condition 'hardness' skipped in '") + key + "' (at most 7 property ranges)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("stack_height must be a range in '") + key + "'"), std::string::npos);
    EXPECT_NE(log.find(std::string("status must be { \"id\": true|false } in '") + key + "'"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Evaluation over real content

class ActionEval : public ::testing::Test {
protected:
    // The assets are loaded and the events flushed before the registries start. Blocks come first
    // because items refer to them, as the pick does with its iron material, and actions come last
    // because their targets and conditions name blocks and items.
    void SetUp() override
    {
        dir.write("base/blocks/stone.json", R"({"properties": {"hardness": 3, "density": 2600}})");
        dir.write("base/blocks/iron.json", R"({"properties": {"hardness": 5}})");
        dir.write("base/blocks/fire.json", R"({})");
        dir.write("base/blocks/lava.json", R"({})");
        // The tag lets a condition on "#base:fires" be met by either fire or lava.
        dir.write("base/tags/blocks/fires.json", R"({"values": ["base:fire", "base:lava"]})");
        dir.write("base/items/pick.json",
                  R"({"material": "base:iron", "components": {"tool": ["base:pickaxe", "base:digger"]}})");
        dir.write("base/items/bucket.json", R"({"components": {"container": {"layers": 1}}})");
        dir.write("base/items/water.json", R"({})");
        // These two actions are loaded from the folder, unlike the others in this class, because
        // the test of neighbouring blocks takes its definitions from the registry.
        dir.write("base/actions/melting/by_fire.json",
                  R"({"action_type": "x", "target": {"block": "base:stone"},
                      "conditions": {"environment": {"has_block": "#base:fires"}}})");
        dir.write("base/actions/melting/by_lava.json",
                  R"({"action_type": "x", "target": {"block": "base:stone"},
                      "conditions": {"environment": {"has_block": "base:lava"}}})");
        ASSERT_NE(api = assets_init(), nullptr);
        ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
        events_flush();
        ASSERT_TRUE(block_registry_init(registry_set_fixture()));
        ASSERT_TRUE(item_registry_init(registry_set_fixture()));
        ASSERT_TRUE(status_registry_init(registry_set_fixture()));
        ASSERT_TRUE(action_registry_init(registry_set_fixture()));
    }
    void TearDown() override
    {
        // Shutdown runs in the reverse order of the start, so a registry goes away before the ones
        // it was built on, and the assets go last.
        action_registry_shutdown();
        status_registry_shutdown();
        item_registry_shutdown();
        block_registry_shutdown();
        registry_set_fixture_clear();
        assets_shutdown(api);
    }

    // The definition comes straight from the parser and does not enter the registry, so
    // actions_def_get will not find it. The key is fixed because evaluation here does not depend
    // on it.
    def_ptr_t parse(const std::string &json)
    {
        json_doc_t doc;
        EXPECT_TRUE(json_parse(&doc, json.data(), json.size(), nullptr, nullptr)) << json;
        return def_ptr_t(act_action_def_parse(intern_get("base:actions/melting/t"), &doc));
    }
    // An action with only the given conditions object.
    def_ptr_t with_conditions(const std::string &conditions)
    {
        return parse(R"({"action_type": "x", "target": {"block": "base:stone"}, "conditions": )" + conditions + "}");
    }

    temp_dir_t dir;
    assets_api_t *api = nullptr;
};

TEST_F(ActionEval, EmptyContextPassesSituationalConditionsButNotToolOnes)
{
    // The context is all zeros, so nothing is marked as known and no item is held. A condition on
    // an unknown situation passes, even an impossible one such as a pressure below -1, while tool
    // conditions fail without an item. Hardness is read from the block itself: stone has 3, which
    // lies within 2 to 4 but below a minimum of 4.
    struct {
        const char *conditions;
        bool passes;
    } cases[] = {
        {R"({"target": {"state": "gas"}})", true},
        {R"({"target": {"status": {"base:wet": true}}})", true},
        {R"({"target": {"stack_height": {"min": 5}}})", true},
        {R"({"target": {"temperature": {"min": 5000}}})", true},
        {R"({"environment": {"pressure": {"max": -1}}})", true},
        {R"({"environment": {"season": "base:winter"}})", true},
        {R"({"environment": {"sky": false}})", true},
        {R"({"environment": {"has_block": "base:fire"}})", true},
        {R"({"tool": {"has_component": "base:pickaxe"}})", false},
        {R"({"tool": {"has_content": false}})", false},
        {R"({"tool": {"has_room": true}})", false},
        {R"({"environment": {"hardness": {}}})", false},
        {R"({"target": {"hardness": {"min": 2, "max": 4}}})", true},
        {R"({"target": {"hardness": {"min": 4}}})", false},
        {R"({})", true},
    };
    action_ctx_t ctx = {};
    uint16_t stone = blocks_id_get("base:stone");
    // Id 0 means the block was not found, and every hardness row below would then be judged on the
    // wrong block.
    ASSERT_NE(stone, 0);
    for (const auto &c : cases) {
        def_ptr_t def = with_conditions(c.conditions);
        ASSERT_NE(def, nullptr) << c.conditions;
        EXPECT_EQ(act_actions_conditions_pass(def.get(), stone, &ctx), c.passes) << c.conditions;
    }
    def_ptr_t def = with_conditions("{}");
    // A missing context or definition gives false even for conditions that are empty and would
    // otherwise pass.
    EXPECT_FALSE(act_actions_conditions_pass(def.get(), stone, nullptr));
    EXPECT_FALSE(act_actions_conditions_pass(nullptr, stone, &ctx));
}

TEST_F(ActionEval, ModeAnyNeedsOnePassingCheck)
{
    // With an empty context the component check fails, for want of an item, and the state check
    // passes, as the phase is unknown. One pass out of two is enough for "any" but not for "all".
    const char *conditions = R"({"mode": "%s", "tool": {"has_component": "base:pickaxe"}, "target": {"state": "solid"}})";
    char text[256];
    action_ctx_t ctx = {};
    uint16_t stone = blocks_id_get("base:stone");
    snprintf(text, sizeof(text), conditions, "any");
    EXPECT_TRUE(act_actions_conditions_pass(with_conditions(text).get(), stone, &ctx));
    snprintf(text, sizeof(text), conditions, "all");
    EXPECT_FALSE(act_actions_conditions_pass(with_conditions(text).get(), stone, &ctx));
    // With the phase known and not solid, the state check fails as well, so "any" has nothing left
    // to pass on.
    ctx.phase_known = 1;
    ctx.phase = 2;
    snprintf(text, sizeof(text), conditions, "any");
    EXPECT_FALSE(act_actions_conditions_pass(with_conditions(text).get(), stone, &ctx)) << "nothing passes";
}

TEST_F(ActionEval, KnownSituationValuesAreCompared)
{
    uint16_t stone = blocks_id_get("base:stone");
    def_ptr_t def = with_conditions(R"({"target": {"temperature": {"min": 300, "max": 400}, "state": "solid",
                                                   "stack_height": {"min": 2, "max": 3}},
                                        "environment": {"pressure": {"max": 2}, "season": ["base:spring"],
                                                        "sky": true}})");
    ASSERT_NE(def, nullptr);
    action_ctx_t ctx = {};
    // Each flag turns a group of values from unknown to known; left at 0, its conditions would
    // pass whatever the values were. environment_known covers temperature and pressure together.
    ctx.environment_known = ctx.phase_known = ctx.sky_known = ctx.stack_height_known = 1;
    ctx.temperature = 350;
    ctx.pressure = 1;
    // This is a plain literal and not an interned text, so the season has to be compared by its
    // characters and not by its address.
    ctx.season = "base:spring";
    ctx.sky = 1;
    ctx.stack_height = 3;
    EXPECT_TRUE(act_actions_conditions_pass(def.get(), stone, &ctx));

    // Every row changes one value of a context that passes, so a failure can be traced to that one
    // condition. The functions capture nothing, which lets them convert to plain function
    // pointers.
    struct {
        const char *what;
        void (*change)(action_ctx_t *);
    } breaks[] = {
        {"target temperature stands in for the ambient one", [](action_ctx_t *c) { c->target_temperature = 500; }},
        {"ambient temperature", [](action_ctx_t *c) { c->temperature = 250; }},
        {"pressure", [](action_ctx_t *c) { c->pressure = 2.5f; }},
        {"phase", [](action_ctx_t *c) { c->phase = 1; }},
        {"season", [](action_ctx_t *c) { c->season = "base:autumn"; }},
        {"sky", [](action_ctx_t *c) { c->sky = 0; }},
        {"stack height", [](action_ctx_t *c) { c->stack_height = 4; }},
    };
    for (const auto &b : breaks) {
        // Working on a copy keeps the change of one row from carrying over into the next.
        action_ctx_t changed = ctx;
        b.change(&changed);
        EXPECT_FALSE(act_actions_conditions_pass(def.get(), stone, &changed)) << b.what;
    }
    action_ctx_t no_season = ctx;
    no_season.season = nullptr;
    EXPECT_TRUE(act_actions_conditions_pass(def.get(), stone, &no_season)) << "no current season passes";
    // An ambient temperature of 100 would fail the 300 to 400 range, but the target's own 320 is
    // used in its place. In the base context that field is 0, which counts as not given, so the
    // ambient 350 is compared there.
    action_ctx_t cool_target = ctx;
    cool_target.temperature = 100;
    cool_target.target_temperature = 320;
    EXPECT_TRUE(act_actions_conditions_pass(def.get(), stone, &cool_target));
}

TEST_F(ActionEval, ToolConditionsReadTheHeldItemAndItsState)
{
    const item_def_t *pick = items_def_get("base:pick");
    const item_def_t *bucket = items_def_get("base:bucket");
    ASSERT_NE(pick, nullptr);
    ASSERT_NE(bucket, nullptr);
    uint16_t stone = blocks_id_get("base:stone");
    action_ctx_t ctx = {};
    ctx.item = pick;

    // The pick lists its components the other way round, so this also shows that their order does
    // not matter.
    EXPECT_TRUE(act_actions_conditions_pass(
        with_conditions(R"({"tool": {"has_component": ["base:digger", "base:pickaxe"]}})").get(), stone, &ctx));
    EXPECT_FALSE(act_actions_conditions_pass(
        with_conditions(R"({"tool": {"has_component": ["base:digger", "base:saw"]}})").get(), stone, &ctx))
        << "every listed component is needed";
    EXPECT_FALSE(act_actions_conditions_pass(
        with_conditions(R"({"target": {"has_component": "base:digger"}})").get(), stone, &ctx))
        << "only the tool scope can pass has_component";
    // The pick's material, iron, has a hardness of 5 and stone has 3, so a minimum of 5 passes
    // only if the tool's material is read and not the target block.
    EXPECT_TRUE(act_actions_conditions_pass(with_conditions(R"({"tool": {"hardness": {"min": 5}}})").get(), stone,
                                            &ctx))
        << "the tool scope reads the properties of the item's material";

    // Both definitions are built once and checked again as the held item and its state change
    // below.
    def_ptr_t room = with_conditions(R"({"tool": {"has_room": true}})");
    def_ptr_t content = with_conditions(R"({"tool": {"has_content": true}})");
    EXPECT_FALSE(act_actions_conditions_pass(room.get(), stone, &ctx)) << "a pick is no container";
    ctx.item = bucket;
    EXPECT_TRUE(act_actions_conditions_pass(room.get(), stone, &ctx)) << "no state: room";
    EXPECT_FALSE(act_actions_conditions_pass(content.get(), stone, &ctx));
    // Fifteen units leave the bucket partly filled, so it has content and room at the same time.
    // One layer holds 16 units, so the sixteenth takes the last room.
    item_state_t state = {};
    state.content = items_id_get("base:water");
    state.content_units = 15;
    // The context keeps a pointer to this local state, so the later change to 16 units is seen
    // without setting it again.
    ctx.item_state = &state;
    EXPECT_TRUE(act_actions_conditions_pass(room.get(), stone, &ctx));
    EXPECT_TRUE(act_actions_conditions_pass(content.get(), stone, &ctx));
    state.content_units = 16;
    EXPECT_FALSE(act_actions_conditions_pass(room.get(), stone, &ctx)) << "one layer fills a one-layer bucket";
}

TEST_F(ActionEval, StatusChecksCompareTheTargetsStatuses)
{
    uint16_t stone = blocks_id_get("base:stone");
    // The first status has to be present and the second absent. The empty list fails on wet,
    // adding wet makes it pass, and adding burning makes it fail again.
    def_ptr_t def = with_conditions(R"({"target": {"status": {"base:wet": true, "base:burning": false}}})");
    status_list_t list = {};
    action_ctx_t ctx = {};
    // Without this flag the statuses would count as unknown and the first check would pass, even
    // though the list is empty.
    ctx.statuses_known = 1;
    ctx.statuses = &list;
    EXPECT_FALSE(act_actions_conditions_pass(def.get(), stone, &ctx));
    status_entry_t wet = {status_id_get("base:wet"), 0, 1.0f};
    ASSERT_NE(wet.status, 0);
    ASSERT_TRUE(status_list_set(&list, wet));
    EXPECT_TRUE(act_actions_conditions_pass(def.get(), stone, &ctx));
    status_entry_t burning = {status_id_get("base:burning"), 0, 1.0f};
    ASSERT_TRUE(status_list_set(&list, burning));
    EXPECT_FALSE(act_actions_conditions_pass(def.get(), stone, &ctx));
}

TEST_F(ActionEval, HasBlockLooksAtNeighboursThroughTheIndexedList)
{
    // These pointers come from the registry, so they are not put into def_ptr_t, whose deleter
    // would destroy definitions that the registry still uses.
    const action_def_t *by_fire = actions_def_get("base:actions/melting/by_fire");
    const action_def_t *by_lava = actions_def_get("base:actions/melting/by_lava");
    ASSERT_NE(by_fire, nullptr);
    ASSERT_NE(by_lava, nullptr);
    uint16_t stone = blocks_id_get("base:stone"), fire = blocks_id_get("base:fire"),
             lava = blocks_id_get("base:lava"), iron = blocks_id_get("base:iron");
    action_ctx_t ctx = {};
    ctx.neighbours_known = 1;
    // The context points at this array, so writing lava into around[0] later changes the
    // neighbours without touching the context again.
    uint16_t around[2] = {iron, fire};
    ctx.neighbours = around;
    ctx.neighbour_count = 2;
    EXPECT_TRUE(act_actions_conditions_pass(by_fire, stone, &ctx)) << "a member of the tag is next to it";
    EXPECT_FALSE(act_actions_conditions_pass(by_lava, stone, &ctx));
    around[0] = lava;
    EXPECT_TRUE(act_actions_conditions_pass(by_lava, stone, &ctx));
    // The neighbours are still marked as known, so a count of 0 means there are none and the check
    // fails. With the flag unset the same condition would pass.
    ctx.neighbour_count = 0;
    EXPECT_FALSE(act_actions_conditions_pass(by_fire, stone, &ctx));

    // Outside the environment scope the list stays empty.
    def_ptr_t target_scope = with_conditions(R"({"target": {"has_block": "base:lava"}})");
    // The count goes back to 2 so that lava is next to the stone again; the check then fails
    // because of the scope and not for lack of a neighbour.
    ctx.neighbour_count = 2;
    EXPECT_FALSE(act_actions_conditions_pass(target_scope.get(), stone, &ctx));
}

TEST(ActionProps, ReadsTheFiveBlockProperties)
{
    // Each property gets a different value, so reading the wrong field cannot go unnoticed.
    // Indices 2 to 6 map to the values 1 to 5, which is why the loop expects index - 1.
    block_props_t props = {};
    props.hardness = 1;
    props.strength = 2;
    props.density = 3;
    props.viscosity = 4;
    props.friction = 5;
    for (uint32_t index = 2; index <= 6; index++) {
        float value = 0;
        ASSERT_TRUE(act_prop_read(&props, index, &value));
        EXPECT_FLOAT_EQ(value, (float)(index - 1));
    }
    float value = 0;
    // Indices outside the block properties and a missing block are refused with false, so a caller
    // has to check the return value before using the number.
    EXPECT_FALSE(act_prop_read(&props, 0, &value));
    EXPECT_FALSE(act_prop_read(&props, 7, &value));
    EXPECT_FALSE(act_prop_read(nullptr, 2, &value));
}

} // namespace
