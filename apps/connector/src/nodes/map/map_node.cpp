/*
 * Turns one record into many. The constructor joins the path segments into one dotted string, and
 * `process` uses it to find the list inside the record's value. A missing path or a non-array
 * gives Drop, a list over the limit gives Fail, and anything else gives Continue with one child
 * frame per element. An empty array therefore continues with no children.
 */
#include "nodes/map/map_node.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "flow/model/trace_status.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/values/record_path.hpp"

namespace kelm::pipeline::nodes::map {

MapNode::MapNode(std::string id, const std::vector<std::string>& over, std::uint64_t max)
    : id_(std::move(id)), over_(fmt::format("{}", fmt::join(over, "."))), max_(max) {}

boost::asio::awaitable<records::NodeOutcome> MapNode::process(records::Frame frame, records::StepContext&) const {
    const nlohmann::json* list = values::value_at_path(frame.value.get(), over_);
    if (list == nullptr || !list->is_array()) {
        // Nothing to fan out is not a fault of the record: it ends quietly.
        records::trace_node_step(frame, id_, "map", "out", model::TraceStatus::Drop,
                                 fmt::format("path `{}` is missing or not an array", over_));
        co_return records::outcome::Drop{std::move(frame.trace)};
    }
    // Compared before any child is built, so an oversized list costs no copy.
    if (list->size() > max_) {
        std::string message = fmt::format("map over `{}` produced {} elements (max {})", over_, list->size(), max_);
        // The message is traced before it is moved into the outcome; the other order would trace
        // an emptied string.
        records::trace_node_step(frame, id_, "map", "out", model::TraceStatus::Fail, message);
        co_return records::outcome::Fail{std::move(message), std::move(frame.trace)};
    }
    std::vector<records::Frame> children;
    children.reserve(list->size());
    for (const auto& element : *list) {
        records::Frame child;
        child.replay_of = frame.replay_of;
        child.source = frame.source;
        child.machine_id = frame.machine_id;
        // Copied before the child's own step is added, so siblings share the incoming history but
        // not each other's steps. `frame` must stay intact until the loop ends, as `list` points
        // into its value.
        child.trace = frame.trace;
        child.value = records::SharedValue(element);
        child.invocation_id = frame.invocation_id;
        child.origin = frame.origin;
        child.ts = frame.ts;
        child.traced = frame.traced;
        records::trace_node_step(child, id_, "map", "out", model::TraceStatus::Ok);
        children.push_back(std::move(child));
    }
    co_return records::outcome::Continue{std::move(children)};
}

}  // namespace kelm::pipeline::nodes::map
