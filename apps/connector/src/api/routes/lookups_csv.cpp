// A lookup table moved as CSV: the import of a file into an existing table
// with its report, and the export of a table as a download.
#include <utility>

#include <fmt/format.h>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/lookups.hpp"
#include "api/routes/route_mount.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "lookups/lookup_export.hpp"

namespace kelm::api::routes {
namespace {

// With neither parameter in the query string these defaults stand, so a bare POST is a merge that
// really writes.
struct ImportQuery {
    lookups::LookupImportMode mode = lookups::LookupImportMode::merge;
    bool dry_run = false;
};

// Refuses in plain text, as the request readers do, not in the JSON shape of api_error.
Refusal query_refusal(std::string why) {
    return text_response(400, "Failed to deserialize query string: " + std::move(why));
}

// The exact words only: "Merge" or "1" is refused rather than guessed at.
std::expected<ImportQuery, Refusal> read_import_query(std::string_view raw) {
    // A parameter given twice is refused by the reader; a name outside this list, such as `force`,
    // is ignored.
    auto values = read_query(raw, {"mode", "dry_run"});
    if (!values) return std::unexpected(std::move(values.error()));
    ImportQuery query;
    if (const auto it = values->find("mode"); it != values->end()) {
        // An empty value, as in `mode=`, matches neither word and is refused too.
        if (it->second == "replace")
            query.mode = lookups::LookupImportMode::replace;
        else if (it->second != "merge")
            return std::unexpected(
                query_refusal(fmt::format("unknown variant `{}`, expected `merge` or `replace`", it->second)));
    }
    if (const auto it = values->find("dry_run"); it != values->end()) {
        if (it->second == "true")
            query.dry_run = true;
        else if (it->second != "false")
            return std::unexpected(query_refusal(
                fmt::format("dry_run: invalid value: string \"{}\", expected a boolean (true or false)", it->second)));
    }
    return query;
}

}  // namespace

http::Response LookupsApi::import_csv(std::string_view name, std::string_view csv, lookups::LookupImportMode mode,
                                      bool dry_run) {
    // Asked before the import, so a missing table is 404 even on a dry run. The answer has three
    // layers, unwrapped in order: the call threw, the store reported an error, or the optional
    // holds no table.
    auto info = run_store_task([name](lookups::LookupStore& store) { return store.table_info(name); });
    if (!info) return to_response(info.error());
    if (!*info) return to_response(api_error(500, "lookup database: " + info->error().message));
    if (!**info) return to_response(api_error(404, fmt::format("unknown lookup table '{}'", name)));
    // Capturing by reference is sound because run_store_task runs the call before it returns.
    auto report =
        run_store_task([&](lookups::LookupStore& store) { return store.import_csv(name, csv, mode, dry_run); });
    if (!report) return to_response(report.error());
    // Only a failed import lands here. A file the store turns down still comes back as a report,
    // with `ok` false, and is answered 422 below.
    if (!*report) return to_response(api_error(500, report->error().message));
    // The report keeps its field order, which a JSON value would sort.
    return http::Response::json((*report)->ok ? 200 : 422, core::write_json_text(**report));
}

http::Response LookupsApi::export_csv(std::string_view name) {
    // No table check comes first: the renderer's own error says whether the table was missing.
    auto text = run_store_task([name](lookups::LookupStore& store) { return lookups::render_lookup_csv(store, name); });
    if (!text) return to_response(text.error());
    if (!*text) {
        // A missing table is the caller's; a failed read is ours.
        const auto& error = text->error();
        return to_response(api_error(error.table_missing ? 404 : 500, error.message));
    }
    // The table name becomes the file name, so `outlets` downloads as `outlets.csv`.
    return csv_download_response("text/csv; charset=utf-8", std::string(name) + ".csv", std::move(**text));
}

void mount_lookup_csv_routes(RouteMount& mount) {
    // The gate answers an oversized body itself, in plain text; its verb and path must match the
    // route below.
    mount.gate("POST", "/api/lookups/{name}/import", RouteGate{.too_large = [](RouteCall&) {
                   return text_response(413, "Failed to buffer the request body: length limit exceeded");
               }});
    mount.on("POST", "/api/lookups/{name}/import", [](RouteCall& call) {
        // The query is judged first, then the body's text, and the table last. A body that is not
        // UTF-8 is therefore 400 even when the table does not exist.
        auto query = read_import_query(call.query);
        if (!query) return std::move(query.error());
        if (auto refused = check_text_body(call.request)) return std::move(*refused);
        return LookupsApi::import_csv(path_value(call, "name"), call.request.body, query->mode, query->dry_run);
    });
    mount.on("GET", "/api/lookups/{name}/csv",
             [](RouteCall& call) { return LookupsApi::export_csv(path_value(call, "name")); });
}

}  // namespace kelm::api::routes
