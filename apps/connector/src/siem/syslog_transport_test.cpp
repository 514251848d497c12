// The stream connects (TCP, TLS) count the collector name's lookup against
// their limit, keep the resolver's own words when the lookup fails, and
// which failures are permanent.
#include <netdb.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <host_lookup/testing/held_lookup.hpp>

#include "siem/syslog_transport.hpp"

namespace kelm::siem {
namespace {

using namespace std::chrono_literals;

struct SyslogStreamKind {
    const char* name;
    std::function<SyslogConnect(const std::string&, std::chrono::milliseconds, const net::HostLookup&)> connect;
};

const SyslogStreamKind kSyslogStreamKinds[] = {
    {"tcp", [](const std::string& address, std::chrono::milliseconds limit,
               const net::HostLookup& lookup) { return connect_syslog_tcp(address, limit, lookup); }},
    {"tls", [](const std::string& address, std::chrono::milliseconds limit,
               const net::HostLookup& lookup) { return connect_syslog_tls(address, std::nullopt, limit, lookup); }},
};

std::string syslog_connect_failure(const SyslogConnect& connect) {
    const auto* text = std::get_if<std::string>(&connect);
    return text != nullptr ? *text : "connected";
}

TEST(SyslogStreamConnect, ALookupThatNeverAnswersEndsAtTheConnectLimit) {
    for (const auto& kind : kSyslogStreamKinds) {
        net::testing::HeldLookup held;
        auto opened = held.returns_within(10s, [&] { return kind.connect("collector-7:6514", 50ms, held.lookup()); });
        ASSERT_TRUE(opened) << kind.name << ": the connect waited for the lookup";
        EXPECT_EQ(syslog_connect_failure(*opened), "connect to collector-7:6514 timed out") << kind.name;
    }
}

TEST(SyslogStreamConnect, AResolverFailureKeepsTheResolversText) {
    const net::HostLookup unknown = [](const std::string&, const std::string&, addrinfo**) { return EAI_NONAME; };
    for (const auto& kind : kSyslogStreamKinds) {
        EXPECT_EQ(syslog_connect_failure(kind.connect("collector-7:6514", 60s, unknown)),
                  std::string("connect to collector-7:6514: ") + ::gai_strerror(EAI_NONAME))
            << kind.name;
    }
}

// A collector's name shows in every connect failure, so the words that mark
// a failure permanent must not be found in one: an outage of a collector
// named after its CA file or its TLS port is retried like any other.
TEST(SyslogStreamConnect, ACollectorsNameNeverMakesAFailurePermanent) {
    const net::HostLookup unknown = [](const std::string&, const std::string&, addrinfo**) { return EAI_AGAIN; };
    for (const auto& kind : kSyslogStreamKinds) {
        for (const char* name : {"siem-tls.corp.example:6514", "ca_cert.corp.example:6514", "server-name.example:1"}) {
            const std::string text = syslog_connect_failure(kind.connect(name, 60s, unknown));
            EXPECT_FALSE(permanent_syslog_failure(text)) << kind.name << ": " << text;
        }
    }
    EXPECT_TRUE(permanent_syslog_failure("ca_cert /etc/ca.pem: No such file or directory (os error 2)"));
    EXPECT_TRUE(permanent_syslog_failure("'-x-' is not a valid TLS server name: invalid dns name"));
}

}  // namespace
}  // namespace kelm::siem
