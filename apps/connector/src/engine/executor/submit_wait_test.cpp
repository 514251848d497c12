// How a record's verdict reads to a caller that waited for it: the status
// and word per outcome, the error only for failures, the output only when
// it was asked for.
#include "engine/executor/submit_wait.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::executor {
namespace {

TEST(OutcomeOfVerdict, StatusWordErrorAndOutput) {
    const nlohmann::json output = {{"total", 7}};
    struct Case {
        core::AckOutcome outcome;
        bool capture;
        IngestOutcome expected;
    };
    const std::vector<Case> cases = {
        // A text a done record carries is dropped.
        {core::AckOutcome::Done, true, {200, "done", std::nullopt, output, 9}},
        {core::AckOutcome::Done, false, {200, "done", std::nullopt, std::nullopt, 9}},
        {core::AckOutcome::Failed, false, {422, "failed", "bad amount", std::nullopt, 9}},
        {core::AckOutcome::Retry, true, {503, "retry", "bad amount", output, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(core::ack_outcome_as_str(c.outcome)) + (c.capture ? " captured" : ""));
        core::AckVerdict verdict{c.outcome, "bad amount", output};
        EXPECT_EQ(outcome_of_verdict(std::move(verdict), 9, c.capture), c.expected);
    }
}

}  // namespace
}  // namespace kelm::pipeline::executor
