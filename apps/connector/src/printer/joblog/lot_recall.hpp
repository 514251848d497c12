// The lot recall report: every job of one lot (or batch) from the job log,
// with its totals, one row per printer and line, the jobs that failed or
// stayed unverified, and the full list, oldest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "printer/joblog/job_log.hpp"

namespace kelm::printer {

// The most jobs one recall reads.
inline constexpr std::int64_t kRecallReadLimit = 100000;

struct RecallJob {
    JobRecord job;
    // Status "ok" and the driver confirmed at least the send.
    bool printed = false;
};

struct RecallSummary {
    std::uint64_t jobs = 0, printed = 0, failed = 0, verified = 0, unverified = 0, pending = 0, codes = 0;
    std::optional<std::string> first_ts, last_ts;
    std::vector<std::string> lines, products, orders;
    // The read limit was reached: the list may be cut.
    bool truncated = false;
};

struct RecallPrinter {
    std::string printer_id;
    std::optional<std::string> line;
    std::uint64_t jobs = 0, printed = 0, failed = 0, unverified = 0;
    std::string first_ts, last_ts;
    std::optional<std::string> first_code, last_code;
};

struct LotRecall {
    std::string key;
    std::string generated_at;
    RecallSummary summary;
    // By printer id, then line; a group without a line first.
    std::vector<RecallPrinter> printers;
    std::vector<RecallJob> failures;
    std::vector<RecallJob> jobs;
};

// Status "ok" and the driver confirmed at least the send.
bool is_printed(const JobRecord& job);

// Blocking. `filter` is the recall request's own (the key's lot or batch,
// narrowed by what else it gave); the query's error comes back unchanged.
Result<LotRecall> build_lot_recall(JobLog& job_log, const std::string& key, const JobLogQuery& filter);
// The same over rows already read in ascending id order.
LotRecall lot_recall_of(const std::string& key, std::vector<JobRecord> rows);

// A job of a recall: the job's JSON form with `printed`.
nlohmann::json recall_job_json(const RecallJob& job);
nlohmann::json recall_summary_json(const RecallSummary& summary);
// One object per printer row, in row order; absent texts as null.
nlohmann::json lot_recall_to_json(const std::vector<RecallPrinter>& rows);

}  // namespace kelm::printer
