// The PostgreSQL connection-string reader: the URL form and the
// keyword/value form, with the keywords the service accepts and the
// messages it gives for malformed text. libpq's own parser is not used, so
// that nothing it would add (environment, service files) slips in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::postgres {

enum class PgTargetSessionAttrs : std::uint8_t { any, read_write, read_only };
enum class PgChannelBinding : std::uint8_t { disable, prefer, require };
enum class PgLoadBalanceHosts : std::uint8_t { disable, random };
enum class PgSslNegotiation : std::uint8_t { postgres, direct };

// The parsed connection settings; lists keep the order they were given in.
struct PgConnSettings {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> dbname;
    std::optional<std::string> options;
    std::optional<std::string> application_name;
    // Host names, or directories of Unix sockets when they start with "/".
    std::vector<std::string> hosts;
    std::vector<std::string> hostaddrs;
    std::vector<std::uint16_t> ports;
    std::optional<std::int64_t> connect_timeout_s;
    std::optional<std::int64_t> tcp_user_timeout_s;
    bool keepalives = true;
    std::int64_t keepalives_idle_s = 7200;
    std::optional<std::int64_t> keepalives_interval_s;
    std::optional<std::uint32_t> keepalives_retries;
    PgTargetSessionAttrs target_session_attrs = PgTargetSessionAttrs::any;
    PgChannelBinding channel_binding = PgChannelBinding::prefer;
    PgLoadBalanceHosts load_balance_hosts = PgLoadBalanceHosts::disable;
    PgSslNegotiation sslnegotiation = PgSslNegotiation::postgres;
    bool operator==(const PgConnSettings&) const = default;
};

// Reads `text` in the URL form when it starts with "postgres://" or
// "postgresql://", else in the keyword/value form. Errors read
// "invalid connection string: {cause}".
Result<PgConnSettings> parse_pg_conn_string(std::string_view text);

}  // namespace kelm::postgres
