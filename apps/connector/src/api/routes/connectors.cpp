/*
 * Serves WSDL import, the list of polling connectors, the file rows of an SFTP connector and a
 * poll on demand. An import is first checked by refuse_request; pasted text then goes straight to
 * import_text, while a URL goes through import_url, which ends in import_text too, so both give
 * the same answer shape. The connector routes collect the poll specs from the running executor on
 * each call and keep no copy here. The state shared between calls is the count of running WSDL
 * fetches. mount_connectors_routes decides whether work is answered at once, on the pool for peer
 * calls or on the engine's runtime.
 */
#include "api/routes/connectors.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/json_text_reader.hpp"
#include "core/record_read.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "net/host_allowlist.hpp"
#include "net/http_client.hpp"
#include "flow/conn_ledger/conn_ledger.hpp"
#include "engine/executor/executor.hpp"
#include "engine/pollers/poller_runner.hpp"
#include "nodes/soap/wsdl/wsdl.hpp"

namespace kelm::core {
// The instantiation that the header's extern template declaration refers to; without it, code that
// reads a WsdlReq would not link.
template Result<api::routes::WsdlReq> read_value<api::routes::WsdlReq>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {

std::optional<ApiReply> ConnectorsApi::refuse_request(const WsdlReq& request) {
    const bool with_text = request.wsdl.has_value();
    // Equal flags mean both fields or neither were given. The blank check covers the text alone:
    // an empty `url` counts as given and passes here, and check_http_url judges it later.
    if (with_text == request.url.has_value() || (with_text && core::is_blank(*request.wsdl)))
        return api_error(400, "send either `wsdl` (the document text) or `url`");
    return std::nullopt;
}

ApiReply ConnectorsApi::import_text(std::string_view text) {
    auto summary = pipeline::soap::parse_wsdl(text);
    if (!summary) return api_error(422, summary.error().message);
    return ApiReply{200, nlohmann::json{{"ok", true}, {"wsdl", pipeline::soap::wsdl_summary_json(*summary)}}};
}

namespace {

// A fetch may wait its full 20 s on a slow server, on the pool that the
// service's other calls to peers (alerts, sign-ins) share: a few run at a
// time, and the rest are refused at once rather than holding its threads.
constexpr int kMaxWsdlFetches = 4;
// Counts live WsdlFetchSlot objects, refused ones included, so it can stand above kMaxWsdlFetches
// for a moment.
std::atomic<int> wsdl_fetches{0};

// Holds one place in the count for as long as it lives. fetch_add returns the count before the
// increment: with three slots live the next caller sees 3 < 4 and takes the fourth place, and the
// one after it sees 4 and is refused.
struct WsdlFetchSlot {
    bool taken = wsdl_fetches.fetch_add(1) < kMaxWsdlFetches;
    WsdlFetchSlot() = default;
    // A copy would subtract a second time for a single addition and let too many fetches through.
    WsdlFetchSlot(const WsdlFetchSlot&) = delete;
    WsdlFetchSlot& operator=(const WsdlFetchSlot&) = delete;
    // Subtracts for a refused slot as well, because the constructor added for it as well.
    ~WsdlFetchSlot() { wsdl_fetches.fetch_sub(1); }
};

}  // namespace

ApiReply ConnectorsApi::import_url(const ApiState& state, const std::string& url) {
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    // A named local, so the place is held until the function returns, through the URL check, the
    // fetch and the parse; a temporary would give it back at the end of this statement.
    const WsdlFetchSlot slot;
    if (!slot.taken)
        return api_error(503, fmt::format("{} WSDL fetches are already running; try again shortly", kMaxWsdlFetches));
    const auto allowlist = net::host_allowlist((*engine)->settings().executor.http_host_allowlist);
    auto checked = net::check_http_url(allowlist, url);
    if (!checked) return api_error(422, checked.error().message);

    net::HttpClientOptions options = net::client_builder();
    options.request_timeout = std::chrono::seconds(20);
    // A redirect would reach a host the allowlist never judged.
    options.follow_redirects = false;
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return api_error(502, fmt::format("fetching the WSDL: {}", client.error().chain()));
    // Asks for the URL as check_http_url returned it, not the caller's string, so the address
    // judged is the address fetched. The last member caps the body that will be read.
    net::HttpRequest request{"GET", checked->url, {}, std::nullopt, kMaxWsdlBytes};
    const auto outcome = (*client)->send(request);
    // The status is judged before the size: an error page too large to read
    // is still reported as the error it is.
    const int status = outcome.response ? outcome.response->status : outcome.status_before_failure;
    // A zero status means none is known, and the failure is left to the lines below. With
    // redirects off, a 302 ends here as an error; a 204 passes, and its empty body is then refused
    // by the parser with 422.
    if (status != 0 && (status < 200 || status > 299))
        return api_error(502, fmt::format("the WSDL server answered {}", net::status_text(status)));
    // Tested before the missing response so that the size message goes out as it is, without the
    // prefix added there.
    if (outcome.body_too_large) return api_error(502, outcome.detail);
    if (!outcome.response) return api_error(502, fmt::format("fetching the WSDL: {}", outcome.detail));
    // Bytes that are not UTF-8 are replaced first: the parser's message can quote the document,
    // and nlohmann::json by default throws when it serializes a string that is not valid UTF-8.
    return import_text(core::utf8_lossy(outcome.response->body));
}

ApiReply ConnectorsApi::import_wsdl(const ApiState& state, const WsdlReq& request) {
    if (auto refused = refuse_request(request)) return std::move(*refused);
    if (request.wsdl) return import_text(*request.wsdl);
    // refuse_request let the request through and there is no text, so `url` must hold a value;
    // calling without that check could dereference an empty optional.
    return import_url(state, *request.url);
}

namespace {

// The deployed connector whose source node is `node`, exactly.
std::optional<pipeline::pollers::PollSpec> deployed_connector(const pipeline::PipelineExecutor& executor,
                                                              std::string_view node) {
    // The first spec with an equal node id wins. No match gives nullopt, which both callers turn
    // into a 404.
    for (auto& spec : pipeline::pollers::collect_poll_specs(executor))
        if (spec.node_id == node) return std::move(spec);
    return std::nullopt;
}

// Goes through the report's own JSON text, so the API shows the same fields as that text. Text
// that does not parse becomes null instead of failing the whole answer.
nlohmann::json report_json(const pipeline::pollers::PollReport& report) {
    auto parsed = core::parse_json_text(report.to_json_text());
    return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

}  // namespace

ApiReply ConnectorsApi::list(const ApiState& state) {
    auto engine = require_executor(state);
    // Here a missing engine is an ordinary empty answer; the other handlers that need one pass on
    // the error from require_executor.
    if (!engine) return ApiReply{200, nlohmann::json{{"sources", nlohmann::json::array()}}};
    // Taken once before the loop, so all rows are built from the same set of statuses.
    const auto statuses = pipeline::pollers::poller_statuses();
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& spec : pipeline::pollers::collect_poll_specs(**engine)) {
        const std::string kind(pipeline::pollers::poll_kind_text(spec.kind()));
        const auto status = statuses.find(spec.node_id);
        // A connector without a status entry is still listed, with 0 polls, not running and a null
        // `last`. The flag also guards the iterator, which must not be dereferenced when it equals
        // end().
        const bool known = status != statuses.end();
        rows.push_back({{"node_id", spec.node_id},
                        {"kind", kind},
                        {"id", spec.source_id},
                        {"match", fmt::format("{}:{}", kind, spec.source_id)},
                        {"schedule", pipeline::pollers::schedule_description(spec)},
                        {"polls", known ? status->second.polls : 0},
                        {"running", known && status->second.running},
                        {"last", known && status->second.last ? report_json(*status->second.last) : nullptr}});
    }
    return ApiReply{200, nlohmann::json{{"sources", std::move(rows)}}};
}

ApiReply ConnectorsApi::files(const pipeline::PipelineExecutor& executor, std::string_view node,
                              std::optional<std::uint64_t> limit) {
    const auto spec = deployed_connector(executor, node);
    // A connector of another kind gets the same 404 as an unknown node. The empty spec is tested
    // first, since kind() needs a value.
    if (!spec || spec->kind() != sources::poll::PollKind::sftp)
        return api_error(404, fmt::format("'{}' is not a deployed sftp source", node));
    // Clamped while still unsigned, so a huge limit cannot turn negative in the cast: absent gives
    // 100, 0 gives 1 and 5000 gives 1000.
    const auto rows_wanted = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit.value_or(100), 1, 1000));
    // Starts as an array so that no rows are sent as [] and not as null.
    nlohmann::json files = nlohmann::json::array();
    // The listing never fails on the ledger: an unreadable one lists nothing.
    if (auto ledger = pipeline::conn_ledger::conn_ledger_slot().get())
        if (auto rows = (*ledger)->sftp_files(spec->source_id, rows_wanted))
            for (const auto& row : *rows)
                files.push_back({{"path", row.path},
                                 {"size", row.size},
                                 {"mtime", row.mtime},
                                 {"state", row.state},
                                 {"rows", row.rows},
                                 {"attempts", row.attempts},
                                 {"error", row.error ? nlohmann::json(*row.error) : nlohmann::json(nullptr)},
                                 {"updated_ms", row.updated_ms}});
    return ApiReply{200, nlohmann::json{{"source", spec->source_id}, {"files", std::move(files)}}};
}

// Both parameters are taken by value: the coroutine outlives the handler that starts it, and its
// frame must own the node name and a share of the executor.
boost::asio::awaitable<ApiReply> poll_connector(std::shared_ptr<pipeline::PipelineExecutor> executor,
                                                std::string node) {
    auto spec = deployed_connector(*executor, node);
    if (!spec) co_return api_error(404, fmt::format("'{}' is not a deployed sftp/imap source", node));
    const auto report = co_await pipeline::pollers::run_source_poll(executor, std::move(*spec));
    // A poll that ran and failed still answers 200; `ok` is false when the report carries an
    // error.
    co_return ApiReply{200, nlohmann::json{{"ok", !report.error.has_value()}, {"report", report_json(report)}}};
}

// Handlers that return a response answer at once. Those given a ReplyFn may answer later, and each
// of their paths must call `done` once, or hand it on to something that will.
void mount_connectors_routes(RouteMount& mount) {
    mount.on("GET", "/api/connectors", [](RouteCall& call) { return to_response(ConnectorsApi::list(call.state)); });
    // One ledger statement of at most 1000 rows.
    mount.on("GET", "/api/connectors/{node}/files", [](RouteCall& call) {
        auto query = read_query(call.query, {"limit"});
        // Errors from read_query and query_u64 are returned as they are, while the one from
        // require_executor is an ApiReply and has to go through to_response.
        if (!query) return std::move(query.error());
        auto limit = query_u64(*query, "limit");
        if (!limit) return std::move(limit.error());
        auto engine = require_executor(call.state);
        if (!engine) return to_response(engine.error());
        return to_response(ConnectorsApi::files(**engine, path_value(call, "node"), *limit));
    });
    // The poll runs on the engine's runtime for as long as it takes.
    mount.on("POST", "/api/connectors/{node}/poll", [](RouteCall& call, ReplyFn done) {
        auto engine = require_executor(call.state);
        if (!engine) return done(to_response(engine.error()));
        boost::asio::co_spawn((*engine)->runtime(), poll_connector(*engine, path_value(call, "node")),
                              [done = std::move(done)](std::exception_ptr failed, ApiReply reply) {
                                  // The exception's own text is not sent to the client. `reply`
                                  // holds no result in this case, so the return must come before
                                  // it is used.
                                  if (failed) return done(to_response(api_error(500, "internal error")));
                                  done(to_response(reply));
                              });
    });
    mount.on("POST", "/api/soap/wsdl", [](RouteCall& call, ReplyFn done) {
        auto body = read_json_body<WsdlReq>(call.request);
        if (!body) return done(std::move(body.error()));
        // A refusal or a pasted document (bounded by the request body limit)
        // is answered at once.
        if (ConnectorsApi::refuse_request(*body) || body->wsdl)
            return done(to_response(ConnectorsApi::import_wsdl(call.state, *body)));
        // The fetch may take its full 20 s: it runs on the pool for calls to
        // peers, never on the shared blocking pool, and many of them wait
        // for that pool's threads rather than each starting one.
        answer_on_pool(
            call.state,
            [state = call.state, request = std::move(*body)] {
                // Runs after the handler may have returned, so the lambda owns its state and
                // request instead of referring to `call` or `body`. import_wsdl repeats the
                // refusal check, which passes again, and takes the URL branch.
                return to_response(ConnectorsApi::import_wsdl(state, request));
            },
            std::move(done));
    });
}

}  // namespace kelm::api::routes
