/*
 * Checks that each level survives the trip through its JSON word and back.
 */
#include "printer/job_plan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::printer {
namespace {

TEST(ConfirmLevel, EveryWordRoundTripsThroughTheConfirmsKey) {
    for (auto level : {ConfirmLevel::none, ConfirmLevel::sent, ConfirmLevel::acked, ConfirmLevel::printed}) {
        nlohmann::json object = nlohmann::json::object();
        serialize_confirm_level(level, object);
        EXPECT_EQ(confirm_level_from_word(object.at("confirms").get<std::string>()), level);
    }
    EXPECT_EQ(confirm_level_word(ConfirmLevel::acked), "acked");
    // Matching is case-sensitive, so "Printed" gives no level although "printed" does.
    EXPECT_FALSE(confirm_level_from_word("Printed").has_value());
}

}  // namespace
}  // namespace kelm::printer
