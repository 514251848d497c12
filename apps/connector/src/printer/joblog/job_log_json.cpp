/*
 * Builds the JSON forms of the job log's structs as object literals, passing each optional member
 * through one helper so that its key stays in the object even when there is no value. The list
 * form calls the record form for each job, and the lot form embeds the counts form, so a key
 * changed in one place changes in both. Nothing is masked here: the values go out as the records
 * hold them.
 */
#include "printer/joblog/job_log_json.hpp"

namespace kelm::printer {

namespace {
// Both arms are wrapped in json because a conditional expression needs one common type. Only an
// empty optional becomes null; a present but empty string stays "".
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

// The key for order_ref is "order". The fields member is already a JSON value and goes in as it
// is, so null fields come out as null.
nlohmann::json job_record_json(const JobRecord& j) {
    return nlohmann::json{
        {"id", j.id},
        {"ts", j.ts},
        {"printer_id", j.printer_id},
        {"line", or_null(j.line)},
        {"invocation_id", or_null(j.invocation_id)},
        {"source", j.source},
        {"order", or_null(j.order_ref)},
        {"batch", or_null(j.batch)},
        {"lot", or_null(j.lot)},
        {"product", or_null(j.product)},
        {"code", or_null(j.code)},
        {"message", or_null(j.message)},
        {"fields", j.fields},
        {"counter", or_null(j.counter)},
        {"status", j.status},
        {"detail", j.detail},
        {"duration_ms", j.duration_ms},
        {"confirmation", j.confirmation},
        {"verify_state", j.verify_state},
        {"verify_reason", or_null(j.verify_reason)},
        {"verify_method", or_null(j.verify_method)},
        {"verify_deadline", or_null(j.verify_deadline)},
        {"verify_at", or_null(j.verify_at)},
        {"scanned_code", or_null(j.scanned_code)},
    };
}

nlohmann::json job_counts_to_json(const JobCounts& c) {
    return nlohmann::json{{"jobs", c.jobs},
                          {"ok", c.ok},
                          {"failed", c.failed},
                          {"verified", c.verified},
                          {"unverified", c.unverified},
                          {"pending", c.pending}};
}

nlohmann::json lot_summary_json(const LotSummary& l) {
    return nlohmann::json{{"lot", l.lot},
                          {"product", or_null(l.product)},
                          {"first_ts", l.first_ts},
                          {"last_ts", l.last_ts},
                          {"printers", l.printers},
                          {"counts", job_counts_to_json(l.counts)}};
}

nlohmann::json print_jobs_to_json(const std::vector<JobRecord>& jobs) {
    // Starts as an array because a default json value is null, and an empty job list has to give
    // [].
    nlohmann::json out = nlohmann::json::array();
    for (const auto& j : jobs) out.push_back(job_record_json(j));
    return out;
}

}  // namespace kelm::printer
