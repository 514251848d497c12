// Database files of the benchmarks: one folder per run under the system's
// temporary directory, each file started afresh (with its WAL companions),
// and the folder removed when the benchmark program ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kelm::bench {

// The run's folder, made on first use and removed at exit: the stores the
// benchmarks open are closed by then, and on Linux a file still open would
// go with its last handle all the same.
class RunFolder {
public:
    RunFolder() : path_(std::filesystem::temp_directory_path() / ("kelm-bench-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    ~RunFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::filesystem::path fresh_db(const char* name) {
    static const RunFolder folder;
    auto path = folder.path() / name;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    return path;
}

}  // namespace kelm::bench
