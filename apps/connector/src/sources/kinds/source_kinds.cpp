/*
 * Turns the sub-sections of AdaptersConfig into a constant table of rows and builds an adapter
 * from a row. kind_row generates the configured, check and ids functions from member pointers
 * given as template arguments, and the build functions add the construction step. A caller asks
 * configured first and then uses check, ids or build_source_adapter on that same config, because
 * those dereference the optional sub-section without testing it.
 */
#include "sources/kinds/source_kinds.hpp"

#include <array>

#include <fmt/format.h>

#include "sources/adapters_data_dir.hpp"
#include "sources/ethernetip/ethernetip_adapter.hpp"
#include "sources/ethernetip/ethernetip_checks.hpp"
#include "sources/focas/focas_adapter.hpp"
#include "sources/focas/focas_checks.hpp"
#include "sources/http/http_adapter.hpp"
#include "sources/http/http_checks.hpp"
#include "sources/modbus/modbus_adapter.hpp"
#include "sources/modbus/modbus_checks.hpp"
#include "sources/mtconnect/mtconnect_adapter.hpp"
#include "sources/mtconnect/mtconnect_checks.hpp"
#include "sources/opcua/opcua_adapter.hpp"
#include "sources/opcua/opcua_checks.hpp"
#include "sources/unbuilt_adapter.hpp"

namespace kelm::sources::kinds {
namespace {

// One row from the sub-section's member, the member listing its items and
// the kind's own section checks.
template <auto Section, auto Items, auto Check>
constexpr SourceKind kind_row(std::string_view name,
                              std::unique_ptr<SourceAdapter> (*build)(const AdaptersConfig&) = nullptr) {
    // The lambdas capture nothing, since the member pointers and the check are template arguments.
    // That is what lets them convert to the plain function pointers of SourceKind and keeps the
    // row constexpr.
    return SourceKind{
        name,
        [](const AdaptersConfig& a) {
            const auto& section = a.*Section;
            // An absent sub-section must be ruled out before enabled is read through the optional.
            return section.has_value() && section->enabled;
        },
        [](const AdaptersConfig& a) { return Check(*(a.*Section)); },
        [](const AdaptersConfig& a) {
            std::vector<std::string> out;
            for (const auto& item : (*(a.*Section)).*Items) out.push_back(item.id);
            return out;
        },
        build,
    };
}

using A = AdaptersConfig;

std::unique_ptr<SourceAdapter> build_ethernetip(const AdaptersConfig& a) {
    return std::make_unique<ethernetip::EthernetIpAdapter>("ethernetip-main", a.ethernetip->devices);
}

std::unique_ptr<SourceAdapter> build_modbus(const AdaptersConfig& a) {
    return std::make_unique<modbus::ModbusAdapter>("modbus-main", a.modbus->devices);
}

// Null when the client cannot be built: the kind keeps its place as a stand-in.
std::unique_ptr<SourceAdapter> build_http(const AdaptersConfig& a) {
    auto client = http::build_http_poll_client();
    if (!client) return nullptr;
    return std::make_unique<http::HttpAdapter>("http-main", a.http->sources, std::move(*client));
}

std::unique_ptr<SourceAdapter> build_focas(const AdaptersConfig& a) {
    return std::make_unique<focas::FocasAdapter>(*a.focas);
}

std::unique_ptr<SourceAdapter> build_mtconnect(const AdaptersConfig& a) {
    return std::make_unique<mtconnect::MtConnectAdapter>(a.mtconnect->devices);
}

std::unique_ptr<SourceAdapter> build_opcua(const AdaptersConfig& a) {
    return std::make_unique<opcua::OpcuaAdapter>(a.opcua->endpoints, opcua::OpcuaAdapter::Clock{},
                                                 adapters_data_dir() / "pki");
}

// Row order is behaviour, because source_kinds() hands out this array as it stands. The array has
// static storage, so the returned span stays valid.
constexpr std::array kKinds = {
    kind_row<&A::modbus, &modbus::ModbusAdapterConfig::devices, &modbus::check_modbus_section>("modbus", &build_modbus),
    kind_row<&A::ethernetip, &ethernetip::EthernetIpAdapterConfig::devices, &ethernetip::check_ethernetip_section>(
        "ethernetip", &build_ethernetip),
    kind_row<&A::opcua, &opcua::OpcuaAdapterConfig::endpoints, &opcua::check_opcua_section>("opcua", &build_opcua),
    kind_row<&A::http, &http::HttpAdapterConfig::sources, &http::check_http_section>("http", &build_http),
    kind_row<&A::focas, &focas::FocasConfig::devices, &focas::check_focas_section>("focas", &build_focas),
    kind_row<&A::mtconnect, &mtconnect::MtConnectConfig::devices, &mtconnect::check_mtconnect_section>(
        "mtconnect", &build_mtconnect),
};

}  // namespace

std::span<const SourceKind> source_kinds() {
    return kKinds;
}

std::unique_ptr<SourceAdapter> build_source_adapter(const SourceKind& kind, const AdaptersConfig& adapters) {
    if (kind.build != nullptr)
        if (auto adapter = kind.build(adapters)) return adapter;
    return std::make_unique<UnbuiltAdapter>(fmt::format("{}-main", kind.name), std::string(kind.name),
                                            kind.ids(adapters));
}

}  // namespace kelm::sources::kinds
