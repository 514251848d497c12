// What the stack's tests share: deadlines a few seconds out and the prefix of
// the security policy URIs.
#pragma once

#include <chrono>

#include "opcua/socket.hpp"

namespace kelm::opcua::testing {

inline constexpr const char* kPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";

inline Deadline in_seconds(int s) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(s);
}

}  // namespace kelm::opcua::testing
