// The server program's configuration keys, registered in one place so that
// anything running the world service outside the program sees the same
// defaults.
#include "server/program/server_config.h"

#include "engine/config.h"
#include "server/program/join.h"
#include "server/scripting/entity_vm.h"
#include "server/scripting/server_commands.h"

// Registers each key with its default, help text and limits, and reads nothing back, so code that
// reads a setting should run after it. A default changed here changes it for every program that
// calls this function. The metas are locals passed by address, so those pointers are good only
// until the function returns.
void server_config_keys_register(void)
{
    // Braces zero every field the lambda does not set, so no meta carries stray stack values. A
    // step of 1 suits the integer keys, the only ones that use these ranges.
    auto range = [](double min, double max) {
        config_meta_t meta{};
        meta.min = min;
        meta.max = max;
        meta.step = 1;
        return meta;
    };
    config_meta_t none{};
    // Equal limits of 0 stand for no limits here: taken literally, 0 to 0 would leave world.seed
    // no value but 0. It differs from none only in its step of 1.
    config_meta_t unbounded = range(0, 0);
    // Where 0 has a meaning of its own, such as auto, never or no cap, the range has to start at
    // 0. Port, players, tick, tries and lockout start at 1 because 0 has no such meaning for them.
    // The units differ: lockout and seconds end at 86400 s, one day, while memory ends at 1048576
    // MiB, which is 1 TiB.
    config_meta_t port = range(1, 65535), players = range(1, 1000), tick = range(1, 120), pregen = range(0, 32),
                  overflow = range(0, 1000), chunk_threads = range(0, 256), height_threads = range(0, 64),
                  evict = range(0, 64), tries = range(1, 1000), lockout = range(1, 86400),
                  memory = range(0, 1048576), seconds = range(0, 86400);
    config_string_register("server.name", "Maplorn Server", "Server name", &none);
    config_string_register("server.address", "0.0.0.0", "Server address to bind to", &none);
    config_int_register("server.port", 1983, "Server port to bind to", &port);
    config_string_register("server.description", "", "Server description", &none);
    config_bool_register("server.discoverable", true, "Whether the server is discoverable on the local network",
                         &none);
    config_int_register("server.max_players", 16, "Maximum number of players allowed on the server", &players);
    config_string_register("server.motd", "", "Message of the day displayed to players on join", &none);
    config_string_register("server.password", "", "Password required to join the server (empty for no password)",
                           &none);
    // Works as a pair with the lockout key below: this one sets how many wrong passwords are
    // tolerated, that one how long the refusal lasts. Both defaults come from join.h, so the
    // numbers are kept in one place.
    config_int_register("server.password_tries", JOIN_PASSWORD_TRIES,
                        "Wrong passwords one address may send within a minute before its handshakes are refused",
                        &tries);
    config_int_register("server.password_lockout_seconds", JOIN_PASSWORD_LOCKOUT_S,
                        "How long an address that sent too many wrong passwords is refused, in seconds", &lockout);
    // The default of a JSON key is JSON text, so it has to parse: "[]" is an empty array, whereas
    // "" would not be valid JSON. The same goes for the two lists below.
    config_json_register("server.whitelist", "[]", "List of whitelisted player IDs allowed to join the server",
                         &none);
    config_json_register("server.banlist", "[]", "List of banned player IDs not allowed to join the server", &none);
    config_json_register("server.ops", "[]", "List of operator player IDs with elevated privileges", &none);
    config_string_register("server.icon", "", "URL of the server icon displayed in the server list (PNG)", &none);
    // The default of 20 ticks a second gives 1000 / 20 = 50 ms per tick.
    config_int_register("server.tick_rate", 20, "Simulation tick rate advertised to clients", &tick);
    config_int_register("server.spawn_pregen_radius", 2,
                        "Chunk radius around spawn pre-generated at startup before the server reports ready (0 = "
                        "spawn chunk only)",
                        &pregen);
    // The budget counts per tier pass, not per tick, so passes add up: two that both use the full
    // 20 ms take 40 ms of a 50 ms tick at the default rate. Weigh it against server.tick_rate when
    // changing either.
    config_int_register("server.physics_overflow_ms", 20,
                        "Wall-clock budget, per physics tier pass, for the awake cells OUTSIDE every player's halo (a "
                        "far fire, a settling lake nobody is near): past it the pass stops and the rest runs on later "
                        "ticks, slower but never skipped. The halo around each player always runs whole. 0 = no cap, "
                        "only the 16384-cell budget",
                        &overflow);
    config_int_register("server.chunk_threads", 0,
                        "Worker threads for chunk generation and serving (0 = auto: one per hardware thread). "
                        "Generation is CPU-bound and a walk over fresh terrain keeps every worker busy, so on a box "
                        "that also runs the client, fewer workers leave cores for rendering and the mesher at the cost "
                        "of slower terrain; a dedicated server keeps the auto",
                        &chunk_threads);
    // The escaped bytes are a UTF-8 dash. Keep the space after the last one: a hex escape swallows
    // every hex digit that follows it.
    config_int_register("server.height_threads", 0,
                        "Worker threads for the far-terrain height summaries the client's LOD is built from (0 = "
                        "auto: a quarter of the cores, at least 2). Its own lane so a teleport's thousand new regions "
                        "cannot starve the chunks the player is standing in \xe2\x80\x94 raise it when the distant "
                        "terrain fills in slowly, lower it when nearby chunks arrive late",
                        &height_threads);
    // 0 is a switch, not the smallest radius: going from 1 to 0 stops eviction and keeps more
    // chunks in memory, not fewer.
    config_int_register("server.chunk_evict_radius", 3,
                        "Chunk radius around each player kept resident; settled, saved chunks beyond it are evicted "
                        "from memory and reloaded from disk on demand (0 = never evict)",
                        &evict);
    config_int_register("server.empty_shutdown_seconds", 0,
                        "Shut down after this many seconds with no player connected (0 = never). The client sets it "
                        "on the singleplayer server it forks, so a crashed client can never leave one ticking the "
                        "world behind it",
                        &unbounded);
    config_int_register(EVM_MEMORY_KEY, 256,
                        "MiB the block-entity scripts' Lua state may hold; a handler or script that would grow it "
                        "past this fails with an error and the server goes on (0 = no cap)",
                        &memory);
    // The cap is per operator, so the total grows with the sessions: four at the default may hold
    // 4 * 512 = 2048 MiB, on top of the block-entity scripts' own 256.
    config_int_register(SERVER_COMMANDS_MEMORY_KEY, 512,
                        "MiB each operator's remote Lua session may hold; a line that would grow it past this fails "
                        "with an error and the server goes on (0 = no cap)",
                        &memory);
    config_int_register(SERVER_COMMANDS_TIME_KEY, 30,
                        "Seconds one remote Lua line (or an event callback of its session) may run before it is "
                        "stopped with an error (0 = no limit)",
                        &seconds);
    config_int_register("world.seed", 0,
                        "Seed used only when creating the world (--world.seed); ignored once world.json has one, "
                        "random if unset",
                        &unbounded);
    config_string_register("world.name", "",
                           "Display name used only when creating the world (--world.name, any UTF-8); defaults to "
                           "the folder key",
                           &none);
    // This key picks the folder, while world.name is only a label and may hold characters a folder
    // key may not.
    config_string_register("world", "default", "FOLDER of the world to load on server start (its key: a-z A-Z 0-9 _ -)",
                           &none);
}
