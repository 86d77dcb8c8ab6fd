// Benchmarks of the file layer: a sorted directory walk over 10,000 files, as
// the asset loader does at every load, and positional handle reads.
#include "engine/files.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A folder of 100 subfolders with 100 small files each, made once per run.
struct _tree_t {
    std::string root;
    _tree_t()
    {
        // A writable array, because mkdtemp replaces the trailing X's in place.
        char tmpl[] = "/tmp/maplorn-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        root = tmpl;
        char path[FILE_PATH_MAX];
        for (int d = 0; d < 100; d++) {
            snprintf(path, sizeof(path), "%s/dir%03d", root.c_str(), d);
            file_dir_recursive_create(path);
            for (int f = 0; f < 100; f++) {
                snprintf(path, sizeof(path), "%s/dir%03d/file%03d.json", root.c_str(), d, f);
                file_write(path, "{}", 2);
            }
        }
    }
    ~_tree_t() { file_dir_remove(root.c_str()); }
};

_tree_t &_tree(void)
{
    // Built on the first call and shared by the benchmarks here, then removed at process exit.
    // They call this before their timed loops, so creating the files is not measured.
    static _tree_t tree;
    return tree;
}

bool _count_file(const char *, const char *, void *user)
{
    ++*(uint64_t *)user;
    return true;
}

void BM_FileDirWalk10k(benchmark::State &state)
{
    const std::string &root = _tree().root;
    uint64_t files = 0;
    for (auto _ : state) {
        uint64_t n = 0;
        file_dir_walk(root.c_str(), _count_file, &n);
        benchmark::DoNotOptimize(n);
        // Adds the files really visited, so the reported rate follows the walk's own count.
        files += n;
    }
    state.SetItemsProcessed((int64_t)files);
}
BENCHMARK(BM_FileDirWalk10k)->Unit(benchmark::kMillisecond);

void BM_FilePathSize10k(benchmark::State &state)
{
    const std::string &root = _tree().root;
    for (auto _ : state)
        benchmark::DoNotOptimize(file_path_size_get(root.c_str()));
    // The call returns a size, not a count, so the rate uses the tree's fixed 100 x 100 files.
    state.SetItemsProcessed((int64_t)state.iterations() * 10000);
}
BENCHMARK(BM_FilePathSize10k)->Unit(benchmark::kMillisecond);

void BM_FileHandleReadAt(benchmark::State &state)
{
    const size_t block = (size_t)state.range(0);
    // This extra file goes into the shared tree. The benchmarks that count 10,000 files are
    // registered earlier, and registration order is the default run order.
    std::string path = _tree().root + "/handle.bin";
    file_handle_t *h = file_handle_open(path.c_str(), FILE_HANDLE_CREATE_ALWAYS);
    std::string data(block * 64, 'x');
    file_handle_write_at(h, 0, data.data(), data.size());
    std::string buf(block, '\0');
    uint64_t i = 0;
    for (auto _ : state) {
        // Cycles through the 64 blocks written above, so no read passes the end. With 512-byte
        // blocks the offsets run 0, 512, up to 32256, then 0 again.
        file_handle_read_at(h, (i++ % 64) * block, buf.data(), block);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * block));
    file_handle_close(h);
}
BENCHMARK(BM_FileHandleReadAt)->Arg(512)->Arg(64 << 10);

} // namespace
