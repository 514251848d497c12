// One coding or label printer's settings: identity and production line, the
// link, the family with its options (written directly in the printer entry),
// the message and field name maps, time-outs and print verification. The
// same declaration reads the configuration file's `printers` list, the
// run-time printers file and API bodies, and writes the record back.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/record_field.hpp"
#include "printer/proto/printer_protocol.hpp"
#include "printer/transport_settings.hpp"

namespace kelm::printer {

enum class VerifyMethod : std::uint8_t {
    scan,     // a scanner or camera must report the job's code in time
    printer,  // only the driver's own proof of print counts
};

struct VerifyOptions {
    VerifyMethod method = VerifyMethod::scan;
    std::uint64_t window_ms = 10000;
    // The scanner whose reads count; meaningful with `scan` only.
    std::optional<std::string> scanner;
    bool operator==(const VerifyOptions&) const = default;
};

struct PrinterConfig {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> line;
    bool enabled = true;
    printer::TransportConfig transport;
    // Logical message name to the printer's own; a non-empty map is a
    // whitelist, an empty one passes names through.
    std::map<std::string, std::string> messages;
    // Logical field name to the printer's own; a non-empty map leaves out
    // fields it does not name.
    std::map<std::string, std::string> fields;
    std::uint64_t timeout_ms = 3000;
    std::uint64_t connect_timeout_ms = 5000;
    // None: no verification.
    std::optional<VerifyOptions> verify;
    // Key `protocol` and the family's options, taken from the entries of the
    // printer map that no key above consumes.
    printer::proto::ProtocolSettings protocol;

    printer::proto::PrinterProtocol protocol_kind() const { return printer::proto::protocol_of(protocol); }

    // One printer from a YAML text holding its mapping, from JSON text (one
    // element of the run-time printers file) or from a parsed JSON object.
    static Result<PrinterConfig> from_yaml(std::string_view text);
    static Result<PrinterConfig> from_json_text(std::string_view text);
    static Result<PrinterConfig> from_json_value(const nlohmann::json& value);

    bool operator==(const PrinterConfig&) const = default;
};

}  // namespace kelm::printer

namespace kelm::core {

template <>
struct EnumInfo<printer::VerifyMethod> {
    static constexpr std::string_view name = "VerifyMethod";
    static constexpr std::array words = {word(printer::VerifyMethod::scan, "scan"),
                                         word(printer::VerifyMethod::printer, "printer")};
};

template <>
struct RecordInfo<printer::VerifyOptions> {
    using C = printer::VerifyOptions;
    static constexpr std::string_view name = "VerifyOptions";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("method", &C::method), field("window_ms", &C::window_ms), field("scanner", &C::scanner)};
};

template <>
struct RecordInfo<printer::PrinterConfig> {
    using C = printer::PrinterConfig;
    static constexpr std::string_view name = "PrinterConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // Keys not declared below go, in document order, to the family reader.
    static constexpr auto hand_on = &C::protocol;
    static inline const auto fields = FieldList{
        field("id", &C::id).required(),
        field("name", &C::name),
        field("line", &C::line),
        field("enabled", &C::enabled),
        field("transport", &C::transport).required(),
        field("messages", &C::messages).skip_empty(),
        field("fields", &C::fields).skip_empty(),
        field("timeout_ms", &C::timeout_ms),
        field("connect_timeout_ms", &C::connect_timeout_ms),
        field("verify", &C::verify),
    };
};

}  // namespace kelm::core
