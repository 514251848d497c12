// Opening one libpq connection from the pool's settings: one host at a
// time, with only explicit keywords, within a deadline, and with the
// `prefer` fallback to plain text only when the server refuses TLS.
// Private to this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <host_lookup/host_lookup.hpp>

#include "sql/postgres/pg_conn_string.hpp"
#include "sql/postgres/pg_tls.hpp"

struct pg_conn;

namespace kelm::postgres::detail {

struct PgHostTarget {
    std::optional<std::string> host;
    std::optional<std::string> hostaddr;
    std::uint16_t port = 5432;
    bool operator==(const PgHostTarget&) const = default;
};

// The hosts to try in order, each with its port; errors for settings that
// name no host, or lists that do not pair up.
Result<std::vector<PgHostTarget>> host_targets(const PgConnSettings& settings);

enum class TlsAttempt : std::uint8_t { tls, plain };

using Keywords = std::vector<std::pair<std::string, std::string>>;

// Every keyword libpq gets for one attempt at one host. Keywords whose
// defaults would come from the environment or from files are all given.
Keywords libpq_keywords(const PgConnSettings& settings, const PgTlsMaterial& tls, const PgHostTarget& target,
                        TlsAttempt attempt);

// Whether a server answers the TLS request with yes or no.
enum class TlsAnswer : std::uint8_t { accepted, refused, unknown };
TlsAnswer probe_tls(const PgHostTarget& target, std::chrono::steady_clock::time_point deadline,
                    const net::HostLookup& lookup = net::system_host_lookup);

// A connection ready for queries, in libpq's non-blocking mode (round_trip
// writes each request out within its deadline), or the reasons of every host
// that failed. Host names are looked up within the deadline too.
Result<pg_conn*> open_connection(const PgConnSettings& settings, const PgTlsMaterial& tls,
                                 std::chrono::steady_clock::time_point deadline,
                                 const net::HostLookup& lookup = net::system_host_lookup);

}  // namespace kelm::postgres::detail
