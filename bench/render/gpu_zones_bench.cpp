// The frame driver's GPU zones on lavapipe at 640 x 360, in a window on a
// private Xvfb screen: the real render session over generated overworld
// terrain with a pool of water in front of the camera, bloom 2, liquid
// refraction and reflections on (shadows, clouds, sun shafts and far terrain
// off), at MSAA 1 and then 4. Each frame is one iteration; the counters are
// the mean GPU time of zones 2 "scene", 4 "fluid_copy", 5 "fluid_ssr" and 7
// "bloom" (ms) and each one's ratio (_x) to the MSAA 1 scene zone of the same
// run, the reference, beside zones 0 "frame" and 8 "final" (ms) and the
// scene's draw calls and triangles. A third run turns clouds and sun shafts on at quality 1
// (shadows at 1, which both read) with the camera raised toward the sky at
// MSAA 1: zones 3 "clouds" and 6 "volumetric" with their ratios to that run's
// own scene zone. The world clock is held in the morning as a frozen server
// holds it, the overworld carries a hazy medium and a still weather is forced
// as from the console (without a server no weather reaches the sky and the
// medium's targets stay at nothing), so the sun stands high enough for
// shadows and the air holds something to light. Each run also reports the
// timed steps of its session's start ("begin_<step>_ms"), read back from the
// bench's log file. The smoke run of the test script (ctest -L bench) draws a
// 160 x 90 window and times one frame of each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/bench_content.h"
#include "bench/support/bench_overworld.h"
#include "bench/support/bench_smoke.h"
#include "client/graphics/graphics.h"
#include "client/graphics/vk_context.h"
#include "client/graphics/vk_frame.h"
#include "client/session/client_network.h"
#include "client/world/world_mirror.h"
#include "content/blocks.h"
#include "engine/config.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packets_conn.h"
#include "render/world/camera.h"
#include "render/world/msaa.h"
#include "render/world/r_chunks_stream.h"
#include "render/world/r_mesh_jobs.h"
#include "render/world/r_passes_scene.h"
#include "render/world/r_session.h"
#include "render/world/r_slots.h"
#include "render/world/r_slots_gpu.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "tests/support/xvfb_display.h"
#include "world/chunk_cells.h"
#include "world/chunk_store.h"
#include "world/dimensions.h"
#include "world/worldgen.h"
#include "world/worldgen_column.h"
#include "world/worldgen_fill.h"

namespace {

#define _GPU_ZONES_BENCH_SEED 20261214
// Chunks loaded around the camera's: the meshed radius 1 and the ring the
// network session would stream beyond it.
#define _GPU_ZONES_BENCH_LOADED 2
// The pool: along +x from just ahead of the camera, across z on both sides.
#define _GPU_ZONES_BENCH_POOL_NEAR 3
#define _GPU_ZONES_BENCH_POOL_FAR 40
#define _GPU_ZONES_BENCH_POOL_HALF 16
#define _GPU_ZONES_BENCH_POOL_DEPTH 4
// Air cut above the pool's level, so hills inside it do not hide the water.
#define _GPU_ZONES_BENCH_CLEAR 24
// A new session meshes and uploads its chunks within this.
#define _GPU_ZONES_BENCH_SETTLE_MS 120000
// A morning of the overworld's 24000-tick day: the sun 29 degrees up, ahead
// of the camera's view along +x.
#define _GPU_ZONES_BENCH_MORNING_TICK 2000
// The weather the sky run forces: no precipitation, fog or cover of its own.
#define _GPU_ZONES_BENCH_WEATHER "base:weather/bench_still"
// The sky run's camera pitch, radians.
#define _GPU_ZONES_BENCH_SKY_PITCH 0.45f
// Frames the sky run waits at most for the medium to draw shafts.
#define _GPU_ZONES_BENCH_SHAFT_FRAMES 40

enum {
    _GPU_ZONES_BENCH_SCENE,
    _GPU_ZONES_BENCH_COPY,
    _GPU_ZONES_BENCH_SSR,
    _GPU_ZONES_BENCH_BLOOM,
    _GPU_ZONES_BENCH_CLOUDS,
    _GPU_ZONES_BENCH_VOLUMETRIC,
    _GPU_ZONES_BENCH_FRAME,
    _GPU_ZONES_BENCH_FINAL,
    _GPU_ZONES_BENCH_COUNT
};
// The liquid runs report the first four zones; the sky run scene, clouds and volumetric.
#define _GPU_ZONES_BENCH_LIQUID_ZONES 4
const uint32_t _gpu_zones_bench_index[_GPU_ZONES_BENCH_COUNT] = {2, 4, 5, 7, 3, 6, 0, 8};
const char *const _gpu_zones_bench_name[_GPU_ZONES_BENCH_COUNT] = {"scene", "fluid_copy", "fluid_ssr", "bloom",
                                                                   "clouds", "volumetric", "frame",     "final"};

struct _gpu_zones_bench_t {
    xvfb_display_t x; // first in, last out: the window needs its screen
    bench_overworld_t world;
    chunk_store_t *store = nullptr;
    graphics_t *g = nullptr;
    vk_context_t *vk = nullptr;
    client_network_t *net = nullptr; // only its world clock: never connected
    float eye[3] = {};
    int32_t camera_chunk[3] = {};
    double reference_ms = 0.0; // the MSAA 1 scene zone of this run
    // The timed steps of the running session's start, in the order logged.
    std::vector<std::pair<std::string, double>> start_steps;
    std::string error;

    ~_gpu_zones_bench_t()
    {
        if (g) {
            r_session_end();
            renderer_shutdown();
            graphics_shutdown();
        }
        if (net)
            client_network_destroy(net);
        if (store)
            chunk_store_destroy(store);
        std::error_code ec;
        if (!world.dir.empty()) {
            std::filesystem::remove_all(world.dir, ec);
            std::filesystem::remove_all(world.dir + "-logs", ec);
        }
    }
};

_gpu_zones_bench_t *g_gpu_zones_bench;

chunk_store_t *_gpu_zones_bench_store(void)
{
    return g_gpu_zones_bench ? g_gpu_zones_bench->store : nullptr;
}

uint8_t _gpu_zones_bench_tint(double, double)
{
    return 0;
}

// The frame driver's update without a network session: installs finished
// meshes and keeps the streaming at the fixed camera; the camera never moves.
void _gpu_zones_bench_update(graphics_t *, void *)
{
    r_gpu_stats_publish();
    if (!g_renderer.session_running.load())
        return;
    g_renderer.frame_counter++;
    g_r_scene.frame = g_renderer.frame_counter;
    r_gpu_frame_advance();
    r_pending_flush(false);
    r_mesh_reap();
    r_stream_camera_chunk_set(g_gpu_zones_bench->camera_chunk);
    r_chunks_update();
}

// The spot on land (the pool's lowest surface above the sea) whose pool
// rectangle is flattest, sampled every 4 cells; that lowest surface becomes
// the water level.
bool _gpu_zones_bench_spot(const worldgen_t *gen, int32_t *out_x, int32_t *out_z, int32_t *out_level)
{
    double best = 1e30;
    for (int32_t cz = -448; cz <= 448; cz += 64)
        for (int32_t cx = -448; cx <= 448; cx += 64) {
            double lo = 1e30, hi = -1e30;
            for (int32_t dx = 0; dx <= _GPU_ZONES_BENCH_POOL_FAR; dx += 4)
                for (int32_t dz = -_GPU_ZONES_BENCH_POOL_HALF; dz <= _GPU_ZONES_BENCH_POOL_HALF; dz += 4) {
                    double s = worldgen_surface_y(gen, cx + dx, cz + dz);
                    lo = std::fmin(lo, s);
                    hi = std::fmax(hi, s);
                }
            if (lo > gen->sea_level + 2.0 && hi - lo < best) {
                best = hi - lo;
                *out_x = cx;
                *out_z = cz;
                *out_level = (int32_t)std::floor(lo) - 1;
            }
        }
    return best < 1e30;
}

// Generated chunks around the camera, then the pool cut into them.
bool _gpu_zones_bench_terrain(_gpu_zones_bench_t *b)
{
    int32_t cx = 0, cz = 0, level = 0;
    if (!_gpu_zones_bench_spot(b->world.gen, &cx, &cz, &level))
        return false;
    double ground = worldgen_surface_y(b->world.gen, cx, cz);
    b->eye[0] = (float)cx + 0.5f;
    b->eye[1] = (float)std::fmax(ground, (double)level) + 4.0f;
    b->eye[2] = (float)cz + 0.5f;
    for (int a = 0; a < 3; a++)
        b->camera_chunk[a] = (int32_t)std::floor(b->eye[a] / 64.0f);
    b->store = chunk_store_create();
    if (!b->store)
        return false;
    const int32_t *c = b->camera_chunk, n = _GPU_ZONES_BENCH_LOADED;
    for (int32_t y = c[1] - n; y <= c[1] + n; y++)
        for (int32_t z = c[2] - n; z <= c[2] + n; z++)
            for (int32_t x = c[0] - n; x <= c[0] + n; x++) {
                chunk_t *chunk = chunk_create(x, y, z);
                if (!chunk)
                    return false;
                worldgen_chunk_fill(b->world.gen, chunk, nullptr);
                if (!chunk_store_put(b->store, chunk))
                    return false;
            }
    uint16_t water = 0;
    if (!blocks_id_find("base:water", &water))
        return false;
    const uint64_t liquid = block_word_make(water, 0, 0, CHUNK_PHASE_LIQUID, 0);
    // The generator's own air, read above the terrain.
    const uint64_t air = chunk_store_block_get(b->store, cx, level + _GPU_ZONES_BENCH_CLEAR + 40, cz);
    if (block_word_id(air) != worldgen_empty_def(b->world.gen))
        return false;
    for (int32_t x = cx + _GPU_ZONES_BENCH_POOL_NEAR; x <= cx + _GPU_ZONES_BENCH_POOL_FAR; x++)
        for (int32_t z = cz - _GPU_ZONES_BENCH_POOL_HALF; z <= cz + _GPU_ZONES_BENCH_POOL_HALF; z++)
            for (int32_t y = level - _GPU_ZONES_BENCH_POOL_DEPTH + 1; y <= level + _GPU_ZONES_BENCH_CLEAR; y++) {
                if (!chunk_store_block_set(b->store, x, y, z, y <= level ? liquid : air))
                    return false;
                chunk_store_strata_set(b->store, x, y, z, nullptr, 0);
                chunk_store_touch(b->store, x, y, z);
            }
    chunk_store_publish_stale(b->store);
    return true;
}

// The clock a frozen server leaves: the same world time twice.
bool _gpu_zones_bench_clock(_gpu_zones_bench_t *b)
{
    b->net = client_network_create();
    if (!b->net)
        return false;
    for (int i = 0; i < 2; i++) {
        uint8_t bytes[64];
        net_buffer_t writer = net_buffer_writer(bytes, sizeof bytes);
        const packet_world_time_t time = {_GPU_ZONES_BENCH_MORNING_TICK, 200, 500};
        if (!packet_world_time_write(&writer, &time) || !net_buffer_ok(&writer))
            return false;
        net_buffer_t reader = net_buffer_reader(bytes, writer.position);
        cl_world_time_handle(b->net, &reader);
    }
    return client_network_world_tick_get(b->net) == _GPU_ZONES_BENCH_MORNING_TICK;
}

// The overworld as the server announces it, with a hazy medium for the shafts.
bool _gpu_zones_bench_dimension_text(_gpu_zones_bench_t *b, std::string *out)
{
    std::string text;
    json_doc_t doc;
    if (!json_write(b->world.dim.root, 0, &text) || !json_parse(&doc, text.data(), text.size(), nullptr, nullptr))
        return false;
    static const char medium[] =
        R"({"color": [1.0, 0.93, 0.8], "density": 1.2, "anisotropy": 0.8, "distance": 120, "intensity": 1.5})";
    json_doc_t haze;
    json_value_t *ambience = doc.IsObject() && doc.HasMember("ambience") ? &doc["ambience"] : nullptr;
    if (!ambience || !ambience->IsObject() || ambience->HasMember("volumetric") ||
        !json_parse(&haze, medium, sizeof medium - 1, nullptr, nullptr))
        return false;
    ambience->AddMember("volumetric", json_value_t(haze, doc.GetAllocator()), doc.GetAllocator());
    return json_write(&doc, 0, out);
}

_gpu_zones_bench_t *_gpu_zones_bench_open(void)
{
    auto *b = new _gpu_zones_bench_t();
    // The overworld first: it exits when it does not load, which would leave
    // a started X server behind.
    bench_overworld_open(&b->world, "gpu_zones", "gpu_zones_bench", _GPU_ZONES_BENCH_SEED, [](const std::string &dir) {
        bench_file_write(dir + "/base/weather/bench_still.json",
                         R"({"name": "base:weather.clear.name", "effects": []})");
    });
    if (!_gpu_zones_bench_clock(b)) {
        b->error = "the world clock could not be held";
        return b;
    }
    if (!_gpu_zones_bench_terrain(b)) {
        b->error = "the terrain or its pool could not be made";
        return b;
    }
    if (!b->x.start(712, 400)) {
        b->error = "Xvfb did not start";
        return b;
    }
    setenv("DISPLAY", b->x.display.c_str(), 1);
    setenv("VK_ICD_FILENAMES", XVFB_LAVAPIPE_ICD, 1);
    graphics_config_register();
    // The smoke run only shows the program still runs: a quarter of each
    // side keeps its MSAA 4 frames to a second or two on a loaded machine.
    config_string_set("graphics.resolution", bench_smoke() ? "160x90" : "640x360");
    config_bool_set("graphics.fullscreen", false);
    config_bool_set("graphics.vsync", false);
    config_int_set("graphics.render_distance", 1);
    config_int_set("graphics.lod_distance", 0);
    config_int_set("graphics.shadow_quality", 0);
    config_int_set("graphics.clouds", 0);
    config_int_set("graphics.volumetric", 0);
    config_int_set("graphics.bloom", 2);
    config_int_set("graphics.fluid_refraction", 1);
    config_int_set("graphics.fluid_reflections", 1);
    config_bool_set("graphics.placement_ghost", false);
    config_bool_set("graphics.selection_outline", false);
    config_int_set("graphics.msaa", 1);
    b->g = graphics_init();
    b->vk = b->g ? graphics_vk_get(b->g) : nullptr;
    if (!b->vk || !renderer_init(b->g)) {
        b->error = "no window, Vulkan device or renderer";
        return b;
    }
    graphics_world_hooks_set(b->g, _gpu_zones_bench_update, r_world_draw, nullptr);
    std::string text;
    if (!_gpu_zones_bench_dimension_text(b, &text)) {
        b->error = "the overworld definition did not serialise";
        return b;
    }
    dimension_empty_set(0, blocks_id_get("base:air"));
    dimension_config_set(0, text.c_str());
    float zones[VK_GPU_ZONE_COUNT];
    if (!vk_gpu_zones_get(b->vk, zones))
        b->error = "the device has no timestamp queries";
    return b;
}

_gpu_zones_bench_t *_gpu_zones_bench(void)
{
    if (!g_gpu_zones_bench) {
        static std::unique_ptr<_gpu_zones_bench_t> kept(_gpu_zones_bench_open());
        g_gpu_zones_bench = kept.get();
    }
    return g_gpu_zones_bench;
}

// Everything the logger has written so far: the files of the bench's log
// folder in name order.
std::string _gpu_zones_bench_log_text(const _gpu_zones_bench_t *b)
{
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(b->world.dir + "-logs", ec))
        if (entry.is_regular_file(ec))
            paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    std::string text;
    for (const std::string &path : paths) {
        std::ifstream in(path, std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

// The session's start steps from its "Session begin: <step> took <ms> ms"
// lines in text; false when a line does not read so.
bool _gpu_zones_bench_steps_parse(const std::string &text, std::vector<std::pair<std::string, double>> *out)
{
    static const char key[] = "Session begin: ", took[] = " took ";
    out->clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find(key);
        if (at == std::string::npos)
            continue;
        at += sizeof key - 1;
        size_t cut = line.rfind(took);
        if (cut == std::string::npos || cut < at)
            return false;
        const char *number = line.c_str() + cut + sizeof took - 1;
        char *end = nullptr;
        double ms = strtod(number, &end);
        if (end == number || strcmp(end, " ms") != 0)
            return false;
        out->emplace_back(line.substr(at, cut - at), ms);
    }
    return true;
}

// Starts the session with the logger at info level, which the bench's
// logger otherwise drops, and keeps its timed steps.
bool _gpu_zones_bench_begin(_gpu_zones_bench_t *b, std::string *error)
{
    logger_api_t *log = logger_get();
    const uint32_t level = log ? log->get_level() : LOG_ERROR;
    const size_t before = _gpu_zones_bench_log_text(b).size();
    if (log)
        log->set_level(LOG_INFO);
    const bool ok = r_session_begin();
    if (log)
        log->set_level(level);
    if (!ok) {
        *error = "the render session did not start";
        return false;
    }
    const std::string text = _gpu_zones_bench_log_text(b);
    if (!_gpu_zones_bench_steps_parse(text.substr(std::min(before, text.size())), &b->start_steps) ||
        b->start_steps.empty()) {
        *error = "the session start logged no timed steps";
        return false;
    }
    return true;
}

// One counter per start step: "begin_" and the step's name in lower-case
// letters, digits and underscores, "_ms".
void _gpu_zones_bench_steps_report(const _gpu_zones_bench_t *b, benchmark::State &state)
{
    for (const auto &step : b->start_steps) {
        std::string name = "begin_";
        for (char c : step.first) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            if (c >= 'A' && c <= 'Z')
                name += (char)(c - 'A' + 'a');
            else if (plain)
                name += c;
            else if (name.back() != '_')
                name += '_';
        }
        if (name.back() == '_')
            name.pop_back();
        state.counters[name + "_ms"] += step.second;
    }
}

// A session at the sample count with every chunk meshed and uploaded and the
// liquid copies built (or, for the sky, clouds and sun shafts on and the
// camera raised); an empty string when it runs so.
std::string _gpu_zones_bench_session(_gpu_zones_bench_t *b, int32_t msaa, bool sky = false)
{
    static bool sky_running = false;
    if (g_renderer.session_running.load() && r_msaa_samples() == msaa && sky_running == sky &&
        (sky || r_prepass_state_get()->liquid_in_view))
        return "";
    r_session_end();
    sky_running = sky;
    config_int_set("graphics.msaa", msaa);
    config_int_set("graphics.shadow_quality", sky ? 1 : 0);
    config_int_set("graphics.clouds", sky ? 1 : 0);
    config_int_set("graphics.volumetric", sky ? 1 : 0);
    std::string begun;
    if (!_gpu_zones_bench_begin(b, &begun))
        return begun;
    // The session starts with the weather cleared to none; the still weather
    // sets the medium's targets, from which it fades in.
    if (sky && !renderer_weather_override(_GPU_ZONES_BENCH_WEATHER, -1.0f))
        return "the weather " _GPU_ZONES_BENCH_WEATHER " is unknown";
    if (r_msaa_samples() != msaa)
        return "MSAA " + std::to_string(msaa) + " is not available (the session has " +
               std::to_string(r_msaa_samples()) + ")";
    static const r_stream_ops_t ops = {_gpu_zones_bench_store, nullptr, nullptr, _gpu_zones_bench_tint, r_slot_add,
                                       nullptr};
    r_stream_begin(&ops, r_session_pool_get(0), r_session_pool_get(2));
    g_renderer.camera.x = b->eye[0];
    g_renderer.camera.y = b->eye[1];
    g_renderer.camera.z = b->eye[2];
    // Along +x, over the pool; the sky run looks up toward the morning sun,
    // high enough that the far terrain at the horizon leaves the view: there
    // lavapipe's anisotropic sampling of the block textures took minutes a
    // frame (at 0.25 radians).
    r_camera_look_set(&g_renderer.camera, 1.5707964f, sky ? _GPU_ZONES_BENCH_SKY_PITCH : -0.3f);
    memcpy(g_renderer.camera_chunk, b->camera_chunk, sizeof b->camera_chunk);
    // Meshing runs on the session's pools; the frames would only poll it, so
    // the update runs alone until every slot is meshed and installed (no
    // frame is in flight meanwhile to hold a freed buffer).
    vkDeviceWaitIdle(b->vk->device);
    const uint64_t until = time_monotonic_ms_get() + _GPU_ZONES_BENCH_SETTLE_MS;
    for (;;) {
        _gpu_zones_bench_update(b->g, nullptr);
        renderer_gpu_stats_t stats;
        if (renderer_gpu_stats_get(&stats) && stats.mesh_backlog == 0 && g_slots.count == 27 &&
            r_mesh_jobs_in_flight() == 0)
            break;
        if (time_monotonic_ms_get() > until)
            return "the chunks did not settle";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Frames that upload the meshes, build the liquid copies and let the
    // driver compile its shader variants. A frame's zones are read two frames
    // later, so the first measured frame reads the first of these.
    for (int i = 0; i < (bench_smoke() ? 2 : 6); i++)
        if (!graphics_frame(b->g))
            return "a frame failed";
    const r_prepass_state_t *pre = r_prepass_state_get();
    if (!sky && (!pre->liquid_in_view || !pre->scene_target_in_use || !pre->bloom_generated))
        return "no liquid in view or no scene target";
    if (sky && !g_renderer.clouds)
        return "no clouds this session";
    // The medium starts at nothing and the first frame's step is 0, so the
    // first frames draw no shafts; a frame's zones are read two frames later,
    // so three frames with shafts in a row make the next one read a shaft zone.
    for (int run = 0, n = 0; sky && run < 3; n++) {
        if (n == _GPU_ZONES_BENCH_SHAFT_FRAMES)
            return pre->shadows_on ? "the shafts did not draw" : "no sun shadows (is the sun up?)";
        if (!graphics_frame(b->g))
            return "a frame failed";
        run = pre->volumetric_rendered ? run + 1 : 0;
    }
    return "";
}

// Frames at the sample count; the mean GPU time of each zone per frame.
// The graphics layer keeps each zone as a moving average (a tenth of each
// new time), so each frame's own time is taken back from the step.
bool _gpu_zones_bench_frames(_gpu_zones_bench_t *b, benchmark::State *state, uint32_t frames,
                             double mean[_GPU_ZONES_BENCH_COUNT])
{
    float before[VK_GPU_ZONE_COUNT], after[VK_GPU_ZONE_COUNT];
    vk_gpu_zones_get(b->vk, before);
    double sum[_GPU_ZONES_BENCH_COUNT] = {};
    uint32_t n = 0;
    auto one = [&]() {
        if (!graphics_frame(b->g))
            return false;
        vk_gpu_zones_get(b->vk, after);
        for (int z = 0; z < _GPU_ZONES_BENCH_COUNT; z++) {
            uint32_t i = _gpu_zones_bench_index[z];
            sum[z] += before[i] + (after[i] - before[i]) * 10.0f;
        }
        memcpy(before, after, sizeof before);
        n++;
        return true;
    };
    if (state) {
        for (auto _ : *state)
            if (!one())
                return false;
    } else {
        for (uint32_t i = 0; i < frames; i++)
            if (!one())
                return false;
    }
    for (int z = 0; z < _GPU_ZONES_BENCH_COUNT; z++)
        mean[z] = n ? sum[z] / n : 0.0;
    return n > 0;
}

void BM_GpuZones(benchmark::State &state)
{
    _gpu_zones_bench_t *b = _gpu_zones_bench();
    if (!b->error.empty()) {
        state.SkipWithError(b->error.c_str());
        return;
    }
    const int32_t msaa = (int32_t)state.range(0);
    double mean[_GPU_ZONES_BENCH_COUNT];
    // Filtered to MSAA 4 alone: the reference is measured first.
    if (msaa != 1 && b->reference_ms <= 0.0) {
        std::string error = _gpu_zones_bench_session(b, 1);
        if (!error.empty() || !_gpu_zones_bench_frames(b, nullptr, bench_smoke() ? 1 : 20, mean)) {
            state.SkipWithError(error.empty() ? "the reference frames failed" : error.c_str());
            return;
        }
        b->reference_ms = mean[_GPU_ZONES_BENCH_SCENE];
    }
    std::string error = _gpu_zones_bench_session(b, msaa);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (!_gpu_zones_bench_frames(b, &state, 0, mean)) {
        state.SkipWithError("a frame failed");
        return;
    }
    if (mean[_GPU_ZONES_BENCH_COPY] <= 0.0 || mean[_GPU_ZONES_BENCH_SSR] <= 0.0) {
        state.SkipWithError("the liquid zones did not run");
        return;
    }
    if (msaa == 1)
        b->reference_ms = mean[_GPU_ZONES_BENCH_SCENE];
    for (int z = 0; z < _GPU_ZONES_BENCH_LIQUID_ZONES; z++) {
        state.counters[std::string(_gpu_zones_bench_name[z]) + "_ms"] = mean[z];
        state.counters[std::string(_gpu_zones_bench_name[z]) + "_x"] =
            b->reference_ms > 0.0 ? mean[z] / b->reference_ms : 0.0;
    }
    // The whole frame's zone and the final pass's, in milliseconds only.
    for (int z : {_GPU_ZONES_BENCH_FRAME, _GPU_ZONES_BENCH_FINAL})
        state.counters[std::string(_gpu_zones_bench_name[z]) + "_ms"] = mean[z];
    renderer_gpu_stats_t stats;
    if (renderer_gpu_stats_get(&stats)) {
        state.counters["triangles"] = (double)stats.scene_triangles;
        state.counters["draw_calls"] = (double)stats.scene_draws;
    }
    _gpu_zones_bench_steps_report(b, state);
}
BENCHMARK(BM_GpuZones)
    ->ArgName("msaa")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(bench_smoke() ? 1 : 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Clouds and sun shafts at quality 1 beside the scene pass of the same frames.
void BM_GpuZonesSky(benchmark::State &state)
{
    _gpu_zones_bench_t *b = _gpu_zones_bench();
    if (!b->error.empty()) {
        state.SkipWithError(b->error.c_str());
        return;
    }
    std::string error = _gpu_zones_bench_session(b, 1, true);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    double mean[_GPU_ZONES_BENCH_COUNT];
    if (!_gpu_zones_bench_frames(b, &state, 0, mean)) {
        state.SkipWithError("a frame failed");
        return;
    }
    if (mean[_GPU_ZONES_BENCH_CLOUDS] <= 0.0 || mean[_GPU_ZONES_BENCH_VOLUMETRIC] <= 0.0) {
        state.SkipWithError("the cloud or sun-shaft zone did not run");
        return;
    }
    const double scene = mean[_GPU_ZONES_BENCH_SCENE];
    for (int z : {_GPU_ZONES_BENCH_SCENE, _GPU_ZONES_BENCH_CLOUDS, _GPU_ZONES_BENCH_VOLUMETRIC}) {
        state.counters[std::string(_gpu_zones_bench_name[z]) + "_ms"] = mean[z];
        state.counters[std::string(_gpu_zones_bench_name[z]) + "_x"] = scene > 0.0 ? mean[z] / scene : 0.0;
    }
    _gpu_zones_bench_steps_report(b, state);
}
BENCHMARK(BM_GpuZonesSky)->Iterations(bench_smoke() ? 1 : 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
