// The logger of one module target ("kelm_loom::config"), made on first use
// from the default logger. One registry lock for every area, so two areas
// asking for the same target at once get the same logger.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace kelm::core {

std::shared_ptr<spdlog::logger> module_logger(const std::string& target);

}  // namespace kelm::core
