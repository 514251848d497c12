/*
 * Maps a link to its `kind` tag; anything but TCP is "serial".
 */
#include "printer/transport_settings.hpp"

namespace kelm::printer {

std::string_view transport_kind(const TransportConfig& t) {
    return std::holds_alternative<TcpTransport>(t) ? "tcp" : "serial";
}

}  // namespace kelm::printer
