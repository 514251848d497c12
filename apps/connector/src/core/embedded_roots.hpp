// The public root certificates trusted by a verified PostgreSQL connection
// without a CA file of its own and by IMAP sources over TLS: the Mozilla set
// as Debian ships it, compiled into the program so that the host's trust
// store plays no part.
#pragma once

#include <string_view>

namespace kelm::core {

// PEM text of every root certificate of the set.
std::string_view embedded_public_roots();

}  // namespace kelm::core
