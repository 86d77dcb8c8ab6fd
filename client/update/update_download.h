// Update transfers: one HTTP(S) fetch into memory with size, redirect and stall
// limits, and the resolution of the manifest's file references into URLs. Used
// by the updater's check and download workers.
#pragma once

#include <cstddef>
#include <cstdint>

// Receives (user, bytes received, bytes expected; 0 when unknown); returning
// false stops the transfer as cancelled.
typedef bool (*updater_progress_fn_t)(void *user, uint64_t received, uint64_t expected);

// Seconds below 1 byte per second after which a transfer without a total
// time-out is abandoned.
#define UPDATER_NET_STALL_SECONDS 20
#define UPDATER_NET_REDIRECTS_MAX 5

// True for an https URL, or an http one whose host is a loopback address.
bool updater_net_url_allowed(const char *url);

// Fetches url, following at most 5 redirects that each pass
// updater_net_url_allowed. total_ms <= 0 means no total time-out; the stall
// limit applies then. Returns the body (at least one byte) that the caller
// frees with mem_free, with its length in *out_length; NULL with a reason in
// error otherwise (no reason for an empty url). Any thread.
uint8_t *updater_net_get_alloc(const char *url, int32_t connect_ms, int32_t total_ms, uint64_t max_bytes,
                               size_t *out_length, updater_progress_fn_t progress, void *user, char *error,
                               size_t error_size);

// A reference beginning with "http://" or "https://" is copied; any other is
// put after the base's last "/". False when it does not fit, the base has no
// "/" or the reference is empty.
bool updater_net_url_resolve(const char *base, const char *reference, char *out, size_t out_size);
