// Slash commands written in Lua: the Commands table (register, unregister,
// list, get, execute) and the command scripts "scripts/commands" and
// "scripts/commands_<variant>" of every namespace, re-run after each asset load.
#pragma once

struct console_session_t;

// Registers the Commands table with the console; false when it refuses.
bool _commands_lua_bindings_register(void);
// Runs the command scripts in session (client: "init"/"client", server:
// "autorun"/"server"), first dropping the commands the previous run registered;
// later asset loads run them again in the same session.
void commands_scripts_load(console_session_t *session, const char *variant);
// Command scripts loaded from asset folders below this path prefix (files a
// peer sent) are not run; "" or NULL runs every script again.
void commands_scripts_foreign_prefix_set(const char *prefix);
// Whether an asset loaded from source (a file path) lies below that prefix,
// so that other Lua a peer sent can be held to less.
bool commands_scripts_source_foreign(const char *source);
// Stops the asset listener and forgets the session and variant.
void commands_scripts_shutdown(void);
