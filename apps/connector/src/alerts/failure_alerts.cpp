/*
 * Paces pipeline-failure alerts per node and builds their text. A failure enters through report,
 * which under mutex_ either sends it at once or adds it to its node's suppressed count;
 * summary_tick later empties those counts into summaries and forgets quiet nodes. Both settle the
 * counts and times before they unlock, and only then look up the node's name, build the alert and
 * dispatch it, so no delivery work runs under the lock. Both read time from the registry's now_ms.
 */
#include "alerts/failure_alerts.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "alerts/alerts_registry.hpp"
#include "privacy/masking.hpp"

namespace kelm::alerts {
namespace {

struct OutcomeWords {
    std::string_view outcome;
    std::string_view text;
    std::string_view severity;
};

constexpr OutcomeWords kOutcomes[] = {
    {"fail", "failed (record terminated)", "critical"},
    {"drop", "transform error, record dropped (on_error=drop)", "critical"},
    {"retry", "failed, will be retried", "warning"},
    {"timeout", "node timed out", "warning"},
    {"deadline", "invocation deadline exceeded", "warning"},
    {"step_limit", "step limit exceeded", "critical"},
    {"dead_letter", "dead-lettered", "critical"},
    {"passthrough", "transform error, original record forwarded unchanged (on_error=passthrough)", "warning"},
};
// An outcome not in the table is still alerted, as critical, with the bare text "failed".
constexpr OutcomeWords kUnknownOutcome{"", "failed", "critical"};

const OutcomeWords& outcome_words(std::string_view outcome) {
    for (const auto& words : kOutcomes)
        if (words.outcome == outcome) return words;
    return kUnknownOutcome;
}

// A clock that stepped back counts as no time passed, so it delays alerts instead of producing a
// negative span.
std::int64_t elapsed(std::int64_t now, std::int64_t since) {
    return std::max<std::int64_t>(now - since, 0);
}

// A copy of what one node owes, taken under the lock so that its alert can be built after the lock
// is released.
struct HeldSummary {
    PipelineFailure failure;
    std::uint64_t count = 0;
};

// The window in milliseconds, held so that twice it still fits: a window
// of ages must not wrap into a negative span that every failure passes.
std::int64_t window_ms_of(std::uint64_t window_secs) {
    // Dividing by 2000 leaves room for milliseconds and for the doubling in summary_tick. The cap
    // is 4611686018427387 s, so a larger window is shortened to that before it is multiplied.
    constexpr std::uint64_t longest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 2000;
    return static_cast<std::int64_t>(std::min(window_secs, longest) * 1000);
}

}  // namespace

std::uint64_t failure_window_secs(std::uint64_t window_secs) {
    return std::max(window_secs, kMinWindowSecs);
}

std::uint64_t failure_summary_period_secs(std::uint64_t window_secs) {
    return std::clamp<std::uint64_t>(window_secs / 4, 5, 30);
}

core::Alert build_failure_alert(const PipelineFailure& failure, const std::optional<NodeInfo>& info,
                                std::uint64_t count, bool summary, std::uint64_t window_secs) {
    const std::string& name = info && info->label ? *info->label : failure.node_id;
    const std::string subject = info ? info->flow + " / " + name : failure.node_id;
    // Rounds up without adding 59 first, which would wrap for a window near the 64-bit maximum: 90
    // s gives 1 + 1 = 2 minutes, 300 s gives 5 + 0.
    const std::uint64_t minutes = window_secs / 60 + (window_secs % 60 != 0 ? 1 : 0);
    // Masked once here; the message and the error field both use this copy, never failure.error
    // itself.
    const std::string error = privacy::redact_text(failure.error);
    const auto& words = outcome_words(failure.outcome);

    std::string title = (summary ? "Pipeline failures continue: " : "Pipeline failure: ") + subject;
    std::string message = summary ? std::to_string(count) + " more failure(s) in the last " + std::to_string(minutes) +
                                        " min. Latest error: " + error
                                  : error;
    auto alert = core::Alert::make(std::string(words.severity), "pipeline_failure", std::move(title),
                                   std::move(message));
    alert.sink.reset();
    alert.error = error;
    alert.value = static_cast<double>(count);

    auto& d = alert.details;
    if (info) d.emplace_back("flow", info->flow);
    d.emplace_back("node", name + " (" + failure.node_kind + ")");
    d.emplace_back("node_id", failure.node_id);
    if (!failure.pipeline.empty()) d.emplace_back("pipeline", failure.pipeline);
    d.emplace_back("source", failure.machine_id.empty() ? failure.source : failure.source + ":" + failure.machine_id);
    d.emplace_back("outcome", std::string(words.text));
    d.emplace_back("invocation_id", std::to_string(failure.invocation));
    if (summary)
        d.emplace_back("count", std::to_string(count) + " failure(s) in the last " + std::to_string(minutes) + " min");
    else
        d.emplace_back("count", count < 2 ? std::string("1") : std::to_string(count) + " failure(s) since the previous alert");
    return alert;
}

void FailureAlerts::report(const PipelineFailureEvent& failure) {
    const auto alerter = registry_.alerts_handle();
    // Leaves before any state is touched, so failures without a destination are not counted and do
    // not turn up in a later summary.
    if (!alerter || !alerter->on_failure || !registry_.has_alert_destination(*alerter)) return;
    const std::uint64_t window = failure_window_secs(alerter->window_secs);
    const std::int64_t window_ms = window_ms_of(window);

    // Holds the count to report when an alert is due now; left empty, the failure was only
    // counted.
    std::optional<std::uint64_t> send;
    {
        std::lock_guard lock(mutex_);
        const std::int64_t now = std::max<std::int64_t>(registry_.now_ms(), 0);
        while (!sent_.empty() && elapsed(now, sent_.front()) >= kGlobalCapSpanMs) sent_.pop_front();
        // Times a minute old or older were just removed from the front, so the size is the number
        // of immediate alerts in the last minute; with 30 of them the next one is held.
        const bool global_ok = sent_.size() < kGlobalCap;
        if (const auto it = nodes_.find(failure.node_id); it != nodes_.end()) {
            FailureRateEntry& entry = it->second;
            const std::uint64_t count = entry.suppressed + 1;
            // Done for held failures too, so that the summary quotes the latest error and not the
            // first.
            entry.failure.refresh(failure);
            if (global_ok && elapsed(now, entry.last_sent_ms) >= window_ms) {
                entry.last_sent_ms = now;
                entry.suppressed = 0;
                sent_.push_back(now);
                send = count;
            } else {
                // Also reached when the node's window has passed but the global cap is full.
                // last_sent_ms stays as it was, so the node remains due for the next report with
                // room or the next summary pass.
                entry.suppressed = count;
            }
        } else {
            // A new node refused by the cap starts with one failure held and its window running
            // from now, so its first alert is normally the summary after that window.
            nodes_.emplace(std::string(failure.node_id),
                           FailureRateEntry{PipelineFailure::from_event(failure), now, global_ok ? 0u : 1u});
            if (global_ok) {
                sent_.push_back(now);
                send = 1;
            }
        }
    }
    if (!send) return;
    auto owned = PipelineFailure::from_event(failure);
    auto info = registry_.flow_info_for_node(owned.node_id);
    registry_.dispatch_alert(build_failure_alert(owned, info, *send, false, window));
}

void FailureAlerts::summary_tick(std::uint64_t window_secs) {
    // The window is used as given; the 10 s minimum that report applies is not applied here.
    const std::int64_t window_ms = window_ms_of(window_secs);
    std::vector<HeldSummary> due;
    {
        std::lock_guard lock(mutex_);
        const std::int64_t now = std::max<std::int64_t>(registry_.now_ms(), 0);
        for (auto& [_, entry] : nodes_) {
            if (entry.suppressed == 0 || elapsed(now, entry.last_sent_ms) < window_ms) continue;
            due.push_back({entry.failure, entry.suppressed});
            entry.suppressed = 0;
            // The summary opens a new window, so the node's next immediate alert waits a full
            // window again. Summaries are not entered in sent_ and take no room under the global
            // cap.
            entry.last_sent_ms = now;
        }
        // Only nodes with nothing held are dropped, so no count is lost. Those summarised just
        // above have an elapsed time of 0 and stay.
        std::erase_if(nodes_, [&](const auto& item) {
            return item.second.suppressed == 0 && elapsed(now, item.second.last_sent_ms) >= 2 * window_ms;
        });
    }
    for (auto& held : due) {
        auto info = registry_.flow_info_for_node(held.failure.node_id);
        registry_.dispatch_alert(build_failure_alert(held.failure, info, held.count, true, window_secs));
    }
}

std::size_t FailureAlerts::tracked_nodes() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

std::optional<std::uint64_t> FailureAlerts::suppressed(std::string_view node_id) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node_id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.suppressed;
}

void report_to_registry(const PipelineFailureEvent& failure) {
    try {
        alerts_registry().failures().report(failure);
    } catch (...) {
        // The record path never learns of an alert that could not be built.
    }
}

}  // namespace kelm::alerts
