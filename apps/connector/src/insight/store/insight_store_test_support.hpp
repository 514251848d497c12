// Shared by the insight store's tests: a store on a fresh insight.db in a
// directory of its own, and the times the cases use.
#pragma once

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "insight/store/insight_store.hpp"

namespace kelm::insight::testing {

// 2026-01-05T12:00:00Z.
inline constexpr std::int64_t kNoon = 1767614400000;
inline constexpr std::int64_t kMinute = 60'000;
inline constexpr std::int64_t kHour = 3'600'000;
inline constexpr std::int64_t kDay = 86'400'000;

// Every stored row of [from, to), in order of time then key.
inline std::vector<Bucket> stored_rows(const InsightStore& store, Resolution res, BucketScope scope, std::int64_t from,
                                       std::int64_t to) {
    std::vector<Bucket> out;
    (void)store.each_bucket(res, scope, from, to, [&](const Bucket& b) { out.push_back(b); });
    return out;
}

class StoreDir {
public:
    StoreDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("kelm-insight-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    StoreDir(const StoreDir&) = delete;
    StoreDir& operator=(const StoreDir&) = delete;
    ~StoreDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path db_path() const { return path_ / "insight.db"; }
    std::shared_ptr<InsightStore> open(SlaConfig settings = {}) const {
        return InsightStore::open(db_path(), settings).value();
    }

private:
    std::filesystem::path path_;
};

}  // namespace kelm::insight::testing
