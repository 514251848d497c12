// The flow model's logger, "kelm_loom::pipeline", registered on first use.
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace kelm::pipeline::model {

std::shared_ptr<spdlog::logger> pipeline_logger();

}  // namespace kelm::pipeline::model
