#include "http/ws_send.hpp"

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::http {

namespace asio = boost::asio;

asio::awaitable<bool> send_text_awaited(std::shared_ptr<WebSocketConnection> connection, std::string text) {
    auto executor = co_await asio::this_coro::executor;
    // Named: GCC 12 mis-moves temporaries handed by value inside a co_await.
    auto initiate = [connection = std::move(connection), text = std::move(text), executor](auto handler) mutable {
        using Handler = decltype(handler);
        auto held = std::make_shared<Handler>(std::move(handler));
        // The work guard keeps the caller's executor running while the
        // socket holds the message.
        auto work = asio::make_work_guard(executor);
        connection->send_text(std::move(text), [held, work](bool sent) mutable {
            asio::post(work.get_executor(), [held, sent]() mutable { std::move (*held)(sent); });
            work.reset();
        });
    };
    const bool sent = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate, asio::use_awaitable);
    co_return sent;
}

}  // namespace kelm::http
