/*
 * Answers a named assurance view for an app. The arguments are read into a TraceQuery, one
 * AssuranceApi read is awaited, and its result is flattened into rows; board, recall and report
 * add a record for what does not fit a row. Errors from the API are passed on unchanged.
 */
#include "assurance/engine/assurance_data_source.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "assurance/engine/line_board_json.hpp"
#include "assurance/engine/line_report_json.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "printer/joblog/job_log_json.hpp"

namespace kelm::assurance {

namespace {

using nlohmann::json;

// Digits with an optional leading '+', no overflow.
std::optional<std::uint64_t> unsigned_text(std::string_view text) {
    // One sign is dropped, so "+5" gives 5, while "+" and "++5" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently. At the top of
        // the range, 1844674407370955161 can still take the digit 5, which gives the largest
        // 64-bit value, but not 6.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

TraceQuery query_of(const json& args) {
    TraceQuery q;
    q.batch = app_arg_text(args, "batch");
    q.lot = app_arg_text(args, "lot");
    q.order = app_arg_text(args, "order");
    q.product = app_arg_text(args, "product");
    q.line = app_arg_text(args, "line");
    q.printer = app_arg_text(args, "printer");
    q.code = app_arg_text(args, "code");
    q.status = app_arg_text(args, "status");
    q.verify = app_arg_text(args, "verify");
    q.from = app_arg_text(args, "from");
    q.to = app_arg_text(args, "to");
    // Text that is not a whole number, such as "-5" or "2.5", leaves the limit unset, as if none
    // had been given. Surrounding spaces are not removed, so " 5" is passed over too.
    if (auto limit = app_arg_text(args, "limit")) q.limit = unsigned_text(*limit);
    return q;
}

json finite_or_null(const std::optional<double>& v) {
    // JSON has no NaN or infinity, so such a value goes out as null, like an absent one.
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

json line_or_null(const std::optional<std::string>& line) {
    return line ? json(*line) : json(nullptr);
}

// The report's ordered form as a plain value: the view's objects are sorted.
json plain(const nlohmann::ordered_json& v) {
    if (v.is_object()) {
        json out = json::object();
        for (const auto& [k, item] : v.items()) out[k] = plain(item);
        return out;
    }
    if (v.is_array()) {
        json out = json::array();
        for (const auto& item : v) out.push_back(plain(item));
        return out;
    }
    if (v.is_boolean()) return v.get<bool>();
    // is_number_integer() is also true for unsigned values, so the unsigned case must come first;
    // otherwise a value above the int64 range would turn negative.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    return nullptr;
}

DataSourceAnswer board_answer(const LineBoard& board) {
    DataSourceAnswer out;
    json lines = json::array();
    for (const auto& line : board.lines) {
        // Rows are per printer: a line without printers adds no row but still appears in the
        // record's `lines`.
        for (const auto& p : line.printers) {
            auto row = line_status_to_json(p);
            row["line"] = line_or_null(line.line);
            row["line_status"] = line.status;
            out.rows.push_back(std::move(row));
        }
        lines.push_back({{"line", line_or_null(line.line)},
                         {"status", line.status},
                         {"jobs", line.counts.jobs},
                         {"failed", line.counts.failed},
                         {"verified", line.counts.verified},
                         {"unverified", line.counts.unverified},
                         {"pending", line.pending},
                         {"verification_rate", finite_or_null(line.verification_rate)},
                         {"jobs_per_hour", finite_or_null(line.jobs_per_hour)},
                         {"printers", line.printers.size()},
                         {"unverified_streak", line.unverified_streak}});
    }
    out.record = json{{"generated_at", board.generated_at},
                      {"window", board_window_to_json(board.window)},
                      {"lines", std::move(lines)}};
    return out;
}

DataSourceAnswer report_answer(const LineReport& report) {
    DataSourceAnswer out;
    for (const auto& window : report.windows) {
        for (const auto& line : window.lines) {
            for (const auto& p : line.printers) {
                // A printer gets one row for every window that lists it, so a day with three
                // shifts can give four rows, told apart by `window`.
                auto row = plain(serialize_printer_stats(p));
                row["window"] = window.name;
                row["line"] = line_or_null(line.line);
                out.rows.push_back(std::move(row));
            }
        }
    }
    // The record describes the first window, which is the day or the one shift asked for. The test
    // is needed because front() on an empty vector is undefined.
    if (!report.windows.empty()) {
        const auto& first = report.windows.front();
        out.record = json{{"window", first.name},
                          {"from", first.from},
                          {"to", first.to},
                          {"totals", printer::job_counts_to_json(first.totals)}};
    }
    return out;
}

}  // namespace

std::optional<std::string> app_arg_text(const json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    std::string text;
    if (it->is_string()) {
        text = it->get<std::string>();
    } else if (it->is_number()) {
        // A number is turned into its JSON text, so an argument of 7 filters like "7".
        text = core::to_json_text(*it);
    } else if (it->is_boolean()) {
        text = it->get<bool>() ? "true" : "false";
    } else {
        // Null, arrays and objects count as not given.
        return std::nullopt;
    }
    // Trimming serves the blank test alone; the text is returned with its spaces, so " B " stays "
    // B ".
    if (core::trim_unicode(text).empty()) return std::nullopt;
    return text;
}

boost::asio::awaitable<AssuranceResult<DataSourceAnswer>> assurance_data_source(const AssuranceApi& api,
                                                                                std::string view, json args) {
    // `view` and `args` are taken by value and live in the coroutine across its awaits; `api` is a
    // reference and must outlive the call.
    const auto query = query_of(args);
    if (view == "jobs") {
        auto jobs = co_await api.traceability_jobs(query);
        if (!jobs) co_return std::unexpected(std::move(jobs.error()));
        DataSourceAnswer out;
        for (const auto& job : *jobs) out.rows.push_back(printer::job_record_json(job));
        co_return out;
    }
    if (view == "lots") {
        auto lots = co_await api.list_lots(query);
        if (!lots) co_return std::unexpected(std::move(lots.error()));
        DataSourceAnswer out;
        for (const auto& lot : *lots) out.rows.push_back(printer::lot_summary_json(lot));
        co_return out;
    }
    if (view == "board") {
        auto board = co_await api.line_board(query.line);
        if (!board) co_return std::unexpected(std::move(board.error()));
        co_return board_answer(*board);
    }
    if (view == "recall") {
        // The lot wins when both are given; the batch is used when there is no lot.
        const auto key = query.lot ? query.lot : query.batch;
        // With nothing selected the answer is a record and no rows, whereas lot_recall refuses a
        // blank key with an error.
        if (!key) co_return DataSourceAnswer{{}, json{{"empty", "no lot selected"}}};
        auto report = co_await api.lot_recall(*key, query);
        if (!report) co_return std::unexpected(std::move(report.error()));
        DataSourceAnswer out;
        for (const auto& job : report->jobs) out.rows.push_back(printer::recall_job_json(job));
        out.record = json{{"key", report->key},
                          {"summary", printer::recall_summary_json(report->summary)},
                          {"printers", printer::lot_recall_to_json(report->printers)}};
        co_return out;
    }
    if (view == "report") {
        auto report =
            co_await api.line_report(app_arg_text(args, "day"), app_arg_text(args, "shift"), query.line);
        if (!report) co_return std::unexpected(std::move(report.error()));
        co_return report_answer(*report);
    }
    // View names are compared exactly, so "Jobs" ends up here as well.
    co_return bad_request(fmt::format("unknown assurance view '{}' (board, jobs, recall, lots, report)", view));
}

}  // namespace kelm::assurance
