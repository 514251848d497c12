/*
 * Pairs scans with print jobs in memory and writes each verdict to the job log. A job enters
 * through expect_scan and leaves pending_ when on_scan verifies or mismatches it, or when
 * expire_overdue finds its window closed; a scan that comes first waits in early_ for its job. The
 * lists change only under mu_, and the lock is let go before the job log is touched, so each path
 * moves or copies out what it needs first. A job's id goes into settled_ in the same locked step
 * that decides it, so a late registration cannot bring it back.
 */
#include "assurance/engine/assurance_engine.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "assurance/engine/engine_log.hpp"
#include "core/char_cut.hpp"
#include "core/steady_after.hpp"
#include "core/text.hpp"

namespace kelm::assurance {

namespace {

// Compares the place only, not the code. Scanners rule a job out only when both sides name one and
// they differ. A printer id outranks the line: a scan with printer "p1" and line "L2" fits a p1
// job on any line. A scan that names neither fits every job the scanner allows, while one with a
// line never fits a job without one.
bool scan_fits(const ScanBody& scan, const PendingVerification& p) {
    if (p.scanner && scan.scanner && *p.scanner != *scan.scanner) return false;
    if (scan.printer_id) return p.printer_id == *scan.printer_id;
    if (scan.line) return p.line && *p.line == *scan.line;
    return true;
}

bool scan_matches(const ScanBody& scan, const PendingVerification& p) {
    return scan_fits(scan, p) && scan.code == p.code;
}

}  // namespace

AssuranceEngine::AssuranceEngine(AssuranceConfig settings, printer::JobLogRef job_log, AlertHandle alerts)
    : settings_(std::move(settings)), job_log_(std::move(job_log)), alerts_(std::move(alerts)) {
    // A caller may pass an empty handle; calling an empty std::function would throw, so the
    // default takes its place.
    if (!alerts_) alerts_ = &core::emit_alert;
}

// Expects mu_ to be held, as do the two helpers below. The limit is exclusive: with a grace of
// 2000 ms, a scan aged exactly 2000 ms stays and one aged 2001 ms goes. A scan stamped later than
// `now` counts as age zero, which can happen because callers read the clock before they get the
// lock.
void AssuranceEngine::prune_early_scans(Clock::time_point now) {
    // Held to the clock's span: a grace of centuries keeps early scans for good.
    const Clock::duration grace = core::steady_span(settings_.scan_grace_ms);
    std::erase_if(early_, [&](const EarlyScan& e) {
        const auto age = e.at > now ? Clock::duration::zero() : now - e.at;
        return age > grace;
    });
}

void AssuranceEngine::prune_recent_verifications(Clock::time_point now) {
    const Clock::duration grace = core::steady_span(settings_.scan_grace_ms);
    std::erase_if(recent_, [&](const RecentVerification& r) {
        const auto age = r.at > now ? Clock::duration::zero() : now - r.at;
        return age > grace;
    });
}

// Bounds the memory of settled ids: the 4097th pushes out the oldest.
constexpr std::size_t kSettledJobsKept = 4096;

void AssuranceEngine::note_settled(std::int64_t job_id) {
    if (settled_.size() >= kSettledJobsKept) settled_.pop_front();
    settled_.push_back(job_id);
}

void AssuranceEngine::expect_scan(PendingVerification pending, Clock::time_point now) {
    std::unique_lock lock(mu_);
    // Registered once: restart recovery reads the job log while the printers
    // already print, and may meet a job the intake registered, or settled, a
    // moment ago.
    if (std::ranges::any_of(pending_, [&](const PendingVerification& p) { return p.job_id == pending.job_id; }) ||
        std::ranges::find(settled_, pending.job_id) != settled_.end())
        return;
    // Has to come before the search, or a scan older than the grace period could still verify the
    // job.
    prune_early_scans(now);
    // Takes the oldest early scan with the same code and a fitting place. One with another code is
    // left alone and causes no mismatch here.
    const auto early = std::ranges::find_if(early_, [&](const EarlyScan& e) { return scan_matches(e.scan, pending); });
    if (early == early_.end()) {
        pending_.push_back(std::move(pending));
        return;
    }
    // Moved out before the erase, which ends the element's life. The scan was already journaled as
    // "unexpected" when it came in; mark_verified journals it again as "verified" with the job's
    // id, and the unexpected count is not taken back.
    const ScanBody scan = std::move(early->scan);
    early_.erase(early);
    note_settled(pending.job_id);
    prune_recent_verifications(now);
    if (recent_.size() >= kMaxEarlyScans) recent_.pop_front();
    // Copied, not moved, since the call below still reads the job's fields.
    recent_.push_back(RecentVerification{pending, now});
    lock.unlock();
    mark_verified(pending.job_id, pending.printer_id, pending.line, scan);
}

// Printer and line are measured in characters: the cut text keeps its size only if nothing was cut
// off, so 64 two-byte letters pass although they take 128 bytes. The scanner name is measured in
// bytes.
std::optional<std::string> overlong_scan_name(const ScanBody& scan) {
    for (const auto& [name, value] : {std::pair{"printer", &scan.printer_id}, std::pair{"line", &scan.line}})
        if (*value && core::truncate_chars(**value, kMaxUnexpectedKeyChars).size() != (*value)->size())
            return fmt::format("`{}` is longer than {} characters", name, kMaxUnexpectedKeyChars);
    if (scan.scanner && scan.scanner->size() > kMaxScanCodeBytes)
        return fmt::format("`scanner` is longer than {} bytes", kMaxScanCodeBytes);
    return std::nullopt;
}

// Tries four outcomes in a fixed order: a waiting job with this code, a job verified a moment ago,
// a waiting job at this place with another code, and last an early scan. The order matters: with
// job A just verified and B waiting, a second read of A must meet recent_ before the mismatch
// search, or B would be settled as wrongly labelled.
ScanOutcome AssuranceEngine::on_scan(const ScanBody& input, Clock::time_point now) {
    ScanBody scan = input;
    scan.code = std::string(core::trim_unicode(input.code));
    // Turned away before the lock: such a scan is neither journaled, counted nor kept as early. A
    // code of 8192 bytes still passes, measured after trimming.
    if (scan.code.empty() || scan.code.size() > kMaxScanCodeBytes || overlong_scan_name(scan)) return ScanUnexpected{};

    std::unique_lock lock(mu_);
    // A job is still open at the exact moment of its deadline. expire_overdue uses the same test,
    // so for a given `now` a job is either scannable or overdue, never both, and an overdue job
    // not yet swept is passed over here.
    const auto open = [now](const PendingVerification& p) { return !(p.deadline < now); };
    // The list is in registration order, so the first hit is the oldest.
    auto exact = std::ranges::find_if(pending_,
                                      [&](const PendingVerification& p) { return open(p) && scan_matches(scan, p); });
    if (exact != pending_.end()) {
        const PendingVerification p = std::move(*exact);
        pending_.erase(exact);
        note_settled(p.job_id);
        prune_recent_verifications(now);
        if (recent_.size() >= kMaxEarlyScans) recent_.pop_front();
        recent_.push_back(RecentVerification{p, now});
        lock.unlock();
        mark_verified(p.job_id, p.printer_id, p.line, scan);
        return ScanVerified{p.job_id, p.printer_id};
    }
    prune_recent_verifications(now);
    const auto again =
        std::ranges::find_if(recent_, [&](const RecentVerification& r) { return scan_matches(scan, r.job); });
    if (again != recent_.end()) {
        // The ids are copied while locked, because another thread may prune recent_ once the lock
        // is gone. A repeated read is only journaled; it touches neither the job's state nor the
        // streak.
        const ScanVerified verified{again->job.job_id, again->job.printer_id};
        lock.unlock();
        journal_scan(scan, "verified", verified.job_id);
        return verified;
    }
    // The oldest open job at this place takes the blame. If job 7 on L1 printed "A" and L1 reads
    // "B", job 7 is settled as a mismatch, and a later read of "A" can no longer verify it.
    auto fitting =
        std::ranges::find_if(pending_, [&](const PendingVerification& p) { return open(p) && scan_fits(scan, p); });
    if (fitting != pending_.end()) {
        const PendingVerification p = std::move(*fitting);
        pending_.erase(fitting);
        note_settled(p.job_id);
        lock.unlock();
        journal_scan(scan, "mismatch", p.job_id);
        auto message = fmt::format("scanned '{}' but the job printed '{}'", scan.code, p.code);
        mark_unverified(p, "mismatch", scan.code, std::move(message));
        return ScanMismatch{p.job_id, p.printer_id, p.code};
    }

    prune_early_scans(now);
    // The 257th scan within the grace period pushes out the oldest, whose job will then find no
    // early scan.
    if (early_.size() >= kMaxEarlyScans) early_.pop_front();
    early_.push_back(EarlyScan{scan, now});
    // The line wins over the printer as the counting key; a scan that names neither is counted
    // under the empty key.
    std::string key;
    if (scan.line) {
        key = *scan.line;
    } else if (scan.printer_id && !scan.printer_id->empty()) {
        key = *scan.printer_id;
    }
    // No line or printer has a longer name, so such a count could never be
    // shown, and each key is kept until the restart.
    const bool nameable = core::truncate_chars(key, kMaxUnexpectedKeyChars).size() == key.size();
    // Known keys go on counting when the table is full; only new ones are refused.
    if (const auto it = unexpected_.find(key); it != unexpected_.end()) {
        ++it->second;
    } else if (nameable && unexpected_.size() < kMaxUnexpectedKeys) {
        unexpected_.emplace(std::move(key), 1);
    }
    lock.unlock();
    journal_scan(scan, "unexpected", std::nullopt);
    return ScanUnexpected{};
}

std::size_t AssuranceEngine::expire_overdue(Clock::time_point now) {
    std::vector<PendingVerification> overdue;
    {
        std::lock_guard lock(mu_);
        // Stable, because on_scan relies on pending_ staying in registration order to find the
        // oldest job. With deadlines 5, 3 and 9 at time 6, pending_ keeps 9 and the overdue part
        // is 5, 3.
        auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                           [now](const PendingVerification& p) { return !(p.deadline < now); });
        overdue.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
        pending_.erase(split, pending_.end());
        for (const auto& p : overdue) note_settled(p.job_id);
    }
    for (const auto& p : overdue)
        mark_unverified(p, "missed", std::nullopt,
                        fmt::format("no scan of '{}' within the verification window", p.code));
    // Counts the jobs taken off the list, including any whose verdict the job log failed to store.
    return overdue.size();
}

// Must be called without mu_, since it may block on the job log and reset_streak takes the lock
// itself. The scan is journaled and the streak reset even when the state could not be written or
// there is no job log.
void AssuranceEngine::mark_verified(std::int64_t job_id, const std::string& printer_id,
                                    const std::optional<std::string>& line, const ScanBody& scan) {
    if (job_log_) {
        EngineLock::expect_released();
        // A job no longer pending stays as it was; the scan is journaled all the same.
        if (auto r = job_log_->set_verify_state(job_id, "verified", std::nullopt, "scan", std::nullopt); !r)
            engine_log()->error("assurance: cannot mark job {} verified: {}", job_id, r.error().chain());
    }
    journal_scan(scan, "verified", job_id);
    reset_streak(line ? *line : printer_id);
}

void AssuranceEngine::mark_unverified(const PendingVerification& pending, std::string_view reason,
                                      const std::optional<std::string>& scanned, std::string message) {
    // Without a job log there is no verdict to store and no report either, unlike mark_verified,
    // which still resets the streak.
    if (!job_log_) return;
    EngineLock::expect_released();
    auto changed = job_log_->set_verify_state(pending.job_id, "unverified", std::string(reason), "scan", scanned);
    if (!changed) {
        // Only logged: the job stays pending in the log until recovery calls it lost.
        engine_log()->error("assurance: cannot mark job {} unverified: {}", pending.job_id, changed.error().chain());
        return;
    }
    // False means the job was no longer pending in the log, so it is not reported: one print must
    // not raise the streak twice.
    if (!*changed) return;
    verify_print(UnverifiedPrint{pending.printer_id, pending.context, std::move(message), pending.line, pending.code,
                                 scanned, std::string(reason), pending.job_id});
}

// Sets a known key to zero and adds none, so successful scans do not grow the table.
void AssuranceEngine::reset_streak(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = streaks_.find(key); it != streaks_.end()) it->second = 0;
}

void AssuranceEngine::journal_scan(const ScanBody& scan, std::string_view result, std::optional<std::int64_t> job_id) {
    if (!job_log_) return;
    EngineLock::expect_released();
    if (auto r = job_log_->journal_scan(scan.code, scan.printer_id, scan.line, scan.scanner, result, job_id); !r)
        engine_log()->error("assurance: cannot journal a scan: {}", r.error().chain());
}

// An empty handle restores the default, so alerts_ is never left empty.
void AssuranceEngine::set_alert_handle(AlertHandle alerts) {
    std::unique_lock lock(alerts_mu_);
    alerts_ = alerts ? std::move(alerts) : AlertHandle(&core::emit_alert);
}

void AssuranceEngine::set_reject_sink(std::shared_ptr<RejectSink> sink) {
    std::unique_lock lock(sink_mu_);
    sink_ = std::move(sink);
}

// Includes jobs past their deadline until the next expire_overdue takes them off.
std::size_t AssuranceEngine::pending_count() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

std::size_t AssuranceEngine::early_scan_count() const {
    std::lock_guard lock(mu_);
    return early_.size();
}

std::uint32_t AssuranceEngine::unverified_streak(const std::string& key) const {
    std::lock_guard lock(mu_);
    const auto it = streaks_.find(key);
    return it == streaks_.end() ? 0 : it->second;
}

std::uint64_t AssuranceEngine::unexpected_scans(const std::string& key) const {
    std::lock_guard lock(mu_);
    const auto it = unexpected_.find(key);
    return it == unexpected_.end() ? 0 : it->second;
}

std::uint64_t AssuranceEngine::unverified_prints() const {
    std::lock_guard lock(mu_);
    return unverified_prints_;
}

std::optional<PrinterStateRecord> AssuranceEngine::printer_state(const std::string& printer_id) const {
    std::lock_guard lock(mu_);
    const auto it = printers_.find(printer_id);
    if (it == printers_.end()) return std::nullopt;
    return it->second;
}

std::optional<ScannerState> AssuranceEngine::scanner_state(const std::string& scanner_id) const {
    std::lock_guard lock(mu_);
    const auto it = scanners_.find(scanner_id);
    if (it == scanners_.end()) return std::nullopt;
    return it->second;
}

// Walks the configured scanners, not the live table, so a state recorded under an id missing from
// the settings is not listed. The sort works on the copies and needs no lock.
std::vector<ScannerState> AssuranceEngine::scanner_states() const {
    std::vector<ScannerState> out;
    {
        std::lock_guard lock(mu_);
        out.reserve(settings_.scanners.size());
        for (const auto& configured : settings_.scanners) {
            const auto it = scanners_.find(configured.id);
            ScannerState state = it == scanners_.end() ? ScannerState{.id = configured.id} : it->second;
            state.printer = configured.printer;
            state.line = configured.line;
            out.push_back(std::move(state));
        }
    }
    std::ranges::sort(out, {}, &ScannerState::id);
    return out;
}

std::size_t AssuranceEngine::pending_on_line(const std::optional<std::string>& line) const {
    std::lock_guard lock(mu_);
    if (!line) return pending_.size();
    // `line` is set here, so jobs without a line are not counted.
    return static_cast<std::size_t>(
        std::ranges::count_if(pending_, [&](const PendingVerification& p) { return p.line == line; }));
}

std::unordered_map<std::string, std::uint64_t> AssuranceEngine::unexpected_table() const {
    std::lock_guard lock(mu_);
    return unexpected_;
}

}  // namespace kelm::assurance
