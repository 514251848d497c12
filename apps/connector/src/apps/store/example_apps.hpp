// The example apps the service ships with, seeded into a new store once:
// Line board, Finance exceptions and Team hub, in that order.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::apps {

// Parsed anew at every call; the texts are built in and always parse.
std::vector<nlohmann::json> example_app_definitions();

}  // namespace kelm::apps
