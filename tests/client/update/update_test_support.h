// Helpers of the updater tests: a small HTTP server over loopback (python3 as a
// child process) serving a folder plus a few misbehaving paths, and a ustar
// writer for archives no real tar would make.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/platform.h"
#include "engine/process.h"
#include "net/net_compress.h"
#include "tests/support/http_child.h"

// Serves the folder given as its argument. /redirect/N answers with N hops of
// redirects before "ok"; /away redirects to plain http off this machine; /slow
// trickles a large body; /stall sends its headers and then nothing; /empty is an
// empty 200.
static const char *const k_update_http_script = R"PY(
import http.server, socketserver, sys, time, os
root = sys.argv[1]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def _send(self, code, body=b'', length=None, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
    def do_GET(self):
        p = self.path
        if p.startswith('/redirect/'):
            n = int(p.split('/')[2])
            if n > 0:
                return self._send(302, headers=[('Location', '/redirect/%d' % (n - 1))])
            return self._send(200, b'ok')
        if p == '/away':
            return self._send(302, headers=[('Location', 'http://example.com/manifest.json')])
        if p == '/empty':
            return self._send(200)
        if p == '/slow':
            self._send(200, b'x' * 64, length=1 << 20)
            try:
                for _ in range(600):
                    time.sleep(0.05)
                    self.wfile.write(b'x' * 64)
                    self.wfile.flush()
            except Exception:
                pass
            return
        if p == '/stall':
            self._send(200, length=1000)
            time.sleep(30)
            return
        return super().do_GET()
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(('127.0.0.1', 0), H)
print('PORT %d' % s.server_address[1], flush=True)
s.serve_forever()
)PY";

// The server as a child; stopped when the object goes away.
struct update_http_server_t : test_http_child_t {
    explicit update_http_server_t(const std::string &root) : test_http_child_t(k_update_http_script, root) {}
};

// One ustar header and its data, padded to whole blocks.
inline void tar_entry_add(std::string &tar, const std::string &name, char type, const std::string &data,
                          unsigned mode = 0644, const std::string &prefix = "", const char *size_field = nullptr)
{
    char header[512];
    memset(header, 0, sizeof header);
    memcpy(header, name.data(), std::min<size_t>(name.size(), 100));
    snprintf(header + 100, 8, "%07o", mode);
    snprintf(header + 108, 8, "%07o", 0u);
    snprintf(header + 116, 8, "%07o", 0u);
    if (size_field)
        memcpy(header + 124, size_field, std::min<size_t>(strlen(size_field), 12));
    else
        snprintf(header + 124, 12, "%011llo", (unsigned long long)data.size());
    snprintf(header + 136, 12, "%011o", 0u);
    header[156] = type;
    memcpy(header + 257, "ustar", 6);
    memcpy(header + 263, "00", 2);
    memcpy(header + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header)
        sum += c;
    snprintf(header + 148, 8, "%06o", sum);
    tar.append(header, sizeof header);
    tar += data;
    tar.append((512 - data.size() % 512) % 512, '\0');
}

inline void tar_end(std::string &tar)
{
    tar.append(1024, '\0');
}

// zstd of the bytes, as the updater's archives are.
inline std::string zstd_of(const std::string &bytes)
{
    size_t size = 0;
    uint8_t *packed = net_compress_alloc(bytes.data(), bytes.size(), &size);
    std::string out(packed ? (const char *)packed : "", packed ? size : 0);
    mem_free(packed);
    return out;
}
