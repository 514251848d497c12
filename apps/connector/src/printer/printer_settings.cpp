/*
 * Gives YAML text, JSON text and a parsed JSON value each an entry to the core readers, all for
 * the same PrinterConfig record and its one field declaration.
 */
#include "printer/printer_settings.hpp"

#include "core/record.hpp"
#include "core/yaml_record.hpp"

namespace kelm::printer {

Result<PrinterConfig> PrinterConfig::from_yaml(std::string_view text) {
    return core::read_yaml_text<PrinterConfig>(text);
}

Result<PrinterConfig> PrinterConfig::from_json_text(std::string_view text) {
    return core::read_json_text<PrinterConfig>(text);
}

Result<PrinterConfig> PrinterConfig::from_json_value(const nlohmann::json& value) {
    return core::read_json_value<PrinterConfig>(value);
}

}  // namespace kelm::printer
