// The server program's configuration keys and their defaults.
#pragma once

// Registers every key in its fixed order (each is also a command-line option
// of the program). Call once, after the configuration store is up.
void server_config_keys_register(void);
