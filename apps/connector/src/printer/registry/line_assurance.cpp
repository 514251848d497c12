/*
 * Keeps the jobs that wait for a scan in one list under mu_. take_job_result adds a job, and it
 * leaves through a scan of its code, a scan of another code or the end of its window. Jobs are
 * taken out under the lock but the job log is written after it is released, so a slow write holds
 * up no other caller.
 */
#include "printer/registry/line_assurance.hpp"

#include <algorithm>

#include <spdlog/logger.h>

#include "core/module_logger.hpp"

namespace kelm::printer {

namespace {
std::shared_ptr<spdlog::logger> assurance_log() {
    static const auto log = core::module_logger("kelm_loom::assurance");
    return log;
}
}  // namespace

void InMemoryLineAssurance::take_job_result(JobResult result) {
    // Only a pending plan with a log row, a code and a monotonic deadline can be followed up. A
    // job whose log insert failed has no log_id and is dropped here.
    if (result.plan.state != "pending" || !result.log_id || !result.code || !result.plan.deadline_at) return;
    std::lock_guard lock(mu_);
    pending_.push_back(Pending{*result.log_id, result.printer_id, result.line,
                               result.verify ? result.verify->scanner : std::nullopt, *result.code,
                               *result.plan.deadline_at});
}

void InMemoryLineAssurance::mark_unverified(const Pending& p, std::string_view reason,
                                            std::optional<std::string> scanned) {
    if (!job_log_) return;
    if (auto r = job_log_->set_verify_state(p.job_id, "unverified", std::string(reason), std::move(scanned)); !r)
        assurance_log()->error("assurance: cannot mark job {} unverified: {}", p.job_id, r.error().chain());
}

std::size_t InMemoryLineAssurance::expire_overdue(Clock::time_point now) {
    std::vector<Pending> overdue;
    {
        std::lock_guard lock(mu_);
        // Stable, because on_scan relies on the order to find the oldest job. A deadline equal to
        // now still counts as open, here and in on_scan.
        auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                           [now](const Pending& p) { return !(p.deadline < now); });
        overdue.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
        pending_.erase(split, pending_.end());
    }
    for (const auto& p : overdue) mark_unverified(p, "missed", std::nullopt);
    return overdue.size();
}

ScanOutcome InMemoryLineAssurance::on_scan(const ScanInput& scan) {
    const auto now = Clock::now();
    std::unique_lock lock(mu_);
    auto in_scope = [&](const Pending& p) {
        if (p.deadline < now) return false;
        if (p.line && scan.line && *p.line != *scan.line) return false;
        // A named printer decides alone; the scanner counts only in a scan that names no printer.
        if (scan.printer_id) return p.printer_id == *scan.printer_id;
        if (scan.scanner) return p.scanner == scan.scanner;
        return true;
    };
    // The list is in the order jobs were added, so the first hit is the oldest.
    auto exact = std::ranges::find_if(pending_, [&](const Pending& p) { return in_scope(p) && p.code == scan.code; });
    if (exact != pending_.end()) {
        // Copied before the erase destroys the element, since p is still needed after the unlock.
        const Pending p = *exact;
        pending_.erase(exact);
        lock.unlock();
        if (job_log_) {
            if (auto r = job_log_->set_verify_state(p.job_id, "verified", std::nullopt, scan.code); !r)
                assurance_log()->error("assurance: cannot mark job {} verified: {}", p.job_id, r.error().chain());
        }
        return ScanVerified{p.job_id, p.printer_id};
    }
    // No job in scope waits for this code, so the oldest one is taken as wrongly labelled: with A
    // and B waiting, a scan of X ends A as a mismatch and leaves B pending.
    auto oldest = std::ranges::find_if(pending_, in_scope);
    if (oldest == pending_.end()) return ScanUnexpected{};
    const Pending p = *oldest;
    pending_.erase(oldest);
    lock.unlock();
    mark_unverified(p, "mismatch", scan.code);
    return ScanMismatch{p.job_id, p.printer_id, p.code};
}

std::size_t InMemoryLineAssurance::pending_count() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

}  // namespace kelm::printer
