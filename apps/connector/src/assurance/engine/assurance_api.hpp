// The line-assurance reads the routes, MCP tools and apps call: job lists,
// lots, lot recalls, the line report and the line board. Each clones the
// running engine out of its slot and runs its statements on the blocking
// pool while the caller awaits them.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "assurance/engine/assurance_error.hpp"
#include "assurance/engine/line_board.hpp"
#include "assurance/engine/line_report.hpp"
#include "assurance/engine/trace_filter.hpp"
#include "core/blocking_call.hpp"
#include "printer/joblog/job_log.hpp"
#include "printer/joblog/lot_recall.hpp"
#include "printer/registry/line_assurance.hpp"

namespace kelm::assurance {

using ScanBody = printer::ScanInput;
using printer::ScanOutcome;

// Job lists give at most this many rows.
inline constexpr std::int64_t kMaxTraceJobs = 1000;
// A job-list download: rows without a limit, and at most.
inline constexpr std::int64_t kDefaultExportJobs = 5000;
inline constexpr std::int64_t kMaxExportJobs = 100000;
// The scans listing: rows without a limit, and at most.
inline constexpr std::int64_t kDefaultScanRows = 100;
inline constexpr std::int64_t kMaxScanRows = 1000;

class AssuranceApi {
public:
    explicit AssuranceApi(boost::asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}

    // Newest first.
    boost::asio::awaitable<AssuranceResult<std::vector<printer::JobRecord>>> traceability_jobs(TraceQuery query) const;
    // The lot with the newest job first; only `line`, `from`, `to` and
    // `limit` narrow it.
    boost::asio::awaitable<AssuranceResult<std::vector<printer::LotSummary>>> list_lots(TraceQuery query) const;
    // Every job whose lot or batch is `lot`; the query's own lot and batch
    // are ignored.
    boost::asio::awaitable<AssuranceResult<printer::LotRecall>> lot_recall(std::string lot, TraceQuery query) const;
    // The day's window and every shift's, or the one shift asked for.
    boost::asio::awaitable<AssuranceResult<LineReport>> line_report(std::optional<std::string> day,
                                                                    std::optional<std::string> shift,
                                                                    std::optional<std::string> line) const;
    boost::asio::awaitable<AssuranceResult<LineBoard>> line_board(std::optional<std::string> line) const;
    // The job list for a download: the same filter, newest first, but up to
    // kMaxExportJobs rows, so a file never looks complete while cut at the
    // page size of `traceability_jobs`.
    boost::asio::awaitable<AssuranceResult<std::vector<printer::JobRecord>>> traceability_export(
        TraceQuery query) const;
    // Matches the scan against the waiting jobs; the code must not be blank.
    boost::asio::awaitable<AssuranceResult<ScanOutcome>> report_scan(ScanBody scan) const;
    // The newest scans, of one result when given; the limit held to 1..1000.
    boost::asio::awaitable<AssuranceResult<std::vector<printer::ScanRecord>>> list_scans(
        std::optional<std::string> result, std::optional<std::uint64_t> limit) const;

private:
    // `work` on the pool; its storage error, or the task's own failure, as
    // Internal.
    template <class Work>
    auto on_pool(Work work) const
        -> boost::asio::awaitable<AssuranceResult<typename std::invoke_result_t<Work&>::value_type>> {
        std::string failure;
        try {
            auto done = co_await core::call_blocking(blocking_, std::move(work));
            if (!done) co_return internal_error(done.error());
            co_return std::move(*done);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "the blocking task failed";
        }
        co_return std::unexpected(AssuranceError{AssuranceErrorKind::Internal, std::move(failure)});
    }

    boost::asio::any_io_executor blocking_;
};

}  // namespace kelm::assurance
