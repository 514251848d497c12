/*
 * Holds one process-wide directory path behind a mutex: the setter replaces it, and the getter
 * returns a copy made under the lock, so no caller keeps a reference to the shared object.
 */
#include "sources/adapters_data_dir.hpp"

#include <mutex>

namespace kelm::sources {
namespace {

std::mutex& dir_mutex() {
    static std::mutex m;
    return m;
}

std::filesystem::path& dir_slot() {
    static std::filesystem::path dir = ".";
    return dir;
}

}  // namespace

void set_adapters_data_dir(std::filesystem::path dir) {
    std::lock_guard lock(dir_mutex());
    dir_slot() = std::move(dir);
}

std::filesystem::path adapters_data_dir() {
    std::lock_guard lock(dir_mutex());
    return dir_slot();
}

}  // namespace kelm::sources
