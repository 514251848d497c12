// Value checks shared by several drivers: printable ASCII, and the field
// names of the text-communication family.
#pragma once

#include <string_view>

#include "printer/link/printer_error.hpp"

namespace kelm::printer::driver {

// Every byte 0x20..0x7E and none of `excluded`; failures are `invalid`.
link::PrinterResult<void> check_printable(std::string_view label, std::string_view value,
                                          std::string_view excluded = {});

link::PrinterResult<void> zipher_check_field_name(std::string_view name);

}  // namespace kelm::printer::driver
