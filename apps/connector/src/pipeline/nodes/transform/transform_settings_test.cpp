#include "pipeline/nodes/transform/transform_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::nodes::transform {
namespace {

// The members are read by name and, in the array form, by position: the
// declared order is part of the settings' form.
TEST(TransformNodeSpec, DeclaresItsMembersInOrder) {
    const auto& names = core::record_detail::field_names<TransformNodeSpec>();
    EXPECT_EQ(names, (std::vector<std::string_view>{"id", "backend", "script", "script_inline", "on_error"}));
}

TEST(TransformNodeSpec, ReadsTheArrayForm) {
    auto v = core::read_json_value<TransformNodeSpec>(nlohmann::json::parse(R"(["t","dsl",null,"x"])"));
    ASSERT_TRUE(v) << v.error().with_path();
    EXPECT_EQ(*v, (TransformNodeSpec{"t", "dsl", std::nullopt, "x", std::nullopt}));
    auto missing = core::read_json_value<TransformNodeSpec>(nlohmann::json::parse(R"([])"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "invalid length 0, expected struct TransformNodeSpec with 5 elements");
}

}  // namespace
}  // namespace kelm::pipeline::nodes::transform
