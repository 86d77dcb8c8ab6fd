// Record-log helpers shared by the record-log tests: options, payloads a
// reader can check without a copy, and save/load over byte vectors.
#pragma once

#include "engine/platform.h"
#include "engine/reclog.h"

#include <cstring>
#include <vector>

namespace {

const char test_tag[] = "chunk-v3";

inline reclog_options_t options_with(uint64_t cap = 0, uint8_t reset = 0, const char *tag = test_tag)
{
    reclog_options_t o{};
    o.tag = tag;
    o.tag_length = (uint16_t)strlen(tag);
    o.size_cap = cap;
    o.reset = reset;
    return o;
}

// Deterministic payload of a key, so a reader can check it without a copy.
inline std::vector<uint8_t> payload_of(reclog_key_t k, uint32_t length, uint32_t version = 0)
{
    std::vector<uint8_t> p(length);
    uint32_t x = k.a * 2654435761u ^ k.b * 40503u ^ k.c * 97u ^ version * 7919u;
    for (uint32_t i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        p[i] = (uint8_t)(x >> 16);
    }
    return p;
}

inline bool save(reclog_t *log, reclog_key_t k, const std::vector<uint8_t> &p, uint32_t value = 0)
{
    return reclog_save(log, k, p.data(), (uint32_t)p.size(), reclog_hash(p.data(), p.size()), value);
}

inline std::vector<uint8_t> load(reclog_t *log, reclog_key_t k, uint32_t *value = nullptr)
{
    uint32_t len = 0;
    void *p = reclog_load_alloc(log, k, &len, value);
    if (!p)
        return {};
    std::vector<uint8_t> out((uint8_t *)p, (uint8_t *)p + len);
    mem_free(p);
    return out;
}

inline reclog_stats_t stats_of(reclog_t *log)
{
    reclog_stats_t s{};
    reclog_stats_get(log, &s);
    return s;
}

} // namespace
