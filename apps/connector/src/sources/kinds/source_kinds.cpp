#include "sources/kinds/source_kinds.hpp"

#include <array>

#include <fmt/format.h>

#include "sources/ethernetip/ethernetip_checks.hpp"
#include "sources/focas/focas_checks.hpp"
#include "sources/http/http_adapter.hpp"
#include "sources/http/http_checks.hpp"
#include "sources/modbus/modbus_adapter.hpp"
#include "sources/modbus/modbus_checks.hpp"
#include "sources/mtconnect/mtconnect_checks.hpp"
#include "sources/opcua/opcua_checks.hpp"
#include "sources/unbuilt_adapter.hpp"

namespace kelm::sources::kinds {
namespace {

// One row from the sub-section's member, the member listing its items and
// the kind's own section checks.
template <auto Section, auto Items, auto Check>
constexpr SourceKind kind_row(std::string_view name) {
    return SourceKind{
        name,
        [](const AdaptersConfig& a) {
            const auto& section = a.*Section;
            return section.has_value() && section->enabled;
        },
        [](const AdaptersConfig& a) { return Check(*(a.*Section)); },
        [](const AdaptersConfig& a) {
            std::vector<std::string> out;
            for (const auto& item : (*(a.*Section)).*Items) out.push_back(item.id);
            return out;
        },
    };
}

using A = AdaptersConfig;

constexpr std::array kKinds = {
    kind_row<&A::modbus, &modbus::ModbusAdapterConfig::devices, &modbus::check_modbus_section>("modbus"),
    kind_row<&A::ethernetip, &ethernetip::EthernetIpAdapterConfig::devices, &ethernetip::check_ethernetip_section>(
        "ethernetip"),
    kind_row<&A::opcua, &opcua::OpcuaAdapterConfig::endpoints, &opcua::check_opcua_section>("opcua"),
    kind_row<&A::http, &http::HttpAdapterConfig::sources, &http::check_http_section>("http"),
    kind_row<&A::focas, &focas::FocasConfig::devices, &focas::check_focas_section>("focas"),
    kind_row<&A::mtconnect, &mtconnect::MtConnectConfig::devices, &mtconnect::check_mtconnect_section>("mtconnect"),
};

}  // namespace

std::span<const SourceKind> source_kinds() {
    return kKinds;
}

std::unique_ptr<SourceAdapter> build_source_adapter(const SourceKind& kind, const AdaptersConfig& adapters) {
    if (kind.name == "modbus") return std::make_unique<modbus::ModbusAdapter>("modbus-main", adapters.modbus->devices);
    if (kind.name == "http") {
        if (auto client = http::build_http_poll_client())
            return std::make_unique<http::HttpAdapter>("http-main", adapters.http->sources, std::move(*client));
    }
    return std::make_unique<UnbuiltAdapter>(fmt::format("{}-main", kind.name), std::string(kind.name),
                                            kind.ids(adapters));
}

}  // namespace kelm::sources::kinds
