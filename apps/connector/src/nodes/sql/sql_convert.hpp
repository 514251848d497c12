// Turning a record's JSON value into the number or time a typed PostgreSQL
// parameter needs. The binder decides which conversion a parameter gets from
// the type the server inferred, checks narrower ranges and words the refusal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::pipeline::nodes::sql {

// true/false as 1/0, whole numbers within 64 bits, whole floats below 9e18,
// and texts of an optional sign and digits (trimmed). Errors: "{json} is not
// a whole number", "'{text}' is not a whole number" (the text as written).
Result<std::int64_t> json_to_sql_int(const nlohmann::json& value);

// Any number, or a text (trimmed) in decimal or exponent form, infinity and
// NaN words included. Errors: "{json} is not a number", "'{text}' is not a
// number".
Result<double> json_to_sql_float(const nlohmann::json& value);

// A date and time of day without zone, to the nanosecond.
struct SqlDateTime {
    std::chrono::sys_days date;
    std::chrono::nanoseconds time{0};  // since midnight
    bool operator==(const SqlDateTime&) const = default;
};

// The trimmed text as an RFC 3339 date-time with offset (converted to UTC),
// else "YYYY-MM-DD HH:MM:SS[.f]", "YYYY-MM-DDTHH:MM:SS[.f]" or "YYYY-MM-DD"
// (midnight); none when no form reads.
std::optional<SqlDateTime> parse_sql_timestamp(std::string_view text);

}  // namespace kelm::pipeline::nodes::sql
