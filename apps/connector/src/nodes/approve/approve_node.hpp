// The run-time approve node: parks each record that needs a decision in the
// approvals store and ends its road here; when the engine resumes a decided
// approval, the record comes back, is claimed once, and continues with the
// decision attached or fails with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "flow/approvals/approval_store.hpp"
#include "nodes/approve/approve_node_check.hpp"
#include "nodes/approve/approve_node_spec.hpp"
#include "flow/records/pipeline_node.hpp"
#include "flow/template/template.hpp"

namespace kelm::pipeline::nodes::approve {

// A template rendered for `setting` (title, summary or key): none stays
// none; a miss is "approve `{setting}`: ${path} is missing, empty or not a
// scalar in the record".
Result<std::optional<std::string>> render_approve_template(const std::optional<Template>& t, std::string_view setting,
                                                           const nlohmann::json& record);

class ApproveNode final : public records::PipelineNode {
public:
    // `blocking`: the pool the store's work runs on; unset: on the caller's
    // thread.
    ApproveNode(ApproveNodeSpec spec, PreparedApproveSettings settings, std::shared_ptr<approvals::ApprovalStore> store,
                boost::asio::any_io_executor blocking = {});

    std::string_view kind() const override { return records::kApproveNodeKind; }
    // A park or resume claim commits even when its step is given up, so the
    // step always waits for the store's answer: its only wait is local.
    bool untimed() const override { return true; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;

private:
    boost::asio::awaitable<records::NodeOutcome> resume(records::Frame frame, std::int64_t id,
                                                        records::StepContext& ctx) const;
    boost::asio::awaitable<records::NodeOutcome> park(records::Frame frame, records::StepContext& ctx) const;

    ApproveNodeSpec spec_;
    PreparedApproveSettings settings_;
    std::shared_ptr<approvals::ApprovalStore> store_;
    boost::asio::any_io_executor blocking_;
};

}  // namespace kelm::pipeline::nodes::approve
