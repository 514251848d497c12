#include "insight/health_reporter.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/health_counters.hpp"
#include "core/json_writer.hpp"
#include "core/module_logger.hpp"
#include "core/steady_after.hpp"
#include "core/text.hpp"
#include "insight/rfc2822_date.hpp"
#include "privacy/masking.hpp"
#include "privacy/url_redaction.hpp"

namespace kelm::insight {
namespace {

// Visible ASCII and tab only, as a header value must be to be read.
bool visible_ascii(std::string_view value) {
    for (const char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

void measure_clock_offset(const net::HttpResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (!core::eq_ignore_ascii_case(name, "date")) continue;
        if (!visible_ascii(value)) return;
        const auto theirs = parse_rfc2822_date(value);
        if (!theirs) return;
        const auto ours = core::Instant::now();
        const double offset = static_cast<double>(theirs->seconds - ours.seconds) +
                              (static_cast<double>(theirs->nanos) - static_cast<double>(ours.nanos)) / 1e9;
        set_clock_offset_secs(offset);
        return;
    }
}

class SteadyClock final : public ReporterClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    boost::asio::awaitable<void> sleep_until(time_point due) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, due);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

std::string shown_endpoint(std::string_view endpoint) {
    // The URL rules mask what looks like a credential; the text pass then
    // catches a registered secret the URL rules let through (a short path
    // segment, a query value under an ordinary name).
    return privacy::redact_text(privacy::redact_url(endpoint, false));
}

HealthReporter::HealthReporter(sinks::push::HealthReportConfig config, HealthSnapshot snapshot,
                               net::HttpClientRef client)
    : config_(std::move(config)), snapshot_(std::move(snapshot)), client_(std::move(client)) {}

std::uint64_t HealthReporter::interval_ms() const {
    constexpr std::uint64_t longest = std::numeric_limits<std::uint64_t>::max() / 1000;
    return std::clamp<std::uint64_t>(config_.interval_secs, 1, longest) * 1000;
}

void HealthReporter::report_once() const {
    net::HttpRequest request;
    request.method = "POST";
    request.url = config_.endpoint;
    request.headers = {{"Content-Type", "application/json"}};
    if (config_.bearer_token && !config_.bearer_token->empty())
        request.headers.emplace_back("Authorization", "Bearer " + *config_.bearer_token);
    request.body = core::to_json_text(health_report_body(snapshot_()));
    request.max_body_bytes = kHealthAnswerMaxBytes;
    const net::HttpOutcome outcome = net::oversized_answer_as_empty(client_->send(request));
    auto& counters = core::health_counters();
    if (!outcome.response) {
        counters.add(core::HealthCounter::health_report_errors_total);
        core::module_logger("kelm_loom::health_report")->warn("health report failed: {}", outcome.detail);
        return;
    }
    const int status = outcome.response->status;
    if (status < 200 || status > 299) {
        counters.add(core::HealthCounter::health_report_errors_total);
        core::module_logger("kelm_loom::health_report")
            ->warn("health report rejected: HTTP {}", net::status_text(status));
        return;
    }
    counters.add(core::HealthCounter::health_reports_sent_total);
    measure_clock_offset(*outcome.response);
    core::module_logger("kelm_loom::health_report")->debug("health report delivered to {}", shown_endpoint(config_.endpoint));
}

boost::asio::awaitable<void> run_health_reporter(const HealthReporter& reporter, ReporterClock& clock,
                                                 boost::asio::any_io_executor blocking,
                                                 std::weak_ptr<core::BlockingPool> peers) {
    auto due = clock.now();
    for (;;) {
        co_await clock.sleep_until(due);
        // Held only while the report is out: the pool's end at shutdown
        // waits for it, and no later report starts on it.
        if (const auto pool = peers.lock()) {
            (void)co_await core::call_blocking_cancellable(*pool, [&reporter] {
                reporter.report_once();
                return true;
            });
        } else {
            co_await core::call_blocking(blocking, [&reporter] { reporter.report_once(); });
        }
        // Held to the clock's range: an interval of centuries is "never
        // again", not a time in the past that fires at once forever.
        due = core::steady_after(reporter.interval_ms(), due);
    }
}

boost::asio::awaitable<void> run_health_reporter(sinks::push::HealthReportConfig config, HealthSnapshot snapshot,
                                                 boost::asio::any_io_executor blocking,
                                                 std::weak_ptr<core::BlockingPool> peers) {
    net::ensure_tls_provider();
    // The alert client: 10 s a request, no redirect followed past the
    // endpoint's checks.
    auto client = net::alert_http_client();
    if (!client) {
        core::module_logger("kelm_loom::health_report")
            ->error("health reporter: HTTP client build failed: {}", client.error().chain());
        co_return;
    }
    const HealthReporter reporter(std::move(config), std::move(snapshot), std::move(*client));
    SteadyClock clock;
    co_await run_health_reporter(reporter, clock, std::move(blocking), std::move(peers));
}

}  // namespace kelm::insight
