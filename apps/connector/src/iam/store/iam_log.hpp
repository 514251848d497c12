// The logger of the identity code, target "kelm_loom::iam".
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace kelm::iam {

// Registered on first use with the default logger's sinks and level.
std::shared_ptr<spdlog::logger> iam_logger();

}  // namespace kelm::iam
