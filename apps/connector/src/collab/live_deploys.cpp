/*
 * Brings the shared draft's room up to date with each version that goes live. The version is
 * announced first, with its metadata if the store can give it. In a protected environment the
 * draft is then reset to the stored flow, unless the store has none to give.
 */
#include "collab/live_deploys.hpp"

#include "collab/room.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::collab {

void on_live_deploy(CollabRoom& room, std::uint64_t version, release::versions::VersionStore* store,
                    bool protected_environment) {
    std::optional<release::versions::VersionMeta> meta;
    if (store != nullptr) {
        // Unreadable metadata is announced as unknown.
        if (auto read = store->meta(version); read && *read) meta = std::move(**read);
    }
    room.note_live_deploy(version, meta);
    if (!protected_environment || store == nullptr) return;
    auto stored = store->get(version);
    if (!stored || !*stored) return;
    room.reset((*stored)->flow, version, (*stored)->meta.actor, "live");
}

void watch_live_deploys(std::shared_ptr<CollabRoom> room, core::BroadcastReceiver<std::uint64_t> deploys,
                        std::shared_ptr<release::versions::VersionStore> store, bool protected_environment) {
    while (true) {
        // A second without a deploy ends the wait; the loop then goes round again until the
        // channel is closed.
        auto next = deploys.recv_for(std::chrono::seconds(1));
        if (std::holds_alternative<core::Closed>(next)) return;
        if (const auto* version = std::get_if<std::uint64_t>(&next))
            on_live_deploy(*room, *version, store.get(), protected_environment);
    }
}

}  // namespace kelm::collab
