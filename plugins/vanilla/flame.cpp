// The "flame" widget kind: parse keeps the element's own size, render reads
// the bound model value and draws embers or tongues through the drawing table.
#include "plugins/vanilla/flame.h"

#include <cmath>

#include "engine/plugin_context.h"
#include "ui/ui_plugin.h"

namespace {

// The size an element asks for, where 0 stands for not given. Render replaces a side that is not
// positive with its default, 64 wide or 80 high.
struct flame_state_t {
    float width;
    float height;
};
static_assert(sizeof(flame_state_t) == 8, "flame element state");

// Offset, width and height are fractions of the drawn size, so one table serves every size. The
// phase, in radians, keeps the tongues from moving in step.
struct flame_tongue_t {
    float x_offset, width_factor, height_factor, phase;
    uint32_t r, g, b, a;
};

// Back to front: the dark outer tongues first, the pale core last.
const flame_tongue_t g_flame_tongues[5] = {
    {-0.18f, 0.42f, 0.78f, 0.0f, 200, 40, 10, 210},  {0.16f, 0.40f, 0.70f, 1.9f, 220, 70, 15, 210},
    {0.0f, 0.46f, 0.92f, 0.8f, 240, 120, 20, 230},   {-0.06f, 0.30f, 0.62f, 2.6f, 250, 190, 40, 235},
    {0.04f, 0.16f, 0.40f, 4.1f, 255, 240, 180, 240},
};

const uint32_t FLAME_BACKGROUND = 0x120E0CC8u;
// Red sits in the top byte and alpha in the lowest, left zero here because flame_draw ORs in a
// value that changes with time.
const uint32_t FLAME_EMBER = 0x78280A00u;

float _flame_member(const json_value_t *element, const char *name)
{
    auto it = element->FindMember(name);
    if (it == element->MemberEnd() || !it->value.IsNumber())
        return 0.0f;
    return (float)it->value.GetDouble();
}

bool _flame_parse(plugin_context_t *ctx, const json_value_t *element, void **state)
{
    // Zeroed, so a null or non-object element still parses and leaves both sides unset.
    flame_state_t *flame = static_cast<flame_state_t *>(ctx->calloc(1, sizeof(flame_state_t)));
    if (!flame)
        return false;
    if (element && element->IsObject()) {
        flame->width = _flame_member(element, "width");
        flame->height = _flame_member(element, "height");
    }
    *state = flame;
    return true;
}

void _flame_render(plugin_context_t *ctx, void *state, const ui_plugin_widget_args_t *args, uint64_t window)
{
    const client_api_t *api = ctx ? ctx->client_api : nullptr;
    if (!api || !args)
        return;
    const flame_state_t *flame = static_cast<const flame_state_t *>(state);
    // Each side is resolved on its own: args first, then the element, then the default. With args
    // 100 by 0 and an element height of 50, the flame is 100 by 50.
    float width = args->width > 0 ? args->width : (flame && flame->width > 0 ? flame->width : 64.0f);
    float height = args->height > 0 ? args->height : (flame && flame->height > 0 ? flame->height : 80.0f);
    bool lit = false;
    // A failed read shows embers; resetting lit discards whatever the call may have written.
    if (args->bind && args->bind[0] && !api->ui->model_bool(window, args->bind, &lit))
        lit = false;
    flame_draw(api->ui->draw, width, height, lit, (float)api->ui->time());
}

void _flame_free(plugin_context_t *ctx, void *state)
{
    ctx->free(state);
}

const ui_plugin_widget_t g_flame = {"flame", _flame_parse, _flame_render, _flame_free};

} // namespace

void flame_draw(const ui_draw_table_t *draw, float width, float height, bool lit, float t)
{
    float x0 = 0, y0 = 0;
    draw->reserve(width, height, &x0, &y0);
    draw->draw_rect(x0, y0, x0 + width, y0 + height, FLAME_BACKGROUND, 4.0f, 0.0f);
    const float cx = x0 + 0.5f * width;
    const float base = y0 + height - 0.12f * height;
    if (!lit) {
        for (int i = 0; i < 5; i++) {
            float s = sinf(1.7f * (float)i + 1.3f * t);
            // The sine maps to 0..80, so alpha runs from 90 to 170 and stays inside the low byte
            // that FLAME_EMBER leaves free.
            uint32_t alpha = (uint32_t)((0.5f * s + 0.5f) * 80.0f) + 90u;
            draw->draw_circle(cx + (float)(i - 2) * 0.16f * width, base - 2.0f, 0.045f * width, FLAME_EMBER | alpha,
                              0.0f);
        }
        return;
    }
    for (const flame_tongue_t &tongue : g_flame_tongues) {
        float s1 = sinf(7.0f * t + tongue.phase);
        float s2 = sinf(0.5f * tongue.phase + 3.1f * t);
        float s3 = sinf(2.3f * t + tongue.phase);
        float tx = cx + tongue.x_offset * width;
        float half = 0.5f * tongue.width_factor * width;
        float cy = base - 0.25f * tongue.width_factor * width;
        // The product of the sines lies in -1..1, so a tongue reaches 70 to 100 percent of its
        // height: factor 0.40 at height 80 gives 22.4 to 32.
        float reach = tongue.height_factor * height * (0.85f + 0.15f * s1 * s2);
        float sway = 0.06f * s3 * width;
        uint32_t colour = tongue.r << 24 | tongue.g << 16 | tongue.b << 8 | tongue.a;
        draw->draw_circle(tx, cy, half, colour, 0.0f);
        // The triangle stands on the circle's diameter, which gives a rounded foot. Only the tip
        // sways, and y grows downwards, so subtracting reach lifts it.
        draw->draw_triangle(tx - half, cy, tx + half, cy, tx + sway, base - reach, colour);
    }
}

bool flame_widget_register(plugin_context_t *ctx)
{
    const client_api_t *api = ctx ? ctx->client_api : nullptr;
    return api && api->ui->widget_register(ctx, &g_flame);
}

bool flame_widget_unregister(plugin_context_t *ctx)
{
    const client_api_t *api = ctx ? ctx->client_api : nullptr;
    return api && api->ui->widget_unregister(ctx, g_flame.name);
}
