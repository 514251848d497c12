// A blocking EtherNet/IP client for one controller: TCP connection with a
// registered session, Read Tag requests one at a time, each bounded by a
// deadline. Running out of time is told apart from other failures.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <host_lookup/host_lookup.hpp>

#include "sources/ethernetip/cip/cip_codec.hpp"

namespace kelm::sources::ethernetip::cip {

struct CipFailure {
    bool timed_out = false;
    std::string text;
};

template <class T>
using CipResult = std::expected<T, CipFailure>;

class CipClient {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // `address` is "host:port" or "[v6-address]:port"; the host name's
    // lookup counts against the deadline too.
    // `accept_peer`, when given, is asked for every address the name gave
    // before it is connected to; a refused one is skipped.
    static CipResult<std::unique_ptr<CipClient>> connect(
        std::string_view address, Deadline deadline, const net::HostLookup& lookup = net::system_host_lookup,
        const std::function<bool(const sockaddr*, socklen_t)>& accept_peer = {});

    // Replies to earlier requests still in the stream (a late answer) are
    // skipped, so they are never taken for this request's.
    CipResult<TagValue> read_tag(const TagPath& path, Deadline deadline);
    // False once the connection failed or timed out, or the controller
    // closed it while it was idle: it must be reopened. Bytes waiting are a
    // late answer, which the next read skips.
    bool usable() const;
    // Unregisters the session and closes the connection; the connection is
    // closed even when the unregistration fails or runs out of time.
    void close(Deadline deadline);

    ~CipClient();
    CipClient(const CipClient&) = delete;
    CipClient& operator=(const CipClient&) = delete;

private:
    explicit CipClient(int fd) : fd_(fd) {}
    CipResult<void> send_all(const Bytes& frame, Deadline deadline);
    CipResult<Bytes> receive_frame(Deadline deadline);

    int fd_ = -1;
    std::uint32_t session_ = 0;
    std::uint64_t next_context_ = 1;
    bool broken_ = false;
};

}  // namespace kelm::sources::ethernetip::cip
