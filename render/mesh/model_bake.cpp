// Model bake: model files read into quads, the bake entry points, placed
// models and display matrices.
#include "render/mesh/model_bake.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "content/blocks_parse.h"
#include "engine/assets.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "engine/platform.h"

// Turns a JSON model and its chain of parents into an allocated array of textured quads measured
// in blocks. The bake entry points first reset the output, then walk the chain from child to
// parent. The first file to give a variable, an element list or a display wins, which is how a
// child overrides its parents. The collected elements become quads, hidden parts of which may be
// cut away, before the summary fields are filled in. Blocks of the plain kind get a textured cube
// with no file read. Later functions use a finished model to pick an alternate for an orientation
// or to place it, and a model owns its quads and alternates until it is freed.
#define RENDERER_TAG "Renderer"
// In blocks, so 0.0016 of a model file's sixteenths. Clipping counts surfaces this close as
// touching and drops slivers thinner than this.
#define MODEL_EPS 1e-4f
#define MODEL_SCROLL_RATE 0.15915494f // 1 / (2 pi): one texture length per turn

// Direction order of models, meshing and culling.
static const char *const k_dir_names[6] = {"down", "up", "north", "south", "west", "east"};

// Per direction: normal axis, u axis, v axis, on the "to" end, normal sign,
// reversed winding. Either winding runs counter-clockwise seen from outside.
static const struct {
    // Indices into a position, 0 for x, 1 for y and 2 for z. The up row {1, 0, 2} lies in the
    // plane y = to[1] and spans x and z.
    int axis, u, v;
    bool at_to;
    float sign;
    bool reversed;
} k_face_layout[6] = {
    {1, 0, 2, false, -1.0f, false}, // down
    {1, 0, 2, true, 1.0f, true},    // up
    {2, 0, 1, false, -1.0f, true},  // north
    {2, 0, 1, true, 1.0f, false},   // south
    {0, 2, 1, false, -1.0f, false}, // west
    {0, 2, 1, true, 1.0f, true},    // east
};

// Working record of one element.
struct _elem_t {
    // The box before any rotation, in blocks: a file coordinate of 8 is stored as 0.5.
    float from[3], to[3];
    // A rotated element takes no part in clipping or full-cube detection, and its faces get no
    // cull direction.
    bool rotated;
    uint8_t role; // 0 plain, 1 "rotor", 2 "rotor_side"
};

// Overwrites without freeing, so a model that already holds quads must be released before it is
// baked into again. It runs ahead of the other argument checks, so a failed bake leaves no stale
// pointers or counts.
static void _preset(model_baked_t *m)
{
    memset(m, 0, sizeof(*m));
    r_display_gui_default(m->display);
}

// On failure out keeps its value, so callers store their default there first.
static bool _number(const json_value_t *v, float *out)
{
    if (!v || !v->IsNumber())
        return false;
    *out = json_to_f32(v->GetDouble());
    return true;
}

// Component i of an array, 0 when missing or not a number.
static float _array_f(const json_value_t *a, uint32_t i)
{
    float f = 0.0f;
    if (a && a->IsArray() && i < a->Size())
        _number(&(*a)[i], &f);
    return f;
}

// An integer member as i64; false for anything else.
static bool _integer(const json_value_t *v, int64_t *out)
{
    if (!v)
        return false;
    // Only whole numbers count: a value written as 1.0 is a double and fails both tests.
    if (v->IsInt64()) {
        *out = v->GetInt64();
        return true;
    }
    // Reached only above the int64 maximum. Masking the top bit keeps the result from turning
    // negative, so 2^63 becomes 0.
    if (v->IsUint64()) {
        *out = (int64_t)(v->GetUint64() & 0x7fffffffffffffffull);
        return true;
    }
    return false;
}

// Builds a row-major matrix for column vectors; an axis outside 0..2 gives the identity.
void _axis_matrix(int axis, float degrees, float m[9])
{
    static const float k_identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    memcpy(m, k_identity, sizeof(k_identity));
    if (axis < 0 || axis > 2)
        return;
    float r = degrees * 0.017453292f;
    float c = cosf(r), s = sinf(r);
    // The other two axes in cyclic order give the same turning sense about each axis. For axis 1
    // they are z and x, so 90 degrees takes +z to +x.
    int b = (axis + 1) % 3, d = (axis + 2) % 3;
    m[b * 3 + b] = c;
    m[d * 3 + d] = c;
    m[b * 3 + d] = -s;
    m[d * 3 + b] = s;
}

// The product applies b first and then a.
void _mat3_mul(const float a[9], const float b[9], float out[9])
{
    // The local result lets out be the same array as a or b, which the rotation code relies on
    // when it accumulates turns in place.
    float r[9];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    memcpy(out, r, sizeof(r));
}

static void _mat3_apply(const float m[9], const float v[3], float out[3])
{
    // Callers pass the same array as v and out, so the result is complete before anything is
    // written back.
    float r[3];
    for (int i = 0; i < 3; i++)
        r[i] = m[i * 3] * v[0] + m[i * 3 + 1] * v[1] + m[i * 3 + 2] * v[2];
    memcpy(out, r, sizeof(r));
}

// Rescaling comes before the turn because the factors belong to the element's own unrotated axes;
// both act around the origin, which stays where it is.
void _elem_rot_point(const model_elem_rot_t *rot, float p[3])
{
    float q[3];
    for (int i = 0; i < 3; i++)
        q[i] = (p[i] - rot->origin[i]) * rot->rescale[i];
    _mat3_apply(rot->m, q, q);
    for (int i = 0; i < 3; i++)
        p[i] = q[i] + rot->origin[i];
}

// The first definition of a name stays and later ones are ignored, so the order of calls decides
// who overrides whom. Pointers are stored, not copies, and a value can end up as a quad's texture,
// so the strings must outlive the baked model.
void _model_var_add(model_vars_t *vars, const char *name, const char *value)
{
    if (!vars || !name || !value || vars->count >= MODEL_VARS_MAX)
        return;
    for (uint32_t i = 0; i < vars->count; i++)
        if (strcmp(vars->entries[i].name, name) == 0)
            return;
    vars->entries[vars->count].name = name;
    vars->entries[vars->count].value = value;
    vars->count++;
}

static const char *_model_var_find(const model_vars_t *vars, const char *name)
{
    for (uint32_t i = 0; i < vars->count; i++)
        if (strcmp(vars->entries[i].name, name) == 0)
            return vars->entries[i].value;
    return nullptr;
}

// A face's texture: a key, or a "#" reference followed through at most 16
// variables (a ring of references ends there).
static const char *_texture_resolve(const model_vars_t *vars, const char *ref)
{
    // A direct key is interned here, while values met through variables were prepared when they
    // were added.
    if (ref[0] != '#')
        return assets_texture_key_intern(ref);
    const char *at = ref;
    // With side = "#all" and all = a key, "#side" takes two hops. An undefined name gives NULL,
    // and the face is still baked with no texture.
    for (int hop = 0; hop < 16; hop++) {
        const char *value = _model_var_find(vars, at + 1);
        if (!value)
            return nullptr;
        if (value[0] != '#')
            return value;
        at = value;
    }
    return nullptr;
}

// Merges one file into vars and chain and returns the parent's id, or NULL to end the walk. Each
// part is taken only while the chain has none yet. The chain points into the JSON document for
// elements and display, so that document must stay loaded until the bake is done.
const char *_model_collect_one(const json_value_t *model, model_vars_t *vars, model_chain_t *chain)
{
    if (!model || !model->IsObject())
        return nullptr;
    const json_value_t *textures = json_member(model, "textures");
    if (textures && textures->IsObject()) {
        for (auto it = textures->MemberBegin(); it != textures->MemberEnd(); ++it) {
            if (!it->value.IsString())
                continue;
            if (vars->count >= MODEL_VARS_MAX)
                break;
            const char *text = it->value.GetString();
            // References are stored unresolved, so a parent's "#side" can still pick up the value
            // that a child gave to side.
            const char *value = text[0] == '#' ? intern_get(text) : assets_texture_key_intern(text);
            _model_var_add(vars, intern_get(it->name.GetString()), value);
        }
    }
    const json_value_t *elements = json_member(model, "elements");
    // The list is taken whole, never merged with a parent's. An empty array does not count, so
    // such a child inherits its parent's elements.
    if (!chain->elements && elements && elements->IsArray() && elements->Size() > 0) {
        chain->elements = elements;
        // The uncapped size is kept beside the capped one so that the bake can warn about elements
        // it leaves out.
        chain->elements_given = elements->Size();
        chain->element_count = chain->elements_given > MODEL_ELEMENTS_MAX ? MODEL_ELEMENTS_MAX : chain->elements_given;
    }
    const json_value_t *display = json_member(model, "display");
    if (!chain->display && display && display->IsObject())
        chain->display = display;
    const json_value_t *size = json_member(model, "texture_size");
    if (!chain->texture_size_given && size && size->IsArray() && size->Size() >= 2 && (*size)[0].IsNumber() &&
        (*size)[1].IsNumber()) {
        float w = json_to_f32((*size)[0].GetDouble()), h = json_to_f32((*size)[1].GetDouble());
        // Face coordinates are divided by these sizes. A zero or negative size is passed over, and
        // a parent may still supply a usable one.
        if (w > 0.0f && h > 0.0f) {
            chain->texture_size[0] = w;
            chain->texture_size[1] = h;
            chain->texture_size_given = 1;
        }
    }
    const json_value_t *ao = json_member(model, "ambientocclusion");
    // The separate given flag lets a child's explicit true stand against a parent's false.
    if (!chain->ao_given && ao && ao->IsBool()) {
        chain->ao_given = 1;
        chain->ao_off = ao->GetBool() ? 0 : 1;
    }
    return json_member_string(model, "parent");
}

static void _chain_reset(model_chain_t *chain)
{
    memset(chain, 0, sizeof(*chain));
    chain->texture_size[0] = 16.0f;
    chain->texture_size[1] = 16.0f;
}

void _model_collect(const char *model_id, model_vars_t *vars, model_chain_t *chain)
{
    _chain_reset(chain);
    const char *id = model_id;
    // Allows the model itself plus MODEL_PARENTS_MAX parents, which also ends a chain whose
    // parents form a ring.
    for (uint32_t n = 0; id && n <= MODEL_PARENTS_MAX; n++) {
        const json_doc_t *doc = assets_json_get(id);
        // A file that cannot be had ends the walk, and whatever the files before it gave is still
        // used.
        if (!doc || !doc->IsObject())
            break;
        id = _model_collect_one(doc, vars, chain);
    }
}

// Element rotation from its "rotation" object; false when it does not turn.
static bool _elem_rotation(const json_value_t *rotation, model_elem_rot_t *rot)
{
    static const float k_identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Identity, block centre and unit scale are set before any return, so rot is filled in even
    // when the answer is false.
    memcpy(rot->m, k_identity, sizeof(k_identity));
    for (int i = 0; i < 3; i++) {
        rot->origin[i] = 0.5f;
        rot->rescale[i] = 1.0f;
    }
    if (!rotation || !rotation->IsObject())
        return false;
    bool rotated = false;
    const json_value_t *angle = json_member(rotation, "angle");
    if (angle) {
        float degrees = 0.0f;
        if (!_number(angle, &degrees) || degrees == 0.0f)
            return false;
        const char *axis_name = json_member_string(rotation, "axis");
        // Only the first letter is looked at; a missing or different axis means y.
        int axis = axis_name && axis_name[0] == 'x' ? 0 : axis_name && axis_name[0] == 'z' ? 2 : 1;
        _axis_matrix(axis, degrees, rot->m);
        const json_value_t *rescale = json_member(rotation, "rescale");
        if (rescale && rescale->IsBool() && rescale->GetBool()) {
            float c = fabsf(cosf(degrees * 0.017453292f));
            // Stretches the turned element back to the width it had: 45 degrees gives 1 / 0.7071 =
            // 1.414. The factor stops at 4, which is also 1 / 0.25, so there is no jump where the
            // limit sets in.
            float f = c > 0.25f ? 1.0f / c : 4.0f;
            // The axis of the turn keeps its length, because turning does not narrow the element
            // along it.
            for (int i = 0; i < 3; i++)
                if (i != axis)
                    rot->rescale[i] = f;
        }
        rotated = true;
    } else {
        static const char *const k_axes[3] = {"x", "y", "z"};
        // Without an angle, turns are given per axis. Each new one is multiplied on the left, so x
        // acts first, then y, then z, whatever their order in the file.
        for (int a = 0; a < 3; a++) {
            float degrees = 0.0f;
            if (!_number(json_member(rotation, k_axes[a]), &degrees) || degrees == 0.0f)
                continue;
            float r[9];
            _axis_matrix(a, degrees, r);
            _mat3_mul(r, rot->m, rot->m);
            rotated = true;
        }
    }
    if (!rotated)
        return false;
    // Given in sixteenths of a block; with fewer than three components the block centre stays.
    const json_value_t *origin = json_member(rotation, "origin");
    if (origin && origin->IsArray() && origin->Size() >= 3)
        for (int i = 0; i < 3; i++)
            rot->origin[i] = _array_f(origin, (uint32_t)i) * 0.0625f;
    return true;
}

// Quarter turns of a face's texture: trunc(degrees / 90 + 4.5) mod 4, kept
// in range for any number a file may hold.
static int _face_rotation_steps(const json_value_t *rotation)
{
    if (!rotation || !rotation->IsNumber())
        return 0;
    // 90 gives trunc(5.5) = 5 and so one turn; -90 gives trunc(3.5) = 3, three turns. Halves go
    // up: 45 gives trunc(5.0) = 5, one turn.
    double t = std::trunc(rotation->GetDouble() / 90.0 + 4.5);
    if (!std::isfinite(t))
        return 0; // every double this large is a multiple of four
    // Reducing before the cast keeps the value within int range. fmod keeps the sign of t, so a
    // negative remainder is moved up by 4.
    double m = std::fmod(t, 4.0);
    if (m < 0)
        m += 4.0;
    return (int)m & 3;
}

// The corners of direction dir's face of the box from..to, with texture
// coordinates R[0..3] placed as the face layout says.
static void _face_corners(int dir, const float from[3], const float to[3], const float R[4][2], model_quad_t *q)
{
    const auto &L = k_face_layout[dir];
    float plane = L.at_to ? to[L.axis] : from[L.axis];
    // R[0] belongs to the corner with low u and low v, and the others follow around the face
    // through high u first.
    const float uv_pos[4][2] = {{from[L.u], from[L.v]}, {to[L.u], from[L.v]}, {to[L.u], to[L.v]}, {from[L.u], to[L.v]}};
    for (int k = 0; k < 4; k++) {
        // Position and texture coordinate come from the same source corner, so reversing changes
        // the winding but not where the texture lies.
        int src = L.reversed ? 3 - k : k;
        q->pos[k][L.axis] = plane;
        q->pos[k][L.u] = uv_pos[src][0];
        q->pos[k][L.v] = uv_pos[src][1];
        q->uv[k][0] = R[src][0];
        q->uv[k][1] = R[src][1];
    }
    q->normal[0] = q->normal[1] = q->normal[2] = 0.0f;
    q->normal[L.axis] = L.sign;
}

struct _rect_t {
    float a0, a1, b0, b1; // first and second in-plane axis, min and max
};

// Subtracts box e from piece p into out (up to four parts); false when the
// piece stays whole because they overlap by no more than the tolerance.
static bool _rect_subtract(const _rect_t &p, const _rect_t &e, std::vector<_rect_t> *out)
{
    // The overlap is negative when the boxes are apart. The negated comparisons below also treat a
    // NaN as no overlap.
    float oa = fminf(p.a1, e.a1) - fmaxf(p.a0, e.a0);
    float ob = fminf(p.b1, e.b1) - fmaxf(p.b0, e.b0);
    if (!(oa > MODEL_EPS) || !(ob > MODEL_EPS)) {
        out->push_back(p);
        return false;
    }
    // The strips on either side in a take the full b range; those in b below are limited to the
    // shared a range, so parts never overlap. Cutting 0.25..0.75 on both axes out of a unit square
    // leaves areas 0.25, 0.25, 0.125 and 0.125.
    if (e.a0 - p.a0 > MODEL_EPS)
        out->push_back({p.a0, e.a0, p.b0, p.b1});
    if (p.a1 - e.a1 > MODEL_EPS)
        out->push_back({e.a1, p.a1, p.b0, p.b1});
    float ca0 = fmaxf(p.a0, e.a0), ca1 = fminf(p.a1, e.a1);
    if (e.b0 - p.b0 > MODEL_EPS)
        out->push_back({ca0, ca1, p.b0, e.b0});
    if (p.b1 - e.b1 > MODEL_EPS)
        out->push_back({ca0, ca1, e.b1, p.b1});
    // True with nothing appended means the piece was covered completely.
    return true;
}

// Face clipping of one quad of an unrotated element: appends what stays of
// it to out, cut into pieces around the elements that cover its outside.
static void _clip_quad(const model_quad_t &q, uint32_t self, const std::vector<_elem_t> &elems,
                       std::vector<model_quad_t> *out)
{
    int axis = fabsf(q.normal[0]) > 0.5f ? 0 : fabsf(q.normal[1]) > 0.5f ? 1 : 2;
    // The in-plane axes are in ascending order here, not in the u and v order of the face layout.
    // The texture coordinates are therefore matched to corners by position further down.
    int A = axis == 0 ? 1 : 0, B = axis == 2 ? 1 : 2;
    _rect_t rect = {q.pos[0][A], q.pos[0][A], q.pos[0][B], q.pos[0][B]};
    for (int k = 1; k < 4; k++) {
        rect.a0 = fminf(rect.a0, q.pos[k][A]), rect.a1 = fmaxf(rect.a1, q.pos[k][A]);
        rect.b0 = fminf(rect.b0, q.pos[k][B]), rect.b1 = fmaxf(rect.b1, q.pos[k][B]);
    }
    // A degenerate face goes through uncut, which also keeps the divisions by its width and height
    // below away from zero.
    if (!(rect.a1 - rect.a0 >= MODEL_EPS) || !(rect.b1 - rect.b0 >= MODEL_EPS)) {
        out->push_back(q);
        return;
    }
    float plane = q.pos[0][axis];
    bool positive = q.normal[axis] > 0.0f;
    const _elem_t &me = elems[self];
    std::vector<_rect_t> pieces{rect}, next;
    bool changed = false;
    for (uint32_t k = 0; k < elems.size() && !pieces.empty(); k++) {
        const _elem_t &e = elems[k];
        // Elements of another role do not cover this face, since a part that turns would move away
        // from what it hid at rest.
        if (k == self || e.rotated || e.role != me.role)
            continue;
        // The other box must reach the plane from behind or start on it, and extend beyond it. For
        // an upward face at y = 0.5, a box from 0.5 to 1 covers and one from 0.25 to 0.5 does not.
        bool covers = positive ? (e.from[axis] <= plane + MODEL_EPS && e.to[axis] > plane + MODEL_EPS)
                               : (e.to[axis] >= plane - MODEL_EPS && e.from[axis] < plane - MODEL_EPS);
        if (!covers)
            continue;
        _rect_t er = {e.from[A], e.to[A], e.from[B], e.to[B]};
        next.clear();
        bool cut = false;
        for (const _rect_t &p : pieces)
            cut |= _rect_subtract(p, er, &next);
        if (next.size() > MODEL_CLIP_PIECES_MAX)
            break; // the pieces from before this element stand
        if (cut) {
            changed = true;
            pieces.swap(next);
        }
    }
    if (!changed) {
        out->push_back(q);
        return;
    }
    // The unclipped corners' texture coordinates at the rectangle's corners.
    float uv[2][2][2]; // [side a][side b][u, v]
    // Remembers which end of the rectangle each corner sits on, so every piece keeps the quad's
    // corner order and therefore its winding.
    int side_a[4], side_b[4];
    float mid_a = 0.5f * (rect.a0 + rect.a1), mid_b = 0.5f * (rect.b0 + rect.b1);
    for (int k = 0; k < 4; k++) {
        side_a[k] = q.pos[k][A] > mid_a ? 1 : 0;
        side_b[k] = q.pos[k][B] > mid_b ? 1 : 0;
        uv[side_a[k]][side_b[k]][0] = q.uv[k][0];
        uv[side_a[k]][side_b[k]][1] = q.uv[k][1];
    }
    // A face covered completely has no pieces left and adds nothing to out.
    for (const _rect_t &p : pieces) {
        model_quad_t c = q;
        for (int k = 0; k < 4; k++) {
            float pa = side_a[k] ? p.a1 : p.a0, pb = side_b[k] ? p.b1 : p.b0;
            c.pos[k][A] = pa;
            c.pos[k][B] = pb;
            // Bilinear weights within the original rectangle keep the texture in place instead of
            // squeezing it into the piece. A piece starting halfway along a gets ta = 0.5 there,
            // and thus the midpoint of the two edge coordinates.
            float ta = (pa - rect.a0) / (rect.a1 - rect.a0), tb = (pb - rect.b0) / (rect.b1 - rect.b0);
            for (int i = 0; i < 2; i++)
                c.uv[k][i] = (1 - ta) * (1 - tb) * uv[0][0][i] + ta * (1 - tb) * uv[1][0][i] + ta * tb * uv[1][1][i] +
                             (1 - ta) * tb * uv[0][1][i];
        }
        out->push_back(c);
    }
}

// The quads of one face object of an element.
static void _face_quad(const model_vars_t *vars, const model_chain_t *chain, const json_value_t *face, int dir,
                       const _elem_t &e, const model_elem_rot_t &rot, int8_t signal_bit, bool scroll,
                       model_quad_t *q)
{
    memset(q, 0, sizeof(*q));
    // Without four uv numbers the face shows the whole texture, whatever the size of its box.
    float u1 = 0, v1 = 0, u2 = 1, v2 = 1;
    const json_value_t *uv = json_member(face, "uv");
    if (uv && uv->IsArray() && uv->Size() >= 4) {
        // The uv numbers are in units of the declared texture size: 8 is 0.5 for a width of 16 and
        // 0.25 for a width of 32.
        u1 = _array_f(uv, 0) / chain->texture_size[0];
        v1 = _array_f(uv, 1) / chain->texture_size[1];
        u2 = _array_f(uv, 2) / chain->texture_size[0];
        v2 = _array_f(uv, 3) / chain->texture_size[1];
    }
    // The corners start with v2 because the first two lie at the low end of the face's v axis,
    // which puts v1 at the top of side faces. A quarter turn shifts the start by one entry.
    const float c[4][2] = {{u1, v2}, {u2, v2}, {u2, v1}, {u1, v1}};
    int r = _face_rotation_steps(json_member(face, "rotation"));
    float R[4][2];
    for (int k = 0; k < 4; k++) {
        R[k][0] = c[(r + k) & 3][0];
        R[k][1] = c[(r + k) & 3][1];
    }
    _face_corners(dir, e.from, e.to, R, q);
    const char *texture = json_member_string(face, "texture");
    q->texture = texture ? _texture_resolve(vars, texture) : nullptr;
    int64_t tint = 0;
    // Only the low byte is kept, so 255 reads as -1, the same as no tint, and 256 as 0.
    q->tint = _integer(json_member(face, "tintindex"), &tint) ? (int8_t)(uint8_t)(tint & 0xff) : (int8_t)-1;
    const json_value_t *shade = json_member(face, "shade");
    q->shade = shade && shade->IsBool() ? (shade->GetBool() ? 1 : 0) : 1;
    q->cull = MODEL_CULL_NONE;
    const char *cull = json_member_string(face, "cullface");
    // Once turned, a face no longer lies along a side of the block, so a neighbour there must not
    // hide it. An unknown direction name also leaves it without culling.
    if (cull && !e.rotated)
        for (int d = 0; d < 6; d++)
            if (strcmp(cull, k_dir_names[d]) == 0)
                q->cull = (uint8_t)d;
    // Provisional: the flag is cleared again for the whole model when no element has a turning
    // role.
    q->fixed = e.role == 0 ? 1 : 0;
    q->rotor_side = e.role == 2 ? 1 : 0;
    q->scroll = scroll ? 1 : 0;
    q->signal_bit = signal_bit;
    if (e.rotated) {
        for (int k = 0; k < 4; k++)
            _elem_rot_point(&rot, q->pos[k]);
        // The normal gets the turn without the rescale, so it keeps unit length.
        _mat3_apply(rot.m, q->normal, q->normal);
    }
}

static void _box_widen(float lo[3], float hi[3], const float p[3])
{
    for (int i = 0; i < 3; i++) {
        lo[i] = fminf(lo[i], p[i]);
        hi[i] = fmaxf(hi[i], p[i]);
    }
}

// Collects in vectors and writes to out only once nothing can fail any more, so on false out is as
// the caller preset it. On success out owns the stored quads.
bool _bake_elements(const model_vars_t *vars, const model_chain_t *chain, bool detect_full_cube, bool clip_faces,
                    model_baked_t *out)
{
    if (!vars || !chain || !out || !chain->elements || !chain->elements->IsArray() || chain->element_count == 0)
        return false;
    const json_value_t &array = *chain->elements;
    uint32_t count = chain->element_count < array.Size() ? chain->element_count : array.Size();
    std::vector<_elem_t> elems;
    std::vector<model_quad_t> quads;
    std::vector<uint32_t> quad_elem;
    elems.reserve(count);
    quads.reserve((size_t)count * 6);
    quad_elem.reserve((size_t)count * 6);
    // Starts inside out, so a model without flame elements fails the box test at the end. The
    // first point within -1..2 replaces both ends.
    float flame_lo[3] = {2, 2, 2}, flame_hi[3] = {-1, -1, -1};
    bool full_cube = false, any_turning = false;
    uint32_t signal_mask = 0;
    float scroll_rate = 0.0f;
    for (uint32_t i = 0; i < count; i++) {
        const json_value_t &obj = array[i];
        if (!obj.IsObject() || obj.MemberCount() == 0)
            continue;
        _elem_t e = {};
        const json_value_t *from = json_member(&obj, "from"), *to = json_member(&obj, "to");
        for (uint32_t k = 0; k < 3; k++) {
            e.from[k] = _array_f(from, k) * 0.0625f;
            e.to[k] = _array_f(to, k) * 0.0625f;
        }
        model_elem_rot_t rot;
        e.rotated = _elem_rotation(json_member(&obj, "rotation"), &rot);
        const char *name = json_member_string(&obj, "name");
        e.role = name && strcmp(name, "rotor") == 0 ? 1 : name && strcmp(name, "rotor_side") == 0 ? 2 : 0;
        any_turning |= e.role != 0;
        bool scroll = name && strcmp(name, "scroll") == 0;
        if (scroll)
            scroll_rate = MODEL_SCROLL_RATE;
        int8_t signal_bit = -1;
        int64_t bit = 0;
        // A bit outside 0..31 is ignored, leaving -1 on the quads and keeping the shift within the
        // 32-bit mask.
        if (_integer(json_member(&obj, "bit"), &bit) && bit >= 0 && bit <= 31) {
            signal_bit = (int8_t)bit;
            signal_mask |= 1u << bit;
        }
        if (name && (strcmp(name, "flame") == 0 || strcmp(name, "fire") == 0)) {
            _box_widen(flame_lo, flame_hi, e.from);
            _box_widen(flame_lo, flame_hi, e.to);
            // A turned box can reach past its from and to, so all eight corners are added; k = 5
            // picks the to end in x and z and the from end in y. The unturned corners added above
            // stay in the box as well.
            if (e.rotated)
                for (int k = 0; k < 8; k++) {
                    float p[3] = {(k & 1) ? e.to[0] : e.from[0], (k & 2) ? e.to[1] : e.from[1],
                                  (k & 4) ? e.to[2] : e.from[2]};
                    _elem_rot_point(&rot, p);
                    _box_widen(flame_lo, flame_hi, p);
                }
        }
        // A single unrotated element must fill the block by itself; two half blocks stacked to a
        // cube do not count.
        if (detect_full_cube && !e.rotated && e.from[0] <= 0.001f && e.from[1] <= 0.001f && e.from[2] <= 0.001f &&
            e.to[0] >= 0.999f && e.to[1] >= 0.999f && e.to[2] >= 0.999f)
            full_cube = true;
        // Skipped entries make this index differ from the one in the JSON array, so quads refer to
        // their element by its place in elems.
        uint32_t index = (uint32_t)elems.size();
        // Added before the faces are looked at, so an element without faces can still cover those
        // of others.
        elems.push_back(e);
        const json_value_t *faces = json_member(&obj, "faces");
        if (!faces || !faces->IsObject())
            continue;
        for (int dir = 0; dir < 6; dir++) {
            const json_value_t *face = json_member(faces, k_dir_names[dir]);
            if (!face || !face->IsObject())
                continue;
            model_quad_t q;
            _face_quad(vars, chain, face, dir, e, rot, signal_bit, scroll, &q);
            quads.push_back(q);
            quad_elem.push_back(index);
        }
    }
    if (quads.empty())
        return false;
    // The flag sets still parts apart from turning ones, so it is dropped when nothing turns.
    if (!any_turning)
        for (model_quad_t &q : quads)
            q.fixed = 0;
    if (clip_faces && elems.size() >= 2) {
        std::vector<model_quad_t> kept;
        kept.reserve(quads.size());
        // Each quad is cut against the whole element boxes, not against quads already cut, so the
        // order of quads does not change the result.
        for (size_t i = 0; i < quads.size(); i++) {
            if (elems[quad_elem[i]].rotated)
                kept.push_back(quads[i]);
            else
                _clip_quad(quads[i], quad_elem[i], elems, &kept);
        }
        quads.swap(kept);
        if (quads.empty())
            return false;
    }
    model_quad_t *stored = (model_quad_t *)mem_alloc_q(quads.size() * sizeof(model_quad_t));
    if (!stored)
        return false;
    memcpy(stored, quads.data(), quads.size() * sizeof(model_quad_t));
    float lo = INFINITY, hi = -INFINITY;
    for (const model_quad_t &q : quads)
        for (int k = 0; k < 4; k++) {
            lo = fminf(lo, q.pos[k][1]);
            hi = fmaxf(hi, q.pos[k][1]);
        }
    // A model that is flat in y gets the range 0..1, so highest_y - lowest_y is never zero.
    if (!(hi > lo))
        lo = 0.0f, hi = 1.0f;
    out->quads = stored;
    out->quad_count = (uint32_t)quads.size();
    out->lowest_y = lo;
    out->highest_y = hi;
    // The box must have extent on every axis; a flat flame element alone gives none.
    out->has_flame_box = flame_hi[0] > flame_lo[0] && flame_hi[1] > flame_lo[1] && flame_hi[2] > flame_lo[2];
    if (out->has_flame_box) {
        memcpy(out->flame_min, flame_lo, sizeof(flame_lo));
        memcpy(out->flame_max, flame_hi, sizeof(flame_hi));
    }
    out->signal_mask = signal_mask;
    out->scroll_rate = scroll_rate;
    out->drawable = 1;
    out->full_cube = full_cube ? 1 : 0;
    out->ao_off = chain->ao_given && chain->ao_off ? 1 : 0;
    return true;
}

// Three numbers of an array of at least three, a non-number being 0.
static bool _triple(const json_value_t *a, float scale, float out[3])
{
    if (!a || !a->IsArray() || a->Size() < 3)
        return false;
    for (uint32_t i = 0; i < 3; i++)
        out[i] = _array_f(a, i) * scale;
    return true;
}

// Reads only the "gui" entry. A part that is missing or malformed leaves its slots as they were,
// so the preset defaults show through one part at a time.
void _display_read(const json_value_t *display, float display_out[9])
{
    const json_value_t *gui = json_member(display, "gui");
    if (!gui || !gui->IsObject())
        return;
    _triple(json_member(gui, "rotation"), 1.0f, display_out);
    _triple(json_member(gui, "translation"), 0.0625f, display_out + 3);
    const json_value_t *scale = json_member(gui, "scale");
    float s = 0.0f;
    // A single number scales all three axes alike.
    if (!_triple(scale, 1.0f, display_out + 6) && _number(scale, &s))
        display_out[6] = display_out[7] = display_out[8] = s;
}

static void _elements_cut_warn(const char *model_id, const model_chain_t *chain)
{
    if (chain->elements_given > chain->element_count)
        logger_log(LOG_WARN, RENDERER_TAG, "Model '%s' has %u elements; only the first %u are baked", model_id,
                   chain->elements_given, chain->element_count);
}

// Bakes for a block: hidden parts are cut only for solid blocks, and the warning about dropped
// elements comes even if the bake then fails.
bool model_bake_id(const block_def_t *def, const char *model_id, model_baked_t *out)
{
    if (!out)
        return false;
    _preset(out);
    if (!def || !model_id)
        return false;
    model_vars_t vars = {};
    model_chain_t chain;
    _model_collect(model_id, &vars, &chain);
    // Added after the files, so this is only a fallback for models that do not define all
    // themselves.
    if (def->texture)
        _model_var_add(&vars, intern_get("all"), def->texture);
    _elements_cut_warn(model_id, &chain);
    if (!_bake_elements(&vars, &chain, true, def->solid != 0, out))
        return false;
    // The block's own rate replaces the default only when some element scrolls; it cannot start
    // scrolling by itself.
    if (out->scroll_rate != 0.0f && def->scroll != 0.0f)
        out->scroll_rate = def->scroll;
    // A block that is not solid never counts as a full cube, even if its box fills the cell.
    if (!def->solid) {
        out->full_cube = 0;
        out->see_through = 1;
    }
    _display_read(chain.display, out->display);
    out->liquid_look = 0;
    return true;
}

// The default cube of a block of the plain kind.
static bool _default_cube(const block_def_t *def, model_baked_t *out)
{
    const char *solid_texture = def->state_solid.texture ? def->state_solid.texture : def->texture;
    const char *liquid_texture = def->state_liquid.texture, *gas_texture = def->state_gas.texture;
    if (!solid_texture && !liquid_texture && !gas_texture)
        return false;
    // Zeroed memory leaves the rotor, scroll and fixed flags off, so only the other fields are set
    // below.
    model_quad_t *quads = (model_quad_t *)mem_calloc_q(6, sizeof(model_quad_t));
    if (!quads)
        return false;
    static const float k_from[3] = {0, 0, 0}, k_to[3] = {1, 1, 1};
    static const float k_uv[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    for (int dir = 0; dir < 6; dir++) {
        model_quad_t *q = &quads[dir];
        _face_corners(dir, k_from, k_to, k_uv, q);
        // NULL when only the liquid or gas phase has a texture; the six quads exist all the same.
        q->texture = solid_texture;
        q->cull = (uint8_t)dir;
        q->tint = -1;
        q->shade = 1;
        q->signal_bit = -1;
    }
    out->quads = quads;
    out->quad_count = 6;
    out->lowest_y = 0.0f;
    out->highest_y = 1.0f;
    bool liquid_color = def->state_liquid.color != 0;
    out->full_cube = solid_texture ? 1 : 0;
    // A solid texture decides first, then a liquid one, then gas. A block with a solid texture and
    // only a liquid colour is drawable, has a full cube if solid, and has liquid_look set.
    if (solid_texture) {
        out->drawable = 1;
        out->liquid_look = liquid_texture || liquid_color ? 1 : 0;
    } else if (liquid_texture) {
        out->drawable = 1;
        out->liquid_look = 1;
    } else {
        out->drawable = gas_texture ? 1 : 0;
        out->liquid_look = liquid_color ? 1 : 0;
    }
    if (!def->solid) {
        out->full_cube = 0;
        out->see_through = 1;
    }
    return true;
}

// Chooses the source by block kind. A modeled block without a model id, and any kind other than
// the two handled here, gives false with out just preset.
bool model_bake(const block_def_t *def, model_baked_t *out)
{
    if (!out)
        return false;
    _preset(out);
    if (!def)
        return false;
    if (def->kind == BLOCK_KIND_MODELED)
        return def->model ? model_bake_id(def, def->model, out) : false;
    if (def->kind == BLOCK_KIND_STRATA)
        return _default_cube(def, out);
    return false;
}

bool model_bake_shape(const char *model_id, float fill, model_baked_t *out)
{
    if (!out)
        return false;
    _preset(out);
    if (!model_id)
        return false;
    model_vars_t vars = {};
    model_chain_t chain;
    _model_collect(model_id, &vars, &chain);
    _elements_cut_warn(model_id, &chain);
    if (!_bake_elements(&vars, &chain, false, true, out))
        return false;
    _display_read(chain.display, out->display);
    // Here the caller's fill decides, not the geometry, which is why full-cube detection is
    // switched off in the bake above.
    out->full_cube = fill >= 0.999f ? 1 : 0;
    return true;
}

bool model_bake_item(const char *model_id, const char *texture, model_baked_t *out)
{
    if (!out)
        return false;
    _preset(out);
    if (!model_id)
        return false;
    model_vars_t vars = {};
    // Added before the files, unlike for blocks, so the item's texture overrides any all in the
    // model chain.
    if (texture)
        _model_var_add(&vars, intern_get("all"), texture);
    model_chain_t chain;
    _model_collect(model_id, &vars, &chain);
    _elements_cut_warn(model_id, &chain);
    if (!_bake_elements(&vars, &chain, false, false, out))
        return false;
    _display_read(chain.display, out->display);
    return true;
}

// A drawable alternate of the block, or NULL.
static model_baked_t *_alternate_bake(const block_def_t *def, const char *model_id)
{
    if (!model_id)
        return nullptr;
    model_baked_t *m = (model_baked_t *)mem_calloc(1, sizeof(model_baked_t));
    if (!m)
        return nullptr;
    // On success the caller owns both the record and the quads in it.
    if (model_bake_id(def, model_id, m) && m->drawable)
        return m;
    // The contents go first, since the pointer to the quads lives in the record released next.
    model_baked_free(m);
    mem_free(m);
    return nullptr;
}

// Call it after the model's own bake, which would wipe the two pointers. Running it again replaces
// the earlier alternates, with NULL if the new one cannot be drawn.
void model_bake_alternates(const block_def_t *def, model_baked_t *model)
{
    if (!def || !model || def->placement != BLOCK_PLACEMENT_FACE)
        return;
    model_baked_t *wall = _alternate_bake(def, def->wall);
    model_baked_t *ceiling = _alternate_bake(def, def->ceiling);
    if (model->wall) {
        model_baked_free(model->wall);
        mem_free(model->wall);
    }
    if (model->ceiling) {
        model_baked_free(model->ceiling);
        mem_free(model->ceiling);
    }
    model->wall = wall;
    model->ceiling = ceiling;
}

// Releases what the record owns, not the record itself, and goes down into the alternates. Quads
// come from the _q allocator and alternate records from the plain one, so each needs its matching
// free.
void model_baked_free(model_baked_t *m)
{
    if (!m)
        return;
    mem_free_q(m->quads);
    if (m->wall) {
        model_baked_free(m->wall);
        mem_free(m->wall);
    }
    if (m->ceiling) {
        model_baked_free(m->ceiling);
        mem_free(m->ceiling);
    }
    // Clears the pointers just released so that none is left dangling in a record the caller
    // keeps.
    memset(m, 0, sizeof(*m));
}

// The result is the given model or an alternate it owns, so it must not be freed separately and
// lasts only as long as the model. Turn must be applied to the returned model, not to the one
// passed in.
model_baked_t *r_placed_model(const block_def_t *def, model_baked_t *model, uint8_t orientation, uint8_t *turn)
{
    uint8_t t = 0;
    model_baked_t *result = model;
    if (!def || !model || def->placement == BLOCK_PLACEMENT_NONE) {
        t = 0;
    } else if (def->placement == BLOCK_PLACEMENT_YAW || orientation <= 3) {
        // Yaw placement passes any orientation through; other placements come here only for 0..3,
        // the base model's own turns.
        t = orientation;
    } else if (orientation <= 7 && model->ceiling) {
        result = model->ceiling;
        // Orientations 4..7 become turns 0..3 of the ceiling model, so 6 gives 2.
        t = orientation & 3;
    } else if (orientation >= 8 && orientation <= 23 && model->wall) {
        // A wall model is authored with its +z side where the placement puts
        // the block's up axis, and spun about y to get there.
        int8_t x_axis[3], up[3], front[3];
        orient_basis(orientation, x_axis, up, front);
        static const int8_t k_south[3] = {0, 0, 1};
        // Tries the four turns about y for the one that takes +z to the up axis; turn 0 stays if
        // none does.
        for (uint8_t s = 0; s < 4; s++) {
            int8_t d[3];
            orient_apply_dir_i(s, k_south, d);
            if (d[0] == up[0] && d[1] == up[1] && d[2] == up[2]) {
                t = s;
                break;
            }
        }
        result = model->wall;
    } else {
        // Without a fitting alternate the base model takes the whole orientation as its turn, so 9
        // stays 9.
        t = orientation;
    }
    if (turn)
        *turn = t;
    return result;
}

// Gives the offset that brings the model's lowest z to the cell's edge at 0, turned along with the
// model. A lowest z of 0.25 gives (0, 0, -0.25) before the turn.
void r_model_snap_shift(const model_baked_t *model, uint8_t turn, float out[3])
{
    out[0] = out[1] = out[2] = 0.0f;
    if (!model || !model->quads || model->quad_count == 0)
        return;
    // Starting at 1 caps the shift at one block, even for a model lying wholly beyond z = 1.
    float m = 1.0f;
    for (uint32_t i = 0; i < model->quad_count; i++)
        for (int k = 0; k < 4; k++)
            m = fminf(m, model->quads[i].pos[k][2]);
    const float shift[3] = {0.0f, 0.0f, -m};
    orient_apply_dir(turn, shift, out);
}

void r_display_matrix(const float display[9], float out[16])
{
    float rx[9], ry[9], rz[9], r[9];
    _axis_matrix(0, display[0], rx);
    _axis_matrix(1, display[1], ry);
    _axis_matrix(2, display[2], rz);
    // The combined turn is z * x * y, so a point is turned about y first, then x, then z.
    _mat3_mul(rx, ry, r);
    _mat3_mul(rz, r, r);
    for (int c = 0; c < 3; c++) {
        // Reads the row-major turn into a column-major 4x4. Scaling whole columns makes the scale
        // act before the turn, along the model's own axes.
        for (int row = 0; row < 3; row++)
            out[c * 4 + row] = r[row * 3 + c] * display[6 + c];
        out[c * 4 + 3] = 0.0f;
    }
    // Chosen so that the block centre (0.5, 0.5, 0.5) lands on itself plus the translation. With
    // no turn and a scale of 0.9 the offset is 0.5 - 0.45 = 0.05 on each axis.
    for (int i = 0; i < 3; i++)
        out[12 + i] = 0.5f - 0.5f * (out[i] + out[4 + i] + out[8 + i]) + display[3 + i];
    out[15] = 1.0f;
}

void r_display_gui_default(float display[9])
{
    // Three groups of three: rotation in degrees, translation in blocks and scale. A file would
    // give the y translation 0.09375 as 1.5, since it counts in sixteenths.
    static const float k_default[9] = {29.1f, -42.0f, 0.0f, 0.0f, 0.09375f, 0.0f, 0.9f, 0.9f, 0.9f};
    memcpy(display, k_default, sizeof(k_default));
}
