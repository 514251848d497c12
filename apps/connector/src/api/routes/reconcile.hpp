// The read-only reconcile API over `reconcile.db`: stored reports (listed,
// one with its exceptions, one as CSV) and the ledger's tallies and
// entries. The HTTP routes and the MCP tools call the same bodies; each
// does blocking store work, so call it off the I/O threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_types.hpp"
#include "api/request_readers.hpp"
#include "http/http_message.hpp"

namespace kelm::api::routes {

class RouteMount;

struct ReportsQuery {
    std::optional<std::string> name;
    std::optional<std::string> day;
    std::optional<bool> ok;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};

struct LedgerQuery {
    std::optional<std::string> ledger;
    std::optional<std::string> side;
    std::optional<std::string> day;
    std::optional<std::uint64_t> limit;
};

// 400 in plain text for a repeated key, an `ok` other than true or false,
// or a limit or offset that is no whole number.
std::expected<ReportsQuery, Refusal> read_reports_query(std::string_view raw_query);
std::expected<LedgerQuery, Refusal> read_ledger_query(std::string_view raw_query);

// "reconcile-{name}-{day}-{id}.csv", name and day with every character
// other than an ASCII letter or digit, '-', '.' or '_' as one '_'.
std::string reconcile_csv_file_name(std::string_view name, std::string_view day, std::int64_t id);

class ReconcileApi {
public:
    static ApiReply list_reports(const ReportsQuery& query);
    static ApiReply get_report(std::int64_t id);
    // The whole download, or the JSON error.
    static http::Response report_csv(std::int64_t id);
    static ApiReply ledger_tally(const LedgerQuery& query);
    static ApiReply ledger_entries(const LedgerQuery& query);
};

void mount_reconcile_routes(RouteMount& mount);

}  // namespace kelm::api::routes
