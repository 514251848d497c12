/*
 * Picks one output port for a record by trying the compiled rules over a view of its value, notes
 * the choice in the trace and emits the frame there. An error in building the view or evaluating a
 * rule ends in a failed outcome that carries the trace.
 */
#include "nodes/branch/branch_node.hpp"

#include <optional>

#include <fmt/format.h>

#include "dsl/dsl_record_view.hpp"
#include "flow/records/trace_step.hpp"

namespace kelm::pipeline::nodes::branch {

boost::asio::awaitable<records::NodeOutcome> BranchNode::process(records::Frame frame, records::StepContext&) const {
    // The first rule that holds wins; a rule that fails to evaluate fails the
    // record before any later rule is tried.
    auto port = [&]() -> Result<std::string_view> {
        // Handed to the view builder as storage, so it has to stay in scope while the rules read
        // the view.
        std::optional<core::CanonicalMachineData> wrapped;
        auto view = dsl::dsl_record_view(frame.value.get(), frame.value.machine_record(), wrapped);
        if (!view) return fail(fmt::format("branch {}", view.error().message));
        for (const auto& [rule_port, program] : rules_) {
            auto holds = program.keeps(**view);
            if (!holds) return fail(std::move(holds.error()));
            // Points into rules_, which the node owns, so the view outlives this lambda.
            if (*holds) return std::string_view(rule_port);
        }
        return std::string_view("else");
    }();
    if (!port) {
        std::string message = std::move(port.error().message);
        records::trace_node_step(frame, id_, "branch", "else", model::TraceStatus::Fail, message);
        co_return records::outcome::Fail{std::move(message), std::move(frame.trace)};
    }
    // Must come before the frame is moved into the outcome below, or the step would be missing
    // from the trace that travels on.
    records::trace_node_step(frame, id_, "branch", *port, model::TraceStatus::Ok);
    records::outcome::Emit emit;
    emit.frames.emplace_back(std::string(*port), std::move(frame));
    co_return emit;
}

}  // namespace kelm::pipeline::nodes::branch
