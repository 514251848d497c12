/*
 * Turns the configured settings into the shared state that nodes read. NodeEnv::create checks the
 * concurrency, builds the HTTP environment, derives limits and bounds, and only then moves the
 * settings into the result. The HttpEnv and RunState are filled through mutable pointers and
 * published as pointers to const, so all changes to them belong before that step.
 */
#include "flow/node_env/node_env.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "net/host_allowlist.hpp"

namespace kelm::pipeline::node_env {
namespace {

// Clamps while the value is still unsigned: 0 becomes 1, and UINT64_MAX becomes kLongestTimeoutMs
// instead of overflowing the signed millisecond count.
std::chrono::milliseconds call_timeout(std::uint64_t configured_ms) {
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(configured_ms, 1, kLongestTimeoutMs));
}

Result<net::HttpClientRef> outbound_client(std::chrono::milliseconds timeout) {
    net::HttpClientOptions options;
    options.request_timeout = timeout;
    options.follow_redirects = false;
    if (auto client = net::HttpClient::build(std::move(options))) return client;
    net::HttpClientOptions fallback = net::client_builder();
    fallback.follow_redirects = false;
    if (auto client = net::HttpClient::build(std::move(fallback))) return client;
    return fail("Client::new()");
}

std::uint64_t unix_micros_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

}  // namespace

Result<NodeEnv> NodeEnv::create(ExecutorSettings settings) {
    const PipelineExecutorConfig& cfg = settings.executor;
    // Must precede the semaphore's construction below, which takes the count as given apart from
    // raising 0 to 1.
    if (cfg.http_concurrency > AsyncSemaphore::kMaxPermits)
        return fail(fmt::format("transform.executor.http_concurrency {} is above the largest usable value {}",
                                cfg.http_concurrency, AsyncSemaphore::kMaxPermits));

    auto http = std::make_shared<HttpEnv>();
    http->timeout = call_timeout(cfg.http_timeout_ms);
    auto client = outbound_client(http->timeout);
    if (!client) return fail(std::move(client.error()));
    http->client = std::move(*client);
    http->slots = AsyncSemaphore(std::max<std::uint64_t>(cfg.http_concurrency, 1));
    http->max_response_bytes = cfg.http_max_response_bytes;
    http->host_allowlist = net::host_allowlist(cfg.http_host_allowlist);
    for (const std::string& entry : cfg.http_env_allowlist) {
        // The prefix is matched exactly, with no trimming or case folding, so " secret:x" lands
        // among the environment names.
        if (entry.starts_with("secret:"))
            http->secret_allowlist.push_back(entry);
        else
            http->env_names.insert(entry);
    }

    auto state = std::make_shared<RunState>();
    state->http = std::move(http);
    state->limits = settings.limits();
    state->bounds = settings.node_bounds();
    state->created_at_us = unix_micros_now();

    NodeEnv env;
    env.state = std::move(state);
    // Comes last because `cfg` refers into `settings`, and the limits and bounds above are
    // computed from it.
    env.settings = std::move(settings);
    return env;
}

}  // namespace kelm::pipeline::node_env
