// Argument types of the flow, draft, source, ingest, debugging, script and
// documentation tools.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/mcp/arg_kinds.hpp"
#include "core/record.hpp"

namespace kelm::api::mcp {

// Every struct here is a plain carrier for one set of arguments, and its RecordInfo specialisation
// further down supplies the JSON names, required marks and caller-facing texts. Flow documents,
// nodes and records stay as raw JSON, while edges have a type of their own that the connect and
// disconnect arguments share. Two ideas recur: a flow left out falls back to the session's draft
// and then to the live flow, and if_version ties a change to the version the caller last saw.
// Defaults appear only in the texts, so the reading code has to apply them.
struct HelpArgs {
    std::optional<std::string> id;
    std::optional<std::string> kind;
};

// The first heading that contains the section text wins, so a short text can land too early:
// "size" would pick a heading "Font size" that stands before "Label size". A longer piece of the
// heading avoids that.
struct DocsArgs {
    std::optional<std::string> page;
    std::optional<std::string> section;
};

// The source stays raw JSON because its fields depend on `kind`, which a single fixed struct could
// not express.
struct AddSourceArgs {
    nlohmann::json source;
};

// A key joins two parts with a colon: `inject:test` is kind `inject` and id `test`.
struct KeyArgs {
    std::string key;
};

// The key has the same form as in KeyArgs but must name an inject source, which is why this struct
// has a field text of its own. There is no record member, so a caller cannot pass a record along
// with the key.
struct InjectArgs {
    std::string key;
    std::optional<bool> capture_debug;
};

// The three forms go from wide to narrow: `*` takes any record, `webhook:*` any machine of that
// source, and `webhook:press-1` one machine.
struct LastRecordArgs {
    std::string match;
};

// This takes the id of a node on the canvas, not a `{kind}:{id}` source key as in KeyArgs; the two
// are not interchangeable.
struct PollSourceArgs {
    std::string node;
};

// source and id are the two path segments of the ingest route and also the two parts of the source
// key. With source `plant` and id `line-1`, the record is what would be posted to
// /api/ingest/plant/line-1.
struct SendIngestArgs {
    std::string source;
    std::string id;
    nlohmann::json record;
    std::optional<std::uint64_t> wait_ms;
    std::optional<bool> capture_debug;
};

// source here chooses between the live flow and the draft; it does not name a source node, as
// source_node in TestFlowArgs does.
struct GetFlowArgs {
    std::optional<std::string> source;
    std::optional<bool> summary;
};

// The document is looked for in a fixed order: the one given, then the session's draft, then the
// live flow. The same call without flow can therefore work on a different document once a draft
// exists, so pass flow when the result must not depend on the session.
struct FlowArgOpt {
    std::optional<nlohmann::json> flow;
};

// flow falls back in the same way as in FlowArgOpt. record is a canonical record, not the raw
// payload of the device or request, and leaving it out relies on a real record having been seen
// for that source.
struct TestFlowArgs {
    std::optional<nlohmann::json> flow;
    std::string source_node;
    std::optional<nlohmann::json> record;
};

// The document is the complete flow and not a patch, so nodes left out of it are not part of what
// is deployed. if_version is required here to show which version the edit started from: a caller
// that read version 41 passes 41. The zero is only the initial value of the member.
struct DeployFlowArgs {
    nlohmann::json flow;
    std::uint64_t if_version = 0;
    std::optional<std::string> message;
};

// number is the old version to bring back, and if_version is the live one the caller looked at.
// With version 12 live, number = 9 and if_version = 12 redeploys the content of 9 as a new
// version, and it ends in a conflict if the live version is no longer 12. Swapping the two would
// ask for something quite different.
struct RollbackArgs {
    std::uint64_t number = 0;
    std::optional<std::string> message;
    std::optional<std::uint64_t> if_version;
};

// flow is only a fallback for new nodes without a `flow` field. A new node that names its tab
// keeps that tab, and the argument is not a way to move nodes that already exist.
struct UpsertNodesArgs {
    std::vector<nlohmann::json> nodes;
    std::optional<std::string> flow;
};

struct RemoveNodesArgs {
    std::vector<std::string> ids;
};

// An edge runs from upstream to downstream, so swapping the ends describes another edge. from_port
// belongs to the upstream node, and empty means `out`; a filter can thus have one edge on `true`
// and another on `false`. The type is declared ahead of the two structs whose vectors hold it by
// value.
struct EdgeArg {
    std::string from;
    std::string to;
    std::optional<std::string> from_port;
};

// A chain of n ids stands for n - 1 edges, so three ids give two and a single id gives none. A
// chain holds only node ids and has no place for a port, so edges from a branch or filter port go
// into edges. Both vectors are plain, so an omitted one is simply empty.
struct ConnectArgs {
    std::vector<std::string> chain;
    std::vector<EdgeArg> edges;
};

// Edges can be named by their endpoints or by their own ids. Neither list is marked required, and
// an omitted one is an empty vector.
struct DisconnectArgs {
    std::vector<EdgeArg> edges;
    std::vector<std::string> edge_ids;
};

// Without an id, one is made from the name: `Line S6L-01` becomes `line-s6l-01`. Pass an id when
// later calls must not depend on the display name.
struct CreateTabArgs {
    std::string name;
    std::optional<std::string> id;
};

// There is no flow or if_version member here, unlike in DeployFlowArgs, so the caller can only add
// the message.
struct DeployDraftArgs {
    std::optional<std::string> message;
};

struct NodeStatsArgs {
    std::optional<std::vector<std::string>> node_ids;
};

// Listening has two limits, and the first one reached ends it: with the defaults of 10 seconds and
// 50 events, a flow that emits 50 events in 2 seconds ends the watch after 2. Read all by value,
// since an explicit false also makes the optional engaged.
struct WatchDebugArgs {
    std::optional<std::vector<std::string>> node_ids;
    std::optional<bool> all;
    std::optional<std::uint64_t> seconds;
    std::optional<Count> max_events;
};

struct ScriptArgs {
    std::string script;
    std::optional<std::string> backend;
};

}  // namespace kelm::api::mcp

namespace kelm::core {

template <>
struct RecordInfo<api::mcp::HelpArgs> {
    using T = api::mcp::HelpArgs;
    static constexpr std::string_view name = "HelpArgs";
    // The two arguments serve different modes: id asks for one entry, while kind narrows the list
    // that is returned when id is left out.
    static inline const auto fields = FieldList{
        field("id", &T::id)
            .describe("Entry id such as `node.branch`, `source.modbus`, `sink.push`, `protocol.domino`. Omit to list."),
        field("kind", &T::kind).describe("When listing: `source`, `node`, `sink`, `printer` or `protocol`.")};
};

template <>
struct RecordInfo<api::mcp::DocsArgs> {
    using T = api::mcp::DocsArgs;
    static constexpr std::string_view name = "DocsArgs";
    static inline const auto fields = FieldList{
        field("page", &T::page).describe("Page name such as `printers`, `flows`, `rest-api`. Omit to list pages."),
        field("section", &T::section).describe("Return only the part under the first heading containing this text.")};
};

template <>
struct RecordInfo<api::mcp::AddSourceArgs> {
    using T = api::mcp::AddSourceArgs;
    static constexpr std::string_view name = "AddSourceArgs";
    // The kinds are listed in text only, so a newly supported kind has to be added to this string
    // or callers will not learn of it.
    static inline const auto fields =
        FieldList{field("source", &T::source)
                       .required()
                       .describe("Source object with `kind` (http|inject|modbus|ethernetip|mqtt|clickhouse|postgres), "
                                 "`id` and the kind's fields.")};
};

template <>
struct RecordInfo<api::mcp::KeyArgs> {
    using T = api::mcp::KeyArgs;
    static constexpr std::string_view name = "KeyArgs";
    static inline const auto fields =
        FieldList{field("key", &T::key).required().describe("Source key `{kind}:{id}`, e.g. `inject:test`.")};
};

template <>
struct RecordInfo<api::mcp::InjectArgs> {
    using T = api::mcp::InjectArgs;
    static constexpr std::string_view name = "InjectArgs";
    static inline const auto fields = FieldList{
        field("key", &T::key).required().describe("Source key `{kind}:{id}` of an inject source, e.g. `inject:test`."),
        field("capture_debug", &T::capture_debug)
            .describe("Also return the debug events of every node the record passed through.")};
};

template <>
struct RecordInfo<api::mcp::LastRecordArgs> {
    using T = api::mcp::LastRecordArgs;
    static constexpr std::string_view name = "LastRecordArgs";
    static inline const auto fields =
        FieldList{field("match", &T::match).required().describe("`*`, `{source}:*` or `{source}:{machine id}`.")};
};

template <>
struct RecordInfo<api::mcp::PollSourceArgs> {
    using T = api::mcp::PollSourceArgs;
    static constexpr std::string_view name = "PollSourceArgs";
    static inline const auto fields = FieldList{
        field("node", &T::node).required().describe("Canvas id of the deployed `sftp:` / `imap:` source node.")};
};

template <>
struct RecordInfo<api::mcp::SendIngestArgs> {
    using T = api::mcp::SendIngestArgs;
    static constexpr std::string_view name = "SendIngestArgs";
    static inline const auto fields =
        FieldList{field("source", &T::source)
                       .required()
                       .describe("Ingest source name, the first part of the source key (e.g. `ridozud`)."),
                   field("id", &T::id).required().describe("Ingest id, the second part (e.g. a building or line id)."),
                   field("record", &T::record)
                       .required()
                       .describe("The JSON object to post (the request body of POST /api/ingest/{source}/{id})."),
                   field("wait_ms", &T::wait_ms)
                       .describe("How long to wait for the flow to finish (ms, default 30000, max 120000)."),
                   field("capture_debug", &T::capture_debug)
                       .describe("Also return the debug events of every node this record passed through.")};
};

template <>
struct RecordInfo<api::mcp::GetFlowArgs> {
    using T = api::mcp::GetFlowArgs;
    static constexpr std::string_view name = "GetFlowArgs";
    static inline const auto fields =
        FieldList{field("source", &T::source).describe("`live` (default) or `draft`."),
                   field("summary", &T::summary).describe("One line per node/edge instead of the full document.")};
};

template <>
struct RecordInfo<api::mcp::FlowArgOpt> {
    using T = api::mcp::FlowArgOpt;
    static constexpr std::string_view name = "FlowArgOpt";
    static inline const auto fields =
        FieldList{field("flow", &T::flow)
                       .describe("A complete flow document. Omit to use this session's draft, else the live flow.")};
};

template <>
struct RecordInfo<api::mcp::TestFlowArgs> {
    using T = api::mcp::TestFlowArgs;
    static constexpr std::string_view name = "TestFlowArgs";
    static inline const auto fields = FieldList{
        field("flow", &T::flow)
            .describe("A complete flow document. Omit to use this session's draft, else the live flow."),
        field("source_node", &T::source_node).required().describe("Id of the source node to run."),
        field("record", &T::record)
            .describe("A canonical record to feed in. Omit to use the last real record seen for that source.")};
};

template <>
struct RecordInfo<api::mcp::DeployFlowArgs> {
    using T = api::mcp::DeployFlowArgs;
    static constexpr std::string_view name = "DeployFlowArgs";
    static inline const auto fields = FieldList{
        field("flow", &T::flow).required().describe("The complete flow document ({flows?, nodes, edges})."),
        field("if_version", &T::if_version)
            .required()
            .describe("The `version` from get_flow this document is based on."),
        field("message", &T::message)
            .describe("Why (kept in the version history; at most 500 characters). Say what changed and why.")};
};

template <>
struct RecordInfo<api::mcp::RollbackArgs> {
    using T = api::mcp::RollbackArgs;
    static constexpr std::string_view name = "RollbackArgs";
    static inline const auto fields = FieldList{
        field("number", &T::number)
            .required()
            .describe("The version to make live again (it is redeployed as a NEW version)."),
        field("message", &T::message).describe("Why (kept in the version history; default `Rollback to version N`)."),
        field("if_version", &T::if_version)
            .describe("The live `version` you looked at; the rollback fails with a conflict if it changed.")};
};

template <>
struct RecordInfo<api::mcp::UpsertNodesArgs> {
    using T = api::mcp::UpsertNodesArgs;
    static constexpr std::string_view name = "UpsertNodesArgs";
    static inline const auto fields = FieldList{
        field("nodes", &T::nodes)
            .required()
            .describe("Node objects: `{id, type?, ...fields}`; see the tool description."),
        field("flow", &T::flow).describe("Flow tab for NEW nodes that have no `flow` field (default: the first tab).")};
};

template <>
struct RecordInfo<api::mcp::RemoveNodesArgs> {
    using T = api::mcp::RemoveNodesArgs;
    static constexpr std::string_view name = "RemoveNodesArgs";
    static inline const auto fields = FieldList{field("ids", &T::ids).required().describe("Node ids to remove.")};
};

// EdgeArg is described before ConnectArgs and DisconnectArgs because an explicit specialisation
// has to be declared ahead of any use that would instantiate it, and both of those have fields
// made of EdgeArg.
template <>
struct RecordInfo<api::mcp::EdgeArg> {
    using T = api::mcp::EdgeArg;
    static constexpr std::string_view name = "EdgeArg";
    static inline const auto fields = FieldList{
        field("from", &T::from).required().describe("Id of the upstream node."),
        field("to", &T::to).required().describe("Id of the downstream node."),
        field("from_port", &T::from_port)
            .describe(
                "Output port of `from`: `out` (default), a branch's port name, `else`, `true`/`false` for a filter.")};
    // No other specialisation in this header sets this flag. It is a compile-time constant, so
    // code that reads it can choose its path without any cost at run time.
    static constexpr bool array_form = true;
};

template <>
struct RecordInfo<api::mcp::ConnectArgs> {
    using T = api::mcp::ConnectArgs;
    static constexpr std::string_view name = "ConnectArgs";
    // Neither field can be marked required, because a call may use chain alone, edges alone or the
    // two together.
    static inline const auto fields = FieldList{
        field("chain", &T::chain).describe("Node ids wired in order: [\"in\",\"t1\",\"out\"] adds in>t1 and t1>out."),
        field("edges", &T::edges).describe("Individual edges.")};
};

template <>
struct RecordInfo<api::mcp::DisconnectArgs> {
    using T = api::mcp::DisconnectArgs;
    static constexpr std::string_view name = "DisconnectArgs";
    static inline const auto fields =
        FieldList{field("edges", &T::edges).describe("Edges to remove by endpoints."),
                   field("edge_ids", &T::edge_ids).describe("Edge ids to remove (see get_flow).")};
};

template <>
struct RecordInfo<api::mcp::CreateTabArgs> {
    using T = api::mcp::CreateTabArgs;
    static constexpr std::string_view name = "CreateTabArgs";
    static inline const auto fields =
        FieldList{field("name", &T::name).required().describe("Display name, e.g. `Line S6L-01`."),
                   field("id", &T::id).describe("Optional id (default: the name in lower case with dashes).")};
};

template <>
struct RecordInfo<api::mcp::DeployDraftArgs> {
    using T = api::mcp::DeployDraftArgs;
    static constexpr std::string_view name = "DeployDraftArgs";
    static inline const auto fields = FieldList{
        field("message", &T::message).describe("Why (kept in the version history; at most 500 characters).")};
};

template <>
struct RecordInfo<api::mcp::NodeStatsArgs> {
    using T = api::mcp::NodeStatsArgs;
    static constexpr std::string_view name = "NodeStatsArgs";
    // An absent list means every node, so a caller who wants a few has to name them. Optional
    // around the vector keeps that case apart from a list that was given but is empty.
    static inline const auto fields =
        FieldList{field("node_ids", &T::node_ids).describe("Only these node ids (default: every node).")};
};

template <>
struct RecordInfo<api::mcp::WatchDebugArgs> {
    using T = api::mcp::WatchDebugArgs;
    static constexpr std::string_view name = "WatchDebugArgs";
    static inline const auto fields =
        FieldList{field("node_ids", &T::node_ids).describe("Node ids to watch."),
                   field("all", &T::all).describe("Watch every node (use for short windows; can be noisy)."),
                   field("seconds", &T::seconds).describe("How long to listen, 1-30 (default 10)."),
                   field("max_events", &T::max_events).describe("Stop after this many events, 1-200 (default 50).")};
};

template <>
struct RecordInfo<api::mcp::ScriptArgs> {
    using T = api::mcp::ScriptArgs;
    static constexpr std::string_view name = "ScriptArgs";
    // backend is a free string whose two accepted values stand only in this text; left out, it
    // means `js`, so a `dsl` script has to name its backend.
    static inline const auto fields = FieldList{field("script", &T::script).required().describe("The script source."),
                                                 field("backend", &T::backend).describe("`js` (default) or `dsl`.")};
};

}  // namespace kelm::core
