// Videojet CLARiTY printers over their text communication: one command
// line per job (select a stored job and set fields, or set fields only),
// answered by ACK or ERR; GST for the status.
#pragma once

#include "printer/driver/printer_driver.hpp"
#include "printer/proto/zipher_options.hpp"

namespace kelm::printer::drivers {

class ZipherDriver final : public driver::PrinterDriver {
public:
    explicit ZipherDriver(proto::ZipherOptions options) : options_(std::move(options)) {}

    std::string_view name() const override { return "zipher"; }
    link::PrinterResult<void> check_job(const driver::JobPlan& job) const override;
    bool resends_all_fields() const override { return false; }
    driver::ConfirmLevel confirm_level() const override { return driver::ConfirmLevel::acked; }
    boost::asio::awaitable<link::PrinterResult<void>> on_connect(link::PrinterLink& link) const override;
    boost::asio::awaitable<link::PrinterResult<driver::StepNotes>> print(
        link::PrinterLink& link, const driver::JobPlan& job, driver::PrintProgress& progress) const override;
    boost::asio::awaitable<link::PrinterResult<nlohmann::json>> status(link::PrinterLink& link) const override;

private:
    proto::ZipherOptions options_;
};

}  // namespace kelm::printer::drivers
