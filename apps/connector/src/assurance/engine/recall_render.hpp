// The recall and job-list forms the routes, the MCP tools and the printers
// API share: the lot list as JSON, the recall written straight to JSON text
// in field order, as CSV and as a printable HTML page.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "printer/joblog/job_log.hpp"
#include "printer/joblog/lot_recall.hpp"

namespace kelm::core {
class JsonWriter;
}

namespace kelm::assurance {

using printer::LotRecall;
using printer::RecallJob;

inline constexpr std::string_view kRecallCsvHeader =
    "job_id,time,line,printer,order,batch,lot,product,code,printed,status,detail,confirmation,verify,verify_reason,"
    "scanned_code,message,fields\r\n";

nlohmann::json lot_summaries_to_json(const std::vector<printer::LotSummary>& lots);

// One array of job objects in the job log's field order, `printed` last.
void write_recall_jobs_json(core::JsonWriter& out, const std::vector<RecallJob>& jobs);
// The whole report in its field order.
std::string recall_report_json_text(const LotRecall& report);

// 18 cells through the formula guard, ended with CR LF.
std::string recall_job_csv_row(const RecallJob& job);
std::string recall_csv(const std::vector<RecallJob>& jobs);
std::string recall_html(const LotRecall& report);

}  // namespace kelm::assurance
