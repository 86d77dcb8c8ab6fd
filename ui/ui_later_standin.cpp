// Stand-in for the interface modules that have not landed (see ui_later.h):
// every operation gives its empty answer and records the call.
#include "ui/ui_later.h"

#include <imgui.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>

#include "audio/audio.h"
#include "client/graphics/graphics_texture.h"
#include "engine/intern.h"
#include "ui/ui_slot.h"

namespace {

std::mutex s_standin_lock;
std::vector<std::string> s_standin_calls;
std::map<std::string, void *, std::less<>> s_standin_textures;

// Keeps at most 4096 lines and drops further ones until ui_standin_calls_take empties the list.
void _standin_record(const std::string &line)
{
    std::lock_guard<std::mutex> guard(s_standin_lock);
    if (s_standin_calls.size() < 4096)
        s_standin_calls.push_back(line);
}

std::string _standin_text(const char *text)
{
    // Building a std::string from a null pointer is undefined, so null becomes the visible text
    // "(null)".
    return text ? text : "(null)";
}

} // namespace

std::vector<std::string> ui_standin_calls_take(void)
{
    std::lock_guard<std::mutex> guard(s_standin_lock);
    std::vector<std::string> out;
    // The swap hands the lines over without copying them and leaves the list empty, which also
    // makes room under the 4096 limit again.
    out.swap(s_standin_calls);
    return out;
}

static bool _standin_assets_ready(void)
{
    return true;
}

// Tests name an item's icon "item:<id>".
static void *_standin_item_icon(const char *item, uint8_t shape, uint32_t *tint)
{
    (void)shape;
    if (tint)
        *tint = 0xFFFFFF;
    if (!item)
        return nullptr;
    std::lock_guard<std::mutex> guard(s_standin_lock);
    auto it = s_standin_textures.find(std::string("item:") + item);
    return it == s_standin_textures.end() ? nullptr : it->second;
}

void ui_standin_texture_set(const char *key, void *texture)
{
    // This lock is held to the end of the function and is not recursive, so nothing called below
    // may come back into _standin_record or _standin_item_icon on this thread.
    std::lock_guard<std::mutex> guard(s_standin_lock);
    if (texture)
        s_standin_textures[key] = texture;
    else
        s_standin_textures.erase(key);
    static std::map<std::string, graphics_texture_t, std::less<>> s_handles;
    ui_texture_source_t source{};
    source.ready = _standin_assets_ready;
    ui_texture_source_set(&source);
    graphics_texture_t *held = nullptr;
    if (texture) {
        // Nodes of a std::map do not move, so a registered handle keeps its address when other
        // keys are added. Setting a key again reuses its handle and changes only texture_id; for a
        // null texture held stays null, and that is what gets registered.
        held = &s_handles[key];
        held->texture_id = texture;
    }
    ui_texture_register(intern_get(key), held);
    // Only an "item:" key installs the icon lookup as the slot source; other keys leave the slot
    // source as it is.
    if (std::string_view(key).starts_with("item:")) {
        ui_slot_source_t slots{};
        slots.item_icon = _standin_item_icon;
        ui_slot_source_set(&slots);
    }
}






void ui_hotbar_notice_set(const char *text, const char *colour)
{
    _standin_record("ui_hotbar_notice_set " + _standin_text(text) + " " + _standin_text(colour));
    // Recorded for the tests, and shown: the notice is real.
    ui_client_notice_set(text, colour);
}


uint32_t audio_play(const char *key, uint32_t channel, const void *options)
{
    _standin_record("audio_play " + _standin_text(key) + " " + std::to_string(channel) + (options ? " options" : ""));
    // Recorded for the tests, and played: the audio engine is real.
    return audio_play(key, channel, static_cast<const audio_play_opts_t *>(options));
}
