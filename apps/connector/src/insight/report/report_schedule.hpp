// The monthly mailing: once the configured day and hour have come in the
// report's zone, the previous month's report is mailed once, remembered in
// insight.db so a restart neither repeats nor forgets it; a failed attempt
// is repeated no sooner than 15 minutes later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/blocking_pool.hpp"
#include "insight/report/report_settings.hpp"
#include "insight/store/insight_store.hpp"

namespace kelm::insight {

inline constexpr std::int64_t kReportRetryMs = 900'000;

// The month whose report is due at `now_ms` ("YYYY-MM"), or none: a month's
// report falls due on day `day`, hour `hour` local of the month after it.
// With `mark`, the last month mailed, it is the month after the mark once
// that one fell due (so a month that fell due while the service was down is
// mailed late, not skipped, and months go out in order), but never more than
// one month behind the latest due one; without one, the month before the
// local one.
std::optional<std::string> report_due_month(const date::time_zone& zone, std::uint32_t day, std::uint32_t hour,
                                            std::int64_t now_ms, const std::optional<std::string>& mark = std::nullopt);

using ReportSender = std::function<Result<std::string>(const telemetry::EmailAlertConfig&,
                                                       const std::vector<std::string>&, const ReportMail&)>;

struct ReportScheduleParts {
    std::shared_ptr<InsightStore> store;
    ReportSettings settings;
    boost::asio::any_io_executor blocking;
    // Where an attempt (the build and the SMTP exchange) runs, so that a
    // mail server slow to answer holds none of the threads SQLite work
    // shares; without it (none given, or ended at shutdown) on `blocking`.
    std::weak_ptr<core::BlockingPool> peers;
    // Defaults: a 60 s ticker whose first tick is at once, the system clock,
    // send_service_report_mail.
    std::function<boost::asio::awaitable<bool>()> next_tick;
    std::function<std::int64_t()> wall_ms;
    ReportSender send;
};

// Ends at once, silently, with an unknown zone or no SMTP settings.
boost::asio::awaitable<void> report_mail_schedule(ReportScheduleParts parts);

// Spawns the schedule on `runtime` when a store is installed and the
// installed settings switch it on; the active instance calls it, so a
// standby node never mails.
void start_report_schedule(boost::asio::any_io_executor runtime, boost::asio::any_io_executor blocking,
                           std::weak_ptr<core::BlockingPool> peers = {});

}  // namespace kelm::insight
