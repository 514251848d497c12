/*
 * Answers two read-only requests for the audit log through one path: the query string is read into
 * typed parameters, these become a store filter, and the rows the log returns are written as JSON
 * or as CSV. Both handlers stop at the first refusal, asking for the identity stores before they
 * look at the query. The outputs differ in their bounds: 100 rows by default and 1000 at most for
 * JSON, 10000 and 100000 for CSV. The cursor belongs to the JSON page alone.
 */
#include "api/routes/audit.hpp"

#include <algorithm>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/csv_field.hpp"
#include "core/instant.hpp"
#include "core/text.hpp"
#include "iam/store/identity_stores.hpp"

namespace kelm::api::routes {
namespace {

// Absent, empty and blank text all come out as nullopt, so a filter field is either unset or holds
// real text.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view t = core::trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// 0000-01-01T00:00:00.000Z to 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kFirstMillis = -62'167'219'200'000;
constexpr std::int64_t kLastMillis = 253'402'300'799'999;

// A value that is not an integer leaves `ms` at 0 and reads as the start of 1970; an integer
// outside the four-digit years gives an empty cell.
std::string time_cell(const nlohmann::json& ts) {
    std::int64_t ms = 0;
    // The JSON library counts unsigned values as integers too, and one above INT64_MAX would wrap
    // to a negative number when read as int64.
    if (ts.is_number_integer() && !(ts.is_number_unsigned() && ts.get<std::uint64_t>() > INT64_MAX))
        ms = ts.get<std::int64_t>();
    if (ms < kFirstMillis || ms > kLastMillis) return {};
    return core::format_rfc3339_millis(core::Instant::from_unix_millis(ms));
}

// A missing key and a JSON null both give an empty cell. Strings go out without JSON quotes,
// everything else as compact JSON, so 201 becomes `201`.
std::string value_cell(const nlohmann::json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::expected<AuditQueryParams, Refusal> audit_params(const RouteCall& call) {
    auto values = read_query(call.query, {"actor", "action", "target", "result", "since", "until", "before", "limit"});
    if (!values) return std::unexpected(std::move(values.error()));
    AuditQueryParams p;
    auto text = [&](const char* key, std::optional<std::string>& out) {
        if (const auto it = values->find(key); it != values->end()) out = it->second;
    };
    text("actor", p.actor);
    text("action", p.action);
    text("target", p.target);
    text("result", p.result);
    // The first bad value in this order is the one reported, and `limit` is looked at last.
    for (auto [key, out] :
         {std::pair{"since", &p.since}, std::pair{"until", &p.until}, std::pair{"before", &p.before}}) {
        auto number = query_i64(*values, key);
        if (!number) return std::unexpected(std::move(number.error()));
        *out = *number;
    }
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    p.limit = *limit;
    return p;
}

}  // namespace

iam::AuditFilter audit_filter(const AuditQueryParams& p, std::uint64_t default_limit, std::uint64_t max_limit) {
    iam::AuditFilter f;
    f.actor = trimmed(p.actor);
    f.action = trimmed(p.action);
    f.target = trimmed(p.target);
    f.result = trimmed(p.result);
    f.since = p.since;
    f.until = p.until;
    f.before = p.before;
    // `std::clamp` needs max_limit to be at least 1. With a maximum of 1000, 0 becomes 1 and 5000
    // becomes 1000.
    f.limit = std::clamp<std::uint64_t>(p.limit.value_or(default_limit), 1, max_limit);
    return f;
}

std::string csv_cell(std::string_view cell) {
    // Audit cells guard every formula opening, numbers included.
    return core::csv_field(cell, core::CsvNumbers::guarded);
}

std::string audit_csv(const std::vector<nlohmann::json>& entries) {
    static constexpr const char* kColumns[] = {"id",         "ts",     "time",   "actor",  "actor_kind",
                                               "role",       "action", "target", "result", "status",
                                               "request_id", "method", "path",   "ip",     "detail"};
    std::string out;
    for (std::size_t i = 0; i < std::size(kColumns); ++i) {
        if (i > 0) out += ',';
        out += kColumns[i];
    }
    out += '\n';
    for (const auto& entry : entries) {
        for (std::size_t i = 0; i < std::size(kColumns); ++i) {
            if (i > 0) out += ',';
            const std::string_view column = kColumns[i];
            if (column == "time") {
                const auto ts = entry.find("ts");
                // "time" is no key of the entry but is worked out from "ts"; without one, the null
                // passed here yields the 1970 text.
                out += csv_cell(time_cell(ts == entry.end() ? nlohmann::json() : *ts));
            } else {
                out += csv_cell(value_cell(entry, kColumns[i]));
            }
        }
        out += '\n';
    }
    return out;
}

ApiReply AuditApi::list(iam::AuditLog& log, const AuditQueryParams& params) {
    const iam::AuditFilter filter = audit_filter(params, 100, 1000);
    auto rows = log.query(filter);
    if (!rows) return iam_error(500, rows.error().message);
    nlohmann::json next_before = nullptr;
    // A full page may have older entries behind it, so its last id becomes the cursor; a shorter
    // page is the end. The comparison needs the clamped limit, not the requested one, and the id
    // must be read before the rows are moved out below.
    if (!rows->empty() && rows->size() == filter.limit) next_before = rows->back()["id"];
    return ApiReply{200, nlohmann::json{{"entries", std::move(*rows)}, {"next_before", std::move(next_before)}}};
}

http::Response AuditApi::export_csv(iam::AuditLog& log, const AuditQueryParams& params) {
    auto rows = log.query(audit_filter(params, 10000, 100000));
    if (!rows) return to_response(iam_error(500, rows.error().message));
    http::Response reply;
    reply.status = 200;
    reply.headers.push_back({"content-type", "text/csv; charset=utf-8"});
    reply.headers.push_back({"content-disposition", "attachment; filename=\"audit.csv\""});
    reply.body = audit_csv(*rows);
    return reply;
}

void mount_audit_routes(RouteMount& mount) {
    mount.on("GET", "/api/audit", [](RouteCall& call) {
        auto stores = identity_stores(call);
        if (!stores) return std::move(stores.error());
        auto params = audit_params(call);
        if (!params) return std::move(params.error());
        return to_response(AuditApi::list(*(*stores)->audit, *params));
    });
    mount.on("GET", "/api/audit/csv", [](RouteCall& call) {
        auto stores = identity_stores(call);
        if (!stores) return std::move(stores.error());
        auto params = audit_params(call);
        if (!params) return std::move(params.error());
        return AuditApi::export_csv(*(*stores)->audit, *params);
    });
}

}  // namespace kelm::api::routes
