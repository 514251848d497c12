// The audit log routes: one page of entries as JSON with a cursor for older
// pages, and the same filtered log as a CSV download whose cells cannot be
// taken for spreadsheet formulas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "http/http_message.hpp"
#include "iam/store/audit_log.hpp"

namespace kelm::api::routes {

class RouteMount;

// The query parameters of both routes, already read and typed by the HTTP
// layer's query reader.
struct AuditQueryParams {
    std::optional<std::string> actor, action, target, result;
    std::optional<std::int64_t> since, until, before;
    std::optional<std::uint64_t> limit;
};

// Text filters trimmed, blank ones dropped; the limit defaulted and clamped
// to 1..max.
iam::AuditFilter audit_filter(const AuditQueryParams& params, std::uint64_t default_limit, std::uint64_t max_limit);

// A cell made safe for spreadsheets and CSV: a leading '=', '+', '-', '@',
// tab or carriage return gets a "'" in front; a cell holding a comma, quote,
// line feed or carriage return is quoted with inner quotes doubled.
std::string csv_cell(std::string_view cell);

// The header line and one line per entry, newest first, "\n" line ends.
std::string audit_csv(const std::vector<nlohmann::json>& entries);

struct AuditApi {
    // GET /api/audit: 200 {"entries": [...], "next_before": id or null}.
    static ApiReply list(iam::AuditLog& log, const AuditQueryParams& params);
    // GET /api/audit/csv: the CSV file, or {"error": ...} with 500.
    static http::Response export_csv(iam::AuditLog& log, const AuditQueryParams& params);
};

void mount_audit_routes(RouteMount& mount);

}  // namespace kelm::api::routes
