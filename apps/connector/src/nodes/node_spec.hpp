// The node kind table: the typed settings of one node of a pipeline, a
// choice tagged by `type` with one alternative per node kind, listed once in
// the table below. Each kind folder under nodes/ owns its settings
// record; the table sits above them and below the engine. A kind whose
// settings record is not declared yet keeps its members as written, so that
// they are carried through and written back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "nodes/approve/approve_node_spec.hpp"
#include "nodes/branch/branch_node_spec.hpp"
#include "nodes/dedupe/dedupe_node_spec.hpp"
#include "nodes/email/email_node_spec.hpp"
#include "nodes/event/event_node_spec.hpp"
#include "nodes/filter/filter_node_spec.hpp"
#include "nodes/http/http_node_spec.hpp"
#include "nodes/join/join_node_spec.hpp"
#include "nodes/ledger/ledger_node_spec.hpp"
#include "nodes/lookup/lookup_node_spec.hpp"
#include "nodes/map/map_node_spec.hpp"
#include "nodes/pass/pass_node_spec.hpp"
#include "nodes/printer/printer_node_spec.hpp"
#include "nodes/reconcile/reconcile_node_spec.hpp"
#include "nodes/sftp/sftp_node_spec.hpp"
#include "nodes/sink/sink_node_spec.hpp"
#include "nodes/soap/soap_node_spec.hpp"
#include "nodes/sql/sql_node_spec.hpp"
#include "nodes/transform/transform_settings.hpp"
#include "nodes/validate/validate_node_spec.hpp"
#include "nodes/verify/verify_node_spec.hpp"

namespace kelm::pipeline::nodes {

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

using approve::ApproveNodeSpec;
using branch::BranchNodeSpec;
using dedupe::DedupeNodeSpec;
using email::EmailNodeSpec;
using event::EventNodeSpec;
using filter::FilterNodeSpec;
using http::HttpNodeSpec;
using join::JoinNodeSpec;
using ledger::LedgerNodeSpec;
using lookup::LookupNodeSpec;
using map::MapNodeSpec;
using pass::PassNodeSpec;
using printer::PrinterNodeSpec;
using reconcile::ReconcileNodeSpec;
using sftp::SftpNodeSpec;
using sink::SinkNodeSpec;
using soap::SoapNodeSpec;
using sql::SqlNodeSpec;
using transform::TransformNodeSpec;
using validate::ValidateNodeSpec;
using verify::VerifyNodeSpec;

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

}  // namespace kelm::pipeline::nodes

namespace kelm::core {

template <pipeline::nodes::NodeKind K>
struct RecordInfo<pipeline::nodes::KeptNodeSettings<K>> {
    static constexpr std::string_view name = "NodeSettings";
    static constexpr auto extra = &pipeline::nodes::KeptNodeSettings<K>::members;
    static inline const auto fields = std::tuple{};
};

// The kind table: one row per node kind, its `type` word and the record
// that reads its settings.
template <>
struct ChoiceInfo<pipeline::nodes::NodeSpec> {
    static constexpr std::string_view name = "NodeSpec";
    static constexpr std::string_view tag = "type";
    static inline const auto alternatives = std::tuple{
        alternative<pipeline::nodes::TransformNodeSpec>("transform"),
        alternative<pipeline::nodes::HttpNodeSpec>("http"),
        alternative<pipeline::nodes::MapNodeSpec>("map"),
        alternative<pipeline::nodes::FilterNodeSpec>("filter"),
        alternative<pipeline::nodes::BranchNodeSpec>("branch"),
        alternative<pipeline::nodes::SinkNodeSpec>("sink"),
        alternative<pipeline::nodes::PrinterNodeSpec>("printer"),
        alternative<pipeline::nodes::PassNodeSpec>("pass"),
        alternative<pipeline::nodes::DedupeNodeSpec>("dedupe"),
        alternative<pipeline::nodes::JoinNodeSpec>("join"),
        alternative<pipeline::nodes::LedgerNodeSpec>("ledger"),
        alternative<pipeline::nodes::ReconcileNodeSpec>("reconcile"),
        alternative<pipeline::nodes::EventNodeSpec>("event"),
        alternative<pipeline::nodes::ValidateNodeSpec>("validate"),
        alternative<pipeline::nodes::LookupNodeSpec>("lookup"),
        alternative<pipeline::nodes::SoapNodeSpec>("soap"),
        alternative<pipeline::nodes::SqlNodeSpec>("sql"),
        alternative<pipeline::nodes::EmailNodeSpec>("email"),
        alternative<pipeline::nodes::SftpNodeSpec>("sftp"),
        alternative<pipeline::nodes::ApproveNodeSpec>("approve"),
        alternative<pipeline::nodes::VerifyNodeSpec>("verify"),
    };
};

}  // namespace kelm::core
