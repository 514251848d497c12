#include "api/routes/flow_api.hpp"

#include <fmt/format.h>

#include "api/routes/flow_summary.hpp"
#include "api/routes/route_mount.hpp"
#include "core/text_clean.hpp"
#include "core/instant.hpp"
#include "engine/check/flow_check.hpp"
#include "engine/check/flow_environment.hpp"
#include "engine/deploy/flow_runtime.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/release_manager.hpp"
#include "engine/flow_test/dry_run.hpp"
#include "sources/imap/run/imap_fetch.hpp"
#include "flow/model/var_refs.hpp"
#include "sources/sftp/run/sftp_sample.hpp"
#include "privacy/masking.hpp"
#include "release/environment_info.hpp"
#include "flow/vars/vars_store.hpp"
#include "sources/poll/poll_source.hpp"

namespace kelm::core {
template Result<api::routes::PutBody> read_value<api::routes::PutBody>(ValueSource&, NullPolicy);
template Result<api::routes::ValidateBody> read_value<api::routes::ValidateBody>(ValueSource&, NullPolicy);
template Result<api::routes::TestBody> read_value<api::routes::TestBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {
namespace {

namespace model = pipeline::model;
using pipeline::deploy::DeployError;
using pipeline::deploy::FlowServices;

// The engine and what its deploys reach; the executor's 503 when either is
// missing, since the one comes with the other.
struct Engine {
    std::shared_ptr<pipeline::PipelineExecutor> executor;
    std::shared_ptr<const FlowServices> services;
};

std::expected<Engine, ApiReply> require_engine(const ApiState& state) {
    auto executor = require_executor(state);
    if (!executor) return std::unexpected(std::move(executor.error()));
    std::shared_ptr<const FlowServices> services;
    {
        std::shared_lock lock(state->lock);
        if (state->engine) services = state->engine->flow_services();
    }
    if (!services) return std::unexpected(api_error(503, "pipeline executor not installed"));
    return Engine{std::move(*executor), std::move(services)};
}

template <class Finding>
nlohmann::json findings_json(const std::vector<Finding>& findings) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : findings) out.push_back(core::to_json_value(f));
    return out;
}

ApiReply invalid_reply(const std::vector<model::FlowIssue>& errors, const std::vector<model::FlowWarning>& warnings) {
    return ApiReply{422, nlohmann::json{{"errors", findings_json(errors)}, {"warnings", findings_json(warnings)}}};
}

void audit_error(AuditCtx* audit, std::string message) {
    if (audit != nullptr) audit->set_error(std::move(message));
}

ApiReply deploy_failure(const DeployError& failure, pipeline::deploy::VersionKind kind, AuditCtx* audit) {
    switch (failure.kind) {
        case DeployError::Kind::protected_env:
            audit_error(audit, fmt::format("refused: environment '{}' is protected", failure.environment));
            return ApiReply{403, nlohmann::json{{"error", fmt::format("environment '{}' is protected: direct "
                                                                      "deploys are disabled; promote from another "
                                                                      "environment or roll back",
                                                                      failure.environment)},
                                                {"code", "protected_environment"},
                                                {"environment", failure.environment},
                                                {"protected", true}}};
        case DeployError::Kind::conflict:
            audit_error(audit, fmt::format("version conflict (live is {})", failure.live_version));
            return ApiReply{409, nlohmann::json{{"error", fmt::format("the flow changed (now version {}); reload it "
                                                                      "before deploying",
                                                                      failure.live_version)},
                                                {"version", failure.live_version}}};
        case DeployError::Kind::invalid:
            audit_error(audit, fmt::format("{} validation error(s)", failure.issues.size()));
            return invalid_reply(failure.issues, failure.warnings);
        case DeployError::Kind::definitions: {
            audit_error(audit, kind == pipeline::deploy::VersionKind::rollback
                                   ? "the definitions of that version cannot be re-applied"
                                   : "the definitions cannot be applied");
            nlohmann::json errors = nlohmann::json::array();
            errors.push_back(nlohmann::json{{"message", failure.message}});
            return ApiReply{422, nlohmann::json{{"errors", std::move(errors)}, {"warnings", nlohmann::json::array()}}};
        }
        case DeployError::Kind::failed: break;
    }
    audit_error(audit, "could not persist the flow");
    return api_error(500, failure.message);
}

std::shared_ptr<const model::FlowDoc> live_doc(const pipeline::executor::LiveFlow& live) {
    return live.flow ? live.flow : std::make_shared<const model::FlowDoc>();
}

// The instance's variables: the release manager's, else the process-wide
// ones. Without any, every name counts as defined, so that only malformed
// references are reported.
model::VarsLookup defined_vars(const pipeline::ReleaseManager* release) {
    std::shared_ptr<release::vars::VarsStore> store = release ? release->vars() : nullptr;
    if (!store) store = release::vars::current_vars();
    if (!store) return [](std::string_view) -> std::optional<std::string> { return std::string(); };
    return [store](std::string_view name) { return store->get(name); };
}

nlohmann::json step_json(const model::TestStep& step) {
    nlohmann::json out{{"node_id", step.node_id}, {"status", step.status}, {"duration_us", step.duration_us}};
    if (step.input) out["input"] = *step.input;
    if (step.output) out["output"] = *step.output;
    if (!step.error.empty()) out["error"] = step.error;
    return out;
}

}  // namespace

std::vector<model::FlowWarning> collect_flow_status(const pipeline::PipelineExecutor& engine,
                                                    const FlowServices& services, const model::FlowDoc& doc) {
    const auto manager = engine.flow_state().release_manager();
    model::FindingList<model::FlowWarning> warnings(pipeline::check::check_flow(doc, services.check_env()).warnings);
    for (auto& w : pipeline::check::flow_environment_warnings(services.outputs, doc, services.printers.get(),
                                                              services.lookups.get()))
        warnings.add(std::move(w));
    for (auto& issue : model::check_flow_var_refs(doc, defined_vars(manager.get())))
        warnings.add(model::FlowWarning{std::move(issue.message), std::move(issue.node_id), std::move(issue.edge_id)});
    return std::move(warnings.list());
}

std::vector<model::FlowWarning> collect_flow_status(const ApiState& state, const pipeline::PipelineExecutor& engine,
                                                    const model::FlowDoc& doc) {
    std::shared_ptr<const FlowServices> services;
    if (state) {
        std::shared_lock lock(state->lock);
        if (state->engine) services = state->engine->flow_services();
    }
    if (!services) return {};
    return collect_flow_status(engine, *services, doc);
}

nlohmann::json sample_record() {
    return nlohmann::json{{"source", "http"},
                          {"timestamp", core::format_rfc3339_offset(core::Instant::now())},
                          {"machine", {{"id", "ERP-01"}}},
                          {"status", {{"state", "running"}}},
                          {"metadata", {{"raw", {{"rpm", 3000}, {"temp", 55}}}}}};
}

boost::asio::awaitable<ApiReply> FlowApi::put(ApiState state, std::string caller, AuditCtx* audit, PutBody body) {
    DeployRequest request;
    request.actor = core::clean_line(caller);
    request.message = core::clean_note(body.message);
    request.kind = pipeline::deploy::VersionKind::deploy;
    request.if_version = body.if_version;
    request.flow = std::move(body.flow);
    co_return co_await deploy(std::move(request), std::move(state), audit);
}

boost::asio::awaitable<ApiReply> FlowApi::deploy(DeployRequest request, ApiState state, AuditCtx* audit) {
    auto engine = require_engine(state);
    if (!engine) co_return std::move(engine.error());
    const auto kind = request.kind;
    audit_set(audit, "kind", std::string(release::versions::version_kind_word(kind)));
    if (request.message) audit_set(audit, "message", *request.message);
    auto deployed = co_await pipeline::deploy::deploy_flow(*engine->executor, *engine->services, std::move(request));
    if (!deployed) co_return deploy_failure(deployed.error(), kind, audit);
    // Against the flow this deploy replaced, read under the deploy lock: one
    // that waited behind another deploy replaced that one's. The document
    // live now: another deploy may already have replaced this one, whose
    // version the reply still names.
    const auto& before = deployed->replaced;
    const auto after = engine->executor->flow_state().live();
    audit_set(audit, "summary",
              deploy_summary(*live_doc(*before), before->version, *live_doc(*after), deployed->version));
    co_return ApiReply{200,
                       nlohmann::json{{"version", deployed->version}, {"warnings", findings_json(deployed->warnings)}}};
}

std::shared_ptr<const model::FlowDoc> shown_flow_doc(const pipeline::executor::LiveFlow& live) {
    return live_doc(live);
}

ApiReply FlowApi::get(const ApiState& state) {
    auto engine = require_engine(state);
    if (!engine) return std::move(engine.error());
    const auto live = engine->executor->flow_state().live();
    const auto doc = shown_flow_doc(*live);
    const auto release = engine->executor->flow_state().release_manager();
    return ApiReply{
        200, nlohmann::json{
                 {"version", live->version},
                 {"flow", doc->to_json_value()},
                 {"seeded", live->seeded},
                 {"warnings", findings_json(collect_flow_status(*engine->executor, *engine->services, *doc))},
                 {"js", true},
                 {"sample_record", sample_record()},
                 {"environment", release::environment_info(release ? release->settings().environment : std::nullopt)},
             }};
}

boost::asio::awaitable<ApiReply> FlowApi::validate(ApiState state, ValidateBody body) {
    auto engine = require_engine(state);
    if (!engine) co_return std::move(engine.error());
    auto findings = co_await pipeline::deploy::prepare_flow(*engine->executor, *engine->services, body.flow);
    co_return ApiReply{200, nlohmann::json{{"errors", findings_json(findings.issues)},
                                           {"warnings", findings_json(findings.warnings)}}};
}

namespace {

// A polled source's sample record: an SFTP source's file row or an IMAP
// source's mail.
std::optional<nlohmann::json> poll_sample(const sources::poll::PollSourceSpec& spec) {
    if (auto file = pipeline::sftp_source::sample_sftp_record(spec)) return file;
    const auto* imap = std::get_if<sources::imap::ImapSource>(&spec.settings);
    if (imap == nullptr) return std::nullopt;
    sources::imap::ImapSource source = *imap;
    source.id = spec.source_id;
    return pipeline::imap_source::imap_sample_record(source);
}

}  // namespace

boost::asio::awaitable<ApiReply> FlowApi::test(ApiState state, TestBody body) {
    auto engine = require_engine(state);
    if (!engine) co_return std::move(engine.error());
    const pipeline::flow_test::FlowTestContext context{
        .executor = engine->executor,
        .builders = engine->services->builders,
        .blocking = engine->services->blocking,
        .check_env = engine->services->check_env(),
        .poll_sample = poll_sample,
    };
    auto ran =
        co_await pipeline::flow_test::run_flow_test(context, body.flow, body.source_node, std::move(body.record));
    if (!ran) {
        using Kind = pipeline::flow_test::FlowTestRefusal::Kind;
        const auto& refusal = ran.error();
        switch (refusal.kind) {
            case Kind::flow_issues: co_return invalid_reply(refusal.issues, {});
            case Kind::no_record: co_return iam_error(404, refusal.message);
            case Kind::not_a_source:
            case Kind::invalid_input:
            case Kind::graph_error: break;
        }
        co_return api_error(refusal.status(), refusal.message);
    }
    bool failed = false;
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& step : ran->steps) {
        failed = failed || step.status == "fail";
        steps.push_back(step_json(step));
    }
    nlohmann::json reply{{"ok", !failed},
                         {"record_used", std::move(ran->record_used)},
                         {"steps", std::move(steps)},
                         {"sink_effects", std::move(ran->sink_effects)}};
    // Personal data and known secrets of the record, the steps and the
    // effects are masked on the way out.
    privacy::redact_value(reply);
    co_return ApiReply{200, std::move(reply)};
}

ApiReply FlowApi::last_record(const ApiState& state, std::string_view match) {
    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    auto newest = (*engine)->last_records().newest_matching(match);
    if (!newest) return iam_error(404, fmt::format("no record seen yet for '{}'", match));
    nlohmann::json record = newest->record.get();
    privacy::redact_value(record);
    return ApiReply{200, nlohmann::json{{"key", newest->key}, {"record", std::move(record)}, {"ts", newest->ts_ms}}};
}

}  // namespace kelm::api::routes
