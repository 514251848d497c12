// A process-wide count that moves whenever a credential may have ended: a
// user disabled, a named token revoked, a session deleted. A connection that
// outlives the request that admitted it compares the count with the one it
// saw and asks the identity store again only when it moved.
#pragma once

#include <cstdint>

namespace kelm::iam {

std::uint64_t credential_generation();

// Moves the count; called once the ending write is in the store, so that a
// reader who sees the new count also sees the write.
void credential_ended();

}  // namespace kelm::iam
