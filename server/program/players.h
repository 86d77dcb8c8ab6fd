// Player records: one JSON file per player in the world's "players" folder,
// loaded whole at start-up and kept in memory as an editable document next to
// a fixed summary. Edits mark a record changed; players_flush writes changed
// records through ".tmp" and rename, outside the records mutex. Called by the
// join policy, the simulation thread, the world service and server scripts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/json.h"

#define PLAYERS_TAG "Players"
// Record files read at start-up; more are left on disk unloaded.
#define PLAYERS_LOAD_MAX 4096
// Earlier names kept per record, oldest dropped first.
#define PLAYERS_LAST_NAMES_MAX 32
// Shortest gap between two renames of one player.
#define PLAYERS_RENAME_INTERVAL_MS 10000

// The public part of a record, as players_record_get copies it.
struct player_record_t {
    uint8_t uuid[16];        // server-side identity; names the file
    uint8_t client_uuid[16]; // identity the client presented on its first join
    char name[64];
    char mode[16]; // "DEFAULT" or "GODMODE"
    char last_seen[20];
    uint64_t last_seen_ms;
    uint32_t connections;
    bool has_position;
    double position[3];
    uint16_t dimension;
};

// Results of players_resolve_status.
enum {
    PLAYERS_RESOLVE_OK = 0,
    PLAYERS_RESOLVE_FAILED = 1,
    PLAYERS_RESOLVE_NAME_TAKEN = 2, // the name belongs to another record
};

// Creates the players folder, sets up the mutexes and loads the record files
// in byte order of their names. False when the folder cannot be made.
bool players_init(const char *world_folder);
// Flushes, frees every record and clears the store.
void players_shutdown(void);

// Cleans a player name in place, before any check or store uses it: drops
// control characters and the invisible ones that would let one name pass for
// another (C1 controls, zero-width and direction marks, the byte-order mark),
// then spaces at either end. The name may end up empty.
void players_name_clean(char *name);

// The join step: finds the record of the client uuid (renaming it when the
// name differs) or creates one, and writes its server uuid out. The name is
// cleaned first; refuses a name that another record has used (see
// players_name_owner) and one that cleans to nothing.
int players_resolve_status(const uint8_t client_uuid[16], const char *name, uint8_t out_uuid[16]);
bool players_resolve(const uint8_t client_uuid[16], const char *name, uint8_t out_uuid[16]);
// Without changing anything: the server uuid of the client's record.
bool players_lookup_client(const uint8_t client_uuid[16], uint8_t out_uuid[16]);
// The record a name belongs to: the one whose current name it is, else the
// first whose earlier names hold it. Case-sensitive.
bool players_name_owner(const char *name, uint8_t out_uuid[16]);

bool players_record_get(const uint8_t uuid[16], player_record_t *out);
// First record whose current name equals name exactly.
bool players_uuid_by_name(const char *name, uint8_t out_uuid[16]);
size_t players_count(void);
// Result of the flush it triggers.
bool players_mode_set(const uint8_t uuid[16], const char *mode);
// Result of the flush it triggers; false without writing when the cleaned name
// is empty, belongs to another record, or the player renamed less than the
// interval ago.
bool players_rename(const uint8_t uuid[16], const char *name);
// Records the position for the next flush. False for a coordinate that is not
// finite or lies outside the world's cell range.
bool players_position_save(const uint8_t uuid[16], double x, double y, double z, uint16_t dimension);
// Writes every changed record; false when any write failed.
bool players_flush(void);
// Whether a position may be stored or used: finite and inside the cell range.
bool players_position_valid(double x, double y, double z);

// For the inventory module, which edits the same documents under the same
// mutex. The document is valid while the mutex is held.
bool _players_lock(void); // false (not locked) when the store is not initialized
void _players_unlock(void);
json_doc_t *_players_document_locked(const uint8_t uuid[16]);
void _players_changed_mark_locked(const uint8_t uuid[16]);
