// The public root certificates trusted when a verified PostgreSQL
// connection has no CA file of its own: the Mozilla set as Debian ships it,
// compiled into the program so that the host's trust store plays no part.
#pragma once

#include <string_view>

namespace kelm::postgres {

// PEM text of every root certificate of the set.
std::string_view embedded_public_roots();

}  // namespace kelm::postgres
