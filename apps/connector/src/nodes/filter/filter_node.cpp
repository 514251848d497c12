#include "nodes/filter/filter_node.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dsl/dsl_record_view.hpp"
#include "flow/records/trace_step.hpp"

namespace kelm::pipeline::nodes::filter {

boost::asio::awaitable<records::NodeOutcome> FilterNode::process(records::Frame frame, records::StepContext&) const {
    auto holds = [&]() -> Result<bool> {
        std::optional<core::CanonicalMachineData> wrapped;
        auto view = dsl::dsl_record_view(frame.value.get(), frame.value.machine_record(), wrapped);
        if (!view) return fail(fmt::format("filter {}", view.error().message));
        return program_.keeps(**view);
    }();
    if (!holds) {
        std::string message = std::move(holds.error().message);
        records::trace_node_step(frame, id_, "filter", "out", model::TraceStatus::Fail, message);
        co_return records::outcome::Fail{std::move(message), std::move(frame.trace)};
    }
    if (!*holds) {
        records::trace_node_step(frame, id_, "filter", "out", model::TraceStatus::Drop);
        co_return records::outcome::Drop{std::move(frame.trace)};
    }
    records::trace_node_step(frame, id_, "filter", "out", model::TraceStatus::Ok);
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    co_return records::outcome::Continue{std::move(out)};
}

}  // namespace kelm::pipeline::nodes::filter
