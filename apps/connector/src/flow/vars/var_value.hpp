// The rule every instance-variable value obeys, wherever it is set: in the
// configuration's `vars`, in the variables file or through the API. Values
// are pasted into node settings, so they stay short single-line text.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace kelm::release::vars {

inline constexpr std::size_t max_var_value_bytes = 4096;

// Success, or the first rule the value breaks: its length, a control
// character (U+0000..U+001F, U+007F..U+009F) or a nested "${".
Result<void> check_var_value(std::string_view value);

}  // namespace kelm::release::vars
