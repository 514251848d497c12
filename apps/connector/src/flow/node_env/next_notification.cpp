#include "flow/node_env/next_notification.hpp"

#include <memory>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::pipeline::node_env {

namespace asio = boost::asio;

asio::awaitable<core::Received<std::uint64_t>> next_notification(core::BroadcastReceiver<std::uint64_t>& receiver) {
    const auto executor = co_await asio::this_coro::executor;
    while (true) {
        auto received = receiver.try_recv();
        if (!std::holds_alternative<core::Empty>(received)) co_return received;
        auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        // Expiring (rather than cancelling) also ends a wait that starts after the wake-up.
        const auto ticket = receiver.on_ready([executor, weak = std::weak_ptr(timer)] {
            asio::post(executor, [weak] {
                if (const auto t = weak.lock()) t->expires_at(asio::steady_timer::time_point::min());
            });
        });
        // Also when the task is aborted or destroyed: no wake-up may outlive it.
        struct Forget {
            core::BroadcastReceiver<std::uint64_t>& receiver;
            std::uint64_t ticket;
            ~Forget() { receiver.cancel_wake(ticket); }
        } forget{receiver, ticket};
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace kelm::pipeline::node_env
