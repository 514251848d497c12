// What the engine keeps of the running flow beside its route table: the live
// flow record deploys compare their base version with, the lock that
// serialises deploys, where flow.json lives, the legacy files the first
// deploy sets aside, the deploy announcements, the release management and
// the installed webhooks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/broadcast_channel.hpp"
#include "engine/executor/webhook_table.hpp"
#include "flow/model/flow_doc.hpp"
#include "flow/model/node_step.hpp"
#include "flow/node_env/async_semaphore.hpp"

namespace kelm::pipeline {
class ReleaseManager;
}

namespace kelm::pipeline::executor {

// One object per node id, shared by every pipeline holding the node and
// carried from one load to the next while the id stays.
using NodeCounters = model::NodeStats;
using NodeCounterMap = std::map<std::string, std::shared_ptr<NodeCounters>, std::less<>>;

// (route key, source node id) of each installed pipeline.
using RouteSummary = std::vector<std::pair<std::string, std::string>>;

// The running flow, replaced whole by each load and deploy.
struct LiveFlow {
    RouteSummary route_summary;
    // What the next deploy's `if_version` is compared with; 0 before the
    // first load.
    std::uint64_t version = 0;
    std::shared_ptr<const model::FlowDoc> flow;
    bool seeded = false;
    std::shared_ptr<const NodeCounterMap> node_counters;
    // `flow` with the package sub-flows its pipelines were built from: a
    // package upgraded since changes nothing that runs until the next deploy.
    // Null when it calls none.
    std::shared_ptr<const model::FlowDoc> with_packages;
};

class FlowState {
public:
    FlowState();
    ~FlowState();
    FlowState(const FlowState&) = delete;
    FlowState& operator=(const FlowState&) = delete;

    // Never null: an empty record (version 0) before the first load.
    std::shared_ptr<const LiveFlow> live() const;
    void publish(std::shared_ptr<const LiveFlow> live);

    // Held by a deploy from its start to its reply.
    const node_env::AsyncSemaphore& deploy_lock() const { return deploy_lock_; }

    // The path of flow.json: the first call stores `path`, later calls
    // keep what is stored; returns the stored path.
    std::filesystem::path keep_flow_path(const std::filesystem::path& path);
    std::optional<std::filesystem::path> flow_path() const;

    // The legacy pipeline files the seed read, until a deploy takes them.
    void set_pending_legacy(std::vector<std::filesystem::path> files);
    std::vector<std::filesystem::path> take_pending_legacy();

    // The number of every deployed version, as it goes live.
    core::BroadcastChannel<std::uint64_t>& deploy_notifications() { return notifications_; }

    // Set once; later calls change nothing and answer false.
    bool set_release_manager(std::shared_ptr<ReleaseManager> manager);
    // Null when the engine has none.
    std::shared_ptr<ReleaseManager> release_manager() const;

    WebhookTable& webhooks() { return webhooks_; }
    const WebhookTable& webhooks() const { return webhooks_; }

private:
    mutable std::shared_mutex live_mu_;
    std::shared_ptr<const LiveFlow> live_;

    node_env::AsyncSemaphore deploy_lock_{1};

    mutable std::mutex slots_mu_;
    std::optional<std::filesystem::path> flow_path_;
    bool release_set_ = false;
    std::shared_ptr<ReleaseManager> release_;

    std::mutex legacy_mu_;
    std::vector<std::filesystem::path> pending_legacy_;

    core::BroadcastChannel<std::uint64_t> notifications_;
    WebhookTable webhooks_;
};

}  // namespace kelm::pipeline::executor
