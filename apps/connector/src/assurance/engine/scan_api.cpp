/*
 * Answers requests to report a scan and to list past scans, and turns a scan's outcome into JSON.
 * Both requests first take the running engine and return its error if there is none, so a stopped
 * engine is reported before bad input is. The work that touches the engine or its job log then
 * runs on the pool rather than on the calling coroutine.
 */
#include <algorithm>

#include <fmt/format.h>

#include "assurance/engine/assurance_api.hpp"
#include "assurance/engine/assurance_engine.hpp"
#include "assurance/engine/scan_report.hpp"
#include "core/text.hpp"

namespace kelm::assurance {

// The visitor has one overload per outcome, so a new alternative in the variant fails to compile
// until it gets its own answer here.
nlohmann::json scan_report_to_json(const printer::ScanOutcome& outcome) {
    struct Visit {
        nlohmann::json operator()(const ScanVerified& v) const {
            return {{"result", "verified"}, {"job_id", v.job_id}, {"printer_id", v.printer_id}};
        }
        nlohmann::json operator()(const ScanMismatch& m) const {
            return {{"result", "mismatch"}, {"job_id", m.job_id}, {"printer_id", m.printer_id},
                    {"expected", m.expected}};
        }
        nlohmann::json operator()(const ScanUnexpected&) const { return {{"result", "unexpected"}}; }
    };
    return std::visit(Visit{}, outcome);
}

boost::asio::awaitable<AssuranceResult<ScanOutcome>> AssuranceApi::report_scan(ScanBody scan) const {
    auto engine = running_engine();
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    // The trimmed text serves the checks only; the engine gets the scan with its code as sent.
    const auto code = core::trim_unicode(scan.code);
    if (code.empty()) co_return bad_request("`code` is required");
    if (code.size() > kMaxScanCodeBytes)
        co_return bad_request(fmt::format("`code` is longer than {} bytes", kMaxScanCodeBytes));
    if (auto overlong = overlong_scan_name(scan)) co_return bad_request(std::move(*overlong));
    co_return co_await on_pool([engine = std::move(*engine), scan = std::move(scan)]() -> Result<ScanOutcome> {
        return engine->on_scan(scan, Clock::now());
    });
}

boost::asio::awaitable<AssuranceResult<std::vector<printer::ScanRecord>>> AssuranceApi::list_scans(
    std::optional<std::string> result, std::optional<std::uint64_t> limit) const {
    auto engine = running_engine();
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    if (result && core::trim_unicode(*result).empty()) result.reset();
    // Clamping before the cast keeps a huge limit from turning negative, and a limit of 0 becomes
    // 1 row.
    const auto rows = static_cast<std::int64_t>(
        std::clamp<std::uint64_t>(limit.value_or(kDefaultScanRows), 1, kMaxScanRows));
    co_return co_await on_pool([log = (*engine)->job_log(), result = std::move(result), rows] {
        return log->list_scans(result, rows);
    });
}

}  // namespace kelm::assurance
