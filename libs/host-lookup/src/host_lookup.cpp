/*
 * Resolves a host in two steps: the caller's thread first tries it as an address literal, and a
 * name goes on to a detached thread that runs the given lookup. The two threads meet in one
 * mutex-guarded record held by shared pointer, so it outlives whichever leaves first. Under that
 * mutex the address list gets a single owner: the waiter takes an answer stored in time, and the
 * thread frees one that comes after the waiter gave up.
 */
#include "host_lookup/host_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kelm::net {
namespace {

void free_addresses(addrinfo* list) {
    // A failed lookup can leave the pointer null, and POSIX does not define freeaddrinfo for null.
    if (list != nullptr) ::freeaddrinfo(list);
}

int tcp_lookup(const std::string& host, const std::string& port, int extra_flags, addrinfo** found) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | extra_flags;
    return ::getaddrinfo(host.c_str(), port.c_str(), &hints, found);
}

// What the lookup thread and its waiter share; whoever comes second frees
// the answer.
struct PendingLookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* found = nullptr;
};

LookupFailure unresolved(const std::string& host, int rc) {
    return LookupFailure{false, fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc)), ::gai_strerror(rc)};
}

}  // namespace

int system_host_lookup(const std::string& host, const std::string& port, addrinfo** found) {
    return tcp_lookup(host, port, 0, found);
}

std::expected<AddressList, LookupFailure> lookup_host(const std::string& host, const std::string& port,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const HostLookup& lookup) {
    addrinfo* literal = nullptr;
    // AI_NUMERICHOST rules out a DNS query, so this call needs no deadline. EAI_NONAME sends the
    // host on to the lookup; another error ends here.
    if (const int rc = tcp_lookup(host, port, AI_NUMERICHOST, &literal); rc == 0)
        return AddressList(literal, &free_addresses);
    else if (rc != EAI_NONAME)
        return std::unexpected(unresolved(host, rc));

    auto pending = std::make_shared<PendingLookup>();
    // Everything is captured by copy because the thread can outlive this call and its reference
    // parameters.
    std::thread([pending, lookup, host, port] {
        addrinfo* found = nullptr;
        const int rc = lookup(host, port, &found);
        std::lock_guard lock(pending->mu);
        if (pending->abandoned) {
            free_addresses(found);
            return;
        }
        pending->rc = rc;
        pending->found = rc == 0 ? found : nullptr;
        pending->done = true;
        pending->cv.notify_all();
    }).detach();

    std::unique_lock lock(pending->mu);
    // The predicate is tested again at the deadline, so an answer stored by then still counts. The
    // lock is held on return, so the thread cannot store one between that test and the abandoned
    // mark.
    if (!pending->cv.wait_until(lock, deadline, [&] { return pending->done; })) {
        pending->abandoned = true;
        return std::unexpected(LookupFailure{true, "timed out"});
    }
    if (pending->rc != 0) return std::unexpected(unresolved(host, pending->rc));
    return AddressList(std::exchange(pending->found, nullptr), &free_addresses);
}

}  // namespace kelm::net
