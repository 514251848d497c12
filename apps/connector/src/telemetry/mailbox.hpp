// E-mail mailboxes as settings write them: "user@example.com" or
// "Display Name <user@example.com>". Checked when the configuration loads so
// that a bad alert or report address fails then, not at the first alert.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::telemetry {

struct Mailbox {
    std::optional<std::string> name;
    std::string address;  // local part "@" domain
    bool operator==(const Mailbox&) const = default;
};

// The mailbox of the text, or the reason it is none ("missing domain or
// user", "invalid input", ...).
Result<Mailbox> parse_mailbox(std::string_view text);

}  // namespace kelm::telemetry
