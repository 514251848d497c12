// Plain decimal text of a double, never in exponent form.
#include "dsl/dsl_number.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace kelm::dsl {

std::string dsl_number_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The longest fixed form is the smallest subnormal: "0." and 323 zeros
    // before its digits, with a sign.
    std::array<char, 400> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer
    return std::string(buf.data(), end);
}

}  // namespace kelm::dsl
