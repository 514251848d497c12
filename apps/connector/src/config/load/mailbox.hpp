// Reading an e-mail mailbox as written in settings: "ops@example.com" or
// "Plant Ops <ops@example.com>", the display name plain or quoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelm::config {

// None when `text` is a mailbox; otherwise why it is not.
std::optional<std::string> mailbox_error(std::string_view text);

}  // namespace kelm::config
