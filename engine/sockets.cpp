// Sockets: a thin layer over BSD sockets with Winsock-like results.
#include "engine/sockets.h"

#include "engine/logger.h"
#include "engine/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#define SOCKET_TAG "Socket"

// Polls of up to this many entries use an array on the stack; larger ones allocate for the length
// of the call.
static const size_t SOCKET_POLL_STACK_ENTRIES = 64;

// Takes the error as a value because errno may change before the message is formatted.
static void _socket_log_failure(const char *call, int error)
{
    logger_log(LOG_ERROR, SOCKET_TAG, "%s failed (error %d)", call, error);
}

static bool _socket_would_block(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Every value except SOCKET_FAMILY_IPV6 maps to AF_INET, so _socket_create checks the family
// before it gets here.
static int _socket_os_family(int family)
{
    return family == SOCKET_FAMILY_IPV6 ? AF_INET6 : AF_INET;
}

// Numeric text of the socket's family first, then a name lookup; the port is
// set afterwards. Logs "Could not resolve host" when neither works.
static bool _socket_resolve(const socket_t *sock, const char *host, uint16_t port, sockaddr_storage *out,
                            socklen_t *out_len)
{
    // Zeroing first also clears the fields not set below, such as the IPv6 scope and flow label.
    memset(out, 0, sizeof(*out));
    int af = _socket_os_family(sock->family);
    if (host) {
        void *target = af == AF_INET6 ? (void *)&((sockaddr_in6 *)out)->sin6_addr
                                      : (void *)&((sockaddr_in *)out)->sin_addr;
        // On success inet_pton has written the address straight into out, so numeric text never
        // costs a name lookup.
        if (inet_pton(af, host, target) != 1) {
            addrinfo hints;
            memset(&hints, 0, sizeof(hints));
            hints.ai_family = af;
            hints.ai_socktype = sock->kind == SOCKET_KIND_UDP ? SOCK_DGRAM : SOCK_STREAM;
            addrinfo *found = nullptr;
            // Only the first result is used. The length check keeps the copy below within out, and
            // an oversized result still has its list freed.
            if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found || found->ai_addrlen > sizeof(*out)) {
                if (found)
                    freeaddrinfo(found);
                logger_log(LOG_ERROR, SOCKET_TAG, "Could not resolve host '%s'", host);
                return false;
            }
            memcpy(out, found->ai_addr, found->ai_addrlen);
            freeaddrinfo(found);
        }
    }
    // Family and port are written last because the lookup was given no service and its copy
    // overwrites the whole structure. A null host selects the wildcard address; only socket_bind
    // lets one through, since connect and send_to refuse it earlier.
    if (af == AF_INET6) {
        sockaddr_in6 *a6 = (sockaddr_in6 *)out;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        if (!host)
            a6->sin6_addr = in6addr_any;
        *out_len = sizeof(sockaddr_in6);
    } else {
        sockaddr_in *a4 = (sockaddr_in *)out;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (!host)
            a4->sin_addr.s_addr = htonl(INADDR_ANY);
        *out_len = sizeof(sockaddr_in);
    }
    return true;
}

// Address text and port of a peer of the socket's family; empty and 0 otherwise.
static void _socket_peer_describe(const socket_t *sock, const sockaddr_storage *addr, char *text, size_t capacity,
                                  uint16_t *port)
{
    // Text and port start out empty, so an unknown family or a failed conversion still gives the
    // caller defined values.
    char buffer[INET6_ADDRSTRLEN] = "";
    uint16_t peer_port = 0;
    int af = _socket_os_family(sock->family);
    if (addr->ss_family == af && af == AF_INET6) {
        const sockaddr_in6 *a6 = (const sockaddr_in6 *)addr;
        if (!inet_ntop(AF_INET6, &a6->sin6_addr, buffer, sizeof(buffer)))
            buffer[0] = '\0';
        peer_port = ntohs(a6->sin6_port);
    } else if (addr->ss_family == af) {
        const sockaddr_in *a4 = (const sockaddr_in *)addr;
        if (!inet_ntop(AF_INET, &a4->sin_addr, buffer, sizeof(buffer)))
            buffer[0] = '\0';
        peer_port = ntohs(a4->sin_port);
    }
    if (text && capacity > 0) {
        size_t len = strlen(buffer);
        if (len >= capacity)
            len = capacity - 1;
        memcpy(text, buffer, len);
        text[len] = '\0';
    }
    if (port)
        *port = peer_port;
}

// BSD sockets need no process-wide setup, so this has nothing to do and cannot fail.
bool socket_subsystem_init(void)
{
    return true;
}

void socket_subsystem_shutdown(void) {}

// Returns a socket_t that owns its descriptor and must go to socket_destroy, or null for an
// unknown family or kind, a failed socket() or a failed allocation.
static socket_t *_socket_create(int family, int kind, bool quiet)
{
    if ((family != SOCKET_FAMILY_IPV4 && family != SOCKET_FAMILY_IPV6) ||
        (kind != SOCKET_KIND_TCP && kind != SOCKET_KIND_UDP))
        return nullptr;
    int af = _socket_os_family(family);
    int type = kind == SOCKET_KIND_UDP ? SOCK_DGRAM : SOCK_STREAM;
    int proto = kind == SOCKET_KIND_UDP ? IPPROTO_UDP : IPPROTO_TCP;
    // SOCK_CLOEXEC sets the flag as the descriptor is created, leaving no gap in which another
    // thread's fork and exec could pass it to a child program.
    int fd = socket(af, type | SOCK_CLOEXEC, proto);
    if (fd < 0) {
        if (!quiet)
            _socket_log_failure("socket()", errno);
        return nullptr;
    }
    if (af == AF_INET6) {
        // Keep the IPv4 and IPv6 ports apart, so one port can serve both families.
        int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
    socket_t *sock = (socket_t *)mem_alloc(sizeof(socket_t));
    // Nothing owns the descriptor yet, so it has to be closed here or it would leak.
    if (!sock) {
        close(fd);
        return nullptr;
    }
    sock->fd = fd;
    sock->family = family;
    sock->kind = kind;
    return sock;
}

socket_t *socket_create(int family, int kind)
{
    return _socket_create(family, kind, false);
}

// Closes the descriptor and frees the object, so the pointer must not be used afterwards. Null is
// accepted.
void socket_destroy(socket_t *socket)
{
    if (!socket)
        return;
    if (socket->fd >= 0)
        close(socket->fd);
    mem_free(socket);
}

// A null address binds every local interface of the socket's family. Port 0 lets the system pick a
// free port.
bool socket_bind(socket_t *socket, const char *address, uint16_t port)
{
    if (!socket)
        return false;
    sockaddr_storage addr;
    socklen_t len;
    if (!_socket_resolve(socket, address, port, &addr, &len)) {
        logger_log(LOG_ERROR, SOCKET_TAG, "Invalid bind address '%s'", address);
        return false;
    }
    if (bind(socket->fd, (sockaddr *)&addr, len) != 0) {
        _socket_log_failure("bind()", errno);
        return false;
    }
    return true;
}

bool socket_listen(socket_t *socket, int backlog)
{
    if (!socket)
        return false;
    if (listen(socket->fd, backlog) != 0) {
        _socket_log_failure("listen()", errno);
        return false;
    }
    return true;
}

// Returns the new connection with status 0, or null with the reason in status: SOCKET_WOULD_BLOCK
// when there is nothing to take, SOCKET_NO_DESCRIPTORS when the process or system limit is
// reached, otherwise SOCKET_ERROR. The caller owns the returned socket; address and port are
// written only on success.
socket_t *socket_accept_status(socket_t *listener, char *address, size_t capacity, uint16_t *port,
                               int32_t *status)
{
    int32_t ignored;
    if (!status)
        status = &ignored;
    *status = SOCKET_ERROR;
    if (!listener)
        return nullptr;
    sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    // Accepted sockets inherit non-blocking mode, as on the other platform.
    int flags = SOCK_CLOEXEC;
    // accept4 does not copy the listener's mode by itself, so it is read here and passed on as a
    // flag.
    int listener_flags = fcntl(listener->fd, F_GETFL);
    if (listener_flags >= 0 && (listener_flags & O_NONBLOCK))
        flags |= SOCK_NONBLOCK;
    int fd;
    do {
        fd = accept4(listener->fd, (sockaddr *)&addr, &len, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved at once, because the calls that follow may overwrite errno.
        int error = errno;
        // Nothing pending, or a connection that went away before we took it.
        if (_socket_would_block(error) || error == ECONNABORTED) {
            *status = SOCKET_WOULD_BLOCK;
        } else if (error == EMFILE || error == ENFILE) {
            *status = SOCKET_NO_DESCRIPTORS;
        } else {
            _socket_log_failure("accept()", error);
        }
        return nullptr;
    }
    socket_t *sock = (socket_t *)mem_alloc(sizeof(socket_t));
    // The connection was already accepted, so closing it drops the peer; status remains
    // SOCKET_ERROR.
    if (!sock) {
        close(fd);
        return nullptr;
    }
    sock->fd = fd;
    // Family and kind come from the listener, because later calls on the new socket choose address
    // layout and receive flags by them.
    sock->family = listener->family;
    sock->kind = listener->kind;
    _socket_peer_describe(listener, &addr, address, capacity, port);
    *status = 0;
    return sock;
}

// This variant hides the status from its caller, so running out of descriptors, which
// socket_accept_status only reports, is logged here. The system-wide limit is logged as EMFILE
// too.
socket_t *socket_accept(socket_t *listener, char *address, size_t capacity, uint16_t *port)
{
    int32_t status = 0;
    socket_t *sock = socket_accept_status(listener, address, capacity, port, &status);
    if (!sock && status == SOCKET_NO_DESCRIPTORS)
        _socket_log_failure("accept()", EMFILE);
    return sock;
}

// True means connected or still connecting, so on a non-blocking socket it does not prove that the
// peer answered. Repeated calls are fine: EALREADY while pending and EISCONN once done both count
// as success.
static bool _socket_connect(socket_t *socket, const char *host, uint16_t port, bool probe)
{
    if (!socket || !host)
        return false;
    sockaddr_storage addr;
    socklen_t len;
    if (!_socket_resolve(socket, host, port, &addr, &len)) {
        logger_log(LOG_ERROR, SOCKET_TAG, "Invalid connect address '%s'", host);
        return false;
    }
    if (connect(socket->fd, (sockaddr *)&addr, len) == 0)
        return true;
    int error = errno;
    // In progress (or interrupted, which carries on in the background), still
    // pending from an earlier call, or completed by an earlier call.
    if (error == EINPROGRESS || error == EINTR || error == EALREADY || error == EISCONN ||
        _socket_would_block(error))
        return true;
    // A probe silences only the refused or failed connect; an address that cannot be resolved is
    // still logged.
    if (!probe)
        _socket_log_failure("connect()", error);
    return false;
}

bool socket_connect(socket_t *socket, const char *host, uint16_t port)
{
    return _socket_connect(socket, host, port, false);
}

bool socket_connect_probe(socket_t *socket, const char *host, uint16_t port)
{
    return _socket_connect(socket, host, port, true);
}

// Turns a send or receive count into the module's result. It reads errno, so no other call may
// come between the transfer and this one.
static int64_t _socket_transfer_result(ssize_t n)
{
    if (n >= 0)
        return (int64_t)n;
    return _socket_would_block(errno) ? SOCKET_WOULD_BLOCK : SOCKET_ERROR;
}

// Returns the number of bytes taken, which on TCP can be less than count, so the caller must send
// the rest itself.
int64_t socket_send(socket_t *socket, const void *bytes, size_t count)
{
    if (!socket || (!bytes && count > 0))
        return SOCKET_ERROR;
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which would end the process by default.
        n = send(socket->fd, bytes, count, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return _socket_transfer_result(n);
}

// A datagram cut short would be read as a whole message: drop it instead.
static int64_t _socket_datagram_result(ssize_t n, size_t capacity)
{
    // With MSG_TRUNC the system returns the datagram's real length, not the copied part: 1500
    // bytes arriving for a 1200-byte buffer give n = 1500 and therefore SOCKET_ERROR.
    if (n >= 0 && (size_t)n > capacity)
        return SOCKET_ERROR;
    return _socket_transfer_result(n);
}

// On TCP a result of 0 means the peer closed its side; on UDP it is an empty datagram.
int64_t socket_recv(socket_t *socket, void *buffer, size_t capacity)
{
    // A zero capacity would read as "peer closed".
    if (!socket || !buffer || capacity == 0)
        return SOCKET_ERROR;
    // MSG_TRUNC is kept to UDP because on a Linux TCP socket it discards the received bytes
    // instead of storing them.
    int flags = socket->kind == SOCKET_KIND_UDP ? MSG_TRUNC : 0;
    ssize_t n;
    do {
        n = recv(socket->fd, buffer, capacity, flags);
    } while (n < 0 && errno == EINTR);
    if (socket->kind == SOCKET_KIND_UDP)
        return _socket_datagram_result(n, capacity);
    return _socket_transfer_result(n);
}

// The host is resolved again on every call, so a name instead of numeric text can block in a
// lookup even on a non-blocking socket.
int64_t socket_send_to(socket_t *socket, const void *bytes, size_t count, const char *host, uint16_t port)
{
    if (!socket || !host || (!bytes && count > 0))
        return SOCKET_ERROR;
    sockaddr_storage addr;
    socklen_t len;
    if (!_socket_resolve(socket, host, port, &addr, &len))
        return SOCKET_ERROR;
    ssize_t n;
    do {
        n = sendto(socket->fd, bytes, count, MSG_NOSIGNAL, (sockaddr *)&addr, len);
    } while (n < 0 && errno == EINTR);
    return _socket_transfer_result(n);
}

int64_t socket_recv_from(socket_t *socket, void *buffer, size_t capacity, char *address, size_t address_capacity,
                         uint16_t *port)
{
    if (!socket || !buffer || capacity == 0)
        return SOCKET_ERROR;
    sockaddr_storage addr;
    // If the system supplies no sender address, the family stays 0, matches neither branch in
    // _socket_peer_describe and yields empty text and port 0.
    memset(&addr, 0, sizeof(addr));
    socklen_t len = sizeof(addr);
    ssize_t n;
    do {
        // The call overwrites len with the address size, so each retry has to restore the full
        // capacity.
        len = sizeof(addr);
        n = recvfrom(socket->fd, buffer, capacity, MSG_TRUNC, (sockaddr *)&addr, &len);
    } while (n < 0 && errno == EINTR);
    int64_t result = _socket_datagram_result(n, capacity);
    // The sender is described only for a datagram that is delivered; on an error or would-block
    // the outputs keep their old contents.
    if (result >= 0)
        _socket_peer_describe(socket, &addr, address, address_capacity, port);
    return result;
}

// The mode belongs to the descriptor; sockets later accepted from this listener take it over in
// socket_accept_status.
bool socket_nonblocking_set(socket_t *socket, bool on)
{
    if (!socket)
        return false;
    int value = on ? 1 : 0;
    if (ioctl(socket->fd, FIONBIO, &value) != 0) {
        _socket_log_failure("ioctl(FIONBIO)", errno);
        return false;
    }
    return true;
}

// Shared by the on/off options at SOL_SOCKET level; call is only the text for the log.
static bool _socket_flag_set(socket_t *socket, int option, bool on, const char *call)
{
    if (!socket)
        return false;
    int value = on ? 1 : 0;
    if (setsockopt(socket->fd, SOL_SOCKET, option, &value, sizeof(value)) != 0) {
        _socket_log_failure(call, errno);
        return false;
    }
    return true;
}

bool socket_reuse_addr_set(socket_t *socket, bool on)
{
    return _socket_flag_set(socket, SO_REUSEADDR, on, "setsockopt(SO_REUSEADDR)");
}

bool socket_broadcast_set(socket_t *socket, bool on)
{
    return _socket_flag_set(socket, SO_BROADCAST, on, "setsockopt(SO_BROADCAST)");
}

// Tries the port by really binding a short-lived IPv4 socket on all interfaces, then closes it.
// The answer holds only for that moment, since nothing keeps the port reserved.
static bool _socket_port_bindable(int kind, uint16_t port)
{
    socket_t *sock = _socket_create(SOCKET_FAMILY_IPV4, kind, false);
    if (!sock)
        return false;
    if (kind == SOCKET_KIND_TCP) {
        // Old connections of an ended server (TIME_WAIT) must not make the port
        // look taken; a live listener still does.
        int on = 1;
        setsockopt(sock->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(sock->fd, (sockaddr *)&addr, sizeof(addr)) == 0;
    socket_destroy(sock);
    return ok;
}

// Both protocols must be free; the UDP probe is skipped when TCP already failed.
bool socket_port_free(uint16_t port)
{
    return _socket_port_bindable(SOCKET_KIND_TCP, port) && _socket_port_bindable(SOCKET_KIND_UDP, port);
}

// Returns how many entries have something to report, 0 on timeout or when there are no entries,
// and -1 on failure. Each entry's revents is rewritten by the call.
int socket_poll(socket_poll_entry_t *entries, size_t count, int timeout_ms)
{
    if (!entries || count == 0)
        return 0;
    pollfd stack_fds[SOCKET_POLL_STACK_ENTRIES];
    pollfd *fds = stack_fds;
    if (count > SOCKET_POLL_STACK_ENTRIES) {
        fds = (pollfd *)mem_alloc(count * sizeof(pollfd));
        if (!fds)
            return -1;
    }
    // This system skips negative descriptors silently; an entry without a socket
    // is reported as invalid right away instead, so the poll must not wait.
    size_t invalid = 0;
    for (size_t i = 0; i < count; ++i) {
        socket_poll_entry_t *entry = &entries[i];
        entry->revents = 0;
        fds[i].fd = entry->socket ? entry->socket->fd : -1;
        fds[i].events = 0;
        fds[i].revents = 0;
        if (entry->events & SOCKET_POLL_READ)
            fds[i].events |= POLLIN;
        if (entry->events & SOCKET_POLL_WRITE)
            fds[i].events |= POLLOUT;
        // Counting these lets the poll below run with timeout 0. Ready sockets in the same call
        // are still reported, while the invalid entries get their error bit afterwards.
        if (fds[i].fd < 0)
            ++invalid;
    }
    int ready = poll(fds, (nfds_t)count, invalid > 0 ? 0 : timeout_ms);
    if (ready < 0) {
        // Kept before mem_free, which could change errno.
        int error = errno;
        if (fds != stack_fds)
            mem_free(fds);
        // A signal cut the wait short: the caller polls again, as after a timeout.
        if (error == EINTR)
            return 0;
        _socket_log_failure("poll()", error);
        return -1;
    }
    int with_events = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t result = 0;
        short got = fds[i].revents;
        // poll leaves revents at 0 for a negative descriptor, so the error has to be added by
        // hand.
        if (fds[i].fd < 0)
            result |= SOCKET_POLL_ERROR;
        if (got & POLLIN)
            result |= SOCKET_POLL_READ;
        if (got & POLLOUT)
            result |= SOCKET_POLL_WRITE;
        // The system reports these conditions even when they were not asked for. They can come
        // together with POLLIN, so an entry may carry both READ and ERROR while unread data
        // remains.
        if (got & (POLLERR | POLLHUP | POLLNVAL))
            result |= SOCKET_POLL_ERROR;
        entries[i].revents = result;
        // Counts entries, not bits: one socket that is both readable and writable adds 1.
        if (result)
            ++with_events;
    }
    if (fds != stack_fds)
        mem_free(fds);
    return with_events;
}
