// Database files of the benchmarks: one folder per run under the system's
// temporary directory, each file started afresh (with its WAL companions).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace kelm::bench {

inline std::filesystem::path fresh_db(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / ("kelm-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / name;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    return path;
}

}  // namespace kelm::bench
