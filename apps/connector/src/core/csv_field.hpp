// One CSV field made safe for spreadsheets: the reconcile report's CSV and
// the audit export write their cells through it, so both guard formulas the
// same way.
#pragma once

#include <string>
#include <string_view>

namespace kelm::core {

// Whether a text that opens like a formula still passes unchanged when it
// reads as a plain number ("-12", "+1.5e3").
enum class CsvNumbers : bool { guarded, as_is };

// A text whose first character is '+', '-', '=', '@', a tab or a carriage
// return gets a leading apostrophe, unless `numbers` is `as_is` and the
// text reads as a decimal number (also inf, infinity or nan, signed, in
// any case); a text holding a comma, a double quote,
// a carriage return or a line feed is then enclosed in double quotes with
// each double quote doubled. Any other text is unchanged.
std::string csv_field(std::string_view text, CsvNumbers numbers = CsvNumbers::as_is);

}  // namespace kelm::core
