// Building the run-time node of one node setting. Each kind first runs its
// settings check and does the work that happens once per deploy rather than
// once per record (compiling conditions, parsing templates, preparing a
// script); the result goes to that kind's run-time constructor. A kind whose
// run-time is not part of this build has no constructor in the table and
// fails its build with "node kind '<kind>' is not available in this build".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "dsl/dsl_program.hpp"
#include "flow/model/graph_error.hpp"
#include "nodes/approve/approve_node_check.hpp"
#include "nodes/dedupe/dedupe_node_check.hpp"
#include "nodes/event/event_node_check.hpp"
#include "nodes/http/http_node.hpp"
#include "nodes/http/http_node_spec.hpp"
#include "nodes/join/join_node_check.hpp"
#include "nodes/ledger/ledger_node_check.hpp"
#include "nodes/node_spec.hpp"
#include "nodes/reconcile/reconcile_node_check.hpp"
#include "nodes/sftp/sftp_node.hpp"
#include "nodes/sink/sink_node.hpp"
#include "nodes/sql/sql_node.hpp"
#include "nodes/transform/transform_program_check.hpp"
#include "flow/records/pipeline_node.hpp"
#include "flow/template/template.hpp"
#include "sandbox/js_pool.hpp"
#include "flow/sinks/sink_kinds.hpp"

namespace kelm::pipeline::compile {

using NodePtr = std::unique_ptr<records::PipelineNode>;
using NodeBuilt = std::expected<NodePtr, model::PipelineGraphError>;
using nodes::transform::ScriptLimits;

// A pool of script workers that keep one JavaScript script loaded, shared by
// every transform node with the same script and limits.
using JsPool = sandbox::JsWorkerPool;

// What each kind's run-time constructor receives.
struct TransformParts {
    std::string id;
    std::variant<dsl::DslProgram, std::shared_ptr<JsPool>> code;
    nodes::transform::TransformOnError on_error = nodes::transform::TransformOnError::passthrough;
};
struct MapParts {
    std::string id;
    std::vector<std::string> over;  // `over` split at every '.', empty segments kept
    std::uint64_t max = 0;
};
struct FilterParts {
    std::string id;
    dsl::DslProgram program;
};
struct BranchParts {
    std::string id;
    std::vector<std::pair<std::string, dsl::DslProgram>> rules;  // (port, condition) in rule order
    std::vector<std::string> ports;                              // every rule's port, then "else"
};
struct SinkParts {
    std::string id;
    sinks::SinkKinds kinds;
    nodes::sink::SinkOnError on_error = nodes::sink::SinkOnError::DeadLetter;
};
// Runs blocking work on the pool for it.
using BlockingRun = std::function<void(std::function<void()>)>;
struct LookupParts {
    nodes::LookupNodeSpec spec;
    Template key;
    std::vector<std::pair<std::string, std::string>> set;  // (record path, column)
    BlockingRun blocking;                                  // the builders' own
};
struct EmailParts {
    nodes::EmailNodeSpec spec;
    telemetry::SmtpSecurity security = telemetry::SmtpSecurity::starttls;
};
struct SftpParts {
    nodes::SftpNodeSpec spec;
    nodes::sftp::RecordsFormat format = nodes::sftp::RecordsFormat::json;
    bool overwrite = false;
};
// The settings as written beside what their check made of them.
template <class Spec, class Checked>
struct CheckedParts {
    Spec spec;
    Checked checked;
};

template <class Parts>
using Make = std::function<NodePtr(Parts)>;

// One run-time constructor per node kind, in the order of the kind table;
// an empty one means the kind has no run-time in this build.
struct NodeConstructors {
    Make<TransformParts> transform;
    Make<nodes::http::HttpNodeConfig> http;
    Make<MapParts> map;
    Make<FilterParts> filter;
    Make<BranchParts> branch;
    Make<SinkParts> sink;
    Make<nodes::PrinterNodeSpec> printer;
    Make<nodes::PassNodeSpec> pass;
    Make<CheckedParts<nodes::DedupeNodeSpec, nodes::dedupe::PreparedDedupeSettings>> dedupe;
    Make<CheckedParts<nodes::JoinNodeSpec, nodes::join::PreparedJoinSettings>> join;
    Make<CheckedParts<nodes::LedgerNodeSpec, nodes::ledger::PreparedLedgerSettings>> ledger;
    Make<CheckedParts<nodes::ReconcileNodeSpec, nodes::reconcile::PreparedReconcileSettings>> reconcile;
    Make<CheckedParts<nodes::EventNodeSpec, nodes::event::EventNodeTemplates>> event;
    Make<nodes::ValidateNodeSpec> validate;
    Make<LookupParts> lookup;
    Make<nodes::http::HttpNodeConfig> soap;
    Make<nodes::sql::SqlNode> sql;
    Make<EmailParts> email;
    Make<SftpParts> sftp;
    Make<CheckedParts<nodes::ApproveNodeSpec, nodes::approve::PreparedApproveSettings>> approve;
    Make<nodes::VerifyNodeSpec> verify;
};

// Loads a script into a pool (a shared one when the same script and limits
// already have one), or fails with the load's own message.
using JsPoolLoader = std::function<Result<std::shared_ptr<JsPool>>(const std::string& script, ScriptLimits limits)>;

// What building nodes reaches outside the settings for; an empty member is a
// piece this build does not have.
struct NodeBuilders {
    NodeConstructors make;
    // Unset: "JavaScript transforms are not available in this build".
    JsPoolLoader js_pool;
    // Whether the event catalogue holds the type; unset: the catalogue is
    // not asked.
    std::function<bool(std::string_view event_type)> event_type_known;
    // Where nodes run their store reads (the lookup node's); unset: on the
    // step's own thread.
    BlockingRun blocking;
    // Whether a registered OpenAPI document has the operation; unset: no
    // document is registered, so no reference resolves.
    std::function<bool(std::string_view document, std::string_view operation)> openapi_operation;
};

// The run-time kinds this build has. `blocking` is the pool for blocking
// work (the dedupe node's SQLite, the lookup node's store reads); unset
// (compiling only, tests): on the step's own thread. The event and validate
// nodes use the process-wide event catalogue, which also answers
// `event_type_known`; the lookup node uses the process-wide lookup store.
// The sink node needs the deployed flow's targets: its constructor comes
// from `sink_node_constructor`.
NodeBuilders default_node_builders(boost::asio::any_io_executor blocking = {});

// The http, soap and email nodes of one engine: they share its outbound
// environment; http and soap also its OpenAPI registry, mock services and call threads; the
// registry also answers `openapi_operation`.
void use_http_nodes(NodeBuilders& builders, nodes::http::HttpNodeShared shared);
// Reconcile nodes whose stored reports clear cases as `auto_clear` answers
// at each run (unset: always).
void use_reconcile_auto_clear(NodeBuilders& builders, std::function<bool()> auto_clear,
                              boost::asio::any_io_executor blocking);
// The sftp node's run-time over the shared outbound environment.
void use_sftp_nodes(NodeBuilders& builders, nodes::sftp::SftpNodeShared shared);

// The sink node's constructor, delivering through `targets`.
Make<SinkParts> sink_node_constructor(std::shared_ptr<const nodes::sink::SinkTargets> targets);

// The service's JavaScript pools: one running pool per script text and
// limits, shared through the sandbox's cache.
JsPoolLoader js_pool_loader();

// The built node of a non-sink setting, or `NodeBuild` (node id, the check's
// own message). A sink setting is refused with `Messages`: sinks are built
// with the pipeline (`build_sink_node`).
NodeBuilt build_node(const nodes::NodeSpec& spec, ScriptLimits js, const NodeBuilders& builders);

// The sink node of a sink setting whose names passed `sink_names_error`.
NodeBuilt build_sink_node(const nodes::SinkNodeSpec& spec, const NodeBuilders& builders);

}  // namespace kelm::pipeline::compile
