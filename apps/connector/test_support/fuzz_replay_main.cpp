// Runs a libFuzzer target over every file of the directories (or files)
// given on the command line, so that fuzz targets double as regression tests
// in builds without libFuzzer. A folder without inputs, or no argument at
// all, fails: a replay of nothing tests nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
void run_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "no seed input given\n");
        return 1;
    }
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path root(argv[i]);
        if (std::filesystem::is_directory(root)) {
            const std::size_t before = count;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
                if (entry.is_regular_file()) {
                    run_file(entry.path());
                    ++count;
                }
            }
            if (count == before) {
                std::fprintf(stderr, "seed folder holds no input: %s\n", argv[i]);
                return 1;
            }
        } else if (std::filesystem::exists(root)) {
            run_file(root);
            ++count;
        } else {
            std::fprintf(stderr, "no such seed input: %s\n", argv[i]);
            return 1;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
