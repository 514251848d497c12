/*
 * Serves the flow engine's stored traces and the registry of OpenAPI documents. The handlers check
 * the request's input, fetch the engine from the shared state and pass its trace store, or the
 * state itself, to static methods that build the reply. Without an engine the trace routes and
 * uploads answer with an error, while the document list is just empty.
 */
#include "api/routes/traces.hpp"

#include <exception>
#include <limits>
#include <string>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/json_text_reader.hpp"
#include "core/record_read.hpp"
#include "engine/executor/executor.hpp"
#include "flow/store/trace_store.hpp"

namespace kelm::core {
// Pairs with the extern template declaration in the header, which stops other sources from
// instantiating this reader. Without this line their calls would not link.
template Result<api::routes::OpenApiBody> read_value<api::routes::OpenApiBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {
namespace {

using nlohmann::json;

// Applies only when no limit was given; an explicit 0 is passed to the store as it is.
constexpr std::uint64_t kDefaultTraceLimit = 50;

// One reply for a missing store, an id out of range and an id that is not stored, so a client
// can't tell these apart. It echoes the requested id.
ApiReply trace_not_found(std::uint64_t invocation_id) {
    return ApiReply{404, json{{"invocation_id", invocation_id},
                              {"found", false},
                              {"error", "trace not found (only sampled invocations are stored)"}}};
}

// The stored entries' own JSON form (times in UTC with "Z").
json entries_json(const std::vector<pipeline::store::TraceEntry>& entries) {
    // Encodes and parses again so that the reply has the very form the store writes, with no
    // second mapping to keep in step. Text that does not parse gives an empty list instead of an
    // error.
    auto value = core::parse_json_text(pipeline::store::encode_trace_entries(entries));
    return value ? std::move(*value) : json::array();
}

}  // namespace

ApiReply TracesApi::list(const pipeline::store::TraceStore* store, std::optional<std::uint64_t> limit) {
    json traces = json::array();
    if (store != nullptr) {
        for (const auto& summary : store->list(limit.value_or(kDefaultTraceLimit))) {
            traces.push_back(json{{"invocation_id", summary.invocation_id},
                                  {"source", summary.source},
                                  {"ts", summary.ts},
                                  {"entry_count", summary.entry_count},
                                  {"status", std::string(summary.status.as_str())}});
        }
    }
    return ApiReply{200, json{{"traces", std::move(traces)}}};
}

ApiReply TracesApi::get(const pipeline::store::TraceStore* store, std::uint64_t invocation_id) {
    // Stored ids are signed; one beyond their range cannot be stored.
    if (store == nullptr || invocation_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return trace_not_found(invocation_id);
    // The range check above keeps this cast exact: 9223372036854775807 is the largest id that gets
    // here, and one more would turn negative.
    auto trace = store->get(static_cast<std::int64_t>(invocation_id));
    if (!trace) return trace_not_found(invocation_id);
    return ApiReply{200, json{{"invocation_id", trace->invocation_id},
                              {"source", trace->source},
                              {"ts", trace->ts},
                              {"entries", entries_json(trace->entries)},
                              {"found", true}}};
}


// Compares explicit ASCII ranges, so the result does not depend on the locale, and both bytes of a
// UTF-8 "é" are refused.
bool is_spec_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

ApiReply OpenApiApi::list(const ApiState& state) {
    nlohmann::json specs = nlohmann::json::array();
    // A missing engine is not an error here: the loop is skipped and the reply is 200 with no
    // names.
    if (auto engine = require_executor(state)) {
        for (auto& name : (*engine)->openapi_registry()->names()) specs.push_back(std::move(name));
    }
    return ApiReply{200, nlohmann::json{{"specs", std::move(specs)}}};
}

ApiReply OpenApiApi::upsert(const ApiState& state, std::string_view name, nlohmann::json spec) {
    // Checked before the engine, so a bad name gets 400 even when no engine runs.
    if (!is_spec_name(name)) return api_error(400, "spec name may contain only letters, digits, '_', '-', '.'");
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    auto registered = (*engine)->openapi_registry()->register_spec(std::string(name), std::move(spec));
    if (!registered) return api_error(400, registered.error().message);
    return ApiReply{200, nlohmann::json{{"name", name}, {"ok", true}}};
}

void mount_traces_routes(RouteMount& mount) {
    mount.on("GET", "/api/pipeline/traces", [](RouteCall& call) {
        auto values = read_query(call.query, {"limit"});
        if (!values) return std::move(values.error());
        // The limit is parsed before the engine is looked up, so a malformed one is reported in
        // either case.
        auto limit = query_u64(*values, "limit");
        if (!limit) return std::move(limit.error());
        auto engine = require_executor(call.state);
        if (!engine) return to_response(engine.error());
        // An engine may have no trace store; the null pointer then gives an empty list with status
        // 200.
        return to_response(TracesApi::list((*engine)->trace_store().get(), *limit));
    });
    mount.on("GET", "/api/pipeline/trace/{invocation_id}", [](RouteCall& call) {
        // Ids are read as unsigned, so one too large for the store still parses and ends in the
        // 404 of TracesApi::get.
        auto id = path_u64(path_value(call, "invocation_id"));
        if (!id) return std::move(id.error());
        auto engine = require_executor(call.state);
        if (!engine) return to_response(engine.error());
        return to_response(TracesApi::get((*engine)->trace_store().get(), *id));
    });

    // Copying the names takes the registry's read lock only briefly.
    mount.on("GET", "/api/openapi", [](RouteCall& call) { return to_response(OpenApiApi::list(call.state)); });
    // Indexing a large document and resolving its references is CPU work.
    mount.on("PUT", "/api/openapi/{name}", [](RouteCall& call) {
        auto body = read_json_body<OpenApiBody>(call.request);
        if (!body) return std::move(body.error());
        // Turns an exception thrown while the document is registered into a 500 with its message,
        // so that it does not leave the handler.
        try {
            return to_response(OpenApiApi::upsert(call.state, path_value(call, "name"), std::move(body->spec)));
        } catch (const std::exception& failed) {
            return to_response(api_error(500, failed.what()));
        }
    });
}

}  // namespace kelm::api::routes
