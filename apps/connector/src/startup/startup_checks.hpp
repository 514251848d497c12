// Small steps of the start-up: the loopback test of the bind address, the
// process-wide state-directory slot, `--check-config`, and the settings whose
// subsystem this build does not carry.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace kelm::startup {

std::string trim_ascii(std::string_view s);

// "localhost" in any case, 127.x.y.z or ::1, brackets at either end removed.
bool is_loopback(std::string_view bind_addr);

// Set once; a second setting is ignored.
void record_state_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> state_dir();

}  // namespace kelm::startup
