// Settings of the built-in read-only OPC UA server (`opcua_server`) and its
// user-name logins. The server's checks and derived values (endpoint URL,
// application URI, PKI folder) are made by the server at start-up and by
// validation; the reader keeps what was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace kelm::opcua_server {

struct OpcuaServerUser {
    std::string name;
    std::string password;
    bool operator==(const OpcuaServerUser&) const = default;
};

struct OpcuaServerConfig {
    bool enabled = false;
    std::string endpoint = "opc.tcp://127.0.0.1:4840";
    // None: the host of `endpoint`.
    std::optional<std::string> advertised_host;
    std::string application_name = "KelmLoom";
    // None: derived from the connector's name.
    std::optional<std::string> application_uri;
    std::string namespace_uri = "urn:kelm-loom:machines";
    // Written in any spelling the security words accept; a list given in the
    // file replaces these defaults as a whole.
    std::vector<std::string> security_policies{"Basic256Sha256"};
    std::vector<std::string> security_modes{"Sign", "SignAndEncrypt"};
    bool anonymous = false;
    std::vector<OpcuaServerUser> users;
    // None: "opcua-server-pki" under the data directory.
    std::optional<std::string> pki_dir;
    bool trust_client_certs = false;
    bool allow_insecure = false;
    std::uint64_t max_devices = 1000;
    std::uint64_t max_metadata_per_device = 200;
    std::uint64_t max_sessions = 50;
    bool operator==(const OpcuaServerConfig&) const = default;
};

}  // namespace kelm::opcua_server

namespace kelm::core {

template <>
struct RecordInfo<opcua_server::OpcuaServerUser> {
    using R = opcua_server::OpcuaServerUser;
    static constexpr std::string_view name = "OpcuaServerUser";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("name", &R::name),
        field("password", &R::password),
    };
};

template <>
struct RecordInfo<opcua_server::OpcuaServerConfig> {
    using R = opcua_server::OpcuaServerConfig;
    static constexpr std::string_view name = "OpcuaServerConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("enabled", &R::enabled),
        field("endpoint", &R::endpoint),
        field("advertised_host", &R::advertised_host),
        field("application_name", &R::application_name),
        field("application_uri", &R::application_uri),
        field("namespace_uri", &R::namespace_uri),
        field("security_policies", &R::security_policies),
        field("security_modes", &R::security_modes),
        field("anonymous", &R::anonymous),
        field("users", &R::users),
        field("pki_dir", &R::pki_dir),
        field("trust_client_certs", &R::trust_client_certs),
        field("allow_insecure", &R::allow_insecure),
        field("max_devices", &R::max_devices),
        field("max_metadata_per_device", &R::max_metadata_per_device),
        field("max_sessions", &R::max_sessions),
    };
};

extern template Result<opcua_server::OpcuaServerConfig> read_value<opcua_server::OpcuaServerConfig>(ValueSource&,
                                                                                                    NullPolicy);
extern template void write_value<opcua_server::OpcuaServerConfig>(JsonWriter&, const opcua_server::OpcuaServerConfig&);

}  // namespace kelm::core
