// Single-play launcher: the child `server` process, its output drain, the
// wait for its port and the connection to it.
#include "client/launcher/launcher.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "client/program/identity.h"
#include "client/session/client_network.h"
#include "engine/events.h"
#include "engine/files.h"
#include "engine/ids.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/process.h"
#include "engine/sockets.h"
#include "engine/str.h"
#include "engine/threads.h"
#include "world/worlds.h"

// Runs a local server child for single play and connects the client to it once its port answers.
// launcher_singleplayer_start picks a port, starts the child and hands over to a wait thread,
// which probes the port, connects through the client network and clears the pending flag, or
// reports a failure as an event. Another thread copies the child's output to the client's own
// streams. The mutex guards the process and thread handles; the threads themselves run without it
// and are steered by atomic flags. Each is therefore told to stop and joined before the process it
// uses is destroyed.
#define _LAUNCHER_TAG "Launcher"
#define _SERVER_PATH "./server"
#define _PORT_TRIES 32
#define _WAIT_LIMIT_MS 60000ull
#define _PROBE_STEP_MS 50
#define _STOP_LIMIT_MS 60000ull
#define _PLUGINS_MAX 64

static thread_once_t g_launcher_once = 0;
static thread_mutex_t g_launcher_mutex;
static bool g_launcher_mutex_ok = false;
static uint32_t g_launcher_event = EVENTS_TYPE_INVALID;
static process_t *g_server_process = nullptr;
static thread_t *g_drain_thread = nullptr;
static std::atomic<uint8_t> g_drain_stop{0};
static thread_t *g_launch_thread = nullptr;
// Set before the wait thread exists; cleared by that thread when it connects or fails, or by
// _wait_thread_stop after a cancel.
static std::atomic<uint8_t> g_launch_pending{0};
static std::atomic<uint8_t> g_launch_cancel{0};
// Port and world are written under the mutex before the wait thread is created, and that thread
// takes its own copies at the start.
static uint16_t g_launch_port = 0;
static char g_launch_world[256];
// -1 means not checked yet, then 0 or 1. The answer is kept for the whole run, so an executable
// added or removed later goes unnoticed here.
static int32_t s_available = -1;

static void _launcher_init_once(void)
{
    g_launcher_mutex_ok = thread_mutex_init(&g_launcher_mutex);
    if (!g_launcher_mutex_ok)
        logger_log(LOG_ERROR, _LAUNCHER_TAG, "Failed to create the launcher mutex");
    g_launcher_event = events_type_register("launcher:state");
}

// On true the mutex is held and the caller must unlock it on every way out; on false nothing is
// held. The first call also creates the mutex and registers the event type.
static bool _launcher_lock(void)
{
    thread_once(&g_launcher_once, _launcher_init_once);
    if (!g_launcher_mutex_ok)
        return false;
    thread_mutex_lock(&g_launcher_mutex);
    return true;
}

static void _state_dispatch(bool failed, const char *message)
{
    if (g_launcher_event == EVENTS_TYPE_INVALID)
        return;
    launcher_state_event_t event{};
    event.failed = failed ? 1 : 0;
    string_copy(event.message, message ? message : "", sizeof event.message);
    events_dispatch(g_launcher_event, &event, sizeof event);
}

// Maps the first two bytes to a port from 20000 to 31999. Bytes 0xFF 0xFF give 65535, whose
// remainder by 12000 is 5535, hence port 25535.
uint16_t launcher_port_from_uuid(const uint8_t *uuid)
{
    uint16_t value = (uint16_t)((uuid[0] << 8) | uuid[1]);
    return (uint16_t)(20000 + value % 12000);
}

bool launcher_singleplayer_pending(void)
{
    return g_launch_pending.load() != 0;
}

bool launcher_server_available(void)
{
    if (s_available < 0)
        s_available = file_executable_check(_SERVER_PATH) ? 1 : 0;
    return s_available == 1;
}

// --- The child -----------------------------------------------------------------

static void *_server_output_drain(void *arg)
{
    process_t *process = (process_t *)arg;
    char buffer[4096];
    // Ends on the flag alone, not when the child exits, so _server_process_kill has to set it
    // before joining. Keeping both pipes emptied matters because a child blocks on writing to a
    // full one.
    while (!g_drain_stop.load()) {
        int64_t out = process_stdout_read(process, buffer, sizeof buffer - 1);
        if (out > 0) {
            fwrite(buffer, 1, (size_t)out, stdout);
            fflush(stdout);
        }
        int64_t err = process_stderr_read(process, buffer, sizeof buffer - 1);
        if (err > 0) {
            fwrite(buffer, 1, (size_t)err, stderr);
            fflush(stderr);
        }
        // Sleeps only when both streams gave nothing, so a burst of output is copied without
        // pauses.
        if (out <= 0 && err <= 0)
            thread_sleep_ms(20);
    }
    return nullptr;
}

// Launcher mutex held.
static void _server_process_kill(void)
{
    if (g_server_process) {
        logger_log(LOG_INFO, _LAUNCHER_TAG, "Terminating local server process...");
        process_signal_send(g_server_process, PROCESS_SIGNAL_STOP);
        uint64_t start = time_monotonic_ms_get();
        bool alive = true;
        // The assignment keeps the last answer: false means the child has gone, true means the
        // limit of 60 s ran out and a kill is needed. The drain thread is still running here, so
        // output written during shutdown does not block the child.
        while ((alive = process_alive_check(g_server_process, nullptr)) &&
               time_monotonic_ms_get() - start < _STOP_LIMIT_MS)
            thread_sleep_ms(20);
        if (alive) {
            logger_log(LOG_WARN, _LAUNCHER_TAG, "The local server did not stop within %u s: killing it",
                       (unsigned)(_STOP_LIMIT_MS / 1000));
            process_signal_send(g_server_process, PROCESS_SIGNAL_KILL);
        }
    }
    // The drain thread reads through the process handle, so it must be joined before
    // process_destroy.
    if (g_drain_thread) {
        g_drain_stop.store(1);
        thread_join(g_drain_thread, nullptr);
        g_drain_thread = nullptr;
    }
    if (g_server_process)
        process_destroy(g_server_process);
    g_server_process = nullptr;
}

// Launcher mutex held.
static bool _server_process_fork(uint16_t port, const char *worlds, const char *key)
{
    // Any earlier child is stopped first, so the launcher holds one at most. This happens even if
    // the new start then fails.
    _server_process_kill();
    logger_log(LOG_INFO, _LAUNCHER_TAG, "Starting local server (:%u %s/%s)", (unsigned)port, worlds, key);
    if (!file_executable_check(_SERVER_PATH)) {
        logger_log(LOG_ERROR, _LAUNCHER_TAG, "Server executable not found or not executable at %s", _SERVER_PATH);
        return false;
    }
    uint8_t uuid[16];
    char name[64];
    client_identity_get(uuid, name, sizeof name);
    // The player is named by the identity the server checks, not by a
    // display name anyone may take.
    char uuid_text[37];
    uuid_t id;
    memcpy(&id, uuid, 16);
    uuid_format(&id, uuid_text);
    // Static storage keeps these tables off the stack. Sharing them between calls works because
    // the function runs only with the mutex held.
    static char plugins[_PLUGINS_MAX][WORLDS_PLUGIN_NAME_SLOT];
    size_t plugin_count = worlds_disabled_plugins_get(key, plugins, _PLUGINS_MAX);
    char port_text[8];
    core_snprintf(port_text, sizeof port_text, "%u", (unsigned)port);
    static char plugin_args[_PLUGINS_MAX][WORLDS_PLUGIN_NAME_SLOT + 32];
    // The child listens on loopback only: a single-play world is not for the network.
    const char *fixed[] = {_SERVER_PATH, "--no-config", "--no-console", "--worlds-dir", worlds, "--world", key,
                           "--op", uuid_text, "--server.discoverable=false", "--server.address", "127.0.0.1",
                           "--server.port", port_text, "--server.max-players", "1",
                           "--server.empty-shutdown-seconds", "120"};
    const size_t fixed_count = sizeof fixed / sizeof fixed[0];
    // Room for the 18 fixed arguments, up to 64 plug-in switches and the closing null: 83
    // pointers. They point into local and static buffers that must stay alive until process_create
    // returns.
    char *argv[fixed_count + _PLUGINS_MAX + 1];
    size_t argc = 0;
    for (const char *arg : fixed)
        argv[argc++] = (char *)arg;
    for (size_t i = 0; i < plugin_count && i < _PLUGINS_MAX; i++) {
        core_snprintf(plugin_args[i], sizeof plugin_args[i], "--plugins.%s.enable=false", plugins[i]);
        argv[argc++] = plugin_args[i];
    }
    argv[argc] = nullptr;
    g_server_process = process_create(_SERVER_PATH, argv);
    if (!g_server_process) {
        logger_log(LOG_ERROR, _LAUNCHER_TAG, "Failed to start local server process");
        return false;
    }
    // The last kill may have left this at 1; without the reset before thread_create the new drain
    // thread would leave at once.
    g_drain_stop.store(0);
    g_drain_thread = thread_create(_server_output_drain, g_server_process);
    if (!g_drain_thread)
        logger_log(LOG_WARN, _LAUNCHER_TAG, "Failed to start the server log drain; the server may stall if it logs heavily");
    return true;
}

// --- Waiting for the port ------------------------------------------------------

static void _launch_fail(const char *message)
{
    logger_log(LOG_ERROR, _LAUNCHER_TAG, "%s", message);
    // Only asks the child to stop. The handle is kept, because this can run on the wait thread
    // without the mutex; the next start or launcher_server_kill frees it.
    if (g_server_process)
        process_signal_send(g_server_process, PROCESS_SIGNAL_STOP);
    // Cleared before the event goes out, so a listener that asks launcher_singleplayer_pending
    // already gets false.
    g_launch_pending.store(0);
    _state_dispatch(true, message);
}

static bool _port_accepts(uint16_t port)
{
    socket_t *probe = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    if (!probe)
        return false;
    bool ok = socket_connect_probe(probe, "127.0.0.1", port);
    socket_destroy(probe);
    return ok;
}

static void *_launch_wait(void *arg)
{
    (void)arg;
    uint64_t start = time_monotonic_ms_get();
    uint16_t port = g_launch_port;
    char world[256];
    string_copy(world, g_launch_world, sizeof world);
    char message[128];
    while (!g_launch_cancel.load()) {
        int32_t code = -1;
        // The child is checked before the port in each round, so an early exit is reported with
        // its code instead of as a timeout a minute later. Reading the handle without the mutex
        // works because this thread is joined before the process is destroyed.
        if (!process_alive_check(g_server_process, &code)) {
            core_snprintf(message, sizeof message,
                          "Local server exited (code %d) before accepting connections; see its log", (int)code);
            _launch_fail(message);
            return nullptr;
        }
        if (_port_accepts(port)) {
            client_network_t *net = nullptr;
            // The port can answer before the client network exists, so this waits for it. A cancel
            // returns with the pending flag still set, and _wait_thread_stop clears it after the
            // join.
            while (!(net = client_network_get())) {
                if (g_launch_cancel.load())
                    return nullptr;
                thread_sleep_ms(_PROBE_STEP_MS);
            }
            uint8_t uuid[16];
            char name[64];
            client_identity_get(uuid, name, sizeof name);
            if (client_network_connect(net, "127.0.0.1", port, uuid, name, "")) {
                // Success clears the flag and writes a log line but sends no event; only the start
                // and failures are dispatched.
                g_launch_pending.store(0);
                logger_log(LOG_INFO, _LAUNCHER_TAG, "Singleplayer '%s' on 127.0.0.1:%u", world, (unsigned)port);
            } else {
                _launch_fail("Failed to connect to the local server");
            }
            return nullptr;
        }
        if (time_monotonic_ms_get() - start > _WAIT_LIMIT_MS) {
            core_snprintf(message, sizeof message, "Local server did not accept connections within %d s",
                          (int)(_WAIT_LIMIT_MS / 1000));
            _launch_fail(message);
            return nullptr;
        }
        thread_sleep_ms(_PROBE_STEP_MS);
    }
    return nullptr;
}

// Launcher mutex held.
static void _wait_thread_stop(void)
{
    // A thread that has already finished still has a handle to join, so this also runs after a
    // normal end. The cancel flag stays at 1 until the next start resets it.
    if (!g_launch_thread)
        return;
    g_launch_cancel.store(1);
    thread_join(g_launch_thread, nullptr);
    g_launch_thread = nullptr;
    g_launch_pending.store(0);
}

bool launcher_singleplayer_start(const char *key)
{
    if (!key || !key[0] || !_launcher_lock())
        return false;
    // One launch at a time: a second request is refused, not queued, and the first goes on
    // undisturbed.
    if (g_launch_pending.load()) {
        logger_log(LOG_WARN, _LAUNCHER_TAG, "Ignoring launch of '%s': '%s' is still starting", key, g_launch_world);
        thread_mutex_unlock(&g_launcher_mutex);
        return false;
    }
    // Nothing is pending here, so this merely joins the finished thread of an earlier launch
    // before its handle is overwritten.
    _wait_thread_stop();
    uint16_t port = 0;
    // Each try draws a new random UUID and tests the port made from it, up to 32 times. Zero can
    // stand for "none found" because candidates start at 20000.
    for (int i = 0; i < _PORT_TRIES && !port; i++) {
        uuid_t id;
        uuid_v4_generate(&id);
        uint16_t candidate = launcher_port_from_uuid((const uint8_t *)&id);
        if (socket_port_free(candidate))
            port = candidate;
    }
    if (!port) {
        logger_log(LOG_ERROR, _LAUNCHER_TAG, "No free loopback port for the local server; cannot launch '%s'", key);
        thread_mutex_unlock(&g_launcher_mutex);
        return false;
    }
    const char *worlds = worlds_base_path_get();
    if (!worlds || !worlds[0]) {
        logger_log(LOG_ERROR, _LAUNCHER_TAG, "Worlds folder not initialized; cannot launch '%s'", key);
        thread_mutex_unlock(&g_launcher_mutex);
        return false;
    }
    if (!_server_process_fork(port, worlds, key)) {
        thread_mutex_unlock(&g_launcher_mutex);
        return false;
    }
    // All of this must be in place before thread_create: the new thread reads the port and world
    // at once, and a cancel flag left at 1 would end it before its first probe.
    g_launch_port = port;
    string_copy(g_launch_world, key, sizeof g_launch_world);
    g_launch_cancel.store(0);
    g_launch_pending.store(1);
    _state_dispatch(false, "");
    g_launch_thread = thread_create(_launch_wait, nullptr);
    // Without the wait thread nothing would ever connect, so the launch is undone: the flag is
    // cleared, the failure is dispatched and the child just started is stopped.
    if (!g_launch_thread) {
        logger_log(LOG_ERROR, _LAUNCHER_TAG, "Failed to start the launch thread");
        g_launch_pending.store(0);
        _state_dispatch(true, "Failed to start the launch thread");
        _server_process_kill();
        thread_mutex_unlock(&g_launcher_mutex);
        return false;
    }
    thread_mutex_unlock(&g_launcher_mutex);
    return true;
}

void launcher_server_kill(void)
{
    if (!_launcher_lock())
        return;
    // The wait thread goes first because it polls the process handle that the next call destroys.
    _wait_thread_stop();
    _server_process_kill();
    thread_mutex_unlock(&g_launcher_mutex);
}

bool launcher_singleplayer_world_get(char *key, size_t size)
{
    if (!key || size == 0 || !_launcher_lock())
        return false;
    // True only for a child that is past its waiting phase, whether the launch succeeded or
    // failed; the connection check at the end tells these apart.
    bool recorded = g_server_process && !g_launch_pending.load() && g_launch_world[0];
    uint16_t port = g_launch_port;
    if (recorded)
        string_copy(key, g_launch_world, size);
    thread_mutex_unlock(&g_launcher_mutex);
    if (!recorded)
        return false;
    client_network_stats_t stats;
    client_network_stats_get(client_network_get(), &stats);
    // The client must be connected to the very port this launcher chose on loopback. The key has
    // already been copied by now, so its content counts only when the result is true.
    return stats.port == port && strcmp(stats.host, "127.0.0.1") == 0;
}
