#include "sources/ethernetip/cip/cip_client.hpp"

#include <netdb.h>

#include <future>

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

}  // namespace
}  // namespace kelm::sources::ethernetip::cip
