/*
 * Turns the timing keys of a source's settings into either an interval or a cron schedule with its
 * zone, or a labelled error. The two are exclusive, and with neither set the default interval
 * stands. A cron text is parsed, its zone looked up and one coming fire time sought, but just the
 * trimmed texts are kept.
 */
#include "sources/poll/poll_timing.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "scheduler/cron_expr.hpp"
#include "scheduler/cron_upcoming.hpp"

namespace kelm::sources::poll {
namespace {

constexpr std::uint64_t kMinIntervalSecs = 5;
constexpr std::uint64_t kMaxIntervalSecs = 86400;

// The trimmed text of a member that is a string holding more than blanks.
std::optional<std::string> filled_text(const nlohmann::json& settings, const char* key) {
    // `find` is used rather than `[]`, which may not be applied to a missing key of a const
    // object.
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    const std::string_view text = core::trim_unicode(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Two branches because nlohmann keeps signed and unsigned integers apart. Floats are refused even
// when whole, so 60.0 gives nothing.
std::optional<std::uint64_t> whole_seconds(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

Result<PollTiming> PollTiming::from_settings(const nlohmann::json& settings, std::string_view label) {
    PollTiming timing;
    if (!settings.is_object() || settings.empty()) return timing;
    // A null interval counts as absent, as it does for every optional key.
    const auto interval = settings.find("interval_secs");
    const bool has_interval = interval != settings.end() && !interval->is_null();
    auto cron = filled_text(settings, "cron");
    // Comes before the interval is read, so a bad interval next to a cron is reported as a
    // conflict.
    if (has_interval && cron) return fail(fmt::format("{}: set `interval_secs` or `cron`, not both", label));
    if (has_interval) {
        const auto secs = whole_seconds(*interval);
        if (!secs) return fail(fmt::format("{}: `interval_secs` must be a whole number of seconds", label));
        if (*secs < kMinIntervalSecs || *secs > kMaxIntervalSecs)
            return fail(fmt::format("{}: `interval_secs` must be between {} and {}", label, kMinIntervalSecs,
                                    kMaxIntervalSecs));
        timing.interval_secs = *secs;
        return timing;
    }
    if (!cron) return timing;

    std::string zone_name = filled_text(settings, "timezone").value_or("UTC");
    const auto expr = scheduler::CronExpr::parse(*cron);
    if (!expr) return fail(fmt::format("{}: {}", label, expr.error().message));
    const auto zone = scheduler::require_zone(zone_name);
    if (!zone) return fail(fmt::format("{}: {}", label, zone.error().message));
    // An expression can be well formed yet spent: `0 0 1 1 * 2020` parses but never fires again.
    if (scheduler::cron_upcoming(*expr, *zone, std::chrono::system_clock::now(), 1).empty())
        return fail(fmt::format("{}: cron '{}' has no upcoming fire time", label, *cron));
    // The moves come last because the messages above still quote `*cron`.
    timing.cron = CronTiming{std::move(*cron), std::move(zone_name)};
    return timing;
}

}  // namespace kelm::sources::poll
