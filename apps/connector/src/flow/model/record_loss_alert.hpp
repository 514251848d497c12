// The alert a component raises while it loses records: one at the first
// lost record and one at every hundredth, so operators hear of the loss
// without an alert per record.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelm::pipeline::model {

// `lost` is the component's own running count of lost records. Raises the
// "critical" alert of kind "record_loss" when it is 1 or a multiple of 100
// (0 included), titled "{component}: records are being lost", with the
// message "{detail} ({lost} lost so far).", the count as its value and the
// detail ("component", component). No state, no failure.
void raise_record_loss_alert(std::string_view component, std::uint64_t lost, std::string_view detail);

// For a component that loses several records at once, its count going from
// `before` to `after`: the alert of the highest count among them that
// raises one (the first record, or a hundredth), if any. A batch of three
// first lost records raises the first record's alert; one going from 57 to
// 140 raises the hundredth's.
void raise_record_loss_alert(std::string_view component, std::uint64_t before, std::uint64_t after,
                             std::string_view detail);

}  // namespace kelm::pipeline::model
