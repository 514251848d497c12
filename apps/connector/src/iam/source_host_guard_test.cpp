/*
 * Checks the host guard in two ways. Literal addresses go through the system resolver and pin down
 * the class and exact message for each range, while names go through a fake resolver with fixed
 * answers. An empty expected value means the host is accepted.
 */
#include "iam/source_host_guard.hpp"

#include <gtest/gtest.h>

namespace kelm::iam {
namespace {

// These cases use the default resolver; getaddrinfo converts a numeric address itself, so no name
// server is needed.
TEST(SourceHostGuardTest, LiteralAddresses) {
    struct Case {
        std::string host;
        bool allow_private;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {" [::1] ", false, "::1 -> ::1 refused: loopback"},
        {"127.9.9.9", true, "127.9.9.9 -> 127.9.9.9 refused: loopback"},
        {"0.0.0.0", true, "0.0.0.0 -> 0.0.0.0 refused: unspecified"},
        {"::", true, ":: -> :: refused: unspecified"},
        {"239.1.1.1", true, "239.1.1.1 -> 239.1.1.1 refused: multicast"},
        {"ff02::1", true, "ff02::1 -> ff02::1 refused: multicast"},
        {"169.254.169.254", true, "169.254.169.254 -> 169.254.169.254 refused: link-local (cloud metadata)"},
        {"fe80::1", true, "fe80::1 -> fe80::1 refused: link-local"},
        {"255.255.255.255", true, "255.255.255.255 -> 255.255.255.255 refused: broadcast"},
        {"10.1.2.3", false, "10.1.2.3 -> 10.1.2.3 refused: private range"},
        {"10.1.2.3", true, std::nullopt},
        {"100.64.0.1", false, "100.64.0.1 -> 100.64.0.1 refused: private range"},
        {"100.64.0.1", true, std::nullopt},
        {"172.31.255.255", false, "172.31.255.255 -> 172.31.255.255 refused: private range"},
        {"192.168.1.1", false, "192.168.1.1 -> 192.168.1.1 refused: private range"},
        {"100.128.0.1", false, std::nullopt},
        {"172.32.0.1", false, std::nullopt},
        {"fd00::1", false, "fd00::1 -> fd00::1 refused: private range"},
        {"fd00::1", true, std::nullopt},
        {"::ffff:127.0.0.1", true, "::ffff:127.0.0.1 -> ::ffff:127.0.0.1 refused: loopback"},
        {"8.8.8.8", false, std::nullopt},
        {"2001:db8::1", false, std::nullopt},
        {"", false, "empty host"},
        {" [ ] ", false, "empty host"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_source_host(c.host, 80, c.allow_private), c.refusal) << c.host;
}

// The fake resolver counts its calls, which shows when the guard answers without a lookup.
TEST(SourceHostGuardTest, NamesAreResolvedAndEveryAddressJudged) {
    int calls = 0;
    HostResolver fake = [&](const std::string& host,
                            std::uint16_t) -> std::expected<std::vector<ResolvedAddress>, std::string> {
        ++calls;
        // The accepted address comes first, so a guard that looked only at the first one would let
        // this name through.
        if (host == "mixed.example") return std::vector<ResolvedAddress>{{{93, 184, 216, 34}}, {{127, 0, 0, 1}}};
        if (host == "localhost.example") return std::vector<ResolvedAddress>{{{93, 184, 216, 34}}};
        // A lookup that succeeds with no addresses is refused too, but its message has no reason
        // after the name.
        if (host == "empty.example") return std::vector<ResolvedAddress>{};
        return std::unexpected(std::string("Name or service not known"));
    };
    EXPECT_EQ(check_source_host("LocalHost", 80, true, fake), "host resolves to loopback");
    EXPECT_EQ(check_source_host("api.LOCALHOST", 80, true, fake), "host resolves to loopback");
    // Has to stand before the checks below, as each of those calls the resolver and raises the
    // count.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(check_source_host("localhost.example", 80, false, fake), std::nullopt);
    EXPECT_EQ(check_source_host("mixed.example", 80, true, fake), "mixed.example -> 127.0.0.1 refused: loopback");
    EXPECT_EQ(check_source_host("empty.example", 80, true, fake), "cannot resolve empty.example");
    EXPECT_EQ(check_source_host("nowhere.example", 80, true, fake),
              "cannot resolve nowhere.example: Name or service not known");
}

}  // namespace
}  // namespace kelm::iam
