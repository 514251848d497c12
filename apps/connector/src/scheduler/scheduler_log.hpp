// The scheduler's logger, "kelm_loom::scheduler", registered on first use.
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace kelm::scheduler {

std::shared_ptr<spdlog::logger> scheduler_logger();

}  // namespace kelm::scheduler
