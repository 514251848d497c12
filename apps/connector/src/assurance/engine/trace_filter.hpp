// The traceability queries' parameters and their job-log filter: texts
// trimmed (blank means absent), dates and timestamps turned into the job
// log's UTC texts in the assurance time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "printer/joblog/job_log.hpp"

namespace kelm::assurance {

// Rows a job list gives without a limit.
inline constexpr std::int64_t kDefaultTraceLimit = 100;

// As the HTTP query string and the data-source arguments name them.
struct TraceQuery {
    std::optional<std::string> batch, lot, order, product, line, printer, code, status, verify;
    // A date YYYY-MM-DD or an RFC 3339 timestamp; `to` is exclusive, a date
    // there meaning through the end of that day.
    std::optional<std::string> from, to;
    std::optional<std::int64_t> before;
    std::optional<std::uint64_t> limit;
};

using JobFilter = printer::JobLogQuery;

// The bound as "YYYY-MM-DDTHH:MM:SS.mmmZ". A date is local midnight in
// `timezone` (the next one for an end bound): the earlier when it comes
// twice, the date's midnight read as UTC when the clock skips it.
Result<std::string> parse_time_bound(std::string_view text, std::string_view timezone, bool end);

// Fails with the first bound's message, `from` judged first.
Result<JobFilter> build_job_filter(const TraceQuery& query, std::string_view timezone);

}  // namespace kelm::assurance
