#include "iam/store/token_makers.hpp"

#include <gtest/gtest.h>

namespace kelm::iam {
namespace {

ApiToken token(std::string id, std::string name, std::string created_by, std::int64_t created_at) {
    ApiToken t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.created_by = std::move(created_by);
    t.created_at = created_at;
    return t;
}

TEST(TokenMakers, TheChainUpToAMakerThatIsNoToken) {
    // "ci" was revoked and its name given to a token the admin made later:
    // the "deploy" the first "ci" made is still that one's.
    const std::vector<ApiToken> tokens = {
        token("t1", "ci", "api-token", 10),         token("t2", "deploy", "ci", 20),
        token("t3", "x", "deploy", 30),             token("t4", "admin", "api-token", 5),
        token("t5", "ci", "admin", 40),             token("t6", "late", "ci", 50),
        token("t7", "self", "self", 60),            token("t8", "by-user", "Ann", 70),
    };
    const struct {
        std::size_t at;
        std::vector<std::string> makers;
    } cases[] = {
        {0, {"api-token"}},
        {1, {"ci", "api-token"}},
        {2, {"deploy", "ci", "api-token"}},
        {5, {"ci", "admin", "api-token"}},
        {6, {"self"}},
        {7, {"Ann"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tokens[c.at].name);
        EXPECT_EQ(token_makers(tokens, tokens[c.at]), c.makers);
    }
}

// A store edited into a loop of makers made at one time ends the walk.
TEST(TokenMakers, ALoopEndsTheWalk) {
    const std::vector<ApiToken> tokens = {token("a", "a", "b", 1), token("b", "b", "a", 1)};
    EXPECT_EQ(token_makers(tokens, tokens[0]).size(), 64u);
}

}  // namespace
}  // namespace kelm::iam
