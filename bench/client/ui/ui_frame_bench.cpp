// The drawing layer's CPU cost in a headless Dear ImGui context: a frame of
// the gallery (new frame, every operation, render to draw data) against the
// same items as raw Dear ImGui calls in the same run; a 1,000-item wrapping
// grid; and one mailbox post with eight threads posting at once.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <mutex>

#include "client/graphics/graphics.h"
#include "engine/intern.h"
#include "tests/client/ui/ui_gallery.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_later.h"

namespace {

struct _bench_imgui_t {
    ImGuiContext *context;
    _bench_imgui_t()
    {
        intern_init(); // texture keys are interned
        context = ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280.0f, 720.0f);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char *pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID((ImTextureID)(intptr_t)1);
        ui_standin_texture_set(UI_GALLERY_TEXTURE, (void *)(intptr_t)2);
    }
    ~_bench_imgui_t()
    {
        ImGui::DestroyContext(context);
        intern_shutdown();
    }
};

void BM_GalleryFrame(benchmark::State &state)
{
    _bench_imgui_t imgui;
    ui_gallery_state_t gallery;
    const ui_draw_table_t *table = ui_draw_vtable();
    for (auto _ : state) {
        ImGui::NewFrame();
        ui_gallery_draw(table, &gallery, 0.0f, 0.0f, 640.0f, 360.0f);
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
}
BENCHMARK(BM_GalleryFrame)->Unit(benchmark::kMicrosecond);

void BM_GalleryFrameRaw(benchmark::State &state)
{
    _bench_imgui_t imgui;
    ui_gallery_state_t gallery;
    for (auto _ : state) {
        ImGui::NewFrame();
        ui_gallery_draw_raw(&gallery, (void *)(intptr_t)2, 0.0f, 0.0f, 640.0f, 360.0f);
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
}
BENCHMARK(BM_GalleryFrameRaw)->Unit(benchmark::kMicrosecond);

void BM_WrappingGrid1000(benchmark::State &state)
{
    _bench_imgui_t imgui;
    for (auto _ : state) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(640.0f, 360.0f));
        ImGui::Begin("grid", nullptr, ImGuiWindowFlags_NoSavedSettings);
        ui_grid_begin(0);
        for (int i = 0; i < 1000; i++)
            ui_reserve(24.0f, 24.0f, nullptr, nullptr);
        ui_grid_end();
        ImGui::End();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
}
BENCHMARK(BM_WrappingGrid1000)->Unit(benchmark::kMicrosecond);

graphics_t g_bench_graphics{};
std::mutex g_session_lock;
int g_session_users = 0;

// Eight threads post notices; the mailbox is full from the first few
// hundred on, so each post also drops the oldest message (the path a stalled
// main thread costs).
void BM_MailboxPost(benchmark::State &state)
{
    {
        std::lock_guard<std::mutex> guard(g_session_lock);
        if (g_session_users++ == 0)
            ui_init(&g_bench_graphics);
    }
    for (auto _ : state)
        _ui_mailbox_push_notice("notice", "");
    std::lock_guard<std::mutex> guard(g_session_lock);
    if (--g_session_users == 0)
        ui_shutdown();
}
BENCHMARK(BM_MailboxPost)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
