// The engine's one shared-draft room: built by the first caller, with the
// draft read from beside flow.json and a deploy watcher on the runtime.
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "collab/draft_store.hpp"
#include "collab/live_deploys.hpp"
#include "collab/room.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/release_manager.hpp"
#include "flow/node_env/next_notification.hpp"

namespace kelm::pipeline {
namespace {

namespace asio = boost::asio;

// Follows the deploy announcements until the channel closes; every version
// reaches the room in order, and lost ones are skipped as the blocking
// watcher skips them.
asio::awaitable<void> watch_deploys(std::shared_ptr<collab::CollabRoom> room,
                                    core::BroadcastReceiver<std::uint64_t> deploys,
                                    std::shared_ptr<release::versions::VersionStore> store,
                                    bool protected_environment) {
    while (true) {
        auto next = co_await node_env::next_notification(deploys);
        if (std::holds_alternative<core::Closed>(next)) co_return;
        if (const auto* version = std::get_if<std::uint64_t>(&next))
            collab::on_live_deploy(*room, *version, store.get(), protected_environment);
    }
}

}  // namespace

std::shared_ptr<collab::CollabRoom> PipelineExecutor::collab_room() {
    if (collab_ready_.load(std::memory_order_acquire)) return collab_room_;
    // Callers that arrive during the start-up wait for it here; a start-up
    // that throws leaves the slot empty for the next caller.
    std::lock_guard lock(collab_mu_);
    if (!collab_ready_.load(std::memory_order_relaxed)) {
        collab_room_ = start_collab_room();
        collab_ready_.store(true, std::memory_order_release);
    }
    return collab_room_;
}

std::shared_ptr<collab::CollabRoom> PipelineExecutor::started_collab_room() const {
    if (collab_ready_.load(std::memory_order_acquire)) return collab_room_;
    return nullptr;
}

std::shared_ptr<collab::CollabRoom> PipelineExecutor::start_collab_room() {
    // Subscribed before the live flow is read: a deploy published while the
    // draft loads reaches the room, and one it already read is a no-op there.
    auto deploys = flow_state_.deploy_notifications().subscribe();
    const auto live = flow_state_.live();
    std::optional<std::filesystem::path> dir;
    if (auto path = flow_state_.flow_path()) dir = path->parent_path();
    static const model::FlowDoc kEmptyFlow;
    auto room = collab::DraftStore::load(dir, live->flow ? *live->flow : kEmptyFlow, live->version);

    const auto release = flow_state_.release_manager();
    const bool protected_environment = release && release->protected_environment().has_value();
    auto store = release ? release->versions() : nullptr;
    // The watcher always runs on the runtime, also when the first caller is
    // a thread of the blocking pool: a room without one would miss every
    // later deploy for the engine's life.
    if (runtime_) {
        asio::co_spawn(asio::make_strand(runtime_),
                       watch_deploys(room, std::move(deploys), std::move(store), protected_environment),
                       asio::detached);
    } else {
        spdlog::warn("collaboration room started without a runtime: deploys by other routes are not followed");
    }
    return room;
}

}  // namespace kelm::pipeline
