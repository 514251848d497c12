// The typed settings of one node of a pipeline: a choice tagged by `type`,
// one alternative per node kind, listed once in the kind table below. A
// kind whose settings record is not declared yet keeps its members as
// written, so that they are carried through and written back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "pipeline/nodes/transform_node_spec.hpp"

namespace kelm::pipeline {

// In the order of the kind table.
enum class NodeKind : std::uint8_t {
    transform,
    http,
    map,
    filter,
    branch,
    sink,
    printer,
    pass,
    dedupe,
    join,
    ledger,
    reconcile,
    event,
    validate,
    lookup,
    soap,
    sql,
    email,
    sftp,
    approve,
    verify,
};

// The members of a node kind's settings, other than `type`, by key.
template <NodeKind K>
struct KeptNodeSettings {
    std::map<std::string, nlohmann::json> members;
    bool operator==(const KeptNodeSettings&) const = default;
};

using nodes::TransformNodeSpec;
using HttpNodeSpec = KeptNodeSettings<NodeKind::http>;
using MapNodeSpec = KeptNodeSettings<NodeKind::map>;
using FilterNodeSpec = KeptNodeSettings<NodeKind::filter>;
using BranchNodeSpec = KeptNodeSettings<NodeKind::branch>;
using SinkNodeSpec = KeptNodeSettings<NodeKind::sink>;
using PrinterNodeSpec = KeptNodeSettings<NodeKind::printer>;
using PassNodeSpec = KeptNodeSettings<NodeKind::pass>;
using DedupeNodeSpec = KeptNodeSettings<NodeKind::dedupe>;
using JoinNodeSpec = KeptNodeSettings<NodeKind::join>;
using LedgerNodeSpec = KeptNodeSettings<NodeKind::ledger>;
using ReconcileNodeSpec = KeptNodeSettings<NodeKind::reconcile>;
using EventNodeSpec = KeptNodeSettings<NodeKind::event>;
using ValidateNodeSpec = KeptNodeSettings<NodeKind::validate>;
using LookupNodeSpec = KeptNodeSettings<NodeKind::lookup>;
using SoapNodeSpec = KeptNodeSettings<NodeKind::soap>;
using SqlNodeSpec = KeptNodeSettings<NodeKind::sql>;
using EmailNodeSpec = KeptNodeSettings<NodeKind::email>;
using SftpNodeSpec = KeptNodeSettings<NodeKind::sftp>;
using ApproveNodeSpec = KeptNodeSettings<NodeKind::approve>;
using VerifyNodeSpec = KeptNodeSettings<NodeKind::verify>;

// Alternatives in NodeKind order.
using NodeSpec = std::variant<TransformNodeSpec, HttpNodeSpec, MapNodeSpec, FilterNodeSpec, BranchNodeSpec,
                              SinkNodeSpec, PrinterNodeSpec, PassNodeSpec, DedupeNodeSpec, JoinNodeSpec, LedgerNodeSpec,
                              ReconcileNodeSpec, EventNodeSpec, ValidateNodeSpec, LookupNodeSpec, SoapNodeSpec,
                              SqlNodeSpec, EmailNodeSpec, SftpNodeSpec, ApproveNodeSpec, VerifyNodeSpec>;

inline NodeKind node_kind(const NodeSpec& spec) {
    return static_cast<NodeKind>(spec.index());
}
// The `type` word of a kind ("transform", "http", ...).
std::string_view node_kind_name(NodeKind kind);

}  // namespace kelm::pipeline

namespace kelm::core {

template <pipeline::NodeKind K>
struct RecordInfo<pipeline::KeptNodeSettings<K>> {
    static constexpr std::string_view name = "NodeSettings";
    static constexpr auto extra = &pipeline::KeptNodeSettings<K>::members;
    static inline const auto fields = std::tuple{};
};

// The kind table: one row per node kind, its `type` word and the record
// that reads its settings.
template <>
struct ChoiceInfo<pipeline::NodeSpec> {
    static constexpr std::string_view name = "NodeSpec";
    static constexpr std::string_view tag = "type";
    static inline const auto alternatives = std::tuple{
        alternative<pipeline::TransformNodeSpec>("transform"),
        alternative<pipeline::HttpNodeSpec>("http"),
        alternative<pipeline::MapNodeSpec>("map"),
        alternative<pipeline::FilterNodeSpec>("filter"),
        alternative<pipeline::BranchNodeSpec>("branch"),
        alternative<pipeline::SinkNodeSpec>("sink"),
        alternative<pipeline::PrinterNodeSpec>("printer"),
        alternative<pipeline::PassNodeSpec>("pass"),
        alternative<pipeline::DedupeNodeSpec>("dedupe"),
        alternative<pipeline::JoinNodeSpec>("join"),
        alternative<pipeline::LedgerNodeSpec>("ledger"),
        alternative<pipeline::ReconcileNodeSpec>("reconcile"),
        alternative<pipeline::EventNodeSpec>("event"),
        alternative<pipeline::ValidateNodeSpec>("validate"),
        alternative<pipeline::LookupNodeSpec>("lookup"),
        alternative<pipeline::SoapNodeSpec>("soap"),
        alternative<pipeline::SqlNodeSpec>("sql"),
        alternative<pipeline::EmailNodeSpec>("email"),
        alternative<pipeline::SftpNodeSpec>("sftp"),
        alternative<pipeline::ApproveNodeSpec>("approve"),
        alternative<pipeline::VerifyNodeSpec>("verify"),
    };
};

}  // namespace kelm::core
