// When a polling source polls: every so many seconds, or on a cron schedule
// in a time zone. Read from the source's settings object and checked once
// when the flow is deployed; the pollers compile the schedule again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::sources::poll {

struct CronTiming {
    std::string cron;      // trimmed
    std::string timezone;  // trimmed IANA name; "UTC" when not set
    bool operator==(const CronTiming&) const = default;
};

struct PollTiming {
    static constexpr std::uint64_t kDefaultIntervalSecs = 60;

    std::uint64_t interval_secs = kDefaultIntervalSecs;  // when there is no cron schedule
    std::optional<CronTiming> cron;
    bool operator==(const PollTiming&) const = default;

    // From the `interval_secs`, `cron` and `timezone` keys of the `sftp` or
    // `imap` object; each message begins with `label`. A `cron` that is not a
    // non-blank text counts as absent.
    static Result<PollTiming> from_settings(const nlohmann::json& settings, std::string_view label);
};

}  // namespace kelm::sources::poll
