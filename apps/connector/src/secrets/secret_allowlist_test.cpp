/*
 * Runs env_allowlist_permits over a table of entry lists and references, parsing each reference
 * first so that the matcher sees the name and key the parser produces.
 */
#include "secrets/secret_allowlist.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::secrets {
namespace {

TEST(EnvAllowlistPermits, ByNameKeyOrPrefix) {
    using Entries = std::vector<std::string>;
    struct Case {
        Entries entries;
        const char* ref;
        bool permitted;
    };
    const Case cases[] = {
        {{}, "secret:erp", false},
        {{"secret:erp"}, "secret:erp", true},
        {{"secret:erp"}, "secret:vault:erp#token", true},  // the name permits every field
        {{"secret:erp"}, "secret:local:erp", true},        // the provider takes no part
        {{"secret:erp#token"}, "secret:erp#token", true},
        {{"secret:erp#token"}, "secret:erp#other", false},
        {{"secret:erp#token"}, "secret:erp", false},
        {{"secret:erp"}, "secret:erp2", false},
        {{"secret:Erp"}, "secret:erp", false},
        {{"  secret:erp \t"}, "secret:erp", true},
        {{"secret:vault:erp"}, "secret:vault:erp", false},
        {{"erp"}, "secret:erp", false},
        {{"ERP_TOKEN", "secret:other", "secret:erp"}, "secret:erp", true},
        {{"secret:*"}, "secret:vault:anything#f", true},
        {{"secret:erp/*"}, "secret:erp/netsuite#token", true},
        {{"secret:erp/*"}, "secret:erp", false},
        {{"secret:erp#t*"}, "secret:erp#token", true},
        {{"secret:erp#t*"}, "secret:erp#x", false},
        {{"secret:"}, "secret:erp", false},
        {{"secret:*erp"}, "secret:erp", false},
    };
    for (const auto& c : cases) {
        const auto ref = SecretRef::parse(c.ref);
        // Has to be fatal, since the reference is dereferenced in the next check.
        ASSERT_TRUE(ref) << c.ref;
        EXPECT_EQ(env_allowlist_permits(c.entries, *ref), c.permitted)
            << c.ref << " with " << (c.entries.empty() ? "no entries" : c.entries.front());
    }
}

}  // namespace
}  // namespace kelm::secrets
