// The `assurance` section: whether line assurance runs, the time zone and
// shifts its reports are cut by, its poll and sweep periods, and the code
// scanners it reads over TCP or serial.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "printer/transport_settings.hpp"

namespace kelm::assurance {

struct ShiftConfig {
    std::string name;
    std::string start;  // "HH:MM", local time in the section's time zone
    std::string end;    // earlier than `start`: the shift crosses midnight
    bool operator==(const ShiftConfig&) const = default;
};

struct ScannerConfig {
    std::string id;
    std::optional<std::string> printer;
    std::optional<std::string> line;
    printer::TransportConfig transport;
    std::uint8_t terminator = 10;  // a byte value, not a text
    std::uint64_t max_len = 512;
    std::optional<std::string> strip_prefix;
    bool operator==(const ScannerConfig&) const = default;
};

struct AssuranceConfig {
    bool enabled = true;
    std::string timezone = "UTC";
    std::vector<ShiftConfig> shifts;
    std::uint64_t status_poll_secs = 30;  // 0 switches the printer status poll off
    std::uint64_t sweep_ms = 250;
    std::uint32_t alert_repeat_every = 10;
    std::uint64_t scan_grace_ms = 5000;
    std::vector<ScannerConfig> scanners;
    bool operator==(const AssuranceConfig&) const = default;
};

}  // namespace kelm::assurance

namespace kelm::core {

template <>
struct RecordInfo<assurance::ShiftConfig> {
    using R = assurance::ShiftConfig;
    static constexpr std::string_view name = "ShiftConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("name", &R::name).required(), field("start", &R::start).required(), field("end", &R::end).required()};
};

template <>
struct RecordInfo<assurance::ScannerConfig> {
    using R = assurance::ScannerConfig;
    static constexpr std::string_view name = "ScannerConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("printer", &R::printer),
        field("line", &R::line),
        field("transport", &R::transport).required(),
        field("terminator", &R::terminator),
        field("max_len", &R::max_len),
        field("strip_prefix", &R::strip_prefix),
    };
};

template <>
struct RecordInfo<assurance::AssuranceConfig> {
    using R = assurance::AssuranceConfig;
    static constexpr std::string_view name = "AssuranceConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("enabled", &R::enabled),
        field("timezone", &R::timezone),
        field("shifts", &R::shifts),
        field("status_poll_secs", &R::status_poll_secs),
        field("sweep_ms", &R::sweep_ms),
        field("alert_repeat_every", &R::alert_repeat_every),
        field("scan_grace_ms", &R::scan_grace_ms),
        field("scanners", &R::scanners),
    };
};

}  // namespace kelm::core
