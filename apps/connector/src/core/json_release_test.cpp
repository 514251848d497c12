/*
 * Checks that release_json_tree empties a container without changing its type, that a value nested
 * far past the depth limit can be shared and freed, and that handles share one value while a
 * handle made from a const reference holds its own copy.
 */
#include "core/json_release.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelm::core {
namespace {

TEST(JsonRelease, EmptiesTheTreeFromTheLeaves) {
    nlohmann::json value = nlohmann::json::parse(
        R"({"a":[1,{"b":[true,null,"text"]},[]],"c":{"d":{"e":"f"}},"g":2.5,"h":"a longer text than fits in place"})");
    release_json_tree(value);
    EXPECT_TRUE(value.is_object());
    EXPECT_TRUE(value.empty());
    nlohmann::json items = nlohmann::json::array({nlohmann::json::array({1, 2}), "x"});
    release_json_tree(items);
    EXPECT_TRUE(items.is_array());
    EXPECT_TRUE(items.empty());
}

// Far deeper than the leaves-first walk goes: the rest is nlohmann's own
// destructor, which keeps off the call stack.
TEST(JsonRelease, AVeryDeepValueIsFreedWithoutRecursingThroughIt) {
    nlohmann::json deep = nlohmann::json::array();
    // Each turn moves the value into a new outer array, so nothing deep is copied; the result is
    // 100001 arrays deep.
    for (int i = 0; i < 100000; ++i) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    auto shared = make_shared_json(std::move(deep));
    EXPECT_TRUE(shared->is_array());
    shared.reset();
}

TEST(JsonRelease, ASharedValueKeepsItsContentUntilItsLastHolderGoes) {
    const nlohmann::json original = {{"machine", {{"id", "M1"}}}, {"metadata", {{"temp", 21.5}}}};
    auto first = make_shared_json(original);
    auto second = first;
    first.reset();
    EXPECT_EQ(*second, original);
    auto copy = make_shared_json(*second);
    // The first value goes here, so the copy must not depend on it.
    second.reset();
    EXPECT_EQ(*copy, original);
}

}  // namespace
}  // namespace kelm::core
