// User interface stand-in: see ui.h.
#include "ui/ui.h"

#include <imgui.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "client/graphics/graphics.h"
#include "client/graphics/input.h"
#include "client/session/client_network.h"

static graphics_t *_ui_graphics = nullptr;
static std::mutex _ui_lock;
static bool _ui_pending = false;
static std::string _ui_pending_text;
static bool _ui_menu = false;
static uint64_t _ui_menu_listener = 0;

static void _ui_menu_action(void *context, bool pressed, void *user)
{
    (void)context, (void)user;
    if (pressed)
        ui_menu_mode_toggle();
}

static const char *_ui_state_name(uint8_t state)
{
    switch (state) {
    case CLIENT_CONN_CONNECTING: return "connecting";
    case CLIENT_CONN_HANDSHAKING: return "handshaking";
    case CLIENT_CONN_AWAITING_SERVER: return "waiting for the server";
    case CLIENT_CONN_SYNCING_ASSETS: return "syncing assets";
    case CLIENT_CONN_IN_GAME: return "in game";
    default: return "disconnected";
    }
}

static void _ui_draw(graphics_t *graphics, void *user)
{
    (void)graphics, (void)user;
    client_network_t *net = client_network_get();
    uint8_t state = net ? client_network_state_get(net) : (uint8_t)CLIENT_CONN_DISCONNECTED;
    std::string line;
    {
        std::lock_guard<std::mutex> guard(_ui_lock);
        if (_ui_pending && state == CLIENT_CONN_DISCONNECTED)
            line = "connecting";
        else
            line = _ui_state_name(state);
        if (!_ui_pending && !_ui_pending_text.empty() && state == CLIENT_CONN_DISCONNECTED)
            line += " (" + _ui_pending_text + ")";
    }
    ImGuiIO &io = ImGui::GetIO();
    ImVec2 size(320, 120);
    ImGui::SetNextWindowPos(ImVec2((io.DisplaySize.x - size.x) * 0.5f, (io.DisplaySize.y - size.y) * 0.5f),
                            ImGuiCond_Always);
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    ImGui::Begin("Maplorn", nullptr,
                 ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted("Maplorn");
    ImGui::Text("Connection: %s", line.c_str());
    ImGui::End();
}

bool ui_init(graphics_t *graphics)
{
    if (!graphics)
        return false;
    _ui_graphics = graphics;
    _ui_menu = false;
    _ui_menu_listener = input_action_listen(INPUT_MENU, _ui_menu_action, nullptr, nullptr);
    graphics_ui_draw_set(graphics, _ui_draw, nullptr);
    return true;
}

void ui_shutdown(void)
{
    if (_ui_graphics)
        graphics_ui_draw_set(_ui_graphics, nullptr, nullptr);
    if (_ui_menu_listener)
        input_action_unlisten(_ui_menu_listener);
    _ui_menu_listener = 0;
    _ui_graphics = nullptr;
}

bool ui_menu_mode_active(void)
{
    return _ui_menu;
}

void ui_menu_mode_exit(void)
{
    _ui_menu = false;
}

void ui_menu_mode_toggle(void)
{
    _ui_menu = !_ui_menu;
}

int32_t ui_screen_current(void)
{
    client_network_t *net = client_network_get();
    return net && client_network_state_get(net) == CLIENT_CONN_IN_GAME ? UI_SCREEN_GAME : UI_SCREEN_MAIN;
}

bool ui_game_pointer_active(void)
{
    return false;
}

void ui_game_pointer_move(int32_t dx, int32_t dy)
{
    (void)dx, (void)dy;
}

bool ui_slot_held_owns_click(void)
{
    return false;
}

client_api_t *ui_plugin_context_get(void)
{
    return nullptr;
}

void ui_session_pending_set(bool pending, const char *text)
{
    std::lock_guard<std::mutex> guard(_ui_lock);
    _ui_pending = pending;
    _ui_pending_text = text ? text : "";
}
