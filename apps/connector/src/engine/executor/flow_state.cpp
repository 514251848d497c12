/*
 * Keeps the engine's shared state behind three separate mutexes, so reading the live record never
 * waits on the flow path, release or legacy slots. Readers get a shared_ptr copy and keep that
 * record after a later publish. The path and the manager keep their first value, while taking the
 * legacy list empties it.
 */
#include "engine/executor/flow_state.hpp"

#include "engine/executor/release_manager.hpp"

namespace kelm::pipeline::executor {

FlowState::FlowState()
    : live_(std::make_shared<const LiveFlow>(
          LiveFlow{{}, 0, nullptr, false, std::make_shared<const NodeCounterMap>(), nullptr})) {}

FlowState::~FlowState() = default;

std::shared_ptr<const LiveFlow> FlowState::live() const {
    std::shared_lock lock(live_mu_);
    return live_;
}

void FlowState::publish(std::shared_ptr<const LiveFlow> live) {
    std::unique_lock lock(live_mu_);
    // The old record ends up in the parameter, which outlives the lock, so freeing a large flow
    // does not hold up readers.
    live_.swap(live);
}

std::filesystem::path FlowState::keep_flow_path(const std::filesystem::path& path) {
    std::lock_guard lock(slots_mu_);
    if (!flow_path_) flow_path_ = path;
    return *flow_path_;
}

std::optional<std::filesystem::path> FlowState::flow_path() const {
    std::lock_guard lock(slots_mu_);
    return flow_path_;
}

void FlowState::set_pending_legacy(std::vector<std::filesystem::path> files) {
    std::lock_guard lock(legacy_mu_);
    pending_legacy_ = std::move(files);
}

std::vector<std::filesystem::path> FlowState::take_pending_legacy() {
    std::lock_guard lock(legacy_mu_);
    return std::exchange(pending_legacy_, {});
}

bool FlowState::set_release_manager(std::shared_ptr<ReleaseManager> manager) {
    std::lock_guard lock(slots_mu_);
    // The flag, not the pointer, marks the slot as used, so a null manager fills it too.
    if (release_set_) return false;
    release_set_ = true;
    release_ = std::move(manager);
    return true;
}

std::shared_ptr<ReleaseManager> FlowState::release_manager() const {
    std::lock_guard lock(slots_mu_);
    return release_;
}

}  // namespace kelm::pipeline::executor
