// Join policy and server callbacks: who may join and where a joining player is
// placed, god-mode requests, renames, the moment a player is ready, departures
// and spawn pre-generation progress. main hands these to the network session's
// callback table, the event bus and remote commands.
//
// The access lists "server.whitelist", "server.banlist" and "server.ops" are
// read at every check. A UUID entry matches the player with that server uuid;
// a name entry matches the record that owns the name (players_name_owner), so a
// name nobody may claim twice cannot be borrowed to get through a list. The
// client identity a peer presents is its own choice and matches no entry, but
// for the run's "--op" grant (a local launcher's child server knows its player
// by nothing else) when that is no record's server uuid.
#pragma once

#include <cstddef>
#include <cstdint>

struct server_network_t;

#define JOIN_TAG "Server"
// Wrong passwords one address may send within the window before its
// handshakes are refused for the lockout ("server.password_tries" and
// "server.password_lockout_seconds" override the defaults).
#define JOIN_PASSWORD_TRIES 5
#define JOIN_PASSWORD_WINDOW_MS 60000u
#define JOIN_PASSWORD_LOCKOUT_S 300
// Addresses whose wrong passwords are remembered at once.
#define JOIN_PASSWORD_ADDRESSES_MAX 4096

// Authentication statuses this policy answers.
enum {
    JOIN_STATUS_ACCEPTED = 0,
    JOIN_STATUS_BANNED = 3,
    JOIN_STATUS_REJECTED = 4,
    JOIN_STATUS_WRONG_PASSWORD = 5,
};

// The authentication answer (the network session's spawn record).
struct join_spawn_t {
    uint8_t valid;
    double x, y, z;
    uint16_t dimension;
    uint8_t godmode;
};

// Keeps the session for sends and progress; registers the operator test for
// remote commands and the "net:client_disconnected" listener. NULL network is
// allowed (nothing is sent then).
bool join_init(server_network_t *network);
void join_shutdown(void);

// The "--op" value of this run, or NULL for none.
void join_op_grant_set(const char *text);
// Whether "server.ops" names the player (by server uuid, or by a name the
// player owns). Any thread.
bool join_client_is_op(const uint8_t uuid[16], const char *name);
// Whether one entry of the access list at key names the player with that
// server uuid (NULL when it has no record) and name.
bool join_list_entry_names(const char *key, const char *entry, const uint8_t uuid[16], const char *name);
// The join policy: password (an address that sent too many wrong ones is
// refused for a while), name ownership, ban list, white list, then the record
// and the spawn, all on the cleaned name. player_uuid holds the client uuid on
// entry and the server uuid on acceptance. spawn may be NULL.
uint8_t join_client_authenticate(const uint8_t client_uuid[16], const char *name, const char *address,
                                 const char *password, uint8_t player_uuid[16], join_spawn_t *spawn);
// The resulting god-mode state.
bool join_client_godmode(const uint8_t uuid[16], const char *name, bool requested, bool current);
// Whether the rename (to the cleaned name) is allowed and persisted.
bool join_client_rename(const uint8_t uuid[16], const char *name);
// Sends the joining client its initial world state, in order.
void join_client_player_ready(const uint8_t uuid[16]);
// Body of the "net:client_disconnected" listener: saves the leaving player's
// position. A payload too short for the fields it reads is ignored.
void join_client_disconnected(const void *payload, size_t size);
// Progress callback of spawn pre-generation (main thread).
void join_pregen_progress(uint32_t done, uint32_t total, server_network_t *network);
// Whether the pre-generation call with done of total reports, and the fraction.
bool join_pregen_reports(uint32_t done, uint32_t total, float *fraction);
