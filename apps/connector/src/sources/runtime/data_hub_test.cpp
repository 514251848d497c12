#include "sources/runtime/data_hub.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace kelm::connector {
namespace {

TEST(DataHubTest, BlockingReceiveWakesOnPublish) {
    DataHub hub;
    auto rx = hub.subscribe();
    core::CanonicalMachineData record;
    record.source = "inject";
    std::thread t([&] { hub.publish(record); });
    auto got = rx.recv_for(std::chrono::seconds(10));
    t.join();
    ASSERT_TRUE(std::holds_alternative<core::CanonicalMachineData>(got));
    EXPECT_EQ(std::get<core::CanonicalMachineData>(got).source, "inject");
}

}  // namespace
}  // namespace kelm::connector
