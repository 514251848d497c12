#include "api/mcp/debug_capture.hpp"

#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "flow/debug/debug_event.hpp"

namespace kelm::api::mcp {

namespace asio = boost::asio;

asio::awaitable<nlohmann::json> drain_debug_samples(pipeline::debug::DebugSubscriber subscriber,
                                                    std::optional<std::string> route_key, std::size_t max) {
    asio::steady_timer settle(co_await asio::this_coro::executor, kDebugSettle);
    co_await settle.async_wait(asio::use_awaitable);
    nlohmann::json events = nlohmann::json::array();
    std::uint64_t dropped = 0;
    for (bool more = true; more;) {
        auto received = subscriber.events().try_recv();
        if (auto* event = std::get_if<pipeline::debug::DebugEventPtr>(&received)) {
            if (route_key && (*event)->key != *route_key) continue;
            if (events.size() < max) events.push_back(pipeline::debug::debug_sample_to_json(**event));
        } else if (auto* lagged = std::get_if<core::Lagged>(&received)) {
            dropped += lagged->missed;
        } else {
            more = false;
        }
    }
    const std::size_t count = events.size();
    co_return nlohmann::json{{"count", count}, {"events", std::move(events)}, {"dropped", dropped}};
}

}  // namespace kelm::api::mcp
