// The `adapters` section of the configuration: one optional sub-section per
// polled machine-source kind. An absent or null sub-section means the kind is
// not configured; a present one is built only when it is enabled.
#pragma once

#include <optional>

#include "core/record.hpp"
#include "sources/ethernetip/ethernetip_settings.hpp"
#include "sources/focas/focas_settings.hpp"
#include "sources/http/http_settings.hpp"
#include "sources/modbus/modbus_settings.hpp"
#include "sources/mtconnect/mtconnect_settings.hpp"
#include "sources/opcua/opcua_settings.hpp"
#include "sources/pi/pi_settings.hpp"

namespace kelm::sources::kinds {

struct AdaptersConfig {
    std::optional<sources::modbus::ModbusAdapterConfig> modbus;
    std::optional<sources::opcua::OpcuaAdapterConfig> opcua;
    std::optional<sources::http::HttpAdapterConfig> http;
    std::optional<sources::focas::FocasConfig> focas;
    std::optional<sources::mtconnect::MtConnectConfig> mtconnect;
    std::optional<sources::ethernetip::EthernetIpAdapterConfig> ethernetip;
    std::optional<sources::pi::PiAdapterConfig> pi;
    bool operator==(const AdaptersConfig&) const = default;
};

}  // namespace kelm::sources::kinds

namespace kelm::core {

template <>
struct RecordInfo<sources::kinds::AdaptersConfig> {
    using R = sources::kinds::AdaptersConfig;
    static constexpr std::string_view name = "AdaptersConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("modbus", &R::modbus), field("opcua", &R::opcua),         field("http", &R::http),
        field("focas", &R::focas),   field("mtconnect", &R::mtconnect), field("ethernetip", &R::ethernetip),
        field("pi", &R::pi),
    };
};

extern template Result<sources::kinds::AdaptersConfig> read_value<sources::kinds::AdaptersConfig>(ValueSource&,
                                                                                                  NullPolicy);
extern template void write_value<sources::kinds::AdaptersConfig>(JsonWriter&, const sources::kinds::AdaptersConfig&);

}  // namespace kelm::core
