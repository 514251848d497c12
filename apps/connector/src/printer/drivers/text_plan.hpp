// Turning a job into the rendered commands of a template-driven printer
// (select, data, counter), and rendering its status query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printer/driver/printer_driver.hpp"
#include "printer/proto/template_set.hpp"

namespace kelm::printer::drivers {

struct PlannedCommand {
    // Without terminator or frame.
    std::string bytes;
    // Names the command in step notes and messages.
    std::string label;
    bool operator==(const PlannedCommand&) const = default;
};

// A message or field value holding a byte of `excluded` is refused: a value
// that ends a command early would send the printer a command of its own.
link::PrinterResult<std::vector<PlannedCommand>> text_template_plan(const proto::TemplateSet& templates,
                                                                    const driver::JobPlan& job,
                                                                    std::string_view excluded = {});
link::PrinterResult<std::optional<std::string>> render_status_template(const proto::TemplateSet& templates);

}  // namespace kelm::printer::drivers
