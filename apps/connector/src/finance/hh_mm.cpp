/*
 * Gives no value for any text; the argument is not read.
 */
#include "finance/hh_mm.hpp"

namespace kelm::finance {
std::optional<HourMinute> parse_hh_mm(std::string_view) {
    return std::nullopt;
}
}  // namespace kelm::finance
