// The ClickHouse HTTP interface as the query source and the batch sink speak
// it: one authenticated POST, request URLs with their parameters,
// JSONEachRow answers read, and JSONEachRow insert bodies written.
#pragma once

#include <chrono>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "flow/sinks/sink_backlog.hpp"
#include "net/http_client.hpp"
#include "sql/postgres/sql_settings.hpp"

namespace kelm::clickhouse {

// One POST of `body` to `url`, with Basic authentication when both a user
// and a password are set, bounded by `timeout` in place of the client's own
// when given. The answer's text, or "request failed: {}", "HTTP {status}
// {reason}: {text}" (a 200 whose body ends in the server's exception too).
Result<std::string> clickhouse_http_post(const net::HttpClient& client, const postgres::ClickHouseConfig& section,
                                         const std::string& url, const std::string& body,
                                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// What the URL is built from.
struct ClickHouseSettings {
    std::string url;
    std::optional<std::string> database;
};

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode_unreserved(std::string_view text);

// The base URL with exactly one trailing "/", then "?database=..." (when
// set) and the extra parameters, each already "name=value" and encoded.
std::string clickhouse_query_url(const ClickHouseSettings& settings, std::span<const std::string> extra = {});

// One entry per non-empty line, in order: its JSON value, or the reader's
// refusal of a line that does not parse (with a debug log).
std::vector<Result<nlohmann::json>> read_json_each_row(std::string_view body);
// The lines `read_json_each_row` reads, in its order (blank ones left out).
std::vector<std::string_view> json_each_row_lines(std::string_view body);
// One JSON value per non-empty line; a line that does not parse is skipped.
std::vector<nlohmann::json> parse_json_each_row(std::string_view body);

// One compact record per line, every line ending in a line feed; a record
// that cannot be written fails the whole body.
Result<std::string> encode_json_each_row(std::span<const sinks::SinkRow> rows);

}  // namespace kelm::clickhouse
