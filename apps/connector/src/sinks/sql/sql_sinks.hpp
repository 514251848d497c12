// The ClickHouse and PostgreSQL batch sinks: their opening checks and their
// inserts, run by the shared flush task.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "sql/postgres/pg_pool.hpp"
#include "sql/postgres/sql_settings.hpp"
#include "sinks/sql/batch_sink.hpp"

namespace kelm::sinks::sql {

inline constexpr std::size_t kClickHouseInsertRows = 50000;
inline constexpr std::size_t kPostgresInsertRows = 10000;
// The documents of one PostgreSQL insert, in bytes: the server refuses a
// message past 1 GiB and drops the connection, so a batch of large records
// must not reach it.
inline constexpr std::size_t kPostgresInsertBytes = std::size_t{256} << 20;

// "kelm-" and the SipHash-1-3 (zero keys) of the body followed by the byte
// 0xFF, as 16 lower-case hex digits, "-" and the body length. The same
// batch always gives the same token, so the server drops a repeated insert.
std::string clickhouse_insert_token(std::string_view body);

// Letters, digits, "." and "_", plus the quote of the database's own
// identifiers ("`" for ClickHouse, "\"" for PostgreSQL).
bool is_sink_table_name(std::string_view name, char quote);

// The INSERT of ClickHouse: the same rows, body, URL and token are sent
// again after a failure until they are written or evicted.
class ClickHouseInsert {
public:
    ClickHouseInsert(postgres::ClickHouseConfig section, net::HttpClientRef client, std::string table);
    Result<std::size_t> insert(std::span<const SinkRow> retained);
    void forget_attempt() { attempt_.reset(); }

    struct Attempt {
        std::size_t rows = 0;
        std::string token;
    };
    const std::optional<Attempt>& attempt() const { return attempt_; }

private:
    postgres::ClickHouseConfig section_;
    net::HttpClientRef client_;
    std::string table_;
    std::optional<Attempt> attempt_;
};

// "INSERT INTO {table} (data) VALUES ($1),($2),..." with one JSON document
// per row, for the first rows up to kPostgresInsertRows and `max_bytes` of
// documents (one row at least); U+0000, which jsonb cannot hold, is stored
// as U+FFFD. Errors "pool get: {}", "insert failed: {}", "insert timed out
// after 30s" (at the deadline a statement still running is cancelled on the
// server, one not yet sent in full is abandoned with its connection).
Result<std::size_t> postgres_insert(postgres::PgPool& pool, const std::string& table, std::span<const SinkRow> retained,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                    std::size_t max_bytes = kPostgresInsertBytes);

// None without a table (or without the section, or disabled); else the
// sink with its flush task running, or the error text.
Result<std::unique_ptr<BatchSink>> open_clickhouse_sink(const std::optional<postgres::ClickHouseConfig>& section,
                                                        net::HttpClientRef client);
Result<std::unique_ptr<BatchSink>> open_postgres_sink(const std::optional<postgres::PostgresConfig>& section,
                                                      const std::optional<postgres::PgPool>& pool);

}  // namespace kelm::sinks::sql
