// Fuzz target of the record log's open: any bytes after a good file header
// open without a crash or a leak; every key the open keeps loads a payload
// inside the repaired file, the counters agree with the keys, a save after the
// repair lands at the end, and the repaired file reopens to the same keys.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <stdlib.h>

#include "engine/files.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/reclog.h"

namespace {

const char fuzz_tag[] = "fuzz-v1";

// In memory where the system has such a folder: every input syncs its file.
struct fuzz_dir_t {
    std::string path;
    fuzz_dir_t()
    {
        char shm[] = "/dev/shm/maplorn-reclog-fuzz-XXXXXX", tmp[] = "/tmp/maplorn-reclog-fuzz-XXXXXX";
        path = mkdtemp(shm) ? shm : mkdtemp(tmp) ? tmp : "";
    }
    ~fuzz_dir_t()
    {
        if (!path.empty())
            file_dir_remove(path.c_str());
    }
};

struct key_list_t {
    std::vector<reclog_key_t> keys;
};

bool collect(const reclog_entry_view_t *e, void *user)
{
    ((key_list_t *)user)->keys.push_back(e->key);
    return true;
}

key_list_t keys_of(reclog_t *log)
{
    key_list_t list;
    reclog_index_walk(log, collect, &list);
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz_dir_t dir;
    if (dir.path.empty())
        abort();
    std::string path = dir.path + "/fuzz.mlr";
    std::vector<uint8_t> file(32, 0);
    memcpy(file.data(), "MLRL\x01\x00", 6);
    file[6] = (uint8_t)(sizeof fuzz_tag - 1);
    memcpy(file.data() + 8, fuzz_tag, sizeof fuzz_tag - 1);
    file.insert(file.end(), data, data + size);
    if (!file_write(path.c_str(), file.data(), file.size()))
        abort();

    reclog_options_t o{};
    o.tag = fuzz_tag;
    o.tag_length = sizeof fuzz_tag - 1;
    reclog_t *log = reclog_create(path.c_str(), &o);
    if (!log)
        abort();
    reclog_stats_t st{};
    reclog_stats_get(log, &st);
    if (st.end_offset != file_path_size_get(path.c_str()))
        abort();
    key_list_t before = keys_of(log);
    if (before.keys.size() != st.live_count)
        abort();
    uint64_t live_bytes = 0;
    const reclog_key_t mine{0xfeedfaceu, 1, 2};
    bool had_mine = false;
    for (reclog_key_t k : before.keys) {
        uint32_t length = 0;
        void *p = reclog_load_alloc(log, k, &length, nullptr);
        if (!p || length == 0)
            abort();
        mem_free(p);
        live_bytes += 32 + (uint64_t)length;
        had_mine = had_mine || (k.a == mine.a && k.b == mine.b && k.c == mine.c);
    }
    if (live_bytes != st.live_bytes)
        abort();

    if (!reclog_save(log, mine, "fuzz", 4, 1, 2))
        abort();
    reclog_destroy(log);
    log = reclog_create(path.c_str(), &o);
    if (!log)
        abort();
    uint32_t length = 0;
    void *p = reclog_load_alloc(log, mine, &length, nullptr);
    if (!p || length != 4 || memcmp(p, "fuzz", 4) != 0)
        abort();
    mem_free(p);
    reclog_stats_get(log, &st);
    if (st.live_count != before.keys.size() + (had_mine ? 0 : 1))
        abort();
    reclog_destroy(log);
    logger_emergency_flush(); // repair warnings must not pile up over a long run
    return 0;
}
