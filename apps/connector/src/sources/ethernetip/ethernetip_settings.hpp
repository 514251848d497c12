// Settings of the EtherNet/IP (CIP) adapter (`adapters.ethernetip`): the
// controllers and the tags read from each. Devices added at run time read
// through the same declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace kelm::sources::ethernetip {

// One tag to read. `name` and `alias` must be given; the same alias on two tags still reads, so
// uniqueness is not a rule this struct keeps.
struct EthernetIpTag {
    std::string name;
    std::string alias;
    // A hint only: values decode by the type the controller returns.
    std::string type = "i32";
    std::optional<std::string> mapping;
    std::optional<std::string> axis_name;
    bool operator==(const EthernetIpTag&) const = default;
};

// One controller. Only `id` and `host` must be given: `{id: p1, host: h}` reads as port 44818, an
// interval of 1000 ms and no tags.
struct EthernetIpDevice {
    std::string id;
    std::optional<std::string> name;
    std::string host;
    std::uint16_t port = 44818;
    std::uint64_t interval_ms = 1000;
    // Unset and 0 stay distinct: an unset timeout is left out when written, while 0 is written as
    // 0.
    std::optional<std::uint64_t> timeout_ms;
    std::vector<EthernetIpTag> tags;
    bool operator==(const EthernetIpDevice&) const = default;
};

struct EthernetIpAdapterConfig {
    // This default serves a config built in code; text that leaves `enabled` out is refused, since
    // the field is required below.
    bool enabled = false;
    std::vector<EthernetIpDevice> devices;
    bool operator==(const EthernetIpAdapterConfig&) const = default;
};

}  // namespace kelm::sources::ethernetip

namespace kelm::core {

template <>
struct RecordInfo<sources::ethernetip::EthernetIpTag> {
    using R = sources::ethernetip::EthernetIpTag;
    static constexpr std::string_view name = "EthernetIpTag";
    // Also the members by position, in declared order.
    static constexpr bool array_form = true;
    static constexpr auto null_policy = NullPolicy::config;
    // The order is part of the format, as the array form takes values by position: `[T]` gives
    // `name` only and fails at position 1, where the required `alias` belongs. A field inserted in
    // the middle shifts the meaning of existing arrays.
    static inline const auto fields = FieldList{
        field("name", &R::name).required(), field("alias", &R::alias).required(), field("type", &R::type),
        field("mapping", &R::mapping),      field("axis_name", &R::axis_name),
    };
};

template <>
struct RecordInfo<sources::ethernetip::EthernetIpDevice> {
    using R = sources::ethernetip::EthernetIpDevice;
    static constexpr std::string_view name = "EthernetIpDevice";
    // Also the members by position, in declared order.
    static constexpr bool array_form = true;
    static constexpr auto null_policy = NullPolicy::config;
    // With `[p1]` the optional `name` at position 1 may be absent, so the error gives position 2,
    // the required `host`.
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("name", &R::name),
        field("host", &R::host).required(),
        field("port", &R::port),
        field("interval_ms", &R::interval_ms),
        field("timeout_ms", &R::timeout_ms),
        field("tags", &R::tags),
    };
};

template <>
struct RecordInfo<sources::ethernetip::EthernetIpAdapterConfig> {
    using R = sources::ethernetip::EthernetIpAdapterConfig;
    static constexpr std::string_view name = "EthernetIpAdapterConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("enabled", &R::enabled).required(),
        field("devices", &R::devices),
    };
};

// Keeps files that include this header from instantiating these themselves. The declarations
// follow the RecordInfo specializations, which must be known before anything reads or writes these
// types.
extern template Result<sources::ethernetip::EthernetIpDevice> read_value<sources::ethernetip::EthernetIpDevice>(
    ValueSource&, NullPolicy);
extern template void write_value<sources::ethernetip::EthernetIpDevice>(JsonWriter&,
                                                                        const sources::ethernetip::EthernetIpDevice&);
extern template Result<sources::ethernetip::EthernetIpAdapterConfig>
read_value<sources::ethernetip::EthernetIpAdapterConfig>(ValueSource&, NullPolicy);
extern template void write_value<sources::ethernetip::EthernetIpAdapterConfig>(
    JsonWriter&, const sources::ethernetip::EthernetIpAdapterConfig&);

}  // namespace kelm::core
