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
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::pipeline::records {

// What `work` throws reaches the caller as the same exception. The work is
// a plain function object: it is moved to the pool, never kept in a
// coroutine frame, and destroyed there before the caller resumes.
//
// The pool holds the caller's executor only as one work-counting executor,
// given up last: the caller's event loop keeps running until the pool has
// let go of everything of it (a strand's reference goes before the work
// count), so a loop that ends and is destroyed as soon as the caller is done
// is never touched from the pool afterwards.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(const boost::asio::any_io_executor& pool, F work) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [&pool](auto handler, F job) {
            auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            asio::post(pool, [handler = std::move(handler), job = std::move(job), home = std::move(home)]() mutable {
                std::exception_ptr error;
                R result{};
                {
                    F run = std::move(job);
                    try {
                        result = run();
                    } catch (...) {
                        error = std::current_exception();
                    }
                }
                asio::dispatch(home, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
                [[maybe_unused]] const auto last = std::move(home);
            });
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace kelm::pipeline::records
