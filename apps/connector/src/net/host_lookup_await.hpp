// A host lookup awaited from a coroutine. The system resolver cannot be
// stopped, and asio's own resolve, raced against a timer, is still waited
// for when the timer wins: here the lookup runs on a thread of its own and
// the caller resumes by the deadline whatever it does, holding neither its
// thread nor its event loop.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host_lookup/host_lookup.hpp"

namespace kelm::net {

boost::asio::awaitable<std::expected<AddressList, LookupFailure>> await_host_lookup(
    std::string host, std::string port, std::chrono::steady_clock::time_point deadline,
    HostLookup lookup = system_host_lookup);

// The TCP endpoints of a lookup's answer, in its order.
std::vector<boost::asio::ip::tcp::endpoint> tcp_endpoints(const AddressList& found);

}  // namespace kelm::net
