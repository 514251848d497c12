#include "api/routes/flow_socket.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/routes/node_counters_json.hpp"
#include "core/instant.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "http/http_message.hpp"
#include "http/ws_send.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::api::routes {
namespace {

namespace asio = boost::asio;
namespace debug = pipeline::debug;
using namespace std::chrono_literals;

nlohmann::json nullable_rate(double rate) {
    if (!std::isfinite(rate)) return nullptr;
    return rate;
}

nlohmann::json node_object(const pipeline::model::NodeStats& stats, double rate) {
    nlohmann::json out = node_counters_json(stats);
    out["rate"] = nullable_rate(rate);
    return out;
}

std::string event_text(const debug::DebugEvent& event) {
    nlohmann::json out = debug::debug_sample_to_json(event);
    out["type"] = "event";
    return core::to_json_text(out);
}

class FlowSession final : public http::WebSocketSession, public std::enable_shared_from_this<FlowSession> {
public:
    FlowSession(std::shared_ptr<pipeline::PipelineExecutor> engine, std::optional<SocketCaller> caller)
        : engine_(std::move(engine)),
          caller_(std::move(caller)),
          subscription_(engine_->debug_watch()),
          deploys_(engine_->flow_state().deploy_notifications().subscribe()) {}

    void on_open(std::shared_ptr<http::WebSocketConnection> connection) override {
        {
            std::lock_guard lock(mu_);
            connection_ = connection;
        }
        asio::co_spawn(engine_->runtime(), run(shared_from_this()), asio::detached);
    }

    void on_text(std::string message) override {
        {
            std::lock_guard lock(mu_);
            if (flooded_.load(std::memory_order_relaxed)) return;
            if (inbox_count_.admit(message.size())) {
                inbox_.push_back(std::move(message));
                return;
            }
            flooded_.store(true, std::memory_order_release);
            inbox_ = {};
            inbox_count_.clear();
        }
        // Closed from here: the task may wait in a send for as long as the
        // client does not read.
        end(1009);
    }

    void on_close(std::uint16_t) override {
        closed_.store(true, std::memory_order_release);
        // The server owns the socket; the session must not outlive it holding it.
        std::lock_guard lock(mu_);
        connection_.reset();
    }

private:
    // Sends one text message and waits until the socket has written it, so
    // a slow client slows only this session; false once the socket is
    // closed or the send failed.
    asio::awaitable<bool> send(std::string text) {
        if (closed_.load(std::memory_order_acquire)) co_return false;
        std::shared_ptr<http::WebSocketConnection> connection;
        {
            std::lock_guard lock(mu_);
            connection = connection_;
        }
        if (!connection) co_return false;
        const bool sent = co_await http::send_text_awaited(std::move(connection), std::move(text));
        co_return sent;
    }

    void end(std::uint16_t code, std::string reason = {}) {
        std::shared_ptr<http::WebSocketConnection> connection;
        {
            std::lock_guard lock(mu_);
            connection = std::move(connection_);
        }
        if (connection && !closed_.load(std::memory_order_acquire)) connection->close(code, std::move(reason));
    }

    asio::awaitable<bool> tick() {
        const auto live = engine_->flow_state().live();
        nlohmann::json message = window_.tick(FlowStatsWindow::Clock::now(), *live);
        message["type"] = "stats";
        message["ts"] = core::Instant::now().unix_millis();
        message["unrouted"] = engine_->stats().unrouted.load(std::memory_order_relaxed);
        auto stats_text = core::to_json_text(message);
        if (!co_await send(std::move(stats_text))) co_return false;
        if (dropped_ > 0) {
            auto dropped_text = core::to_json_text(nlohmann::json{{"type", "dropped"}, {"count", dropped_}});
            if (!co_await send(std::move(dropped_text))) co_return false;
            dropped_ = 0;
        }
        sent_this_second_ = 0;
        co_return true;
    }

    // False once the caller's access has ended: the socket is closed and
    // the watch stays as it was.
    asio::awaitable<bool> apply_client_messages() {
        std::vector<std::string> messages;
        {
            std::lock_guard lock(mu_);
            messages.swap(inbox_);
            inbox_count_.clear();
        }
        // Each selection replaces the one before: only the last of a batch
        // is applied, and only when it differs, so that a client sending
        // thousands of node ids as fast as it can changes the registry,
        // which every watched step reads, once a poll at most.
        std::optional<debug::WatchSelection> selection;
        for (auto text = messages.rbegin(); text != messages.rend() && !selection; ++text)
            selection = debug_request(*text);
        if (!selection) co_return true;
        if (caller_) {
            if (!co_await caller_->still_admitted()) {
                end(kAccessEndedClose, std::string(kAccessEndedReason));
                co_return false;
            }
        }
        if (*selection != subscription_.selection()) subscription_.watch(std::move(*selection));
        co_return true;
    }

    // False when the channel is closed or sending failed.
    asio::awaitable<bool> drain_events() {
        while (true) {
            auto received = subscription_.events().try_recv();
            if (auto* event = std::get_if<debug::DebugEventPtr>(&received)) {
                if (!*event || !watch_wants(subscription_.selection(), (*event)->node_id)) continue;
                if (sent_this_second_ < kFlowEventsPerTick) {
                    ++sent_this_second_;
                    auto text = event_text(**event);
                    if (!co_await send(std::move(text))) co_return false;
                } else {
                    ++dropped_;
                }
            } else if (auto* lagged = std::get_if<core::Lagged>(&received)) {
                dropped_ += lagged->missed;
            } else {
                co_return !std::holds_alternative<core::Closed>(received);
            }
        }
    }

    asio::awaitable<bool> drain_deploys() {
        while (true) {
            auto received = deploys_.try_recv();
            if (auto* version = std::get_if<std::uint64_t>(&received)) {
                auto text = core::to_json_text(nlohmann::json{{"type", "deployed"}, {"version", *version}});
                if (!co_await send(std::move(text))) co_return false;
            } else if (std::holds_alternative<core::Lagged>(received)) {
                continue;  // missed notices are lost
            } else {
                co_return !std::holds_alternative<core::Closed>(received);
            }
        }
    }

    static asio::awaitable<void> run(std::shared_ptr<FlowSession> self) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto next_tick = FlowStatsWindow::Clock::now();
        bool going = true;
        while (going && !self->closed_.load(std::memory_order_acquire) &&
               !self->flooded_.load(std::memory_order_acquire)) {
            auto now = FlowStatsWindow::Clock::now();
            if (now >= next_tick) {
                going = co_await self->tick();
                // A late tick does not catch up: the next one is the first
                // period boundary still ahead, after a slow client's send.
                now = FlowStatsWindow::Clock::now();
                while (next_tick <= now) next_tick += kFlowTickPeriod;
            }
            if (going) going = co_await self->apply_client_messages();
            if (going) going = co_await self->drain_events();
            if (going) going = co_await self->drain_deploys();
            if (!going) break;
            now = FlowStatsWindow::Clock::now();
            timer.expires_at(std::min(next_tick, now + kFlowPollInterval));
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // The watch is released with the subscription; a closed channel
        // ends the socket too.
        self->subscription_.watch({});
        self->end(1001);
    }

    std::shared_ptr<pipeline::PipelineExecutor> engine_;
    std::optional<SocketCaller> caller_;
    debug::DebugSubscriber subscription_;
    core::BroadcastReceiver<std::uint64_t> deploys_;
    FlowStatsWindow window_;
    std::uint64_t dropped_ = 0;
    std::uint32_t sent_this_second_ = 0;

    std::atomic<bool> closed_{false};
    // The client sent more than the inbox holds; what it sends is dropped.
    std::atomic<bool> flooded_{false};
    std::mutex mu_;
    std::shared_ptr<http::WebSocketConnection> connection_;
    std::vector<std::string> inbox_;
    http::WsInboxCount inbox_count_;
};

}  // namespace

nlohmann::json FlowStatsWindow::tick(Clock::time_point now, const pipeline::executor::LiveFlow& live) {
    static const pipeline::executor::NodeCounterMap kNoCounters;
    const auto& counters = live.node_counters ? *live.node_counters : kNoCounters;
    std::map<std::string, std::uint64_t, std::less<>> snapshot;
    for (const auto& [id, stats] : counters)
        if (stats) snapshot.emplace(id, stats->in.load(std::memory_order_relaxed));

    while (!window_.empty() && now - window_.front().first > kFlowRateWindow) window_.pop_front();

    nlohmann::json nodes = nlohmann::json::object();
    for (const auto& [id, stats] : counters) {
        if (!stats) continue;
        double rate = 0;
        if (!window_.empty()) {
            const auto& [base_time, base] = window_.front();
            const double elapsed = std::chrono::duration<double>(now - base_time).count();
            const std::uint64_t current = snapshot[id];
            auto it = base.find(id);
            const std::uint64_t before = it == base.end() ? 0 : it->second;
            const double delta = current > before ? static_cast<double>(current - before) : 0.0;
            if (elapsed > 0) rate = std::round(100.0 * delta / elapsed) / 100.0;
        }
        nodes[id] = node_object(*stats, rate);
    }

    nlohmann::json sources = nlohmann::json::object();
    for (const auto& [pattern, node_id] : live.route_summary) {
        auto it = nodes.find(node_id);
        if (it == nodes.end()) continue;
        sources[pattern] = nlohmann::json{{"rate", (*it)["rate"]}, {"last_ts", (*it)["last_ts"]}};
    }

    window_.emplace_back(now, std::move(snapshot));
    return nlohmann::json{{"nodes", std::move(nodes)}, {"sources", std::move(sources)}};
}

std::optional<debug::WatchSelection> debug_request(std::string_view message) {
    auto value = core::parse_json_text(message);
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find("debug");
    if (it == value->end()) return std::nullopt;
    if (it->is_string()) {
        const auto& word = it->get_ref<const std::string&>();
        if (word == "all") return debug::WatchSelection::all();
        if (word == "off") return debug::WatchSelection{};
        return std::nullopt;
    }
    if (!it->is_array()) return std::nullopt;
    DebugIdBound bound;
    for (const auto& element : *it) {
        if (!element.is_string()) continue;
        if (!bound.add(element.get_ref<const std::string&>())) break;
    }
    if (bound.ids.empty()) return debug::WatchSelection{};
    return debug::WatchSelection::of(std::move(bound.ids));
}

bool watch_wants(const debug::WatchSelection& selection, std::string_view node_id) {
    switch (selection.kind) {
        case debug::WatchSelection::Kind::all_nodes: return true;
        case debug::WatchSelection::Kind::node_set: return selection.nodes.contains(node_id);
        case debug::WatchSelection::Kind::none: break;
    }
    return false;
}

std::shared_ptr<http::WebSocketSession> flow_socket(std::shared_ptr<pipeline::PipelineExecutor> engine,
                                                    std::optional<SocketCaller> caller) {
    return std::make_shared<FlowSession>(std::move(engine), std::move(caller));
}

}  // namespace kelm::api::routes
