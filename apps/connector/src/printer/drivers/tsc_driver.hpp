// TSPL label printers: inline templates (one command per CR LF line) or a
// stored program run by name, after an optional status-byte pre-check.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "printer/driver/printer_driver.hpp"
#include "printer/proto/tsc_options.hpp"

namespace kelm::printer::drivers {

// A value for a double-quoted TSPL string: control characters and the
// escape sequence \[ are refused, each quote becomes \["].
Result<std::string> tsc_escape(std::string_view value);

class TscDriver final : public driver::PrinterDriver {
public:
    // `options` with every template normalised to CR LF lines.
    explicit TscDriver(proto::TscOptions options) : options_(std::move(options)) {}

    std::string_view name() const override { return "tsc"; }
    link::PrinterResult<void> check_job(const driver::JobPlan& job) const override;
    bool resends_all_fields() const override { return false; }
    driver::ConfirmLevel confirm_level() const override { return driver::ConfirmLevel::sent; }
    boost::asio::awaitable<link::PrinterResult<driver::StepNotes>> print(
        link::PrinterLink& link, const driver::JobPlan& job, driver::PrintProgress& progress) const override;
    boost::asio::awaitable<link::PrinterResult<nlohmann::json>> status(link::PrinterLink& link) const override;

private:
    proto::TscOptions options_;
};

}  // namespace kelm::printer::drivers
