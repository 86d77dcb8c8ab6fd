// Sockets: TCP and UDP over IPv4 or IPv6 with non-blocking results and a poll
// over many sockets; used by the network workers and the single-play launcher.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    SOCKET_FAMILY_IPV4 = 0,
    SOCKET_FAMILY_IPV6 = 1,
    SOCKET_KIND_TCP = 0,
    SOCKET_KIND_UDP = 1,
};

enum {
    SOCKET_POLL_READ = 1,
    SOCKET_POLL_WRITE = 2,
    SOCKET_POLL_ERROR = 4, // error, hang-up or invalid socket
};

// Transfer results besides byte counts.
enum {
    SOCKET_ERROR = -1,
    SOCKET_WOULD_BLOCK = -2,
    SOCKET_NO_DESCRIPTORS = -3, // the process or the system ran out of file descriptors
};

struct socket_t {
    int fd;
    int32_t family; // SOCKET_FAMILY_*
    int32_t kind;   // SOCKET_KIND_*
};

struct socket_poll_entry_t {
    socket_t *socket; // NULL allowed: reported as SOCKET_POLL_ERROR
    uint32_t events;  // wanted: SOCKET_POLL_READ | SOCKET_POLL_WRITE
    uint32_t revents; // written by socket_poll
};

// Nothing to start on this platform; kept so callers pair init and shutdown.
bool socket_subsystem_init(void);
void socket_subsystem_shutdown(void);

// New socket (close-on-exec; IPv6 sockets are IPv6 only), or NULL.
socket_t *socket_create(int family, int kind);
void socket_destroy(socket_t *socket);
// address NULL binds the family's any-address; text may be numeric or a name.
bool socket_bind(socket_t *socket, const char *address, uint16_t port);
bool socket_listen(socket_t *socket, int backlog);
// The next pending connection with the peer's address text and port, or NULL
// when none is pending (not logged) or on error. It is non-blocking when the
// listener is.
socket_t *socket_accept(socket_t *listener, char *address, size_t capacity, uint16_t *port);
// The same, telling why nothing was accepted: *status is 0 with a socket,
// SOCKET_WOULD_BLOCK when none is pending, SOCKET_NO_DESCRIPTORS (not logged:
// the caller backs off, as the connection stays pending) or SOCKET_ERROR.
socket_t *socket_accept_status(socket_t *listener, char *address, size_t capacity, uint16_t *port,
                               int32_t *status);
// True when connected or when a non-blocking connect is under way (completion
// shows as writability in socket_poll).
bool socket_connect(socket_t *socket, const char *host, uint16_t port);
// The same without a log line when the connection is refused or fails.
bool socket_connect_probe(socket_t *socket, const char *host, uint16_t port);
// Byte count, SOCKET_WOULD_BLOCK or SOCKET_ERROR; recv 0 means the peer closed.
int64_t socket_send(socket_t *socket, const void *bytes, size_t count);
int64_t socket_recv(socket_t *socket, void *buffer, size_t capacity);
int64_t socket_send_to(socket_t *socket, const void *bytes, size_t count, const char *host, uint16_t port);
// One datagram; a datagram larger than capacity is dropped and gives SOCKET_ERROR.
// A sender of another family gives an empty address and port 0.
int64_t socket_recv_from(socket_t *socket, void *buffer, size_t capacity, char *address, size_t address_capacity,
                         uint16_t *port);
bool socket_nonblocking_set(socket_t *socket, bool on);
bool socket_reuse_addr_set(socket_t *socket, bool on);
bool socket_broadcast_set(socket_t *socket, bool on);
// True when both an IPv4 TCP and an IPv4 UDP socket can be bound to port.
bool socket_port_free(uint16_t port);
// Waits up to timeout_ms (negative: no limit) and fills every entry's revents;
// the number of entries with events, 0 on timeout, -1 on error.
int socket_poll(socket_poll_entry_t *entries, size_t count, int timeout_ms);
