// The record a flow test runs on and the frame it travels in: the record
// given, checked; else what the tested source would deliver (a schedule's
// tick, a polled file's or message's sample) or the newest record the engine
// has seen for the source's `match`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/executor/last_records.hpp"
#include "flow/model/flow_doc.hpp"
#include "flow/model/flow_issue.hpp"
#include "flow/records/frame.hpp"
#include "sources/poll/poll_source.hpp"

namespace kelm::pipeline::flow_test {

// Why a flow test ran nothing.
struct FlowTestRefusal {
    enum class Kind : std::uint8_t {
        // The id names no enabled source node of the flow.
        not_a_source,
        // Issues of the flow or of the tested pipeline's nodes (`issues`).
        flow_issues,
        // A source that cannot give a record, or a given record that is unfit.
        invalid_input,
        // No record given and none seen for the source.
        no_record,
        // The tested pipeline does not compile.
        graph_error,
    };
    Kind kind = Kind::invalid_input;
    // Empty for `flow_issues`.
    std::string message;
    std::vector<model::FlowIssue> issues;

    // The flow API's answer: 400, 422 (issues, graph errors) or 404.
    int status() const;
};

// A refusal as the flow test answers it.
inline std::unexpected<FlowTestRefusal> refuse(FlowTestRefusal::Kind kind, std::string message,
                                               std::vector<model::FlowIssue> issues = {}) {
    return std::unexpected(FlowTestRefusal{kind, std::move(message), std::move(issues)});
}

template <class T>
using Refusable = std::expected<T, FlowTestRefusal>;

// The sample record of a polling source, as its poller would deliver one;
// none when no sample can be made.
using PollSample = std::function<std::optional<nlohmann::json>(const sources::poll::PollSourceSpec&)>;

// The record of a test that brings none, chosen by the source's `match`:
// "schedule:" a tick now, "sftp:" or "imap:" the source's sample (none
// without `poll_sample`), anything else the newest record `seen` holds for
// the pattern.
Refusable<nlohmann::json> record_for_source(const model::FlowNode& source, std::string_view match,
                                            const executor::LastRecords* seen, const PollSample& poll_sample,
                                            std::chrono::system_clock::time_point now);

// A record the test was given: one with a `machine` member must read as a
// machine record (it runs unchanged all the same); any other must be an
// object.
Refusable<void> check_given_record(const nlohmann::json& record);

// The frame the record runs in: the record's own `source` text and
// `machine.id` text where it has them, else the parts of `match` before and
// after its first ':' ("test" for a missing part or the asterisk).
records::Frame test_frame(nlohmann::json record, std::string_view match);

}  // namespace kelm::pipeline::flow_test
