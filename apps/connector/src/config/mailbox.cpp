/*
 * Answers every call with a default-constructed Mailbox, whatever the text.
 */
#include "config/mailbox.hpp"

namespace kelm::config {
Result<Mailbox> parse_mailbox(std::string_view) {
    return Mailbox{};
}
}  // namespace kelm::config
