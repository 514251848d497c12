// The id rule shared by flow ids and instance-variable names: short ASCII
// names safe in paths, placeholders and URLs.
#pragma once

#include <string_view>

namespace kelm::pipeline::model {

// 1 to 64 bytes; the first an ASCII letter or '_', every other an ASCII
// letter, ASCII digit, '-', '_' or '.'.
bool is_valid_id(std::string_view name);

// The looser rule of ledger names, polled and scheduled source ids and
// webhook names: 1 to 64 bytes, each an ASCII letter, ASCII digit, '-', '_'
// or '.', in any position.
bool is_plain_name(std::string_view name);

}  // namespace kelm::pipeline::model
