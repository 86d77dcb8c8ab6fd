// Screens: see screen.h.
#include "ui/screen.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/graphics/graphics.h"
#include "client/graphics/graphics_texture.h"
#include "engine/assets.h"
#include "engine/config.h"
#include "engine/files.h"
#include "engine/ids.h"
#include "engine/locale.h"
#include "engine/logger.h"
#include "engine/plugins.h"
#include "engine/platform.h"
#include "ui/ui_draw.h"
#include "ui/ui_imgui.h"
#include "ui/widget.h"

// Keeps a small stack of screen ids and draws the top one's backdrop, changing it through a fade
// to black and back. ui_screen_replace only records a target and a start time; ui_screen_render
// advances the fade by the clock, swaps the top of the stack at full black and lays the black over
// the picture. Textures are created on first use and freed when the screen owning them is popped
// or swapped out, or when they are dropped together. The state is plain statics without a lock, so
// the calls belong on one thread.
#define _UI_SCREEN_TAG "UI"
#define _UI_SCREEN_FORM_WIDTH 460.0f

static int32_t g_screen_stack[UI_SCREEN_STACK_MAX];
static uint64_t g_screen_stack_size = 0;

// swapped separates the two halves: until it is set the old screen is fading out, afterwards the
// target is on the stack and fading in.
static struct {
    bool active;
    bool swapped;
    int32_t target;
    uint64_t start;
} g_transition;

static graphics_texture_t *g_loading_texture = nullptr;
// The tried flags are set before an attempt, so a missing picture costs one lookup and not one a
// frame. Loading has two because its picture can come from the asset store or from disk.
static bool g_loading_asset_tried = false, g_loading_disk_tried = false;
static graphics_texture_t *g_menu_texture = nullptr;
static bool g_menu_asset_tried = false;
static char g_welcome_name[64];
static bool g_welcome_prefilled = false;
static float s_screen_fade_last = 0.0f;
static float s_screen_continue_rect[4];
static uint64_t (*s_screen_clock)(void) = time_monotonic_ms_get;
static void (*s_screen_uuid)(uuid_t *) = uuid_v4_generate;

static const char *const k_welcome_prefixes[30] = {
    "Neon", "Chrome", "Cyber", "Ghost", "Zero", "Neo", "Volt", "Razor", "Synth", "Glitch",
    "Hex", "Byte", "Null", "Pulse", "Vapor", "Static", "Rogue", "Nova", "Cipher", "Krypt",
    "Blade", "Wire", "Flux", "Echo", "Drift", "Onyx", "Vex", "Rift", "Jolt", "Chrom"};
static const char *const k_welcome_suffixes[30] = {
    "Runner", "Jack", "Ronin", "Wraith", "Tracer", "Samurai", "Punk", "Daemon", "Shade", "Vandal",
    "Nomad", "Specter", "Breaker", "Slinger", "Fixer", "Hacker", "Spark", "Rigger", "Prowler", "Merc",
    "Viper", "Falcon", "Cobra", "Circuit", "Matrix", "Byte", "Vector", "Volt", "Blade", "Zero"};

static const char *const k_screen_names[4] = {"loading", "welcome", "menu", "main"};

const char *ui_screen_name(int32_t screen)
{
    return screen >= 0 && screen < 4 ? k_screen_names[screen] : nullptr;
}

void ui_screen_clock_set(uint64_t (*now_ms)(void))
{
    s_screen_clock = now_ms ? now_ms : time_monotonic_ms_get;
}

void ui_screen_uuid_source_set(void (*generate)(uuid_t *out))
{
    s_screen_uuid = generate ? generate : uuid_v4_generate;
}

uint64_t ui_screen_depth(void)
{
    return g_screen_stack_size;
}

bool ui_screen_transition_active(void)
{
    return g_transition.active;
}

float ui_screen_fade_last(void)
{
    return s_screen_fade_last;
}

void ui_screen_welcome_continue_rect(float out[4])
{
    memcpy(out, s_screen_continue_rect, sizeof s_screen_continue_rect);
}

const char *ui_screen_welcome_name(void)
{
    return g_welcome_name;
}

static void _ui_screen_texture_free(graphics_texture_t **texture)
{
    if (!*texture)
        return;
    graphics_t *graphics = graphics_get();
    if (graphics)
        graphics_texture_destroy(graphics_vk_get(graphics), *texture);
    *texture = nullptr;
}

// What a screen holds goes when it leaves the top of the stack.
static void _ui_screen_release(int32_t screen)
{
    switch (screen) {
    // The welcome screen draws with the menu's texture, and its own case leaves that in place for
    // the menu that follows.
    case UI_SCREEN_WELCOME: g_welcome_prefilled = false; break;
    case UI_SCREEN_MENU:
        _ui_screen_texture_free(&g_menu_texture);
        g_menu_asset_tried = false;
        break;
    case UI_SCREEN_LOADING:
        _ui_screen_texture_free(&g_loading_texture);
        g_loading_asset_tried = false;
        g_loading_disk_tried = false;
        break;
    default: break;
    }
}

// Nothing is released for the screen below. A running transition goes on and overwrites whatever
// is on top at its swap.
void ui_screen_push(int32_t screen)
{
    if (g_screen_stack_size >= UI_SCREEN_STACK_MAX) {
        logger_log(LOG_WARN, _UI_SCREEN_TAG, "Screen stack full; ignoring push");
        return;
    }
    g_screen_stack[g_screen_stack_size++] = screen;
}

void ui_screen_pop(void)
{
    if (!g_screen_stack_size)
        return;
    _ui_screen_release(g_screen_stack[--g_screen_stack_size]);
}

// Asking again for the running target, or for the top with no transition, changes nothing, so
// callers may repeat a request. Another target starts the fade from zero: with the menu on top and
// 100 ms into a fade to loading, a request for main drops the darkness from 0.4 to 0, while one
// for the menu cancels the fade.
void ui_screen_replace(int32_t screen)
{
    const bool has_top = g_screen_stack_size > 0;
    const int32_t top = has_top ? g_screen_stack[g_screen_stack_size - 1] : -1;
    if (g_transition.active) {
        if (g_transition.target == screen)
            return;
        if (!g_transition.swapped && has_top && top == screen) {
            g_transition.active = false; // taken back while the old screen still fades out
            return;
        }
    } else if ((has_top && top == screen) || (!has_top && screen == UI_SCREEN_LOADING)) {
        return;
    }
    g_transition.target = screen;
    g_transition.active = true;
    g_transition.swapped = false;
    g_transition.start = s_screen_clock();
}

int32_t ui_screen_current(void)
{
    // The target counts at once, though the stack keeps the old top until ui_screen_render swaps
    // it.
    if (g_transition.active)
        return g_transition.target;
    return g_screen_stack_size ? g_screen_stack[g_screen_stack_size - 1] : UI_SCREEN_LOADING;
}

// Clearing the flags lets the next draw try again. After the assets have loaded, this is how the
// picture from the store takes the place of the splash read from disk.
void ui_screen_textures_drop(void)
{
    _ui_screen_texture_free(&g_loading_texture);
    _ui_screen_texture_free(&g_menu_texture);
    g_loading_asset_tried = g_loading_disk_tried = g_menu_asset_tried = false;
}

void ui_screen_reset(void)
{
    ui_screen_textures_drop();
    g_screen_stack_size = 0;
    g_transition = {};
    g_welcome_prefilled = false;
    s_screen_fade_last = 0.0f;
}

static graphics_texture_t *_ui_screen_asset_texture_acquire(const char *key, graphics_texture_t **slot, bool *tried)
{
    if (*slot)
        return *slot;
    // Frames before the assets are in don't use up the one attempt. After it, a failure gives null
    // until the flag is cleared.
    if (!ui_assets_loaded() || *tried)
        return nullptr;
    *tried = true;
    uint64_t size = 0;
    const uint8_t *bytes = assets_binary_get(key, ASSETS_TYPE_TEXTURE, &size);
    graphics_t *graphics = graphics_get();
    if (bytes && size && graphics)
        *slot = graphics_texture_create_from_memory(graphics_vk_get(graphics), bytes, (size_t)size);
    if (!*slot)
        logger_log(LOG_DEBUG, _UI_SCREEN_TAG, "No background texture '%s'; using a flat color", key);
    return *slot;
}

static void _ui_screen_background_draw(const graphics_texture_t *texture)
{
    const ImGuiViewport *vp = ImGui::GetMainViewport();
    ImDrawList *list = ImGui::GetBackgroundDrawList();
    const ImVec2 a = vp->Pos, b(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
    if (texture && texture->texture_id)
        list->AddImage((ImTextureID)texture->texture_id, a, b, ImVec2(0, 0), ImVec2(1, 1));
    else
        list->AddRectFilled(a, b, IM_COL32(0, 0, 0, 255));
}

// Once the assets are in, the store is tried first; the disk file is then the fallback on a later
// frame, if it has not been tried since the flags were cleared.
static void _ui_screen_loading_draw(void)
{
    graphics_texture_t *texture = g_loading_texture;
    if (!texture && ui_assets_loaded() && !g_loading_asset_tried) {
        texture = _ui_screen_asset_texture_acquire(UI_SCREEN_SPLASH_ASSET, &g_loading_texture, &g_loading_asset_tried);
    } else if (!texture && !g_loading_disk_tried) {
        // Before the asset store is ready the splash comes straight from disk.
        g_loading_disk_tried = true;
        graphics_t *graphics = graphics_get();
        char path[FILE_PATH_MAX];
        int length = snprintf(path, sizeof path, "%s/%s", plugins_dir_get(), UI_SCREEN_SPLASH_FILE);
        // A length at or above the buffer size means the path was cut and would name another file.
        if (graphics && length > 0 && (size_t)length < sizeof path)
            g_loading_texture = graphics_texture_create_from_file(graphics_vk_get(graphics), path);
        texture = g_loading_texture;
    }
    _ui_screen_background_draw(texture);

    const ImGuiViewport *vp = ImGui::GetMainViewport();
    const float x0 = vp->Pos.x, y0 = vp->Pos.y, w = vp->Size.x, h = vp->Size.y;
    // Fractions of the window keep the bar at the same spot of the stretched splash. At 1000 by
    // 1000 from the origin it runs from x 335 to 665 and y 852 to 894, with a rounding of 21.
    const float bx = x0 + 0.335f * w, by0 = y0 + 0.852f * h, by1 = y0 + 0.894f * h;
    const float full = 0.33f * w, rounding = (by1 - by0) * 0.5f;
    const ImU32 bar = IM_COL32(90, 210, 255, 235);
    ImDrawList *fg = ImGui::GetForegroundDrawList();
    float progress = 0.0f;
    const char *text = ui_loading_text_get(&progress);
    // A negative progress means an unknown amount and selects the sliding block.
    if (progress >= 0.0f) {
        const float filled = std::fmin(progress, 1.0f) * full;
        if (filled > rounding)
            fg->AddRectFilled(ImVec2(bx, by0), ImVec2(bx + filled, by1), bar, rounding);
    } else {
        const float block = 0.3f * full;
        // f runs from 0 to 1 in about 1.67 seconds and is folded into a way there and back: 0.25
        // gives 0.5, 0.5 gives 1 and 0.75 gives 0.5 again. The travel is the full width less the
        // block, which keeps it inside the bar. The time stays a double until its whole part is
        // gone, so precision holds in long sessions.
        const double t = 0.6 * ImGui::GetTime();
        const float f = (float)(t - std::floor(t));
        const float left = bx + (full - block) * (f < 0.5f ? 2.0f * f : 2.0f * (1.0f - f));
        fg->AddRectFilled(ImVec2(left, by0), ImVec2(left + block, by1), bar, rounding);
    }
    if (text && text[0]) {
        const ImVec2 size = ImGui::CalcTextSize(text);
        fg->AddText(ImVec2(x0 + (w - size.x) * 0.5f, by1 + size.y + 24.0f), IM_COL32(220, 220, 220, 255), text);
    }
}

// Each byte is reduced to its range: 31, 2 and 107 give Chrome, Ronin and 07, so ChromeRonin_07.
static void _ui_screen_welcome_suggest(void)
{
    uuid_t id{};
    s_screen_uuid(&id);
    snprintf(g_welcome_name, sizeof g_welcome_name, "%s%s_%02u", k_welcome_prefixes[id.bytes[0] % 30],
             k_welcome_suffixes[id.bytes[1] % 30], (unsigned)(id.bytes[2] % 100));
}

// An empty name is blank too. The cast is needed because isspace is undefined for negative values,
// which bytes of UTF-8 text can be where char is signed.
static bool _ui_screen_name_blank(const char *name)
{
    for (; *name; name++)
        if (!isspace((unsigned char)*name))
            return false;
    return true;
}

static void _ui_screen_language_combo(void)
{
    char code[16];
    locale_code_get(code);
    locale_language_t *languages = nullptr;
    const size_t count = locale_languages_list(&languages);
    // The code stands in when the language is missing from the list or has no name. preview may
    // point into the list, so that is freed last.
    const char *preview = code;
    for (size_t i = 0; i < count; i++)
        if (!strcmp(languages[i].code, code) && languages[i].name[0])
            preview = languages[i].name;
    ui_form_label(locale_get("base:welcome.language"), _UI_SCREEN_FORM_WIDTH);
    if (ImGui::BeginCombo("##welcome_lang", preview)) {
        for (size_t i = 0; i < count; i++) {
            char item[96];
            snprintf(item, sizeof item, "%s (%s)", languages[i].name[0] ? languages[i].name : languages[i].code,
                     languages[i].code);
            if (ImGui::Selectable(item, !strcmp(languages[i].code, code)))
                locale_set(languages[i].code);
        }
        ImGui::EndCombo();
    }
    mem_free(languages);
}

static void _ui_screen_welcome_form(void)
{
    // Once a visit: a suggestion each frame would overwrite what the player types.
    if (!g_welcome_prefilled) {
        _ui_screen_welcome_suggest();
        g_welcome_prefilled = true;
    }
    const ImGuiViewport *vp = ImGui::GetMainViewport();
    const float w = vp->Size.x, h = vp->Size.y;
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    // The window covers the viewport, so NoBringToFrontOnFocus is needed to keep a click on it
    // from raising it over other windows.
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin("##screen_welcome", nullptr, flags)) {
        const char *title = locale_get("base:welcome.title");
        ImFont *font = ImGui::GetFont();
        // Measured with the same factor as the font scale below, or the title would be off centre.
        const float title_size = ImGui::GetFontSize() * 2.5f;
        const ImVec2 extent = font->CalcTextSizeA(title_size, FLT_MAX, 0.0f, title);
        ImGui::SetCursorPos(ImVec2((w - extent.x) * 0.5f, h * 0.15f));
        ImGui::SetWindowFontScale(2.5f);
        ImGui::TextUnformatted(title);
        ImGui::SetWindowFontScale(1.0f);

        ImGui::SetCursorPos(ImVec2((w - _UI_SCREEN_FORM_WIDTH) * 0.5f, h * 0.33f));
        ImGui::BeginGroup();
        if (ui_assets_loaded())
            _ui_screen_language_combo();
        ImGui::Dummy(ImVec2(0.0f, 10.0f));
        ui_form_label(locale_get("base:welcome.name"), _UI_SCREEN_FORM_WIDTH);
        ImGui::InputText("##welcome_name", g_welcome_name, sizeof g_welcome_name);
        ui_button_padding_push();
        if (ImGui::Button(locale_get("base:welcome.reroll")))
            _ui_screen_welcome_suggest();
        ImGui::Dummy(ImVec2(0.0f, 14.0f));
        // Tested after the input and the reroll, so the button follows this frame's edit.
        const bool blank = _ui_screen_name_blank(g_welcome_name);
        ImGui::BeginDisabled(blank);
        const bool pressed = ImGui::Button(locale_get("base:welcome.continue"), ImVec2(_UI_SCREEN_FORM_WIDTH, 42.0f));
        // Item queries refer to the last item, so this has to follow the button directly.
        s_screen_continue_rect[0] = ImGui::GetItemRectMin().x, s_screen_continue_rect[1] = ImGui::GetItemRectMin().y;
        s_screen_continue_rect[2] = ImGui::GetItemRectMax().x, s_screen_continue_rect[3] = ImGui::GetItemRectMax().y;
        ImGui::EndDisabled();
        ui_button_padding_pop();
        ImGui::EndGroup();
        if (pressed && !blank) {
            if (!config_string_set("player.name", g_welcome_name))
                logger_log(LOG_WARN, _UI_SCREEN_TAG, "Could not store the player name");
            ui_screen_replace(UI_SCREEN_MENU);
        }
    }
    ImGui::End();
}

// A screen without a case, such as main, gets no backdrop and leaves what lies beneath visible.
static void _ui_screen_draw(int32_t screen)
{
    switch (screen) {
    case UI_SCREEN_LOADING: _ui_screen_loading_draw(); break;
    case UI_SCREEN_WELCOME:
        _ui_screen_background_draw(
            _ui_screen_asset_texture_acquire(UI_SCREEN_MENU_ASSET, &g_menu_texture, &g_menu_asset_tried));
        _ui_screen_welcome_form();
        break;
    case UI_SCREEN_MENU:
        _ui_screen_background_draw(
            _ui_screen_asset_texture_acquire(UI_SCREEN_MENU_ASSET, &g_menu_texture, &g_menu_asset_tried));
        break;
    default: break;
    }
}

// The clock alone drives the fade. With halves of 250 ms, 125 ms gives 0.5, 250 gives 1 and 375
// gives 0.5 again. The first call at or past the half does the swap however late it comes, and
// from 500 ms on it also ends the transition in the same call.
void ui_screen_render(void)
{
    float fade = 0.0f;
    if (g_transition.active) {
        const uint64_t t = s_screen_clock() - g_transition.start;
        if (!g_transition.swapped && t < UI_SCREEN_FADE_MS) {
            fade = (float)t / (float)UI_SCREEN_FADE_MS;
        } else {
            if (!g_transition.swapped) {
                if (g_screen_stack_size) {
                    // Released before _ui_screen_draw runs, so the backdrop of this frame isn't
                    // built from a texture freed here.
                    _ui_screen_release(g_screen_stack[g_screen_stack_size - 1]);
                    g_screen_stack[g_screen_stack_size - 1] = g_transition.target;
                } else {
                    g_screen_stack[g_screen_stack_size++] = g_transition.target;
                }
                g_transition.swapped = true;
            }
            if (t > 2 * UI_SCREEN_FADE_MS - 1)
                g_transition.active = false;
            else
                fade = std::fmax(0.0f, 1.0f - (float)(t - UI_SCREEN_FADE_MS) / (float)UI_SCREEN_FADE_MS);
        }
    }
    s_screen_fade_last = fade;
    if (g_screen_stack_size)
        _ui_screen_draw(g_screen_stack[g_screen_stack_size - 1]);
    // The foreground list puts the black over the windows as well as the backdrop.
    if (fade > 0.0f) {
        const ImGuiViewport *vp = ImGui::GetMainViewport();
        ImGui::GetForegroundDrawList()->AddRectFilled(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y),
                                                      IM_COL32(0, 0, 0, (int)(fade * 255.0f)));
    }
}
