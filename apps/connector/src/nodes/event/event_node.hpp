// The run-time event node: wraps a record into a business-event envelope of
// one catalogue type. The type was checked against the catalogue when the
// node was built; the step itself reads nothing but the record and the
// frame, and never waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "nodes/event/event_node_check.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::event {

class EventNode final : public records::PipelineNode {
public:
    EventNode(const EventNodeSpec& spec, EventNodeTemplates templates)
        : id_(spec.id), event_type_(spec.event_type), data_from_(spec.data_from), templates_(std::move(templates)) {}

    std::string_view kind() const override { return "event"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    bool executor_timeout() const override { return true; }
    // The step never waits, so the engine runs it without a timer.
    bool untimed() const override { return true; }

private:
    std::string id_;
    std::string event_type_;
    std::optional<std::string> data_from_;
    EventNodeTemplates templates_;
};

// The business time of a rendered `occurred_at`, trimmed: an RFC 3339
// timestamp with any offset, a date (midnight UTC), or a whole unix time
// (seconds up to a magnitude of 9999999999, milliseconds above).
Result<core::Instant> read_occurred_at(std::string_view rendered);

}  // namespace kelm::pipeline::nodes::event
