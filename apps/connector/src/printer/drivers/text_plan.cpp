#include "printer/drivers/text_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "printer/driver/driver_checks.hpp"
#include "printer/drivers/job_numbers.hpp"
#include "printer/drivers/text_template.hpp"

namespace kelm::printer::drivers {

namespace {

using link::printer_fail;
using link::PrinterErrorKind;

}  // namespace

link::PrinterResult<std::vector<PlannedCommand>> text_template_plan(const proto::TemplateSet& templates,
                                                                    const driver::JobPlan& job,
                                                                    std::string_view excluded) {
    if (job.message) {
        if (auto ok = driver::check_printable("message", *job.message, excluded); !ok) {
            return std::unexpected(ok.error());
        }
    }
    for (const auto& [name, value] : job.fields) {
        if (auto ok = driver::check_printable(fmt::format("field '{}'", name), value, excluded); !ok) {
            return std::unexpected(ok.error());
        }
    }
    const auto* set = std::get_if<driver::CounterSet>(&job.counter);
    if (set && !all_digits(set->digits)) {
        return printer_fail(PrinterErrorKind::invalid, fmt::format("counter value '{}' must be digits", set->digits));
    }
    const bool has_counter = !std::holds_alternative<std::monostate>(job.counter);
    TextLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "message") return job.message;
        if (name == "counter") {
            if (std::holds_alternative<driver::CounterReset>(job.counter)) return std::string("reset");
            if (set) return set->digits;
            return std::nullopt;
        }
        for (const auto& [field, value] : job.fields) {
            if (field == name) return value;
        }
        if (auto d = templates.defaults.find(std::string(name)); d != templates.defaults.end()) return d->second;
        return std::nullopt;
    };
    std::vector<PlannedCommand> commands;
    auto add = [&](std::string_view key, const std::optional<std::string>& text,
                   std::string label) -> link::PrinterResult<void> {
        if (!text) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("job needs {} but this printer has no '{}' template", key, key));
        }
        auto rendered = render_text_template(*text, lookup);
        if (!rendered) {
            return printer_fail(PrinterErrorKind::invalid,
                                fmt::format("{} template: {}", key, rendered.error().message));
        }
        commands.push_back({std::move(*rendered), std::move(label)});
        return {};
    };
    if (job.message) {
        if (auto ok = add("select", templates.select, fmt::format("select message {}", *job.message)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (!job.fields.empty()) {
        if (auto ok = add("data", templates.data, fmt::format("set {} field(s)", job.fields.size())); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (has_counter) {
        if (auto ok = add("counter", templates.counter, set ? "set counter" : "reset counter"); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return commands;
}

link::PrinterResult<std::optional<std::string>> render_status_template(const proto::TemplateSet& templates) {
    if (!templates.status) return std::optional<std::string>{};
    auto rendered = render_text_template(*templates.status, [](std::string_view) { return std::nullopt; });
    if (!rendered) {
        return printer_fail(PrinterErrorKind::invalid, fmt::format("status template: {}", rendered.error().message));
    }
    return std::optional<std::string>(std::move(*rendered));
}

}  // namespace kelm::printer::drivers
