// Settings of the MTConnect adapter (`adapters.mtconnect`): the agents and
// devices read over HTTP. The agent URL's scheme is checked by the adapter
// when it builds its requests, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace kelm::sources::mtconnect {

struct MtConnectDevice {
    std::string id;
    std::optional<std::string> name;
    std::string agent_url;
    // Picks the agent's DeviceStream by its name attribute, while `name` above is what records
    // show as the machine name. Left unset, the first stream not named "Agent" is read.
    std::optional<std::string> device_name;
    // Stands when the key is left out; a negative number is a read error, not a wrap to a large
    // value.
    std::uint32_t timeout_ms = 5000;
    bool operator==(const MtConnectDevice&) const = default;
};

struct MtConnectConfig {
    bool enabled = false;
    std::vector<MtConnectDevice> devices;
    bool operator==(const MtConnectConfig&) const = default;
};

}  // namespace kelm::sources::mtconnect

namespace kelm::core {

template <>
struct RecordInfo<sources::mtconnect::MtConnectDevice> {
    using R = sources::mtconnect::MtConnectDevice;
    static constexpr std::string_view name = "MtConnectDevice";
    static constexpr auto null_policy = NullPolicy::config;
    // The order matters: the first missing required key in this order is the one the error names.
    // `required` only refuses an absent key; an empty id gets past it and is caught by
    // check_mtconnect_section.
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("name", &R::name),
        field("agent_url", &R::agent_url).required(),
        field("device_name", &R::device_name),
        field("timeout_ms", &R::timeout_ms),
    };
};

template <>
struct RecordInfo<sources::mtconnect::MtConnectConfig> {
    using R = sources::mtconnect::MtConnectConfig;
    static constexpr std::string_view name = "MtConnectConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("enabled", &R::enabled),
        field("devices", &R::devices),
    };
};

// Files that include this header link to the instantiation in mtconnect_settings.cpp instead of
// each compiling their own.
extern template Result<sources::mtconnect::MtConnectConfig> read_value<sources::mtconnect::MtConnectConfig>(
    ValueSource&, NullPolicy);
extern template void write_value<sources::mtconnect::MtConnectConfig>(JsonWriter&,
                                                                      const sources::mtconnect::MtConnectConfig&);

}  // namespace kelm::core
