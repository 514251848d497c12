// The service level a flow's records are held to: its `sla` setting, read
// and checked once for the validator and for the live flow's alert summary,
// which treats a flow whose setting fails as a flow without a target.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/record_field.hpp"

namespace kelm::pipeline::model {

// Every member optional; nothing is defaulted here.
struct SlaTarget {
    std::optional<double> latency_p95_ms;
    // A percentage above 0 and at most 100, or a fraction up to 1: the
    // insight side decides which.
    std::optional<double> success_rate;
    std::optional<std::uint32_t> window_minutes;
    std::optional<std::uint64_t> min_requests;
    bool operator==(const SlaTarget&) const = default;

    // Reads and checks the `sla` value; fails with the first message, the
    // reading ones after "invalid `sla`: ".
    static Result<SlaTarget> from_value(const nlohmann::json& value);
};

}  // namespace kelm::pipeline::model

namespace kelm::core {

// Other keys of the `sla` object pass unread; a null member is absent.
template <>
struct RecordInfo<pipeline::model::SlaTarget> {
    using R = pipeline::model::SlaTarget;
    static constexpr std::string_view name = "SlaTarget";
    static inline const auto fields = FieldList{
        field("latency_p95_ms", &R::latency_p95_ms),
        field("success_rate", &R::success_rate),
        field("window_minutes", &R::window_minutes),
        field("min_requests", &R::min_requests),
    };
};

}  // namespace kelm::core
