/*
 * Writes retained rows to ClickHouse over HTTP or to PostgreSQL through a pool, and opens the
 * batch sinks that drive those inserts. Both inserts take a prefix of the rows they are given and
 * return how many were written, so a caller goes on from that offset. The ClickHouse side
 * remembers a failed batch so that its retry repeats the same rows and token, while the PostgreSQL
 * side keeps nothing between calls. The open functions return a null sink when settings are absent
 * and an error when the table name is not accepted.
 */
#include "sinks/sql/sql_sinks.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "core/siphash.hpp"
#include "privacy/url_redaction.hpp"
#include "sql/clickhouse/clickhouse_http.hpp"
#include "sql/postgres/pg_rows.hpp"

namespace kelm::sinks::sql {

// The token depends on the body alone, so equal bodies get equal tokens. The hash is padded to 16
// hex digits and followed by the body length in bytes.
std::string clickhouse_insert_token(std::string_view body) {
    return fmt::format("kelm-{:016x}-{}", core::siphash13_str(body), body.size());
}

// Table names are pasted into the SQL text, not bound as parameters, so only ASCII letters,
// digits, dot, underscore and the database's own quote character pass. For example,
// analytics.events is accepted and events-2024 is not.
bool is_sink_table_name(std::string_view name, char quote) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [quote](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == quote;
    });
}

ClickHouseInsert::ClickHouseInsert(postgres::ClickHouseConfig section, net::HttpClientRef client, std::string table)
    : section_(std::move(section)), client_(std::move(client)), table_(std::move(table)) {}

Result<std::size_t> ClickHouseInsert::insert(std::span<const SinkRow> retained) {
    // A pending attempt fixes the batch size: after a failed batch of 3, a call with 4 rows still
    // sends 3. This relies on the front rows being unchanged, so forget_attempt must be called
    // when any of them is dropped.
    const auto n =
        attempt_ ? std::min(attempt_->rows, retained.size()) : std::min(retained.size(), kClickHouseInsertRows);
    auto body = clickhouse::encode_json_each_row(retained.first(n));
    if (!body) return std::unexpected(body.error());
    // Recorded before the request goes out, so every failure from here on leaves the attempt for
    // the next call. An encoding error returns earlier and records nothing.
    if (!attempt_) attempt_ = Attempt{n, clickhouse_insert_token(*body)};
    using clickhouse::percent_encode_unreserved;
    const std::vector<std::string> params = {
        "query=" + percent_encode_unreserved(fmt::format("INSERT INTO {} FORMAT JSONAsString", table_)),
        "insert_deduplication_token=" + percent_encode_unreserved(attempt_->token)};
    const auto url = clickhouse::clickhouse_query_url({section_.url, section_.database}, params);
    // The client's 30 s are for the answer; a backlog's batch after an
    // outage may need longer than that to upload on a slow link.
    const auto answer_time = client_->options().request_timeout.value_or(std::chrono::seconds(30));
    auto answer = clickhouse::clickhouse_http_post(*client_, section_, url, *body,
                                                   net::time_with_upload(answer_time, body->size()));
    if (!answer) return fail("insert " + answer.error().message);
    // Cleared only on success; otherwise the next batch would go out under the token of one
    // already written.
    attempt_.reset();
    return n;
}

namespace {

// jsonb refuses the escape \u0000 and with it the whole statement, so one
// such record would hold every row behind it for good. Every backslash of
// a JSON text opens an escape, so skipping each escape's head keeps an
// escaped backslash followed by "u0000" as it is.
void spell_nul_for_jsonb(std::string& doc) {
    for (std::size_t i = doc.find('\\'); i != std::string::npos && i + 1 < doc.size(); i = doc.find('\\', i + 2))
        if (doc.compare(i + 1, 5, "u0000") == 0) doc.replace(i + 2, 4, "fffd");
}

}  // namespace

// Sends one multi-row INSERT for as many leading rows as the row cap and byte budget allow. A row
// that fails to encode fails the call before anything is sent.
Result<std::size_t> postgres_insert(postgres::PgPool& pool, const std::string& table, std::span<const SinkRow> retained,
                                    std::chrono::milliseconds timeout, std::size_t max_bytes) {
    const auto most = std::min(retained.size(), kPostgresInsertRows);
    postgres::PgStatement statement;
    statement.sql = fmt::format("INSERT INTO {} (data) VALUES ", table);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < most; ++i) {
        auto doc = core::encode_record_json(retained[i].record);
        if (!doc) return fail("encode failed: " + doc.error().message);
        // The first row is taken whatever its size, so an oversized row still makes progress. With
        // 100-byte documents and a budget of 250, two fit and the third stops at 100 > 50. The
        // inner min keeps the unsigned subtraction from wrapping once bytes exceeds the budget.
        if (i > 0 && doc->size() > max_bytes - std::min(bytes, max_bytes)) break;
        bytes += doc->size();
        spell_nul_for_jsonb(*doc);
        statement.params.push_back(std::move(*doc));
        // Placeholders count from 1 and each row uses one, giving ($1),($2). The PostgreSQL
        // protocol allows at most 65535 parameters, which bounds how far the row cap could be
        // raised.
        statement.sql += fmt::format("{}(${})", i == 0 ? "" : ",", i + 1);
    }
    const auto n = statement.params.size();
    // The deadline starts here, so time spent encoding the rows does not count against it.
    auto done = postgres::run_pg_rows(pool, statement, {false, std::chrono::steady_clock::now() + timeout});
    if (!done) {
        const auto& m = done.error().message;
        constexpr std::string_view kQuery = "query failed: ";
        // The query prefix is swapped for one naming the insert, leaving the server's own words
        // after it. Errors of other kinds pass through unchanged.
        if (m.starts_with(kQuery)) return fail("insert failed: " + m.substr(kQuery.size()));
        if (m.starts_with("timed out")) return fail("insert timed out after 30s");
        return std::unexpected(done.error());
    }
    return n;
}

Result<std::unique_ptr<BatchSink>> open_clickhouse_sink(const std::optional<postgres::ClickHouseConfig>& section,
                                                        net::HttpClientRef client) {
    if (!section || !section->enabled || !section->sink_table) return std::unique_ptr<BatchSink>{};
    const auto& table = *section->sink_table;
    if (!is_sink_table_name(table, '`'))
        return fail(fmt::format("clickhouse.sink_table '{}' is not a valid table name", table));
    const auto plan = effective_batch(section->sink_batch);
    // Shared by both callbacks below, so forgetting an attempt acts on the same object that
    // recorded it.
    auto insert = std::make_shared<ClickHouseInsert>(*section, std::move(client), table);
    BatchWriter writer{"clickhouse", "kelm_loom::adapters::clickhouse",
                       [insert](std::span<const SinkRow> rows) { return insert->insert(rows); },
                       [insert] { insert->forget_attempt(); }};
    auto sink = std::make_unique<BatchSink>(plan, new_sink_backlog("clickhouse", plan), std::move(writer));
    core::module_logger("kelm_loom::adapters::clickhouse")
        ->info("ClickHouse sink ready → {}/{} (lazy connect)", privacy::redact_url(section->url, false), table);
    return sink;
}

Result<std::unique_ptr<BatchSink>> open_postgres_sink(const std::optional<postgres::PostgresConfig>& section,
                                                      const std::optional<postgres::PgPool>& pool) {
    // Null without a pool or a table name, which callers must check before using the sink.
    if (!section || !pool || !section->sink_table) return std::unique_ptr<BatchSink>{};
    const auto& table = *section->sink_table;
    if (!is_sink_table_name(table, '"'))
        return fail(fmt::format("postgres.sink_table '{}' is not a valid table name", table));
    const auto plan = effective_batch(section->sink_batch);
    // The lambda owns its copies of the pool handle and table name, and is mutable because
    // postgres_insert takes the pool by non-const reference. The last callback is empty as there
    // is no attempt to forget.
    BatchWriter writer{
        "postgres",
        "kelm_loom::adapters::postgres",
        [pool = *pool, table](std::span<const SinkRow> rows) mutable { return postgres_insert(pool, table, rows); },
        {}};
    auto sink = std::make_unique<BatchSink>(plan, new_sink_backlog("postgres", plan), std::move(writer));
    core::module_logger("kelm_loom::adapters::postgres")->info("PostgreSQL sink ready → {} (lazy connect)", table);
    return sink;
}

}  // namespace kelm::sinks::sql
