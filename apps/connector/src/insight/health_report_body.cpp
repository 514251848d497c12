/*
 * Builds the connector's health report as one JSON object from the inputs passed in, the health
 * counters and the last clock offset stored here. Numbers that are missing or not finite become
 * null instead of being left out; push_queue differs and has only `enabled` when there is no
 * queue. A mutex guards the clock offset, so it can be set from another thread than the one that
 * reports.
 */
#include "insight/health_report_body.hpp"

#include <cmath>
#include <mutex>

#include "core/health_counters.hpp"
#include "core/program_version.hpp"
#include "privacy/masking.hpp"

namespace kelm::insight {
namespace {

using nlohmann::json;

struct ClockOffsetSlot {
    std::mutex mutex;
    std::optional<double> seconds;
};

ClockOffsetSlot& clock_offset_slot() {
    static ClockOffsetSlot slot;
    return slot;
}

// JSON has no NaN or infinity, so those are written as null just as a missing value is.
json number_or_null(std::optional<double> v) {
    return v && std::isfinite(*v) ? json(*v) : json(nullptr);
}

json staleness(const std::optional<std::string>& last_read, const core::Instant& now) {
    if (!last_read) return nullptr;
    auto read = core::parse_rfc3339_strict(*last_read);
    if (!read) return nullptr;
    // With now at 10.2 s and the read at 7.9 s this gives 3, and the borrow below makes it 2 for
    // the true 2.3.
    std::int64_t secs = now.seconds - read->seconds;
    // Whole seconds, the fraction cut toward zero.
    if (now.nanos < read->nanos) --secs;
    // A read stamped later than `now` gives 0, not a negative age.
    return std::max<std::int64_t>(secs, 0);
}

}  // namespace

std::optional<double> clock_offset_secs() {
    auto& slot = clock_offset_slot();
    std::lock_guard lock(slot.mutex);
    return slot.seconds;
}

void set_clock_offset_secs(double seconds) {
    auto& slot = clock_offset_slot();
    std::lock_guard lock(slot.mutex);
    // The last value wins; until the first call the report shows null.
    slot.seconds = seconds;
}

// `inputs` is taken by value so that its strings can be moved into the report.
json health_report_body(HealthReportInputs inputs, core::Instant now) {
    core::prime_health_counters();
    const auto& counters = core::health_counters();
    json adapters = json::array();
    for (auto& a : inputs.adapters) {
        const json stale = staleness(a.last_read, now);
        adapters.push_back(
            {{"id", std::move(a.id)},
             {"type", std::move(a.type)},
             {"connected", a.connected},
             {"last_read", a.last_read ? json(*a.last_read) : json(nullptr)},
             {"staleness_secs", stale},
             {"last_error", a.last_error ? json(privacy::redact_text(std::move(*a.last_error))) : json(nullptr)},
             {"data_points", a.data_points}});
    }
    json counter_values = json::object();
    for (std::size_t i = 0; i < core::kHealthCounterCount; ++i) {
        const auto counter = static_cast<core::HealthCounter>(i);
        counter_values[std::string(core::health_counter_name(counter))] = counters.get(counter);
    }
    const auto records = counters.get(core::HealthCounter::records_total);
    const auto poll_errors = counters.get(core::HealthCounter::poll_errors_total);
    const auto bad = counters.get(core::HealthCounter::bad_quality_total);
    // With 90 records and 10 poll errors this is 90.0. With nothing counted yet it is 100.0, which
    // also avoids dividing by zero.
    const double completeness = records + poll_errors == 0
                                    ? 100.0
                                    : 100.0 * static_cast<double>(records) / static_cast<double>(records + poll_errors);
    // The share is of records alone, without poll errors: 5 bad ones in 200 records give 2.5.
    const double bad_pct = records == 0 ? 0.0 : 100.0 * static_cast<double>(bad) / static_cast<double>(records);

    json push_queue{{"enabled", inputs.push_queue.has_value()}};
    if (inputs.push_queue) {
        push_queue["depth"] = inputs.push_queue->depth;
        push_queue["oldest_age_secs"] = number_or_null(inputs.push_queue->oldest_age_secs);
    }
    return json{{"connector", std::move(inputs.name)},
                {"version", core::kProgramVersion},
                {"reported_at", core::format_rfc3339_offset(now)},
                {"uptime_secs", counters.uptime_secs(core::HealthCounters::Clock::now())},
                {"running", inputs.running},
                {"adapters", std::move(adapters)},
                {"counters", std::move(counter_values)},
                {"push_queue", std::move(push_queue)},
                {"data_quality",
                 {{"completeness_pct", number_or_null(completeness)}, {"bad_quality_pct", number_or_null(bad_pct)}}},
                {"clock_offset_secs", number_or_null(clock_offset_secs())}};
}

}  // namespace kelm::insight
