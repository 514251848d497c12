// The health reporter: on a fixed interval, posts the health report to the
// configured endpoint, counts what was sent and what failed, and measures
// the clock offset to the endpoint from its reply's Date header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/blocking_pool.hpp"
#include "insight/health_report_body.hpp"
#include "net/http_client.hpp"
#include "sinks/push/push_settings.hpp"

namespace kelm::insight {

// The most of the endpoint's answer that is read: only its status and Date
// header count, so a longer body is dropped.
inline constexpr std::size_t kHealthAnswerMaxBytes = 64 * 1024;

// The connector's name, running flag, adapters and push queue, read with
// the connector's lock held only while they are copied.
using HealthSnapshot = std::function<HealthReportInputs()>;

class HealthReporter {
public:
    HealthReporter(sinks::push::HealthReportConfig config, HealthSnapshot snapshot, net::HttpClientRef client);

    // max(`interval_secs`, 1) in milliseconds, held to the 64-bit range.
    std::uint64_t interval_ms() const;
    // One report, start to outcome. Blocking.
    void report_once() const;

private:
    sinks::push::HealthReportConfig config_;
    HealthSnapshot snapshot_;
    net::HttpClientRef client_;
};

// The endpoint as the log shows it: an endpoint often carries its
// credentials (user information, a token in the path or the query), and
// the configuration resolves secret references into it before it gets here.
std::string shown_endpoint(std::string_view endpoint);

// What the reporter's schedule waits on; tests pass a clock of their own.
class ReporterClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~ReporterClock() = default;
    virtual time_point now() = 0;
    virtual boost::asio::awaitable<void> sleep_until(time_point due) = 0;
};

// The first report at once, then one per interval; ticks missed while a
// report was in flight follow at once, one after the other, until the
// schedule has caught up. Reports run on `peers`, the pool for calls that
// wait on a peer, so that an endpoint slow to answer holds none of the
// threads SQLite work shares; without it (none given, or ended at
// shutdown) on `blocking`.
boost::asio::awaitable<void> run_health_reporter(const HealthReporter& reporter, ReporterClock& clock,
                                                 boost::asio::any_io_executor blocking,
                                                 std::weak_ptr<core::BlockingPool> peers = {});

// Builds the reporter's client (10 s per request) and runs it on the
// steady clock until the runtime stops; a client that cannot be built ends
// it with an error line.
boost::asio::awaitable<void> run_health_reporter(sinks::push::HealthReportConfig config, HealthSnapshot snapshot,
                                                 boost::asio::any_io_executor blocking,
                                                 std::weak_ptr<core::BlockingPool> peers = {});

}  // namespace kelm::insight
