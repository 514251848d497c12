// The outcome of one node step of a traced invocation, stored as a lower-case
// word in the JSON of the trace store and read back when a trace is shown.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/record_field.hpp"

namespace kelm::core {
class ValueSource;
}

namespace kelm::pipeline::model {

struct TraceStatus {
    enum Value : std::uint8_t { Ok, Drop, Fail, Timeout };
    Value value = Ok;

    constexpr TraceStatus() = default;
    constexpr TraceStatus(Value v) : value(v) {}        // NOLINT(google-explicit-constructor): used as the enum
    constexpr operator Value() const { return value; }  // NOLINT(google-explicit-constructor)

    // The word, exactly ("ok"), or "unknown variant `w`, expected one of
    // `ok`, `drop`, `fail`, `timeout`".
    static Result<TraceStatus> from_word(std::string_view word);
    // A stored status: a JSON string holding the word, or an object of one
    // member named by the word holding null. Errors end with the position.
    static Result<TraceStatus> read_json(std::string_view text);
    // The same at the cursor of any front end (one member of a stored entry).
    static Result<TraceStatus> read_json(core::ValueSource& src);

    std::string_view as_str() const;
};

}  // namespace kelm::pipeline::model

namespace kelm::core {

template <>
struct EnumInfo<pipeline::model::TraceStatus> {
    static constexpr std::string_view name = "TraceStatus";
    static constexpr std::array words = {
        word(pipeline::model::TraceStatus::Ok, "ok"), word(pipeline::model::TraceStatus::Drop, "drop"),
        word(pipeline::model::TraceStatus::Fail, "fail"), word(pipeline::model::TraceStatus::Timeout, "timeout")};
};

}  // namespace kelm::core
