// Sounds: readers, evaluation and release of sound references, loops and
// ambience sets. Block and climate definitions embed these records.
#include "content/sounds.h"

#include <cmath>
#include <cstring>

#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"

// Turns JSON values into records that own their key arrays, and gives those arrays back. The
// parsers empty their output before reading, so an early return leaves a valid empty record; a
// filled record has to go through its free function before it is parsed again, or its arrays leak.
// Loops and ambience sets both build on sound_ref_parse, and their free functions release the
// nested references before the outer storage. Names are interned, which lets sound_loops_read
// compare pointers instead of text. Curve evaluation and leaf lookup read the records without
// changing them.
#define SOUNDS_TAG "Sounds"

// Indexed by SOUND_BAND_*: ambience_sounds_parse uses one index for both the key and the row of
// leaves, so the order here must follow the enum.
static const char *const _sound_band_keys[SOUND_BAND_COUNT] = {
    "surface", "high_altitude", "underground", "deep_underground"};
static const char *const _sound_time_keys[SOUND_TIME_COUNT] = {"day", "night", "any"};
// Band a missing leaf falls back to, or -1.
static const int _sound_band_parent[SOUND_BAND_COUNT] = {-1, SOUND_BAND_SURFACE, -1, SOUND_BAND_UNDERGROUND};

void sound_ref_parse(const json_value_t *json, sound_ref_t *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof(*out));
    if (!json)
        return;
    if (json->IsString()) {
        const char *key = intern_get(json->GetString());
        if (!key)
            return;
        // A single string is stored as an array of one, so readers and sound_ref_free handle both
        // JSON forms alike.
        out->keys = (const char **)mem_alloc(sizeof(const char *));
        if (!out->keys)
            return;
        out->keys[0] = key;
        out->count = 1;
        return;
    }
    if (!json->IsArray())
        return;
    // The first pass counts the strings to size the array and stops at 255, so the total fits the
    // uint8_t count. ["a", 5, "b"] counts 2.
    uint32_t strings = 0;
    for (const json_value_t &element : json->GetArray())
        if (element.IsString() && strings < SOUND_REF_MAX)
            strings++;
    if (strings == 0)
        return;
    out->keys = (const char **)mem_alloc(strings * sizeof(const char *));
    if (!out->keys)
        return;
    uint32_t count = 0;
    for (const json_value_t &element : json->GetArray()) {
        // Keeps the writes inside the array when the JSON holds more than 255 strings.
        if (count >= strings)
            break;
        if (!element.IsString())
            continue;
        const char *key = intern_get(element.GetString());
        // A key that cannot be interned leaves no gap, so the first count entries are valid
        // pointers.
        if (key)
            out->keys[count++] = key;
    }
    out->count = (uint8_t)count;
    // If no key could be interned the array is released, so that a count of 0 goes with a null
    // array.
    if (count == 0) {
        mem_free(out->keys);
        out->keys = nullptr;
    }
}

// Releases the array but not the key texts, which belong to the intern table. The record is an
// empty reference afterwards and can be parsed into again.
void sound_ref_free(sound_ref_t *ref)
{
    if (!ref)
        return;
    mem_free(ref->keys);
    ref->keys = nullptr;
    ref->count = 0;
}

// Sorts the points while reading them. Without an input name or a point array the curve stays
// empty, and sound_curve_eval then answers with its caller's default.
static void _sound_curve_parse(const json_value_t *json, sound_curve_t *out)
{
    memset(out, 0, sizeof(*out));
    const char *by = json_member_string(json, "by");
    const json_value_t *points = json_member(json, "points");
    if (!by || !points || !points->IsArray())
        return;
    out->by = intern_get(by);
    if (!out->by)
        return;
    for (const json_value_t &point : points->GetArray()) {
        // The limit of eight applies in file order, before sorting: a ninth valid point is dropped
        // even if its x is the smallest. Malformed points use up no place.
        if (out->count >= SOUND_CURVE_POINTS_MAX)
            break;
        if (!point.IsArray() || point.Size() != 2)
            continue;
        float x = point[0].IsNumber() ? json_to_f32(point[0].GetDouble()) : 0.0f;
        float y = point[1].IsNumber() ? json_to_f32(point[1].GetDouble()) : 0.0f;
        // Insert after every point whose x is not greater, so equal x keep their order.
        uint32_t at = out->count;
        // With x values 0, 10, 20 and a new 5, the 20 and the 10 move right and 5 lands at index
        // 1.
        while (at > 0 && out->x[at - 1] > x) {
            out->x[at] = out->x[at - 1];
            out->y[at] = out->y[at - 1];
            at--;
        }
        out->x[at] = x;
        out->y[at] = y;
        out->count++;
    }
}

float sound_curve_eval(const sound_curve_t *curve, float value, float def)
{
    if (!curve || curve->count == 0)
        return def;
    uint32_t count = curve->count > SOUND_CURVE_POINTS_MAX ? SOUND_CURVE_POINTS_MAX : curve->count;
    // The sign is dropped, so -5 reads the curve where 5 does.
    float v = fabsf(value);
    if (v <= curve->x[0])
        return curve->y[0];
    for (uint32_t i = 1; i < count; i++) {
        // Two points with the same x make a step: with (10, 1) and (10, 5), a v of 10 ends at the
        // first and gives 1, while a slightly larger v starts from the second at 5.
        if (v <= curve->x[i]) {
            float span = curve->x[i] - curve->x[i - 1];
            float t = span > 0.0f ? (v - curve->x[i - 1]) / span : 1.0f;
            // With points (0, 0) and (10, 1), a value of -5 gives v = 5, t = 0.5 and the result
            // 0.5.
            return curve->y[i - 1] + (curve->y[i] - curve->y[i - 1]) * t;
        }
    }
    return curve->y[count - 1];
}

void sound_loops_parse(const json_value_t *json, const char *owner, sound_loops_t *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof(*out));
    if (!json || !json->IsArray() || json->Size() == 0)
        return;
    if (!owner)
        owner = "?";
    uint32_t size = json->Size();
    if (size > SOUND_LOOPS_MAX) {
        logger_log(LOG_WARN, SOUNDS_TAG, "'%s': %zu sound loops, only the first %u play", owner, (size_t)size,
                   SOUND_LOOPS_MAX);
        // The cap counts array elements, not valid loops: a fifth element is not read even if one
        // of the first four is dropped.
        size = SOUND_LOOPS_MAX;
    }
    sound_loop_t loops[SOUND_LOOPS_MAX];
    uint32_t count = 0;
    for (uint32_t i = 0; i < size; i++) {
        const json_value_t &element = (*json)[i];
        if (!element.IsObject())
            continue;
        // count moves on only after a loop is accepted, so the next element reuses the place of a
        // dropped one.
        sound_loop_t *loop = &loops[count];
        memset(loop, 0, sizeof(*loop));
        sound_ref_parse(json_member(&element, "sound"), &loop->sound);
        const char *while_name = json_member_string(&element, "while");
        // while_status is assigned inside this condition, once the sound and the name are known to
        // be there. The sound may already own an array by now, so the drop path has to free it.
        if (loop->sound.count == 0 || !while_name || !(loop->while_status = intern_get(while_name))) {
            logger_log(LOG_WARN, SOUNDS_TAG, "'%s': a sound loop needs \"sound\" and \"while\"; dropped", owner);
            sound_ref_free(&loop->sound);
            continue;
        }
        const json_value_t *volume = json_member(&element, "volume");
        loop->volume = volume && volume->IsNumber() ? json_to_f32(volume->GetDouble()) : 1.0f;
        const json_value_t *min = json_member(&element, "min");
        loop->min = min && min->IsNumber() ? json_to_f32(min->GetDouble()) : 0.0f;
        _sound_curve_parse(json_member(&element, "rate"), &loop->rate);
        _sound_curve_parse(json_member(&element, "gain"), &loop->gain);
        count++;
    }
    if (count == 0)
        return;
    out->loops = (sound_loop_t *)mem_alloc(count * sizeof(sound_loop_t));
    if (!out->loops) {
        // The loops never reach the caller here, so their key arrays are released on the spot.
        for (uint32_t i = 0; i < count; i++)
            sound_ref_free(&loops[i].sound);
        return;
    }
    // The byte copy hands the key arrays over to out->loops. The local loops must not be freed
    // after it.
    memcpy(out->loops, loops, count * sizeof(sound_loop_t));
    out->count = (uint8_t)count;
}

void sound_loops_free(sound_loops_t *loops)
{
    if (!loops)
        return;
    for (uint32_t i = 0; loops->loops && i < loops->count; i++)
        sound_ref_free(&loops->loops[i].sound);
    mem_free(loops->loops);
    loops->loops = nullptr;
    loops->count = 0;
}

// Compares pointers, so name must come from the intern table; equal text at another address does
// not match. A loop without a curve has a null by, which cannot equal the non-null name.
bool sound_loops_read(const sound_loops_t *loops, const char *name)
{
    if (!loops || !name || !loops->loops)
        return false;
    for (uint32_t i = 0; i < loops->count; i++) {
        const sound_loop_t *loop = &loops->loops[i];
        if (loop->while_status == name || loop->rate.by == name || loop->gain.by == name)
            return true;
    }
    return false;
}

void ambience_sounds_parse(const json_value_t *json, ambience_sounds_t *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof(*out));
    if (!json || !json->IsObject())
        return;
    const char *fire = json_member_string(json, "fire");
    out->fire = fire ? intern_get(fire) : nullptr;
    const char *submerged = json_member_string(json, "submerged");
    out->submerged = submerged ? intern_get(submerged) : nullptr;
    const json_value_t *environment = json_member(json, "environment");
    for (uint32_t band = 0; band < SOUND_BAND_COUNT; band++) {
        const json_value_t *band_value = json_member(environment, _sound_band_keys[band]);
        for (uint32_t time = 0; time < SOUND_TIME_COUNT; time++) {
            const json_value_t *leaf_value = json_member(band_value, _sound_time_keys[time]);
            if (!leaf_value || !leaf_value->IsObject())
                continue;
            ambience_leaf_t *leaf = &out->leaves[band][time];
            // Set for any object, even an empty one. An empty leaf therefore stops the fallback in
            // ambience_sounds_leaf and can keep a band and time silent.
            leaf->present = true;
            const char *loop = json_member_string(leaf_value, "loop");
            leaf->loop = loop ? intern_get(loop) : nullptr;
            sound_ref_parse(json_member(leaf_value, "effects"), &leaf->effects);
            sound_ref_parse(json_member(leaf_value, "music"), &leaf->music);
        }
    }
}

void ambience_sounds_free(ambience_sounds_t *sounds)
{
    if (!sounds)
        return;
    for (uint32_t band = 0; band < SOUND_BAND_COUNT; band++) {
        for (uint32_t time = 0; time < SOUND_TIME_COUNT; time++) {
            sound_ref_free(&sounds->leaves[band][time].effects);
            sound_ref_free(&sounds->leaves[band][time].music);
        }
    }
    // Also clears the present flags, so a lookup in a freed set finds no leaf.
    memset(sounds, 0, sizeof(*sounds));
}

// Tries the band's own time, its "any", the parent's time, then the parent's "any". Deep
// underground at night ends at underground "any". The parent's own parent is not followed.
const ambience_leaf_t *ambience_sounds_leaf(const ambience_sounds_t *sounds, uint32_t band, uint32_t time)
{
    if (!sounds || band >= SOUND_BAND_COUNT || time >= SOUND_TIME_COUNT)
        return nullptr;
    int parent = _sound_band_parent[band];
    const ambience_leaf_t *own = sounds->leaves[band];
    if (own[time].present)
        return &own[time];
    if (time != SOUND_TIME_ANY && own[SOUND_TIME_ANY].present)
        return &own[SOUND_TIME_ANY];
    if (parent < 0)
        return nullptr;
    const ambience_leaf_t *up = sounds->leaves[parent];
    if (up[time].present)
        return &up[time];
    if (time != SOUND_TIME_ANY && up[SOUND_TIME_ANY].present)
        return &up[SOUND_TIME_ANY];
    return nullptr;
}
