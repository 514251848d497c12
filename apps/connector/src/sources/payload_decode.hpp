// How the bus sources (MQTT subscriptions, NATS devices) read a message
// payload by their `data_type`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelm::sources {

struct DecodedPayload {
    nlohmann::json value;
    std::optional<std::string> error;
};

// "json", "number", or text for anything else; a payload that does not fit
// keeps a fallback value and says why (its first 64 characters shown).
DecodedPayload decode_payload(std::optional<std::string_view> data_type, std::string_view payload);

}  // namespace kelm::sources
