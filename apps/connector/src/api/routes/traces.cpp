#include "api/routes/traces.hpp"

#include <limits>
#include <string>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/json_text_reader.hpp"
#include "pipeline/executor/executor.hpp"
#include "pipeline/store/trace_store.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultTraceLimit = 50;

ApiReply trace_not_found(std::uint64_t invocation_id) {
    return ApiReply{404, json{{"invocation_id", invocation_id},
                              {"found", false},
                              {"error", "trace not found (only sampled invocations are stored)"}}};
}

// The stored entries' own JSON form (times in UTC with "Z").
json entries_json(const std::vector<pipeline::store::TraceEntry>& entries) {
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
    auto trace = store->get(static_cast<std::int64_t>(invocation_id));
    if (!trace) return trace_not_found(invocation_id);
    return ApiReply{200, json{{"invocation_id", trace->invocation_id},
                              {"source", trace->source},
                              {"ts", trace->ts},
                              {"entries", entries_json(trace->entries)},
                              {"found", true}}};
}

void mount_traces_routes(RouteMount& mount) {
    mount.blocking("GET", "/api/pipeline/traces", [](RouteCall& call) {
        auto values = read_query(call.query, {"limit"});
        if (!values) return std::move(values.error());
        auto limit = query_u64(*values, "limit");
        if (!limit) return std::move(limit.error());
        auto engine = require_executor(call.state);
        if (!engine) return to_response(engine.error());
        return to_response(TracesApi::list((*engine)->trace_store().get(), *limit));
    });
    mount.blocking("GET", "/api/pipeline/trace/{invocation_id}", [](RouteCall& call) {
        auto id = path_u64(path_value(call, "invocation_id"));
        if (!id) return std::move(id.error());
        auto engine = require_executor(call.state);
        if (!engine) return to_response(engine.error());
        return to_response(TracesApi::get((*engine)->trace_store().get(), *id));
    });
}

}  // namespace kelm::api::routes
