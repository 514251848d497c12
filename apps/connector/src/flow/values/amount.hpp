// Amounts as exact counts of micro-units (millionths of the currency unit,
// signed 64-bit), so that two systems that booked the same payment compare
// equal however each wrote the number, and the currency codes beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelm::pipeline::values {

// The amount of a JSON number or decimal text in micro-units; none for any
// other value or an amount out of range. Integers up to 9223372036854 in
// magnitude; floats below 9e12 in magnitude, read as the shortest decimal
// that gives the float back, as a text is; texts as an optional sign and
// ASCII digits with at most one point, trimmed of white space, the seventh
// decimal rounding half away from zero.
std::optional<std::int64_t> amount_to_micro(const nlohmann::json& value);

// The shortest decimal text of an amount: "125000", "125000.5", "-0.000001".
std::string micro_to_text(std::int64_t micro);
// The amount to the cent, halves away from zero: "1.01", "-0.13", "0.00".
std::string micro_to_cents_text(std::int64_t micro);

// An ISO 4217 code as "USD": the trimmed text when it is exactly three ASCII
// letters, upper-cased; none otherwise. Codes are not looked up in a list.
std::optional<std::string> normalize_currency_code(std::string_view text);

}  // namespace kelm::pipeline::values
