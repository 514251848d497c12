// The run-time ledger node: tallies each record into one ledger side of
// `reconcile.db` (key, business day, amount, reference) and passes it on
// unchanged once its row is stored. A repeated key updates its row.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "nodes/ledger/ledger_node_check.hpp"
#include "nodes/ledger/ledger_node_spec.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::ledger {

class LedgerNode final : public records::PipelineNode {
public:
    // `store` is the process-wide store, or why it could not be had (every
    // record is then answered with a retry). `blocking` is the pool the
    // store's work runs on; unset: on the caller's thread.
    LedgerNode(LedgerNodeSpec spec, PreparedLedgerSettings settings,
               Result<std::shared_ptr<reconcile_store::ReconcileStore>> store,
               boost::asio::any_io_executor blocking = {});

    std::string_view kind() const override { return "ledger"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;

private:
    LedgerNodeSpec spec_;
    PreparedLedgerSettings settings_;
    std::optional<std::string> amount_path_;  // as written, when not blank
    Result<std::shared_ptr<reconcile_store::ReconcileStore>> store_;
    boost::asio::any_io_executor blocking_;
};

}  // namespace kelm::pipeline::nodes::ledger
