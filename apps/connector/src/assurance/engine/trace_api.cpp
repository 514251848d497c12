/*
 * Answers traceability queries from the job log: job lists, exports, lot summaries and lot
 * recalls. The four coroutines share one path: get the running engine or return its error, build a
 * job-log filter in the engine's time zone, answer a filter failure as a bad request, then run the
 * log query through on_pool. They differ in how they bound the row count and in which filter
 * fields they pass on.
 */
#include <algorithm>

#include "assurance/engine/assurance_api.hpp"
#include "assurance/engine/assurance_engine.hpp"
#include "core/text.hpp"

namespace kelm::assurance {

namespace {

// 1 for 0, at most `cap`.
std::int64_t bounded_limit(std::optional<std::int64_t> limit, std::int64_t cap) {
    // The clamp works on the filter's limit, where a missing limit has already become the default.
    // With a cap of 500, a limit of 0 gives 1 and one of 9000 gives 500.
    return std::clamp<std::int64_t>(limit.value_or(kDefaultTraceLimit), 1, cap);
}

}  // namespace

boost::asio::awaitable<AssuranceResult<std::vector<printer::JobRecord>>> AssuranceApi::traceability_jobs(
    TraceQuery query) const {
    auto engine = running_engine();
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    auto filter = build_job_filter(query, (*engine)->settings().timezone);
    if (!filter) co_return bad_request(std::move(filter.error().message));
    const auto limit = bounded_limit(filter->limit, kMaxTraceJobs);
    // The task captures its own filter and job-log handle, so it does not refer to the locals of
    // this coroutine.
    co_return co_await on_pool(
        [log = (*engine)->job_log(), f = std::move(*filter), limit] { return log->query(f, false, limit); });
}

boost::asio::awaitable<AssuranceResult<std::vector<printer::JobRecord>>> AssuranceApi::traceability_export(
    TraceQuery query) const {
    auto engine = running_engine();
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    auto filter = build_job_filter(query, (*engine)->settings().timezone);
    if (!filter) co_return bad_request(std::move(filter.error().message));
    // The filter's default stands for "no limit given" only when the query
    // named none.
    const auto wanted = query.limit ? static_cast<std::int64_t>(std::min<std::uint64_t>(*query.limit, kMaxExportJobs))
                                    : kDefaultExportJobs;
    // A limit of 0 becomes 1 here. The minimum above is taken while the value is still unsigned,
    // so a huge limit cannot turn negative in the cast.
    const auto limit = std::clamp<std::int64_t>(wanted, 1, kMaxExportJobs);
    co_return co_await on_pool(
        [log = (*engine)->job_log(), f = std::move(*filter), limit] { return log->query(f, false, limit); });
}

boost::asio::awaitable<AssuranceResult<std::vector<printer::LotSummary>>> AssuranceApi::list_lots(
    TraceQuery query) const {
    auto engine = running_engine();
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    auto filter = build_job_filter(query, (*engine)->settings().timezone);
    if (!filter) co_return bad_request(std::move(filter.error().message));
    const auto limit = static_cast<std::uint64_t>(bounded_limit(filter->limit, printer::kMaxLotSummaries));
    // Only the line and the time range reach the summaries. The other filter fields, such as lot
    // or product, have no effect on this answer.
    co_return co_await on_pool([log = (*engine)->job_log(), f = std::move(*filter), limit] {
        return log->lot_summaries(f.line, f.since, f.until, limit);
    });
}

boost::asio::awaitable<AssuranceResult<printer::LotRecall>> AssuranceApi::lot_recall(std::string lot,
                                                                                     TraceQuery query) const {
    // The lot is checked before the engine, so a blank one is a bad request even when no engine
    // runs.
    const std::string key(core::trim_unicode(lot));
    if (key.empty()) co_return bad_request("a recall needs the lot (or batch) to look for");
    auto engine = running_engine();
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    auto filter = build_job_filter(query, (*engine)->settings().timezone);
    if (!filter) co_return bad_request(std::move(filter.error().message));
    // The path's lot replaces any lot or batch in the query, so a unit matches when either field
    // holds the key. The remaining filters, such as line and dates, still narrow the recall.
    filter->lot.reset();
    filter->batch.reset();
    filter->lot_or_batch = key;
    co_return co_await on_pool(
        [log = (*engine)->job_log(), f = std::move(*filter), key] { return printer::build_lot_recall(*log, key, f); });
}

}  // namespace kelm::assurance
