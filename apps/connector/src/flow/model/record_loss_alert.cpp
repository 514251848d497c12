/*
 * Turns a count of lost records into alerts: the batch overload picks at most one count worth
 * reporting and hands it to the single-count overload, which builds and emits the alert.
 */
#include "flow/model/record_loss_alert.hpp"

#include <string>

#include <fmt/format.h>

#include "core/alert.hpp"

namespace kelm::pipeline::model {

void raise_record_loss_alert(std::string_view component, std::uint64_t lost, std::string_view detail) {
    if (lost != 1 && lost % 100 != 0) return;
    auto alert = core::Alert::make("critical", "record_loss", fmt::format("{}: records are being lost", component),
                                   fmt::format("{} ({} lost so far).", detail, lost));
    alert.value = static_cast<double>(lost);
    alert.details.emplace_back("component", std::string(component));
    core::emit_alert(std::move(alert));
}

void raise_record_loss_alert(std::string_view component, std::uint64_t before, std::uint64_t after,
                             std::string_view detail) {
    if (after <= before) return;
    // Integer division drops the remainder: 57 to 140 gives 100, above 57, so it alerts; 110 to
    // 150 also gives 100, which was already passed.
    const std::uint64_t hundredth = after / 100 * 100;
    if (hundredth > before) return raise_record_loss_alert(component, hundredth, detail);
    // Reached only when no hundredth was passed, so 0 to 150 reports 100 and not 1.
    if (before == 0) raise_record_loss_alert(component, 1, detail);
}

}  // namespace kelm::pipeline::model
