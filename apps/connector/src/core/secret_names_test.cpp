#include "core/secret_names.hpp"

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

TEST(SecretNamesFromRefs, PrefixesGoAndTheNamesAreSortedOnce) {
    EXPECT_EQ(secret_names_from_refs({"secret:erp", "secret:erp", "secret:mes"}),
              (std::vector<std::string>{"erp", "mes"}));
    EXPECT_EQ(secret_names_from_refs({"secret:mes", "secret:erp"}), (std::vector<std::string>{"erp", "mes"}));
    // Blanks, store prefixes and field suffixes stay; "secret:" alone is
    // the empty name.
    EXPECT_EQ(secret_names_from_refs({"secret:secret:vault:erp#pw", "secret: local:x", "plain", "secret:"}),
              (std::vector<std::string>{"", " local:x", "plain", "vault:erp#pw"}));
}

}  // namespace
}  // namespace kelm::core
