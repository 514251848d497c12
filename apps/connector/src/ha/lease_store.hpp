// What a lease backend offers the lease loop. Everything a backend needs
// (bucket, key, lock key, node id, TTL) is fixed when it is built. The loop
// owns the store alone and puts its own time limits around each call, which
// it cancels on expiry: a cancelled call ends at once, even when the work
// under it runs on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace kelm::ha {

class LeaseStore {
public:
    virtual ~LeaseStore() = default;
    // "nats" or "postgres".
    virtual std::string_view backend() const = 0;
    // True: this node now holds the lease; false: another node does.
    virtual boost::asio::awaitable<Result<bool>> acquire() = 0;
    // True: the lease is still this node's; false: another node holds it.
    virtual boost::asio::awaitable<Result<bool>> renew() = 0;
    // Gives the lease up so that the other node can take it at once.
    virtual boost::asio::awaitable<Result<void>> release() = 0;
    // The current holder's node id; none when free or unknown.
    virtual boost::asio::awaitable<std::optional<std::string>> holder() = 0;
    // True when the backend knows its session and with it the lease is gone
    // although the fencing window has not passed (the server freed the lock
    // with the session). Asked after a failed renewal.
    virtual bool session_lost() const { return false; }
};

}  // namespace kelm::ha
