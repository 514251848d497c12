// The environment every built node of a running flow shares, made once per
// start of the flow engine (and once per compile-only context): the limits
// it was built from and, for outbound calls, the HTTP client, the bound on
// calls in flight, the response-size limit, the host and environment
// allowlists and the token cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "pipeline/model/setting_refs.hpp"
#include "pipeline/node_env/async_semaphore.hpp"
#include "pipeline/node_env/token_cache.hpp"
#include "secrets/secret_providers.hpp"

namespace kelm::pipeline::node_env {

// The executor limits the environment is built from: `transform.executor`
// (its defaults when the section is absent) and the script limits of
// `transform`. The allowlists stay as configured.
struct EnvLimits {
    std::vector<std::string> http_host_allowlist;
    std::vector<std::string> http_env_allowlist;
    std::uint64_t workers = 4;
    std::uint64_t queue_capacity = 2048;
    std::uint64_t total_deadline_ms = 30000;
    std::uint64_t max_node_steps = 10000;
    std::uint64_t http_concurrency = 8;
    std::uint64_t http_timeout_ms = 3000;
    std::uint64_t http_max_response_bytes = 1048576;
    std::uint64_t sink_timeout_ms = 5000;
    std::uint64_t script_timeout_ms = 100;
    std::uint64_t script_memory_limit_mb = 8;
    std::uint64_t map_max_iterations = 1000;
    std::uint64_t max_complexity = 100000;
    bool operator==(const EnvLimits&) const = default;
};

// What outbound calls share. Immutable once built and read by every lane
// without locking; only the token cache and the free permits change.
struct HttpEnv {
    // None: the process-wide secret providers serve.
    secrets::ProvidersRef secrets;
    // Empty: the process-wide instance-variable store serves.
    model::VarsLookup vars;
    // Passed on as configured, 0 included.
    std::uint64_t max_response_bytes = 0;
    // Bounds each request by `timeout` and follows no redirect, so a 3xx
    // answer reaches the caller as it is.
    net::HttpClientRef client;
    // max(1, http_concurrency) permits.
    AsyncSemaphore slots{1};
    // Trimmed, leading "*." repeats removed, lower case, empty ones dropped.
    std::vector<std::string> host_allowlist;
    // The entries of http_env_allowlist not beginning with "secret:", as written:
    // the environment variables `${NAME}` may read.
    std::set<std::string> env_names;
    // The entries beginning with "secret:", as written, in order.
    std::vector<std::string> secret_allowlist;
    TokenCache token_cache;
    // max(1, http_timeout_ms) milliseconds.
    std::chrono::milliseconds timeout{1};
};

// The engine's run-time state the nodes read.
struct RunState {
    std::shared_ptr<const HttpEnv> http;
    std::uint64_t total_deadline_ms = 0;
    std::uint64_t max_node_steps = 0;
    std::uint64_t sink_timeout_ms = 0;
    std::uint64_t script_timeout_ms = 0;
    std::uint64_t script_memory_limit_mb = 0;
    std::uint64_t map_max_iterations = 0;
    // min(max_node_steps, max_complexity).
    std::uint64_t step_budget = 0;
    // Microseconds since the Unix epoch; 0 when the clock is before it.
    std::uint64_t created_at_us = 0;
};

struct NodeEnv {
    EnvLimits limits;
    std::shared_ptr<const RunState> state;
    // max(16, queue_capacity / max(1, workers)).
    std::uint64_t lane_capacity = 16;

    // Fails only where start-up must stop: an http_concurrency above
    // AsyncSemaphore::kMaxPermits, or no HTTP client even with default
    // settings ("Client::new()").
    static Result<NodeEnv> create(EnvLimits limits);
};

}  // namespace kelm::pipeline::node_env
