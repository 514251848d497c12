/*
 * Checks one flow document and compiles its routes, gathering what goes wrong in two lists instead
 * of throwing it. The order is fixed: flow checks, findings that depend on this service, then one
 * route after another. Lookup queries and builds run on services.blocking, and the coroutine waits
 * for each, so its locals are never used from two threads at once. Counters link the result to the
 * live flow: they are found by node id and then shared by the node slot, the node's handle and the
 * result's map.
 */
#include "engine/deploy/flow_runtime.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/deploy/mock_mode.hpp"
#include "engine/executor/pipeline_failure.hpp"
#include "engine/executor/release_manager.hpp"
#include "flow/records/engine_handle.hpp"
#include "flow/model/var_refs.hpp"
#include "flow/records/on_pool.hpp"
#include "flow/vars/vars_store.hpp"

namespace kelm::pipeline::deploy {

namespace asio = boost::asio;

namespace {

// Only a JSON true disables a node; a missing value, "true" or 1 leaves it enabled. The type test
// must come first, because get<bool>() throws on a value that is not a boolean.
bool is_disabled(const model::FlowNode& node) {
    auto it = node.extra.find("disabled");
    return it != node.extra.end() && it->second.is_boolean() && it->second.get<bool>();
}

// The release manager's variables when the engine has one, else the
// process-wide ones; an empty lookup when there are none.
model::VarsLookup instance_vars(const ReleaseManager* release) {
    // A release manager whose own store is null does not fall back to the process-wide one; the
    // lookup is then empty.
    std::shared_ptr<release::vars::VarsStore> store = release ? release->vars() : release::vars::current_vars();
    if (!store) return {};
    // Captures the shared pointer by value, so the store lives as long as the lookup.
    return [store](std::string_view name) { return store->get(name); };
}

// Passes on the counter objects themselves, not copies, so counts go on across a deploy. With a
// and b live and b and c in the new flow, b keeps its object, c gets a fresh one and a is dropped.
std::shared_ptr<const NodeCounterMap> carried_counters(const PipelineExecutor& engine,
                                                       const std::vector<std::string>& node_ids) {
    const auto live = engine.flow_state().live();
    auto next = std::make_shared<NodeCounterMap>();
    for (const auto& id : node_ids) {
        std::shared_ptr<executor::NodeCounters> counters;
        // Null when the live flow has no counters; every node then starts with fresh ones.
        if (live->node_counters) {
            if (auto it = live->node_counters->find(id); it != live->node_counters->end()) counters = it->second;
        }
        if (!counters) counters = std::make_shared<executor::NodeCounters>();
        next->insert_or_assign(id, std::move(counters));
    }
    return next;
}

// What a built node reaches of the engine for the failures and duplicates it
// settles itself: its own counters, and the failure alert under its route.
class NodeEngineHandle final : public records::EngineHandle {
public:
    NodeEngineHandle(std::shared_ptr<executor::NodeCounters> counters, std::string pipeline)
        : counters_(std::move(counters)), pipeline_(std::move(pipeline)) {}

    // The counters may be null when the node has no entry in the map. Counting is then skipped,
    // but report_failure still raises the alert.
    void record_node_error(std::string_view text) override {
        if (counters_) counters_->note_failure(text);
    }
    void report_failure(std::string_view action, std::string_view node_id, std::string_view kind,
                        std::string_view source, std::string_view machine_id, std::string_view message) override {
        executor::report_pipeline_failure({.stage = action,
                                           .flow = pipeline_,
                                           .node_id = node_id,
                                           .node_kind = kind,
                                           .source = source,
                                           .machine_id = machine_id,
                                           .message = message});
    }
    void count_duplicate() override {
        // Relaxed is enough for a plain tally: no other data is published through it.
        if (counters_) counters_->dup.fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::shared_ptr<executor::NodeCounters> counters_;
    std::string pipeline_;
};

// One failed node rules out the whole route: a route reaching sb and q is not built when q failed,
// even if sb passed.
bool reaches_failed_node(const check::RouteInput& route, const check::IdSet& failed) {
    for (const auto& id : route.reached)
        if (failed.contains(id)) return true;
    return false;
}

}  // namespace

compile::CompileLimits compile_limits(const executor::ExecutorSettings& settings) {
    return compile::CompileLimits{.js_timeout_ms = settings.node_timeout_ms,
                                  .js_heap_mb = settings.memory_limit_mb,
                                  .map_max_iterations = settings.executor.map_max_iterations,
                                  .max_node_steps = settings.executor.max_node_steps};
}

asio::awaitable<RouteCompiled> compile_route_on_pool(const asio::any_io_executor& pool, const check::RouteInput& route,
                                                     const compile::CompileLimits& limits,
                                                     const compile::NodeBuilders& builders) {
    compile::PipelineBuilt built;
    // A named job: GCC 12 mishandles temporaries with destructors inside a
    // co_await expression.
    auto job = [spec = route.pipeline, &limits, &builders]() mutable {
        // The build consumes its spec, so the job works on its own copy and the caller's route
        // stays intact. Limits and builders are held by reference, which is sound because the
        // coroutine waits for the job.
        return compile::build_pipeline(std::move(spec), limits, builders);
    };
    // A throw is turned into a value here; if it escaped, it would end the whole load and lose the
    // routes already compiled.
    try {
        built = co_await records::on_pool(pool, std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(CompileFailure{fmt::format("compile task failed: {}", e.what()), std::nullopt});
    } catch (...) {
        co_return std::unexpected(CompileFailure{"compile task failed: unknown error", std::nullopt});
    }
    if (!built) co_return std::unexpected(CompileFailure{built.error().fmt(), built.error().node_id()});
    co_return std::move(*built);
}

// GCC 12 at the sanitizers' -O1 pairs Asio's recycling frame allocator with
// its sized delete on this frame's cleanup path and warns of a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<FlowRuntime> FlowRuntime::load(const PipelineExecutor& engine, const FlowServices& services,
                                               const model::FlowDoc& doc) {
    FlowRuntime rt;
    const auto release = engine.flow_state().release_manager();

    // Checks.
    check::FlowCheckResult checked = check::check_flow(doc, services.check_env());
    // Only this member and the two finding lists are moved out here. The others, such as
    // route_inputs and failed_nodes, are still read below and must stay in place.
    rt.with_packages = std::move(checked.with_packages);
    model::FindingList<model::FlowIssue> issues(std::move(checked.issues));
    model::FindingList<model::FlowWarning> warnings(std::move(checked.warnings));

    // What this service offers the flow. The lookup tables answer from
    // SQLite, which never runs on the engine's threads. A named job: GCC 12
    // mishandles temporaries with destructors inside a co_await expression.
    auto environment_job = [&] {
        return check::flow_environment_warnings(services.outputs, doc, services.printers.get(),
                                                services.lookups.get());
    };
    std::vector<model::FlowWarning> offered = co_await records::on_pool(services.blocking, environment_job);
    for (auto& w : offered) warnings.add(std::move(w));
    // An issue, not a warning, so a deploy is refused over it.
    for (auto& issue : model::check_flow_var_refs(doc, instance_vars(release.get()))) issues.add(std::move(issue));

    const std::optional<std::string> protected_env =
        release ? release->protected_environment() : std::optional<std::string>{};
    auto mocks = check_mock_mode(doc, services.mocks.get(), protected_env);
    for (auto& issue : mocks.issues) issues.add(std::move(issue));
    for (auto& w : mocks.warnings) warnings.add(std::move(w));

    // The getter itself may be unset, so it is tested before it is called.
    if (!services.postgres_pool || !services.postgres_pool()) {
        for (const auto& node : doc.nodes) {
            if (node.type != "sql" || is_disabled(node)) continue;
            warnings.add(model::FlowWarning::on_node(node.id,
                                                     "Postgres is not configured (enable the "
                                                     "`postgres:` section): this node fails until it is"));
        }
    }

    // Must come before the compile loop, which takes each slot's counters from this map.
    rt.node_counters = carried_counters(engine, checked.nodes_without_issues);

    // Compilation, one route at a time.
    const auto limits = compile_limits(engine.settings());
    for (const auto& route : checked.route_inputs) {
        // Adds no finding, since the failed node has already been reported by the checks.
        if (reaches_failed_node(route, checked.failed_nodes)) continue;
        auto compiled = co_await compile_route_on_pool(services.blocking, route, limits, services.builders);
        if (!compiled) {
            // An error that names no node is put on the route's source, so the issue still points
            // at one. The remaining routes go on compiling.
            issues.add(model::FlowIssue{std::move(compiled.error().message),
                                        compiled.error().node_id.value_or(route.source_id), std::nullopt});
            continue;
        }
        // Whatever changes the pipeline has to happen before it is stored below, where it becomes
        // const.
        auto& pipeline = **compiled;
        for (const auto& w : pipeline.warnings) {
            // Warnings about nodes this route reaches only for compensation are dropped; those
            // without a node are kept.
            if (w.node_id && route.compensation_only.contains(*w.node_id)) continue;
            warnings.add(model::FlowWarning{w.message, w.node_id, std::nullopt});
        }
        compile::carry_node_state(pipeline, route.run_flags);
        for (auto& [id, slot] : pipeline.nodes) {
            if (auto it = rt.node_counters->find(id); it != rt.node_counters->end()) slot.stats = it->second;
            // Must follow the line above: the handle copies the slot's counter pointer, and
            // attaching first would make the node count into an object the slot no longer shows.
            if (slot.node) slot.node->attach(std::make_shared<NodeEngineHandle>(slot.stats, pipeline.name()));
        }
        rt.pipelines.insert_or_assign(route.match_key,
                                      std::shared_ptr<const executor::CompiledPipeline>(std::move(*compiled)));
        // Moves the webhook out and erases the emptied entry. Sources whose route was skipped or
        // failed stay behind in `checked` and so are not offered.
        if (auto hook = checked.webhook_sources.find(route.source_id); hook != checked.webhook_sources.end()) {
            rt.webhooks.push_back(std::move(hook->second));
            checked.webhook_sources.erase(hook);
        }
        rt.route_summary.emplace_back(route.match_key, route.source_id);
    }
    // Taken last, because a finding added after this point would not reach the result.
    rt.issues = std::move(issues.list());
    rt.warnings = std::move(warnings.list());
    co_return rt;
}
#pragma GCC diagnostic pop

asio::awaitable<FlowFindings> prepare_flow(const PipelineExecutor& engine, const FlowServices& services,
                                           const model::FlowDoc& doc) {
    // Runs the full load, compilation included, so compile errors show up as well. The pipelines
    // are destroyed with `rt` when the coroutine ends.
    auto rt = co_await FlowRuntime::load(engine, services, doc);
    co_return FlowFindings{std::move(rt.issues), std::move(rt.warnings)};
}

}  // namespace kelm::pipeline::deploy
