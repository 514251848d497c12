/*
 * Names a transport: "tcp" for TcpTransport, "serial" for anything else.
 */
#include "config/transport_config.hpp"

namespace kelm::config {

std::string_view transport_kind(const TransportConfig& t) {
    return std::holds_alternative<TcpTransport>(t) ? "tcp" : "serial";
}

}  // namespace kelm::config
