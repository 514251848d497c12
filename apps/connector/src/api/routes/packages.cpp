/*
 * Answers the package routes by calling the package library and shaping what comes back as an
 * ApiReply. The routes at the end parse the request, copy what the work needs and hand the work
 * that may fetch to a pool, while the two listings of installed packages and the uninstall run in
 * place. Inspect, install and upgrade first resolve a bundle, then read the live registries once
 * and run the package task inside `run_job`, which turns an exception into an error value. A
 * failed change is noted for the audit as well, unless the job itself threw.
 */
#include "api/routes/packages.hpp"

#include <exception>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "api/request_context.hpp"
#include "api/routes/route_mount.hpp"
#include "apps/store/apps_file.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "engine/executor/executor.hpp"
#include "events/event_catalogue.hpp"
#include "package_tools/package_answers.hpp"
#include "package_tools/package_inspect.hpp"
#include "package_tools/package_install.hpp"
#include "package_tools/package_targets.hpp"
#include "packages/keyring.hpp"
#include "packages/package_index.hpp"
#include "packages/packages_settings.hpp"
#include "packages/semver.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using packages::PackageError;

// The audit note of a request that may carry none.
struct AuditSink {
    // Not owned: the note has to outlive the sink, which lives for one call only.
    AuditCtx* ctx;
    void set(std::string key, json value) const { audit_set(ctx, std::move(key), std::move(value)); }
};

// The reply for failures that leave no audit note: reads, and jobs that ended by an exception.
ApiReply error_reply(const PackageError& error) {
    auto reply = packages::package_error_reply(error);
    return ApiReply{reply.status, std::move(reply.body)};
}

// The helper gets the sink together with the error, so the failure is noted in the same step that
// words the reply.
ApiReply audited_error(AuditCtx* audit, const PackageError& error) {
    AuditSink sink{audit};
    auto reply = packages::package_error_audited(sink, error);
    return ApiReply{reply.status, std::move(reply.body)};
}

// Keeps the error together with where it came from, because `change_failed` audits an error the
// package work returned but not one made from an exception.
struct JobFailure {
    PackageError error;
    // The job itself ended abnormally: no package error to audit.
    bool job_failed = false;
};

template <class T>
using JobResult = std::expected<T, JobFailure>;

// The package work of one request, with an abnormal end turned into `io`.
template <class Work>
auto run_job(Work&& work) -> JobResult<typename std::invoke_result_t<Work>::value_type> {
    // Both kinds of failure leave as a JobFailure and differ in the flag: an error the work
    // returned has `job_failed` false, an exception has it true. The work runs in place, so
    // callers may capture their locals by reference.
    try {
        auto result = work();
        if (!result) return std::unexpected(JobFailure{std::move(result.error()), false});
        return std::move(*result);
    } catch (const std::exception& e) {
        return std::unexpected(JobFailure{PackageError::io(fmt::format("the package job failed: {}", e.what())), true});
    } catch (...) {
        return std::unexpected(JobFailure{PackageError::io("the package job failed"), true});
    }
}

// A malformed bundle reported by the task is audited. A std::bad_alloc thrown inside it only
// becomes the reply "the package job failed: ...".
ApiReply change_failed(AuditCtx* audit, const JobFailure& failure) {
    return failure.job_failed ? error_reply(failure.error) : audited_error(audit, failure.error);
}

// Takes the flow from `live` instead of asking the engine again, so the context and the targets
// built from the same `live` belong to one moment even if a new flow is deployed meanwhile.
packages::PackageContext context_for(std::string_view caller, std::string source,
                                     const packages::LiveRegistries& live) {
    return packages::PackageContext::make(std::string(caller), std::move(source), live.deployed_flow);
}

// One entry for each subflow of the package. Subflow `clean` of `com.acme.pack` gets the ref
// `pkg:com.acme.pack/clean`.
json palette_entries(const packages::InstalledPackage& package) {
    json entries = json::array();
    // An inactive package, or one whose payload is not loaded, adds nothing to the palette but
    // still stands in the list of packages.
    if (package.inactive || !package.payload) return entries;
    const auto& manifest = package.record.manifest;
    for (const auto& subflow : package.payload->contents.subflows) {
        entries.push_back(json{{"ref", fmt::format("pkg:{}/{}", manifest.name, subflow.id)},
                               {"package", manifest.name},
                               {"package_title", manifest.title},
                               {"version", manifest.version},
                               {"id", subflow.id},
                               {"title", subflow.title},
                               {"description", subflow.description}});
    }
    return entries;
}

// Only the ids of the trusted publishers are listed. The one key sent in full is the builtin
// public key, in base64 since it is raw bytes.
json policy() {
    const auto settings = packages::packages_settings();
    json trusted = json::array();
    for (const auto& publisher : settings.trusted_publishers) trusted.push_back(publisher.id);
    const auto& key = packages::builtin_publisher_key();
    return json{{"allow_unsigned", settings.allow_unsigned},
                {"catalogue_url", settings.catalogue_url},
                {"official_key",
                 {{"id", std::string(packages::kOfficialKeyId)},
                  {"public_key", core::base64_encode(std::span<const std::uint8_t>(key))}}},
                {"trusted_publishers", std::move(trusted)},
                {"kelm_loom_version", packages::format_version(packages::program_version())}};
}

// Fetches the catalogue and marks each entry with what is installed here. Members the catalogue
// sent are kept, except those this function sets itself, which are overwritten.
std::expected<json, PackageError> catalogue_view() {
    const auto settings = packages::packages_settings();
    // A view into `settings`, so that local copy has to stay alive until the catalogue is loaded.
    // A URL of blanks only counts as none and gives an empty offline answer without a fetch.
    const std::string_view trimmed = core::trim_unicode(settings.catalogue_url);
    if (trimmed.empty())
        return json{{"ok", true}, {"offline", true}, {"packages", json::array()}, {"catalogue_url", ""}};
    auto document = packages::load_catalogue(trimmed);
    if (!document) return std::unexpected(std::move(document.error()));
    // Taken after the fetch, which may be slow, so the marks reflect what is installed now. One
    // snapshot serves all entries, and holding it keeps the `package` pointers below valid.
    const auto installed = packages::package_index()->snapshot();
    for (auto& entry : (*document)["packages"]) {
        // The catalogue is outside input: what is not an object passes as sent.
        if (!entry.is_object()) continue;
        // Stays null when the entry has no name, has one that is not a string, or names a package
        // that is not installed. Testing the type first keeps `get` from throwing on one odd entry
        // and losing the whole view.
        const packages::InstalledPackage* package = nullptr;
        if (entry.contains("name") && entry["name"].is_string()) {
            if (auto it = installed->find(entry["name"].get<std::string>()); it != installed->end())
                package = it->second.get();
        }
        // True only when both versions parse and the listed one is higher. Listed 1.3.0 against
        // installed 1.2.0 gives true; equal versions, a lower one or an unreadable one give false.
        bool newer = false;
        if (package != nullptr && entry.contains("version") && entry["version"].is_string()) {
            auto listed = packages::parse_semver(entry["version"].get<std::string>());
            auto have = packages::parse_semver(package->record.manifest.version);
            newer = listed && have && packages::Semver::cmp(*listed, *have) > 0;
        }
        entry["installed_version"] = package ? json(package->record.manifest.version) : json(nullptr);
        entry["update_available"] = newer;
    }
    (*document)["ok"] = true;
    (*document)["offline"] = false;
    (*document)["catalogue_url"] = settings.catalogue_url;
    return std::move(*document);
}

}  // namespace

// The lock covers just the copying of the executor pointer. The copy keeps the executor alive
// afterwards, so reading its registries and flow does not hold up a writer of the state.
packages::LiveRegistries live_registries(const ApiState& state) {
    std::shared_ptr<pipeline::PipelineExecutor> executor;
    if (state) {
        std::shared_lock lock(state->lock);
        if (state->engine) executor = state->engine->executor();
    }
    packages::LiveRegistries live;
    // The engine carries neither an event catalogue nor an app store of its
    // own: both are the process-wide ones.
    live.event_catalogue = events::event_catalogue();
    live.app_store = apps::AppsFile::shared();
    // Without a running engine the OpenAPI registry and the deployed flow keep their defaults, and
    // the request still goes on.
    if (executor) {
        live.openapi_registry = executor->openapi_registry();
        live.deployed_flow = executor->flow_state().live()->flow;
    }
    return live;
}

// Both lists are built from one snapshot, so each palette entry belongs to a package in the same
// answer, even while an install runs.
ApiReply PackagesApi::list_installed() {
    const auto installed = packages::package_index()->snapshot();
    json listed = json::array();
    json palette = json::array();
    for (const auto& [name, package] : *installed) {
        listed.push_back(packages::package_to_json(*package));
        for (auto& entry : palette_entries(*package)) palette.push_back(std::move(entry));
    }
    return ApiReply{200, json{{"packages", std::move(listed)}, {"palette", std::move(palette)}, {"policy", policy()}}};
}

// A failure is not audited, as nothing was to be changed.
ApiReply PackagesApi::list_catalogue() {
    auto view = run_job(catalogue_view);
    if (!view) return error_reply(view.error().error);
    return ApiReply{200, std::move(*view)};
}

ApiReply PackagesApi::get(std::string_view name) {
    const auto package = packages::package_index()->get(name);
    if (!package) return error_reply(PackageError::not_installed(std::string(name)));
    return ApiReply{200, packages::package_to_json(*package)};
}

// Takes no audit note. Context and targets come from the same `live`, and the bundle's source is
// added to the result so the caller sees where it came from.
ApiReply PackagesApi::inspect(const ApiState& state, std::string_view caller,
                              const packages::PackageRequest& request) {
    auto resolved = packages::resolve_bundle(request);
    if (!resolved) return error_reply(resolved.error());
    const auto live = live_registries(state);
    const auto context = context_for(caller, resolved->source, live);
    auto inspected = run_job([&] {
        return package_tools::inspect_package_task(resolved->envelope, context, package_tools::PackageTargets::of(live));
    });
    if (!inspected) return error_reply(inspected.error().error);
    (*inspected)["source"] = resolved->source;
    return ApiReply{200, std::move(*inspected)};
}

namespace {

using InstallTask = package_tools::PackageResult<package_tools::InstallOutcome> (*)(
    const packages::Envelope&, const packages::PackageContext&, const package_tools::PackageTargets&,
    const packages::PublisherKey&);

// The part install and upgrade share; they differ in the `task` passed in. The audit details are
// written only after success, since a failure has been noted by `change_failed`.
ApiReply run_install(const ApiState& state, std::string_view caller, AuditCtx* audit,
                     const packages::ResolvedBundle& resolved, InstallTask task) {
    const auto live = live_registries(state);
    const auto context = context_for(caller, resolved.source, live);
    const auto targets = package_tools::PackageTargets::of(live);
    auto outcome = run_job([&] { return task(resolved.envelope, context, targets, packages::builtin_publisher_key()); });
    if (!outcome) return change_failed(audit, outcome.error());
    AuditSink sink{audit};
    package_tools::package_audit_details(sink, *outcome);
    return ApiReply{200, package_tools::install_answer(*outcome, *targets.index)};
}

}  // namespace

// A bundle that cannot be resolved is audited too, so a failed attempt leaves a note even though
// no task ran.
ApiReply PackagesApi::install(const ApiState& state, std::string_view caller, AuditCtx* audit,
                              const packages::PackageRequest& request) {
    auto resolved = packages::resolve_bundle(request);
    if (!resolved) return audited_error(audit, resolved.error());
    return run_install(state, caller, audit, *resolved, &package_tools::install_package_task);
}

// The request is taken by value because the name from the path may be written into it.
ApiReply PackagesApi::upgrade(const ApiState& state, std::string_view caller, AuditCtx* audit,
                              packages::PackageRequest request, std::string_view name) {
    // The path decides what is fetched, whatever name the body gave. With a bundle in the body
    // there is nothing to fetch, and the check below compares the bundle with the path.
    if (!request.bundle) request.name = std::string(name);
    auto resolved = packages::resolve_bundle(request);
    if (!resolved) return audited_error(audit, resolved.error());
    // Checked before any signature, so a wrong file is named as such.
    auto payload = packages::Payload::from_envelope(resolved->envelope);
    // A bundle of `com.acme.other` sent to the path of `com.acme.pack` gives "this bundle is
    // com.acme.other, not com.acme.pack". A payload that does not parse gives "this bundle is not
    // a package, not com.acme.pack".
    const std::string offered = payload ? payload->manifest.name : std::string("not a package");
    if (!payload || offered != name)
        return audited_error(audit, PackageError::malformed(fmt::format("this bundle is {}, not {}", offered, name)));
    return run_install(state, caller, audit, *resolved, &package_tools::upgrade_package_task);
}

// Resolves no bundle, so the context's source is the fixed text `api`. The answer also carries
// `kept_apps` as the task reported it.
ApiReply PackagesApi::uninstall(const ApiState& state, std::string_view caller, AuditCtx* audit,
                                std::string_view name) {
    const auto live = live_registries(state);
    const auto context = context_for(caller, "api", live);
    auto outcome =
        run_job([&] { return package_tools::uninstall_package_task(name, context, package_tools::PackageTargets::of(live)); });
    if (!outcome) return change_failed(audit, outcome.error());
    audit_set(audit, "package", outcome->name);
    audit_set(audit, "version", outcome->version);
    return ApiReply{200, json{{"ok", true},
                              {"name", outcome->name},
                              {"version", outcome->version},
                              {"kept_apps", outcome->kept_apps}}};
}

namespace {

std::expected<packages::PackageRequest, Refusal> request_body(const RouteCall& call) {
    return read_json_body<packages::PackageRequest>(call.request);
}

}  // namespace

void mount_packages_routes(RouteMount& mount) {
    // Listings read the index snapshot only; uninstalling reads and writes
    // files and is declared blocking.
    mount.on("GET", "/api/packages", [](RouteCall&) { return to_response(PackagesApi::list_installed()); });
    mount.on("GET", "/api/packages/{name}",
             [](RouteCall& call) { return to_response(PackagesApi::get(path_value(call, "name"))); });
    // What names a catalogue package fetches the catalogue and the bundle,
    // each of which may take its 20 s: on the pool for calls to peers, never
    // on the pool the credential checks and SQLite work share.
    mount.on("GET", "/api/packages/catalogue", [](RouteCall& call, ReplyFn done) {
        answer_on_pool(call.state, [] { return to_response(PackagesApi::list_catalogue()); }, std::move(done));
    });
    // A bad body is refused at once, without using a pool thread. The job gets its own copies of
    // the state, the caller's name and the body, because it may run after this handler has
    // returned and `call` is gone.
    mount.on("POST", "/api/packages/inspect", [](RouteCall& call, ReplyFn done) {
        auto body = request_body(call);
        if (!body) return done(std::move(body.error()));
        answer_on_pool(
            call.state,
            [state = call.state, caller = caller_identity(call).name, body = std::move(*body)] {
                return to_response(PackagesApi::inspect(state, caller, body));
            },
            std::move(done));
    });
    // The audit pointer goes along uncopied, so the note must stay valid until the job has
    // answered.
    mount.on("POST", "/api/packages/install", [](RouteCall& call, ReplyFn done) {
        auto body = request_body(call);
        if (!body) return done(std::move(body.error()));
        answer_on_pool(
            call.state,
            [state = call.state, caller = caller_identity(call).name, audit = audit_of(call),
             body = std::move(*body)] { return to_response(PackagesApi::install(state, caller, audit, body)); },
            std::move(done));
    });
    // The lambda is `mutable` so that it can move its body into `upgrade`, which takes the request
    // by value. It can therefore run only once with that body.
    mount.on("POST", "/api/packages/{name}/upgrade", [](RouteCall& call, ReplyFn done) {
        auto body = request_body(call);
        if (!body) return done(std::move(body.error()));
        answer_on_pool(
            call.state,
            [state = call.state, caller = caller_identity(call).name, audit = audit_of(call),
             body = std::move(*body), name = path_value(call, "name")]() mutable {
                return to_response(PackagesApi::upgrade(state, caller, audit, std::move(body), name));
            },
            std::move(done));
    });
    // Runs in place, so the temporary strings passed as views live until the call has returned.
    mount.on("DELETE", "/api/packages/{name}", [](RouteCall& call) {
        return to_response(
            PackagesApi::uninstall(call.state, caller_identity(call).name, audit_of(call), path_value(call, "name")));
    });
}

}  // namespace kelm::api::routes
