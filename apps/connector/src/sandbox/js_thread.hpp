// Plain operating-system threads with a name and a stack size of their own,
// for the script engines (the standard thread offers neither).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace kelm::sandbox {

// Starts a detached thread running `body`; fails with the operating
// system's error text. Names longer than the platform's 15 bytes are cut.
Result<void> start_named_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace kelm::sandbox
