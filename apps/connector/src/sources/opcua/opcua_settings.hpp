// Settings of the OPC UA client adapter (`adapters.opcua`): the servers read
// by polling or through a subscription and the variables read from each.
// Security words, credentials and the subscribe-only keys are checked after
// reading (security_words.hpp holds the security words); keys
// whose default the adapter applies stay none here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace kelm::sources::opcua {

// The reader takes only the exact lower-case words listed in EnumInfo below, so `Subscribe` is an
// error.
enum class OpcuaReadMode : std::uint8_t { poll, subscribe };

// Chosen per node. A percent deadband depends on what the server supports for that item, and one
// refused item makes the adapter give up the whole subscription.
enum class OpcuaDeadbandKind : std::uint8_t { absolute, percent };

// Both keys are required when read, so the member defaults only matter for an object built in
// code.
struct OpcuaDeadband {
    OpcuaDeadbandKind type = OpcuaDeadbandKind::absolute;
    // Signed and without a range check at this level: -1.5 is read and written back unchanged.
    double value = 0.0;
    bool operator==(const OpcuaDeadband&) const = default;
};

struct OpcuaNode {
    std::string node_id;
    // Names the node in the text of a refused subscription, as in
    // `Counter=BadMonitoredItemFilterUnsupported`.
    std::string alias;
    std::optional<std::string> mapping;
    std::optional<std::string> axis_name;
    // None and 0 differ: none goes to the server as -1, which in OPC UA means the publishing
    // interval, while 0 asks for the fastest rate it can manage.
    std::optional<std::uint64_t> sampling_interval_ms;
    std::optional<OpcuaDeadband> deadband;
    // None becomes a queue of 1 when the monitored item is created; an explicit 0 is passed on as
    // 0.
    std::optional<std::uint32_t> queue_size;
    bool operator==(const OpcuaNode&) const = default;
};

struct OpcuaEndpoint {
    std::string id;
    std::optional<std::string> name;
    std::string endpoint;
    std::optional<std::string> security;
    std::optional<std::string> username;
    std::optional<std::string> password;
    // A missing key and a null both read as an empty list, and an empty list is still written as
    // `[]`.
    std::vector<OpcuaNode> nodes;
    std::optional<std::string> security_mode;
    bool allow_insecure_credentials = false;
    bool trust_all_server_certs = false;
    // An explicit 0 is kept apart from none, so the adapter can tell a chosen zero from a key that
    // was left out.
    std::optional<std::uint64_t> connect_timeout_ms;
    std::optional<std::uint64_t> request_timeout_ms;
    // Also the fallback for publishing_interval_ms in subscribe mode, and the pace of polled reads
    // after a refusal; 1000 stands in when it is none.
    std::optional<std::uint64_t> interval_ms;
    std::optional<std::uint64_t> max_nodes_per_read;
    // Not optional, so leaving the key out gives poll, but writing it as null is an error.
    OpcuaReadMode mode = OpcuaReadMode::poll;
    // Falls back to interval_ms and then to 1000: with interval_ms 250 and this none, the
    // subscription asks for 250 ms.
    std::optional<std::uint64_t> publishing_interval_ms;
    bool operator==(const OpcuaEndpoint&) const = default;
};

struct OpcuaAdapterConfig {
    bool enabled = false;
    std::vector<OpcuaEndpoint> endpoints;
    bool operator==(const OpcuaAdapterConfig&) const = default;
};

}  // namespace kelm::sources::opcua

namespace kelm::core {

template <>
struct EnumInfo<sources::opcua::OpcuaReadMode> {
    // Shows up in error texts such as `expected enum OpcuaReadMode`, so renaming it changes what
    // users see.
    static constexpr std::string_view name = "OpcuaReadMode";
    // The order here is the order in which an error lists the accepted words: `poll` or
    // `subscribe`.
    static constexpr std::array words = {word(sources::opcua::OpcuaReadMode::poll, "poll"),
                                         word(sources::opcua::OpcuaReadMode::subscribe, "subscribe")};
};

template <>
struct EnumInfo<sources::opcua::OpcuaDeadbandKind> {
    static constexpr std::string_view name = "OpcuaDeadbandKind";
    static constexpr std::array words = {word(sources::opcua::OpcuaDeadbandKind::absolute, "absolute"),
                                         word(sources::opcua::OpcuaDeadbandKind::percent, "percent")};
};

template <>
struct RecordInfo<sources::opcua::OpcuaDeadband> {
    using R = sources::opcua::OpcuaDeadband;
    static constexpr std::string_view name = "OpcuaDeadband";
    // Under this policy a null optional counts as absent, while a plain enum such as the
    // endpoint's mode still refuses null.
    static constexpr auto null_policy = NullPolicy::config;
    // An empty record `{}` is reported as missing `type`, the first required entry of this list.
    static inline const auto fields = FieldList{
        field("type", &R::type).required(),
        field("value", &R::value).required(),
    };
};

template <>
struct RecordInfo<sources::opcua::OpcuaNode> {
    using R = sources::opcua::OpcuaNode;
    static constexpr std::string_view name = "OpcuaNode";
    static constexpr auto null_policy = NullPolicy::config;
    // JSON keys are written in this order whatever the order in the input, so moving an entry
    // changes the output. Optionals that are none are left out.
    static inline const auto fields = FieldList{
        field("node_id", &R::node_id).required(),
        field("alias", &R::alias).required(),
        field("mapping", &R::mapping),
        field("axis_name", &R::axis_name),
        field("sampling_interval_ms", &R::sampling_interval_ms),
        field("deadband", &R::deadband),
        field("queue_size", &R::queue_size),
    };
};

template <>
struct RecordInfo<sources::opcua::OpcuaEndpoint> {
    using R = sources::opcua::OpcuaEndpoint;
    static constexpr std::string_view name = "OpcuaEndpoint";
    static constexpr auto null_policy = NullPolicy::config;
    // The two booleans, the mode and the node list are plain members and are written even at their
    // defaults; the optionals appear only when set. A new member needs an entry here as well, or
    // it is neither read nor written.
    static inline const auto fields = FieldList{
        field("id", &R::id).required(),
        field("name", &R::name),
        field("endpoint", &R::endpoint).required(),
        field("security", &R::security),
        field("username", &R::username),
        field("password", &R::password),
        field("nodes", &R::nodes),
        field("security_mode", &R::security_mode),
        field("allow_insecure_credentials", &R::allow_insecure_credentials),
        field("trust_all_server_certs", &R::trust_all_server_certs),
        field("connect_timeout_ms", &R::connect_timeout_ms),
        field("request_timeout_ms", &R::request_timeout_ms),
        field("interval_ms", &R::interval_ms),
        field("max_nodes_per_read", &R::max_nodes_per_read),
        field("mode", &R::mode),
        field("publishing_interval_ms", &R::publishing_interval_ms),
    };
};

template <>
struct RecordInfo<sources::opcua::OpcuaAdapterConfig> {
    using R = sources::opcua::OpcuaAdapterConfig;
    static constexpr std::string_view name = "OpcuaAdapterConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("enabled", &R::enabled).required(),
        field("endpoints", &R::endpoints),
    };
};

// Keeps each including file from instantiating the reader for the whole config again. It relies on
// the matching definition in opcua_settings.cpp, without which the link fails.
extern template Result<sources::opcua::OpcuaAdapterConfig> read_value<sources::opcua::OpcuaAdapterConfig>(ValueSource&,
                                                                                                          NullPolicy);
extern template void write_value<sources::opcua::OpcuaAdapterConfig>(JsonWriter&,
                                                                     const sources::opcua::OpcuaAdapterConfig&);

}  // namespace kelm::core
