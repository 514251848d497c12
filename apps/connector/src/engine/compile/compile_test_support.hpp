// Shared by the compile tests: builders whose every kind has a run-time, a
// stand-in node that only tells its kind (and, for a join, its settings).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/compile/node_builders.hpp"

namespace kelm::pipeline::compile::testing {

// Lets a compile test build a pipeline whose nodes do no real work. stub_builders takes the
// default builders and replaces the node factories one by one, most through stub, which discards
// the checked parts and keeps a label. The resulting nodes hand each frame on unchanged, so a test
// can tell them apart by kind() and, for a join, by as_join().
class StubNode final : public records::PipelineNode {
public:
    explicit StubNode(std::string kind, std::optional<nodes::JoinNodeSpec> join = std::nullopt)
        : kind_(std::move(kind)), join_(std::move(join)) {}
    std::string_view kind() const override { return kind_; }
    // The frame is moved in with push_back because a braced vector initialiser would copy it. One
    // frame in gives exactly one frame out.
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame, records::StepContext&) const override {
        std::vector<records::Frame> out;
        out.push_back(std::move(frame));
        co_return records::outcome::Continue{std::move(out)};
    }
    // Points into this node, so it is valid only while the node lives; null when no join settings
    // were given.
    const nodes::JoinNodeSpec* as_join() const override { return join_ ? &*join_ : nullptr; }

private:
    std::string kind_;
    std::optional<nodes::JoinNodeSpec> join_;
};

// Parts appears only in the return type and cannot be deduced, so callers must name it.
template <class Parts>
Make<Parts> stub(std::string kind) {
    // The label is captured by value and copied per call, so one builder can make several nodes.
    return [kind](Parts) -> NodePtr { return std::make_unique<StubNode>(kind); };
}

// Every kind builds a stand-in; a join's answers with its settings. No
// catalogue is asked about event types.
inline NodeBuilders stub_builders() {
    NodeBuilders b = default_node_builders();
    // Stand-ins know every event type.
    b.event_type_known = nullptr;
    // Must be a reference: assignments to a copy would never reach the returned b.
    auto& m = b.make;
    m.transform = stub<TransformParts>("transform");
    m.http = stub<nodes::http::HttpNodeConfig>("http");
    m.map = stub<MapParts>("map");
    m.filter = stub<FilterParts>("filter");
    m.branch = stub<BranchParts>("branch");
    m.sink = stub<SinkParts>("sink");
    m.printer = stub<nodes::PrinterNodeSpec>("printer");
    m.dedupe = stub<CheckedParts<nodes::DedupeNodeSpec, nodes::dedupe::PreparedDedupeSettings>>("dedupe");
    // Written out because stub would discard the spec that as_join() returns.
    m.join = [](CheckedParts<nodes::JoinNodeSpec, nodes::join::PreparedJoinSettings> parts) -> NodePtr {
        return std::make_unique<StubNode>("join", std::move(parts.spec));
    };
    m.ledger = stub<CheckedParts<nodes::LedgerNodeSpec, nodes::ledger::PreparedLedgerSettings>>("ledger");
    m.reconcile =
        stub<CheckedParts<nodes::ReconcileNodeSpec, nodes::reconcile::PreparedReconcileSettings>>("reconcile");
    m.event = stub<CheckedParts<nodes::EventNodeSpec, nodes::event::EventNodeTemplates>>("event");
    m.validate = stub<nodes::ValidateNodeSpec>("validate");
    m.lookup = stub<LookupParts>("lookup");
    // Same parts type as http; only the label distinguishes the two.
    m.soap = stub<nodes::http::HttpNodeConfig>("soap");
    m.sql = stub<nodes::sql::SqlNode>("sql");
    m.email = stub<EmailParts>("email");
    m.sftp = stub<SftpParts>("sftp");
    m.approve = stub<CheckedParts<nodes::ApproveNodeSpec, nodes::approve::PreparedApproveSettings>>("approve");
    m.verify = stub<nodes::VerifyNodeSpec>("verify");
    return b;
}

}  // namespace kelm::pipeline::compile::testing
