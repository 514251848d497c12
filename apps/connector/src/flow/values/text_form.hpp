// Single values of a record as text (for keys, file names and job fields)
// and the masking of credentials in failure texts before they reach logs,
// traces or dead letters.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelm::pipeline::values {

// A string as it stands, a boolean as "true"/"false", an integer in decimal
// digits, a float by the service's float rule ("1.0", "0.00001", "1e+16",
// "1e-6"); none for null, arrays and objects, which have no one-line text.
std::optional<std::string> scalar_to_text(const nlohmann::json& value);

// `text` with the registered secret values masked first, then each of
// `values` longer than 3 bytes, in the order given, at every occurrence in
// the text as the earlier steps left it; each becomes "***". The text is
// only copied when something is replaced.
std::string redact_with_values(std::string text, const std::vector<std::string>& values);

}  // namespace kelm::pipeline::values
