/*
 * Exercises lookup_host with injected lookups, so no DNS server is needed. A literal must bypass
 * the lookup, one that hangs must end in a timeout, and one that answers in time must have its
 * error or list passed through. The hanging case has a 50 ms deadline to finish quickly, while the
 * answering ones get 60 s so that a slow machine does not time them out.
 */
#include "host_lookup/host_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace kelm::net {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point soon() {
    return std::chrono::steady_clock::now() + 50ms;
}

TEST(HostLookup, AnAddressLiteralNeverAsksTheResolver) {
    std::atomic<int> asked{0};
    const HostLookup counting = [&](const std::string&, const std::string&, addrinfo**) {
        ++asked;
        return EAI_FAIL;
    };
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto found = lookup_host(host, "44818", soon(), counting);
        ASSERT_TRUE(found) << host << ": " << found.error().text;
        EXPECT_NE(found->get(), nullptr) << host;
    }
    EXPECT_EQ(asked.load(), 0);
}

TEST(HostLookup, ANameIsWaitedForOnlyUntilTheDeadline) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The shared future is captured by value, since the lookup thread may still be using it after
    // the test's locals are gone.
    const HostLookup hanging = [released](const std::string& host, const std::string& port, addrinfo** found) {
        released.wait();
        // Once released, this yields a real address list, which gives the abandoned path something
        // to free.
        return system_host_lookup("127.0.0.1", port, found) == 0 && host == "plc-7" ? 0 : EAI_FAIL;
    };
    auto found = lookup_host("plc-7", "44818", soon(), hanging);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().timed_out);
    EXPECT_EQ(found.error().text, "timed out");
    // Comes after the checks: released earlier, the lookup could answer before the deadline and no
    // timeout would be seen.
    release.set_value();
}

TEST(HostLookup, TheResolversAnswerWithinTheDeadline) {
    const HostLookup unknown = [](const std::string&, const std::string&, addrinfo**) { return EAI_NONAME; };
    auto missing = lookup_host("plc-7", "44818", std::chrono::steady_clock::now() + 60s, unknown);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().timed_out);
    EXPECT_EQ(missing.error().text, std::string("cannot resolve plc-7: ") + ::gai_strerror(EAI_NONAME));

    // The name plc-7 takes the threaded path, while the loopback literal asked of the system
    // yields a genuine list.
    const HostLookup local = [](const std::string&, const std::string& port, addrinfo** found) {
        return system_host_lookup("127.0.0.1", port, found);
    };
    auto found = lookup_host("plc-7", "44818", std::chrono::steady_clock::now() + 60s, local);
    ASSERT_TRUE(found) << found.error().text;
    ASSERT_NE(found->get(), nullptr);
    EXPECT_EQ(found->get()->ai_socktype, SOCK_STREAM);
}

}  // namespace
}  // namespace kelm::net
