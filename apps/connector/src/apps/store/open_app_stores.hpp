// The apps' start-up step: the app store from `apps.json`, the records
// database of the apps' collections, and the example apps seeded once. A
// store that cannot be opened never stops the service: it lives in memory
// for that run.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/store/apps_file.hpp"

namespace kelm::apps {

struct AppStoresStart {
    // Opens `apps.db` of the data directory for the records store and logs
    // its own failure; start-up hands in the records store's opener. Unset:
    // records stay wherever their store keeps them by default.
    std::function<void(const std::filesystem::path& data_dir)> open_records;
};

void open_app_stores(const std::filesystem::path& data_dir, const AppStoresStart& start = {});

// Adds the examples that are neither in `apps` nor in `seeded`; gives the
// ids added, in their order. Logs as start-up reports.
std::vector<std::string> seed_example_apps(AppsFile& store, const std::vector<nlohmann::json>& examples);

// The `apps.json` of an export layout as one JSON value of any kind.
std::expected<nlohmann::json, std::string> read_layout_apps(const std::filesystem::path& dir);

}  // namespace kelm::apps
