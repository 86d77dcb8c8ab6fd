/*
 * Runs the engine's socket layer over real loopback traffic, with one thread playing both ends of
 * each exchange. A socket is normally bound to port 0, the kernel picks a free number, and the
 * test reads it back before pointing a peer at it. Arrivals are awaited through a bounded poll, so
 * a lost packet ends in a failed check instead of a hang. Where silence or a message is part of
 * the contract, the call runs inside a log capture and the captured text is checked. The
 * parameterised suite repeats the basic exchanges for IPv4 and IPv6, and the remaining tests cover
 * status codes, polling results, port checks and null arguments.
 */
#include "engine/logger.h"
#include "engine/sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tests/support/log_capture.h"

// Asks the kernel which port the socket holds, in host byte order. It also works for a client that
// was never bound, because connecting gives it a port. A result of 0 means the query failed or no
// port is assigned yet.
static uint16_t _local_port(const socket_t *sock)
{
    // sockaddr_storage is big enough for both address families, and ss_family then tells which
    // layout to read.
    sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    if (getsockname(sock->fd, (sockaddr *)&addr, &len) != 0)
        return 0;
    if (addr.ss_family == AF_INET6)
        return ntohs(((sockaddr_in6 *)&addr)->sin6_port);
    return ntohs(((sockaddr_in *)&addr)->sin_port);
}

// Creating an IPv6 socket can succeed on a machine without a configured ::1, so only a successful
// bind to that address counts as available.
static bool _ipv6_available(void)
{
    socket_t *probe = socket_create(SOCKET_FAMILY_IPV6, SOCKET_KIND_UDP);
    bool ok = false;
    if (probe) {
        sockaddr_in6 addr;
        // Zeroing also sets the port to 0, so the bind cannot fail merely because some port is in
        // use.
        memset(&addr, 0, sizeof(addr));
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        ok = bind(probe->fd, (sockaddr *)&addr, sizeof(addr)) == 0;
        socket_destroy(probe);
    }
    return ok;
}

// Waits (bounded) until one entry reports one of the wanted results.
static uint32_t _poll_one(socket_t *sock, uint32_t wanted)
{
    socket_poll_entry_t entry = {sock, wanted, 0};
    // Up to 100 rounds of 50 ms bound the wait at about five seconds. A result of zero or below
    // simply starts the next round.
    for (int i = 0; i < 100; ++i)
        if (socket_poll(&entry, 1, 50) > 0)
            return entry.revents;
    return 0;
}

// A loopback port where nothing listens. The caller keeps the returned socket
// bound but not listening until done: it refuses connections like a free port,
// and no other program can start listening there meanwhile.
static socket_t *_refusing_port(uint16_t *port)
{
    socket_t *sock = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    // Binding without a later listen is what makes connections to this port be refused. If the
    // bind fails, the port reads back as 0, which the caller checks for.
    socket_bind(sock, "127.0.0.1", 0);
    *port = _local_port(sock);
    return sock;
}

// The loopback text serves both as the address to bind or connect to and as the exact string
// expected back for the peer, so it must be in the short form the library prints, such as "::1".
struct family_case_t {
    int family;
    const char *loopback;
};

class SocketFamily : public testing::TestWithParam<family_case_t> {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running at all, so the bodies need no IPv6
        // check of their own. IPv4 is taken for granted.
        if (GetParam().family == SOCKET_FAMILY_IPV6 && !_ipv6_available())
            GTEST_SKIP() << "no IPv6 loopback";
    }
};

TEST_P(SocketFamily, TcpRoundTripReportsPeerAndClose)
{
    const family_case_t &fc = GetParam();
    socket_t *listener = socket_create(fc.family, SOCKET_KIND_TCP);
    ASSERT_NE(listener, nullptr);
    ASSERT_TRUE(socket_bind(listener, fc.loopback, 0));
    ASSERT_TRUE(socket_listen(listener, 4));
    uint16_t port = _local_port(listener);

    socket_t *client = socket_create(fc.family, SOCKET_KIND_TCP);
    // The kernel completes the handshake into the listen queue before anyone accepts, which is why
    // a blocking connect can return here although the same thread calls accept only later.
    ASSERT_TRUE(socket_connect(client, fc.loopback, port));
    ASSERT_EQ(_poll_one(listener, SOCKET_POLL_READ) & SOCKET_POLL_READ, (uint32_t)SOCKET_POLL_READ);

    char peer[64];
    uint16_t peer_port = 0;
    socket_t *server = socket_accept(listener, peer, sizeof(peer), &peer_port);
    ASSERT_NE(server, nullptr);
    EXPECT_STREQ(peer, fc.loopback);
    // The server must see the port the kernel gave the client, not the listener's own port.
    EXPECT_EQ(peer_port, _local_port(client));
    EXPECT_EQ(server->family, fc.family);
    EXPECT_EQ(server->kind, SOCKET_KIND_TCP);

    EXPECT_EQ(socket_send(client, "ping", 4), 4);
    char buf[16] = {};
    // Waiting first keeps the blocking receive below from hanging the test if the data never
    // arrives.
    ASSERT_NE(_poll_one(server, SOCKET_POLL_READ), 0u);
    EXPECT_EQ(socket_recv(server, buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    // The four bytes are already drained, so the next read finds nothing. In blocking mode it
    // would wait forever, hence the switch beforehand.
    ASSERT_TRUE(socket_nonblocking_set(server, true));
    EXPECT_EQ(socket_recv(server, buf, sizeof(buf)), SOCKET_WOULD_BLOCK);

    // An orderly close shows up as readable followed by a receive of 0, which callers must keep
    // apart from SOCKET_WOULD_BLOCK on a connection that is merely idle.
    socket_destroy(client);
    ASSERT_NE(_poll_one(server, SOCKET_POLL_READ) & SOCKET_POLL_READ, 0u);
    EXPECT_EQ(socket_recv(server, buf, sizeof(buf)), 0);

    socket_destroy(server);
    socket_destroy(listener);
}

TEST_P(SocketFamily, UdpRoundTripReportsSender)
{
    const family_case_t &fc = GetParam();
    socket_t *a = socket_create(fc.family, SOCKET_KIND_UDP);
    socket_t *b = socket_create(fc.family, SOCKET_KIND_UDP);
    // The sender is bound as well, so that its address and port are fixed before sending and can
    // be compared with what the receiver reports.
    ASSERT_TRUE(socket_bind(a, fc.loopback, 0));
    ASSERT_TRUE(socket_bind(b, fc.loopback, 0));
    EXPECT_EQ(socket_send_to(a, "hello", 5, fc.loopback, _local_port(b)), 5);
    ASSERT_NE(_poll_one(b, SOCKET_POLL_READ) & SOCKET_POLL_READ, 0u);
    char buf[16] = {};
    char from[64];
    uint16_t from_port = 0;
    EXPECT_EQ(socket_recv_from(b, buf, sizeof(buf), from, sizeof(from), &from_port), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_STREQ(from, fc.loopback);
    EXPECT_EQ(from_port, _local_port(a));

    // One receive takes one whole datagram, so after the single "hello" the queue is empty and a
    // second read must report that it would block.
    ASSERT_TRUE(socket_nonblocking_set(b, true));
    EXPECT_EQ(socket_recv_from(b, buf, sizeof(buf), from, sizeof(from), &from_port), SOCKET_WOULD_BLOCK);
    socket_destroy(a);
    socket_destroy(b);
}

TEST_P(SocketFamily, BindWithoutAddressTakesAnyAddress)
{
    const family_case_t &fc = GetParam();
    socket_t *sock = socket_create(fc.family, SOCKET_KIND_UDP);
    // A null address asks for the wildcard address of the socket's own family, and port 0 still
    // lets the kernel choose the number.
    ASSERT_TRUE(socket_bind(sock, nullptr, 0));
    sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    // The address itself is under test here, so the name is queried directly; _local_port would
    // yield the port alone.
    ASSERT_EQ(getsockname(sock->fd, (sockaddr *)&addr, &len), 0);
    char text[64] = "";
    if (fc.family == SOCKET_FAMILY_IPV6)
        inet_ntop(AF_INET6, &((sockaddr_in6 *)&addr)->sin6_addr, text, sizeof(text));
    else
        inet_ntop(AF_INET, &((sockaddr_in *)&addr)->sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, fc.family == SOCKET_FAMILY_IPV6 ? "::" : "0.0.0.0");
    socket_destroy(sock);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocketFamily,
                         testing::Values(family_case_t{SOCKET_FAMILY_IPV4, "127.0.0.1"},
                                         family_case_t{SOCKET_FAMILY_IPV6, "::1"}),
                         [](const testing::TestParamInfo<family_case_t> &info) {
                             // The returned text becomes the suffix of the test name, where only
                             // letters, digits and underscores are allowed, so the address string
                             // itself could not be used.
                             return info.param.family == SOCKET_FAMILY_IPV6 ? std::string("IPv6")
                                                                            : std::string("IPv4");
                         });

TEST(Socket, Ipv6SocketLeavesTheIpv4PortFree)
{
    if (!_ipv6_available())
        GTEST_SKIP() << "no IPv6 loopback";
    socket_t *v6 = socket_create(SOCKET_FAMILY_IPV6, SOCKET_KIND_UDP);
    // On a dual-stack system a wildcard IPv6 socket may also claim the same port for IPv4. The
    // bind of v4 below succeeds only if this socket is restricted to IPv6.
    ASSERT_TRUE(socket_bind(v6, nullptr, 0));
    socket_t *v4 = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    EXPECT_TRUE(socket_bind(v4, nullptr, _local_port(v6)));
    socket_destroy(v4);
    socket_destroy(v6);
}

TEST(Socket, NonBlockingAcceptWithNothingPendingIsQuiet)
{
    socket_t *listener = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_TRUE(socket_bind(listener, "127.0.0.1", 0));
    ASSERT_TRUE(socket_listen(listener, 1));
    ASSERT_TRUE(socket_nonblocking_set(listener, true));
    // A non-null start value proves that the null result checked below was really assigned by the
    // accept call.
    socket_t *got = reinterpret_cast<socket_t *>(1);
    std::string log = log_during([&] { got = socket_accept(listener, nullptr, 0, nullptr); });
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(log, "");
    socket_destroy(listener);
}

// Out of descriptors is told apart from "nothing pending", quietly, and the
// connection waits until descriptors are free again.
TEST(Socket, AcceptStatusTellsIdleFromOutOfDescriptors)
{
    socket_t *listener = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_TRUE(socket_bind(listener, "127.0.0.1", 0));
    ASSERT_TRUE(socket_listen(listener, 4));
    // Without this the accept on an empty queue would block instead of returning a status.
    ASSERT_TRUE(socket_nonblocking_set(listener, true));
    int32_t status = 1;
    EXPECT_EQ(socket_accept_status(listener, nullptr, 0, nullptr, &status), nullptr);
    EXPECT_EQ(status, SOCKET_WOULD_BLOCK);

    socket_t *client = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_TRUE(socket_connect(client, "127.0.0.1", _local_port(listener)));
    ASSERT_NE(_poll_one(listener, SOCKET_POLL_READ), 0u);
    rlimit saved;
    // The descriptor limit applies to the whole process, so the old value is kept and put back
    // before anything else needs a descriptor.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor is above every open one here, so a limit at
    // it leaves no room for the accepted socket.
    socket_t *got = reinterpret_cast<socket_t *>(1);
    bool limited = false;
    std::string log = log_during([&] {
        // dup returns the lowest free number. With 0 to 6 open it gives 7, and a limit of 7
        // permits just 0 to 6, so the next accept has no number left.
        int probe = dup(0);
        close(probe);
        rlimit tight = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, so raising the soft one
        // again needs no privilege.
        tight.rlim_cur = (rlim_t)probe;
        // The outcome is stored and asserted after the capture, because a failing ASSERT here
        // would leave the lambda before the limit is restored.
        limited = probe >= 0 && setrlimit(RLIMIT_NOFILE, &tight) == 0;
        got = socket_accept_status(listener, nullptr, 0, nullptr, &status);
        setrlimit(RLIMIT_NOFILE, &saved);
    });
    ASSERT_TRUE(limited);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(status, SOCKET_NO_DESCRIPTORS);
    EXPECT_EQ(log, "");

    // No new connect happens in between, so success here shows that the failed attempt left the
    // client in the listen queue. The status must also go back to 0 instead of keeping the earlier
    // code.
    socket_t *server = socket_accept_status(listener, nullptr, 0, nullptr, &status);
    EXPECT_NE(server, nullptr);
    EXPECT_EQ(status, 0);
    socket_destroy(server);
    socket_destroy(client);
    socket_destroy(listener);
}

TEST(Socket, AcceptedSocketKeepsListenerNonBlocking)
{
    socket_t *listener = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_TRUE(socket_bind(listener, "127.0.0.1", 0));
    ASSERT_TRUE(socket_listen(listener, 1));
    ASSERT_TRUE(socket_nonblocking_set(listener, true));
    socket_t *client = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_TRUE(socket_connect(client, "127.0.0.1", _local_port(listener)));
    ASSERT_NE(_poll_one(listener, SOCKET_POLL_READ), 0u);
    socket_t *server = socket_accept(listener, nullptr, 0, nullptr);
    ASSERT_NE(server, nullptr);
    char buf[4];
    // On Linux a plain accept does not pass the non-blocking flag on, so the socket layer has to
    // carry it over. The client never sends, so a blocking socket would hang on this read.
    EXPECT_EQ(socket_recv(server, buf, sizeof(buf)), SOCKET_WOULD_BLOCK);
    socket_destroy(server);
    socket_destroy(client);
    socket_destroy(listener);
}

TEST(Socket, NonBlockingConnectCompletesAsWritable)
{
    socket_t *listener = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_TRUE(socket_bind(listener, "127.0.0.1", 0));
    ASSERT_TRUE(socket_listen(listener, 1));
    socket_t *client = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_TRUE(socket_nonblocking_set(client, true));
    // With the client non-blocking, true covers a connection still in progress as well as a
    // finished one, so the poll for writability is what confirms completion.
    ASSERT_TRUE(socket_connect(client, "127.0.0.1", _local_port(listener)));
    // Compared without a mask on purpose: an error bit next to the write bit would mean that the
    // attempt failed.
    EXPECT_EQ(_poll_one(client, SOCKET_POLL_WRITE), (uint32_t)SOCKET_POLL_WRITE);
    // Asking again once connected still says connected.
    EXPECT_TRUE(socket_connect(client, "127.0.0.1", _local_port(listener)));
    socket_destroy(client);
    socket_destroy(listener);
}

TEST(Socket, ProbeOfClosedPortIsQuietButConnectLogs)
{
    uint16_t port = 0;
    socket_t *holder = _refusing_port(&port);
    ASSERT_NE(port, 0);
    socket_t *probe = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    bool ok = true;
    // The probe variant treats a refused connection as an ordinary answer, so it returns false and
    // leaves the log empty.
    std::string log = log_during([&] { ok = socket_connect_probe(probe, "127.0.0.1", port); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(log, "");
    socket_destroy(probe);

    // A fresh socket is used because the state of one whose connect has failed is not dependable
    // for another attempt.
    socket_t *plain = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    log = log_during([&] { ok = socket_connect(plain, "127.0.0.1", port); });
    EXPECT_FALSE(ok);
    // 111 is ECONNREFUSED on Linux, so this text ties the test to that platform's error numbers.
    EXPECT_NE(log.find("[Socket] connect() failed (error 111)"), std::string::npos) << log;
    socket_destroy(plain);
    socket_destroy(holder);
}

TEST(Socket, UnresolvableHostFailsWithItsMessages)
{
    // Empty labels are refused before any name server is asked.
    const char *host = "no..such..host";
    socket_t *sock = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    bool ok = true;
    std::string log = log_during([&] { ok = socket_bind(sock, host, 0); });
    EXPECT_FALSE(ok);
    // Two messages are expected from one failed bind: one for the name lookup and one for the
    // address that the bind could not use.
    EXPECT_NE(log.find("Could not resolve host 'no..such..host'"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid bind address 'no..such..host'"), std::string::npos) << log;

    socket_t *tcp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    // The probe is silent about a refused connection only. An address that cannot be used is still
    // logged, even through this call.
    log = log_during([&] { ok = socket_connect_probe(tcp, host, 80); });
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("Invalid connect address 'no..such..host'"), std::string::npos) << log;

    EXPECT_EQ(socket_send_to(sock, "x", 1, host, 9), SOCKET_ERROR);
    socket_destroy(tcp);
    socket_destroy(sock);
}

TEST(Socket, HostNamesResolve)
{
    socket_t *a = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    socket_t *b = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    ASSERT_TRUE(socket_bind(a, "localhost", 0));
    ASSERT_TRUE(socket_bind(b, "127.0.0.1", 0));
    // An IPv4 socket cannot send to ::1, so the name has to resolve within the socket's own family
    // even where localhost also has an IPv6 entry.
    EXPECT_EQ(socket_send_to(b, "n", 1, "localhost", _local_port(a)), 1);
    char c = 0;
    ASSERT_NE(_poll_one(a, SOCKET_POLL_READ), 0u);
    EXPECT_EQ(socket_recv(a, &c, 1), 1);
    EXPECT_EQ(c, 'n');
    socket_destroy(a);
    socket_destroy(b);
}

TEST(Socket, OversizedDatagramIsDroppedNotCut)
{
    socket_t *a = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    socket_t *b = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    ASSERT_TRUE(socket_bind(a, "127.0.0.1", 0));
    ASSERT_TRUE(socket_bind(b, "127.0.0.1", 0));
    EXPECT_EQ(socket_send_to(a, "0123456789", 10, "127.0.0.1", _local_port(b)), 10);
    EXPECT_EQ(socket_send_to(a, "ok", 2, "127.0.0.1", _local_port(b)), 2);
    char buf[4];
    ASSERT_NE(_poll_one(b, SOCKET_POLL_READ), 0u);
    // Ten bytes do not fit into four, so the read fails instead of returning a cut-off "0123". The
    // datagram is consumed all the same.
    EXPECT_EQ(socket_recv_from(b, buf, sizeof(buf), nullptr, 0, nullptr), SOCKET_ERROR);
    ASSERT_NE(_poll_one(b, SOCKET_POLL_READ), 0u);
    // Getting the 2 bytes of "ok" proves that the large datagram left the queue; otherwise this
    // read would fail the same way again.
    EXPECT_EQ(socket_recv(b, buf, sizeof(buf)), 2);
    socket_destroy(a);
    socket_destroy(b);
}

TEST(Socket, SendToClosedPeerFailsWithoutKillingUs)
{
    socket_t *listener = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_TRUE(socket_bind(listener, "127.0.0.1", 0));
    ASSERT_TRUE(socket_listen(listener, 1));
    socket_t *client = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_TRUE(socket_connect(client, "127.0.0.1", _local_port(listener)));
    ASSERT_NE(_poll_one(listener, SOCKET_POLL_READ), 0u);
    socket_t *server = socket_accept(listener, nullptr, 0, nullptr);
    ASSERT_NE(server, nullptr);
    socket_destroy(server);
    // The first send may still be taken; a later one meets the reset (SIGPIPE).
    int64_t result = 0;
    // The loop stops at the first negative result, so that value is what gets checked. The cap of
    // 100 sends keeps the test finite if no error ever comes.
    for (int i = 0; i < 100 && result >= 0; ++i) {
        result = socket_send(client, "data", 4);
        if (result >= 0)
            _poll_one(client, SOCKET_POLL_READ);
    }
    // By default SIGPIPE ends the process, so merely reaching this line shows that the send turned
    // the broken connection into a return value.
    EXPECT_EQ(result, SOCKET_ERROR);
    socket_destroy(client);
    socket_destroy(listener);
}

TEST(SocketPoll, NullSocketReportsInvalidAtOnce)
{
    socket_t *sock = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    ASSERT_TRUE(socket_bind(sock, "127.0.0.1", 0));
    // The results start at 77 so that a stale value left by the poll cannot pass for a fresh one.
    socket_poll_entry_t entries[2] = {{nullptr, SOCKET_POLL_READ, 77}, {sock, SOCKET_POLL_READ, 77}};
    // The NULL entry is an event, so the poll does not wait out its timeout.
    EXPECT_EQ(socket_poll(entries, 2, 2000), 1);
    EXPECT_EQ(entries[0].revents, (uint32_t)SOCKET_POLL_ERROR);
    // The idle valid socket must be reset to 0 even though another entry was the reason for
    // returning early.
    EXPECT_EQ(entries[1].revents, 0u);
    socket_destroy(sock);
}

TEST(SocketPoll, TimeoutClearsEveryResult)
{
    socket_t *sock = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    ASSERT_TRUE(socket_bind(sock, "127.0.0.1", 0));
    // All low bits are set beforehand, so a poll that leaves the results alone on timeout would be
    // caught.
    socket_poll_entry_t entry = {sock, SOCKET_POLL_READ, 0xff};
    EXPECT_EQ(socket_poll(&entry, 1, 0), 0);
    EXPECT_EQ(entry.revents, 0u);
    // A null array with a nonzero count, and a valid array with a count of 0, both act as nothing
    // to wait for and give 0 rather than an error.
    EXPECT_EQ(socket_poll(nullptr, 3, 0), 0);
    EXPECT_EQ(socket_poll(&entry, 0, 0), 0);
    socket_destroy(sock);
}

// Past the stack array: only the sockets that received data are readable.
TEST(SocketPoll, HundredEntriesReportLikeTen)
{
    for (size_t count : {(size_t)10, (size_t)100}) {
        std::vector<socket_t *> socks;
        std::vector<socket_poll_entry_t> entries;
        socket_t *sender = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
        ASSERT_TRUE(socket_bind(sender, "127.0.0.1", 0));
        for (size_t i = 0; i < count; ++i) {
            socket_t *s = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
            ASSERT_TRUE(socket_bind(s, "127.0.0.1", 0));
            socks.push_back(s);
            // Every third socket gets a datagram, starting at index 0. The last such index is
            // (count - 1) / 3 * 3, which is 9 for 10 sockets and 99 for 100.
            if (i % 3 == 0) {
                ASSERT_EQ(socket_send_to(sender, "x", 1, "127.0.0.1", _local_port(s)), 1);
            }
        }
        // Wait for the last datagram so that all are in.
        ASSERT_NE(_poll_one(socks[(count - 1) / 3 * 3], SOCKET_POLL_READ), 0u);
        for (socket_t *s : socks)
            entries.push_back({s, SOCKET_POLL_READ, 0});
        // This is a third of the count rounded up: 12 / 3 = 4 for ten sockets (0, 3, 6, 9) and 102
        // / 3 = 34 for a hundred.
        int expected = (int)((count + 2) / 3);
        EXPECT_EQ(socket_poll(entries.data(), entries.size(), 1000), expected) << count;
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(entries[i].revents, i % 3 == 0 ? (uint32_t)SOCKET_POLL_READ : 0u) << count << " #" << i;
        }
        for (socket_t *s : socks)
            socket_destroy(s);
        socket_destroy(sender);
    }
}

TEST(SocketPort, TcpListenerMakesPortBusyEvenWithUdpFree)
{
    socket_t *listener = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_TRUE(socket_bind(listener, nullptr, 0));
    ASSERT_TRUE(socket_listen(listener, 1));
    uint16_t port = _local_port(listener);
    // A port counts as free only if neither protocol uses it, so a TCP listener alone is enough to
    // make it busy.
    EXPECT_FALSE(socket_port_free(port));
    socket_destroy(listener);
    // The listener never had a connection, so no closed connection lingers on the port and it is
    // free at once.
    EXPECT_TRUE(socket_port_free(port));

    socket_t *udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    // The same number is now held by UDP alone, which checks the other half of the rule.
    ASSERT_TRUE(socket_bind(udp, nullptr, port));
    EXPECT_FALSE(socket_port_free(port));
    socket_destroy(udp);
}

TEST(Socket, NullArgumentsFail)
{
    char buf[4];
    // A family value of 7 is refused with a null result, so no socket needs to be destroyed
    // afterwards.
    EXPECT_EQ(socket_create(7, SOCKET_KIND_TCP), nullptr);
    // From here on each function gets a null socket and must report failure in its own return
    // type: false, a null pointer or SOCKET_ERROR.
    EXPECT_FALSE(socket_bind(nullptr, nullptr, 0));
    EXPECT_FALSE(socket_listen(nullptr, 1));
    EXPECT_EQ(socket_accept(nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_FALSE(socket_connect(nullptr, "127.0.0.1", 1));
    EXPECT_EQ(socket_send(nullptr, "x", 1), SOCKET_ERROR);
    EXPECT_EQ(socket_recv(nullptr, buf, sizeof(buf)), SOCKET_ERROR);
    EXPECT_EQ(socket_recv_from(nullptr, buf, sizeof(buf), nullptr, 0, nullptr), SOCKET_ERROR);
    EXPECT_FALSE(socket_nonblocking_set(nullptr, true));
    EXPECT_FALSE(socket_reuse_addr_set(nullptr, true));
    EXPECT_FALSE(socket_broadcast_set(nullptr, true));
    // Destroying null does nothing, so cleanup code may call it without a check.
    socket_destroy(nullptr);
    EXPECT_TRUE(socket_subsystem_init());
    socket_subsystem_shutdown();
}
