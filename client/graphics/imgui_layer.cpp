// Interface layer: see imgui_layer.h.
#include "client/graphics/imgui_layer.h"

#include <SDL2/SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_sdl.h>

#include <cstring>

#include "client/graphics/imgui_vk.h"
#include "client/graphics/vk_context.h"
#include "engine/logger.h"

// Sets up Dear ImGui for the client and carries a frame from SDL events to recorded Vulkan
// commands. Init brings up the context, then the SDL2 backend, then imgui_vk; shutdown releases
// them in reverse. The event and want queries answer false while no context exists, but the frame
// and font calls need a successful init. A frame opened by imgui_layer_frame_begin is closed by
// either the render or the discard call. Font loads change the shared atlas and mark it stale, and
// the next frame begin uploads it.
#define _GRAPHICS_IMGUI_LAYER_TAG "Graphics"

static SDL_Window *g_imgui_window = nullptr;
static VkFormat g_imgui_color_format = VK_FORMAT_UNDEFINED;
// The role fonts belong to the ImGui atlas, so these pointers are valid only until the atlas is
// cleared or the context destroyed. NULL means the role has no font.
static ImFont *g_font_bold = nullptr;
static ImFont *g_font_mono = nullptr;
static ImFont *g_font_mono_bold = nullptr;

// Latin-1 and General Punctuation (dashes, quotes, ellipsis).
static const ImWchar _GLYPH_RANGES[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0};

// Needs a current context, since both the style and the IO block live in it. The dark preset goes
// first so that a colour not listed below keeps a sensible value.
static void _style_set(void)
{
    ImGui::StyleColorsDark();
    ImGuiStyle &s = ImGui::GetStyle();
    // Scales text at draw time on top of the loaded pixel size: a font loaded at 16 pixels is
    // drawn at 20.
    ImGui::GetIO().FontGlobalScale = 1.25f;
    s.WindowPadding = ImVec2(12, 12);
    s.WindowRounding = 3;
    s.WindowBorderSize = 2;
    s.WindowTitleAlign = ImVec2(0.5f, 0.5f);
    s.ChildRounding = 2;
    s.ChildBorderSize = 1;
    s.PopupRounding = 2;
    s.PopupBorderSize = 1;
    s.FramePadding = ImVec2(8, 6);
    s.FrameRounding = 2;
    s.FrameBorderSize = 1;
    s.ItemSpacing = ImVec2(10, 8);
    s.ItemInnerSpacing = ImVec2(8, 6);
    s.CellPadding = ImVec2(6, 6);
    s.ScrollbarSize = 16;
    s.ScrollbarRounding = 2;
    s.GrabMinSize = 12;
    s.GrabRounding = 2;
    s.TabRounding = 2;
    s.TabBorderSize = 1;
    // Two accents carry the theme: copper for borders and resting grips, cyan for active or
    // checked parts. Entries that need another opacity repeat the same RGB with their own alpha,
    // so a change of accent has to be made there too.
    const ImVec4 copper(0.55f, 0.35f, 0.2f, 0.85f), cyan(0.0f, 0.75f, 1.0f, 1.0f);
    ImVec4 *c = s.Colors;
    c[ImGuiCol_Text] = ImVec4(0.92f, 0.93f, 0.95f, 1.0f);
    c[ImGuiCol_TextDisabled] = ImVec4(0.5f, 0.52f, 0.55f, 1.0f);
    c[ImGuiCol_WindowBg] = ImVec4(0.12f, 0.14f, 0.16f, 0.95f);
    c[ImGuiCol_ChildBg] = ImVec4(0.09f, 0.10f, 0.12f, 1.0f);
    c[ImGuiCol_PopupBg] = ImVec4(0.14f, 0.16f, 0.18f, 0.98f);
    c[ImGuiCol_Border] = copper;
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_FrameBg] = ImVec4(0.18f, 0.2f, 0.23f, 1.0f);
    c[ImGuiCol_FrameBgHovered] = ImVec4(0.24f, 0.27f, 0.31f, 1.0f);
    c[ImGuiCol_FrameBgActive] = ImVec4(0.3f, 0.34f, 0.38f, 1.0f);
    c[ImGuiCol_TitleBg] = ImVec4(0.14f, 0.16f, 0.18f, 1.0f);
    c[ImGuiCol_TitleBgActive] = ImVec4(0.28f, 0.22f, 0.18f, 1.0f);
    c[ImGuiCol_TitleBgCollapsed] = ImVec4(0.1f, 0.12f, 0.14f, 0.7f);
    c[ImGuiCol_MenuBarBg] = ImVec4(0.14f, 0.16f, 0.18f, 1.0f);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0.09f, 0.10f, 0.12f, 0.6f);
    c[ImGuiCol_ScrollbarGrab] = ImVec4(0.3f, 0.33f, 0.37f, 1.0f);
    c[ImGuiCol_ScrollbarGrabHovered] = ImVec4(0.55f, 0.35f, 0.2f, 1.0f);
    c[ImGuiCol_ScrollbarGrabActive] = cyan;
    c[ImGuiCol_CheckMark] = cyan;
    c[ImGuiCol_SliderGrab] = ImVec4(0.55f, 0.35f, 0.2f, 1.0f);
    c[ImGuiCol_SliderGrabActive] = cyan;
    c[ImGuiCol_Button] = ImVec4(0.2f, 0.23f, 0.26f, 1.0f);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.4f, 0.28f, 0.18f, 1.0f);
    c[ImGuiCol_ButtonActive] = ImVec4(0.0f, 0.75f, 1.0f, 0.6f);
    c[ImGuiCol_Header] = ImVec4(0.28f, 0.22f, 0.18f, 1.0f);
    c[ImGuiCol_HeaderHovered] = ImVec4(0.4f, 0.28f, 0.18f, 1.0f);
    c[ImGuiCol_HeaderActive] = ImVec4(0.0f, 0.75f, 1.0f, 0.6f);
    c[ImGuiCol_Separator] = ImVec4(0.55f, 0.35f, 0.2f, 0.5f);
    c[ImGuiCol_SeparatorHovered] = ImVec4(0.55f, 0.35f, 0.2f, 0.85f);
    c[ImGuiCol_SeparatorActive] = cyan;
    c[ImGuiCol_ResizeGrip] = ImVec4(0.55f, 0.35f, 0.2f, 0.3f);
    c[ImGuiCol_ResizeGripHovered] = ImVec4(0.55f, 0.35f, 0.2f, 0.7f);
    c[ImGuiCol_ResizeGripActive] = cyan;
    c[ImGuiCol_Tab] = ImVec4(0.16f, 0.18f, 0.21f, 1.0f);
    c[ImGuiCol_TabHovered] = ImVec4(0.4f, 0.28f, 0.18f, 1.0f);
    c[ImGuiCol_TabActive] = ImVec4(0.28f, 0.22f, 0.18f, 1.0f);
    c[ImGuiCol_TabUnfocused] = ImVec4(0.14f, 0.16f, 0.18f, 1.0f);
    c[ImGuiCol_TabUnfocusedActive] = ImVec4(0.22f, 0.19f, 0.17f, 1.0f);
    c[ImGuiCol_PlotLines] = ImVec4(0.0f, 0.75f, 1.0f, 0.8f);
    c[ImGuiCol_PlotLinesHovered] = cyan;
    c[ImGuiCol_PlotHistogram] = ImVec4(0.55f, 0.35f, 0.2f, 1.0f);
    c[ImGuiCol_PlotHistogramHovered] = ImVec4(0.7f, 0.45f, 0.26f, 1.0f);
    c[ImGuiCol_TableHeaderBg] = ImVec4(0.18f, 0.2f, 0.23f, 1.0f);
    c[ImGuiCol_TableBorderStrong] = ImVec4(0.55f, 0.35f, 0.2f, 0.6f);
    c[ImGuiCol_TableBorderLight] = ImVec4(0.3f, 0.33f, 0.37f, 0.6f);
    c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
    // White at 3 percent opacity lightens alternate rows a little over whatever background lies
    // below, while the plain rows stay fully transparent.
    c[ImGuiCol_TableRowBgAlt] = ImVec4(1, 1, 1, 0.03f);
    c[ImGuiCol_TextSelectedBg] = ImVec4(0.0f, 0.75f, 1.0f, 0.35f);
    c[ImGuiCol_DragDropTarget] = cyan;
    c[ImGuiCol_NavHighlight] = cyan;
    c[ImGuiCol_NavWindowingHighlight] = ImVec4(1, 1, 1, 0.7f);
    c[ImGuiCol_NavWindowingDimBg] = ImVec4(0.2f, 0.2f, 0.2f, 0.2f);
    c[ImGuiCol_ModalWindowDimBg] = ImVec4(0.05f, 0.06f, 0.07f, 0.6f);
}

bool imgui_layer_init(SDL_Window *window, vk_context_t *vk)
{
    // Compares the ImGui headers this was compiled with against the linked library, including
    // struct sizes, before a context is created.
    if (!IMGUI_CHECKVERSION())
        return false;
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // Window placement belongs to the user interface, not to a file in the working folder.
    io.IniFilename = nullptr;
    if (!ImGui_ImplSDL2_InitForVulkan(window)) {
        logger_log(LOG_ERROR, _GRAPHICS_IMGUI_LAYER_TAG, "Failed to initialize the imgui SDL2 backend");
        ImGui::DestroyContext();
        return false;
    }
    g_imgui_window = window;
    g_imgui_color_format = vk->color_format;
    // Pipelines for dynamic rendering name their attachment formats, so the colour and depth
    // formats given here must match the pass the interface is drawn in. The pool size caps how
    // many texture descriptor sets can exist at once.
    if (!imgui_vk_init(vk, vk->color_format, VK_FORMAT_D32_SFLOAT, IMGUI_LAYER_POOL_SIZE)) {
        logger_log(LOG_ERROR, _GRAPHICS_IMGUI_LAYER_TAG, "Failed to initialize the imgui Vulkan backend");
        // imgui_vk_init has already released its own objects when it fails, so only the backend
        // and the context are left to undo, newest first.
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
        g_imgui_window = nullptr;
        return false;
    }
    // Has to follow imgui_vk_init, which zeroes the renderer state and would wipe the count.
    imgui_vk_min_image_count_set(2);
    _style_set();
    return true;
}

void imgui_layer_shutdown(void)
{
    // Makes a second shutdown, or one after a failed init, do nothing.
    if (!ImGui::GetCurrentContext())
        return;
    imgui_vk_shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    g_imgui_window = nullptr;
    g_font_bold = g_font_mono = g_font_mono_bold = nullptr;
}

bool imgui_layer_event_process(const SDL_Event *event)
{
    return ImGui::GetCurrentContext() && ImGui_ImplSDL2_ProcessEvent(event);
}

bool imgui_layer_want_text_input(void)
{
    return ImGui::GetCurrentContext() && ImGui::GetIO().WantTextInput;
}

bool imgui_layer_want_mouse(void)
{
    return ImGui::GetCurrentContext() && ImGui::GetIO().WantCaptureMouse;
}

void imgui_layer_frame_begin(void)
{
    ImGuiIO &io = ImGui::GetIO();
    // In relative mode SDL reports motion rather than a cursor position, so ImGui is told to
    // ignore the mouse. The flag persists in the IO block and must therefore be cleared again when
    // the mode ends.
    if (SDL_GetRelativeMouseMode())
        io.ConfigFlags |= ImGuiConfigFlags_NoMouse;
    else
        io.ConfigFlags &= ~ImGuiConfigFlags_NoMouse;
    // The atlas must be built and its texture id set before NewFrame, which already needs a usable
    // font.
    imgui_vk_frame_prepare();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
}

void imgui_layer_frame_discard(void)
{
    // Closes the frame without producing draw data, for a frame that was begun but will not be
    // drawn. Without it the next NewFrame would find the previous frame still open.
    ImGui::EndFrame();
}

void imgui_layer_frame_render(VkCommandBuffer cmd)
{
    // Render also ends the frame, so no EndFrame call is needed; the draw data it prepares stays
    // valid until the next NewFrame.
    ImGui::Render();
    imgui_vk_render(ImGui::GetDrawData(), cmd);
}

static ImFont *_font_add(const void *bytes, size_t size, float pixel_size)
{
    // The upper limit is the largest int, because the atlas takes the size as an int.
    if (!bytes || !size || size > 0x7FFFFFFF)
        return nullptr;
    // The atlas will free this block with ImGui's own allocator, so it has to come from IM_ALLOC.
    // The copy lets the caller drop its bytes at once.
    void *copy = IM_ALLOC(size);
    if (!copy)
        return nullptr;
    memcpy(copy, bytes, size);
    ImFontConfig config;
    config.FontDataOwnedByAtlas = true;
    // The glyph range table is kept by pointer until the atlas is built, which happens later in
    // imgui_vk_frame_prepare; it must therefore have static lifetime.
    ImFont *font = ImGui::GetIO().Fonts->AddFontFromMemoryTTF(copy, (int)size, pixel_size, &config, _GLYPH_RANGES);
    if (!font)
        IM_FREE(copy);
    imgui_vk_fonts_invalidate();
    return font;
}

bool imgui_layer_font_load(const void *bytes, size_t size, float pixel_size)
{
    // Tested before the clear, so a call without bytes leaves the present fonts untouched.
    if (!bytes || !size)
        return false;
    // Clearing frees the fonts, so the role pointers are dropped with them. Load the regular font
    // first and the other roles after it; the first font in the atlas is also the one ImGui uses
    // by default.
    ImGui::GetIO().Fonts->Clear();
    g_font_bold = g_font_mono = g_font_mono_bold = nullptr;
    imgui_vk_fonts_invalidate();
    return _font_add(bytes, size, pixel_size) != nullptr;
}

bool imgui_layer_font_load_bold(const void *bytes, size_t size, float pixel_size)
{
    // A failed load leaves the role at NULL, even if it had a font before.
    g_font_bold = _font_add(bytes, size, pixel_size);
    return g_font_bold != nullptr;
}

bool imgui_layer_font_load_mono(const void *bytes, size_t size, float pixel_size)
{
    g_font_mono = _font_add(bytes, size, pixel_size);
    return g_font_mono != nullptr;
}

bool imgui_layer_font_load_mono_bold(const void *bytes, size_t size, float pixel_size)
{
    g_font_mono_bold = _font_add(bytes, size, pixel_size);
    return g_font_mono_bold != nullptr;
}

ImFont *imgui_layer_font_bold(void)
{
    return g_font_bold;
}

ImFont *imgui_layer_font_mono(void)
{
    return g_font_mono;
}

ImFont *imgui_layer_font_mono_bold(void)
{
    return g_font_mono_bold;
}

void imgui_layer_min_image_count_set(uint32_t count)
{
    imgui_vk_min_image_count_set(count);
}

void *imgui_layer_texture_register(VkImageView view)
{
    // The id is the descriptor set handle itself; the renderer casts it back when it binds the
    // texture of a draw command.
    return (void *)imgui_vk_texture_add(view);
}

void imgui_layer_texture_unregister(void *texture_id)
{
    imgui_vk_texture_remove((VkDescriptorSet)texture_id);
}
