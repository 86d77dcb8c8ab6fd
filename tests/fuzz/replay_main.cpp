// Replays a fuzz target's seed corpus as an ordinary test: every file under
// the folders or files named on the command line goes through the target once,
// so the sanitizers of the test build see each input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int _replay_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::streamoff size = in ? (std::streamoff)in.tellg() : -1;
    if (size < 0) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    // An exact-size heap block, so ASan sees reads past the end.
    std::vector<uint8_t> exact((size_t)size);
    in.seekg(0);
    if (size > 0 && !in.read((char *)exact.data(), size)) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    return 0;
}

int main(int argc, char **argv)
{
    int failures = 0;
    size_t count = 0;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path p(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            std::vector<std::filesystem::path> files;
            for (const auto &e : std::filesystem::recursive_directory_iterator(p, ec))
                if (e.is_regular_file())
                    files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto &f : files) {
                failures += _replay_file(f);
                count++;
            }
        } else {
            failures += _replay_file(p);
            count++;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "replay: no corpus files\n");
        return 1;
    }
    std::printf("replayed %zu inputs\n", count);
    return failures ? 1 : 0;
}
