#include "sources/kinds/runtime_adapters.hpp"

#include <netinet/in.h>

#include "core/module_logger.hpp"
#include "iam/source_host_guard.hpp"
#include "sources/ethernetip/ethernetip_adapter.hpp"
#include "sources/http/http_adapter.hpp"
#include "sources/modbus/modbus_adapter.hpp"

namespace kelm::sources::kinds {

namespace {

bool accepted_peer(const sockaddr* address, socklen_t length, bool allow_private) {
    iam::ResolvedAddress resolved;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v4->sin_addr);
        resolved.bytes.assign(bytes, bytes + 4);
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr);
        resolved.bytes.assign(bytes, bytes + 16);
    } else {
        return false;
    }
    if (const auto refused = iam::refused_class(resolved, allow_private)) {
        core::module_logger("kelm_loom::adapters")
            ->warn("refused to connect to {}: {} address", iam::address_text(resolved), *refused);
        return false;
    }
    return true;
}

}  // namespace

Result<std::unique_ptr<SourceAdapter>> build_runtime_adapter(const RuntimeSource& source, bool allow_private) {
    const auto accept_peer = [allow_private](const sockaddr* address, socklen_t length) {
        return accepted_peer(address, length, allow_private);
    };
    if (const auto* device = std::get_if<modbus::ModbusDevice>(&source))
        return std::make_unique<modbus::ModbusAdapter>(runtime_adapter_name(source),
                                                       std::vector<modbus::ModbusDevice>{*device},
                                                       modbus::libmodbus_dialer(accept_peer));
    if (const auto* http = std::get_if<http::HttpSource>(&source)) {
        auto client = http::build_http_poll_client(accept_peer);
        if (!client) return std::unexpected(std::move(client.error()));
        return std::make_unique<http::HttpAdapter>(runtime_adapter_name(source), std::vector<http::HttpSource>{*http},
                                                   std::move(*client));
    }
    if (const auto* device = std::get_if<ethernetip::EthernetIpDevice>(&source))
        return std::make_unique<ethernetip::EthernetIpAdapter>(runtime_adapter_name(source),
                                                               std::vector<ethernetip::EthernetIpDevice>{*device},
                                                               ethernetip::EthernetIpAdapter::Clock{}, accept_peer);
    return std::unique_ptr<SourceAdapter>();
}

}  // namespace kelm::sources::kinds
