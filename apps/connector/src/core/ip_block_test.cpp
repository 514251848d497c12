// Address and CIDR matching of trusted peers.
#include "core/ip_block.hpp"

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

TEST(IpBlock, Membership) {
    struct Case {
        std::string_view block;
        std::string_view address;
        bool inside;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3/32", "10.1.2.3", true},
        {"192.168.4.0/22", "192.168.7.255", true},
        {"192.168.4.0/22", "192.168.8.0", false},
        {"192.168.4.0/22", "192.168.3.255", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},       // families never mix
        {"10.9.9.9/8", "10.0.0.1", true},  // host bits of the block ignored
        {"::1", "::1", true},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"::1", "127.0.0.1", false},
        {"[::1]", "[::1]", true},
        {"fd00::/8", "fdab::5", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::/0", "2001:db8::1", true},
        // A dual-stack socket reports IPv4 peers in mapped form.
        {"127.0.0.0/8", "::ffff:127.0.0.1", true},
        {"::ffff:10.0.0.0/104", "10.3.3.3", true},
        // Not addresses at all.
        {"10.0.0.0/8", "10.0.0.1:80", false},
        {"10.0.0.0/8", "", false},
        {"10.0.0.0/8", "unknown", false},
        {"10.0.0.0/8", " 10.0.0.1", false},
        {"fe80::/10", "fe80::1%eth0", false},
    };
    for (const auto& c : cases) {
        const auto block = IpBlock::parse(c.block);
        ASSERT_TRUE(block) << c.block << ": " << block.error().message;
        const auto address = IpAddress::parse(c.address);
        // An address that does not parse counts as outside, which is how the last five rows get
        // their result. The optional is tested first so that an empty one is not dereferenced.
        EXPECT_EQ(address && block->contains(*address), c.inside) << c.block << " ~ " << c.address;
    }
}

TEST(IpBlock, RefusedEntries) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"", "'' is not an IP address or CIDR block"},
        {"localhost", "'localhost' is not an IP address or CIDR block"},
        {"10.0.0", "'10.0.0' is not an IP address or CIDR block"},
        {"10.0.0.256", "'10.0.0.256' is not an IP address or CIDR block"},
        {" 10.0.0.1", "' 10.0.0.1' is not an IP address or CIDR block"},
        {"/8", "'/8' is not an IP address or CIDR block"},
        {"10.0.0.0/33", "'10.0.0.0/33': the prefix length must be 0 to 32"},
        {"10.0.0.0/", "'10.0.0.0/': the prefix length must be 0 to 32"},
        {"10.0.0.0/-1", "'10.0.0.0/-1': the prefix length must be 0 to 32"},
        {"10.0.0.0/8x", "'10.0.0.0/8x': the prefix length must be 0 to 32"},
        {"10.0.0.0/8/8", "'10.0.0.0/8/8': the prefix length must be 0 to 32"},
        {"::/129", "'::/129': the prefix length must be 0 to 128"},
        {"fe80::1%eth0", "'fe80::1%eth0' is not an IP address or CIDR block"},
    };
    for (const auto& c : cases) {
        const auto block = IpBlock::parse(c.text);
        ASSERT_FALSE(block) << c.text;
        EXPECT_EQ(block.error().message, c.message);
    }
}

TEST(IpBlockList, NamesTheBadEntryAndMatchesAnyBlock) {
    // Entries count from zero, so the second one is reported as [1]. The setting name is used only
    // to head this message.
    const auto bad = IpBlockList::parse({"10.0.0.0/8", "proxy.local"}, "auth.trusted_proxies");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "auth.trusted_proxies[1]: 'proxy.local' is not an IP address or CIDR block");

    // The entries differ in family, so ::1 is found only after the first block has turned it down.
    const auto list = IpBlockList::parse({"10.0.0.0/8", "::1"}, "x");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->contains("10.1.1.1"));
    EXPECT_TRUE(list->contains("::1"));
    EXPECT_FALSE(list->contains("192.168.0.1"));
    EXPECT_FALSE(list->contains("not an address"));
    EXPECT_TRUE(IpBlockList().empty());
    // A list without blocks matches nothing; empty does not mean that every address is allowed.
    EXPECT_FALSE(IpBlockList().contains("10.1.1.1"));
}

}  // namespace
}  // namespace kelm::core
