// How the room follows versions that become live by other routes: each
// announced version moves the draft's base version and starts the authors
// over, and in a protected environment the draft follows the live flow.
#pragma once

#include <cstdint>
#include <memory>

#include "core/broadcast_channel.hpp"

namespace kelm::release::versions {
class VersionStore;
}

namespace kelm::collab {

class CollabRoom;

// One announced version: "deployed" to everyone unless the room has seen it
// (or its own deploy is running); in a protected environment then a reset
// to that version's document. The store is optional.
void on_live_deploy(CollabRoom& room, std::uint64_t version, release::versions::VersionStore* store,
                    bool protected_environment);

// Runs until the deploy channel closes; notifications missed by lagging are
// skipped. Blocks: give it a thread of its own.
void watch_live_deploys(std::shared_ptr<CollabRoom> room, core::BroadcastReceiver<std::uint64_t> deploys,
                        std::shared_ptr<release::versions::VersionStore> store, bool protected_environment);

}  // namespace kelm::collab
