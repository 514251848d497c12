// The HTTP poll adapter: fetches each due endpoint, one after another, and
// turns each answer into one record carrying the response under
// metadata "raw". Redirects are not followed: a 3xx answer is a failed fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "scheduler/cron_expr.hpp"
#include "sources/http/http_settings.hpp"
#include "sources/reconnect_backoff.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::http {

inline constexpr std::size_t kMaxResponseBytes = 10'485'760;

// The adapter's client: 10 s per request, following no redirect.
// `accept_peer` as the client's options take it (none: every address).
Result<net::HttpClientRef> build_http_poll_client(
    std::function<bool(const sockaddr*, socklen_t)> accept_peer = nullptr);

using UtcClock = std::function<std::chrono::system_clock::time_point()>;

struct HttpSourceState {
    std::optional<scheduler::CronExpr> schedule;
    HttpSource source;
    std::optional<std::string> last_error;
    std::optional<std::string> last_read;
    std::optional<MonoTime> last_poll;
    std::uint64_t data_points = 0;
    std::optional<std::chrono::sys_seconds> next_fire;
    std::uint32_t failures = 0;
    bool has_succeeded = false;
    bool connected = false;

    // A schedule that does not parse leaves the source on its interval.
    HttpSourceState(HttpSource s, std::chrono::system_clock::time_point now);
};

// (name, JSON string) of each header whose value is only tab and visible
// ASCII; names as given.
std::vector<std::pair<std::string, nlohmann::json>> response_header_pairs(
    const std::vector<std::pair<std::string, std::string>>& headers);

class HttpAdapter final : public SourceAdapter {
public:
    HttpAdapter(std::string name, std::vector<HttpSource> sources, net::HttpClientRef client,
                const MonotonicClock& clock = steady_monotonic_clock(), UtcClock utc = {});

    std::string name() const override { return name_; }
    Result<void> start() override;
    Result<void> stop() override;
    Result<Records> poll() override { return poll_sources(false); }
    Result<Records> read() override { return poll_sources(true); }
    AdapterDescriptor descriptor() const override;
    std::vector<DeviceDescriptor> device_descriptors() const override;
    std::optional<std::string> schedule() const override;

    Records poll_sources(bool force);
    const std::vector<HttpSourceState>& sources() const { return sources_; }

private:
    std::optional<core::CanonicalMachineData> fetch(HttpSourceState& s);

    std::string name_;
    std::vector<HttpSourceState> sources_;
    std::optional<std::string> last_read_;
    net::HttpClientRef client_;
    std::uint64_t data_points_ = 0;
    const MonotonicClock& clock_;
    UtcClock utc_;
};

}  // namespace kelm::sources::http
