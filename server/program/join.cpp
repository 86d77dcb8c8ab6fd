// Join policy and server callbacks: access lists, authentication, god mode,
// renames, the ready sequence, departures and pre-generation progress.
#include "server/program/join.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/commands.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/ids.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_player.h"
#include "server/program/players.h"
#include "server/program/server_network.h"
#include "server/program/simulation.h"
#include "server/world/weather_service.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_bindings.h"
#include "server/scripting/server_commands.h"
#include "server/world/world_service.h"
#include "world/dimensions.h"
#include "world/worlds.h"

#define _JOIN_MODE_GOD "GODMODE"
#define _JOIN_MODE_DEFAULT "DEFAULT"

static server_network_t *_network = nullptr;
static uint64_t _disconnect_listener = 0;

// The run's own operator grant; kept apart from what "server.ops" persists
// because only it may name a client identity.
static std::mutex _grant_mutex;
static std::string _grant;

// Wrong passwords per peer address.
struct _join_guesses_t {
    uint64_t window_ms = 0; // first wrong try of the current window
    uint32_t count = 0;
    uint64_t locked_until_ms = 0;
};
static std::mutex _guess_mutex;
static std::unordered_map<std::string, _join_guesses_t> _guesses;

static std::string _join_uuid_text(const uint8_t uuid[16])
{
    if (!uuid)
        return "?";
    uuid_t id;
    memcpy(id.bytes, uuid, 16);
    char text[37];
    uuid_format(&id, text);
    return text;
}

// Access lists.

void join_op_grant_set(const char *text)
{
    std::lock_guard<std::mutex> hold(_grant_mutex);
    _grant = text ? text : "";
}

// Whether the run's grant names the player by the identity its client
// presented: a local launcher knows its player by nothing else. Never when the
// grant is some record's server uuid, which a peer may present as its own.
static bool _join_grant_matches(const char *entry, const uuid_t *parsed, const uint8_t *uuid)
{
    {
        std::lock_guard<std::mutex> hold(_grant_mutex);
        if (_grant.empty() || _grant != entry)
            return false;
    }
    player_record_t record, holder;
    return players_record_get(uuid, &record) && memcmp(record.client_uuid, parsed->bytes, 16) == 0 &&
           !players_record_get(parsed->bytes, &holder);
}

// Whether one list element names the player: a UUID text its server uuid (or,
// for the run's grant, its client identity), any other text a name the player
// owns (or would own: nobody has it yet). A client identity is the peer's
// choice, so a persisted entry never matches one.
static bool _join_entry_matches(const char *entry, const uint8_t *uuid, const char *name, bool grants)
{
    uuid_t parsed;
    if (strlen(entry) == 36 && uuid_parse(entry, &parsed)) {
        if (!uuid)
            return false;
        return memcmp(parsed.bytes, uuid, 16) == 0 || (grants && _join_grant_matches(entry, &parsed, uuid));
    }
    uint8_t owner[16];
    if (players_name_owner(entry, owner))
        return uuid && memcmp(owner, uuid, 16) == 0;
    return name && strcmp(entry, name) == 0;
}

bool join_list_entry_names(const char *key, const char *entry, const uint8_t uuid[16], const char *name)
{
    return key && entry && _join_entry_matches(entry, uuid, name, strcmp(key, "server.ops") == 0);
}

static bool _player_list_contains(const char *key, const uint8_t *uuid, const char *name, bool *empty)
{
    if (empty)
        *empty = true;
    char *text = config_json_get(key);
    if (!text)
        return false;
    json_doc_t doc;
    bool parsed = json_parse(&doc, text, strlen(text), nullptr, nullptr);
    mem_free(text);
    if (!parsed || !doc.IsArray())
        return false;
    if (empty)
        *empty = doc.Empty();
    for (json_value_t::ConstValueIterator v = doc.Begin(); v != doc.End(); ++v)
        if (v->IsString() && join_list_entry_names(key, v->GetString(), uuid, name))
            return true;
    return false;
}

bool join_client_is_op(const uint8_t uuid[16], const char *name)
{
    return _player_list_contains("server.ops", uuid, name ? name : "", nullptr);
}

// Remote commands name the player by its name (or uuid text).
static bool _join_operator_check(const char *player, void *user)
{
    (void)user;
    if (!player || !player[0])
        return false;
    uuid_t parsed;
    uint8_t uuid[16];
    if (strlen(player) == 36 && uuid_parse(player, &parsed))
        memcpy(uuid, parsed.bytes, 16);
    else if (!players_name_owner(player, uuid))
        return false;
    player_record_t record;
    const char *name = players_record_get(uuid, &record) ? record.name : player;
    return join_client_is_op(uuid, name);
}

// Authentication.

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guess was right.
static bool _join_secret_equal(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la > lb ? la : lb;
    volatile unsigned diff = (unsigned)(la ^ lb);
    for (size_t i = 0; i < n; i++) {
        unsigned ca = i < la ? (unsigned char)a[i] : 0u;
        unsigned cb = i < lb ? (unsigned char)b[i] : 0u;
        diff = diff | (ca ^ cb);
    }
    return diff == 0;
}

// Spawn dimension and position of the open world; zero without dimensions.
static void _join_world_spawn(uint16_t *dimension, double xyz[3])
{
    *dimension = 0;
    xyz[0] = xyz[1] = xyz[2] = 0;
    world_entry_t *world = worlds_get();
    if (!world || world->dimension_count == 0)
        return;
    uint32_t index = worlds_spawn_dimension_get(world);
    if (index >= world->dimension_count)
        index = 0;
    *dimension = (uint16_t)index;
    dimension_spawn_get(&world->dimensions[index], xyz);
}

static bool _join_dimension_valid(uint16_t dimension)
{
    world_entry_t *world = worlds_get();
    return !world || dimension < world->dimension_count;
}

static void _join_scatter(const uint8_t uuid[16], join_spawn_t *spawn)
{
    uint16_t dimension = 0;
    double base[3];
    _join_world_spawn(&dimension, base);
    uint64_t state = 0x14650fb0739d0383ull;
    for (int i = 0; i < 16; i++) {
        state ^= uuid[i];
        state *= 0x100000001b3ull;
    }
    int32_t dx = rand_range_i32(&state, -16, 16);
    int32_t dz = rand_range_i32(&state, -16, 16);
    double pos[3] = {base[0] + dx, base[1], base[2] + dz};
    double resolved[3];
    if (world_service_spawn_resolve(dimension, pos[0], pos[2], resolved))
        memcpy(pos, resolved, sizeof(pos));
    spawn->x = pos[0];
    spawn->y = pos[1];
    spawn->z = pos[2];
    spawn->dimension = dimension;
}

// Wrong-password limits: the settings, or their defaults when unset.
static uint32_t _join_password_tries(void)
{
    int64_t n = config_int_get("server.password_tries");
    return n > 0 ? (uint32_t)n : JOIN_PASSWORD_TRIES;
}

static uint64_t _join_password_lockout_ms(void)
{
    int64_t s = config_int_get("server.password_lockout_seconds");
    return (uint64_t)(s > 0 ? s : JOIN_PASSWORD_LOCKOUT_S) * 1000u;
}

// Drops what no longer limits anybody; with the table still full, the entry
// idle longest goes, so a peer with many addresses cannot grow it.
static void _join_guesses_prune_locked(uint64_t now)
{
    for (auto it = _guesses.begin(); it != _guesses.end();) {
        bool idle = now - it->second.window_ms >= JOIN_PASSWORD_WINDOW_MS && now >= it->second.locked_until_ms;
        it = idle ? _guesses.erase(it) : std::next(it);
    }
    if (_guesses.size() < JOIN_PASSWORD_ADDRESSES_MAX)
        return;
    auto oldest = _guesses.begin();
    for (auto it = _guesses.begin(); it != _guesses.end(); ++it)
        if (std::max(it->second.window_ms, it->second.locked_until_ms) <
            std::max(oldest->second.window_ms, oldest->second.locked_until_ms))
            oldest = it;
    _guesses.erase(oldest);
}

// Whether the address is shut out for guessing.
static bool _join_guesses_locked_out(const char *address)
{
    uint64_t now = time_monotonic_ms_get();
    std::lock_guard<std::mutex> hold(_guess_mutex);
    auto it = _guesses.find(address);
    return it != _guesses.end() && now < it->second.locked_until_ms;
}

// Counts a wrong password; the try that reaches the limit shuts the address
// out and says so, once.
static void _join_guesses_count(const char *address)
{
    uint64_t now = time_monotonic_ms_get();
    uint32_t tries = _join_password_tries();
    uint64_t lockout = _join_password_lockout_ms();
    std::lock_guard<std::mutex> hold(_guess_mutex);
    auto it = _guesses.find(address);
    if (it == _guesses.end()) {
        _join_guesses_prune_locked(now);
        it = _guesses.emplace(address, _join_guesses_t{}).first;
    }
    _join_guesses_t &g = it->second;
    if (g.count == 0 || now - g.window_ms >= JOIN_PASSWORD_WINDOW_MS) {
        g.window_ms = now;
        g.count = 0;
    }
    if (++g.count < tries)
        return;
    g.count = 0;
    g.locked_until_ms = now + lockout;
    logger_log(LOG_WARN, JOIN_TAG, "Too many wrong passwords from %s: its handshakes are refused for %llu s", address,
               (unsigned long long)(lockout / 1000u));
}

uint8_t join_client_authenticate(const uint8_t client_uuid[16], const char *raw_name, const char *address,
                                 const char *password, uint8_t player_uuid[16], join_spawn_t *spawn)
{
    char name[64] = "";
    if (raw_name)
        string_copy(name, raw_name, sizeof(name));
    players_name_clean(name);
    const char *shown = name[0] ? name : "?";
    const char *from = address ? address : "?";
    if (!client_uuid || !player_uuid || !name[0]) {
        logger_log(LOG_ERROR, JOIN_TAG, "Failed to resolve a player record for '%s' (%s)", shown, from);
        return JOIN_STATUS_REJECTED;
    }
    char *secret = config_string_get("server.password");
    bool guarded = secret && secret[0];
    // A shut-out address is not even checked: its next guess cannot be right.
    bool shut_out = guarded && _join_guesses_locked_out(from);
    bool wrong = guarded && !shut_out && !_join_secret_equal(password ? password : "", secret);
    mem_free(secret);
    if (shut_out)
        return JOIN_STATUS_WRONG_PASSWORD;
    if (wrong) {
        logger_log(LOG_INFO, JOIN_TAG, "Player '%s' (%s) sent a wrong password", shown, from);
        _join_guesses_count(from);
        return JOIN_STATUS_WRONG_PASSWORD;
    }
    // Nothing is created before every check passed: the uuid of a returning
    // player is known, a new one has none yet.
    uint8_t known_uuid[16];
    bool known = players_lookup_client(client_uuid, known_uuid);
    uint8_t owner[16];
    if (players_name_owner(name, owner) && (!known || memcmp(owner, known_uuid, 16) != 0)) {
        logger_log(LOG_INFO, JOIN_TAG, "Player '%s' (%s) claimed a name that belongs to another player", shown,
                   from);
        return JOIN_STATUS_REJECTED;
    }
    const uint8_t *uuid = known ? known_uuid : nullptr;
    std::string uuid_text = _join_uuid_text(uuid ? uuid : client_uuid);
    if (_player_list_contains("server.banlist", uuid, name, nullptr)) {
        logger_log(LOG_INFO, JOIN_TAG, "Banned player '%s' (%s) tried to join", shown, uuid_text.c_str());
        return JOIN_STATUS_BANNED;
    }
    bool empty = true;
    if (!_player_list_contains("server.whitelist", uuid, name, &empty) && !empty) {
        logger_log(LOG_INFO, JOIN_TAG, "Non-whitelisted player '%s' (%s) tried to join", shown, uuid_text.c_str());
        return JOIN_STATUS_REJECTED;
    }
    int resolved = players_resolve_status(client_uuid, name, player_uuid);
    if (resolved == PLAYERS_RESOLVE_NAME_TAKEN) {
        logger_log(LOG_INFO, JOIN_TAG, "Player '%s' (%s) claimed a name that belongs to another player", shown,
                   from);
        return JOIN_STATUS_REJECTED;
    }
    if (resolved != PLAYERS_RESOLVE_OK) {
        logger_log(LOG_ERROR, JOIN_TAG, "Failed to resolve a player record for '%s' (%s)", shown, from);
        return JOIN_STATUS_REJECTED;
    }
    if (!spawn)
        return JOIN_STATUS_ACCEPTED;
    *spawn = join_spawn_t{};
    player_record_t record;
    bool has_record = players_record_get(player_uuid, &record);
    if (has_record && record.has_position && _join_dimension_valid(record.dimension) &&
        players_position_valid(record.position[0], record.position[1], record.position[2])) {
        spawn->x = record.position[0];
        spawn->y = record.position[1];
        spawn->z = record.position[2];
        spawn->dimension = record.dimension;
    } else {
        _join_scatter(player_uuid, spawn);
    }
    spawn->valid = 1;
    // The mode in the record is only honoured while the player is an operator.
    spawn->godmode = has_record && strcmp(record.mode, _JOIN_MODE_GOD) == 0 && join_client_is_op(player_uuid, name);
    return JOIN_STATUS_ACCEPTED;
}

bool join_client_godmode(const uint8_t uuid[16], const char *name, bool requested, bool current)
{
    if (!uuid)
        return false;
    if (join_client_is_op(uuid, name)) {
        players_mode_set(uuid, requested ? _JOIN_MODE_GOD : _JOIN_MODE_DEFAULT);
        return requested;
    }
    // A player can send this as fast as the connection carries it: once per 5 s.
    static log_throttle_keyed_t throttle;
    logger_log_throttled_keyed(&throttle, uuid, 0, 5000, LOG_INFO, JOIN_TAG,
                               "Non-op player '%s' (%s) requested god mode %s, denied", name && name[0] ? name : "?",
                               _join_uuid_text(uuid).c_str(), requested ? "on" : "off");
    // Operators are checked again at every request: a player no longer on the
    // list loses god mode it still had.
    (void)current;
    return false;
}

static void _join_notice_send(const uint8_t uuid[16], const char *text)
{
    packet_message_t message{};
    message.kind = 0;
    string_copy(message.text, text, sizeof(message.text));
    uint8_t bytes[1024];
    net_buffer_t writer = net_buffer_writer(bytes, sizeof(bytes));
    if (packet_message_write(&writer, &message))
        server_network_send_reliable(_network, uuid, PACKET_MESSAGE, bytes, (size_t)writer.position);
}

bool join_client_rename(const uint8_t uuid[16], const char *raw_name)
{
    // Checked and told as it will be shown, not as the peer sent it.
    char name[64] = "";
    if (raw_name)
        string_copy(name, raw_name, sizeof(name));
    players_name_clean(name);
    if (uuid && players_rename(uuid, name))
        return true;
    logger_log(LOG_WARN, JOIN_TAG, "Failed to persist a rename to '%s'", name[0] ? name : "?");
    uint8_t owner[16];
    if (uuid && name[0] && players_name_owner(name, owner) && memcmp(owner, uuid, 16) != 0) {
        std::string text = std::string("The name '") + name + "' belongs to another player";
        _join_notice_send(uuid, text.c_str());
    }
    return false;
}

void join_client_player_ready(const uint8_t uuid[16])
{
    if (!uuid)
        return;
    world_service_dimensions_send(uuid);
    player_record_t record;
    bool has_record = players_record_get(uuid, &record);
    server_commands_list_send(uuid, has_record ? record.name : nullptr);
    simulation_world_time_send(uuid);
    server_inventory_send(uuid);
    if (has_record) {
        world_service_items_send(uuid, record.dimension);
        world_service_wires_send(uuid, record.dimension);
    }
    weather_service_client_ready(uuid);
}

void join_client_disconnected(const void *payload, size_t size)
{
    // Only the fields read here need to be present, wherever padding ends.
    const size_t needed = offsetof(net_client_event_t, dimension) + sizeof(uint16_t);
    if (!payload || size < needed)
        return;
    net_client_event_t event{};
    memcpy(&event, payload, size < sizeof(event) ? size : sizeof(event));
    players_position_save(event.uuid, event.x, event.y, event.z, event.dimension);
    world_service_block_entity_watch_drop(event.uuid);
}

static void _join_disconnected_event(event_t *event, void *user)
{
    (void)user;
    if (event)
        join_client_disconnected(event->payload, (size_t)event->size);
}

bool join_pregen_reports(uint32_t done, uint32_t total, float *fraction)
{
    float f = total == 0 ? 1.0f : (float)done / (float)total;
    bool report = total <= 20 || done == total || done % (total / 20) == 0;
    if (fraction)
        *fraction = f;
    return report;
}

void join_pregen_progress(uint32_t done, uint32_t total, server_network_t *network)
{
    float fraction = 0;
    if (join_pregen_reports(done, total, &fraction))
        server_network_progress_set(network, "base:loading.generating_spawn", fraction);
}

bool join_init(server_network_t *network)
{
    _network = network;
    {
        std::lock_guard<std::mutex> hold(_guess_mutex);
        _guesses.clear();
    }
    commands_operator_check_set(_join_operator_check, nullptr);
    uint32_t type = events_type_register("net:client_disconnected");
    if (type != EVENTS_TYPE_INVALID)
        _disconnect_listener = events_listen(type, _join_disconnected_event, nullptr);
    if (!_disconnect_listener)
        logger_log(LOG_WARN, JOIN_TAG, "Failed to listen to departures; positions are saved only periodically");
    return true;
}

void join_shutdown(void)
{
    if (_disconnect_listener)
        events_unlisten(_disconnect_listener);
    _disconnect_listener = 0;
    commands_operator_check_set(nullptr, nullptr);
    _network = nullptr;
}
