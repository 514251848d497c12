// E-mail mailboxes as settings write them: "user@example.com" or
// "Display Name <user@example.com>". One reader for the mail the email node
// sends and for the alert and report addresses checked when the
// configuration loads, so both name a fault the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::core {

struct Mailbox {
    std::optional<std::string> name;
    std::string address;  // local part "@" domain
    bool operator==(const Mailbox&) const = default;
};

// Fails with "Missing domain or user", "Unbalanced angle bracket", "Invalid
// email user", "Invalid email domain" or "Invalid input".
Result<Mailbox> parse_mailbox(std::string_view text);

}  // namespace kelm::core
