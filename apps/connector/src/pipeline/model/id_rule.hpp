// The id rule shared by flow ids and instance-variable names: short ASCII
// names safe in paths, placeholders and URLs.
#pragma once

#include <string_view>

namespace kelm::pipeline::model {

// 1 to 64 bytes; the first an ASCII letter or '_', every other an ASCII
// letter, ASCII digit, '-', '_' or '.'.
bool is_valid_id(std::string_view name);

}  // namespace kelm::pipeline::model
