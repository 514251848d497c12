#include "iam/api_routes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace kelm::iam {
namespace {

// What the router and the access rules take on trust from a declaration.
TEST(ApiRoutes, EveryRowIsWellFormed) {
    std::set<std::pair<std::string_view, std::string_view>> keys;
    for (const ApiRoute& route : api_routes()) {
        SCOPED_TRACE(std::string(route.method) + " " + std::string(route.pattern));
        EXPECT_TRUE(keys.emplace(route.method, route.pattern).second) << "declared twice";
        EXPECT_TRUE(route.pattern.starts_with('/'));
        if (route.mode == RouteMode::unrouted) {
            EXPECT_TRUE(route.group.empty());
            EXPECT_EQ(route.rule, RuleSource::row);  // nothing else would hold it
        } else {
            EXPECT_NE(route_group_number(route.group), 0) << route.group;
        }
        // Only the paths the lookup's prefix rule covers may leave the rules.
        if (route.rule == RuleSource::prefix) {
            EXPECT_TRUE(route.pattern.starts_with("/mock/"));
        }
    }
}

TEST(ApiRoutes, GroupNumbersFollowMergeOrder) {
    EXPECT_EQ(route_group_number("api/health"), 1);
    EXPECT_EQ(route_group_number("metrics"), 33);
    EXPECT_EQ(route_group_number("api/access"), 34);
    EXPECT_EQ(route_group_number(""), 0);
    EXPECT_EQ(route_group_number("api/nothing"), 0);
}

}  // namespace
}  // namespace kelm::iam
