// How to reach one SFTP endpoint: server, account, credentials, pinned host
// keys, the time limit of each connection phase, and whether a local mock
// folder stands in for the server. Shared by the sftp write node and the
// SFTP folder source; the texts that may hold references are kept
// unexpanded until a connection is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/setting_forms.hpp"

namespace kelm::sftp {

struct SftpConn {
    std::string host;
    std::optional<std::uint16_t> port;  // none: 22
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;  // the key text itself
    std::optional<std::string> passphrase;
    std::optional<core::HostKeys> host_key;
    std::optional<std::uint64_t> timeout_secs;  // none: 20
    std::optional<bool> mock;                   // key `mock` or `use_mock`
    std::optional<std::string> mock_service;
    bool operator==(const SftpConn&) const = default;

    // Only an explicit true selects the mock folder.
    bool uses_mock() const { return mock == true; }
    std::uint16_t effective_port() const { return port.value_or(22); }
    // Each phase's limit in seconds: 20 by default, within 1..600.
    std::uint64_t effective_timeout_secs() const;
    // The mock folder's name: `mock_service` as written when it holds a
    // non-blank character, else the caller's key (source or node id).
    std::string_view mock_key(std::string_view caller_key) const;
    // The texts that may hold references: host, username, then password,
    // private_key and passphrase when present.
    std::vector<std::string_view> ref_values() const;
};

}  // namespace kelm::sftp

namespace kelm::core {

// Also read as a list of exactly the ten values in this order.
template <>
struct RecordInfo<sftp::SftpConn> {
    using R = sftp::SftpConn;
    static constexpr std::string_view name = "SftpConn";
    static constexpr bool array_form = true;
    static constexpr bool array_form_complete = true;
    static inline const auto fields = FieldList{
        field("host", &R::host).required(),
        field("port", &R::port),
        field("username", &R::username).required(),
        field("password", &R::password),
        field("private_key", &R::private_key),
        field("passphrase", &R::passphrase),
        field("host_key", &R::host_key),
        field("timeout_secs", &R::timeout_secs),
        field("mock", &R::mock).alias("use_mock"),
        field("mock_service", &R::mock_service),
    };
};

extern template Result<sftp::SftpConn> read_value<sftp::SftpConn>(ValueSource&, NullPolicy);
extern template void write_value<sftp::SftpConn>(JsonWriter&, const sftp::SftpConn&);

}  // namespace kelm::core
