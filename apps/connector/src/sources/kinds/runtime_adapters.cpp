#include "sources/kinds/runtime_adapters.hpp"

#include "sources/ethernetip/ethernetip_adapter.hpp"
#include "sources/http/http_adapter.hpp"
#include "sources/modbus/modbus_adapter.hpp"

namespace kelm::sources::kinds {

Result<std::unique_ptr<SourceAdapter>> build_runtime_adapter(const RuntimeSource& source) {
    if (const auto* device = std::get_if<modbus::ModbusDevice>(&source))
        return std::make_unique<modbus::ModbusAdapter>(runtime_adapter_name(source),
                                                       std::vector<modbus::ModbusDevice>{*device});
    if (const auto* http = std::get_if<http::HttpSource>(&source)) {
        auto client = http::build_http_poll_client();
        if (!client) return std::unexpected(std::move(client.error()));
        return std::make_unique<http::HttpAdapter>(runtime_adapter_name(source), std::vector<http::HttpSource>{*http},
                                                   std::move(*client));
    }
    if (const auto* device = std::get_if<ethernetip::EthernetIpDevice>(&source))
        return std::make_unique<ethernetip::EthernetIpAdapter>(runtime_adapter_name(source),
                                                               std::vector<ethernetip::EthernetIpDevice>{*device});
    return std::unique_ptr<SourceAdapter>();
}

}  // namespace kelm::sources::kinds
