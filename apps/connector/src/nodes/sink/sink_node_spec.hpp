// Settings of a sink node, where a record leaves the flow for one or more
// sink targets, and what the node does with a record it cannot deliver.
// Target names are kept as written; the flow compiler turns them into the
// set of targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::pipeline::nodes::sink {

struct SinkNodeSpec {
    std::string id;
    std::vector<std::string> sinks;
    std::optional<std::string> on_error;  // absent: dead-letter
    bool operator==(const SinkNodeSpec&) const = default;
};

// What becomes of a record that is neither a machine record nor a valid
// business-event envelope. A failing target is never governed by it.
enum class SinkOnError : std::uint8_t { DeadLetter, Drop, Fail };

// `on_error` trimmed and lower-cased: "drop" and "fail" select those; any
// other word, or none, dead-letters.
SinkOnError sink_on_error(const std::optional<std::string>& on_error);

}  // namespace kelm::pipeline::nodes::sink

namespace kelm::core {

// Other members of the node object (its `type` among them) pass unread.
template <>
struct RecordInfo<pipeline::nodes::sink::SinkNodeSpec> {
    using R = pipeline::nodes::sink::SinkNodeSpec;
    static constexpr std::string_view name = "SinkNodeSpec";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("sinks", &R::sinks).required(),
        field("on_error", &R::on_error),
    };
};

extern template Result<pipeline::nodes::sink::SinkNodeSpec> read_value<pipeline::nodes::sink::SinkNodeSpec>(
    ValueSource&, NullPolicy);
extern template void write_value<pipeline::nodes::sink::SinkNodeSpec>(JsonWriter&,
                                                                      const pipeline::nodes::sink::SinkNodeSpec&);

}  // namespace kelm::core
