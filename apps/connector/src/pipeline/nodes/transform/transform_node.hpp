// The run-time transform node with a DSL program: reads the record as a
// machine reading (reserved keys aside), runs the program and writes the
// result back, keeping the reserved keys. A failing program is handled by
// the node's `on_error`: the record passes through unchanged, ends here, or
// fails at this node.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "dsl/dsl_program.hpp"
#include "pipeline/nodes/transform/transform_settings.hpp"
#include "pipeline/records/engine_handle.hpp"
#include "pipeline/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::transform {

class TransformNode final : public records::PipelineNode {
public:
    TransformNode(std::string id, dsl::DslProgram program, TransformOnError on_error)
        : id_(std::move(id)), program_(std::move(program)), on_error_(on_error) {}

    std::string_view kind() const override { return "transform"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    // The handle is a records::EngineHandle; a later one replaces the first.
    void attach(std::shared_ptr<void> handle) override {
        handle_ = std::static_pointer_cast<records::EngineHandle>(std::move(handle));
    }

private:
    // The record the program makes of `value`: its new value, none when the
    // program ends the record, or the script's error.
    Result<std::optional<nlohmann::json>> run_program(const nlohmann::json& value) const;
    // The outcome of a failed script under `on_error`.
    records::NodeOutcome script_failed(records::Frame frame, std::string error) const;

    std::string id_;
    dsl::DslProgram program_;
    TransformOnError on_error_;
    std::shared_ptr<records::EngineHandle> handle_;
};

}  // namespace kelm::pipeline::nodes::transform
