// The flat parameter shape of a machine reading: an asset, a source, a time
// and a list of named parameters. CanonicalMachineData::from_value falls back
// to it and maps the parameters it knows onto the canonical record.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/machine_record.hpp"

namespace kelm::core {

// A parameter's value: tried as a boolean, then a number, then a text.
using TelemetryV2ParametersItemValue = std::variant<bool, double, std::string>;

struct TelemetryV2ParametersItem {
    std::string name;  // at least one character
    std::optional<std::string> quality;
    std::optional<Instant> timestamp;
    std::string unit;
    TelemetryV2ParametersItemValue value;
};

struct TelemetryV2 {
    MachineRef asset;
    std::optional<bool> backfill;
    RecordMetadata metadata;
    std::vector<TelemetryV2ParametersItem> parameters;
    std::string source;
    Instant timestamp;

    TelemetryV2();
    ~TelemetryV2();
    TelemetryV2(const TelemetryV2&);
    TelemetryV2(TelemetryV2&&) noexcept;
    TelemetryV2& operator=(const TelemetryV2&);
    TelemetryV2& operator=(TelemetryV2&&) noexcept;
};

// Reads the flat shape from a JSON value (object, or array of six values).
Result<TelemetryV2> read_telemetry_v2(const nlohmann::json& value);

// For each parameter, in order, whose quality text is recognised (white space
// around it and ASCII case ignored): "good" gives good, "uncertain" and
// "unknown" uncertain, "bad" bad. Other parameters yield nothing.
std::vector<std::pair<std::string, DataQuality>> parameter_qualities(
    const std::vector<TelemetryV2ParametersItem>& parameters);

// The canonical record the flat shape stands for: mapped parameter names set
// status, spindle and axes; the others go under metadata "parameters";
// recognised qualities give `quality` and `valueQuality`.
CanonicalMachineData telemetry_v2_to_record(TelemetryV2 v2);

}  // namespace kelm::core
