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

#include "core/blocking_pool.hpp"
#include "core/error.hpp"
#include "core/instant.hpp"
#include "net/http_client.hpp"
#include "flow/model/setting_refs.hpp"
#include "flow/node_env/async_semaphore.hpp"
#include "flow/node_env/executor_settings.hpp"
#include "flow/node_env/token_cache.hpp"
#include "secrets/secret_providers.hpp"

namespace kelm::pipeline::node_env {

// Longer call time-outs count as a century.
inline constexpr std::uint64_t kLongestTimeoutMs = core::kCenturyMs;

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
    // Where the nodes' blocking calls run (http and soap exchanges, token
    // requests, sql statements, mails), never on a lane or the SQLite pool.
    // Threads start with the first call: a flow only compiled starts none.
    std::shared_ptr<core::BlockingPool> calls = std::make_shared<core::BlockingPool>(kMaxCallThreads);

    // Http calls are bounded by their permits, sql statements by their
    // connections; past this many threads, calls queue within their own
    // deadlines.
    static constexpr std::size_t kMaxCallThreads = 512;
};

// The engine's run-time state the nodes read.
struct RunState {
    std::shared_ptr<const HttpEnv> http;
    records::ExecutorLimits limits;
    // What node construction is bounded by; `max_complexity` is the step
    // budget, never above `max_node_steps`.
    NodeBounds bounds;
    // Microseconds since the Unix epoch; 0 when the clock is before it.
    std::uint64_t created_at_us = 0;
};

struct NodeEnv {
    // As configured, the allowlists included.
    ExecutorSettings settings;
    std::shared_ptr<const RunState> state;

    // Fails only where start-up must stop: an http_concurrency above
    // AsyncSemaphore::kMaxPermits, or no HTTP client even with default
    // settings ("Client::new()").
    static Result<NodeEnv> create(ExecutorSettings settings);
};

}  // namespace kelm::pipeline::node_env
