#include "pipeline/nodes/transform_node_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipeline/nodes/transform_node_spec_field.hpp"

namespace kelm::pipeline::nodes {
namespace {

// The record declares the members that the settings word list places, in
// the same order, so the two can never disagree about what is read.
TEST(TransformNodeSpec, DeclaredMembersAreTheWordListInOrder) {
    const auto& names = core::record_detail::field_names<TransformNodeSpec>();
    ASSERT_EQ(names.size(), static_cast<std::size_t>(TransformNodeSpecField::Ignore));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(TransformNodeSpecField::visit_str(names[i]).value), i) << names[i];
        EXPECT_EQ(TransformNodeSpecField(static_cast<TransformNodeSpecField::Value>(i)).name(), names[i]);
    }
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
}  // namespace kelm::pipeline::nodes
