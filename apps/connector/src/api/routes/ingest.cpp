/*
 * Takes one JSON record pushed over HTTP for a source and id, runs it through the pipeline
 * executor and answers with the verdict plus the print jobs of that invocation. IngestApi::admit
 * makes the checks that need no waiting and yields the executor, which is then handed to submit.
 * submit builds the frame, waits for the acknowledgement and only then reads the job log, since
 * the invocation id comes with the outcome. ingest chains both inside a coroutine, while the
 * mounted route calls them separately, so a refused request is answered without spawning one.
 */
#include "api/routes/ingest.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/caller_gone.hpp"
#include "api/routes/route_mount.hpp"
#include "core/blocking_call.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/submit_wait.hpp"
#include "flow/model/id_rule.hpp"
#include "flow/records/frame.hpp"
#include "http/connection_executor.hpp"
#include "printer/joblog/job_log_json.hpp"
#include "printer/registry/printer_registry.hpp"

namespace kelm::api::routes {

namespace asio = boost::asio;

namespace {

// The most print jobs an ingest reply lists.
constexpr std::int64_t kInvocationJobRows = 1000;

// Names both match forms that would have worked: for source 'shop' and id 'a1' the text suggests
// 'shop:a1' or 'shop:*'.
ApiReply no_route(std::string_view source, std::string_view id) {
    return api_error(404, fmt::format("no flow source matches '{0}:{1}' (add a source with match '{0}:{1}' or "
                                      "'{0}:*')",
                                      source, id));
}

std::chrono::milliseconds ingest_wait(std::optional<std::uint64_t> wait_ms) {
    // Only a missing value takes the default; an explicit 0 stays a wait of zero.
    if (!wait_ms) return kDefaultIngestWait;
    // Cut before converting: a huge count must not wrap.
    const auto cap = static_cast<std::uint64_t>(pipeline::executor::kMaxVerdictWait.count());
    // Without the cut, 18446744073709551615 would become -1 ms in the signed count.
    return std::chrono::milliseconds(std::min(*wait_ms, cap));
}

}  // namespace

// Builds the body only; admit pairs it with status 503.
nlohmann::json backpressure_reply(std::string_view sink, std::uint32_t retry_after_secs) {
    return nlohmann::json{
        {"ok", false},
        {"result", "retry"},
        {"error", fmt::format("not accepting records right now: sink '{}' is full (on_full: block); nothing was "
                              "accepted, retry later",
                              sink)},
        {"sink", sink},
        {"retry_after_secs", retry_after_secs},
    };
}

// Runs the query on the calling thread, so coroutines go through read_invocation_print_jobs
// instead. Every failure gives an empty array, which a caller cannot tell from an invocation
// without jobs; only a failed query is logged.
nlohmann::json invocation_print_jobs(std::uint64_t invocation_id) {
    auto registry = printer::printer_registry();
    // The range test guards the cast below: 9223372036854775808 would turn into a negative id.
    if (!registry || !(*registry)->job_log() ||
        invocation_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return nlohmann::json::array();
    printer::JobLogQuery filter;
    filter.invocation_id = static_cast<std::int64_t>(invocation_id);
    auto jobs = (*registry)->job_log()->query(filter, false, kInvocationJobRows);
    if (!jobs) {
        spdlog::warn("ingest: print jobs of invocation {} not read: {}", invocation_id, jobs.error().chain());
        return nlohmann::json::array();
    }
    // The reply lists the rows in the opposite order to the one query returns.
    std::ranges::reverse(*jobs);
    return printer::print_jobs_to_json(*jobs);
}

namespace {

// The job log is SQLite: it is read on the printers' blocking pool, and
// only when a job of the invocation can exist.
asio::awaitable<nlohmann::json> read_invocation_print_jobs(std::uint64_t invocation_id) {
    auto registry = printer::printer_registry();
    if (!registry || !(*registry)->job_log()) co_return nlohmann::json::array();
    // The range test comes first because the id must fit a signed value before the log can be
    // asked about it. A larger id skips this shortcut and gets its empty array from
    // invocation_print_jobs.
    if (invocation_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
        !(*registry)->job_log()->may_hold_invocation(static_cast<std::int64_t>(invocation_id)))
        co_return nlohmann::json::array();
    // The record already has its verdict here, so a failed read costs the reply its job list and
    // must not turn it into an error.
    try {
        auto read = [invocation_id] { return invocation_print_jobs(invocation_id); };
        co_return co_await core::call_blocking((*registry)->blocking_executor(), std::move(read));
    } catch (const std::exception& e) {
        spdlog::warn("ingest: print jobs of invocation {} not read: {}", invocation_id, e.what());
    }
    co_return nlohmann::json::array();
}

}  // namespace

std::expected<std::shared_ptr<pipeline::PipelineExecutor>, ApiReply> IngestApi::admit(const ApiState& state,
                                                                                      std::string_view source,
                                                                                      std::string_view id,
                                                                                      const nlohmann::json& body) {
    // Both names are checked before they are used for routing or put into any reply text.
    if (!pipeline::model::is_plain_name(source) || !pipeline::model::is_plain_name(id))
        return std::unexpected(
            api_error(400, "source and id must be 1–64 characters of letters, digits, '-', '_' or '.'"));
    // An empty object passes; arrays, plain values and null do not.
    if (!body.is_object()) return std::unexpected(api_error(400, "body must be a JSON object"));
    auto engine = require_executor(state);
    if (!engine) return std::unexpected(api_error(503, "pipeline executor not installed (transform feature off?)"));
    // Exact routes only: the catch-all never serves a pushed record.
    if (auto full = (*engine)->resolve_routes(source, id, true))
        return std::unexpected(ApiReply{503, backpressure_reply(full->sink, full->retry_after_secs)});
    return std::move(*engine);
}

// Expects input that admit has passed, and does not repeat its checks. The parameters are taken by
// value because the coroutine suspends and may outlive the caller's variables.
asio::awaitable<ApiReply> IngestApi::submit(ApiState, std::shared_ptr<pipeline::PipelineExecutor> engine,
                                            std::string source, std::string id, std::optional<std::uint64_t> wait_ms,
                                            nlohmann::json body, pipeline::executor::OnCallerGone on_caller_gone) {
    // The body is moved, but source and id are not: no_route still needs them after the wait.
    auto frame = pipeline::records::Frame::make(std::move(body), source, id);
    // Named, never temporaries: GCC 12 mis-moves temporaries handed by value
    // inside a co_await expression.
    const auto wait = ingest_wait(wait_ms);
    auto outcome = co_await pipeline::executor::submit_and_await_ack(std::move(engine), std::move(frame), wait, false,
                                                                     on_caller_gone);
    // Every error other than ShutDown is answered as a missing route.
    if (!outcome) {
        if (outcome.error() == pipeline::ExecutorError::ShutDown)
            co_return api_error(503, "pipeline executor is shut down");
        co_return no_route(source, id);
    }
    auto printers = co_await read_invocation_print_jobs(outcome->invocation_id);
    // Members set one at a time: an initializer list builds and copies a
    // temporary array for each, on every ingested record.
    nlohmann::json reply(nlohmann::json::value_t::object);
    // get_ptr gives null unless the value already holds an object, hence the explicit type above.
    auto& members = *reply.get_ptr<nlohmann::json::object_t*>();
    members.emplace("ok", outcome->status == 200);
    members.emplace("result", std::move(outcome->result));
    // The key is present in every reply built here, as null when there is no error.
    members.emplace("error", outcome->error ? nlohmann::json(std::move(*outcome->error)) : nlohmann::json());
    members.emplace("invocation_id", outcome->invocation_id);
    members.emplace("printers", std::move(printers));
    co_return ApiReply{outcome->status, std::move(reply)};
}

asio::awaitable<ApiReply> IngestApi::ingest(ApiState state, std::string source, std::string id,
                                            std::optional<std::uint64_t> wait_ms, nlohmann::json body) {
    // admit only looks at the arguments, so they can still be moved into submit afterwards.
    auto engine = admit(state, source, id, body);
    if (!engine) co_return std::move(engine.error());
    co_return co_await submit(std::move(state), std::move(*engine), std::move(source), std::move(id), wait_ms,
                              std::move(body));
}

void mount_ingest_routes(RouteMount& mount) {
    // Each path must call done exactly once: the early returns do so directly, the rest through
    // the completion handler.
    mount.on("POST", "/api/ingest/{source}/{id}", [](RouteCall& call, ReplyFn done) {
        auto query = read_query(call.query, {"wait_ms"});
        if (!query) return done(std::move(query.error()));
        // Two layers: the outer one carries the error reply, the inner optional is empty when the
        // query has no wait_ms.
        auto wait_ms = query_u64(*query, "wait_ms");
        if (!wait_ms) return done(std::move(wait_ms.error()));
        auto body = read_json_body_value(call.request);
        if (!body) return done(std::move(body.error()));
        std::string source = path_value(call, "source");
        std::string id = path_value(call, "id");
        auto engine = IngestApi::admit(call.state, source, id, *body);
        if (!engine) return done(json_reply(engine.error().status, engine.error().body));
        // The wait for the acknowledgement runs beside the connection when
        // the server says where that is.
        const auto* connection = call.request.extensions.get<http::ConnectionExecutor>();
        // Picked before the spawn, because the fallback reads the engine that is moved away in the
        // next statement.
        const auto runtime = connection ? connection->executor : (*engine)->runtime();
        // The arguments, including the one made by when_caller_leaves, are evaluated now, while
        // call is still valid; the coroutine itself keeps no reference to call.
        asio::co_spawn(runtime,
                       IngestApi::submit(call.state, std::move(*engine), std::move(source), std::move(id), *wait_ms,
                                         std::move(*body), when_caller_leaves(call.request)),
                       [done = std::move(done)](std::exception_ptr failed, ApiReply reply) {
                           // After an exception reply holds no result, so it is ignored and the
                           // client gets a general message without the exception's text.
                           if (failed) return done(json_reply(500, api_error(500, "internal error").body));
                           done(json_reply(reply.status, reply.body));
                       });
    });
}

}  // namespace kelm::api::routes
