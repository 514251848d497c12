// Store work of the runtime on the blocking pool: the caller's coroutine
// waits without a thread, and a job that throws ends the run as Internal.
#pragma once

#include <exception>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "apps/records/app_error.hpp"
#include "apps/runtime/runtime_env.hpp"
#include "core/blocking_call.hpp"

namespace kelm::apps::runtime {

template <class Work>
auto on_pool(const RuntimeEnv& env, Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
    try {
        co_return co_await core::call_blocking(env.blocking, std::move(work));
    } catch (const std::exception& failed) {
        co_return std::unexpected(records::AppError::of(records::AppErrorKind::Internal, failed.what()));
    }
}

}  // namespace kelm::apps::runtime
