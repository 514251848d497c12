/*
 * Builds the default AppConfig by value-initialisation and reads one through the generic record
 * reader.
 */
#include "config/app_config.hpp"

#include "core/record.hpp"

namespace kelm::config {

AppConfig AppConfig::defaults() {
    return AppConfig{};
}

Result<AppConfig> config_from_yaml_value(core::ValueSource& top) {
    return core::read<AppConfig>(top);
}

}  // namespace kelm::config
