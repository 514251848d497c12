// The ClickHouse HTTP interface as the query source and the batch sink speak
// it: request URLs with their parameters, JSONEachRow answers read, and
// JSONEachRow insert bodies written.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "flow/sinks/sink_backlog.hpp"

namespace kelm::sources::sql {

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

// One JSON value per non-empty line; a line that does not parse is skipped
// with a debug log.
std::vector<nlohmann::json> parse_json_each_row(std::string_view body);

// One compact record per line, every line ending in a line feed; a record
// that cannot be written fails the whole body.
Result<std::string> encode_json_each_row(std::span<const sinks::SinkRow> rows);

}  // namespace kelm::sources::sql
