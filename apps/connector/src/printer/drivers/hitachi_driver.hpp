// Hitachi continuous ink jet printers in their standard communication
// protocol: message recall, count block, print items and the clock query,
// every command answered by ACK or NAK.
#pragma once

#include "printer/driver/printer_driver.hpp"
#include "printer/proto/hitachi_options.hpp"

namespace kelm::printer::drivers {

class HitachiDriver final : public driver::PrinterDriver {
public:
    explicit HitachiDriver(proto::HitachiOptions options) : options_(std::move(options)) {}

    std::string_view name() const override { return "hitachi"; }
    link::PrinterResult<void> check_job(const driver::JobPlan& job) const override;
    bool resends_all_fields() const override { return false; }
    driver::ConfirmLevel confirm_level() const override { return driver::ConfirmLevel::acked; }
    boost::asio::awaitable<link::PrinterResult<void>> on_connect(link::PrinterLink& link) const override;
    boost::asio::awaitable<link::PrinterResult<driver::StepNotes>> print(
        link::PrinterLink& link, const driver::JobPlan& job, driver::PrintProgress& progress) const override;
    boost::asio::awaitable<link::PrinterResult<nlohmann::json>> status(link::PrinterLink& link) const override;

private:
    proto::HitachiOptions options_;
};

}  // namespace kelm::printer::drivers
