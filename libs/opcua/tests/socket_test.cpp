// The TCP connect counts the server name's lookup against its deadline, and
// keeps the resolver's own words when the lookup fails.
#include "opcua/socket.hpp"

#include <gtest/gtest.h>
#include <host_lookup/testing/held_lookup.hpp>
#include <netdb.h>

#include <chrono>
#include <string>

#include "opcua/status.hpp"

namespace kelm::opcua {
namespace {

using namespace std::chrono_literals;

// Each case passes its own lookup into TcpSocket::connect, so the results depend on neither real
// DNS nor a reachable server.
TEST(UaSocketConnect, TheNameLookupEndsAtTheConnectDeadline) {
    struct Case {
        const char* what;
        bool answers;
        int answer;  // the lookup's return code when it answers
        StatusCode status;
        std::string message;
    };
    // The expected messages call gai_strerror because its wording differs between C libraries.
    const Case cases[] = {
        {"never answers", false, 0, status::BadTimeout, "cannot connect to plc-7:4840: connection timed out"},
        {"unknown name", true, EAI_NONAME, status::BadTcpEndpointUrlInvalid,
         std::string("cannot resolve plc-7: ") + ::gai_strerror(EAI_NONAME)},
        {"resolver down", true, EAI_AGAIN, status::BadTcpEndpointUrlInvalid,
         std::string("cannot resolve plc-7: ") + ::gai_strerror(EAI_AGAIN)},
    };
    for (const auto& c : cases) {
        net::testing::HeldLookup held;
        // Leaves the addrinfo pointer unset, which suits only nonzero codes: returning 0 would
        // report success without an address list.
        const net::HostLookup answering = [rc = c.answer](const std::string&, const std::string&, addrinfo**) {
            return rc;
        };
        const net::HostLookup lookup = c.answers ? answering : held.lookup();
        // The answering cases get 60s, well past the 10s guard below, so a connect that sat out
        // its deadline after a failed lookup would not pass. The held case needs its deadline to
        // expire, hence 50ms.
        const auto deadline = std::chrono::steady_clock::now() + (c.answers ? 60s : 50ms);
        const EndpointAddress address{"plc-7", "4840"};
        auto connected = held.returns_within(10s, [&] { return TcpSocket::connect(address, deadline, lookup); });
        // Two layers are checked in order: the outer value says the call returned within 10s, the
        // inner one whether it connected. Both must be fatal, since error() is read next.
        ASSERT_TRUE(connected) << c.what << ": the connect waited for the lookup";
        ASSERT_FALSE(*connected) << c.what;
        EXPECT_EQ(connected->error().status, c.status) << c.what;
        EXPECT_EQ(connected->error().message, c.message) << c.what;
    }
}

}  // namespace
}  // namespace kelm::opcua
