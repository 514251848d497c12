// The node kind table: the typed settings of one node of a pipeline, a
// choice tagged by `type` with one alternative per node kind, listed once in
// nodes/node_kinds.hpp. Each kind folder under nodes/ owns its settings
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
#include "nodes/node_kinds.hpp"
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

#define KELM_NODE_KIND_ENUM(word, ...) word,
#define KELM_NODE_KIND_NONE(...)
// In the order of the kind list (nodes/node_kinds.hpp).
enum class NodeKind : std::uint8_t { KELM_NODE_KINDS(KELM_NODE_KIND_ENUM, KELM_NODE_KIND_NONE) };
#undef KELM_NODE_KIND_ENUM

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

template <class Ignored, class... Specs>
struct SpecChoice {
    using type = std::variant<Specs...>;
};
#define KELM_NODE_KIND_SPEC(word, spec, ...) , spec
// Alternatives in NodeKind order.
using NodeSpec = SpecChoice<void KELM_NODE_KINDS(KELM_NODE_KIND_SPEC, KELM_NODE_KIND_NONE)>::type;
#undef KELM_NODE_KIND_SPEC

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
    static inline const auto fields = FieldList{};
};

// The kind table: one row per node kind with a run-time, its `type` word
// and the record that reads its settings.
template <>
struct ChoiceInfo<pipeline::nodes::NodeSpec> {
    static constexpr std::string_view name = "NodeSpec";
    static constexpr std::string_view tag = "type";
#define KELM_NODE_KIND_ALTERNATIVE(word, spec, ...) alternative<pipeline::nodes::spec>(#word),
    static inline const auto alternatives =
        std::tuple{KELM_NODE_KINDS(KELM_NODE_KIND_ALTERNATIVE, KELM_NODE_KIND_NONE)};
#undef KELM_NODE_KIND_ALTERNATIVE
#undef KELM_NODE_KIND_NONE
};

// Reading a node's settings instantiates a reader for every node kind. It is
// compiled once, in node_spec.cpp, rather than in every file that reads a
// pipeline: in each of those it cost some seconds of compile time.
extern template Result<pipeline::nodes::NodeSpec> read_value<pipeline::nodes::NodeSpec>(ValueSource&, NullPolicy);

}  // namespace kelm::core
