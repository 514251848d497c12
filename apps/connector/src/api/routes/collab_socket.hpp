// What one editor's collaboration socket holds of its client's frames while
// a send to that client waits.
#pragma once

#include <cstddef>

namespace kelm::api::routes {

// Two messages of the largest size the server reads, and about a minute of
// presence at the room's allowance; pings count as frames of no bytes. A
// client that sends past either while not reading is closed with 1009.
inline constexpr std::size_t kCollabInboxFrames = 4096;
inline constexpr std::size_t kCollabInboxBytes = 8 * 1024 * 1024;

}  // namespace kelm::api::routes
