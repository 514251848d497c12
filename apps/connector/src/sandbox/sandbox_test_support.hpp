// Shared by the tests that start script pools: the pool worker threads alive
// in this process, counted by their names.
#pragma once

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kelm::sandbox::testing {

inline int js_worker_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.size() == 13 && name.starts_with("kelmdesk-js-") && std::isdigit(name.back())) ++n;
    }
    return n;
}

// Threads end a moment after their pool: wait up to 3 s for the count.
inline void wait_for_js_workers(int want) {
    for (int i = 0; i < 300 && js_worker_threads() != want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace kelm::sandbox::testing
