// Running one piece of blocking work on the pool for blocking work and
// awaiting its result on the caller's executor.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::pipeline::records {

// What `work` throws reaches the caller as the same exception. The work is
// a plain function object: it is moved to the pool, never kept in a
// coroutine frame.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(const boost::asio::any_io_executor& pool, F work) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [&pool](auto handler, F job) {
            auto home = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [handler = std::move(handler), job = std::move(job), home = std::move(home)]() mutable {
                std::exception_ptr error;
                R result{};
                try {
                    result = job();
                } catch (...) {
                    error = std::current_exception();
                }
                auto ex = home.get_executor();
                asio::dispatch(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
                home.reset();
            });
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace kelm::pipeline::records
