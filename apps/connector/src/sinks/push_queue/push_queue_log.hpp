// The logger the push queue and its writer write to ("kelm_loom::pusher").
// Private to this folder.
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace kelm::sinks::push_queue {

inline constexpr const char* kPushLogTarget = "kelm_loom::pusher";

std::shared_ptr<spdlog::logger> push_log();

}  // namespace kelm::sinks::push_queue
