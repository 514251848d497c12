#include "sources/ethernetip/cip/cip_client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "sources/ethernetip/cip/cip_test_support.hpp"

#include <gtest/gtest.h>
#include <host_lookup/host_lookup.hpp>

namespace kelm::sources::ethernetip::cip {
namespace {

using namespace std::chrono_literals;

// The connection counts a name lookup against its own deadline.
TEST(CipClientConnect, ANameLookupCountsAgainstTheConnectionsDeadline) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const net::HostLookup hanging = [released](const std::string&, const std::string&, addrinfo**) {
        released.wait();
        return EAI_FAIL;
    };
    auto client = CipClient::connect("plc-7:44818", std::chrono::steady_clock::now() + 50ms, hanging);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().timed_out);
    release.set_value();
}

// A controller that registers the session, then answers the read with stale
// replies (a context the client never sent) as fast as the socket takes them.
class StaleReplyFlood {
public:
    StaleReplyFlood() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener_, 1) != 0) return;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StaleReplyFlood() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        Bytes request(kEncapHeaderSize + 4);
        if (::recv(fd, request.data(), request.size(), MSG_WAITALL) == static_cast<ssize_t>(request.size())) {
            const auto context = decode_header(request.data(), request.size())->context;
            const auto reply = testing::register_reply(7, context);
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            Bytes stale;
            for (int i = 0; i < 2000; ++i) {
                const auto frame = testing::with_header(kSendRRData, 7, 0xdead, {});
                stale.insert(stale.end(), frame.begin(), frame.end());
            }
            // Bounded so that a client which never gives up still lets the test end.
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (!stop_ && std::chrono::steady_clock::now() < give_up)
                if (::send(fd, stale.data(), stale.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// A peer that keeps the socket full of replies to other requests cannot hold
// a read past its deadline, nor does its hang-up pass for a plain failure.
TEST(CipClientRead, StaleRepliesWithoutEndStillTimeOutAtTheDeadline) {
    StaleReplyFlood plc;
    ASSERT_NE(plc.port(), 0);
    auto client = CipClient::connect("127.0.0.1:" + std::to_string(plc.port()), std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(client) << client.error().text;
    auto path = parse_tag_path("Speed");
    ASSERT_TRUE(path);
    auto value = (*client)->read_tag(*path, std::chrono::steady_clock::now() + 200ms);
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().timed_out) << value.error().text;
    EXPECT_FALSE((*client)->usable());
}

}  // namespace
}  // namespace kelm::sources::ethernetip::cip
