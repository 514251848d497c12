// ZPL II label printers: stored formats recalled with their numbered
// fields, or inline templates; the host status query serves the pre-check,
// the print confirmation and the status operation.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "printer/driver/printer_driver.hpp"
#include "printer/proto/zebra_options.hpp"

namespace kelm::printer::drivers {

// The ^FH form of a value: printable bytes stay, except ^ _ ~; every other
// byte becomes _XX.
std::string zpl_hex_escape(std::string_view value);

// A template value: at most 3072 characters, then hex-escaped for a field
// with ^FH.
Result<std::string> zebra_escape(std::string_view value);

class ZebraDriver final : public driver::PrinterDriver {
public:
    // `options` as the definition checks leave them: drive upper-cased,
    // templates normalised.
    explicit ZebraDriver(proto::ZebraOptions options) : options_(std::move(options)) {}

    std::string_view name() const override { return "zebra"; }
    link::PrinterResult<void> check_job(const driver::JobPlan& job) const override;
    bool resends_all_fields() const override { return false; }
    driver::ConfirmLevel confirm_level() const override {
        return options_.confirm ? driver::ConfirmLevel::printed : driver::ConfirmLevel::sent;
    }
    boost::asio::awaitable<link::PrinterResult<driver::StepNotes>> print(
        link::PrinterLink& link, const driver::JobPlan& job, driver::PrintProgress& progress) const override;
    boost::asio::awaitable<link::PrinterResult<nlohmann::json>> status(link::PrinterLink& link) const override;

private:
    proto::ZebraOptions options_;
};

}  // namespace kelm::printer::drivers
