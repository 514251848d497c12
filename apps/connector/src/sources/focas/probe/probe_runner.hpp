// The probe: a read-only field test of one CNC control over one session,
// recording every read's outcome and the operator's screen lines.
#pragma once

#include <string>
#include <vector>

#include "sources/focas/probe/probe_report.hpp"

namespace kelm::focas {

// The options the probe command uses when it is given none.
ProbeOptions default_probe_options();

ProbeReport run_focas_probe(FocasClient& client, const ProbeOptions& options);

std::string join_texts(const std::vector<std::string>& texts);
void mark_last_call_refused(std::vector<ProbeCall>& calls, std::vector<std::string> warnings);

// Screen forms of values, as the control's own screens show them.
std::string screen_number(const std::optional<double>& value);
std::string axis_label(const AxisName& axis);
std::string join_decimal_values(const std::vector<std::int32_t>& values);

}  // namespace kelm::focas
