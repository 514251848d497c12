// Date-times as mail and HTTP headers write them (RFC 2822): "Tue, 14 Nov
// 2023 22:13:20 +0000", the day name and the seconds optional, the zone a
// numeric offset or one of the old names (UT, GMT, the US zones).
#pragma once

#include <optional>
#include <string_view>

#include "core/instant.hpp"

namespace kelm::insight {

std::optional<core::Instant> parse_rfc2822_date(std::string_view text);

}  // namespace kelm::insight
