// What a long-lived socket keeps of the caller its upgrade admitted, so that
// it stops acting for someone whose access has ended since: a named token
// revoked or past its expiry, a session signed out, expired or cleaned up, a
// user disabled. A role change ends nothing; the socket keeps the role it
// was opened with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/request_context.hpp"
#include "api/router.hpp"
#include "http/http_message.hpp"
#include "iam/identity.hpp"

namespace kelm::api::routes {

// How a socket is closed once its caller's access has ended.
inline constexpr std::uint16_t kAccessEndedClose = 1008;  // policy violation
inline constexpr std::string_view kAccessEndedReason = "signed out";

class SocketCaller {
public:
    // The caller of an upgrade the access guard admitted; none for the
    // configured API token, which cannot be revoked, and for a request that
    // carries no caller.
    static std::optional<SocketCaller> of(const RouteCall& call);

    // Whether the caller may still act; asked before each frame that acts.
    // Answered from memory while the credential's end is ahead and no credential
    // has ended anywhere since the last look; otherwise the credential is
    // resolved again as the access guard resolves it, on the blocking pool
    // (inline without one). A credential that cannot be read counts as ended.
    boost::asio::awaitable<bool> still_admitted();

    // The same answer in two steps, for callers that cannot await. From
    // memory: false once the credential's end has passed, true while no credential
    // has ended anywhere since the last look, none when it must be resolved.
    std::optional<bool> known_now() const;
    // The resolution to run off the connection's thread (on `blocking()`,
    // inline when that is empty); `seen` is the count it answers for, handed
    // to `passed` when it admits.
    struct Recheck {
        std::uint64_t seen = 0;
        std::function<bool()> run;
    };
    Recheck recheck() const;
    void passed(std::uint64_t seen) { generation_ = seen; }
    const boost::asio::any_io_executor& blocking() const { return blocking_; }

private:
    ApiSecurityRef security_;
    boost::asio::any_io_executor blocking_;
    // When a session or an expiring named token ends, Unix milliseconds; 0: never.
    std::int64_t ends_at_ = 0;
    // The upgrade's target and its Authorization and Cookie headers, as sent.
    std::string target_;
    std::vector<http::Header> credentials_;
    std::uint64_t generation_ = 0;
};

}  // namespace kelm::api::routes
