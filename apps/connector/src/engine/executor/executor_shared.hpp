// What the executor handle shares with its lanes: the installed routes, the
// bounds every invocation runs under, the statistics, the trace and
// dead-letter stores, and the invocation run itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "engine/executor/executor_stats.hpp"
#include "engine/executor/invocation_runner.hpp"
#include "engine/executor/route_table.hpp"
#include "flow/node_env/executor_settings.hpp"
#include "flow/store/dead_letter_store.hpp"
#include "flow/store/trace_store.hpp"

namespace kelm::pipeline::executor {

// The engine reads the settings node construction shares.
using node_env::ExecutorSettings;
using node_env::NodeBounds;

inline constexpr const char* kExecutorLogTarget = "kelm_loom::pipeline::executor";

struct ExecutorShared {
    ExecutorShared(ExecutorSettings settings_in, InvocationRunner runner_in,
                   std::shared_ptr<store::TraceStore> traces_in, bool lanes_on_own_threads_in = false)
        : lanes_on_own_threads(lanes_on_own_threads_in),
          settings(std::move(settings_in)),
          limits(settings.limits()),
          runner(std::move(runner_in)),
          traces(std::move(traces_in)),
          routes(std::make_shared<const RouteTable>()) {
        if (traces) dead_letters.emplace(traces);
    }

    // Every lane runs on one thread for its whole life, so that a lane may
    // run a script in its thread's engine and one machine's records still
    // meet the same script globals.
    const bool lanes_on_own_threads;
    const ExecutorSettings settings;
    const records::ExecutorLimits limits;
    const InvocationRunner runner;
    const std::shared_ptr<store::TraceStore> traces;
    std::optional<store::DeadLetterStore> dead_letters;
    ExecutorStats stats;

    // The installed table, whole; readers hold the lock only to copy it out.
    std::shared_ptr<const RouteTable> route_table() const {
        std::shared_lock lock(routes_mu);
        return routes;
    }
    // Returns the table it replaced, to be let go outside the lock.
    std::shared_ptr<const RouteTable> replace_routes(std::shared_ptr<const RouteTable> table) {
        std::unique_lock lock(routes_mu);
        routes.swap(table);
        return table;
    }

private:
    mutable std::shared_mutex routes_mu;
    std::shared_ptr<const RouteTable> routes;
};

}  // namespace kelm::pipeline::executor
