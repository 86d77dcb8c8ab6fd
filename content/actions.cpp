// Action definitions: parses one "actions/" asset into an action_def_t and
// evaluates its conditions against a caller's situation. Parsing runs inside
// the action registry's load; evaluation runs on any thread, lock-free.
#include "content/actions.h"

#include <cmath>
#include <cstring>

#include "content/action_index.h"
#include "content/blocks.h"
#include "content/item_state.h"
#include "content/items.h"
#include "content/status_list.h"
#include "content/statuses.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"

// Turns a JSON action asset into one heap-allocated definition and later judges that definition's
// conditions against a caller's context. act_action_def_parse takes the type from the key, sets
// defaults, then reads scalars, targets, results and conditions in turn; a bad target list rejects
// the whole action, while a bad result or condition is dropped and the rest kept. Names are
// interned, so evaluation can compare many of them by pointer. act_actions_conditions_pass runs
// the target, tool and environment scopes through one evaluator with different values, and adds
// season and sky to the same tally. The definition's mode then decides whether one pass is enough
// or all are needed.
#define ACTIONS_TAG "Actions"
#define ACTIONS_ACTION_TYPE_MAX 96 // 95 characters and the terminator

// The position in this table is the property number stored in ranges and scale terms, so the order
// must match the ACTION_PROP_ constants that act_prop_read and the evaluator switch on.
static const char *const _actions_prop_names[ACTION_PROP_NAME_COUNT] = {
    "temperature", "pressure", "hardness", "strength", "density", "viscosity", "friction",
};

// ---------------------------------------------------------------------------
// JSON helpers

// Truncates toward zero into the range, so that huge JSON numbers never
// overflow the conversion.
static int64_t _actions_clamp_trunc(double value, int64_t lo, int64_t hi)
{
    // NaN is the one value that differs from itself. It would pass through both comparisons below
    // and reach the cast, so it becomes the lower bound here.
    if (!(value == value))
        return lo;
    if (value <= (double)lo)
        return lo;
    if (value >= (double)hi)
        return hi;
    // The value now lies strictly between the bounds. The checks must come first because
    // converting a double that does not fit the integer type is undefined behaviour in C++.
    return (int64_t)value;
}

// ---------------------------------------------------------------------------
// Small parsers

// "_target"/"target" optionally followed by one digit 1..9 give the interned
// "_target" and the target index; anything else is interned as it is.
static const char *_actions_ref_intern(const char *text, uint8_t *index)
{
    *index = 0;
    if (!text)
        return NULL;
    const char *rest = NULL;
    if (strncmp(text, "_target", 7) == 0)
        rest = text + 7;
    else if (strncmp(text, "target", 6) == 0)
        rest = text + 6;
    // Index 0 means "not a reference". "target" gives 1 and "_target3" gives 3, while "target10"
    // and "target_x" fail the one-digit test and are interned as ordinary names.
    if (rest) {
        if (rest[0] == '\0') {
            *index = 1;
            return intern_get("_target");
        }
        if (rest[0] >= '1' && rest[0] <= '9' && rest[1] == '\0') {
            *index = (uint8_t)(rest[0] - '0');
            return intern_get("_target");
        }
    }
    return intern_get(text);
}

// Strips one leading "#" and interns the rest.
static const char *_actions_tag_intern(const char *text, uint8_t *is_tag)
{
    *is_tag = text[0] == '#';
    // The flag is set just above and decides whether the first character is skipped, so "#wood"
    // gives the name "wood" with the flag 1. The text must not be NULL, because its first
    // character is read unchecked.
    return intern_get(*is_tag ? text + 1 : text);
}

// A bound that is left out stays at plus or minus 1e30, which makes that side practically open.
// With just "min": 300 the range accepts 300 and everything above it up to 1e30.
static void _actions_range_parse(const json_value_t *object, uint8_t prop, action_range_t *out)
{
    out->prop = prop;
    out->min = -1e30f;
    out->max = 1e30f;
    double value;
    if (json_member_number(object, "min", &value))
        out->min = json_to_f32(value);
    if (json_member_number(object, "max", &value))
        out->max = json_to_f32(value);
}

// A string gives a list of one; an array its strings; anything else none.
static const char **_actions_interned_list_parse(const json_value_t *value, uint8_t *count)
{
    *count = 0;
    if (!value)
        return NULL;
    if (value->IsString()) {
        const char **list = (const char **)mem_alloc_q(sizeof(*list));
        if (!list)
            return NULL;
        list[0] = intern_get(value->GetString());
        *count = 1;
        return list;
    }
    if (!value->IsArray() || value->Size() == 0)
        return NULL;
    // The count is returned in a uint8_t, so the list is capped at 255 entries.
    uint32_t size = value->Size() > 255 ? 255 : value->Size();
    const char **list = (const char **)mem_alloc_q(size * sizeof(*list));
    if (!list)
        return NULL;
    uint32_t n = 0;
    for (const json_value_t &element : value->GetArray()) {
        // Non-string elements take no slot, so the test is on filled slots and not on the array
        // position. ["a", 3, "b"] allocates three slots and returns a count of 2.
        if (n == size)
            break;
        if (element.IsString())
            list[n++] = intern_get(element.GetString());
    }
    // An array without a single string gives NULL and count 0, the same as no list, so callers can
    // test either one.
    if (n == 0) {
        mem_free_q(list);
        return NULL;
    }
    *count = (uint8_t)n;
    // The caller owns the array and frees it with mem_free_q; the strings belong to the intern
    // table and are not freed with it.
    return list;
}

static int _actions_prop_index(const char *name)
{
    for (int i = 0; i < ACTION_PROP_NAME_COUNT; i++) {
        if (strcmp(name, _actions_prop_names[i]) == 0)
            return i;
    }
    return -1;
}

// Zeroed memory would not do here: 0 is a real value for these three fields (solid, or "must be
// false"), so -1 marks a condition that was not given.
static void _actions_scope_init(action_scope_t *scope)
{
    scope->state = -1;
    scope->has_content = -1;
    scope->has_room = -1;
}

// Clears the pointers after freeing, so a second call finds nothing to free twice.
// has_block_blocks is read by evaluators without a lock, so no thread may still be evaluating the
// scope.
static void _actions_scope_free(action_scope_t *scope)
{
    mem_free_q(scope->components);
    mem_free_q(scope->ranges);
    mem_free_q(scope->has_block_blocks);
    scope->components = NULL;
    scope->ranges = NULL;
    scope->has_block_blocks = NULL;
}

// Adds the conditions of one JSON object to a scope already set up by _actions_scope_init. A
// condition that is unknown or malformed is skipped and never counted, so the remaining ones alone
// decide whether the action matches.
static void _actions_scope_parse(const json_value_t *object, action_scope_t *scope, const char *key)
{
    if (!object || !object->IsObject())
        return;
    for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
        if (!it->name.IsString())
            continue;
        const char *name = it->name.GetString();
        const json_value_t &value = it->value;
        if (strcmp(name, "state") == 0) {
            const char *text = value.IsString() ? value.GetString() : NULL;
            if (text && strcmp(text, "solid") == 0)
                scope->state = 0;
            else if (text && strcmp(text, "liquid") == 0)
                scope->state = 1;
            else if (text && strcmp(text, "gas") == 0)
                scope->state = 2;
            else
                logger_log(LOG_WARN, ACTIONS_TAG, "Unknown state '%s' in '%s'", text ? text : "?", key);
        } else if (strcmp(name, "status") == 0) {
            if (!value.IsObject()) {
                logger_log(LOG_WARN, ACTIONS_TAG, "status must be { \"id\": true|false } in '%s'", key);
                continue;
            }
            for (auto pair = value.MemberBegin(); pair != value.MemberEnd(); ++pair) {
                const char *id = pair->name.GetString();
                // The checks live in fixed arrays inside the scope, so the limit must be tested
                // before the write below. A value that is not a boolean is skipped without using
                // up a slot.
                if (!pair->value.IsBool() || scope->status_count >= ACTION_STATUS_CHECKS_MAX) {
                    logger_log(LOG_WARN, ACTIONS_TAG, "status check '%s' skipped in '%s' (true/false, at most %u)", id,
                               key, (unsigned)ACTION_STATUS_CHECKS_MAX);
                    continue;
                }
                // Name and wanted value share one index and the count rises last. { "wet": false }
                // is stored as a check that passes when the status is absent.
                scope->status_names[scope->status_count] = intern_get(id);
                scope->status_wanted[scope->status_count] = pair->value.GetBool() ? 1 : 0;
                scope->status_count++;
            }
        } else if (strcmp(name, "stack_height") == 0) {
            if (!value.IsObject()) {
                logger_log(LOG_WARN, ACTIONS_TAG, "stack_height must be a range in '%s'", key);
                continue;
            }
            // Stack height has its own range and flag, so it does not use one of the
            // ACTION_RANGES_MAX property slots.
            _actions_range_parse(&value, ACTION_PROP_STACK_HEIGHT, &scope->stack_height);
            scope->stack_height_set = 1;
        } else if (strcmp(name, "has_content") == 0 || strcmp(name, "has_room") == 0) {
            if (!value.IsBool()) {
                logger_log(LOG_WARN, ACTIONS_TAG, "Action '%s': \"%s\" wants true/false", key, name);
                continue;
            }
            int8_t wanted = value.GetBool() ? 1 : 0;
            // Both names share the prefix "has_", so the character at index 4 tells them apart:
            // 'c' in "has_content", 'r' in "has_room".
            if (name[4] == 'c')
                scope->has_content = wanted;
            else
                scope->has_room = wanted;
        } else if (strcmp(name, "has_block") == 0) {
            const char *text = value.IsString() ? value.GetString() : NULL;
            // A lone "#" is refused as well, since stripping the mark would leave an empty tag
            // name.
            if (!text || !text[0] || (text[0] == '#' && !text[1])) {
                logger_log(LOG_WARN, ACTIONS_TAG, "Action '%s': \"has_block\" wants a block id or #tag", key);
                continue;
            }
            // Just the name and the tag flag are kept here. The evaluator does not look at them
            // for the match itself but at the id list in has_block_blocks.
            scope->has_block = _actions_tag_intern(text, &scope->has_block_is_tag);
        } else if (strcmp(name, "has_component") == 0) {
            uint8_t count = 0;
            const char **list = _actions_interned_list_parse(&value, &count);
            // A value of another type leaves an earlier list alone. An empty array goes on and
            // stores no list with count 0, which the evaluator treats as no component condition.
            if (!list && !(value.IsString() || value.IsArray()))
                continue;
            // The key may appear twice in one object; the later list replaces the earlier one,
            // which must be freed first or it would leak.
            mem_free_q(scope->components);
            scope->components = list;
            scope->component_count = count;
        } else if (strcmp(name, "season") == 0 || strcmp(name, "sky") == 0) {
            // These two are read from the environment object by _actions_conditions_parse.
            // Skipping them here keeps them from being reported as unknown conditions.
            continue;
        } else {
            int prop = _actions_prop_index(name);
            if (prop < 0 || !value.IsObject()) {
                logger_log(LOG_WARN, ACTIONS_TAG, "Unknown condition '%s' in '%s'", name, key);
                continue;
            }
            if (scope->range_count >= ACTION_RANGES_MAX) {
                logger_log(LOG_WARN, ACTIONS_TAG, "Condition '%s' skipped in '%s' (at most %u property ranges)", name,
                           key, (unsigned)ACTION_RANGES_MAX);
                continue;
            }
            // The array is allocated at full capacity when the first range turns up, so it never
            // has to grow and scopes without property ranges carry no array.
            if (!scope->ranges) {
                scope->ranges = (action_range_t *)mem_calloc_q(ACTION_RANGES_MAX, sizeof(action_range_t));
                if (!scope->ranges)
                    continue;
            }
            _actions_range_parse(&value, (uint8_t)prop, &scope->ranges[scope->range_count++]);
        }
    }
}

static void _actions_conditions_parse(const json_value_t *conditions, action_def_t *def)
{
    if (!conditions || !conditions->IsObject())
        return;
    _actions_scope_parse(json_member(conditions, "target"), &def->target_scope, def->id);
    _actions_scope_parse(json_member(conditions, "tool"), &def->tool_scope, def->id);
    const json_value_t *environment = json_member(conditions, "environment");
    _actions_scope_parse(environment, &def->environment_scope, def->id);
    const char *mode = json_member_string(conditions, "mode");
    // Anything but "any", including a missing mode, gives 0, which means all conditions must pass.
    def->mode = mode && strcmp(mode, "any") == 0 ? 1 : 0;
    if (environment && environment->IsObject()) {
        const json_value_t *sky = json_member(environment, "sky");
        // Without a boolean the field keeps the -1 set by act_action_def_parse, and the evaluator
        // makes no sky check.
        if (sky && sky->IsBool())
            def->sky = sky->GetBool() ? 1 : 0;
        def->seasons = _actions_interned_list_parse(json_member(environment, "season"), &def->season_count);
    }
}

// Fills at most ACTION_SCALE_TERMS_MAX terms and returns how many were stored. Ignored terms leave
// no gap, because the count rises just after a term is written.
static uint8_t _actions_scale_terms_parse(const json_value_t *object, action_scale_term_t *terms, const char *key)
{
    if (!object || !object->IsObject())
        return 0;
    uint8_t count = 0;
    for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
        const char *name = it->name.GetString();
        int prop = _actions_prop_index(name);
        // Temperature and pressure come before hardness in the name table and an unknown name
        // gives -1, so this one comparison rejects all three and leaves the properties that
        // act_prop_read can supply.
        if (prop < ACTION_PROP_HARDNESS || !it->value.IsNumber() || count >= ACTION_SCALE_TERMS_MAX) {
            logger_log(LOG_WARN, ACTIONS_TAG, "Action '%s': duration_scale term '%s' ignored", key, name);
            continue;
        }
        terms[count].prop = (uint32_t)prop;
        terms[count].exponent = json_to_f32(it->value.GetDouble());
        count++;
    }
    return count;
}

static void _actions_duration_scale_parse(const json_value_t *scale, action_def_t *def)
{
    if (!scale || !scale->IsObject())
        return;
    def->tool_term_count = _actions_scale_terms_parse(json_member(scale, "tool"), def->tool_terms, def->id);
    def->target_term_count = _actions_scale_terms_parse(json_member(scale, "target"), def->target_terms, def->id);
    double value;
    // A value outside the accepted range is passed over, so the defaults from act_action_def_parse
    // stay: reference 1, minimum factor 0 and maximum factor 1e30. A reference of 0 is therefore
    // never stored from the asset.
    if (json_member_number(scale, "reference", &value) && value > 0)
        def->reference = json_to_f32(value);
    if (json_member_number(scale, "min", &value) && value >= 0)
        def->factor_min = json_to_f32(value);
    if (json_member_number(scale, "max", &value) && value > 0)
        def->factor_max = json_to_f32(value);
    // Set from accepted terms alone: a scale object with just "reference" or limits, or one whose
    // terms were all ignored, counts as no scale.
    def->has_scale = def->tool_term_count > 0 || def->target_term_count > 0;
}

// ---------------------------------------------------------------------------
// Targets and results

static bool _actions_target_parse(const json_value_t *object, action_target_t *target)
{
    memset(target, 0, sizeof(*target));
    target->count = 1;
    if (!object || !object->IsObject() || object->MemberCount() == 0)
        return false;
    const char *block = json_member_string(object, "block");
    const char *item = json_member_string(object, "item");
    const char *material = json_member_string(object, "material");
    if (!block && !item && !material)
        return false;
    if (block) {
        // The wildcard sets a flag and leaves the block name NULL, so code that reads a target
        // must look at any_block before the name.
        if (strcmp(block, "*") == 0)
            target->any_block = 1;
        else
            target->block = _actions_tag_intern(block, &target->block_is_tag);
    }
    if (item)
        target->item = _actions_tag_intern(item, &target->item_is_tag);
    if (material) {
        uint8_t ref = 0;
        const char *interned = _actions_ref_intern(material, &ref);
        // A reference such as "_target2" stores the 1-based index 2 and leaves the material name
        // NULL; any other text is stored as a name or tag. _actions_refs_check validates the index
        // later, once all targets are known.
        if (ref)
            target->material_ref = ref;
        else
            target->material = _actions_tag_intern(material, &target->material_is_tag);
        (void)interned;
    }
    double count;
    if (json_member_number(object, "count", &count)) {
        // Too large a count rejects the target instead of being cut to 255, and the test has to
        // precede the narrowing cast. Below that, fractions are dropped and small values raised:
        // 2.7 gives 2 and 0 gives 1.
        if (count > 255) {
            const char *named = block ? block : item ? item : material ? material : "*";
            logger_log(LOG_WARN, ACTIONS_TAG, "Target '%s' count %.0f is over 255", named, count);
            return false;
        }
        target->count = count < 1 ? 1 : (uint8_t)count;
    }
    return true;
}

// False when the result is skipped.
static bool _actions_result_parse(const json_value_t *object, action_result_t *result)
{
    memset(result, 0, sizeof(*result));
    const char *block = json_member_string(object, "block");
    const char *item = json_member_string(object, "item");
    const char *material = json_member_string(object, "material");
    const char *entity = json_member_string(object, "entity");
    const char *modify = json_member_string(object, "modify");
    const char *tool = json_member_string(object, "tool");

    // A modifier that is unknown or lacks its required member leaves the field at 0. The result
    // can still survive if it also names a block, an item, an entity or a tool verb.
    if (modify) {
        double value;
        if (strcmp(modify, "ignite") == 0) {
            result->modifier = ACTION_MODIFIER_IGNITE;
        } else if (strcmp(modify, "extinguish") == 0) {
            result->modifier = ACTION_MODIFIER_EXTINGUISH;
        } else if (strcmp(modify, "rotate") == 0) {
            result->modifier = ACTION_MODIFIER_ROTATE;
        } else if (strcmp(modify, "heat") == 0) {
            if (json_member_number(object, "mj", &value)) {
                // The asset gives megajoules and the amount is stored in joules: 2.5 becomes
                // 2500000, and a negative value means cooling.
                result->amount = json_to_f32(value * 1000000.0);
                result->modifier = ACTION_MODIFIER_HEAT;
                double limit = 0;
                // The sign picks the limit that makes sense for the direction, "min_k" for cooling
                // and "max_k" otherwise. Without that member heat_limit stays 0.
                if (json_member_number(object, result->amount < 0 ? "min_k" : "max_k", &limit))
                    result->heat_limit = json_to_f32(limit);
            } else {
                logger_log(LOG_WARN, ACTIONS_TAG, "Heat modifier needs \"mj\" (megajoules per use)");
            }
        } else if (strcmp(modify, "paint") == 0) {
            result->modifier = ACTION_MODIFIER_PAINT;
            const char *color = json_member_string(object, "color");
            result->paint_color = color ? color12_parse(color) : 0;
        } else if (strcmp(modify, "status") == 0 || strcmp(modify, "clear_status") == 0) {
            const char *status = json_member_string(object, "status");
            if (status && status[0]) {
                // Just "status" and "clear_status" reach this branch, so the first letter is
                // enough to tell them apart.
                result->modifier = modify[0] == 's' ? ACTION_MODIFIER_STATUS : ACTION_MODIFIER_CLEAR_STATUS;
                result->status = intern_get(status);
                if (json_member_number(object, "value", &value))
                    result->amount = json_to_f32(value);
                const char *ref = json_member_string(object, "ref");
                if (ref && ref[0])
                    result->status_ref = intern_get(ref);
            } else {
                logger_log(LOG_WARN, ACTIONS_TAG, "The %s modifier needs \"status\" (an id)", modify);
            }
        } else {
            logger_log(LOG_WARN, ACTIONS_TAG, "Unknown result modifier '%s'", modify);
        }
    }
    if (tool) {
        if (strcmp(tool, "fill") == 0)
            result->tool_verb = ACTION_TOOL_FILL;
        else if (strcmp(tool, "consume") == 0)
            result->tool_verb = ACTION_TOOL_CONSUME;
        else if (strcmp(tool, "pour") == 0)
            result->tool_verb = ACTION_TOOL_POUR;
        else
            logger_log(LOG_WARN, ACTIONS_TAG, "Unknown result tool verb '%s'", tool);
    }
    if (entity && entity[0])
        result->entity = intern_get(entity);
    // A result must do at least one thing. A material, count or place alone only qualifies another
    // member, so such a result is dropped.
    if (!block && !item && !result->modifier && !result->tool_verb && !result->entity)
        return false;

    if (block)
        result->block = intern_get(block);
    uint8_t item_ref = 0, material_ref = 0;
    if (item)
        result->item = _actions_ref_intern(item, &item_ref);
    if (material)
        result->material = _actions_ref_intern(material, &material_ref);
    // The result stores a single target_index, so item "_target" with material "_target3" (1
    // against 3) cannot be represented, while the same target named in both is accepted.
    if (item_ref && material_ref && item_ref != material_ref) {
        logger_log(LOG_WARN, ACTIONS_TAG, "Result '%s': item references target %u, material target %u (one target per result)",
                   item ? item : "?", (unsigned)item_ref, (unsigned)material_ref);
        return false;
    }
    // Without a reference the result belongs to the first target. Item "_target2" gives 2, and so
    // does material "_target2" alone.
    result->target_index = item_ref ? item_ref : material_ref ? material_ref : 1;

    result->count = 1;
    const json_value_t *count = json_member(object, "count");
    if (count && count->IsString()) {
        // "per_layer" sets a flag and keeps count at 1.
        if (strcmp(count->GetString(), "per_layer") == 0)
            result->per_layer = 1;
        else
            logger_log(LOG_WARN, ACTIONS_TAG, "Unknown result count '%s'", count->GetString());
    } else if (count && count->IsNumber()) {
        // Result counts are clamped, unlike target counts, which reject the action when too large:
        // 0 becomes 1 and 300 becomes 255.
        result->count = (uint8_t)_actions_clamp_trunc(count->GetDouble(), 1, 255);
    }

    const json_value_t *properties = json_member(object, "properties");
    double temperature;
    if (properties && properties->IsObject() && json_member_number(properties, "temperature", &temperature))
        result->temperature = json_to_f32(temperature);

    const char *place = json_member_string(object, "place");
    if (place) {
        if (strcmp(place, "self") == 0)
            result->place = ACTION_PLACE_SELF;
        else if (strcmp(place, "above") == 0)
            result->place = ACTION_PLACE_ABOVE;
        else if (strcmp(place, "face") == 0)
            result->place = ACTION_PLACE_FACE;
        else if (strcmp(place, "spread") == 0)
            result->place = ACTION_PLACE_SPREAD;
        else
            logger_log(LOG_WARN, ACTIONS_TAG, "Unknown result place '%s'", place);
    }
    double max_per_cell;
    // This must follow the parsing of "place", because the default depends on it: 1 for any place
    // other than ACTION_PLACE_SELF and 0 for that one. A given value below 1 also falls back to
    // the default.
    if (json_member_number(object, "max_per_cell", &max_per_cell) && max_per_cell >= 1)
        result->max_per_cell = (uint16_t)_actions_clamp_trunc(max_per_cell, 1, 65535);
    else
        result->max_per_cell = result->place != ACTION_PLACE_SELF ? 1 : 0;
    return true;
}

// ---------------------------------------------------------------------------
// Parse and destroy

void act_action_def_destroy(void *definition)
{
    action_def_t *def = (action_def_t *)definition;
    if (!def)
        return;
    mem_free_q(def->targets);
    mem_free_q(def->results);
    mem_free_q(def->seasons);
    _actions_scope_free(&def->target_scope);
    _actions_scope_free(&def->tool_scope);
    _actions_scope_free(&def->environment_scope);
    mem_free_q(def);
}

// The text after "actions/" up to the next "/", when a non-empty rest follows.
static bool _actions_key_type(const char *key, char type_name[ACTION_TYPE_NAME_MAX + 1])
{
    const char *colon = strchr(key, ':');
    // The prefix has 8 characters, so the type segment starts 9 past the colon.
    // "base:actions/using/flint" gives "using"; "base:actions/using" and "base:actions/using/" are
    // refused.
    if (!colon || strncmp(colon + 1, "actions/", 8) != 0)
        return false;
    const char *segment = colon + 9;
    const char *slash = strchr(segment, '/');
    if (!slash || slash == segment || slash[1] == '\0')
        return false;
    size_t length = (size_t)(slash - segment);
    // An overlong segment is cut, not refused, so that it fits the caller's buffer with its
    // terminator.
    if (length > ACTION_TYPE_NAME_MAX)
        length = ACTION_TYPE_NAME_MAX;
    memcpy(type_name, segment, length);
    type_name[length] = '\0';
    return true;
}

static bool _actions_targets_parse(const json_value_t *root, action_def_t *def)
{
    const json_value_t *targets = json_member(root, "targets");
    // An array under "targets" wins over "target". The single form is read when "targets" is
    // missing or not an array, but an array of the wrong size rejects the action without trying
    // it.
    if (targets && targets->IsArray()) {
        uint32_t size = targets->Size();
        if (size < 1 || size > ACTION_TARGETS_MAX)
            return false;
        def->targets = (action_target_t *)mem_calloc_q(size, sizeof(action_target_t));
        if (!def->targets)
            return false;
        for (uint32_t i = 0; i < size; i++) {
            // One bad target rejects the action. Dropping it instead would shift the 1-based
            // positions that "_target" references rely on.
            if (!_actions_target_parse(&(*targets)[i], &def->targets[i])) {
                logger_log(LOG_WARN, ACTIONS_TAG, "Action '%s': target %zu is malformed, action rejected", def->id,
                           (size_t)i);
                return false;
            }
        }
        def->target_count = (uint8_t)size;
        return true;
    }
    const json_value_t *target = json_member(root, "target");
    if (!target || !target->IsObject())
        return false;
    def->targets = (action_target_t *)mem_calloc_q(1, sizeof(action_target_t));
    if (!def->targets || !_actions_target_parse(target, &def->targets[0]))
        return false;
    def->target_count = 1;
    return true;
}

static bool _actions_refs_check(const action_def_t *def)
{
    for (uint32_t i = 1; i <= def->target_count; i++) {
        uint32_t ref = def->targets[i - 1].material_ref;
        if (!ref)
            continue;
        // References are 1-based and may not point at their own target, past the end, or at a
        // target whose material is itself a reference. Targets 1 and 2 naming each other are thus
        // rejected, and a reference resolves in one step. The range test must stay ahead of the
        // array access.
        if (ref == i || ref > def->target_count || def->targets[ref - 1].material_ref) {
            logger_log(LOG_WARN, ACTIONS_TAG,
                       "Action '%s': target %u's material \"_target%u\" names no resolvable ingredient, action rejected",
                       def->id, i, ref);
            return false;
        }
    }
    return true;
}

// A missing or oversized list leaves the action without results but does not reject it; the caller
// gets no failure signal.
static void _actions_results_parse(const json_value_t *root, action_def_t *def)
{
    const json_value_t *results = json_member(root, "results");
    if (!results || !results->IsArray() || results->Size() < 1 || results->Size() > ACTION_RESULTS_MAX)
        return;
    def->results = (action_result_t *)mem_calloc_q(results->Size(), sizeof(action_result_t));
    if (!def->results)
        return;
    uint32_t count = 0;
    for (const json_value_t &element : results->GetArray()) {
        // A skipped result does not advance the count, so the next one reuses its slot. That works
        // because _actions_result_parse clears the slot before writing.
        if (element.IsObject() && _actions_result_parse(&element, &def->results[count]))
            count++;
    }
    def->result_count = (uint8_t)count;
    // Keeps the pointer NULL whenever the count is 0.
    if (count == 0) {
        mem_free_q(def->results);
        def->results = NULL;
    }
}

// Returns a definition the caller must release with act_action_def_destroy, or NULL when the key,
// the document or the targets are unusable. Optional members that are missing or of the wrong type
// keep the defaults set below.
action_def_t *act_action_def_parse(const char *key, const json_value_t *document)
{
    if (!key || !document || !document->IsObject())
        return NULL;
    char type_name[ACTION_TYPE_NAME_MAX + 1];
    if (!_actions_key_type(key, type_name))
        return NULL;
    action_def_t *def = (action_def_t *)mem_calloc_q(1, sizeof(action_def_t));
    if (!def)
        return NULL;
    def->id = intern_get(key);
    def->type_name = intern_get(type_name);
    def->type = actions_type_parse(type_name);
    // The allocation is zeroed, so just the defaults that differ from 0 are set here. This must
    // happen before any member is read, since the parsers below overwrite a default only when they
    // find a valid value.
    def->chance = 1.0f;
    def->consume = 1;
    def->reference = 1.0f;
    def->factor_max = 1e30f;
    def->sky = -1;
    _actions_scope_init(&def->target_scope);
    _actions_scope_init(&def->tool_scope);
    _actions_scope_init(&def->environment_scope);
    if (!def->id || !def->type_name) {
        act_action_def_destroy(def);
        return NULL;
    }

    const json_value_t *root = document;
    const json_value_t *value = json_member(root, "consume");
    if (value && value->IsBool())
        def->consume = value->GetBool() ? 1 : 0;
    const char *input = json_member_string(root, "input");
    if (input) {
        if (strcmp(input, "primary") == 0)
            def->input = ACTION_INPUT_PRIMARY;
        else if (strcmp(input, "secondary") == 0)
            def->input = ACTION_INPUT_SECONDARY;
        else if (strcmp(input, "use") != 0)
            logger_log(LOG_WARN, ACTIONS_TAG, "Action '%s': unknown input '%s', using \"use\"", key, input);
    }
    value = json_member(root, "hidden");
    if (value && value->IsBool())
        def->hidden = value->GetBool() ? 1 : 0;
    double number;
    if (json_member_number(root, "chance", &number))
        def->chance = json_to_f32(number);
    // Clamped to the int32_t range before the cast, so 1e20 becomes INT32_MAX.
    if (json_member_number(root, "priority", &number))
        def->priority = (int32_t)_actions_clamp_trunc(number, INT32_MIN, INT32_MAX);
    // Negative durations, cooldowns and ranges are stored as 0.
    if (json_member_number(root, "base_duration", &number))
        def->base_duration = number > 0 ? json_to_f32(number) : 0.0f;
    if (json_member_number(root, "base_cooldown", &number))
        def->base_cooldown = number > 0 ? json_to_f32(number) : 0.0f;
    if (json_member_number(root, "base_range", &number))
        def->base_range = number > 0 ? json_to_f32(number) : 0.0f;
    _actions_duration_scale_parse(json_member(root, "duration_scale"), def);
    const char *icon = json_member_string(root, "icon");
    if (icon)
        def->icon = intern_get(icon);
    const char *action_type = json_member_string(root, "action_type");
    if (action_type && action_type[0]) {
        def->action_type = intern_get(action_type);
    } else {
        char fallback[ACTIONS_ACTION_TYPE_MAX];
        // The label falls back to the type from the key: an action under "actions/using/" shows as
        // "base:actions.using".
        core_snprintf(fallback, sizeof(fallback), "base:actions.%s", type_name);
        def->action_type = intern_get(fallback);
        logger_log(LOG_WARN, ACTIONS_TAG, "Action '%s' has no \"action_type\"; showing it as '%s'", key, fallback);
    }

    // The evaluation order matters: the reference check reads the targets and their count, which
    // exist only after the first call succeeds.
    if (!_actions_targets_parse(root, def) || def->target_count == 0 || !_actions_refs_check(def)) {
        act_action_def_destroy(def);
        return NULL;
    }
    // This is a warning and nothing more; the action is still loaded with all its targets.
    if (def->target_count != 1 && def->type != ACTION_TYPE_CRAFT && def->type != ACTION_TYPE_MIXING) {
        logger_log(LOG_WARN, ACTIONS_TAG,
                   "Action '%s' lists %u targets, but '%s' matches ONE target \xE2\x80\x94 this is not an ingredient "
                   "list (it fires on any single match); did you mean a craft?",
                   key, (unsigned)def->target_count, def->type_name);
    }
    _actions_results_parse(root, def);
    _actions_conditions_parse(json_member(root, "conditions"), def);
    return def;
}

// ---------------------------------------------------------------------------
// Evaluation

bool act_prop_read(const block_props_t *props, uint32_t prop, float *out)
{
    if (!props || !out)
        return false;
    switch (prop) {
    case ACTION_PROP_HARDNESS: *out = props->hardness; return true;
    case ACTION_PROP_STRENGTH: *out = props->strength; return true;
    case ACTION_PROP_DENSITY: *out = props->density; return true;
    case ACTION_PROP_VISCOSITY: *out = props->viscosity; return true;
    case ACTION_PROP_FRICTION: *out = props->friction; return true;
    default: return false;
    }
}

// Values a scope is evaluated against.
struct _actions_scope_values_t {
    const block_props_t *props; // NULL: none
    float temperature;
    float pressure;
    bool is_tool;
};

// Counts checks across all scopes, so that both "all" and "any" can be decided at the end from two
// numbers.
struct _actions_tally_t {
    uint32_t checked;
    uint32_t passed;
};

static void _actions_tally(_actions_tally_t *tally, bool pass)
{
    tally->checked++;
    if (pass)
        tally->passed++;
}

// Both ends are inclusive, and a NaN value is never in range.
static bool _actions_in_range(const action_range_t *range, float value)
{
    return range->min <= value && value <= range->max;
}

// Adds one tally entry per condition present in the scope. Facts the caller marks as unknown count
// as passed, which also satisfies an "any" action. Phase, neighbours, stack height and statuses
// are read from ctx and do not depend on which scope is evaluated.
static void _actions_scope_eval(const action_scope_t *scope, const _actions_scope_values_t *values,
                                const action_ctx_t *ctx, _actions_tally_t *tally)
{
    if (scope->state >= 0)
        _actions_tally(tally, !ctx->phase_known || ctx->phase == (uint8_t)scope->state);

    if (scope->component_count) {
        bool pass = false;
        // Outside the tool scope, or with no held item, a component condition fails. Otherwise
        // every listed component must be among the item's tools, compared by pointer, so both
        // sides must hold interned strings.
        if (values->is_tool && ctx->item) {
            pass = true;
            const item_components_t *components = &ctx->item->components;
            for (uint32_t i = 0; i < scope->component_count && pass; i++) {
                bool found = false;
                for (uint32_t t = 0; t < components->tool_count && !found; t++)
                    found = components->tools[t] == scope->components[i];
                pass = found;
            }
        }
        _actions_tally(tally, pass);
    }

    if (scope->has_content >= 0) {
        bool pass = false;
        if (values->is_tool && ctx->item) {
            // An item without state counts as empty. "has_content": false therefore passes for it,
            // but still needs a held item.
            bool content = ctx->item_state && ctx->item_state->content != 0;
            pass = content == (scope->has_content == 1);
        }
        _actions_tally(tally, pass);
    }

    if (scope->has_room >= 0) {
        bool pass = false;
        // An item that is not a container fails the check for both true and false.
        if (values->is_tool && ctx->item && ctx->item->components.container_layers > 0) {
            // Each layer holds 16 units: a container of 2 layers has room at 31 units and none at
            // 32. Without item state it counts as having room.
            uint32_t room = (uint32_t)ctx->item->components.container_layers * 16u;
            bool has_room = !ctx->item_state || ctx->item_state->content_units < room;
            pass = has_room == (scope->has_room == 1);
        }
        _actions_tally(tally, pass);
    }

    if (scope->has_block) {
        bool pass = !ctx->neighbours_known;
        if (!pass && ctx->neighbours) {
            // The first element is the number of ids and the ids follow it. The acquire load makes
            // the list's contents visible along with a pointer stored with release order. While
            // the pointer is NULL the count is 0, so known neighbours match nothing.
            const uint16_t *list = __atomic_load_n(&scope->has_block_blocks, __ATOMIC_ACQUIRE);
            uint32_t count = list ? list[0] : 0;
            for (uint32_t n = 0; n < ctx->neighbour_count && !pass; n++) {
                for (uint32_t i = 0; i < count && !pass; i++)
                    pass = list[1 + i] == ctx->neighbours[n];
            }
        }
        _actions_tally(tally, pass);
    }

    if (scope->stack_height_set) {
        _actions_tally(tally, !ctx->stack_height_known ||
                                  _actions_in_range(&scope->stack_height, (float)ctx->stack_height));
    }

    for (uint32_t s = 0; s < scope->status_count; s++) {
        bool pass = !ctx->statuses_known;
        if (!pass) {
            bool present = false;
            const status_list_t *list = ctx->statuses;
            // Bounded by the list's own count and by the array size. A NULL list means no
            // statuses, so a check that wants a status absent passes. Names are compared by
            // pointer against the interned name.
            for (uint32_t e = 0; list && e < list->count && e < STATUS_LIST_MAX && !present; e++)
                present = status_name(list->entries[e].status) == scope->status_names[s];
            pass = present == (scope->status_wanted[s] != 0);
        }
        _actions_tally(tally, pass);
    }

    for (uint32_t r = 0; r < scope->range_count; r++) {
        const action_range_t *range = &scope->ranges[r];
        bool pass;
        if (range->prop == ACTION_PROP_TEMPERATURE) {
            pass = !ctx->environment_known || _actions_in_range(range, values->temperature);
        } else if (range->prop == ACTION_PROP_PRESSURE) {
            pass = !ctx->environment_known || _actions_in_range(range, values->pressure);
        } else {
            float value = 0;
            // Missing block properties fail the range, unlike an unknown environment, which passes
            // it.
            pass = values->props && act_prop_read(values->props, range->prop, &value) &&
                   _actions_in_range(range, value);
        }
        _actions_tally(tally, pass);
    }
}

// The properties of the block the held item is made of; NULL when none.
static const block_props_t *_actions_tool_props(const item_def_t *item)
{
    const char *material = items_def_material(item);
    uint16_t id = material ? blocks_id_get(material) : 0;
    const block_def_t *def = id ? blocks_def_by_id(id) : NULL;
    return def && def->has_properties ? &def->props : NULL;
}

// A NULL action or context fails. Otherwise the one values struct is reused for the three scopes,
// so each step must reset the fields that differ from the scope before.
bool act_actions_conditions_pass(const action_def_t *def, uint16_t block, const action_ctx_t *ctx)
{
    if (!def || !ctx)
        return false;
    _actions_tally_t tally = {0, 0};

    const block_def_t *target = blocks_def_by_id(block);
    _actions_scope_values_t values = {};
    values.props = target && target->has_properties ? &target->props : NULL;
    // A target temperature above 0 takes precedence over the ambient one. With 500 and 290 the
    // target scope sees 500, while the tool and environment scopes see 290.
    values.temperature = ctx->target_temperature > 0 ? ctx->target_temperature : ctx->temperature;
    values.pressure = ctx->pressure;
    _actions_scope_eval(&def->target_scope, &values, ctx, &tally);

    values.props = ctx->item ? _actions_tool_props(ctx->item) : NULL;
    values.temperature = ctx->temperature;
    values.is_tool = true;
    _actions_scope_eval(&def->tool_scope, &values, ctx, &tally);

    // The environment has no block behind it, so a hardness or density range written there fails.
    values.props = NULL;
    values.is_tool = false;
    _actions_scope_eval(&def->environment_scope, &values, ctx, &tally);

    if (def->season_count) {
        // An unknown environment or a NULL season passes. That also keeps the loop from running,
        // so strcmp never receives a NULL season from ctx.
        bool pass = !ctx->environment_known || !ctx->season;
        for (uint32_t s = 0; s < def->season_count && !pass; s++)
            pass = def->seasons[s] && strcmp(def->seasons[s], ctx->season) == 0;
        _actions_tally(&tally, pass);
    }
    if (def->sky >= 0)
        _actions_tally(&tally, !ctx->sky_known || (ctx->sky != 0) == (def->sky == 1));

    // An action without conditions matches. This has to come before the mode test, because "any"
    // would otherwise see 0 passes and fail.
    if (tally.checked == 0)
        return true;
    // With three checks of which two passed, "any" succeeds here and the default mode below fails.
    if (def->mode == 1)
        return tally.passed > 0;
    return tally.passed == tally.checked;
}
