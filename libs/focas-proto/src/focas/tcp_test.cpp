// The TCP connect counts the control name's lookup against its time-out, and
// keeps the resolver's own words when the lookup fails.
#include "focas/tcp.hpp"

#include <netdb.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <host_lookup/testing/held_lookup.hpp>

namespace kelm::focas {
namespace {

using namespace std::chrono_literals;

TEST(FocasConnectTcp, TheNameLookupEndsAtTheConnectTimeout) {
    struct Case {
        const char* what;
        bool answers;
        int answer;  // the lookup's return code when it answers
        std::string text;
        bool timed_out;
    };
    const Case cases[] = {
        {"never answers", false, 0, "timed out", true},
        {"unknown name", true, EAI_NONAME, ::gai_strerror(EAI_NONAME), false},
        {"resolver down", true, EAI_AGAIN, ::gai_strerror(EAI_AGAIN), false},
    };
    for (const auto& c : cases) {
        net::testing::HeldLookup held;
        const net::HostLookup answering = [rc = c.answer](const std::string&, const std::string&, addrinfo**) {
            return rc;
        };
        const net::HostLookup lookup = c.answers ? answering : held.lookup();
        const std::chrono::milliseconds timeout = c.answers ? 60s : 50ms;
        auto stream = held.returns_within(10s, [&] { return connect_tcp("cnc-7", 8193, timeout, lookup); });
        ASSERT_TRUE(stream) << c.what << ": the connect waited for the lookup";
        ASSERT_FALSE(*stream) << c.what;
        EXPECT_EQ(stream->error().text, c.text) << c.what;
        EXPECT_EQ(stream->error().timed_out, c.timed_out) << c.what;
    }
}

}  // namespace
}  // namespace kelm::focas
