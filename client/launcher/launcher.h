// Single-play launcher: runs the `server` program next to the client as a
// child on a free loopback port, copies its output to the client's, waits
// until it accepts connections and connects the session to it. Called from
// start-up and Lua workers; shut-down stops the child.
#pragma once

#include <cstddef>
#include <cstdint>

// Payload of "launcher:state": failed 0 with an empty message when a launch
// started, failed 1 with the reason when it failed.
struct launcher_state_event_t {
    uint8_t failed;
    char message[128];
};

// Starts the child for the world folder key; true when it runs and the wait
// thread probes it. The session connects later, from that thread.
bool launcher_singleplayer_start(const char *key);
bool launcher_singleplayer_pending(void);
// Whether "./server" may be executed; checked once.
bool launcher_server_available(void);
// Cancels a waiting launch and stops the child: SIGTERM so it saves, SIGKILL
// after 60 s.
void launcher_server_kill(void);
// Copies the key of the running child's world; true only when the session is
// connected to that child.
bool launcher_singleplayer_world_get(char *key, size_t size);
// The launch port a uuid's first two bytes pick: 20000 to 31999.
uint16_t launcher_port_from_uuid(const uint8_t *uuid);
