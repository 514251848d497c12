// One app of the app store: its draft, its published copy and the
// bookkeeping the apps list shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelm::apps {

struct AppEntry {
    std::string id;
    std::string slug;
    nlohmann::json draft;
    std::optional<nlohmann::json> published;
    std::uint64_t rev = 0;
    std::uint64_t published_rev = 0;
    std::int64_t updated_at = 0;  // Unix milliseconds
    std::string updated_by;
    std::optional<std::int64_t> published_at;  // Unix milliseconds
    std::optional<std::string> published_by;
};

}  // namespace kelm::apps
