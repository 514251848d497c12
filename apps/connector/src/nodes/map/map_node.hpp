// The run-time map node: fans one record out into one record per element of
// a list inside it, each element becoming a whole record of its own. The
// incoming record ends here; its children go on in list order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::map {

class MapNode final : public records::PipelineNode {
public:
    // `over` is the list's path split at every '.', empty segments kept;
    // `max` the most elements one record may fan out into.
    MapNode(std::string id, const std::vector<std::string>& over, std::uint64_t max);

    std::string_view kind() const override { return "map"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    bool executor_timeout() const override { return true; }

private:
    std::string id_;
    // The segments joined again: the walk splits it at the same dots.
    std::string over_;
    std::uint64_t max_;
};

}  // namespace kelm::pipeline::nodes::map
