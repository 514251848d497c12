// The session draft tools: the five edits, the reply every edit returns,
// and reading, discarding and deploying the draft.
#include <boost/asio/use_awaitable.hpp>

#include "api/mcp/args_flow.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/draft_edits.hpp"
#include "api/mcp/drafts/draft_diff.hpp"
#include "api/mcp/drafts/draft_store.hpp"
#include "api/mcp/drafts/node_layout.hpp"
#include "api/mcp/tool_flow.hpp"
#include "api/routes/engine_call.hpp"
#include "api/routes/flow_api.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::api::mcp {

using routes::FlowApi;

namespace {

// Caps only the samples in a reply, not the counts beside them: 12 errors are reported as 12, with
// the first 10 shown.
constexpr std::size_t kIssueSamples = 10;

// The store is made with the endpoint; a context without one has no drafts.
drafts::SessionDraftStore* draft_store(const ToolContext& context) {
    // The pointer is borrowed: the store belongs to context.shared, so the context must outlive
    // every use of it, across a co_await too.
    return context.shared ? context.shared->drafts.get() : nullptr;
}

// The live document and its version, taken from one record so the two belong together. A draft
// started from this copy records that version as its base, and a mismatched pair would make the
// later version check meaningless.
struct LiveCopy {
    pipeline::model::FlowDoc doc;
    std::uint64_t version = 0;
};

// The record is taken under the engine's short read lock, then read without it.
LiveCopy live_copy(const pipeline::PipelineExecutor& engine) {
    const auto live = engine.flow_state().live();
    // With no live record the result is an empty document at version 0, so edits can be staged
    // before anything was deployed.
    if (!live) return {};
    // A record may exist without a flow; it then counts as an empty document but keeps its own
    // version.
    return LiveCopy{live->flow ? *live->flow : pipeline::model::FlowDoc{}, live->version};
}

// Reads the version alone, without copying the document, for replies that need the number as it
// stands now.
std::uint64_t live_version(const pipeline::PipelineExecutor& engine) {
    const auto live = engine.flow_state().live();
    return live ? live->version : 0;
}

// Takes the first entries in the order the check gave them. Anything but an array yields an empty
// array, so the reply keeps its shape when the check returned something else.
nlohmann::json issue_samples(const nlohmann::json& issues) {
    nlohmann::json out = nlohmann::json::array();
    if (!issues.is_array()) return out;
    for (std::size_t i = 0; i < issues.size() && i < kIssueSamples; ++i) out.push_back(issues[i]);
    return out;
}

// Guards against size() on other kinds of JSON, where an object would count its members and a
// plain number would count as 1.
std::size_t count_of(const nlohmann::json& list) {
    return list.is_array() ? list.size() : 0;
}

// Builds the answer of a successful edit from the stored draft, the live document as read before
// the edit, and the edit's own fields. It changes nothing in the store. Issues found by the check
// do not make the reply an error: an unfinished draft is normal between two edits, so they are
// only reported under `validation`.
boost::asio::awaitable<ToolOutcome> draft_reply(const drafts::DraftCopy& draft, const pipeline::model::FlowDoc& live,
                                                nlohmann::json fields, ToolContext& context) {
    auto engine = flow_engine_handle(context);
    if (!engine) co_return ToolOutcome::error(std::move(engine.error()));
    const ApiState& state = tool_api_state(context);
    // The flow API's check of the document, which a deploy would run too.
    const ApiReply checked = co_await routes::await_on_engine(
        state, [&] { return FlowApi::validate(state, routes::ValidateBody{draft.doc}); });
    // Stands in for a list the check did not return, so a body that is no object, or has no such
    // member, reads as zero issues.
    const nlohmann::json no_list = nlohmann::json::array();
    // The conditional yields a temporary, and binding it to a const reference keeps it alive to
    // the end of the coroutine; the same holds for the warnings.
    const nlohmann::json& errors = checked.body.is_object() ? checked.body.value("errors", no_list) : no_list;
    const nlohmann::json& warnings = checked.body.is_object() ? checked.body.value("warnings", no_list) : no_list;
    // The live version is read again here, after the awaited check, while the diff uses the
    // document read before the edit. If someone deploys in between, the reply shows the newer
    // number and the caller can see that base_version has fallen behind.
    nlohmann::json reply{{"ok", true},
                         {"staged", true},
                         {"base_version", draft.base_version},
                         {"live_version", live_version(**engine)},
                         {"ops", draft.ops},
                         {"nodes", draft.doc.nodes.size()},
                         {"edges", draft.doc.edges.size()},
                         {"diff", drafts::draft_diff_summary(live, draft.doc)},
                         {"validation",
                          {{"errors", count_of(errors)},
                           {"warnings", count_of(warnings)},
                           {"first_errors", issue_samples(errors)},
                           {"first_warnings", issue_samples(warnings)}}},
                         {"next", "validate_flow, test_flow, then deploy_draft (discard_draft abandons)"}};
    // The edit's own fields, such as `created` or `edges_added`, go in last, so one that shares a
    // name with a field above replaces it.
    if (fields.is_object())
        for (auto& [key, value] : fields.items()) reply[key] = std::move(value);
    co_return ToolOutcome::success(std::move(reply));
}

// The common road of the five edits: the engine first, then the edit on the
// draft under the store's lock, then the reply with the lock let go.
boost::asio::awaitable<ToolOutcome> run_edit(ToolContext& context, const drafts::DraftEdit& edit) {
    // Without an engine nothing is staged, since the live flow a new draft starts from comes from
    // it.
    auto engine = flow_engine_handle(context);
    if (!engine) co_return ToolOutcome::error(std::move(engine.error()));
    auto* store = draft_store(context);
    if (store == nullptr)
        co_return ToolOutcome::error(tool_error_json(std::string_view("session drafts are not available")));
    // Read before the store is entered, so the engine's lock is never taken inside the store's.
    // The copy goes along on each edit because the first one in a session starts its draft from
    // it; a draft started at version 7 keeps base version 7 however far the live flow moves.
    const LiveCopy live = live_copy(**engine);
    auto done = store->edit(context.session_key.text(), live.doc, live.version, edit);
    // A refused edit ends here without the reply's check. The draft may exist all the same: a
    // failing first edit leaves one with `ops` at 0.
    if (!done) co_return ToolOutcome::error(tool_error_json(std::move(done.error())));
    co_return co_await draft_reply(done->draft, live.doc, std::move(done->fields), context);
}

}  // namespace

// The pattern the edit tools share: read the arguments, answer an argument error before any state
// is touched, then hand run_edit a lambda that applies them. The lambda refers to `args` in this
// coroutine's frame, which stays alive because run_edit is awaited here and not detached.
boost::asio::awaitable<ToolOutcome> tool_upsert_nodes(std::string_view tool, ArgEntries arguments,
                                                      ToolContext& context) {
    auto args = read_args<UpsertNodesArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    co_return co_await run_edit(context, [&](pipeline::model::FlowDoc& doc) { return upsert_draft_nodes(doc, *args); });
}

boost::asio::awaitable<ToolOutcome> tool_remove_nodes(std::string_view tool, ArgEntries arguments,
                                                      ToolContext& context) {
    auto args = read_args<RemoveNodesArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    co_return co_await run_edit(context, [&](pipeline::model::FlowDoc& doc) { return remove_draft_nodes(doc, *args); });
}

boost::asio::awaitable<ToolOutcome> tool_connect(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<ConnectArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // Checked before run_edit, so a call that is wrong in itself neither needs the engine nor
    // starts a draft. A `chain` of one id, for example, is refused and get_draft still answers
    // `exists: false`.
    if (auto problem = connect_args_problem(*args)) co_return ToolOutcome::error(tool_error_json(std::move(*problem)));
    co_return co_await run_edit(context, [&](pipeline::model::FlowDoc& doc) { return connect_draft(doc, *args); });
}

boost::asio::awaitable<ToolOutcome> tool_disconnect(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<DisconnectArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // As in tool_connect, a problem in the arguments alone is answered before a draft can be
    // started.
    if (auto problem = disconnect_args_problem(*args))
        co_return ToolOutcome::error(tool_error_json(std::move(*problem)));
    co_return co_await run_edit(context, [&](pipeline::model::FlowDoc& doc) { return disconnect_draft(doc, *args); });
}

boost::asio::awaitable<ToolOutcome> tool_create_flow_tab(std::string_view tool, ArgEntries arguments,
                                                         ToolContext& context) {
    auto args = read_args<CreateTabArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    co_return co_await run_edit(context, [&](pipeline::model::FlowDoc& doc) { return create_draft_tab(doc, *args); });
}

boost::asio::awaitable<ToolOutcome> tool_get_draft(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<NoArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // The engine is needed even to look at a draft, because the staleness and the diff are
    // measured against the live flow.
    auto engine = flow_engine_handle(context);
    if (!engine) co_return ToolOutcome::error(std::move(engine.error()));
    const LiveCopy live = live_copy(**engine);
    auto* store = draft_store(context);
    auto draft = store != nullptr ? store->get(context.session_key.text()) : std::nullopt;
    // Having no draft is an ordinary answer, not an error, and a context without a store answers
    // the same way.
    if (!draft) co_return ToolOutcome::success(nlohmann::json{{"exists", false}});
    // `stale` compares versions, not contents: a draft based on 3 is stale once 4 is live, even if
    // both documents are equal. Such a draft can still be edited, but its deploy is refused.
    co_return ToolOutcome::success(nlohmann::json{{"exists", true},
                                                  {"base_version", draft->base_version},
                                                  {"live_version", live.version},
                                                  {"stale", draft->base_version != live.version},
                                                  {"ops", draft->ops},
                                                  {"nodes", draft->doc.nodes.size()},
                                                  {"edges", draft->doc.edges.size()},
                                                  {"diff", drafts::draft_diff_summary(live.doc, draft->doc)}});
}

boost::asio::awaitable<ToolOutcome> tool_discard_draft(std::string_view tool, ArgEntries arguments,
                                                       ToolContext& context) {
    auto args = read_args<NoArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto* store = draft_store(context);
    // Needs no engine, so a draft can be dropped while none runs. Removing nothing is a success
    // with `discarded` false, which makes a repeated call harmless.
    const bool discarded = store != nullptr && store->remove(context.session_key.text());
    co_return ToolOutcome::success(nlohmann::json{{"ok", true}, {"discarded", discarded}});
}

// Deploys the draft under the version it was based on and clears it only after success. The steps
// depend on their order: fetch the draft, place its nodes, put the document, then remove the draft
// if it is still the one that was sent.
boost::asio::awaitable<ToolOutcome> tool_deploy_draft(std::string_view tool, ArgEntries arguments,
                                                      ToolContext& context) {
    auto args = read_args<DeployDraftArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto* store = draft_store(context);
    // Kept for both the lookup and the removal, so the two sides of the await name the same draft.
    const std::string key = context.session_key.text();
    auto draft = store != nullptr ? store->get(key) : std::nullopt;
    if (!draft)
        co_return ToolOutcome::error(tool_error_json(
            std::string_view("no draft in this session: stage edits first (upsert_nodes, connect, ...)")));
    // Staged nodes may have no position yet, and they get one before the document is stored as a
    // live version.
    drafts::layout_unplaced_nodes(draft->doc);
    const ApiState& state = tool_api_state(context);
    // The base version goes along as the expected live version. A draft based on 3 is refused with
    // status 409 when 4 is live, so it cannot overwrite a deploy it never saw. Only the document
    // is moved out of `draft`; its revision is still read below.
    ToolOutcome out = api_reply_to_tool_result(co_await routes::await_on_engine(state, [&] {
        return FlowApi::put(state, context.principal.name, context.audit_note.get(),
                            routes::PutBody{std::move(draft->doc), draft->base_version, args->message});
    }));
    if (!out.is_error) {
        // Edits staged while the deploy ran stay staged.
        store->remove_if_unchanged(key, draft->revision);
        out.value = json_with_field(std::move(out.value), "deployed_from", "draft");
        co_return out;
    }
    // Any failed deploy leaves the stored draft alone, and `draft_kept` tells the caller that the
    // edits need not be staged again.
    out.value = json_with_field(live_flow_changed_error(std::move(out.value)), "draft_kept", true);
    co_return out;
}

}  // namespace kelm::api::mcp
