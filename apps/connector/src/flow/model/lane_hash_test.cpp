/*
 * Compares lane_hash with a one-shot hash of the message written out by hand, which pins the bytes
 * fed in.
 */
#include "flow/model/lane_hash.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/siphash.hpp"

namespace kelm::pipeline::model {
namespace {

TEST(LaneHash, SourceAndMachineEachClosedByFFAsOneMessage) {
    EXPECT_EQ(lane_hash("modbus", "M1"), core::siphash13(std::string("modbus\xff"
                                                                     "M1\xff")));
    // Even empty texts each add their closing byte.
    EXPECT_EQ(lane_hash("", ""), core::siphash13("\xff\xff"));
    // Where one text ends and the next begins counts.
    EXPECT_NE(lane_hash("ab", "c"), lane_hash("a", "bc"));
    // The order of the two texts counts as well.
    EXPECT_NE(lane_hash("modbus", "M1"), lane_hash("M1", "modbus"));
}

}  // namespace
}  // namespace kelm::pipeline::model
