/*
 * Captures the alerts that record losses raise and compares their counts and wording. The fixture
 * installs a recording sink in the process-wide slot before each test and clears it afterwards.
 * The tests read the sink right after raising, so they rely on an alert being delivered before the
 * call returns.
 */
#include "flow/model/record_loss_alert.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/alert.hpp"

namespace kelm::pipeline::model {
namespace {

// Keeps the alerts in order of arrival; the lock covers `take` only, and the tests read `alerts`
// without it.
class RecordingSink : public core::AlertSink {
public:
    void take(core::Alert alert) override {
        std::lock_guard lock(mutex_);
        alerts.push_back(std::move(alert));
    }
    std::mutex mutex_;
    std::vector<core::Alert> alerts;
};

class RecordLossAlertTest : public ::testing::Test {
protected:
    void SetUp() override { core::install_alert_sink(sink_); }
    // Uninstalls the sink so that later tests in the process do not deliver into this one.
    void TearDown() override { core::install_alert_sink(nullptr); }
    // Shared ownership lets the test inspect the same sink object that it hands to the alert code.
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(RecordLossAlertTest, TheFirstLossAndEveryHundredthRaiseAnAlert) {
    // 2, 99 and 101 are the silent neighbours of counts that raise an alert.
    for (std::uint64_t lost : {1, 2, 99, 100, 101, 200, 0}) raise_record_loss_alert("push queue", lost, "disk full");
    std::vector<double> values;
    for (const auto& a : sink_->alerts) values.push_back(a.value);
    // 0 counts as a multiple of 100.
    EXPECT_EQ(values, (std::vector<double>{1, 100, 200, 0}));
}

TEST_F(RecordLossAlertTest, ABatchOfLostRecordsRaisesTheAlertOfTheHighestCountItPasses) {
    struct Case {
        std::vector<std::uint64_t> totals;  // the count after each batch, from 0
        std::vector<double> alerts;
    };
    // In the second row 0 to 1 raises 1, 1 to 99 passes no hundredth, and 99 to 101 passes 100. In
    // the last row the second batch loses nothing, so 100 is not reported again.
    const Case cases[] = {
        {{3}, {1}},
        {{1, 99, 101}, {1, 100}},
        {{150}, {100}},
        {{50, 110, 230}, {1, 100, 200}},
        {{2, 5}, {1}},
        {{100, 100}, {100}},
    };
    for (const auto& c : cases) {
        // All rows share one sink, so alerts of the previous row have to go first.
        sink_->alerts.clear();
        std::uint64_t before = 0;
        for (const auto after : c.totals) {
            raise_record_loss_alert("push queue", before, after, "disk full");
            // Each batch starts where the last one ended, as a component's running count does.
            before = after;
        }
        std::vector<double> values;
        for (const auto& a : sink_->alerts) values.push_back(a.value);
        EXPECT_EQ(values, c.alerts) << ::testing::PrintToString(c.totals);
    }
}

TEST_F(RecordLossAlertTest, AlertWording) {
    // A lower bound for the alert's time, taken before it is raised.
    const auto before = core::Instant::now();
    raise_record_loss_alert("nats sink", 100, "publish refused: no responders");
    ASSERT_EQ(sink_->alerts.size(), 1u);
    const auto& a = sink_->alerts.front();
    EXPECT_EQ(a.severity, "critical");
    EXPECT_EQ(a.kind, "record_loss");
    EXPECT_EQ(a.title, "nats sink: records are being lost");
    EXPECT_EQ(a.message, "publish refused: no responders (100 lost so far).");
    EXPECT_EQ(a.value, 100.0);
    EXPECT_EQ(a.details, (std::vector<std::pair<std::string, std::string>>{{"component", "nats sink"}}));
    EXPECT_FALSE(a.sink);
    EXPECT_FALSE(a.error);
    EXPECT_GE(a.time, before);
}

}  // namespace
}  // namespace kelm::pipeline::model
