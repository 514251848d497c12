// The logger of the key and sealing code, target "kelm_loom::crypto". Private
// to this folder: callers outside only see the events it writes.
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace kelm::secrets {

// Registered on first use with the default logger's sinks and level, so the
// process's logging set-up governs it like every other target.
std::shared_ptr<spdlog::logger> crypto_logger();

}  // namespace kelm::secrets
