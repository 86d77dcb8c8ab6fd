// Unpacking a downloaded build: a 100 MB tar of 1 MB files, zstd-compressed,
// decompressed and written into a staging folder (goal: at least 200 MB/s).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "client/update/update_unpack.h"
#include "engine/files.h"
#include "engine/platform.h"
#include "net/net_compress.h"

namespace {

// Times unpacking a compressed tar into a folder, next to two baselines over the same bytes:
// decompression alone and a plain memory copy. The tar is built in memory once and shared by the
// three benchmarks, and compression happens before their timed loops. All three report throughput
// against the uncompressed tar size, so their rates compare directly.
void _tar_file_add(std::string &tar, const std::string &name, const std::string &data)
{
    char header[512];
    memset(header, 0, sizeof header);
    snprintf(header, 100, "%s", name.c_str());
    snprintf(header + 100, 8, "%07o", 0644u);
    // Tar stores the size as octal text: 1048576 bytes become 00004000000, eleven digits and a
    // terminating zero.
    snprintf(header + 124, 12, "%011llo", (unsigned long long)data.size());
    header[156] = '0';
    memcpy(header + 257, "ustar", 6);
    tar.append(header, sizeof header);
    tar += data;
    // Tar data is padded to whole 512-byte blocks. 1000 bytes would get 24 zeros; the outer
    // remainder turns a padding of 512 into 0 for the 1 MiB files used here.
    tar.append((512 - data.size() % 512) % 512, '\0');
}

// Text-like data that compresses about as well as a build's files.
const std::string &_tar_100mb()
{
    static std::string tar;
    if (!tar.empty())
        return tar;
    uint64_t seed = 7;
    for (int f = 0; f < 100; f++) {
        std::string data(1 << 20, ' ');
        for (char &c : data) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // The top five bits of the generator choose one of 32 byte values, so entropy coding
            // can shrink the data to roughly five eighths. The fixed seed gives the same bytes on
            // every run, and carrying it from file to file makes their contents differ.
            c = (char)('a' + (seed >> 59));
        }
        _tar_file_add(tar, "content/f" + std::to_string(f) + ".bin", data);
    }
    // Two zero blocks mark the end of a tar archive.
    tar.append(1024, '\0');
    return tar;
}

void BM_UpdateUnpack100MB(benchmark::State &state)
{
    const std::string &tar = _tar_100mb();
    size_t packed_size = 0;
    uint8_t *packed = net_compress_alloc(tar.data(), tar.size(), &packed_size);
    std::string root = (std::filesystem::temp_directory_path() / "maplorn-unpack-bench").string();
    char error[160];
    for (auto _ : state) {
        // Removing the previous output is kept out of the timing, and each unpack starts without
        // the files of the one before.
        state.PauseTiming();
        file_dir_remove(root.c_str());
        state.ResumeTiming();
        if (!updater_archive_unpack(packed, packed_size, tar.size(), root.c_str(), error, sizeof error))
            state.SkipWithError(error);
    }
    file_dir_remove(root.c_str());
    mem_free(packed);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)tar.size());
}
BENCHMARK(BM_UpdateUnpack100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// References in the same run: zstd alone into a fresh buffer, and a copy of
// the same bytes.
void BM_ReferenceZstdDecompress100MB(benchmark::State &state)
{
    const std::string &tar = _tar_100mb();
    size_t packed_size = 0;
    uint8_t *packed = net_compress_alloc(tar.data(), tar.size(), &packed_size);
    for (auto _ : state) {
        size_t size = 0;
        uint8_t *out = net_decompress_alloc(packed, packed_size, tar.size(), &size);
        benchmark::DoNotOptimize(out);
        mem_free(out);
    }
    mem_free(packed);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)tar.size());
}
BENCHMARK(BM_ReferenceZstdDecompress100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceMemcpy100MB(benchmark::State &state)
{
    const std::string &tar = _tar_100mb();
    // The destination is allocated and zero-filled before the loop, so the copy does not pay for
    // fresh memory as the decompression baseline does.
    std::string copy(tar.size(), '\0');
    for (auto _ : state) {
        memcpy(copy.data(), tar.data(), tar.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)tar.size());
}
BENCHMARK(BM_ReferenceMemcpy100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
