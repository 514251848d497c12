#include "assurance/engine/restart_recovery.hpp"

#include "assurance/engine/engine_log.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "printer/joblog/job_log.hpp"

namespace kelm::assurance {

namespace {

// The longest verification window: no deadline set before the stop lies
// further ahead, whatever the wall clock says now.
constexpr std::chrono::milliseconds kLongestWindow{3'600'000};

// Zero when the deadline is absent, unreadable or not after `wall_now`; at
// most the longest window (a clock set back, a damaged row).
Clock::duration time_left(const std::optional<std::string>& deadline, const core::Instant& wall_now) {
    if (!deadline) return Clock::duration::zero();
    const auto at = core::parse_rfc3339_strict(*deadline);
    if (!at || *at <= wall_now) return Clock::duration::zero();
    // Seconds compared before they are scaled, so a far deadline cannot overflow.
    if (at->seconds - wall_now.seconds > kLongestWindow.count() / 1000) return kLongestWindow;
    const auto left = std::chrono::seconds(at->seconds - wall_now.seconds) +
                      std::chrono::nanoseconds(static_cast<std::int64_t>(at->nanos) -
                                               static_cast<std::int64_t>(wall_now.nanos));
    return std::chrono::duration_cast<Clock::duration>(std::min<std::chrono::nanoseconds>(left, kLongestWindow));
}

}  // namespace

std::size_t recover_pending(AssuranceEngine& engine, Clock::time_point start, const core::Instant& wall_now) {
    const auto& job_log = engine.job_log();
    if (!job_log) return 0;
    printer::JobLogQuery filter;
    filter.verify_state = "pending";
    auto jobs = job_log->query(filter, true, kMaxRecoveredJobs);
    if (!jobs) {
        engine_log()->error("assurance: cannot reload pending verifications: {}", jobs.error().chain());
        return 0;
    }
    std::size_t rearmed = 0;
    for (auto& job : *jobs) {
        const auto left = time_left(job.verify_deadline, wall_now);
        // Trimmed, as the intake trims the code it waits for: the log holds
        // it as given, and a scan is trimmed too.
        const std::string code = job.code ? std::string(core::trim_unicode(*job.code)) : std::string();
        if (!code.empty() && left > Clock::duration::zero()) {
            PendingVerification pending;
            pending.printer_id = job.printer_id;
            pending.code = code;
            pending.context.order = job.order_ref;
            pending.context.batch = job.batch;
            pending.context.lot = job.lot;
            pending.context.product = job.product;
            pending.line = job.line;
            pending.deadline = start + left;
            pending.job_id = job.id;
            engine.expect_scan(std::move(pending), start);
            ++rearmed;
            continue;
        }
        (void)job_log->set_verify_state(job.id, "unverified", std::string("lost"), std::nullopt, std::nullopt);
        engine_log()->warn("assurance: job {} was still pending when the connector stopped; marked unverified (lost)",
                           job.id);
    }
    if (rearmed > 0) {
        static const auto log = core::module_logger("kelm_loom::assurance");
        log->info("assurance: {} verification(s) pending at the last stop were re-armed", rearmed);
    }
    return rearmed;
}

}  // namespace kelm::assurance
