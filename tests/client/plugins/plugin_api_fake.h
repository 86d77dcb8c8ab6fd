// Test support for the plug-in libraries: a client API table whose drawing
// operations record what they are asked to draw, whose views answer from a
// record the test fills, and whose UI clock the test sets; the real plug-in
// library is copied into a temporary plug-in folder and started by the real
// plug-in manager.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/control/lookat.h"
#include "client/session/client_network.h"
#include "net/packets_cell.h"
#include "render/world/renderer_views.h"
#include "tests/fixtures/plugins/plugin_harness.h"
#include "ui/ui_plugin.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

// Stands in for the client behind the plug-in API, so that a test can feed a plug-in its inputs
// and read back what it did. The function tables are filled with lambdas that capture nothing and
// reach the one live fake through a static pointer. Drawing calls append records to a list, views
// answer from plain fields the test sets, and registrations are kept in vectors. A test builds the
// fake, installs the plug-in folder, starts the client, sets the inputs and then takes the
// recorded operations. Two fakes must not be in use at once, because the newer one takes over the
// pointer.
struct fake_draw_op_t {
    std::string op; // "reserve", "rect", "circle", "triangle", "label", ...
    // The arguments in call order, with unused places zero: a rect holds x0, y0, x1, y1, then its
    // fifth and sixth numbers in v[4] and v[5]; a circle holds x, y, radius and a fourth number; a
    // triangle holds its three corners.
    float v[7];
    uint32_t colour;
    std::string text;
};

// What the views and the world answer; absent parts answer false.
struct fake_views_t {
    // A flag is only the return value of its calls; the data beside it is copied out even when the
    // flag is false. This one answers for the camera position, the camera direction and the
    // player's dimension.
    bool camera = false;
    double position[3] = {};
    float yaw = 0, pitch = 0;
    bool player = false;
    renderer_player_debug_t player_debug{};
    bool block = false;
    lookat_block_event_t lookat{};
    bool item = false;
    lookat_item_event_t lookat_item{};
    bool time = false;
    client_time_debug_t time_debug{};
    // Has no flag: wx_debug reports success whatever this holds.
    client_wx_debug_t wx{};
    bool readout = false;
    packet_block_physics_response_t physics{};
    bool word = false;
    uint64_t block_word = 0;
    bool gas = false;
    cell_gas_t gas_record{};
    bool memory = false;
    chunk_store_memory_t chunk_memory{};
    // Goes up by one on each memory_get call, so a test can tell how often a plug-in reads the
    // statistics.
    uint32_t memory_reads = 0;
    client_network_stats_t net{};
    // The weather at the camera's column and the session's clock.
    bool column_weather = false;
    uint16_t weather_id = 0;
    uint64_t weather_end = 0;
    uint64_t world_tick = 0;
    uint32_t tick_rate = 20;
};

// The api table holds addresses of this object's own members and current() holds its address, so a
// copy would still point at the original. Keep it in one place and pass it by reference.
struct fake_client_t {
    std::vector<fake_draw_op_t> ops;
    double now = 0;
    std::map<std::string, bool> model_bools;
    std::vector<ui_plugin_widget_t> widgets;
    // Runs parallel to widgets: entry i is the context that registered widget i.
    std::vector<plugin_context_t *> widget_owners;
    std::vector<std::string> window_calls;
    // Filled by the test alone. The open, close and toggle calls are logged in window_calls and do
    // not change this list.
    std::vector<std::string> open_windows;
    std::vector<std::string> actions;
    std::vector<std::pair<client_action_fn_t, void *>> listeners;
    fake_views_t views;
    std::map<std::string, bool> clicks; // button label -> clicked
    ui_draw_table_t draw{};
    client_ui_api_t ui{};
    client_input_api_t input{};
    client_view_api_t view{};
    client_world_api_t world{};
    client_net_api_t net{};
    client_api_t api{};

    // The table entries are plain function pointers with no room for an object, so they find the
    // fake here. It is returned by reference so that the constructor and destructor can set it;
    // with no fake alive it is null, and most table calls would then dereference null.
    static fake_client_t *&current()
    {
        static fake_client_t *s = nullptr;
        return s;
    }
    // Takes at most the seven floats that v can hold, with no check; the longest caller passes
    // six. A null text is stored as an empty string.
    static void rec(const char *op, std::initializer_list<float> v, uint32_t colour = 0, const char *text = "")
    {
        fake_draw_op_t o{op, {}, colour, text ? text : ""};
        int i = 0;
        for (float f : v)
            o.v[i++] = f;
        current()->ops.push_back(o);
    }

    fake_client_t()
    {
        current() = this;
        // Each box gets the same corner, 10, 20, whatever was reserved before, so tests can work
        // out coordinates from it. Both output pointers are written without a null check.
        draw.reserve = [](float w, float h, float *x, float *y) {
            *x = 10;
            *y = 20;
            rec("reserve", {w, h});
        };
        draw.draw_rect = [](float x0, float y0, float x1, float y1, uint32_t c, float r, float t) {
            rec("rect", {x0, y0, x1, y1, r, t}, c);
        };
        draw.draw_circle = [](float x, float y, float r, uint32_t c, float t) { rec("circle", {x, y, r, t}, c); };
        draw.draw_triangle = [](float x0, float y0, float x1, float y1, float x2, float y2, uint32_t c) {
            rec("triangle", {x0, y0, x1, y1, x2, y2}, c);
        };
        draw.label = [](const char *t) { rec("label", {}, 0, t); };
        draw.label_disabled = [](const char *t) { rec("dim", {}, 0, t); };
        draw.label_colored = [](const char *t, uint32_t c) { rec("colored", {}, c, t); };
        draw.same_line = [] { rec("same", {}); };
        draw.same_line_spaced = [](float s) { rec("same", {s}); };
        draw.separator = [] { rec("separator", {}); };
        draw.separator_text = [](const char *t) { rec("section", {}, 0, t); };
        draw.button_padding_push = [] { rec("pad", {}); };
        draw.button_padding_pop = [] { rec("unpad", {}); };
        draw.style_color_push_token = [](const char *n, const char *t) {
            // The joined string is a temporary, which is fine because rec copies the text before
            // the statement ends.
            rec("push", {}, 0, (std::string(n) + "=" + t).c_str());
            return (int32_t)1;
        };
        draw.style_pop = [] { rec("pop", {}); };
        draw.button_sized = [](const char *l, float w, float h) {
            rec("button", {w, h}, 0, l);
            // A label set to true reads as clicked on each draw until the test clears it; a label
            // not in the map reads as not clicked.
            auto it = current()->clicks.find(l);
            return it != current()->clicks.end() && it->second;
        };
        draw.time = [] { return current()->now; };

        ui.draw = &draw;
        ui.widget_register = [](plugin_context_t *ctx, const ui_plugin_widget_t *desc) {
            // Copies the descriptor itself, so any pointers inside it still lead to the plug-in's
            // own data.
            current()->widgets.push_back(*desc);
            current()->widget_owners.push_back(ctx);
            return true;
        };
        // Leaves the lists alone, so they tell what has been registered, not what still is.
        ui.widget_unregister = [](plugin_context_t *, const char *) { return true; };
        ui.model_string = [](uint64_t, const char *, char *, size_t) { return false; };
        ui.model_number = [](uint64_t, const char *, double *) { return false; };
        // The path alone is the key and the first argument is ignored. For an unknown path out is
        // left untouched, so the caller's own default stands.
        ui.model_bool = [](uint64_t, const char *path, bool *out) {
            auto it = current()->model_bools.find(path);
            if (it == current()->model_bools.end())
                return false;
            *out = it->second;
            return true;
        };
        // Keeps the action's name only; its other arguments are dropped.
        ui.action = [](uint64_t, const char *a, const char *, int32_t, bool, const char *) {
            current()->actions.push_back(a);
        };
        ui.time = [] { return current()->now; };
        ui.window_open = [](const char *k) { current()->window_calls.push_back(std::string("open ") + k); };
        ui.window_close = [](const char *k) { current()->window_calls.push_back(std::string("close ") + k); };
        ui.window_toggle = [](const char *k) { current()->window_calls.push_back(std::string("toggle ") + k); };
        ui.window_is_open = [](const char *k) {
            for (const std::string &w : current()->open_windows)
                if (w == k)
                    return true;
            return false;
        };
        input.action_register = [](plugin_context_t *, const char *, const char *) { return true; };
        input.action_unregister = [](plugin_context_t *, const char *) { return true; };
        input.action_is_down = [](plugin_context_t *, const char *) { return false; };
        input.on_action = [](plugin_context_t *, const char *, client_action_fn_t fn, void *user) {
            current()->listeners.push_back({fn, user});
            // The handle is the list's size after the push, so the first listener gets 1 and 0 is
            // not handed out.
            return (uint64_t)current()->listeners.size();
        };
        input.off_action = [](plugin_context_t *, uint64_t) { return true; };

        view.camera_position = [](double out[3]) {
            fake_views_t &v = current()->views;
            for (int i = 0; i < 3; i++)
                out[i] = v.position[i];
            return v.camera;
        };
        // Each output may be null. The direction is all zeros, not derived from pitch and yaw, so
        // a plug-in that needs a heading has to use the angles here.
        view.camera_direction = [](float f[3], float *pitch, float *yaw) {
            fake_views_t &v = current()->views;
            if (f)
                f[0] = f[1] = f[2] = 0;
            if (pitch)
                *pitch = v.pitch;
            if (yaw)
                *yaw = v.yaw;
            return v.camera;
        };
        view.player_dim = [](uint16_t *d) {
            *d = 0;
            return current()->views.camera;
        };
        view.player_debug = [](renderer_player_debug_t *out) {
            *out = current()->views.player_debug;
            return current()->views.player;
        };
        view.block_light = [](int32_t, int32_t, int32_t, uint8_t rgb[3], uint8_t *sky) {
            rgb[0] = rgb[1] = rgb[2] = 0;
            *sky = 0;
            return false;
        };
        view.block_sky_open = [](int32_t, int32_t, int32_t, uint8_t *) { return false; };
        view.wx_debug = [](client_wx_debug_t *out) {
            *out = current()->views.wx;
            return true;
        };
        view.tint_debug = [](uint8_t *slot, uint32_t *rgb, uint16_t *climate) {
            *slot = 0;
            *rgb = 0xFFFFFF;
            *climate = 0;
        };
        view.time_debug = [](client_time_debug_t *out) {
            *out = current()->views.time_debug;
            return current()->views.time;
        };
        view.mesh_stats = [](renderer_mesh_stats_t *) { return false; };
        view.lod_stats = [](renderer_lod_stats_t *) { return false; };
        view.memory_stats = [](renderer_memory_stats_t *) { return false; };
        view.gpu_stats = [](renderer_gpu_stats_t *) { return false; };
        // The maximum is optional and always 8, while the current sample count returned is 1.
        view.msaa_samples = [](uint32_t *max) {
            if (max)
                *max = 8;
            return (uint32_t)1;
        };
        view.gpu_name = [](char *buffer, uint64_t size) {
            snprintf(buffer, size, "Test GPU");
            return true;
        };
        view.lookat_block = [](lookat_block_event_t *out) {
            *out = current()->views.lookat;
            return current()->views.block;
        };
        view.lookat_item = [](lookat_item_event_t *out) {
            *out = current()->views.lookat_item;
            return current()->views.item;
        };
        world.block_get = [](int32_t, int32_t, int32_t, uint64_t *w) {
            *w = current()->views.block_word;
            return current()->views.word;
        };
        world.strata_get = [](int32_t, int32_t, int32_t, chunk_strata_t *) { return false; };
        world.gas_get = [](int32_t, int32_t, int32_t, cell_gas_t *out) {
            *out = current()->views.gas_record;
            return current()->views.gas;
        };
        world.memory_get = [](chunk_store_memory_t *out) {
            current()->views.memory_reads++;
            *out = current()->views.chunk_memory;
            return current()->views.memory;
        };
        world.block_physics_get = [](packet_block_physics_response_t *out) {
            *out = current()->views.physics;
            return current()->views.readout;
        };
        // The same weather is given for each dimension and position, with a start tick of 0.
        world.weather_at = [](uint16_t, double, double, uint16_t *weather, uint64_t *start, uint64_t *end) {
            *weather = current()->views.weather_id;
            *start = 0;
            *end = current()->views.weather_end;
            return current()->views.column_weather;
        };
        net.stats_get = [](client_network_stats_t *out) { *out = current()->views.net; };
        net.world_tick_get = [] { return current()->views.world_tick; };
        net.tick_rate_get = [] { return current()->views.tick_rate; };
        // The order has to match the fields of client_api_t. Addresses are stored, so a test may
        // still change an entry of a table later, as when ui.draw is replaced.
        api = {&ui, &input, &view, &world, &net};
    }
    ~fake_client_t() { current() = nullptr; }

    std::vector<fake_draw_op_t> take()
    {
        std::vector<fake_draw_op_t> out;
        // The swap leaves ops empty, so the next take returns only what is recorded after this
        // one.
        out.swap(ops);
        return out;
    }
    // Returns the first widget of that name, or null. The pointer leads into the vector and may
    // dangle after another registration makes it grow.
    const ui_plugin_widget_t *widget(const std::string &name) const
    {
        for (const ui_plugin_widget_t &w : widgets)
            if (name == w.name)
                return &w;
        return nullptr;
    }
};

// Copies <build>/plugins/<folder> (library and asset folders) into the
// harness's plug-in folder.
inline void plugin_install(plugin_harness_t &h, const std::string &folder)
{
    namespace fs = std::filesystem;
    // The folder has to be built already: without it fs::copy below throws, and the test fails
    // there.
    const fs::path from = fs::path(MAPLORN_BINARY_DIR) / "plugins" / folder;
    const fs::path to = fs::path(h.tmp.file("plugins")) / folder;
    fs::create_directories(to);
    // Recursive brings the asset subfolders along with the library; overwriting allows installing
    // the same folder twice into one harness.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Starts the engine as a client with the fake table, then the application.
inline bool plugin_client_start(plugin_harness_t &h, fake_client_t &fake)
{
    if (!h.start_engine({}, ENGINE_HOST_CLIENT))
        return false;
    // The table has to be set before app_init, so that it is there when the application starts.
    // The manager is given a pointer, so the fake must stay alive until the context is set to null
    // again. If the engine fails to start, no table is set at all.
    plugins_client_context_set(&fake.api);
    h.app = app_init(h.engine);
    return h.app != nullptr;
}
