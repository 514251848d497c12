/*
 * Records the outcome of node steps in up to three places: statistics, debug stream and dry-run
 * log. A failure enters through record_node_failure, which updates the statistics, sends the debug
 * sample and then hands over to record_test_step. The counters are relaxed atomics, while the last
 * error and the step list each have their own mutex.
 */
#include "flow/model/node_step.hpp"

#include <algorithm>
#include <utility>

#include "core/instant.hpp"
#include "core/text.hpp"
#include "privacy/masking.hpp"

namespace kelm::pipeline::model {

void TestStepLog::append(TestStep step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
}

// Returns a copy made under the lock, so later appends do not change what the caller holds.
std::vector<TestStep> TestStepLog::steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
}

void NodeStats::note_failure(std::string_view text) {
    err.fetch_add(1, std::memory_order_relaxed);
    // Masking comes before the cut so that it sees the whole text. Both happen before the lock is
    // taken, which then covers only the move.
    std::string masked = privacy::redact_text(std::string(text));
    // A text of exactly 300 bytes is kept whole. A longer one is cut to at most 300, fewer if a
    // character would be split, and the added "…" takes three more bytes in UTF-8.
    if (masked.size() > kLastErrorMaxBytes) {
        masked.resize(core::cut_at_char_boundary(masked, kLastErrorMaxBytes).size());
        masked += "\u2026";
    }
    std::lock_guard lock(last_error_mutex_);
    last_error_ = std::move(masked);
}

std::string NodeStats::last_error() const {
    std::lock_guard lock(last_error_mutex_);
    return last_error_;
}

void record_test_step(const NodeStepRefs& step, std::string_view status, std::optional<nlohmann::json> output,
                      std::string error, std::uint64_t duration_us) {
    if (step.dry_run == nullptr) return;
    TestStep record;
    record.node_id = std::string(step.node_id);
    record.status = std::string(status);
    if (step.input != nullptr) record.input = *step.input;
    record.output = std::move(output);
    record.error = std::move(error);
    record.duration_us = duration_us;
    step.dry_run->append(std::move(record));
}

void record_node_failure(const NodeStepRefs& step, std::string_view text, std::uint64_t duration_us) {
    if (step.stats != nullptr) {
        step.stats->total_us.fetch_add(duration_us, std::memory_order_relaxed);
        // A clock set before 1970 is stored as 0 instead of a negative time.
        step.stats->last_ts.store(std::max<std::int64_t>(core::Instant::now().unix_millis(), 0),
                                  std::memory_order_relaxed);
        step.stats->note_failure(text);
    }
    // The nullptr becomes a JSON null, as a failed step has no output to show.
    if (step.debug != nullptr) step.debug->debug_sample(step.node_id, "error", nullptr, text);
    record_test_step(step, "fail", std::nullopt, std::string(text), duration_us);
}

}  // namespace kelm::pipeline::model
