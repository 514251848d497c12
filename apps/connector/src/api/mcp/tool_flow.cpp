/*
 * Answers the tools that read, check, dry-run, deploy and roll back the flow, and the one that
 * checks a script. Each reads its arguments first and returns a tool error if they do not fit,
 * then calls the same route functions the HTTP API uses and turns their reply into a tool outcome.
 * Checking and dry-running pick their document through load_flow_source, which falls back from the
 * argument to the session draft to the live flow. Deploying takes an explicit document instead,
 * and relies on the caller's version number to detect a change made meanwhile.
 */
#include "api/mcp/tool_flow.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "api/mcp/args_flow.hpp"
#include "api/mcp/drafts/draft_store.hpp"
#include "api/mcp/drafts/flow_describe.hpp"
#include "api/mcp/drafts/node_layout.hpp"
#include "api/mcp/flow_arg.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/engine_call.hpp"
#include "api/routes/flow_api.hpp"
#include "api/routes/script.hpp"
#include "api/routes/versions.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::api::mcp {

using routes::FlowApi;

const ApiState& tool_api_state(const ToolContext& context) {
    // Returned by reference, so the empty state must outlive the call; a static does, and it is
    // shared by every context without a state.
    static const ApiState none;
    return context.shared ? context.shared->state : none;
}

namespace {

// Empty when the context has no shared state, when that has no draft store, or when the caller
// staged nothing; callers treat the three alike.
std::optional<drafts::DraftCopy> session_draft(const ToolContext& context) {
    if (!context.shared || !context.shared->drafts) return std::nullopt;
    return context.shared->drafts->get(context.session_key.text());
}

}  // namespace

std::expected<FlowSource, nlohmann::json> load_flow_source(const std::optional<nlohmann::json>& flow,
                                                           const ToolContext& context,
                                                           const pipeline::PipelineExecutor& engine) {
    // An argument that is present but unreadable is an error, never a reason to fall back:
    // checking the draft instead would report on a document the caller did not send.
    if (flow) {
        auto doc = parse_flow_arg(*flow);
        if (!doc) return std::unexpected(std::move(doc.error()));
        return FlowSource{std::move(*doc), "argument"};
    }
    if (auto draft = session_draft(context)) return FlowSource{std::move(draft->doc), "draft"};
    const auto live = engine.flow_state().live();
    // With nothing deployed yet the source is an empty document, still labelled `live`.
    return FlowSource{live && live->flow ? *live->flow : pipeline::model::FlowDoc{}, "live"};
}

boost::asio::awaitable<ToolOutcome> tool_get_flow(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<GetFlowArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // An omitted `source` means the live flow, even when the session has a draft; the checking
    // tools below prefer the draft.
    const std::string source = args->source.value_or("live");
    const bool summary = args->summary.value_or(false);
    if (source == "live") {
        // Its check reads the lookup store, which a large import holds for
        // seconds: on the pool, as the flow route runs it.
        const ApiState& state = tool_api_state(context);
        ToolOutcome out = api_reply_to_tool_result(co_await run_blocking(context, [&] { return FlowApi::get(state); }));
        if (out.is_error || !out.value.is_object()) co_return out;
        // Members of the route's reply that the tool leaves out, to keep the answer to the flow
        // itself.
        out.value.erase("sample_record");
        out.value.erase("js");
        out.value["source"] = "live";
        // The route returns the flow as JSON, so it is read back into a document before it can be
        // described. Should that fail, the full flow stays in the answer.
        if (summary && out.value.contains("flow")) {
            if (auto doc = pipeline::model::FlowDoc::from_json_value(out.value["flow"]))
                out.value["flow"] = drafts::describe_flow(*doc);
        }
        co_return out;
    }
    if (source == "draft") {
        auto engine = flow_engine_handle(context);
        if (!engine) co_return ToolOutcome::error(std::move(engine.error()));
        auto draft = session_draft(context);
        if (!draft)
            co_return ToolOutcome::error(tool_error_json(
                std::string_view("no draft in this session (stage edits with upsert_nodes / connect first)")));
        // `version` is the one the draft was based on and `live_version` the one running now; a
        // draft from 3 beside a live 5 shows both, which is how a caller sees that it is stale.
        const auto live = (*engine)->flow_state().live();
        co_return ToolOutcome::success(
            nlohmann::json{{"source", "draft"},
                           {"version", draft->base_version},
                           {"live_version", live ? live->version : 0},
                           {"flow", summary ? drafts::describe_flow(draft->doc) : draft->doc.to_json_value()}});
    }
    co_return ToolOutcome::error(tool_error_json("`source` must be `live` or `draft`, not '" + source + "'"));
}

boost::asio::awaitable<ToolOutcome> tool_validate_flow(std::string_view tool, ArgEntries arguments,
                                                       ToolContext& context) {
    auto args = read_args<FlowArgOpt>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto engine = flow_engine_handle(context);
    if (!engine) co_return ToolOutcome::error(std::move(engine.error()));
    // Loaded after the engine check, so without an engine the refusal is the same whether or not a
    // flow was given.
    auto source = load_flow_source(args->flow, context, **engine);
    if (!source) co_return ToolOutcome::error(std::move(source.error()));
    const ApiState& state = tool_api_state(context);
    ToolOutcome out = api_reply_to_tool_result(co_await routes::await_on_engine(
        state, [&] { return FlowApi::validate(state, routes::ValidateBody{std::move(source->doc)}); }));
    if (out.is_error) co_return out;
    const auto errors = out.value.is_object() ? out.value.find("errors") : out.value.end();
    // True only when the reply holds an `errors` array and it is empty. A missing list or another
    // kind of value gives false, and warnings do not count.
    const bool ok = out.value.is_object() && errors != out.value.end() && errors->is_array() && errors->empty();
    if (out.value.is_object()) out.value["ok"] = ok;
    // The label is still valid here because only the document was moved out of `source`.
    out.value = json_with_field(std::move(out.value), "flow_source", source->label);
    co_return out;
}

boost::asio::awaitable<ToolOutcome> tool_test_flow(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<TestFlowArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto engine = flow_engine_handle(context);
    if (!engine) co_return ToolOutcome::error(std::move(engine.error()));
    auto source = load_flow_source(args->flow, context, **engine);
    if (!source) co_return ToolOutcome::error(std::move(source.error()));
    const ApiState& state = tool_api_state(context);
    ToolOutcome out = api_reply_to_tool_result(co_await routes::await_on_engine(state, [&] {
        return FlowApi::test(state, routes::TestBody{std::move(source->doc), args->source_node, args->record});
    }));
    // Set on errors too, unlike in tool_validate_flow, so a refused dry run still says which
    // document it was run on.
    out.value = json_with_field(std::move(out.value), "flow_source", source->label);
    co_return out;
}

boost::asio::awaitable<ToolOutcome> tool_deploy_flow(std::string_view tool, ArgEntries arguments,
                                                     ToolContext& context) {
    auto args = read_args<DeployFlowArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto doc = parse_flow_arg(args->flow);
    if (!doc) co_return ToolOutcome::error(std::move(doc.error()));
    // Nodes sent without a position are given one before the document becomes a live version.
    drafts::layout_unplaced_nodes(*doc);
    const ApiState& state = tool_api_state(context);
    // `if_version` is the live version the caller last read. With 4 sent and 5 live the put is
    // refused with status 409, and the error is then given a hint to read the flow again. A
    // session draft is neither used nor removed.
    ToolOutcome out = api_reply_to_tool_result(co_await routes::await_on_engine(state, [&] {
        return FlowApi::put(state, context.principal.name, context.audit_note.get(),
                            routes::PutBody{std::move(*doc), args->if_version, args->message});
    }));
    if (out.is_error) out.value = live_flow_changed_error(std::move(out.value));
    co_return out;
}

boost::asio::awaitable<ToolOutcome> tool_rollback(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<RollbackArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    const ApiState& state = tool_api_state(context);
    // Rolling back adds a version instead of rewinding the number: with 2 live, going back to 1
    // makes version 3 with the content of 1. `if_version` guards it as in a deploy.
    ToolOutcome out = api_reply_to_tool_result(co_await routes::await_on_engine(state, [&] {
        return routes::VersionsApi::rollback(state, context.principal.name, context.audit_note.get(), args->number,
                                             routes::RollbackBody{args->if_version, args->message});
    }));
    if (out.is_error) out.value = live_flow_changed_error(std::move(out.value));
    co_return out;
}

boost::asio::awaitable<ToolOutcome> tool_validate_script(std::string_view tool, ArgEntries arguments,
                                                         ToolContext& context) {
    auto args = read_args<ScriptArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    nlohmann::json answer = co_await routes::async_check_script(
        tool_api_state(context), routes::ScriptBody{args->backend, std::move(args->script)},
        boost::asio::use_awaitable);
    // A script that does not compile is still a successful check; the verdict is in `valid`, not
    // in the outcome's error flag.
    co_return ToolOutcome::success(std::move(answer));
}

}  // namespace kelm::api::mcp
