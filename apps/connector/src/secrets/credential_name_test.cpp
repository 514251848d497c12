/*
 * Checks names that carry a hint in mixed case or inside a longer word, and names that carry none.
 */
#include "secrets/credential_name.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace kelm::secrets {
namespace {

TEST(CredentialNames, CredentialNames) {
    for (std::string_view name :
         {"x-api-key", "Authorization", "passwd", "client_credentials", "PWD", "x-signature", "secretive", "TOKEN_ID"})
        EXPECT_TRUE(is_credential_name(name)) << name;
    // "x-api-agent" shares its prefix with "x-api-key" but holds no hint.
    for (std::string_view name : {"user", "x-api-agent", "username", "id", ""})
        EXPECT_FALSE(is_credential_name(name)) << name;
}

}  // namespace
}  // namespace kelm::secrets
