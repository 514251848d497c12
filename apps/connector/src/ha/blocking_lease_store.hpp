// The lease loop's face of a blocking lease backend: each call of the
// backend's object runs on the blocking executor, so a slow server never
// holds a loop thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "core/blocking_call.hpp"
#include "ha/lease_store.hpp"

namespace kelm::ha {

// `Lease` offers acquire, renew, release and holder as blocking calls, and
// may offer session_lost.
template <typename Lease>
class BlockingLeaseStore final : public LeaseStore {
public:
    BlockingLeaseStore(std::string_view backend, std::shared_ptr<Lease> lease, boost::asio::any_io_executor blocking)
        : backend_(backend), lease_(std::move(lease)), blocking_(std::move(blocking)) {}

    std::string_view backend() const override { return backend_; }
    boost::asio::awaitable<Result<bool>> acquire() override {
        co_return co_await core::call_blocking(blocking_, [l = lease_] { return l->acquire(); });
    }
    boost::asio::awaitable<Result<bool>> renew() override {
        co_return co_await core::call_blocking(blocking_, [l = lease_] { return l->renew(); });
    }
    boost::asio::awaitable<Result<void>> release() override {
        co_await core::call_blocking(blocking_, [l = lease_] { l->release(); });
        co_return Result<void>{};
    }
    boost::asio::awaitable<std::optional<std::string>> holder() override {
        co_return co_await core::call_blocking(blocking_, [l = lease_] { return l->holder(); });
    }
    bool session_lost() const override {
        if constexpr (requires(const Lease& l) { l.session_lost(); })
            return lease_->session_lost();
        else
            return false;
    }

private:
    std::string_view backend_;
    std::shared_ptr<Lease> lease_;
    boost::asio::any_io_executor blocking_;
};

}  // namespace kelm::ha
