// One event of the SIEM export: built once by a producer, then shared
// read-only by every sink queue that takes it, and written as the compact
// JSON object that every sink sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/instant.hpp"

namespace kelm::siem {

enum class SiemStream : std::uint8_t { audit = 0, alerts = 1, logs = 2 };

// "audit", "alerts", "logs": the JSON "stream" and the syslog parameter.
std::string_view stream_word(SiemStream stream);
// "audit", "alert", "log": the syslog MSGID.
std::string_view stream_msgid(SiemStream stream);
// The syslog word of a severity number; 7 and above are "debug".
std::string_view severity_word(std::uint8_t severity);

struct SiemEvent {
    std::string id;
    std::string message;
    nlohmann::json data;  // an object
    core::Instant time;
    SiemStream stream = SiemStream::logs;
    std::uint8_t severity = 6;

    // Now, with the next process-wide id: "<first event's Unix ms>-<counter>",
    // both in lower-case hex.
    static SiemEvent create(SiemStream stream, std::uint8_t severity, std::string message, nlohmann::json data);

    // The nine members in ascending key order; `host` names this service.
    nlohmann::json to_json(std::string_view host) const;
};

// Compact JSON text; bytes that are not UTF-8 (a log line may carry them)
// become U+FFFD instead of failing the send.
std::string json_text(const nlohmann::json& value);

using SiemEventPtr = std::shared_ptr<const SiemEvent>;

}  // namespace kelm::siem
