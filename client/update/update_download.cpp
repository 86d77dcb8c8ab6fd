// Update transfers over libcurl's easy interface. Redirects are followed here,
// hop by hop, so every address a transfer reaches passes the same https check.
#include "client/update/update_download.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"

// Fetches one address into a growing memory buffer under limits on size, time and redirects, and
// joins file references to a base address. The fetch drives a single libcurl handle in a loop, one
// request per pass. libcurl calls the write and progress callbacks meanwhile, and both work on one
// _net_body_t on the stack of updater_net_get_alloc. When a callback stops the transfer it can
// leave a flag there, from which the failure path picks its message. updater_net_url_resolve
// applies no scheme rules; those are checked when the result is fetched.
#define _UPDATER_TAG "Updater"

// State of one fetch, shared by the two callbacks. length stays within capacity, and capacity
// within max_bytes. data belongs to the fetch until it is returned on success or freed on failure.
struct _net_body_t {
    uint8_t *data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    uint64_t max_bytes = 0;
    bool too_large = false;
    bool cancelled = false;
    updater_progress_fn_t progress = nullptr;
    void *user = nullptr;
};

static void _net_error_set(char *error, size_t error_size, const char *text)
{
    if (error && error_size)
        core_snprintf(error, error_size, "%s", text);
}

// Returning fewer bytes than were offered makes libcurl end the transfer with a write error.
// too_large tells the size limit apart from a failed allocation, which also returns 0 but sets no
// flag.
static size_t _net_body_write(char *piece, size_t size, size_t count, void *user)
{
    _net_body_t *body = (_net_body_t *)user;
    size_t length = size * count;
    if (body->length + length > body->max_bytes) {
        body->too_large = true;
        return 0;
    }
    if (body->length + length > body->capacity) {
        // Doubling starts at 64 KiB: with 60000 bytes held and 10000 more arriving, 65536 becomes
        // 131072. The clamp to max_bytes still leaves room, because the check above has shown that
        // the new total fits.
        size_t capacity = body->capacity ? body->capacity : 64 * 1024;
        while (capacity < body->length + length)
            capacity *= 2;
        if (capacity > body->max_bytes)
            capacity = (size_t)body->max_bytes;
        uint8_t *grown = (uint8_t *)mem_realloc_q(body->data, capacity);
        if (!grown)
            return 0;
        body->data = grown;
        body->capacity = capacity;
    }
    memcpy(body->data + body->length, piece, length);
    body->length += length;
    return length;
}

// libcurl calls this repeatedly, also while no data arrives, so a cancel need not wait for the
// next piece. A nonzero return aborts the transfer. The counts belong to the current request and
// start again after a redirect.
static int _net_progress(void *user, curl_off_t expected, curl_off_t received, curl_off_t up_total,
                         curl_off_t up_now)
{
    (void)up_total, (void)up_now;
    _net_body_t *body = (_net_body_t *)user;
    if (!body->progress)
        return 0;
    if (!body->progress(body->user, received > 0 ? (uint64_t)received : 0, expected > 0 ? (uint64_t)expected : 0)) {
        body->cancelled = true;
        return 1;
    }
    return 0;
}

// Tests shorten the stall limit so that a silent peer does not hold them 20 s.
static long _net_stall_seconds(void)
{
    const char *knob = getenv("MAPLORN_TEST_UPDATER_STALL_S");
    long seconds = knob && knob[0] ? strtol(knob, nullptr, 10) : 0;
    return seconds > 0 ? seconds : UPDATER_NET_STALL_SECONDS;
}

static bool _net_host_loopback(const char *host)
{
    if (!strcmp(host, "localhost") || !strcmp(host, "[::1]") || !strcmp(host, "::1"))
        return true;
    // Any 127.0.0.0/8 address in dotted form.
    if (strncmp(host, "127.", 4) != 0)
        return false;
    int dots = 0;
    for (const char *c = host + 4; *c; c++) {
        if (*c == '.')
            dots++;
        else if (*c < '0' || *c > '9')
            return false;
    }
    return dots == 2;
}

bool updater_net_url_allowed(const char *url)
{
    if (!url || !url[0])
        return false;
    CURLU *parsed = curl_url();
    if (!parsed)
        return false;
    bool allowed = false;
    char *scheme = nullptr, *host = nullptr;
    // With flags 0 libcurl does not guess a missing scheme, so an address without one is refused.
    // The strings are allocated by libcurl; a part that was not reached stays null, which
    // curl_free accepts.
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        if (!strcmp(scheme, "https"))
            allowed = true;
        else if (!strcmp(scheme, "http"))
            allowed = _net_host_loopback(host);
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parsed);
    return allowed;
}

uint8_t *updater_net_get_alloc(const char *url, int32_t connect_ms, int32_t total_ms, uint64_t max_bytes,
                               size_t *out_length, updater_progress_fn_t progress, void *user, char *error,
                               size_t error_size)
{
    if (out_length)
        *out_length = 0;
    if (error && error_size)
        error[0] = 0;
    if (!url || !url[0])
        return nullptr;
    if (!updater_net_url_allowed(url)) {
        logger_log(LOG_WARN, _UPDATER_TAG, "Refusing '%s': only https is accepted", url);
        _net_error_set(error, error_size, "only https addresses are accepted");
        return nullptr;
    }
    CURL *curl = curl_easy_init();
    if (!curl) {
        _net_error_set(error, error_size, "curl unavailable");
        return nullptr;
    }
    _net_body_t body;
    body.max_bytes = max_bytes;
    body.progress = progress;
    body.user = user;
    char curl_error[CURL_ERROR_SIZE];
    curl_error[0] = 0;
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, (long)connect_ms);
    if (total_ms > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long)total_ms);
    } else {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, _net_stall_seconds());
    }
    // Keeps libcurl from using signals for its time-outs, which do not mix well with fetches on
    // worker threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)max_bytes);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "maplorn-updater");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _net_body_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, _net_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &body);

    char current[1024];
    core_snprintf(current, sizeof current, "%s", url);
    CURLcode result = CURLE_OK;
    long status = 0;
    bool refused = false;
    uint64_t started_ms = time_monotonic_ms_get();
    for (int hop = 0;; hop++) {
        body.length = 0;
        curl_easy_setopt(curl, CURLOPT_URL, current);
        if (total_ms > 0) {
            // The time-out covers the whole chain of redirects.
            int64_t left = (int64_t)total_ms - (int64_t)(time_monotonic_ms_get() - started_ms);
            // With 30000 ms allowed and 12000 ms used, the next request gets 18000 ms. The floor
            // of 1 matters because libcurl reads 0 as no time-out.
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long)(left > 1 ? left : 1));
        }
        result = curl_easy_perform(curl);
        status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char *location = nullptr;
        // libcurl gives the redirect target as an absolute address even when the server sent a
        // relative one. A 3xx answer without a target also leaves the loop here, and the status
        // test after it rejects it.
        if (result != CURLE_OK || status < 300 || status > 399 ||
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
            break;
        // hop equals the number of redirects already followed, so hops 0 to 4 may each follow one
        // and a sixth redirect, seen at hop 5, fails.
        if (hop >= UPDATER_NET_REDIRECTS_MAX) {
            result = CURLE_TOO_MANY_REDIRECTS;
            core_snprintf(curl_error, sizeof curl_error, "more than %d redirects", UPDATER_NET_REDIRECTS_MAX);
            break;
        }
        if (!updater_net_url_allowed(location) || strlen(location) >= sizeof current) {
            logger_log(LOG_WARN, _UPDATER_TAG, "Refusing the redirect to '%s': only https is accepted", location);
            refused = true;
            break;
        }
        // location belongs to the curl handle and may not outlast the next request, so the address
        // is copied before the loop goes round.
        memmove(current, location, strlen(location) + 1);
    }
    curl_easy_cleanup(curl);

    if (!refused && result == CURLE_OK && body.length > 0 && status < 300) {
        if (out_length)
            *out_length = body.length;
        return body.data;
    }
    mem_free_q(body.data);
    if (refused) {
        _net_error_set(error, error_size, "only https addresses are accepted");
    } else if (body.cancelled) {
        _net_error_set(error, error_size, "cancelled");
    } else if (body.too_large || result == CURLE_FILESIZE_EXCEEDED) {
        _net_error_set(error, error_size, "the file is larger than we accept");
    } else if (error && error_size) {
        const char *text = curl_error[0] ? curl_error : curl_easy_strerror(result);
        if (result == CURLE_OK)
            text = "empty answer";
        core_snprintf(error, error_size, "%s (HTTP %ld)", text, status);
    }
    return nullptr;
}

bool updater_net_url_resolve(const char *base, const char *reference, char *out, size_t out_size)
{
    if (!reference || !reference[0] || !out || out_size == 0)
        return false;
    if (!strncmp(reference, "http://", 7) || !strncmp(reference, "https://", 8)) {
        size_t length = strlen(reference);
        if (length >= out_size)
            return false;
        memcpy(out, reference, length + 1);
        return true;
    }
    if (!base)
        return false;
    const char *slash = strrchr(base, '/');
    if (!slash)
        return false;
    // The base is kept up to and including its last slash: "x/y/list.json" with "a.tar" gives head
    // 4, tail 5 and "x/y/a.tar", which needs an out_size of at least 10 with the terminator. out
    // must not overlap either input, because memcpy does the joining.
    size_t head = (size_t)(slash - base) + 1, tail = strlen(reference);
    if (head + tail >= out_size)
        return false;
    memcpy(out, base, head);
    memcpy(out + head, reference, tail + 1);
    return true;
}
