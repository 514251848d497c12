// What the lookup store's tests share: a scratch folder for database files
// and a clock the test sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "lookups/lookup_import.hpp"
#include "lookups/lookup_store.hpp"

namespace kelm::release {
inline void PrintTo(const ImportLineError& e, std::ostream* os) {
    *os << core::write_json_text(e);
}
}  // namespace kelm::release

namespace kelm::lookups {
inline void PrintTo(const LookupImportReport& r, std::ostream* os) {
    *os << core::write_json_text(r);
}
}  // namespace kelm::lookups

namespace kelm::lookups::testing {

class ScratchFolder {
public:
    ScratchFolder()
        : dir_(std::filesystem::temp_directory_path() / ("kelm-lookups-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directories(dir_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// Milliseconds the test moves on by hand.
struct TestClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1714552200000);
    LookupClock clock() const {
        return [ms = ms] { return ms->load(); };
    }
};

// The refusal of a bad entry key, as the key is shown in it.
inline std::string key_refusal(std::string_view shown) {
    return "key '" + std::string(shown) +
           "' must be 1-256 characters without surrounding spaces or control characters";
}

}  // namespace kelm::lookups::testing
