// The JSON forms of job log records: every key always present, absent
// values as null.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "printer/joblog/job_log.hpp"

namespace kelm::printer {

nlohmann::json job_record_json(const JobRecord& job);
nlohmann::json job_counts_to_json(const JobCounts& counts);
// Its counters nested under "counts".
nlohmann::json lot_summary_json(const LotSummary& lot);
// One object per job, in the order given.
nlohmann::json print_jobs_to_json(const std::vector<JobRecord>& jobs);

}  // namespace kelm::printer
