// How checks look up a reference text ("secret:erp#token" or an environment
// variable name) without reaching for the process-wide stores themselves:
// the caller hands one in, the service the real stores, tests a table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::secrets {

// The value of the reference (white space around it ignored), or nothing when
// it is malformed, unset or its store has no such secret.
using RefResolver = std::function<std::optional<std::string>(std::string_view ref)>;

}  // namespace kelm::secrets
