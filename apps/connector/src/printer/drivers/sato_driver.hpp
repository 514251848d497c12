// SATO label printers in SBPL: inline templates or stored form overlays,
// after an ENQ status pre-check.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "printer/driver/printer_driver.hpp"
#include "printer/drivers/label_template.hpp"
#include "printer/proto/sato_options.hpp"

namespace kelm::printer::drivers {

// A template in the manual's notation ("<A>...<Z>"), normalised, parsed
// and with its literal text converted and encoded; the message of a
// failure names the template.
Result<std::vector<LabelPart>> prepare_sato_template(std::string_view name, std::string_view text,
                                                     proto::PrinterEncoding encoding);

class SatoDriver final : public driver::PrinterDriver {
public:
    SatoDriver(std::map<std::string, std::vector<LabelPart>> templates, bool precheck, proto::PrinterEncoding encoding)
        : templates_(std::move(templates)), precheck_(precheck), encoding_(encoding) {}

    std::string_view name() const override { return "sato"; }
    link::PrinterResult<void> check_job(const driver::JobPlan& job) const override;
    bool resends_all_fields() const override { return false; }
    driver::ConfirmLevel confirm_level() const override { return driver::ConfirmLevel::sent; }
    boost::asio::awaitable<link::PrinterResult<driver::StepNotes>> print(
        link::PrinterLink& link, const driver::JobPlan& job, driver::PrintProgress& progress) const override;
    boost::asio::awaitable<link::PrinterResult<nlohmann::json>> status(link::PrinterLink& link) const override;

private:
    std::map<std::string, std::vector<LabelPart>> templates_;
    bool precheck_;
    proto::PrinterEncoding encoding_;
};

}  // namespace kelm::printer::drivers
