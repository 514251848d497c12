/*
 * Handles a print whose verification failed. verify_print counts it in the streak of its line or
 * printer, logs a warning, raises an alert on the first and on every Nth failure of the streak,
 * and sends a record to the reject sink if one is set. The streak count taken under the engine's
 * lock decides on the alert and is carried in both the alert and the record.
 */
#include <mutex>

#include <fmt/format.h>

#include "assurance/engine/assurance_engine.hpp"
#include "assurance/engine/engine_log.hpp"

namespace kelm::assurance {

namespace {

// The wording is for the alert title. The log line, the alert details and the reject record keep
// the raw reason.
std::string_view reason_label(std::string_view reason) {
    if (reason == "missed") return "no read-back";
    if (reason == "not_confirmed") return "print not confirmed";
    if (reason == "mismatch") return "wrong code read back";
    return "not verified";
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

void AssuranceEngine::verify_print(UnverifiedPrint report) {
    // Failures without a line are counted under the printer, so printers on one line share a
    // streak.
    const std::string key = report.line ? *report.line : report.printer_id;
    std::uint32_t n = 0;
    {
        // The lock covers just the counters and ends with this block, so logging, the alert
        // callback and the sink run without it. Keeping the count in `n` leaves this report's
        // number unaffected by later ones.
        std::lock_guard lock(mu_);
        ++unverified_prints_;
        n = ++streaks_[key];
    }
    EngineLock::expect_released();
    engine_log()->warn("print verification failed on {} (printer {}, job {}): {} \u2014 {}", key, report.printer_id,
                       report.job_id, report.reason, report.detail);

    // A setting of 0 would make the modulo below divide by zero, so it counts as 1. With 3, the
    // alerts come at counts 1, 3, 6 and 9.
    const std::uint32_t every = std::max<std::uint32_t>(settings_.alert_repeat_every, 1);
    if (n == 1 || n % every == 0) {
        auto alert = core::Alert::make("critical", "print_verification",
                                       fmt::format("Print verification failed on {}: {}", key,
                                                   reason_label(report.reason)),
                                       report.detail);
        alert.value = static_cast<double>(n);
        auto& d = alert.details;
        d.emplace_back("line", key);
        d.emplace_back("printer", report.printer_id);
        d.emplace_back("job", std::to_string(report.job_id));
        d.emplace_back("reason", report.reason);
        if (report.expected) d.emplace_back("expected code", *report.expected);
        if (report.scanned) d.emplace_back("scanned code", *report.scanned);
        const auto& c = report.context;
        for (const auto& [name, value] : {std::pair{"order", &c.order}, std::pair{"batch", &c.batch},
                                          std::pair{"lot", &c.lot}, std::pair{"product", &c.product}})
            if (*value) d.emplace_back(name, **value);
        d.emplace_back("consecutive", std::to_string(n));
        // The shared lock is held through the callback, which therefore must not take alerts_mu_
        // exclusively.
        std::shared_lock lock(alerts_mu_);
        alerts_(std::move(alert));
    }

    std::shared_ptr<RejectSink> sink;
    {
        std::shared_lock lock(sink_mu_);
        // The copied pointer keeps the sink alive during send, even if another one is set
        // meanwhile, and no lock is held while sending.
        sink = sink_;
    }
    if (!sink) return;
    // Missing values are written as null, so the record has the same keys each time, while the
    // alert leaves them out. "at" is the time of this report.
    nlohmann::json record = {
        {"event", "print_unverified"},
        {"reason", report.reason},
        {"line", text_or_null(report.line)},
        {"printer_id", report.printer_id},
        {"job_id", report.job_id},
        {"code", text_or_null(report.expected)},
        {"scanned_code", text_or_null(report.scanned)},
        {"order", text_or_null(report.context.order)},
        {"batch", text_or_null(report.context.batch)},
        {"lot", text_or_null(report.context.lot)},
        {"product", text_or_null(report.context.product)},
        {"detail", report.detail},
        {"consecutive", n},
        {"machine", key},
        {"at", printer::job_log_time(core::Instant::now())},
    };
    sink->send(key, std::move(record));
}

}  // namespace kelm::assurance
