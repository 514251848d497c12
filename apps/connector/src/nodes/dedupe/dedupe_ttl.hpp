// How long a dedupe node remembers a settled key: a `ttl` written as whole
// seconds or as a text with a unit ("7d", "36h", "90m", "30s").
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/setting_forms.hpp"

namespace kelm::pipeline::nodes::dedupe {

// Whole seconds, 1 to 366 days. A text is trimmed; a last character d, h, m
// or s is its unit, anything else leaves the whole text as seconds. Fails
// with "`ttl` '{trimmed}' is not a duration like 7d, 36h, 90m, 30s or
// seconds" or "`ttl` must be between 1 second and 366 days".
Result<std::uint64_t> parse_dedupe_ttl(const core::Ttl& ttl);

}  // namespace kelm::pipeline::nodes::dedupe
