// Random bytes for ids that only need to differ (request ids), drawn from a
// generator of the calling thread seeded once from the system's: no system
// call per id. Never for secrets, tokens or keys: those take the system
// random source directly.
#pragma once

#include <cstdint>
#include <span>

namespace kelm::core {

void fill_thread_random(std::span<std::uint8_t> out);

}  // namespace kelm::core
