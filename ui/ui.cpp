// User interface stand-in: see ui.h.
#include "ui/ui.h"

#include <imgui.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "client/graphics/graphics.h"
#include "client/session/client_network.h"

static graphics_t *_ui_graphics = nullptr;
static std::mutex _ui_lock;
static bool _ui_pending = false;
static std::string _ui_pending_text;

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
    graphics_ui_draw_set(graphics, _ui_draw, nullptr);
    return true;
}

void ui_shutdown(void)
{
    if (_ui_graphics)
        graphics_ui_draw_set(_ui_graphics, nullptr, nullptr);
    _ui_graphics = nullptr;
}

bool ui_menu_mode_active(void)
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
