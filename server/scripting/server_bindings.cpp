// Console functions over the network session, the player records and the
// access lists; every PlayerObject is a snapshot built anew for each call.
#include "server/scripting/server_bindings.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "content/item_state.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/ids.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/text_console.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "server/program/inventory.h"
#include "server/program/join.h"
#include "server/program/players.h"
#include "server/program/server_network.h"
#include "server/program/simulation.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/lua_fields.h"
#include "server/scripting/server_commands.h"
#include "server/world/world_service.h"
#include "server/world/ws_block_ops.h"
#include "world/chunk.h"
#include "world/console_lua_world.h"
#include "world/worlds.h"

// Lets console scripts look up, move, equip, message and kick players, edit the access lists, and
// freeze, inspect or reload the server; it also applies inventory requests and sends inventories
// to clients. server_bindings_register stores the session in g_net, and while that is null,
// functions that need it raise an error, return false or give empty data. A player argument is
// first reduced to a 16-byte UUID, which then keys the calls into the session and the player
// records. Inventory changes go to the records first, and the whole inventory is sent afterwards.
// Access lists are JSON arrays in the config, edited as read, change and store under one lock.
#define _SB_TAG "Server"
// Divisor that turns an impulse in N·s into a change of velocity: an impulse of 160 along x adds 2
// to the velocity on that axis.
#define _SB_IMPULSE_MASS 80.0f
// Longest message in bytes, without the terminating zero; buffers for it need one byte more.
#define _SB_TEXT_MAX 511

// The session given to server_bindings_register, null while there is none. It is borrowed: nothing
// here frees it.
static server_network_t *g_net = nullptr;

// Gives 0 when there is no session, no uuid or no position for the player, so callers can pass the
// result straight on to the inventory calls without a check of their own.
float server_player_ambient_k(const uint8_t uuid[16])
{
    double x = 0, y = 0, z = 0;
    uint16_t dimension = 0;
    if (!g_net || !uuid || !server_network_player_position_get(g_net, uuid, &x, &y, &z, &dimension))
        return 0.0f;
    // floor, not a plain cast, picks the cell: x = -0.5 lies in cell -1, while a cast would give
    // 0.
    return world_service_ambient_k(dimension, (int32_t)std::floor(x), (int32_t)std::floor(y),
                                   (int32_t)std::floor(z));
}

// ---- inventories ----

bool server_inventory_packet_build(const uint8_t uuid[16], packet_player_inventory_t *packet)
{
    if (!uuid || !packet)
        return false;
    // Cleared before the lookups that can fail, so a caller that gets false for an unknown player
    // still holds an empty packet.
    memset(packet, 0, sizeof(*packet));
    player_record_t record;
    // The record's contents are not used; the lookup only separates an unknown player, which
    // fails, from a known one whose inventory is empty, which succeeds with count 0.
    if (!players_record_get(uuid, &record))
        return false;
    std::vector<player_slot_view_t> rows(PLAYERS_INVENTORY_ROWS_MAX);
    uint32_t n = players_inventory_get(uuid, rows.data(), PLAYERS_INVENTORY_ROWS_MAX);
    for (uint32_t i = 0; i < n && i < PACKET_INVENTORY_SLOTS_MAX; i++) {
        packet_inventory_slot_t *slot = &packet->slots[i];
        string_copy(slot->slot, rows[i].slot, sizeof(slot->slot));
        string_copy(slot->item, rows[i].item, sizeof(slot->item));
        slot->count = rows[i].count;
        slot->state = rows[i].state;
        // The struct copy above handed the state to the packet. Resetting the row leaves the
        // packet as its one owner, to be released by packet_player_inventory_free.
        rows[i].state = item_state_t{};
        // The row reports a payload in a field beside the state, whereas the packet tells of it by
        // a flag within the state.
        if (rows[i].has_payload)
            slot->state.flags |= ITEM_STATE_FLAG_PAYLOAD;
    }
    // Rows past the packet's last slot were not handed over, so their states have to be freed
    // here.
    for (uint32_t i = PACKET_INVENTORY_SLOTS_MAX; i < n; i++)
        item_state_free(&rows[i].state);
    packet->count = (uint8_t)(n < PACKET_INVENTORY_SLOTS_MAX ? n : PACKET_INVENTORY_SLOTS_MAX);
    return true;
}

// Build and send as one step: the tick and the network thread both send
// inventories, and a snapshot built first but queued last left a client
// with a hand the server had already refilled.
static std::mutex g_inventory_send_mutex;

void server_inventory_send(const uint8_t uuid[16])
{
    if (!g_net || !uuid)
        return;
    std::lock_guard<std::mutex> in_order(g_inventory_send_mutex);
    // The packet lives on the heap, and the non-throwing new turns a failed allocation into a null
    // pointer, in which case nothing is sent.
    std::unique_ptr<packet_player_inventory_t> packet(new (std::nothrow) packet_player_inventory_t());
    if (!packet || !server_inventory_packet_build(uuid, packet.get()))
        return;
    // Upper bound for the serialized size: one byte, then 168 bytes plus ITEM_STATE_BOUND_BASE for
    // each slot. Three slots give 505 bytes plus three times that constant. A field added to the
    // slot format has to be added here as well, or the writer runs out of room.
    size_t bound = 1 + (size_t)packet->count * (2 + 32 + 2 + 128 + 4 + ITEM_STATE_BOUND_BASE);
    std::vector<uint8_t> bytes(bound);
    net_buffer_t writer = net_buffer_writer(bytes.data(), bytes.size());
    // Only the bytes up to the writer's position are sent; the rest of the buffer is spare room
    // from the bound.
    if (packet_player_inventory_write(&writer, packet.get()))
        server_network_send_reliable(g_net, uuid, PACKET_PLAYER_INVENTORY, bytes.data(), (size_t)writer.position);
    else
        logger_log(LOG_ERROR, PLAYERS_TAG, "Failed to serialize packet type %u", (unsigned)PACKET_PLAYER_INVENTORY);
    // Releases the item states that the build moved into the packet, whether or not the writing
    // succeeded.
    packet_player_inventory_free(packet.get());
}

// Setting a slot to any item makes items from nothing: only an operator in
// god mode may, whatever the session's own check said.
static bool _sb_may_conjure(const uint8_t uuid[16])
{
    // The name for the operator check is taken from the stored record, and a player without a
    // record is refused.
    player_record_t record;
    return players_record_get(uuid, &record) && strcmp(record.mode, "GODMODE") == 0 &&
           join_client_is_op(uuid, record.name);
}

void server_inventory_set_apply(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count,
                                void *user)
{
    (void)user;
    if (!uuid || !slot || !slot[0])
        return;
    if (_sb_may_conjure(uuid)) {
        // An empty item name or a count of 0 means clearing the slot, which needs the same
        // permission as filling it.
        if (item && item[0] && count != 0)
            players_slot_set(uuid, slot, item, count, nullptr);
        else
            players_slot_set(uuid, slot, nullptr, 0, nullptr);
    }
    // Sent after a refusal too, so that a client which already showed the change gets the server's
    // inventory back.
    server_inventory_send(uuid);
}

void server_slot_move_apply(const uint8_t uuid[16], const char *from, const char *to, uint32_t count, void *user)
{
    (void)user;
    if (!uuid || !from || !from[0] || !to || !to[0])
        return;
    // The result is ignored on purpose of the reply below: moved or refused, the client receives
    // the inventory as the records now hold it.
    players_slot_move(uuid, from, to, count, server_player_ambient_k(uuid));
    server_inventory_send(uuid);
}

// ---- player argument and PlayerObject ----

// The text of argument idx: a table's uuid field or a string (a Lua argument
// error otherwise), cut to 63 bytes; false for an empty one.
static bool _sb_arg_text(lua_State *L, int idx, char out[64])
{
    // Emptied first, so that a table whose uuid field is missing or not a string ends as false.
    out[0] = 0;
    if (lua_istable(L, idx)) {
        lua_getfield(L, idx, "uuid");
        const char *text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
        // The text is copied before the pop, while the stack still keeps the Lua string alive.
        if (text)
            string_copy(out, text, 64);
        lua_pop(L, 1);
        return out[0] != 0;
    }
    // luaL_checkstring also takes a number and converts it in place, so the argument is a string
    // afterwards.
    const char *text = luaL_checkstring(L, idx);
    string_copy(out, text, 64);
    return out[0] != 0;
}

// UUID text, else the exact name of a connected player.
static bool _sb_player_resolve(lua_State *L, int idx, uint8_t uuid[16])
{
    char text[64];
    if (!_sb_arg_text(L, idx, text))
        return false;
    uuid_t parsed;
    // UUID text is accepted as it stands, without asking whether such a player exists or is
    // connected. Callers that need a live player must find that out themselves, as _sb_players_get
    // does through _sb_connected.
    if (uuid_parse(text, &parsed)) {
        memcpy(uuid, &parsed, 16);
        return true;
    }
    if (!g_net)
        return false;
    server_player_info_t *rows = nullptr;
    uint64_t n = server_network_players_get(g_net, &rows);
    bool found = false;
    for (uint64_t i = 0; i < n && !found; i++)
        if (strcmp(rows[i].name, text) == 0) {
            memcpy(uuid, rows[i].uuid, 16);
            found = true;
        }
    // The session allocates the rows and the caller releases them, whether or not a name matched.
    mem_free(rows);
    return found;
}

// Fills *out with the player's current row and leaves it untouched when the result is false, so
// callers must test the result before they read it.
static bool _sb_connected(const uint8_t uuid[16], server_player_info_t *out)
{
    if (!g_net)
        return false;
    server_player_info_t *rows = nullptr;
    uint64_t n = server_network_players_get(g_net, &rows);
    bool found = false;
    for (uint64_t i = 0; i < n && !found; i++)
        if (memcmp(rows[i].uuid, uuid, 16) == 0) {
            *out = rows[i];
            found = true;
        }
    mem_free(rows);
    return found;
}

static void _sb_uuid_push(lua_State *L, const uint8_t uuid[16])
{
    char text[40];
    uuid_t id;
    memcpy(&id, uuid, 16);
    uuid_format(&id, text);
    lua_pushstring(L, text);
}

// Declared ahead because the member table needs their addresses, while the bodies come after the
// helpers they use.
static int _sb_player_kick(lua_State *L);
static int _sb_player_teleport(lua_State *L);
static int _sb_player_apply_impulse(lua_State *L);
static int _sb_player_set_mode(lua_State *L);
static int _sb_player_rename(lua_State *L);
static int _sb_player_msg(lua_State *L);
static int _sb_player_inventory(lua_State *L);
static int _sb_player_set_slot(lua_State *L);
static int _sb_player_give(lua_State *L);
static int _sb_player_slot_move(lua_State *L);

// Rows without a function only document fields, which _sb_player_push sets itself; the others are
// the methods. The table is passed on without a length, so the row of nulls must stay last.
static const console_member_t _sb_player_members[] = {
    {"uuid", nullptr, "PlayerObject.uuid: the player's UUID"},
    {"name", nullptr, "PlayerObject.name: the display name"},
    {"ip", nullptr, "PlayerObject.ip: the address it connects from"},
    {"port", nullptr, "PlayerObject.port: its port"},
    {"pos", nullptr, "PlayerObject.pos: where it stands, a { x, y, z, dim } position"},
    {"yaw", nullptr,
     "PlayerObject.yaw: where it looks, degrees (0 = -Z, 90 = +X); Orient.facing(yaw) turns a block toward it"},
    {"pitch", nullptr, "PlayerObject.pitch: how far up it looks, degrees"},
    {"kick", _sb_player_kick, "PlayerObject:kick([reason]): kick from the server"},
    {"teleport", _sb_player_teleport, "PlayerObject:teleport(pos): move it (no pos.dim = stay in its dimension)"},
    {"applyImpulse", _sb_player_apply_impulse,
     "PlayerObject:applyImpulse(vec) -> boolean: N\xC2\xB7s at once, added to its velocity"},
    {"setMode", _sb_player_set_mode, "PlayerObject:setMode(mode): \"NORMAL\" | \"GODMODE\""},
    {"rename", _sb_player_rename, "PlayerObject:rename(name): live rename mid-session"},
    {"msg", _sb_player_msg, "PlayerObject:msg(text): a private chat line"},
    {"inventory", _sb_player_inventory, "PlayerObject:inventory() -> table: { [slot] = { item, count, ... } }"},
    {"setSlot", _sb_player_set_slot, "PlayerObject:setSlot(slot, stack): set/clear an inventory slot (nil clears)"},
    {"give", _sb_player_give,
     "PlayerObject:give(item[, count[, state]]) -> integer: into the hands; how many stored"},
    {"move", _sb_player_slot_move,
     "PlayerObject:move(from, to[, count]): move/merge/swap a stack between two of its slots"},
    {nullptr, nullptr, nullptr},
};

static void _sb_player_push(lua_State *L, const server_player_info_t *row)
{
    // Size hint for the table: seven fields set below and ten methods from _sb_player_members.
    lua_createtable(L, 0, 17);
    _sb_uuid_push(L, row->uuid);
    lua_setfield(L, -2, "uuid");
    lua_pushstring(L, row->name);
    lua_setfield(L, -2, "name");
    lua_pushstring(L, row->address);
    lua_setfield(L, -2, "ip");
    lua_pushinteger(L, row->tcp_port);
    lua_setfield(L, -2, "port");
    console_lua_pos_push(L, row->x, row->y, row->z, row->dimension);
    lua_setfield(L, -2, "pos");
    // Radians to degrees, the factor being 180 / pi: a yaw of 1.5708 is shown as about 90.
    lua_pushnumber(L, (double)(row->yaw * 57.29578f));
    lua_setfield(L, -2, "yaw");
    lua_pushnumber(L, (double)(row->pitch * 57.29578f));
    lua_setfield(L, -2, "pitch");
    console_members_set(L, _sb_player_members);
}

// ---- Players ----

static int _sb_players_list(lua_State *L)
{
    // The table is made before the session check, so scripts get an empty list, not nil, when the
    // server is offline.
    lua_newtable(L);
    if (!g_net)
        return 1;
    server_player_info_t *rows = nullptr;
    uint64_t n = server_network_players_get(g_net, &rows);
    for (uint64_t i = 0; i < n; i++) {
        _sb_player_push(L, &rows[i]);
        lua_rawseti(L, -2, (int)(i + 1));
    }
    mem_free(rows);
    return 1;
}

static int _sb_players_get(lua_State *L)
{
    uint8_t uuid[16];
    server_player_info_t row;
    // Resolving alone is not enough: the UUID of a player who is not connected resolves, but has
    // no row to build an object from, and so gives nil.
    if (!_sb_player_resolve(L, 1, uuid) || !_sb_connected(uuid, &row)) {
        lua_pushnil(L);
        return 1;
    }
    _sb_player_push(L, &row);
    return 1;
}

// The player a PlayerObject method is called on; raises "<name>: player not
// found" when it cannot be resolved, or when online and the server is offline.
static void _sb_self(lua_State *L, const char *name, uint8_t uuid[16], bool online)
{
    // luaL_error does not return, so callers may use uuid without a check. With online false, UUID
    // text works even without a session, while a name still needs one. Passing true asks for a
    // session, not for this player to be connected.
    if ((online && !g_net) || !_sb_player_resolve(L, 1, uuid))
        luaL_error(L, "%s: player not found", name);
}

static int _sb_player_rename(lua_State *L)
{
    uint8_t uuid[16];
    _sb_self(L, "rename", uuid, true);
    const char *name = luaL_checkstring(L, 2);
    // The record and every client see the cleaned name, checked against its owner.
    char clean[64];
    // The name is cut to 63 bytes and then cleaned; the test for an empty name comes last because
    // cleaning may leave nothing.
    string_copy(clean, name, sizeof(clean));
    players_name_clean(clean);
    if (!clean[0])
        return luaL_error(L, "rename: name is empty");
    // The records are asked first because they can refuse the name; the session hears of it only
    // once they have accepted.
    if (!players_rename(uuid, clean))
        return luaL_error(L, "rename: refused (the name belongs to another player, or the player was renamed too "
                             "recently)");
    if (!server_network_player_rename(g_net, uuid, clean))
        return luaL_error(L, "rename: player not connected");
    return 0;
}

static int _sb_player_set_slot(lua_State *L)
{
    uint8_t uuid[16];
    _sb_self(L, "setSlot", uuid, false);
    const char *slot = luaL_checkstring(L, 2);
    if (!slot[0])
        return luaL_error(L, "setSlot: slot name is empty");
    // clearing only chooses the error text at the end; it turns false once a real stack is about
    // to be stored.
    bool ok = false, clearing = true;
    if (lua_isnoneornil(L, 3)) {
        ok = players_slot_set(uuid, slot, nullptr, 0, nullptr);
    } else if (lua_istable(L, 3)) {
        lua_getfield(L, 3, "item");
        // Copied into a std::string because the value is popped on the next line but still needed
        // for the store.
        std::string item = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
        lua_pop(L, 1);
        if (item.empty())
            return luaL_error(L, "setSlot: 'item' is required");
        lua_getfield(L, 3, "count");
        // A missing count, or one that is not a number, means 1; a fraction is dropped, so 2.9
        // stores 2.
        lua_Integer count = lua_type(L, -1) == LUA_TNUMBER ? (lua_Integer)lua_tonumber(L, -1) : 1;
        lua_pop(L, 1);
        if (count <= 0) {
            // A count of zero or less clears the slot just as nil does, but the table must still
            // name an item to get this far.
            ok = players_slot_set(uuid, slot, nullptr, 0, nullptr);
        } else {
            clearing = false;
            item_state_t state{};
            // The other stack properties are read from the same table as item and count. The state
            // belongs to this function, which frees it after the store whatever the result.
            item_state_lua_read(L, 3, &state);
            // Counts above 32 bits are clamped, not wrapped: 5000000000 becomes 4294967295, where
            // a bare cast would store 705032704.
            ok = players_slot_set(uuid, slot, item.c_str(), count > UINT32_MAX ? UINT32_MAX : (uint32_t)count,
                                  &state);
            item_state_free(&state);
        }
    } else {
        return luaL_error(L, "setSlot: expected a { item, count } table or nil");
    }
    if (!ok)
        return luaL_error(L, clearing ? "setSlot: failed to clear the slot" : "setSlot: failed to set the slot");
    server_inventory_send(uuid);
    return 0;
}

static int _sb_player_inventory(lua_State *L)
{
    uint8_t uuid[16];
    _sb_self(L, "inventory", uuid, false);
    std::vector<player_slot_view_t> rows(PLAYERS_INVENTORY_ROWS_MAX);
    uint32_t n = players_inventory_get(uuid, rows.data(), PLAYERS_INVENTORY_ROWS_MAX);
    // n is only a size hint; the entries are keyed by slot name, not by position.
    lua_createtable(L, 0, (int)n);
    for (uint32_t i = 0; i < n; i++) {
        lua_newtable(L);
        lua_pushstring(L, rows[i].item);
        lua_setfield(L, -2, "item");
        lua_pushinteger(L, rows[i].count);
        lua_setfield(L, -2, "count");
        item_state_lua_push(L, &rows[i].state);
        // A payload shows up as an empty table, so a script can see that there is one but not what
        // it holds.
        if (rows[i].has_payload) {
            lua_newtable(L);
            lua_setfield(L, -2, "payload");
        }
        lua_setfield(L, -2, rows[i].slot);
        // Each row's state belongs to this function and is freed once its values are in the Lua
        // table.
        item_state_free(&rows[i].state);
    }
    return 1;
}

static int _sb_player_give(lua_State *L)
{
    uint8_t uuid[16];
    _sb_self(L, "give", uuid, false);
    const char *item = luaL_checkstring(L, 2);
    if (!item[0])
        return luaL_error(L, "give: 'item' is required");
    lua_Integer count = lua_type(L, 3) == LUA_TNUMBER ? (lua_Integer)lua_tonumber(L, 3) : 1;
    // Nothing to give is no error: the answer is 0, and neither the records nor the client are
    // touched.
    if (count <= 0) {
        lua_pushinteger(L, 0);
        return 1;
    }
    const uint32_t asked = count > UINT32_MAX ? UINT32_MAX : (uint32_t)count;
    item_state_t state{};
    // Without a state table the zero-initialized state is used.
    if (lua_istable(L, 4))
        item_state_lua_read(L, 4, &state);
    // The return value is the part that found no room, not the part that was stored.
    const uint32_t left = players_inventory_add(uuid, item, asked, &state, server_player_ambient_k(uuid));
    item_state_free(&state);
    server_inventory_send(uuid);
    // Asking for 10 with 3 left over returns 7. The inner minimum keeps the unsigned subtraction
    // from wrapping should left ever exceed asked.
    lua_pushinteger(L, (lua_Integer)(asked - (left < asked ? left : asked)));
    return 1;
}

static int _sb_player_slot_move(lua_State *L)
{
    uint8_t uuid[16];
    _sb_self(L, "slotMove", uuid, false);
    const char *from = luaL_checkstring(L, 2);
    const char *to = luaL_checkstring(L, 3);
    // An absent count is 0, which stands for the whole stack; a negative one is treated the same
    // way.
    lua_Integer count = luaL_optinteger(L, 4, 0);
    if (count < 0)
        count = 0;
    const bool moved = players_slot_move(uuid, from, to, count > UINT32_MAX ? UINT32_MAX : (uint32_t)count,
                                         server_player_ambient_k(uuid));
    // Sent before the result is looked at, because luaL_error leaves the function and a refused
    // move should refresh the client too.
    server_inventory_send(uuid);
    if (!moved)
        return luaL_error(L,
                          "slotMove: '%s' -> '%s' refused (empty, unknown/unavailable slot, not accepted, or no room)",
                          from, to);
    return 0;
}

// The text cut to what a MESSAGE carries, without control characters: it
// reaches logs, the console and every client.
static std::string _sb_message_text(lua_State *L, int idx)
{
    size_t length = 0;
    const char *text = luaL_checklstring(L, idx, &length);
    char cut[_SB_TEXT_MAX + 1];
    // Counts bytes: a text of 600 is cut to 511, which leaves the last place in the buffer for the
    // terminator.
    const size_t n = length < _SB_TEXT_MAX ? length : _SB_TEXT_MAX;
    memcpy(cut, text, n);
    // The terminator must be in place before sv_text_clean, which gets no length. The result also
    // ends at the first zero byte if the script's string contained one.
    cut[n] = 0;
    sv_text_clean(cut);
    return cut;
}

static void _sb_line_print(const std::string &line)
{
    // The line goes in as an argument to a fixed format, so a percent sign in a message is printed
    // and not interpreted.
    logger_log(LOG_INFO, "Chat", "%s", line.c_str());
    text_console_print(line.c_str());
}

static int _sb_msg(lua_State *L)
{
    if (!g_net)
        return luaL_error(L, "msg: server offline");
    const std::string text = _sb_message_text(L, 1);
    if (lua_isnoneornil(L, 2)) {
        // The console line is written before the send, so it appears even when the send then fails
        // and raises.
        _sb_line_print("[server] " + text);
        // A null uuid addresses everyone; the private branch below passes the player's.
        if (!server_network_message_send(g_net, nullptr, "", text.c_str()))
            return luaL_error(L, "msg: message too long");
        return 0;
    }
    uint8_t uuid[16];
    if (!_sb_player_resolve(L, 2, uuid))
        return luaL_error(L, "msg: player not found");
    // Only a label for the console line. A table has no text form, and lua_tostring would give
    // null for it, which must not reach the string concatenation, so it is shown as a question
    // mark.
    const char *who = lua_type(L, 2) == LUA_TSTRING || lua_type(L, 2) == LUA_TNUMBER ? lua_tostring(L, 2) : "?";
    _sb_line_print(std::string("[server -> ") + who + "] " + text);
    if (!server_network_message_send(g_net, uuid, "", text.c_str()))
        return luaL_error(L, "msg: send failed");
    return 0;
}

// ---- PlayerObject methods ----

static int _sb_player_msg(lua_State *L)
{
    uint8_t uuid[16];
    _sb_self(L, "msg", uuid, true);
    // The text is argument 2 here, since the object itself is argument 1. Unlike Players.msg, this
    // way of sending leaves no line in the log or on the console.
    const std::string text = _sb_message_text(L, 2);
    if (!server_network_message_send(g_net, uuid, "", text.c_str()))
        return luaL_error(L, "msg: send failed");
    return 0;
}

static int _sb_player_kick(lua_State *L)
{
    uint8_t uuid[16];
    _sb_self(L, "kick", uuid, true);
    server_network_client_kick(g_net, uuid);
    return 0;
}

static int _sb_player_teleport(lua_State *L)
{
    uint8_t uuid[16];
    _sb_self(L, "teleport", uuid, true);
    double at[3] = {0, 0, 0};
    uint16_t now = 0;
    // Read first to learn the dimension the player is in: it is the default for a position without
    // dim, and is compared with the target after the move.
    server_network_player_position_get(g_net, uuid, &at[0], &at[1], &at[2], &now);
    uint16_t dimension = now;
    if (!lua_istable(L, 2) || !console_lua_pos_get(L, 2, at, &dimension))
        return luaL_error(L, "teleport: expected a {x, y, z[, dim]} position");
    // A player stands only where the world keeps cells.
    lua_pos_check(L, at, CHUNK_WORLD_LIMIT, "teleport");
    if (!server_network_player_teleport(g_net, uuid, at[0], at[1], at[2], dimension))
        return luaL_error(L, "teleport: failed");
    // The items and wires of the new dimension are sent only after a successful change of
    // dimension; a move within the same one skips this.
    if (dimension != now) {
        world_service_items_send(uuid, dimension);
        world_service_wires_send(uuid, dimension);
    }
    return 0;
}

static int _sb_player_apply_impulse(lua_State *L)
{
    uint8_t uuid[16];
    _sb_self(L, "applyImpulse", uuid, true);
    luaL_checktype(L, 2, LUA_TTABLE);
    float v[3] = {0, 0, 0};
    const char *axes[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; i++) {
        lua_getfield(L, 2, axes[i]);
        // A missing axis, or one that is not a number, counts as 0, so { y = 400 } is a valid
        // impulse that adds 5 along y.
        const double value = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0.0;
        lua_pop(L, 1);
        // The check runs on the double before the cast, because a value outside the float range
        // would not survive the narrowing. The division by the mass follows.
        v[i] = (float)lua_number_check(L, value, -LUA_NUMBER_F32_MAX, LUA_NUMBER_F32_MAX, "applyImpulse", axes[i]) /
               _SB_IMPULSE_MASS;
    }
    lua_pushboolean(L, server_network_player_impulse(g_net, uuid, v[0], v[1], v[2]));
    return 1;
}

static int _sb_player_set_mode(lua_State *L)
{
    uint8_t uuid[16];
    _sb_self(L, "setMode", uuid, true);
    // Anything but a string becomes the empty text and so ends in the error for an unknown mode.
    const char *mode = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
    const bool god = strcmp(mode, "GODMODE") == 0;
    if (!god && strcmp(mode, "NORMAL") != 0)
        return luaL_error(L, "setMode: expected \"NORMAL\" or \"GODMODE\"");
    // The session goes first, and the record is changed only if the session accepted the mode.
    if (!server_network_godmode_set(g_net, uuid, god ? 1 : 0))
        return luaL_error(L, "setMode: failed to set the mode");
    // The script's NORMAL is stored as DEFAULT. The stored GODMODE is the text that
    // _sb_may_conjure compares with, so the two have to stay the same.
    players_mode_set(uuid, god ? "GODMODE" : "DEFAULT");
    return 0;
}

// ---- access lists ----

// Two sessions editing one list must not each store over the other's change.
static std::mutex g_list_locks[3];

// Any key other than the first two gets the third lock, which today serves server.ops; a further
// list would share it until given its own.
static std::mutex *_sb_list_lock(const char *key)
{
    return strcmp(key, "server.whitelist") == 0 ? &g_list_locks[0]
           : strcmp(key, "server.banlist") == 0 ? &g_list_locks[1]
                                                : &g_list_locks[2];
}

// The string entries of the list at key; anything unreadable reads as none.
static std::vector<std::string> _sb_list_read(const char *key)
{
    std::vector<std::string> out;
    char *text = config_json_get(key);
    if (!text)
        return out;
    json_doc_t doc;
    // Entries that are not strings are skipped: ["a", 5, "b"] reads as a and b, and the next store
    // writes back just those two.
    if (json_parse(&doc, text, strlen(text), nullptr, nullptr) && doc.IsArray())
        for (const json_value_t &entry : doc.GetArray())
            if (entry.IsString())
                out.emplace_back(entry.GetString(), entry.GetStringLength());
    mem_free(text);
    return out;
}

static bool _sb_list_store(const char *key, const std::vector<std::string> &entries)
{
    // The strings are copied into the document's allocator, so the document does not depend on the
    // vector while it is written out.
    json_doc_t doc;
    doc.SetArray();
    for (const std::string &entry : entries)
        doc.PushBack(json_value_t(entry.c_str(), (rapidjson::SizeType)entry.size(), doc.GetAllocator()),
                     doc.GetAllocator());
    char *text = json_write_alloc(&doc, 0, nullptr);
    // The config is touched only when the text could be written, so a failed conversion leaves the
    // stored list as it was.
    const bool stored = text && config_json_set(key, text);
    mem_free(text);
    return stored;
}

// The list argument: false (and nothing changes) for an empty text or a
// table without a usable uuid.
static bool _sb_list_arg(lua_State *L, char out[64])
{
    // A table goes on to _sb_arg_text, which reads its uuid field; any other argument must be text
    // or a number, or this raises.
    if (!lua_istable(L, 1))
        luaL_checkstring(L, 1);
    return _sb_arg_text(L, 1, out);
}

static int _sb_list_list(lua_State *L, const char *key)
{
    std::vector<std::string> entries = _sb_list_read(key);
    lua_createtable(L, (int)entries.size(), 0);
    for (size_t i = 0; i < entries.size(); i++) {
        lua_pushlstring(L, entries[i].data(), entries[i].size());
        lua_rawseti(L, -2, (int)(i + 1));
    }
    return 1;
}

// The player a list argument names: UUID text as given, a name first among
// the connected players and then as the records' owner of that name.
static bool _sb_list_player(const char *text, uint8_t uuid[16])
{
    uuid_t parsed;
    // Text that parses as a UUID is taken without a lookup, so a player who has never joined can
    // be listed this way.
    if (uuid_parse(text, &parsed)) {
        memcpy(uuid, parsed.bytes, 16);
        return true;
    }
    bool found = false;
    // Without a session the search goes straight to the records, so names can still be resolved
    // while offline.
    if (g_net) {
        server_player_info_t *rows = nullptr;
        uint64_t n = server_network_players_get(g_net, &rows);
        for (uint64_t i = 0; i < n && !found; i++)
            if (strcmp(rows[i].name, text) == 0) {
                memcpy(uuid, rows[i].uuid, 16);
                found = true;
            }
        mem_free(rows);
    }
    // A stored name belongs to the record that first used it.
    return found || players_name_owner(text, uuid);
}

// A list argument and the player it resolves to, if any.
struct _sb_list_target_t {
    // Borrowed from the caller, whose buffer has to outlive the target.
    const char *text;
    bool resolved;
    // Meaningful only when resolved is true.
    uint8_t uuid[16];
};

static _sb_list_target_t _sb_list_target(const char *text)
{
    _sb_list_target_t target{text, false, {}};
    target.resolved = _sb_list_player(text, target.uuid);
    return target;
}

// Whether an entry stands for the argument: the same text, or an entry that
// names the player the argument resolves to, as the join policy reads it.
static bool _sb_list_entry_is(const char *key, const std::string &entry, const _sb_list_target_t &target)
{
    // When nobody could be resolved, only the exact text counts, so an entry with an unknown name
    // can still be found and removed.
    return entry == target.text ||
           (target.resolved && join_list_entry_names(key, entry.c_str(), target.uuid, target.text));
}

static int _sb_list_has(lua_State *L, const char *key)
{
    char text[64];
    if (!_sb_list_arg(L, text)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // Resolved once before the loop, since a lookup may fetch the whole player list.
    const _sb_list_target_t target = _sb_list_target(text);
    bool found = false;
    for (const std::string &entry : _sb_list_read(key))
        found = found || _sb_list_entry_is(key, entry, target);
    lua_pushboolean(L, found);
    return 1;
}

static bool _sb_list_add_text(const char *key, const char *text)
{
    // Held from the read to the store, so no other edit of this list can fall between them.
    std::lock_guard<std::mutex> hold(*_sb_list_lock(key));
    std::vector<std::string> entries = _sb_list_read(key);
    // An entry already present counts as success without a write. The comparison is by text only,
    // so a player's name and UUID can stand side by side as two entries.
    for (const std::string &entry : entries)
        if (entry == text)
            return true;
    entries.emplace_back(text);
    return _sb_list_store(key, entries);
}

static int _sb_list_add(lua_State *L, const char *key)
{
    char text[64];
    if (!_sb_list_arg(L, text)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // The text is stored as the script gave it, a name staying a name; Ops.add is the one that
    // converts to a UUID first.
    lua_pushboolean(L, _sb_list_add_text(key, text));
    return 1;
}

static int _sb_list_remove(lua_State *L, const char *key)
{
    char text[64];
    if (!_sb_list_arg(L, text)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // Everything that would still let the player through goes.
    const _sb_list_target_t target = _sb_list_target(text);
    // Taken after the target is resolved, so the lookups in the session and the records do not run
    // under the list lock.
    std::lock_guard<std::mutex> hold(*_sb_list_lock(key));
    std::vector<std::string> kept;
    for (std::string &entry : _sb_list_read(key))
        if (!_sb_list_entry_is(key, entry, target))
            kept.push_back(std::move(entry));
    // True means that the list was stored, not that an entry matched: removing an unlisted player
    // also gives true.
    lua_pushboolean(L, _sb_list_store(key, kept));
    return 1;
}

// A lua_CFunction cannot carry a key of its own, so each list gets four thin functions with the
// key built in. The operator list is written out by hand because its add and remove do more.
#define _SB_LIST_FNS(prefix, key)                                                                                      \
    static int _sb_##prefix##_list(lua_State *L) { return _sb_list_list(L, key); }                                     \
    static int _sb_##prefix##_add(lua_State *L) { return _sb_list_add(L, key); }                                       \
    static int _sb_##prefix##_remove(lua_State *L) { return _sb_list_remove(L, key); }                                 \
    static int _sb_##prefix##_has(lua_State *L) { return _sb_list_has(L, key); }

_SB_LIST_FNS(whitelist, "server.whitelist")
_SB_LIST_FNS(banlist, "server.banlist")

static int _sb_ops_list(lua_State *L)
{
    return _sb_list_list(L, "server.ops");
}

static int _sb_ops_has(lua_State *L)
{
    return _sb_list_has(L, "server.ops");
}

static int _sb_ops_add(lua_State *L)
{
    char text[64];
    if (!_sb_list_arg(L, text)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    std::string entry = text;
    uuid_t parsed;
    // A name is replaced by the UUID text of the player it resolves to, and UUID text is kept as
    // given. A name that nobody owns is stored unchanged, with a warning.
    if (!uuid_parse(text, &parsed)) {
        uint8_t uuid[16];
        if (_sb_list_player(text, uuid)) {
            char formatted[40];
            memcpy(&parsed, uuid, 16);
            uuid_format(&parsed, formatted);
            entry = formatted;
        } else {
            logger_log(LOG_WARN, _SB_TAG, "Ops.add: could not resolve '%s' to a UUID, storing the name", text);
        }
    }
    const bool stored = _sb_list_add_text("server.ops", entry.c_str());
    // The refresh also runs when the entry was already listed, as _sb_list_add_text reports that
    // as success.
    if (stored)
        server_commands_operators_refresh();
    lua_pushboolean(L, stored);
    return 1;
}

static int _sb_ops_remove(lua_State *L)
{
    const int results = _sb_list_remove(L, "server.ops");
    // Reads back the boolean that _sb_list_remove has just pushed, which remains on the stack as
    // the result for the script.
    if (lua_toboolean(L, -1))
        server_commands_operators_refresh();
    return results;
}

// ---- globals ----

static int _sb_freeze(lua_State *L)
{
    // No argument or nil means freeze. Lua counts every value but false and nil as true, so
    // freeze(0) freezes too.
    simulation_freeze(lua_isnoneornil(L, 1) ? true : lua_toboolean(L, 1) != 0);
    // Returns the state read back from the simulation, not the argument.
    lua_pushboolean(L, simulation_frozen_get());
    return 1;
}

static int _sb_is_server(lua_State *L)
{
    lua_pushboolean(L, 1);
    return 1;
}

static int _sb_server_info(lua_State *L)
{
    // Size hint matching the eight fields set below.
    lua_createtable(L, 0, 8);
    lua_pushinteger(L, simulation_tick_rate_get());
    lua_setfield(L, -2, "tps");
    lua_pushboolean(L, simulation_frozen_get());
    lua_setfield(L, -2, "frozen");
    lua_pushnumber(L, simulation_tps_measured_get());
    lua_setfield(L, -2, "tps_measured");
    lua_pushnumber(L, simulation_tick_ms_get());
    lua_setfield(L, -2, "tick_ms");
    uint64_t players = 0;
    if (g_net) {
        server_player_info_t *rows = nullptr;
        // Only the count is wanted, but the call also allocates the rows, so they are released
        // unread. Offline the count stays 0.
        players = server_network_players_get(g_net, &rows);
        mem_free(rows);
    }
    lua_pushinteger(L, (lua_Integer)players);
    lua_setfield(L, -2, "player_count");
    // Milliseconds to seconds with the fraction kept: 90500 becomes 90.5.
    lua_pushnumber(L, (double)simulation_uptime_ms_get() / 1000.0);
    lua_setfield(L, -2, "uptime");
    lua_pushnumber(L, mem_usage_mb_get());
    lua_setfield(L, -2, "memory");
    lua_pushstring(L, version_string_get());
    lua_setfield(L, -2, "version");
    return 1;
}

bool server_bindings_reload(void)
{
    if (!g_net)
        return false;
    logger_log(LOG_INFO, _SB_TAG, "Reload requested: refreshing assets and world config");
    // Readiness is withdrawn before anything is reloaded and given back afterwards even if a step
    // failed, so a bad asset or config does not leave the server marked as not ready.
    server_network_ready_set(g_net, 0);
    server_network_loading_set(g_net, 1, 1, "base:loading.reloading");
    const bool assets = assets_reload();
    // Kept in a variable of its own so that the worlds are reloaded even after the assets failed;
    // joining the two calls with && would skip this one.
    const bool worlds = worlds_reload();
    server_network_ready_set(g_net, 1);
    if (!assets)
        logger_log(LOG_WARN, _SB_TAG, "Reload: asset reload reported a failure");
    if (!worlds)
        logger_log(LOG_WARN, _SB_TAG, "Reload: world config reload reported a failure");
    return assets && worlds;
}

static int _sb_reload(lua_State *L)
{
    // Raising here lets a script tell an offline server from a reload that ran and returned false.
    if (!g_net)
        return luaL_error(L, "reload: server offline");
    lua_pushboolean(L, server_bindings_reload());
    return 1;
}

// ---- registration ----

struct _sb_row_t {
    // Null for a global function such as reload().
    const char *table;
    const char *name;
    lua_CFunction function;
    const char *help;
};

static const _sb_row_t _sb_security_rows[] = {
    {"Security.Whitelist", "list", _sb_whitelist_list, "Security.Whitelist.list(): array of whitelisted entries"},
    {"Security.Whitelist", "add", _sb_whitelist_add, "Security.Whitelist.add(player): add to the whitelist"},
    {"Security.Whitelist", "remove", _sb_whitelist_remove,
     "Security.Whitelist.remove(player): remove from the whitelist"},
    {"Security.Whitelist", "has", _sb_whitelist_has, "Security.Whitelist.has(player): whether a player is whitelisted"},
    {"Security.Banlist", "list", _sb_banlist_list, "Security.Banlist.list(): array of banned entries"},
    {"Security.Banlist", "add", _sb_banlist_add, "Security.Banlist.add(player): add to the banlist"},
    {"Security.Banlist", "remove", _sb_banlist_remove, "Security.Banlist.remove(player): remove from the banlist"},
    {"Security.Banlist", "has", _sb_banlist_has, "Security.Banlist.has(player): whether a player is banned"},
    {"Security.Ops", "list", _sb_ops_list, "Security.Ops.list(): array of operator entries"},
    {"Security.Ops", "add", _sb_ops_add, "Security.Ops.add(player): grant operator"},
    {"Security.Ops", "remove", _sb_ops_remove, "Security.Ops.remove(player): revoke operator"},
    {"Security.Ops", "has", _sb_ops_has, "Security.Ops.has(player): whether a player is an operator"},
};

// Several functions here are also PlayerObject methods. That works because both forms pass the
// player as argument 1: p:give(item) and Players.give(p, item) reach the function with the same
// stack. Players.msg takes the text first and so has a function of its own.
static const _sb_row_t _sb_players_rows[] = {
    {"Players", "list", _sb_players_list, "Players.list() -> table: every PlayerObject"},
    {"Players", "get", _sb_players_get, "Players.get(player) -> PlayerObject: by name/UUID/object, nil when unknown"},
    {"Players", "rename", _sb_player_rename, "Players.rename(player, name): rename a connected player mid-session"},
    {"Players", "setSlot", _sb_player_set_slot,
     "Players.setSlot(player, slot, { item, count }|nil): set/clear an inventory slot"},
    {"Players", "inventory", _sb_player_inventory,
     "Players.inventory(player): the player's inventory { [slot] = { item, count } }"},
    {"Players", "give", _sb_player_give,
     "Players.give(player, item[, count[, state]]) -> integer: add items to a player's hands (stacking, state = "
     "the per-stack keys); the count stored"},
    {"Players", "move", _sb_player_slot_move,
     "Players.move(player, from, to[, count]): move/merge/swap a stack between two slots (0 = all); raises when "
     "refused"},
    {"Players", "msg", _sb_msg,
     "Players.msg(text[, player]): broadcast a server message, or send it privately to one player"},
    {nullptr, "reload", _sb_reload, "reload(): reload server assets + world config; connected clients re-sync"},
    {nullptr, "isServer", _sb_is_server, "isServer(): true on the server"},
    {nullptr, "serverInfo", _sb_server_info, "serverInfo(): { tps, player_count, uptime, memory, version }"},
    {nullptr, "freeze", _sb_freeze, "freeze([frozen]): freeze/unfreeze the simulation; returns the new state"},
};

bool server_bindings_register(server_network_t *network)
{
    g_net = network;
    // Each registration stands to the left of && ok, so it runs even after an earlier one failed,
    // and the result is true only if all succeeded.
    bool ok = true;
    for (const _sb_row_t &row : _sb_security_rows)
        ok = console_command_register(row.table, row.name, row.function, nullptr, row.help) && ok;
    ok = console_type_document("PlayerObject", "A connected player (Players.get/list)", _sb_player_members) && ok;
    for (const _sb_row_t &row : _sb_players_rows)
        ok = console_command_register(row.table, row.name, row.function, nullptr, row.help) && ok;
    return ok;
}
