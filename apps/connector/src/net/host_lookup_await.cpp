/*
 * Lets a coroutine wait for a blocking host lookup without blocking its own thread, and turns the
 * resulting address list into endpoints. The lookup runs on a detached thread that hands its
 * result over through a mailbox, and the coroutine takes whichever comes first, that result or the
 * deadline.
 */
#include "net/host_lookup_await.hpp"

#include <netdb.h>

#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"

namespace kelm::net {

namespace asio = boost::asio;

asio::awaitable<std::expected<AddressList, LookupFailure>> await_host_lookup(
    std::string host, std::string port, std::chrono::steady_clock::time_point deadline, HostLookup lookup) {
    using Found = std::expected<AddressList, LookupFailure>;
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<core::detail::Mailbox<Found>> box;
    try {
        // host and port are copied into the job, not moved, because the handler below still needs
        // host for its message. Starting a std::thread throws std::system_error when the system
        // cannot provide one.
        box = core::detail::post_to_mailbox_with([](auto job) { std::thread(std::move(job)).detach(); }, executor,
                                                 [host, port, deadline, lookup = std::move(lookup)] {
                                                     return lookup_host(host, port, deadline, lookup);
                                                 });
    } catch (const std::system_error& e) {
        co_return std::unexpected(LookupFailure{false, "cannot resolve " + host + ": " + e.what(), e.what()});
    }
    // The lookup answers by the deadline itself; the timer only keeps this
    // wait from depending on it.
    asio::steady_timer timer(executor, deadline);
    using namespace asio::experimental::awaitable_operators;
    // The result is a variant: index 0 holds the mailbox's answer, index 1 means the timer fired
    // first. The wait that loses is cancelled.
    auto first = co_await (box->channel->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    box->close();
    if (first.index() == 1) co_return std::unexpected(LookupFailure{true, "timed out", {}});
    auto answer = std::move(std::get<0>(first));
    // An exception caught on the lookup thread continues here, in the awaiting coroutine.
    if (answer->thrown) std::rethrow_exception(answer->thrown);
    co_return std::move(*answer->value);
}

std::vector<asio::ip::tcp::endpoint> tcp_endpoints(const AddressList& found) {
    std::vector<asio::ip::tcp::endpoint> out;
    for (const addrinfo* at = found.get(); at != nullptr; at = at->ai_next) {
        asio::ip::tcp::endpoint endpoint;
        // The length test keeps the copy below within the endpoint's storage; an entry without an
        // address or with one too long is skipped and the rest keep their order.
        if (at->ai_addr == nullptr || at->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
        endpoint.resize(at->ai_addrlen);
        out.push_back(endpoint);
    }
    return out;
}

}  // namespace kelm::net
