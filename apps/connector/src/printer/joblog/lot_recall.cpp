/*
 * Folds the job log rows of one lot or batch into a recall report in a single pass and turns its
 * parts into JSON. build_lot_recall runs the query and hands the rows to lot_recall_of, which
 * needs no database and can be fed rows directly. The pass never compares timestamps or ids: first
 * and last values come from row position alone, so rows in another order would give wrong ones.
 */
#include "printer/joblog/lot_recall.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "printer/joblog/job_log_json.hpp"

namespace kelm::printer {

// A job with status "ok" and confirmation "none" is neither printed nor failed, so those two
// totals need not add up to the job count.
bool is_printed(const JobRecord& job) {
    return job.status == "ok" && job.confirmation != "none";
}

namespace {

// A list of distinct texts in first-seen order, kept with a set beside it:
// a lot of 100,000 jobs each of its own order reference would be quadratic
// by searching the list.
struct UniqueList {
    // Refers to a vector inside the report being built, so the report must outlive this helper.
    std::vector<std::string>& list;
    std::unordered_set<std::string> seen;
    void add(const std::optional<std::string>& value) {
        if (!value || value->empty()) return;
        if (seen.insert(*value).second) list.push_back(*value);
    }
};

}  // namespace

LotRecall lot_recall_of(const std::string& key, std::vector<JobRecord> rows) {
    LotRecall out;
    out.key = key;
    auto& s = out.summary;
    // A full read looks the same whether or not more rows exist, so a lot of exactly 100,000 jobs
    // is marked too, while 99,999 is not.
    s.truncated = rows.size() >= static_cast<std::size_t>(kRecallReadLimit);
    if (!rows.empty()) {
        s.first_ts = rows.front().ts;
        s.last_ts = rows.back().ts;
    }
    // std::optional orders an absent line before any present one.
    std::map<std::pair<std::string, std::optional<std::string>>, RecallPrinter> groups;
    // Distinct codes of printed jobs. Only an absent code is skipped; a present but empty one
    // counts as a code.
    std::set<std::string> codes;
    UniqueList lines{s.lines, {}};
    UniqueList products{s.products, {}};
    UniqueList orders{s.orders, {}};
    out.jobs.reserve(rows.size());
    for (auto& row : rows) {
        const bool printed = is_printed(row);
        const bool failed = row.status != "ok";
        const bool unverified = row.verify_state == "unverified";
        ++s.jobs;
        if (printed) ++s.printed;
        if (failed) ++s.failed;
        if (row.verify_state == "verified") ++s.verified;
        if (unverified) ++s.unverified;
        if (row.verify_state == "pending") ++s.pending;
        if (printed && row.code) codes.insert(*row.code);
        lines.add(row.line);
        products.add(row.product);
        orders.add(row.order_ref);

        // One printer working on two lines gets two groups. An existing group is left untouched,
        // and `fresh` is true only for the first row of its key.
        auto [it, fresh] = groups.try_emplace({row.printer_id, row.line});
        auto& g = it->second;
        if (fresh) {
            g.printer_id = row.printer_id;
            g.line = row.line;
            g.first_ts = row.ts;
        }
        g.last_ts = row.ts;
        ++g.jobs;
        if (printed) ++g.printed;
        if (failed) ++g.failed;
        if (unverified) ++g.unverified;
        if (printed && row.code) {
            // The first code sticks while the last is overwritten: printed codes C3, C4, C1 leave
            // C3 and C1.
            if (!g.first_code) g.first_code = row.code;
            g.last_code = row.code;
        }
        // Moves the row away, so every read of `row` has to come before this.
        RecallJob job{std::move(row), printed};
        // One test for both conditions lists a job that failed and is unverified once. The job is
        // copied here because the next line moves it.
        if (failed || unverified) out.failures.push_back(job);
        out.jobs.push_back(std::move(job));
    }
    s.codes = codes.size();
    out.printers.reserve(groups.size());
    // Map order gives the report its printer order.
    for (auto& [_, g] : groups) out.printers.push_back(std::move(g));
    // Stamped once the walk is done, so the report's time follows its reading.
    out.generated_at = job_log_time(core::Instant::now());
    return out;
}

Result<LotRecall> build_lot_recall(JobLog& job_log, const std::string& key, const JobLogQuery& filter) {
    // The limit must be the one lot_recall_of compares against, or `truncated` would be wrong.
    auto rows = job_log.query(filter, true, kRecallReadLimit);
    if (!rows) return fail(std::move(rows.error()));
    return lot_recall_of(key, std::move(*rows));
}

nlohmann::json recall_job_json(const RecallJob& job) {
    auto out = job_record_json(job.job);
    out["printed"] = job.printed;
    return out;
}

nlohmann::json recall_summary_json(const RecallSummary& s) {
    const auto text_or_null = [](const std::optional<std::string>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    return nlohmann::json{{"jobs", s.jobs},
                          {"printed", s.printed},
                          {"failed", s.failed},
                          {"verified", s.verified},
                          {"unverified", s.unverified},
                          {"pending", s.pending},
                          {"codes", s.codes},
                          {"first_ts", text_or_null(s.first_ts)},
                          {"last_ts", text_or_null(s.last_ts)},
                          {"lines", s.lines},
                          {"products", s.products},
                          {"orders", s.orders},
                          {"truncated", s.truncated}};
}

nlohmann::json lot_recall_to_json(const std::vector<RecallPrinter>& rows) {
    const auto text_or_null = [](const std::optional<std::string>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    // Starting from an array makes an empty report serialise as [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : rows)
        out.push_back({{"printer_id", r.printer_id},
                       {"line", text_or_null(r.line)},
                       {"jobs", r.jobs},
                       {"printed", r.printed},
                       {"failed", r.failed},
                       {"unverified", r.unverified},
                       {"first_ts", r.first_ts},
                       {"last_ts", r.last_ts},
                       {"first_code", text_or_null(r.first_code)},
                       {"last_code", text_or_null(r.last_code)}});
    return out;
}

}  // namespace kelm::printer
