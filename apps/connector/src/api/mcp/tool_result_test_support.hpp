// What the tool tests compare a tool's answer with.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kelm::api::testing {

// A service's refusal as a tool passes it on: its message and HTTP status.
inline nlohmann::json service_refusal(int status, std::string message) {
    return nlohmann::json{{"ok", false}, {"error", std::move(message)}, {"http_status", status}};
}

}  // namespace kelm::api::testing
