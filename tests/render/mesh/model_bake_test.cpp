// Model bake: fixture model files in a temporary asset folder, loaded through
// the real asset store and block registry, baked into quads; the edge cases
// of the file reader, element baking, face clipping, the bake entry points,
// placed models, snap shifts and display matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "content/blocks.h"
#include "engine/assets.h"
#include "engine/intern.h"
#include "engine/orient.h"
#include "engine/platform.h"
#include "render/mesh/model_bake.h"
#include "tests/support/log_capture.h"
#include "tests/support/world_content_fixture.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new world_content_env_t);

// Six empty face objects: each side is present but says nothing about uv, texture, tint or
// culling, so a bake shows the defaults.
const char *const kSixFaces = R"("faces": {"down": {}, "up": {}, "north": {}, "south": {}, "west": {}, "east": {}})";

// Writes one element with all six faces. The corners are JSON arrays in sixteenths of a cell;
// extra is a list of further keys without a comma at either end, since the commas are added here.
std::string box(const char *from, const char *to, const std::string &extra = "")
{
    return std::string(R"({"from": )") + from + R"(, "to": )" + to + (extra.empty() ? "" : ", " + extra) + ", " +
           kSixFaces + "}";
}

// Wraps a comma-separated list of elements into a model file. extra holds top-level keys such as
// "textures" or "parent", again without its own comma.
std::string model(const std::string &elements, const std::string &extra = "")
{
    return "{" + (extra.empty() ? "" : extra + ", ") + R"("elements": [)" + elements + "]}";
}

// A model of n elements, each with one face, for the element bound.
std::string many_elements(uint32_t n)
{
    // One face per element makes the quad count equal to the number of elements baked, which is
    // how the tests see where the bound cuts.
    std::string s;
    for (uint32_t i = 0; i < n; i++)
        s += std::string(i ? "," : "") + R"({"from": [0, 0, 0], "to": [1, 1, 1], "faces": {"up": {}}})";
    return model(s);
}

// A floor whose top face is cut by eleven small boxes standing on it, each
// inside the last piece the one before left: 1 + 3k pieces after k boxes.
std::string pieces_model()
{
    // The floor is one sixteenth thick, so its top lies at y = 1/16 and the small boxes start
    // exactly there. Their own tops at 2/16 can be told apart by height.
    std::string s = box("[0, 0, 0]", "[16, 1, 16]");
    for (int k = 0; k < 11; k++) {
        char e[160];
        // The boxes run along the diagonal with gaps between them: k = 0 covers 0.5 to 0.9, k = 1
        // covers 1.9 to 2.3 and k = 10 covers 14.5 to 14.9. A hole inside a piece leaves four
        // pieces around it, a gain of three.
        double lo = 0.5 + 1.4 * k, hi = lo + 0.4;
        snprintf(e, sizeof e, R"(, {"from": [%g, 1, %g], "to": [%g, 2, %g], "faces": {"up": {}}})", lo, lo, hi, hi);
        s += e;
    }
    return model(s);
}

// The fixture files are written and loaded once for the suite. Tests share that content and free
// the models they bake themselves.
class ModelBake : public testing::Test {
protected:
    static world_content_t *content;

    static void SetUpTestSuite()
    {
        content = new world_content_t();
        // A file written as "half" is later asked for as "base:models/t/half", the form key()
        // builds. A block file "t_ice" becomes the block "base:t_ice".
        auto m = [](const std::string &name, const std::string &text) {
            content->write("base/models/t/" + name + ".json", text);
        };
        auto b = [](const std::string &name, const std::string &text) {
            content->write("base/blocks/" + name + ".json", text);
        };
        // The faces are listed south first, against the usual order, so the test can see that
        // quads do not follow the order in the file.
        m("half", R"({"elements": [{"from": [0, 0, 0], "to": [8, 8, 8], "faces": {"south": {}, "up": {}}}]})");
        // The uv rectangle covers 16 units of a texture declared 32 wide and high, so half of each
        // side should be sampled.
        m("texsize", model(R"({"from": [0, 0, 0], "to": [16, 16, 16], "faces": {"south": {"uv": [0, 0, 16, 16]}}})",
                           R"("texture_size": [32, 32])"));
        {
            std::string e;
            // Each text is pasted in as raw JSON. The last one keeps its quotes, so the file holds
            // a string where a number belongs.
            for (const char *r : {"90", "45", "44", "-90", "0", "\"90\""})
                e += std::string(e.empty() ? "" : ",") + R"({"from": [0, 0, 0], "to": [16, 16, 16], "faces": {"south": {"rotation": )" + r + "}}}";
            m("facerot", model(e));
        }
        // One face for each way to name a texture: through two variables (#a, #b, then the key),
        // directly, through an unknown variable, and not at all.
        m("vars", model(R"({"from": [0, 0, 0], "to": [16, 16, 16], "faces": {"down": {"texture": "#a"},
            "up": {"texture": "base:blocks/direct"}, "north": {"texture": "#missing"}, "south": {}}})",
                        R"("textures": {"a": "#b", "b": "base:blocks/x"})"));
        {
            std::string ring, line;
            for (int i = 0; i < 16; i++) {
                // The modulo closes the ring: r15 points back to r0, so following it would not end
                // by itself. The line has the same sixteen variables, but its last one names a
                // real texture.
                ring += (i ? ", " : "") + std::string("\"r") + std::to_string(i) + "\": \"#r" + std::to_string((i + 1) % 16) + "\"";
                line += (i ? ", " : "") + std::string("\"v") + std::to_string(i) + "\": " +
                        (i < 15 ? "\"#v" + std::to_string(i + 1) + "\"" : std::string("\"base:blocks/end\""));
            }
            // Both files share this element. The up face starts the ring and the down face starts
            // the line, so in each file one of the two names a variable that is not there.
            const char *face = R"({"from": [0, 0, 0], "to": [16, 16, 16], "faces": {"up": {"texture": "#r0"}, "down": {"texture": "#v0"}}})";
            m("vars_ring", model(face, "\"textures\": {" + ring + "}"));
            m("vars_line", model(face, "\"textures\": {" + line + "}"));
        }
        {
            // The child defines v0 to v9 and the parent v10 to v16, which makes 17 different
            // names. The parent also repeats v0, to show which of the two definitions counts.
            std::string child, parent = R"("v0": "base:blocks/parent_v0")";
            for (int i = 0; i < 10; i++)
                child += (i ? ", " : "") + std::string("\"v") + std::to_string(i) + "\": \"base:blocks/c" + std::to_string(i) + "\"";
            for (int i = 10; i < 17; i++)
                parent += ", \"v" + std::to_string(i) + "\": \"base:blocks/p" + std::to_string(i) + "\"";
            m("vars17_parent", "{\"textures\": {" + parent + "}}");
            m("vars17", model(R"({"from": [0, 0, 0], "to": [16, 16, 16], "faces": {"down": {"texture": "#v15"},
                "up": {"texture": "#v16"}, "north": {"texture": "#v0"}}})",
                              "\"parent\": \"base:models/t/vars17_parent\", \"textures\": {" + child + "}"));
        }
        // A rotation that is present but turns by nothing, so the bake has to look at the angle
        // and not just at the key.
        m("rot0", model(R"({"from": [0, 0, 0], "to": [16, 16, 16], "rotation": {"angle": 0, "axis": "x"},
            "faces": {"down": {"cullface": "down"}, "east": {"cullface": "east"}}})"));
        // An 8 wide box centred in the cell; with rescale on, its turned corners should land
        // exactly on the cell sides.
        m("rot45", model(box("[4, 4, 4]", "[12, 12, 12]", R"("rotation": {"angle": 45, "axis": "y", "rescale": true})")));
        m("rotxyz", model(R"({"from": [0, 0, 0], "to": [16, 16, 16], "rotation": {"x": 90, "y": 0, "z": 90},
            "faces": {"south": {"cullface": "south"}}})"));
        // Two halves that meet at y = 8, so the top of one and the bottom of the other cover each
        // other exactly.
        m("slabs", model(box("[0, 0, 0]", "[16, 8, 16]") + "," + box("[0, 8, 0]", "[16, 16, 16]")));
        m("slabs_rotor", model(box("[0, 0, 0]", "[16, 8, 16]") + "," + box("[0, 8, 0]", "[16, 16, 16]", R"("name": "rotor")")));
        m("pieces", pieces_model());
        // The same box once turned and named "flame", once straight and named "fire", to compare
        // the flame boxes measured from them.
        m("flame", model(box("[4, 0, 4]", "[12, 8, 12]", R"("name": "flame", "rotation": {"angle": 45, "axis": "y"})")));
        m("flame_plain", model(box("[4, 0, 4]", "[12, 8, 12]", R"("name": "fire")")));
        m("scroll", model(box("[0, 0, 0]", "[16, 2, 16]", R"("name": "scroll")")));
        // Good and bad values side by side: a cull face that is not the face's own side, a tint
        // given as a string, an unknown side name, and the bits 5 and 32 on either side of the
        // limit of a 32-bit mask.
        m("faces", model(R"({"from": [0, 0, 0], "to": [16, 16, 16], "bit": 5, "faces": {
            "down": {"tintindex": 3, "shade": false, "cullface": "west"},
            "up": {"tintindex": "1", "cullface": "sideways"}}},
            {"from": [0, 0, 0], "to": [1, 1, 1], "bit": 32, "faces": {"up": {}}})",
                         R"("ambientocclusion": false)"));
        // Mixes the accepted forms: three numbers, a list with a text in it, and a single number
        // as the scale for all three axes.
        m("display", model(box("[0, 0, 0]", "[16, 16, 16]"),
                           R"("display": {"gui": {"rotation": [10, 20, 30], "translation": [16, 8, "x"], "scale": 2}})"));
        // Each entry has the wrong form: two short lists, and a single number where a translation
        // needs a list.
        m("display_bad", model(box("[0, 0, 0]", "[16, 16, 16]"),
                               R"("display": {"gui": {"rotation": [10, 20], "translation": 4, "scale": [1, 2]}})"));
        m("empty", R"({"elements": []})");
        // An element without faces, a number where an element belongs, and an empty object: the
        // list is not empty, yet it yields no quad.
        m("no_faces", model(R"({"from": [0, 0, 0], "to": [16, 16, 16]}, 7, {})"));
        m("many", many_elements(MODEL_ELEMENTS_MAX + 1));
        // chain0 reaches its elements after eight parent steps, deep0 after nine, so the pair sits
        // on either side of the depth limit.
        for (int i = 0; i < 10; i++) {
            // chain0 -> chain8 (8 parents, elements at the end) bakes; deep0 -> deep9 does not.
            std::string next = "\"parent\": \"base:models/t/chain" + std::to_string(i + 1) + "\"";
            m("chain" + std::to_string(i), i == 8 ? model(box("[0, 0, 0]", "[16, 16, 16]")) : "{" + next + "}");
            std::string deeper = "\"parent\": \"base:models/t/deep" + std::to_string(i + 1) + "\"";
            m("deep" + std::to_string(i), i == 9 ? model(box("[0, 0, 0]", "[16, 16, 16]")) : "{" + deeper + "}");
        }
        // The same 2 by 10 by 2 stick standing on the floor, set against the -z side, and hanging
        // with its top at y = 16.
        m("torch", model(box("[7, 0, 7]", "[9, 10, 9]")));
        m("torch_wall", model(box("[7, 3, 0]", "[9, 13, 2]")));
        m("torch_ceiling", model(box("[7, 6, 7]", "[9, 16, 9]")));
        // The nearest part of the first is 4/16 inside the -z side, that of the second 8/16
        // outside it, so the two need shifts of opposite sign.
        m("snap_quarter", model(box("[0, 0, 4]", "[16, 16, 12]")));
        m("snap_below", model(box("[0, 0, -8]", "[16, 16, 8]")));
        const char *up_all = R"({"from": [0, 0, 0], "to": [16, 16, 16], "faces": {"up": {"texture": "#all"}}})";
        // The pair differs in one point: the second file defines "all" itself, the first leaves it
        // to whoever bakes it.
        m("uses_all", model(up_all));
        m("own_all", model(up_all, R"("textures": {"all": "base:blocks/own"})"));

        // The bake tests use this block as the solid owner and the next one as the owner that is
        // not solid, mostly with another model id than the block's own.
        b("t_solid", R"({"kind": "modeled", "model": "base:models/t/slabs", "texture": "base:blocks/t"})");
        b("t_open", R"({"kind": "modeled", "model": "base:models/t/rot0", "solid": false})");
        b("t_liquid_only", R"({"states": {"liquid": {"texture": "base:blocks/lq"}}})");
        // The solid phase has a texture and the liquid phase just a colour, which is still enough
        // to count as a liquid look.
        b("t_ice", R"({"texture": "base:blocks/ice", "states": {"liquid": {"color": "#36f"}}})");
        b("t_glass", R"({"texture": "base:blocks/glass", "solid": false})");
        b("t_belt", R"({"kind": "modeled", "model": "base:models/t/scroll", "scroll": 0})");
        b("t_belt_fast", R"({"kind": "modeled", "model": "base:models/t/scroll", "scroll": 2.5})");
        b("t_torch", R"({"kind": "modeled", "model": "base:models/t/torch", "placement": {"mode": "face",
            "wall": "base:models/t/torch_wall", "ceiling": "base:models/t/torch_ceiling"}})");
        b("t_torch_bare", R"({"kind": "modeled", "model": "base:models/t/torch", "placement": {"mode": "face"}})");
        // Two ways for an alternate to fail: the wall file exists but has no elements, and the
        // ceiling file does not exist.
        b("t_torch_bad_alt", R"({"kind": "modeled", "model": "base:models/t/torch", "placement": {"mode": "face",
            "wall": "base:models/t/empty", "ceiling": "base:models/t/nowhere"}})");
        b("t_fixed", R"({"kind": "modeled", "model": "base:models/t/torch", "placement": "none"})");
        b("t_nomodel", R"({"kind": "modeled"})");
        b("t_bare", R"({})");
        // Comes after the last write, so that the load finds the complete folder.
        content->start();
    }

    static void TearDownTestSuite()
    {
        content->stop();
        delete content;
        content = nullptr;
    }

    // Compares the id as well as the pointer, so a look-up that answers with some other block is
    // noticed. The EXPECT does not stop the test, and the caller still gets the pointer.
    static const block_def_t *def(const char *name)
    {
        const block_def_t *d = blocks_def_get(name);
        EXPECT_TRUE(d && strcmp(d->id, name) == 0) << name;
        return d;
    }
};

world_content_t *ModelBake::content = nullptr;

// The way a case is baked.
enum bake_kind_t { AS_BLOCK, AS_OPEN_BLOCK, AS_SHAPE, AS_ITEM };

// Sends one model id through the chosen entry point. The two block kinds differ just in whether
// the owner is solid, which decides if shared faces are clipped. Items are baked without a texture
// of their own.
bool bake(bake_kind_t kind, const char *id, model_baked_t *out)
{
    switch (kind) {
    case AS_BLOCK:
        return model_bake_id(blocks_def_get("base:t_solid"), id, out);
    case AS_OPEN_BLOCK:
        return model_bake_id(blocks_def_get("base:t_open"), id, out);
    case AS_SHAPE:
        return model_bake_shape(id, 0.5f, out);
    case AS_ITEM:
        return model_bake_item(id, nullptr, out);
    }
    return false;
}

std::string key(const char *name)
{
    return std::string("base:models/t/") + name;
}

// Corner 0 is the lower left of a plain face and corner 2 the upper right. v runs downwards, so
// the lower left is (0, 1).
void expect_uv(const model_quad_t &q, int corner, float u, float v, const char *what)
{
    EXPECT_NEAR(q.uv[corner][0], u, 1e-6) << what << " corner " << corner;
    EXPECT_NEAR(q.uv[corner][1], v, 1e-6) << what << " corner " << corner;
}

TEST_F(ModelBake, ModelFilesBakeAsTheirKeysSay)
{
    // EXPECT_EQ on two char pointers compares addresses, so these texture checks rely on equal
    // keys being interned to one pointer.
    const char *tex_x = assets_texture_key_intern("base:blocks/x");
    struct {
        const char *name;
        bake_kind_t kind;
        bool ok;
        // Called just when the bake is expected to succeed, so failing cases leave it null.
        std::function<void(const model_baked_t &)> check;
    } cases[] = {
        {"half", AS_ITEM, true,
         [](const model_baked_t &m) {
             // Without "uv" a face samples the whole texture, not the quarter it covers.
             ASSERT_EQ(m.quad_count, 2u);
             // South is the second quad though the file lists it first: the quads of an element
             // come in the order down, up, north, south, west, east, and the tests index them by
             // that.
             const model_quad_t &south = m.quads[1];
             expect_uv(south, 0, 0, 1, "south");
             expect_uv(south, 2, 1, 0, "south");
             EXPECT_FLOAT_EQ(south.pos[2][0], 0.5f);
             // An empty face object: no texture, no tint, shaded, no cull face.
             EXPECT_EQ(south.texture, nullptr);
             EXPECT_EQ(south.tint, -1);
             EXPECT_EQ(south.shade, 1);
             EXPECT_EQ(south.cull, MODEL_CULL_NONE);
             EXPECT_FLOAT_EQ(m.lowest_y, 0.0f);
             EXPECT_FLOAT_EQ(m.highest_y, 0.5f);
         }},
        {"texsize", AS_ITEM, true,
         [](const model_baked_t &m) {
             // 16 of 32 units is 0.5, so the lower left corner has v = 0.5 and the upper right has
             // u = 0.5.
             expect_uv(m.quads[0], 0, 0, 0.5f, "16 of 32");
             expect_uv(m.quads[0], 2, 0.5f, 0, "16 of 32");
         }},
        {"facerot", AS_ITEM, true,
         [](const model_baked_t &m) {
             // South faces run plain: corner 0 gets c[r] of (0,1) (1,1) (1,0) (0,0).
             ASSERT_EQ(m.quad_count, 6u);
             // The angle is rounded to steps of 90 degrees: 45 / 90 = 0.5 goes up to one step, 44
             // / 90 goes down to none, and -90 wraps round to three, which gives corner 0 the
             // entry c[3] = (0, 0).
             expect_uv(m.quads[0], 0, 1, 1, "90: one step");
             expect_uv(m.quads[1], 0, 1, 1, "45: one step");
             expect_uv(m.quads[2], 0, 0, 1, "44: none");
             expect_uv(m.quads[3], 0, 0, 0, "-90: three steps");
             expect_uv(m.quads[4], 0, 0, 1, "0: none");
             expect_uv(m.quads[5], 0, 0, 1, "a text: none");
         }},
        {"vars", AS_ITEM, true,
         [tex_x](const model_baked_t &m) {
             EXPECT_EQ(m.quads[0].texture, tex_x);
             EXPECT_EQ(m.quads[1].texture, assets_texture_key_intern("base:blocks/direct"));
             // An unknown variable and a missing "texture" key end the same way, with a null
             // texture; the bake itself still succeeds.
             EXPECT_EQ(m.quads[2].texture, nullptr);
             EXPECT_EQ(m.quads[3].texture, nullptr);
         }},
        {"vars_ring", AS_ITEM, true,
         [](const model_baked_t &m) { EXPECT_EQ(m.quads[1].texture, nullptr) << "a ring of references gives up"; }},
        {"vars_line", AS_ITEM, true,
         [](const model_baked_t &m) {
             // v0 to v15 takes one look-up per variable, 16 in total, and the sixteenth yields the
             // texture key. This pins the limit from below, as the ring does from above.
             EXPECT_EQ(m.quads[0].texture, assets_texture_key_intern("base:blocks/end")) << "16 look-ups still resolve";
         }},
        {"vars17", AS_ITEM, true,
         [](const model_baked_t &m) {
             // The child's ten names are kept first, then v10 to v15 from the parent, which makes
             // sixteen. v15 is the last to fit and v16 finds no room.
             EXPECT_EQ(m.quads[0].texture, assets_texture_key_intern("base:blocks/p15"));
             EXPECT_EQ(m.quads[1].texture, nullptr) << "the 17th variable is not kept";
             EXPECT_EQ(m.quads[2].texture, assets_texture_key_intern("base:blocks/c0")) << "the child wins";
         }},
        {"rot0", AS_BLOCK, true,
         [](const model_baked_t &m) {
             // An angle of 0 counts as no rotation, so the cull faces survive; 0 is down and 5 is
             // east.
             EXPECT_EQ(m.quads[0].cull, 0);
             EXPECT_EQ(m.quads[1].cull, 5);
             // The file gives two of the six faces, so full_cube follows from the element filling
             // the cell and not from the number of quads.
             EXPECT_EQ(m.full_cube, 1);
         }},
        {"rot45", AS_BLOCK, true,
         [](const model_baked_t &m) {
             // Rescaled by 1.41421 about the centre before turning: the half-size
             // box's corners reach the cell sides.
             float lo[3] = {9, 9, 9}, hi[3] = {-9, -9, -9};
             // lo starts above and hi below the values in a cell, so the first corner replaces
             // both.
             for (uint32_t i = 0; i < m.quad_count; i++) {
                 EXPECT_EQ(m.quads[i].cull, MODEL_CULL_NONE);
                 for (int k = 0; k < 4; k++)
                     for (int a = 0; a < 3; a++)
                         lo[a] = fminf(lo[a], m.quads[i].pos[k][a]), hi[a] = fmaxf(hi[a], m.quads[i].pos[k][a]);
             }
             // Half the width is 0.25. Rescaling gives 0.25 * 1.41421 = 0.35355, and the corner of
             // that square is 0.35355 * 1.41421 = 0.5 from the centre, right on the cell side.
             EXPECT_NEAR(lo[0], 0.0f, 1e-5);
             EXPECT_NEAR(hi[0], 1.0f, 1e-5);
             EXPECT_NEAR(lo[2], 0.0f, 1e-5);
             EXPECT_NEAR(lo[1], 0.25f, 1e-5) << "the turning axis is not rescaled";
             EXPECT_EQ(m.full_cube, 0);
             EXPECT_EQ(m.quad_count, 6u) << "a rotated element is never clipped";
         }},
        {"rotxyz", AS_ITEM, true,
         [](const model_baked_t &m) {
             // M = Rz * Ry * Rx: +z goes to -y under x 90, then to +x under z 90.
             EXPECT_NEAR(m.quads[0].normal[0], 1.0f, 1e-6);
             EXPECT_NEAR(m.quads[0].normal[1], 0.0f, 1e-6);
             // Quarter turns drop the cull face too, although the turned face still lies on a cell
             // side.
             EXPECT_EQ(m.quads[0].cull, MODEL_CULL_NONE);
         }},
        {"slabs", AS_BLOCK, true,
         [](const model_baked_t &m) {
             // Twelve faces less the two that meet at y = 0.5. The loop after it makes sure that
             // the right two are gone.
             EXPECT_EQ(m.quad_count, 10u) << "the shared faces go";
             for (uint32_t i = 0; i < m.quad_count; i++)
                 EXPECT_FALSE(fabsf(m.quads[i].normal[1]) > 0.5f && fabsf(m.quads[i].pos[0][1] - 0.5f) < 1e-6);
             // Together the slabs fill the cell, but neither does so alone, and full_cube asks for
             // a single element.
             EXPECT_EQ(m.full_cube, 0);
         }},
        {"slabs", AS_SHAPE, true, [](const model_baked_t &m) { EXPECT_EQ(m.quad_count, 10u); }},
        {"slabs", AS_ITEM, true, [](const model_baked_t &m) { EXPECT_EQ(m.quad_count, 12u) << "items never clip"; }},
        {"slabs", AS_OPEN_BLOCK, true,
         [](const model_baked_t &m) { EXPECT_EQ(m.quad_count, 12u) << "a block that is not solid keeps them"; }},
        {"slabs_rotor", AS_BLOCK, true,
         [](const model_baked_t &m) {
             ASSERT_EQ(m.quad_count, 12u) << "a rotor and a plain element do not clip each other";
             // Quads follow the order of the elements, so 0 to 5 belong to the plain slab and 6
             // onwards to the rotor. The plain part is marked fixed because something else in the
             // model turns.
             EXPECT_EQ(m.quads[0].fixed, 1);
             EXPECT_EQ(m.quads[6].fixed, 0);
         }},
        {"pieces", AS_BLOCK, true,
         [](const model_baked_t &m) {
             // Eleven boxes would need 34 pieces: the 31 from before the last stand.
             uint32_t floor_top = 0;
             bool under_first = false, under_last = false;
             for (uint32_t i = 0; i < m.quad_count; i++) {
                 const model_quad_t &q = m.quads[i];
                 // Keeps the upward quads at y = 1/16, the floor's top, and leaves out the tops of
                 // the small boxes at 2/16.
                 if (q.normal[1] < 0.5f || fabsf(q.pos[0][1] - 0.0625f) > 1e-6)
                     continue;
                 floor_top++;
                 // Each piece samples the texture where it lies: u = x, v = 1 - z.
                 for (int k = 0; k < 4; k++) {
                     EXPECT_NEAR(q.uv[k][0], q.pos[k][0], 1e-5);
                     EXPECT_NEAR(q.uv[k][1], 1.0f - q.pos[k][2], 1e-5);
                 }
                 // Corners 0 and 2 lie opposite each other, so these two give the full extent of
                 // the piece.
                 float x0 = fminf(q.pos[0][0], q.pos[2][0]), x1 = fmaxf(q.pos[0][0], q.pos[2][0]);
                 float z0 = fminf(q.pos[0][2], q.pos[2][2]), z1 = fmaxf(q.pos[0][2], q.pos[2][2]);
                 // The boxes sit on the diagonal, so one number serves as both x and z of the
                 // tested point.
                 auto inside = [&](double c) { return x0 < c && c < x1 && z0 < c && c < z1; };
                 // 0.7 is the middle of the first box and 0.5 + 14.0 + 0.2 = 14.7 that of the
                 // last. The first must lie in a hole, the last on a piece left uncut.
                 under_first |= inside(0.7 / 16);
                 under_last |= inside((0.5 + 14.0 + 0.2) / 16);
             }
             // Ten boxes give 1 + 3 * 10 = 31 pieces. The eleventh would make 34, so its cut is
             // given up as a whole and the floor stays drawn beneath it.
             EXPECT_EQ(floor_top, 31u);
             EXPECT_FALSE(under_first);
             EXPECT_TRUE(under_last);
         }},
        {"flame", AS_ITEM, true,
         [](const model_baked_t &m) {
             ASSERT_EQ(m.has_flame_box, 1);
             // The flame box is measured after the turn: half the diagonal of an 8 wide square is
             // 5.66 / 16 = 0.354, so it starts near 0.146 and not at the unturned 0.25.
             EXPECT_LT(m.flame_min[0], 0.25f - 0.05f);
             EXPECT_GT(m.flame_max[2], 0.75f + 0.05f);
         }},
        {"flame_plain", AS_ITEM, true,
         [](const model_baked_t &m) {
             ASSERT_EQ(m.has_flame_box, 1);
             // Without a turn the box is the element itself: 4/16 = 0.25 and 8/16 = 0.5.
             EXPECT_FLOAT_EQ(m.flame_min[0], 0.25f);
             EXPECT_FLOAT_EQ(m.flame_max[1], 0.5f);
         }},
        {"faces", AS_ITEM, true,
         [](const model_baked_t &m) {
             ASSERT_EQ(m.quad_count, 3u);
             // The down face culls against west (4), so "cullface" is taken as written and not
             // derived from the face's own side.
             EXPECT_EQ(m.quads[0].tint, 3);
             EXPECT_EQ(m.quads[0].shade, 0);
             EXPECT_EQ(m.quads[0].cull, 4);
             // A tint given as a string and an unknown side name fall back to the defaults without
             // failing the bake.
             EXPECT_EQ(m.quads[1].tint, -1);
             EXPECT_EQ(m.quads[1].cull, MODEL_CULL_NONE);
             EXPECT_EQ(m.quads[0].signal_bit, 5);
             // Bit 32 does not fit the 32-bit mask, so the element gets -1 and adds nothing to
             // signal_mask.
             EXPECT_EQ(m.quads[2].signal_bit, -1);
             EXPECT_EQ(m.signal_mask, 1u << 5);
             EXPECT_EQ(m.ao_off, 1);
             EXPECT_EQ(m.quads[0].fixed, 0) << "no element turns";
         }},
        {"display", AS_ITEM, true,
         [](const model_baked_t &m) {
             // Angles stay in degrees, the translation is divided by 16 (16 becomes 1, 8 becomes
             // 0.5), the text counts as 0, and the single scale fills three slots.
             const float want[9] = {10, 20, 30, 1, 0.5f, 0, 2, 2, 2};
             for (int i = 0; i < 9; i++)
                 EXPECT_FLOAT_EQ(m.display[i], want[i]) << i;
         }},
        {"display_bad", AS_ITEM, true,
         [](const model_baked_t &m) {
             float preset[9];
             r_display_gui_default(preset);
             // Compared byte by byte: each malformed entry leaves its part of the preset
             // untouched.
             EXPECT_EQ(memcmp(m.display, preset, sizeof(preset)), 0);
         }},
        {"many", AS_ITEM, true, [](const model_baked_t &m) { EXPECT_EQ(m.quad_count, (uint32_t)MODEL_ELEMENTS_MAX); }},
        {"chain0", AS_ITEM, true, [](const model_baked_t &m) { EXPECT_EQ(m.quad_count, 6u); }},
        {"deep0", AS_ITEM, false, nullptr},
        {"empty", AS_ITEM, false, nullptr},
        {"no_faces", AS_BLOCK, false, nullptr},
        {"nowhere", AS_BLOCK, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " as kind " + std::to_string(c.kind));
        // Zeroed first, so that the checks after a failed bake see what the bake left and not old
        // stack content.
        model_baked_t m = {};
        std::string id = key(c.name);
        ASSERT_EQ(bake(c.kind, intern_get(id.c_str()), &m), c.ok);
        if (c.ok) {
            EXPECT_EQ(m.drawable, 1);
            c.check(m);
        } else {
            EXPECT_EQ(m.quads, nullptr);
            EXPECT_EQ(m.drawable, 0);
            // Even a failed bake fills in the display preset, and -42 is that preset's second
            // angle. The caller can still read display, though there are no quads.
            EXPECT_FLOAT_EQ(m.display[1], -42.0f) << "a failed bake keeps the preset";
        }
        // Runs after failed bakes as well, where quads is null.
        model_baked_free(&m);
    }
}

// (p1 - p0) x (p2 - p1) along the normal: positive when the corners run
// counter-clockwise seen from outside.
float winding(const model_quad_t &q)
{
    float a[3], b[3];
    for (int i = 0; i < 3; i++) {
        a[i] = q.pos[1][i] - q.pos[0][i];
        b[i] = q.pos[2][i] - q.pos[1][i];
    }
    // For a rectangle and a unit normal, the cross product dotted with the normal is plus or minus
    // the area: 1 for a full cell side with the right winding, -1 for a reversed one.
    float c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    return c[0] * q.normal[0] + c[1] * q.normal[1] + c[2] * q.normal[2];
}

TEST_F(ModelBake, EveryFaceRunsCounterClockwiseSeenFromOutside)
{
    // Three sources of quads: the default cube, clean boxes from a file, and an element turned by
    // its rotation. The turned one would show a rotation that moves corners and normals
    // differently.
    model_baked_t cube = {}, boxes = {}, turned = {};
    ASSERT_TRUE(model_bake(def("base:t_ice"), &cube));
    ASSERT_TRUE(model_bake_item(intern_get("base:models/t/slabs"), nullptr, &boxes));
    ASSERT_TRUE(model_bake_item(intern_get("base:models/t/rot45"), nullptr, &turned));
    for (const model_baked_t *m : {&cube, &boxes, &turned}) {
        ASSERT_GE(m->quad_count, 6u);
        for (uint32_t i = 0; i < m->quad_count; i++) {
            EXPECT_GT(winding(m->quads[i]), 0.0f) << "quad " << i;
            // The slabs are not centred in the cell, so the direction from the cell centre says
            // nothing certain about their outside.
            if (m == &boxes)
                continue;
            // Boxes centred in the cell: each normal points away from the centre.
            float out = 0;
            // The midpoint of corners 0 and 2 is the middle of the quad. Its offset from the
            // centre along the normal is 0.5 for a cube side, and 0.25 for the top of the turned
            // box, both well above 0.1.
            for (int a = 0; a < 3; a++)
                out += ((m->quads[i].pos[0][a] + m->quads[i].pos[2][a]) * 0.5f - 0.5f) * m->quads[i].normal[a];
            EXPECT_GT(out, 0.1f) << "quad " << i;
        }
    }
    model_baked_free(&cube);
    model_baked_free(&boxes);
    model_baked_free(&turned);
}

TEST_F(ModelBake, AModelOfTooManyElementsBakesTheFirstAndWarnsOnce)
{
    model_baked_t m = {};
    // An ASSERT inside the lambda leaves just the lambda, so the checks below still run after a
    // failed bake.
    std::string out = log_during([&] { ASSERT_TRUE(model_bake_item(intern_get("base:models/t/many"), nullptr, &m)); });
    EXPECT_EQ(m.quad_count, (uint32_t)MODEL_ELEMENTS_MAX);
    // The numbers are spelled out in the expected text, so a change of MODEL_ELEMENTS_MAX must be
    // carried over here.
    EXPECT_EQ(count_of(out, "Model 'base:models/t/many' has 4097 elements; only the first 4096 are baked"), 1u) << out;
    model_baked_free(&m);
    // A model within the bound must log nothing about elements, which shows that the warning
    // belongs to the large model.
    out = log_during([&] { ASSERT_TRUE(model_bake_item(intern_get("base:models/t/slabs"), nullptr, &m)); });
    EXPECT_EQ(count_of(out, "elements"), 0u) << out;
    model_baked_free(&m);
}

TEST_F(ModelBake, BlocksBakeTheirCubeOrModel)
{
    struct {
        const char *block;
        bool ok;
        uint8_t full_cube, liquid_look, see_through;
    } cases[] = {
        {"base:t_liquid_only", true, 0, 1, 0},
        {"base:t_ice", true, 1, 1, 0},
        {"base:t_glass", true, 0, 0, 1},
        {"base:t_open", true, 0, 0, 1}, // a full unrotated element, but not solid
        {"base:t_solid", true, 0, 0, 0},
        {"base:t_nomodel", false, 0, 0, 0},
        {"base:t_bare", false, 0, 0, 0},
    };
    // The flags are checked for failing blocks as well: a block with no model or texture to draw
    // must leave them at 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block);
        model_baked_t m = {};
        ASSERT_EQ(model_bake(def(c.block), &m), c.ok);
        EXPECT_EQ(m.full_cube, c.full_cube);
        EXPECT_EQ(m.liquid_look, c.liquid_look);
        EXPECT_EQ(m.see_through, c.see_through);
        EXPECT_EQ(m.drawable, c.ok ? 1 : 0);
        model_baked_free(&m);
    }
    // The default cube: six full sides with their own cull faces and the
    // texture of the solid phase.
    model_baked_t cube = {};
    // The solid phase decides the shape here, so ice gives a full cube even though it also has a
    // liquid look.
    ASSERT_TRUE(model_bake(def("base:t_ice"), &cube));
    ASSERT_EQ(cube.quad_count, 6u);
    for (uint32_t d = 0; d < 6; d++) {
        // The sides come in the same order as the cull numbers, so the quad index doubles as the
        // side.
        EXPECT_EQ(cube.quads[d].cull, d);
        EXPECT_EQ(cube.quads[d].texture, assets_texture_key_intern("base:blocks/ice"));
        EXPECT_EQ(cube.quads[d].tint, -1);
    }
    model_baked_free(&cube);
    // A null block, model id or shape model is answered with false, so callers may pass on a
    // definition that was not found.
    EXPECT_FALSE(model_bake(nullptr, &cube));
    EXPECT_FALSE(model_bake_id(def("base:t_solid"), nullptr, &cube));
    EXPECT_FALSE(model_bake_shape(nullptr, 1.0f, &cube));
}

// Who decides "#all", from strongest to weakest: the texture given for an item, the model's own
// "all", the texture of the block.
TEST_F(ModelBake, TheBlockTextureIsTheModelsAllUnlessItSaysOtherwise)
{
    // "#all" in a block model is the block's texture; an item's texture wins
    // over the model's own "all".
    model_baked_t m = {};
    ASSERT_TRUE(model_bake_id(def("base:t_solid"), intern_get("base:models/t/uses_all"), &m));
    EXPECT_EQ(m.quads[0].texture, assets_texture_key_intern("base:blocks/t"));
    model_baked_free(&m);
    ASSERT_TRUE(model_bake_id(def("base:t_solid"), intern_get("base:models/t/own_all"), &m));
    EXPECT_EQ(m.quads[0].texture, assets_texture_key_intern("base:blocks/own"));
    model_baked_free(&m);
    const char *item_tex = assets_texture_key_intern("base:items/thing");
    ASSERT_TRUE(model_bake_item(intern_get("base:models/t/own_all"), item_tex, &m));
    EXPECT_EQ(m.quads[0].texture, item_tex);
    model_baked_free(&m);
}

TEST_F(ModelBake, ScrollRateComesFromTheBlockUnlessItSaysZero)
{
    model_baked_t m = {};
    ASSERT_TRUE(model_bake(def("base:t_belt"), &m));
    // A scroll of 0 on the block does not stop the belt; the bake puts its default rate in place.
    EXPECT_FLOAT_EQ(m.scroll_rate, 0.15915494f);
    // The quad is marked because its element is named "scroll"; the block only supplies the rate.
    EXPECT_EQ(m.quads[0].scroll, 1);
    model_baked_free(&m);
    ASSERT_TRUE(model_bake(def("base:t_belt_fast"), &m));
    EXPECT_FLOAT_EQ(m.scroll_rate, 2.5f);
    model_baked_free(&m);
    ASSERT_TRUE(model_bake(def("base:t_torch"), &m));
    // A model without a scrolling element keeps the rate 0, so the default is not handed to the
    // torch.
    EXPECT_FLOAT_EQ(m.scroll_rate, 0.0f);
    model_baked_free(&m);
}

TEST_F(ModelBake, FacePlacedBlocksDrawTheirAlternates)
{
    model_baked_t torch = {}, bare = {}, bad = {}, fixed = {};
    ASSERT_TRUE(model_bake(def("base:t_torch"), &torch));
    // A separate step after model_bake: it bakes the wall and ceiling models the placement names
    // and hangs them on torch, which then owns them.
    model_bake_alternates(def("base:t_torch"), &torch);
    ASSERT_NE(torch.wall, nullptr);
    ASSERT_NE(torch.ceiling, nullptr);
    EXPECT_FLOAT_EQ(torch.ceiling->highest_y, 1.0f);
    ASSERT_TRUE(model_bake(def("base:t_torch_bare"), &bare));
    model_bake_alternates(def("base:t_torch_bare"), &bare);
    // Face placement that names no models leaves the pointer null, and r_placed_model then has to
    // turn the main model.
    EXPECT_EQ(bare.wall, nullptr);
    ASSERT_TRUE(model_bake(def("base:t_torch_bad_alt"), &bad));
    model_bake_alternates(def("base:t_torch_bad_alt"), &bad);
    EXPECT_EQ(bad.wall, nullptr) << "an alternate that does not bake is dropped";
    EXPECT_EQ(bad.ceiling, nullptr);
    ASSERT_TRUE(model_bake(def("base:t_fixed"), &fixed));

    // Orientation 5 hangs from the ceiling: with a ceiling model just the turn 1 is left to apply,
    // without one the standing model takes the whole orientation. Orientation 2 stands on the
    // floor and keeps its turn, and a block with placement "none" ignores even 13.
    struct {
        const char *block;
        model_baked_t *model;
        uint8_t orientation;
        model_baked_t *want;
        uint8_t want_turn;
    } cases[] = {
        {"base:t_torch", &torch, 5, torch.ceiling, 1},
        {"base:t_torch", &torch, 2, &torch, 2},
        {"base:t_torch_bare", &bare, 5, &bare, 5},
        {"base:t_fixed", &fixed, 13, &fixed, 0},
    };
    for (const auto &c : cases) {
        // 99 lies outside the 24 orientations, so a turn that was not written shows up.
        uint8_t turn = 99;
        EXPECT_EQ(r_placed_model(def(c.block), c.model, c.orientation, &turn), c.want)
            << c.block << " orientation " << (int)c.orientation;
        EXPECT_EQ(turn, c.want_turn) << c.block << " orientation " << (int)c.orientation;
    }
    // On every side the wall model turns its +z to where the block's up goes.
    for (uint8_t o = 8; o < 24; o++) {
        uint8_t turn = 99;
        ASSERT_EQ(r_placed_model(def("base:t_torch"), &torch, o, &turn), torch.wall) << (int)o;
        int8_t up[3], south[3];
        const int8_t plus_z[3] = {0, 0, 1};
        // The wall model is built against the -z side, so its +z points away from the wall. The
        // block's up axis points the same way, and comparing the two proves the turn for each
        // orientation.
        orient_basis(o, nullptr, up, nullptr);
        orient_apply_dir_i(turn, plus_z, south);
        EXPECT_TRUE(up[0] == south[0] && up[1] == south[1] && up[2] == south[2]) << (int)o;
    }
    model_baked_free(&torch);
    model_baked_free(&bare);
    model_baked_free(&bad);
    model_baked_free(&fixed);
}

TEST_F(ModelBake, SnapShiftMovesTheNearestPartToTheFace)
{
    // empty is left zeroed and unbaked, to stand for a model without quads.
    model_baked_t quarter = {}, below = {}, empty = {};
    ASSERT_TRUE(model_bake_item(intern_get("base:models/t/snap_quarter"), nullptr, &quarter));
    ASSERT_TRUE(model_bake_item(intern_get("base:models/t/snap_below"), nullptr, &below));
    struct {
        const model_baked_t *model;
        uint8_t turn;
        float want[3];
    } cases[] = {
        {&quarter, 0, {0, 0, -0.25f}},
        {&below, 0, {0, 0, 0.5f}},
        {&empty, 0, {0, 0, 0}},
        {nullptr, 0, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        // Starts at 9, so a shift of zero must really be written, also for an empty or null model.
        float out[3] = {9, 9, 9};
        r_model_snap_shift(c.model, c.turn, out);
        for (int i = 0; i < 3; i++)
            EXPECT_FLOAT_EQ(out[i], c.want[i]) << i;
    }
    // A turned model is shifted along its own -z, wherever the turn puts it.
    for (uint8_t turn = 0; turn < 24; turn++) {
        float out[3], want[3];
        const float local[3] = {0, 0, -0.25f};
        r_model_snap_shift(&quarter, turn, out);
        // Turning the unturned shift must give the same vector as asking for the shift of the
        // turned model, for all 24 orientations.
        orient_apply_dir(turn, local, want);
        for (int i = 0; i < 3; i++)
            EXPECT_FLOAT_EQ(out[i], want[i]) << (int)turn;
    }
    model_baked_free(&quarter);
    model_baked_free(&below);
}

TEST_F(ModelBake, DisplayMatrixTurnsAndScalesAboutTheCellCentre)
{
    float display[9], m[16];
    r_display_gui_default(display);
    r_display_matrix(display, m);
    // The matrix is stored by columns: m[12] to m[14] hold the translation, while m[3] and m[15]
    // belong to the bottom row.
    EXPECT_FLOAT_EQ(m[3], 0.0f);
    EXPECT_FLOAT_EQ(m[15], 1.0f);
    float centre[3] = {0, 0, 0};
    float size = 0.0f;
    for (int k = 0; k < 8; k++) {
        // The three low bits of k pick the corner: k = 5 is (1, 0, 1).
        float p[3] = {(float)(k & 1), (float)((k >> 1) & 1), (float)((k >> 2) & 1)};
        float q[3];
        for (int i = 0; i < 3; i++) {
            q[i] = m[i] * p[0] + m[4 + i] * p[1] + m[8 + i] * p[2] + m[12 + i];
            // The mean of the eight moved corners is where the matrix sends the cell centre.
            centre[i] += q[i] / 8;
        }
        // Corner 7 is (1, 1, 1), and the translation column is where (0, 0, 0) goes, so this is
        // the length of the moved space diagonal.
        if (k == 7) {
            float q0[3] = {m[12], m[13], m[14]};
            size = sqrtf((q[0] - q0[0]) * (q[0] - q0[0]) + (q[1] - q0[1]) * (q[1] - q0[1]) +
                         (q[2] - q0[2]) * (q[2] - q0[2]));
        }
    }
    EXPECT_NEAR(centre[0], 0.5f, 1e-6);
    // Turning and scaling about the centre would leave it at 0.5, so the extra 0.09375 in y can
    // come from the translation alone.
    EXPECT_NEAR(centre[1], 0.59375f, 1e-6);
    EXPECT_NEAR(centre[2], 0.5f, 1e-6);
    EXPECT_NEAR(size, 0.9f * sqrtf(3.0f), 1e-5) << "the diagonal keeps its length times the scale";
    // Rz * Rx * Ry, checked on an axis where the order matters.
    const float turned[9] = {90, 90, 0, 0, 0, 0, 1, 1, 1};
    // With the other order of the two turns, Rx(90) would leave +x alone and Ry(90) would send it
    // to -z, so the column would end as (0, 0, -1) in place of (0, 1, 0).
    r_display_matrix(turned, m);
    // Column 0 is where +x goes: Ry(90) sends it to -z, Rx(90) sends -z to +y.
    EXPECT_NEAR(m[0], 0.0f, 1e-6);
    EXPECT_NEAR(m[1], 1.0f, 1e-6);
    EXPECT_NEAR(m[2], 0.0f, 1e-6);
}

TEST_F(ModelBake, FreeingAModelFreesNestedAlternates)
{
    model_baked_t top = {};
    ASSERT_TRUE(model_bake(def("base:t_torch"), &top));
    model_bake_alternates(def("base:t_torch"), &top);
    ASSERT_NE(top.wall, nullptr);
    // An alternate with alternates of its own.
    model_bake_alternates(def("base:t_torch"), top.wall);
    // The nested pair gives the free a second level to follow, so releasing just the direct
    // alternates would leave memory behind.
    ASSERT_NE(top.wall->wall, nullptr);
    ASSERT_NE(top.wall->ceiling, nullptr);
    model_baked_free(&top); // the leak checker sees anything left
    static const model_baked_t zero = {};
    // Freeing clears the whole struct, which is why the tests can bake into the same variable
    // again.
    EXPECT_EQ(memcmp(&top, &zero, sizeof(zero)), 0);
    // A null model is accepted and does nothing.
    model_baked_free(nullptr);
}

} // namespace
