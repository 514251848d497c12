// Blocking work (SQLite, files) awaited from a coroutine: it runs on the
// blocking pool and the caller resumes on its own executor. A cancellation
// of the caller stays with the caller and never reaches the pool: the work
// cannot stop midway, and a cancellation handed on to the pool's threads
// could land after the caller had resumed and dropped what it points into.
// The caller sees the cancellation at its next suspension point.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::core {

namespace detail {

template <class R>
boost::asio::awaitable<R> call_blocking_erased(boost::asio::any_io_executor pool, std::move_only_function<R()> work) {
    namespace asio = boost::asio;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Work = std::move_only_function<R()>;
    [[maybe_unused]] auto value =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Value>)>(
            [](auto handler, asio::any_io_executor on, Work job) {
                // Counts as work of the caller's loop until the answer is back.
                auto home =
                    asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
                asio::post(on, [handler = std::move(handler), home = std::move(home), job = std::move(job)]() mutable {
                    std::exception_ptr thrown;
                    std::optional<Value> result;
                    try {
                        if constexpr (std::is_void_v<R>) {
                            job();
                            result.emplace();
                        } else {
                            result.emplace(job());
                        }
                    } catch (...) {
                        thrown = std::current_exception();
                    }
                    auto executor = std::move(home);
                    asio::post(executor, [handler = std::move(handler), thrown, result = std::move(result)]() mutable {
                        std::move(handler)(thrown, std::move(result));
                    });
                });
            },
            asio::use_awaitable, std::move(pool), std::move(work));
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace detail

// Runs `work()` on `pool` and hands back its result, or rethrows what it threw.
// Inside a `try`, pass a named local rather than a lambda written in the
// call: GCC 12 gives such a temporary a garbage capture there.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> call_blocking(boost::asio::any_io_executor pool, Work work) {
    using R = std::invoke_result_t<Work&>;
    return detail::call_blocking_erased<R>(std::move(pool), std::move_only_function<R()>(std::move(work)));
}

}  // namespace kelm::core
