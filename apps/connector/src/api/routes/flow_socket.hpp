// The flow editor's live socket: once a second the counters and rates of
// every node, a notice for each deployed version, and the debug events of
// the nodes the client asks for, at most 50 between two ticks; the rest are
// counted and reported as dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/routes/socket_caller.hpp"
#include "http/http_message.hpp"
#include "flow/debug/debug_watch.hpp"
#include "engine/executor/flow_state.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

namespace kelm::api::routes {

inline constexpr std::chrono::seconds kFlowTickPeriod{1};
inline constexpr std::chrono::seconds kFlowRateWindow{5};
inline constexpr std::uint32_t kFlowEventsPerTick = 50;
inline constexpr std::size_t kFlowDebugIds = 4096;
// What the watched ids of one socket may hold together: the registry and the
// socket each keep a copy for as long as the socket stays open.
inline constexpr std::size_t kFlowDebugIdBytes = 64 * 1024;
// The node ids a debug watch takes, each once: at most kFlowDebugIds looked
// at and kFlowDebugIdBytes of them kept, whoever asks (a socket or a tool).
struct DebugIdBound {
    std::set<std::string, std::less<>> ids;
    std::size_t looked_at = 0;
    std::size_t bytes = 0;
    // False once the watch is full: the ids after it are left out.
    bool add(const std::string& id) {
        if (looked_at++ == kFlowDebugIds || bytes + id.size() > kFlowDebugIdBytes) return false;
        if (ids.insert(id).second) bytes += id.size();
        return true;
    }
};

// How often a session looks at its channels and its client's messages
// between ticks: the engine's channels cannot wake a coroutine.
inline constexpr std::chrono::milliseconds kFlowPollInterval{20};

// The rate window of one client: a snapshot of every node's `in` counter per
// tick, kept while at most five seconds old.
class FlowStatsWindow {
public:
    using Clock = std::chrono::steady_clock;

    // {nodes, sources} of one tick at `now` over the live flow's counters
    // and source bindings; the snapshot of this tick joins the window.
    nlohmann::json tick(Clock::time_point now, const pipeline::executor::LiveFlow& live);

    std::size_t size() const { return window_.size(); }

private:
    std::deque<std::pair<Clock::time_point, std::map<std::string, std::uint64_t, std::less<>>>> window_;
};

// The new watch a client message asks for: {"debug": "all" | "off" | [ids]};
// none for anything else (no change).
std::optional<pipeline::debug::WatchSelection> debug_request(std::string_view message);

// Whether a watch selects the node.
bool watch_wants(const pipeline::debug::WatchSelection& selection, std::string_view node_id);

// The session of one client, running on the engine's runtime from the
// upgrade until the client goes away or the engine's channels close. A
// change of the debug watch waits for `caller`'s access to be confirmed;
// once it has ended the socket is closed instead.
std::shared_ptr<http::WebSocketSession> flow_socket(std::shared_ptr<pipeline::PipelineExecutor> engine,
                                                    std::optional<SocketCaller> caller = std::nullopt);

}  // namespace kelm::api::routes
