// A Dear ImGui context without a window or a device: a built font atlas, a
// fixed display and frame time, synthetic mouse and keys, and frames that
// draw one test window and are rendered to draw data for inspection.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <string>

struct imgui_headless_t {
    ImGuiContext *context = nullptr;
    ImDrawList *last_list = nullptr; // the test window's draw list of the last frame
    ImGuiWindowFlags window_flags = ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoTitleBar |
                                    ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize;
    ImVec2 window_size{1000.0f, 600.0f};

    imgui_headless_t()
    {
        context = ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = ImVec2(1280.0f, 720.0f);
        io.DeltaTime = 1.0f / 60.0f;
        for (int k = 0; k < ImGuiKey_COUNT; k++)
            io.KeyMap[k] = k;
        unsigned char *pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID((ImTextureID)(intptr_t)1);
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    ~imgui_headless_t() { ImGui::DestroyContext(context); }
    imgui_headless_t(const imgui_headless_t &) = delete;
    imgui_headless_t &operator=(const imgui_headless_t &) = delete;

    // One frame: the test window at (0, 0) holding what body draws.
    void frame(const std::function<void()> &body)
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        if (!(window_flags & ImGuiWindowFlags_AlwaysAutoResize))
            ImGui::SetNextWindowSize(window_size);
        ImGui::Begin("test", nullptr, window_flags);
        body();
        last_list = ImGui::GetWindowDrawList();
        ImGui::End();
        ImGui::Render();
    }

    void mouse(float x, float y, bool down)
    {
        ImGuiIO &io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        io.MouseDown[0] = down;
    }
    void key(ImGuiKey key, bool down) { ImGui::GetIO().KeysDown[key] = down; }
    void type(const char *text) { ImGui::GetIO().AddInputCharactersUTF8(text); }
};

// Sum of the areas of the triangles in draw list indices [from, to) whose
// first vertex has colour col (any colour when col is 0).
inline double draw_area(const ImDrawList *list, int from, int to, ImU32 col = 0)
{
    double area = 0.0;
    for (int i = from; i + 2 < to && i + 2 < list->IdxBuffer.Size; i += 3) {
        const ImDrawVert &a = list->VtxBuffer[list->IdxBuffer[i]], &b = list->VtxBuffer[list->IdxBuffer[i + 1]],
                         &c = list->VtxBuffer[list->IdxBuffer[i + 2]];
        if (col && a.col != col)
            continue;
        area += std::fabs((b.pos.x - a.pos.x) * (c.pos.y - a.pos.y) - (c.pos.x - a.pos.x) * (b.pos.y - a.pos.y)) / 2.0;
    }
    return area;
}

// Bounds of the vertices in [from, to) of the draw list.
inline ImRect draw_bounds(const ImDrawList *list, int from, int to)
{
    ImRect r(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (int i = from; i < to && i < list->VtxBuffer.Size; i++)
        r.Add(list->VtxBuffer[i].pos);
    return r;
}
