// The run-time reconcile node: for each record, compares two sides of one
// business day key by key, stores the report (whose exceptions then open or
// refresh cases), raises an alert when asked, and emits the report as the
// record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "nodes/reconcile/reconcile_node_check.hpp"
#include "nodes/reconcile/reconcile_node_spec.hpp"
#include "flow/reconcile/reconcile_report.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::reconcile {

// What the node reaches beyond its settings.
struct ReconcileServices {
    Result<std::shared_ptr<reconcile_store::ReconcileStore>> store = fail("reconcile store not given");
    // The cases' automatic clearing switch, asked at each run; unset: on.
    std::function<bool()> auto_clear;
    // The pool for blocking work; unset: on the caller's thread.
    boost::asio::any_io_executor blocking;
};

// The rows of one side, or why they could not be read: a data failure
// (the record is at fault) or a storage failure (it may pass).
struct SideRead {
    enum class Failure : std::uint8_t { none, data, storage };
    std::vector<pipeline::reconcile::SideRow> rows;
    Failure failure = Failure::none;
    std::string message;
};

// A record side's rows: the array at `from`, each element's key and amount.
SideRead read_record_side(const RecordSide& side, std::string_view label, const nlohmann::json& record);

// For the left and then the right side, each ledger side as a case side.
std::vector<pipeline::reconcile::CaseSide> case_sides(const PreparedReconcileSettings& settings);

class ReconcileNode final : public records::PipelineNode {
public:
    ReconcileNode(ReconcileNodeSpec spec, PreparedReconcileSettings settings, ReconcileServices services);

    std::string_view kind() const override { return "reconcile"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;

private:
    boost::asio::awaitable<SideRead> read_side(const CheckedSide& side, std::string day,
                                               const nlohmann::json& record) const;

    ReconcileNodeSpec spec_;
    PreparedReconcileSettings settings_;
    ReconcileServices services_;
};

}  // namespace kelm::pipeline::nodes::reconcile
