// The deploy-time checks of an IMAP source's settings.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "sources/imap/imap_settings.hpp"

namespace kelm::sources::poll {

using imap::ImapSource;

// The server and account (a bare host, references only, the password a
// single reference), the security mode, the port, the search expression,
// the attachment mode and the limits, in this order; every message begins
// with `label`.
Result<void> check_imap_settings(const ImapSource& settings, std::string_view label);

}  // namespace kelm::sources::poll
