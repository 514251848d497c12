// The run-time transform node. A DSL program reads the record as a machine
// reading (reserved keys aside), runs in place and writes the result back,
// keeping the reserved keys; without any, the result goes on in its typed
// form. A JavaScript script gets the whole record: on a
// lane, on the lane's own thread in that thread's engine; elsewhere on a
// worker of its pool while the node's task waits without a thread. A failing
// script is handled by the node's `on_error`: the record passes through
// unchanged, ends here, or fails at this node.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "dsl/dsl_program.hpp"
#include "nodes/transform/transform_settings.hpp"
#include "flow/records/engine_handle.hpp"
#include "flow/records/pipeline_node.hpp"
#include "sandbox/js_pool.hpp"

namespace kelm::pipeline::nodes::transform {

class TransformNode final : public records::PipelineNode {
public:
    using Code = std::variant<dsl::DslProgram, std::shared_ptr<sandbox::JsWorkerPool>>;

    TransformNode(std::string id, Code code, TransformOnError on_error)
        : id_(std::move(id)), code_(std::move(code)), on_error_(on_error) {}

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
    Result<std::optional<records::SharedValue>> run_program(const dsl::DslProgram& program,
                                                            const records::SharedValue& value) const;
    // The same through the script's pool.
    boost::asio::awaitable<Result<std::optional<records::SharedValue>>> run_script(
        const sandbox::JsWorkerPool& pool, const records::Frame& frame, const records::StepContext& ctx) const;
    // The outcome of a failed script under `on_error`.
    records::NodeOutcome script_failed(records::Frame frame, std::string error) const;

    std::string id_;
    Code code_;
    TransformOnError on_error_;
    std::shared_ptr<records::EngineHandle> handle_;
};

}  // namespace kelm::pipeline::nodes::transform
