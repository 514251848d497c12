// Host-name lookup for the outgoing TCP connections that are bounded by a
// deadline, bounded by that deadline too: the system resolver has no time-out
// of its own, so a lookup past the deadline is left to finish on its own
// thread, which frees its answer, and the caller is told it ran out of time.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

struct addrinfo;

namespace kelm::net {

// getaddrinfo's contract for a TCP service given as a number: the return
// code, the list in `found` on success.
using HostLookup = std::function<int(const std::string& host, const std::string& port, addrinfo** found)>;

int system_host_lookup(const std::string& host, const std::string& port, addrinfo** found);

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

struct LookupFailure {
    bool timed_out = false;
    std::string text;    // "cannot resolve <host>: <reason>"
    std::string reason;  // the resolver's own text; empty when timed out
};

// An address literal answers at once; a name is asked of `lookup` on a
// thread of its own and waited for until `deadline`.
std::expected<AddressList, LookupFailure> lookup_host(const std::string& host, const std::string& port,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const HostLookup& lookup = system_host_lookup);

}  // namespace kelm::net
