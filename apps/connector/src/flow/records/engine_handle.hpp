// What the flow's run-time loader hands each built node through
// `PipelineNode::attach`: the node's error slot and the door for the alert of
// a failure the node absorbed itself (a transform passing a record through).
// Nodes receive it as the `std::shared_ptr<void>` of `attach` and read it as
// this type.
#pragma once

#include <string_view>

namespace kelm::pipeline::records {

class EngineHandle {
public:
    virtual ~EngineHandle() = default;
    // Counts one error and keeps the text as the node's last error.
    virtual void record_node_error(std::string_view text) = 0;
    // Raises the pipeline-failure alert; `action` is what the node did with
    // the record ("passthrough" or "drop").
    virtual void report_failure(std::string_view action, std::string_view node_id, std::string_view kind,
                                std::string_view source, std::string_view machine_id, std::string_view message) = 0;
    // Counts one record a dedupe node dropped as a duplicate.
    virtual void count_duplicate() = 0;
};

}  // namespace kelm::pipeline::records
