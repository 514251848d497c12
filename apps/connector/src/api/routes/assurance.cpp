/*
 * Turns HTTP requests into calls on the assurance API and turns the outcomes into JSON, CSV or
 * HTML replies. A handler first checks the query, format or body and answers a refusal at once. It
 * then hands `answer` a small factory holding the values read, and `answer` spawns the matching
 * `*_reply` coroutine, which either maps the engine's error to a status or renders the value. The
 * status route skips that path: it reads the shared config and engine slots directly, so it also
 * replies when no engine is running.
 */
#include "api/routes/assurance.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "assurance/assurance_config_slot.hpp"
#include "assurance/engine/assurance_api.hpp"
#include "assurance/engine/assurance_engine.hpp"
#include "assurance/engine/engine_slot.hpp"
#include "assurance/engine/line_board_json.hpp"
#include "assurance/engine/line_report_json.hpp"
#include "assurance/engine/line_report_render.hpp"
#include "assurance/engine/recall_render.hpp"
#include "assurance/engine/scan_report.hpp"
#include "core/json_text_reader.hpp"
#include "core/record_read.hpp"
#include "core/text.hpp"
#include "printer/joblog/job_log_json.hpp"

namespace kelm::api::routes {

// A scan as a scanner or camera reports it.
struct ScanRequest {
    std::string code;
    // Blank text survives decoding here; the scan handler turns it into nullopt through `filled`,
    // so a missing printer and a printer of spaces look alike to the engine.
    std::optional<std::string> printer, line, scanner;
};

}  // namespace kelm::api::routes

namespace kelm::core {
template <>
struct RecordInfo<api::routes::ScanRequest> {
    using C = api::routes::ScanRequest;
    static constexpr std::string_view name = "ScanBody";
    // A scanner may send extra keys: {"code":"A","extra":1} is accepted and `extra` dropped.
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("code", &C::code).required(), field("printer", &C::printer),
                                                 field("line", &C::line), field("scanner", &C::scanner)};
};
// This instantiation must stay below the `RecordInfo` specialization, which has to be declared
// before anything instantiates a template that uses it.
template Result<api::routes::ScanRequest> read_value<api::routes::ScanRequest>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {

namespace {

namespace asio = boost::asio;
using assurance::AssuranceApi;
using assurance::AssuranceError;
using assurance::AssuranceErrorKind;
using assurance::TraceQuery;
using nlohmann::json;

constexpr std::string_view kCsv = "text/csv; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// A kind other than the two named here falls through to 500, so a new kind that is the caller's
// mistake needs its own branch. The engine's message goes to the client unchanged.
http::Response error_reply(const AssuranceError& error) {
    const int status = error.kind == AssuranceErrorKind::NotRunning   ? 503
                       : error.kind == AssuranceErrorKind::BadRequest ? 400
                                                                      : 500;
    return to_response(api_error(status, error.message));
}

// JSON text already written in its field order.
http::Response json_text_reply(std::string body) {
    // The download helper is used for its content type and raw body; with no file name the reply
    // is not an attachment. Going through a `json` object instead would sort the keys and lose the
    // written order.
    return csv_download_response("application/json", std::nullopt, std::move(body));
}

// Keeps a missing key apart from an empty one: without `lot` the result is nullopt, with `lot=` it
// is an empty string. The recall route depends on that difference.
std::optional<std::string> value_of(const QueryValues& values, std::string_view key) {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// Blank is absent; `trimmed` chooses what is passed on.
std::optional<std::string> filled(std::optional<std::string> text, bool trimmed) {
    // For " L1 " the result is "L1" with `trimmed` set and " L1 " without it; for "  " it is
    // nullopt either way.
    if (!text) return std::nullopt;
    const auto t = core::trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    if (trimmed) return std::string(t);
    return text;
}

// The three traceability routes' query string.
struct TraceParams {
    TraceQuery query;
    std::optional<std::string> format;
};

// Stops at the first refusal: the query string as a whole, then `before`, then `limit`. The
// refusal is a finished reply that the handler passes to `done` as it stands.
std::expected<TraceParams, Refusal> read_trace_params(std::string_view raw) {
    auto values = read_query(raw, {"batch", "lot", "order", "product", "line", "printer", "code", "status", "verify",
                                   "from", "to", "before", "limit", "format"});
    if (!values) return std::unexpected(std::move(values.error()));
    auto before = query_i64(*values, "before");
    if (!before) return std::unexpected(std::move(before.error()));
    // Read as unsigned, so `limit=-1` is refused here. A large value passes; holding it to a
    // maximum is left to the engine.
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    TraceParams p;
    auto& q = p.query;
    // Text values go on untrimmed and blanks are kept, so any rule about blank input belongs to
    // the route or the engine.
    q.batch = value_of(*values, "batch");
    q.lot = value_of(*values, "lot");
    q.order = value_of(*values, "order");
    q.product = value_of(*values, "product");
    q.line = value_of(*values, "line");
    q.printer = value_of(*values, "printer");
    q.code = value_of(*values, "code");
    q.status = value_of(*values, "status");
    q.verify = value_of(*values, "verify");
    q.from = value_of(*values, "from");
    q.to = value_of(*values, "to");
    // The dereference only unwraps the checked result. A missing key is no error, and no default
    // is filled in here.
    q.before = *before;
    q.limit = *limit;
    p.format = value_of(*values, "format");
    return p;
}

// The handler's work on the service's executor; the storage reads it awaits
// run on the blocking pool.
void answer(const RouteCall& call, ReplyFn done,
            std::function<asio::awaitable<http::Response>(AssuranceApi)> work) {
    const auto& state = call.state;
    // Without a blocking executor no storage read could run, so the caller gets the same 503 text
    // as for an engine that is not running.
    if (!state || !state->blocking)
        return done(to_response(api_error(503, std::string(assurance::kAssuranceNotRunning))));
    const auto& blocking = state->blocking;
    // A state without a runtime executor runs the coroutine on the blocking pool as well.
    const auto& runtime = state->runtime ? state->runtime : state->blocking;
    // `work` is called here and destroyed when `answer` returns, while the coroutine runs on. The
    // factories are therefore plain lambdas that pass their captures into by-value coroutine
    // parameters, which live in the coroutine's own frame. A factory that was itself a coroutine
    // would read its captures after they are gone.
    asio::co_spawn(runtime, work(AssuranceApi(blocking)),
                   [done = std::move(done)](const std::exception_ptr& failed, http::Response reply) {
                       // An exception that escapes the coroutine ends up here. The client gets a
                       // fixed text without the exception's message, and `done` is still called,
                       // so the request does not stay unanswered.
                       if (failed) return done(to_response(api_error(500, "internal error")));
                       done(std::move(reply));
                   });
}

// The two forms use different engine calls. The JSON list is held to a page, the CSV export is
// not: with 3000 jobs and `limit=5000` the list returns 1000 rows and the download 3000.
asio::awaitable<http::Response> jobs_reply(AssuranceApi api, TraceQuery query, std::string format) {
    if (format == "csv") {
        auto jobs = co_await api.traceability_export(std::move(query));
        if (!jobs) co_return error_reply(jobs.error());
        std::string body(assurance::kRecallCsvHeader);
        for (auto& job : *jobs) {
            // Must be read before the next line moves `job` away; braces evaluate left to right,
            // so asking inside them would look at a moved-from job.
            const bool printed = printer::is_printed(job);
            body += assurance::recall_job_csv_row({std::move(job), printed});
        }
        co_return csv_download_response(kCsv, "print-jobs.csv", std::move(body));
    }
    auto jobs = co_await api.traceability_jobs(std::move(query));
    if (!jobs) co_return error_reply(jobs.error());
    co_return to_response(ApiReply{200, json{{"count", jobs->size()}, {"jobs", printer::print_jobs_to_json(*jobs)}}});
}

asio::awaitable<http::Response> lots_reply(AssuranceApi api, TraceQuery query) {
    auto lots = co_await api.list_lots(std::move(query));
    if (!lots) co_return error_reply(lots.error());
    co_return to_response(ApiReply{200, json{{"count", lots->size()}, {"lots", assurance::lot_summaries_to_json(*lots)}}});
}

asio::awaitable<http::Response> recall_reply(AssuranceApi api, std::string lot, TraceQuery query, std::string format) {
    // `lot` is passed apart from the query because it may have come from `batch`. It is not moved,
    // since the CSV file name still needs it.
    auto report = co_await api.lot_recall(lot, std::move(query));
    if (!report) co_return error_reply(report.error());
    if (format == "csv")
        co_return csv_download_response(kCsv, "recall-" + safe_file_stem(lot) + ".csv",
                                        assurance::recall_csv(report->jobs));
    // No file name is given, so a browser shows the page instead of saving it.
    if (format == "html") co_return csv_download_response(kHtml, std::nullopt, assurance::recall_html(*report));
    co_return json_text_reply(assurance::recall_report_json_text(*report));
}

asio::awaitable<http::Response> board_reply(AssuranceApi api, std::optional<std::string> line) {
    auto board = co_await api.line_board(std::move(line));
    if (!board) co_return error_reply(board.error());
    co_return json_response(200, assurance::line_board_to_json(*board));
}

asio::awaitable<http::Response> report_reply(AssuranceApi api, std::optional<std::string> day,
                                             std::optional<std::string> shift, std::optional<std::string> line,
                                             std::string format) {
    // `day` and `shift` are finished with and can be moved; `line` is copied because the file name
    // below uses it.
    auto report = co_await api.line_report(std::move(day), std::move(shift), line);
    if (!report) co_return error_reply(report.error());
    if (format == "csv") {
        // The day comes from the report and not from the request, so a request without `day` still
        // gets a dated name, such as line-report-2026-10-30.csv.
        std::string name = "line-report-" + report->day;
        if (line) name += "-" + safe_file_stem(*line);
        co_return csv_download_response(kCsv, name + ".csv", assurance::line_report_csv(*report));
    }
    if (format == "html") co_return csv_download_response(kHtml, std::nullopt, assurance::line_report_html(*report));
    co_return json_text_reply(assurance::line_report_json_text(*report));
}

asio::awaitable<http::Response> scan_reply(AssuranceApi api, assurance::ScanBody scan) {
    auto outcome = co_await api.report_scan(std::move(scan));
    if (!outcome) co_return error_reply(outcome.error());
    auto body = assurance::scan_report_to_json(*outcome);
    // `ok` says that the scan was taken in, not that it matched: an unexpected code also answers
    // 200 with `ok` true.
    body["ok"] = true;
    co_return json_response(200, body);
}

asio::awaitable<http::Response> scans_reply(AssuranceApi api, std::optional<std::string> result,
                                            std::optional<std::uint64_t> limit) {
    auto scans = co_await api.list_scans(std::move(result), limit);
    if (!scans) co_return error_reply(scans.error());
    json rows = json::array();
    for (const auto& s : *scans) {
        // Absent values are written as null, so each row has the same keys whatever the scanner
        // sent.
        rows.push_back({{"code", s.code},
                        {"id", s.id},
                        {"job_id", s.job_id ? json(*s.job_id) : json(nullptr)},
                        {"line", text_or_null(s.line)},
                        {"printer_id", text_or_null(s.printer_id)},
                        {"result", s.result},
                        {"scanner", text_or_null(s.scanner)},
                        {"ts", s.ts}});
    }
    co_return json_response(200, json{{"count", scans->size()}, {"scans", std::move(rows)}});
}

http::Response status_reply() {
    const auto config = assurance::current_assurance_config();
    json out{{"timezone", config.timezone}, {"shifts", assurance::shifts_to_json(config.shifts)}};
    // The engine is fetched once and the counts below are all read through that pointer, so they
    // belong to one engine even if the slot changes meanwhile.
    if (auto engine = assurance::assurance_engine()) {
        out["enabled"] = true;
        out["status_poll_secs"] = config.status_poll_secs;
        out["scanners"] = assurance::scanner_states_to_json(engine->scanner_states());
        out["pending"] = engine->pending_count();
        out["unverified_incidents"] = engine->unverified_prints();
    } else {
        out["enabled"] = false;
        // Sent only without an engine. It separates a service switched off by its settings (false)
        // from one that is meant to run but does not (true).
        out["configured_enabled"] = config.enabled;
    }
    return json_response(200, out);
}

}  // namespace

std::expected<std::string, http::Response> parse_report_format(const std::optional<std::string>& format,
                                                               std::initializer_list<std::string_view> accepted) {
    const auto wanted = format ? core::trim_unicode(*format) : std::string_view();
    if (wanted.empty()) return "json";
    for (const auto name : accepted) {
        // The match is case-sensitive, so `CSV` is refused. Callers need to test only for "csv"
        // and "html", because another accepted name comes back as "json".
        if (name == wanted) return std::string(name == "html" || name == "csv" ? name : "json");
    }
    // The names keep the caller's order: {"json", "csv"} gives "format must be json, csv".
    std::string names;
    for (const auto name : accepted) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return std::unexpected(to_response(api_error(400, "format must be " + names)));
}

std::string safe_file_stem(std::string_view text) {
    if (text.empty()) return "all";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A continuation byte belongs to the character already replaced.
        if ((byte & 0xC0) == 0x80) continue;
        // Explicit ranges keep the result independent of the locale. Quotes, slashes and blanks
        // become '_', so the stem can stand inside a quoted file name: " A/7 " gives "_A_7_".
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out += keep ? c : '_';
    }
    return out;
}

void mount_assurance_routes(RouteMount& mount) {
    mount.on("GET", "/api/traceability/jobs", [](RouteCall& call, ReplyFn done) {
        auto params = read_trace_params(call.query);
        if (!params) return done(std::move(params.error()));
        // The format is checked before `answer`, so a wrong one gets its 400 even when no engine
        // is running.
        auto format = parse_report_format(params->format, {"json", "csv"});
        if (!format) return done(std::move(format.error()));
        // `std::function` needs a copyable callable and calls it as const, so `q` and `f` are
        // copied into the coroutine, not moved.
        answer(call, std::move(done), [q = std::move(params->query), f = std::move(*format)](AssuranceApi api) {
            return jobs_reply(std::move(api), q, f);
        });
    });
    mount.on("GET", "/api/traceability/lots", [](RouteCall& call, ReplyFn done) {
        auto params = read_trace_params(call.query);
        if (!params) return done(std::move(params.error()));
        // `params->format` is left unused here, so `format=xml` still answers JSON.
        answer(call, std::move(done),
               [q = std::move(params->query)](AssuranceApi api) { return lots_reply(std::move(api), q); });
    });
    mount.on("GET", "/api/traceability/recall", [](RouteCall& call, ReplyFn done) {
        auto params = read_trace_params(call.query);
        if (!params) return done(std::move(params.error()));
        auto format = parse_report_format(params->format, {"json", "csv", "html"});
        if (!format) return done(std::move(format.error()));
        // A blank `lot` is not replaced by `batch`.
        const auto lot = params->query.lot ? params->query.lot : params->query.batch;
        // Trimming serves this test only; the lot goes on as it was sent, outer blanks included.
        if (!lot || core::trim_unicode(*lot).empty())
            return done(to_response(api_error(400, "`lot` (or `batch`) is required")));
        answer(call, std::move(done),
               [l = *lot, q = std::move(params->query), f = std::move(*format)](AssuranceApi api) {
                   return recall_reply(std::move(api), l, q, f);
               });
    });
    mount.on("GET", "/api/assurance/board", [](RouteCall& call, ReplyFn done) {
        auto values = read_query(call.query, {"line"});
        if (!values) return done(std::move(values.error()));
        // A blank line means the whole board; a filled one keeps its outer blanks.
        answer(call, std::move(done), [line = filled(value_of(*values, "line"), false)](AssuranceApi api) {
            return board_reply(std::move(api), line);
        });
    });
    mount.on("GET", "/api/assurance/report", [](RouteCall& call, ReplyFn done) {
        auto values = read_query(call.query, {"day", "shift", "line", "format"});
        if (!values) return done(std::move(values.error()));
        auto format = parse_report_format(value_of(*values, "format"), {"json", "csv", "html"});
        if (!format) return done(std::move(format.error()));
        // Here `line` is trimmed, unlike for the board, as it also becomes part of the download's
        // name.
        answer(call, std::move(done),
               [day = value_of(*values, "day"), shift = value_of(*values, "shift"),
                line = filled(value_of(*values, "line"), true), f = std::move(*format)](AssuranceApi api) {
                   return report_reply(std::move(api), day, shift, line, f);
               });
    });
    mount.on("POST", "/api/assurance/scan", [](RouteCall& call, ReplyFn done) {
        auto body = read_json_body<ScanRequest>(call.request);
        if (!body) return done(std::move(body.error()));
        // `code` is passed on even when blank. The engine refuses it, so with no engine a blank
        // code gets the 503 and not a 400.
        assurance::ScanBody scan{.code = std::move(body->code),
                                 .printer_id = filled(std::move(body->printer), true),
                                 .line = filled(std::move(body->line), true),
                                 .scanner = filled(std::move(body->scanner), true)};
        answer(call, std::move(done),
               [scan = std::move(scan)](AssuranceApi api) { return scan_reply(std::move(api), scan); });
    });
    mount.on("GET", "/api/assurance/scans", [](RouteCall& call, ReplyFn done) {
        auto values = read_query(call.query, {"result", "limit"});
        if (!values) return done(std::move(values.error()));
        auto limit = query_u64(*values, "limit");
        if (!limit) return done(std::move(limit.error()));
        answer(call, std::move(done), [result = value_of(*values, "result"), l = *limit](AssuranceApi api) {
            return scans_reply(std::move(api), result, l);
        });
    });
    // Replies by return value without `answer`, so it needs neither an executor nor an engine.
    mount.on("GET", "/api/assurance/status", [](RouteCall&) { return status_reply(); });
}

}  // namespace kelm::api::routes
