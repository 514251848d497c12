/*
 * Takes one record through the pipeline of one source and collects what would have happened.
 * run_flow_test checks the document, picks the source's route and settles the record, then
 * compiles that route alone and awaits a single invocation with a TestRecorder in its StepContext.
 * The stages before the run can end it with a refusal, while a failing node comes back as a step.
 * The order matters: the frame is built after the webhook sample is added and before the route is
 * moved into the compile step.
 */
#include "engine/flow_test/dry_run.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/blocking_call.hpp"
#include "core/instant.hpp"
#include "core/steady_after.hpp"
#include "engine/compile/build_pipeline.hpp"
#include "engine/executor/run_invocation.hpp"
#include "flow/records/dry_run_recorder.hpp"

namespace kelm::pipeline::flow_test {

namespace asio = boost::asio;
using Kind = FlowTestRefusal::Kind;

namespace {

// Gives the compiled nodes the bounds the engine's settings hold, so that a test is limited like a
// live run. The step limit comes from limits(), the same source the run's StepContext uses.
compile::CompileLimits compile_limits(const executor::ExecutorSettings& settings) {
    const auto bounds = settings.node_bounds();
    compile::CompileLimits limits;
    limits.js_timeout_ms = bounds.timeout_ms;
    limits.js_heap_mb = bounds.memory_limit_mb;
    limits.map_max_iterations = bounds.map_max_iterations;
    limits.max_node_steps = settings.limits().max_node_steps;
    return limits;
}

// Takes the route by value because its pipeline is consumed. The run flags are a member of their
// own and are still intact after that move; they are applied only to a pipeline that was built.
compile::PipelineBuilt compile_route(check::RouteInput route, const compile::CompileLimits& limits,
                                     const compile::NodeBuilders& builders) {
    auto built = compile::build_pipeline(std::move(route.pipeline), limits, builders);
    if (built) compile::carry_node_state(**built, route.run_flags);
    return built;
}

// The first node with this id, or null. The pointer leads into `doc`, so it holds as long as the
// document lives unchanged.
const model::FlowNode* node_of(const model::FlowDoc& doc, std::string_view id) {
    const auto it = std::find_if(doc.nodes.begin(), doc.nodes.end(), [id](const auto& n) { return n.id == id; });
    return it == doc.nodes.end() ? nullptr : &*it;
}

}  // namespace

// GCC 12 at the sanitizers' -O1 sees this frame's cleanup path pair Asio's
// recycling frame allocator (aligned_alloc) with its sized delete, which
// hands the block back to that same allocator, and warns of a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Refusable<FlowTestResult>> run_flow_test(const FlowTestContext& context, const model::FlowDoc& doc,
                                                         std::string_view source_id,
                                                         std::optional<nlohmann::json> record) {
    auto checked = check::check_flow(doc, context.check_env);
    const auto route_at = std::find_if(checked.route_inputs.begin(), checked.route_inputs.end(),
                                       [source_id](const auto& r) { return r.source_id == source_id; });
    const auto* source = node_of(doc, source_id);
    // A disabled source is still a node of the document but has no route, so the route decides.
    // The node is tested as well because it is dereferenced below when a record has to be chosen.
    if (route_at == checked.route_inputs.end() || source == nullptr)
        co_return refuse(Kind::not_a_source, fmt::format("'{}' is not an enabled source node of the flow", source_id));
    auto route = std::move(*route_at);

    // Only what the tested pipeline runs, or the flow as a whole, stops it.
    std::vector<model::FlowIssue> blocking;
    // An issue without a node id concerns the whole flow and blocks. With s1 to k1 and s2 to k2,
    // an issue on k2 stops a test of s2 but not one of s1.
    for (auto& issue : checked.issues)
        if (!issue.node_id || route.reached.contains(*issue.node_id)) blocking.push_back(std::move(issue));
    if (!blocking.empty()) co_return refuse(Kind::flow_issues, "", std::move(blocking));

    // The engine is optional: without one, the default limits apply and no newest record can be
    // found.
    const auto* settings = context.executor ? &context.executor->settings() : nullptr;
    if (record) {
        if (auto fit = check_given_record(*record); !fit) co_return std::unexpected(std::move(fit.error()));
    } else {
        auto chosen =
            record_for_source(*source, route.match_key, context.executor ? &context.executor->last_records() : nullptr,
                              context.poll_sample, std::chrono::system_clock::now());
        if (!chosen) co_return std::unexpected(std::move(chosen.error()));
        record = std::move(*chosen);
    }

    // Applies to chosen records as well as given ones. A `_hook` the record brings is kept, and
    // the object test comes before the insertion because a chosen record has not passed
    // check_given_record.
    if (const auto hook = checked.webhook_sources.find(source_id);
        hook != checked.webhook_sources.end() && record->is_object() && !record->contains("_hook")) {
        (*record)["_hook"] = hook->second.spec.sample_headers(hook->second.name, core::Instant::now());
    }
    // The frame gets a copy, since the record itself is returned as record_used. match_key is read
    // here because the route is moved away below.
    auto frame = test_frame(*record, route.match_key);

    const auto limits = settings ? compile_limits(*settings) : compile::CompileLimits{};
    compile::PipelineBuilt built;
    if (context.blocking) {
        // The lambda refers to locals of this coroutine. They stay valid because the coroutine is
        // suspended, and not finished, until the call has returned.
        built = co_await core::call_blocking(context.blocking,
                                             [&] { return compile_route(std::move(route), limits, context.builders); });
    } else {
        built = compile_route(std::move(route), limits, context.builders);
    }
    if (!built) co_return refuse(Kind::graph_error, built.error().fmt());
    std::shared_ptr<const executor::CompiledPipeline> pipeline = std::move(*built);

    records::TestRecorder recorder;
    records::StepContext step;
    step.limits = settings ? settings->limits() : records::ExecutorLimits{};
    // The deadline is counted from here, so the time spent on checking and compiling does not use
    // it up.
    step.deadline = core::steady_after(step.limits.total_deadline_ms);
    step.recorder = &recorder;
    // The recorder is a local that `step` points to, so the run has to be finished before the
    // results are read from it.
    co_await executor::run_frame(std::move(frame), std::move(pipeline), step);

    co_return FlowTestResult{std::move(*record), recorder.steps().steps(), records::sink_effects_view(recorder)};
}
#pragma GCC diagnostic pop

}  // namespace kelm::pipeline::flow_test
