/*
 * Answers the app definition routes by running each operation against the process-wide app store
 * and turning its result, or its error, into a status and a JSON body. Operations that check a
 * definition first gather what this instance knows: the deployed flow's sources, the lookup tables
 * and the event catalogue. Work on the store runs inside a wrapper that turns exceptions into 500
 * replies. Mounting binds the operations to paths, with handlers that read query and body before
 * calling them. The only state kept here is the record purge hook, shared between threads under
 * its own mutex.
 */
#include "api/routes/apps.hpp"

#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "api/api_state.hpp"
#include "api/http_util.hpp"
#include "api/request_context.hpp"
#include "api/request_readers.hpp"
#include "api/routes/apps_runtime.hpp"
#include "api/routes/route_mount.hpp"
#include "apps/access_rules.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/flow_state.hpp"
#include "events/event_catalogue.hpp"
#include "flow/model/flow_doc.hpp"
#include "lookups/lookup_store_slot.hpp"

namespace kelm::api::routes {
namespace {

using apps::AppEntry;
using apps::AppsFile;
using apps::AppStoreError;
using nlohmann::json;

// Guards the hook returned by purge_hook(); hold it for each read or write of that hook. As a
// function-local static it is built on first use, so it is ready however early the hook is set.
std::mutex& purge_mutex() {
    static std::mutex mu;
    return mu;
}

// Empty until set_record_purge() fills it. remove() tests for that before calling.
AppsApi::PurgeRecords& purge_hook() {
    static AppsApi::PurgeRecords purge;
    return purge;
}

// The store operations run on the blocking pool already; one that throws
// answers 500 with what it threw.
template <class Work>
ApiReply guarded(Work work) {
    try {
        return work();
    } catch (const std::exception& failed) {
        return task_failed_reply(failed.what());
    } catch (...) {
        return task_failed_reply("unknown failure");
    }
}

// The `app:` keys that enabled source nodes of the live flow listen on. No value means the flow
// could not be looked up, so it is unknown; an empty set means it is known that there are none.
// Callers depend on that difference, so do not merge the two.
std::optional<std::set<std::string>> deployed_app_keys(const ApiState& state) {
    if (!state) return std::nullopt;
    std::shared_ptr<pipeline::PipelineExecutor> executor;
    {
        // The state lock is held only while the executor pointer is copied. The copy keeps the
        // executor alive, so the flow is walked without holding up writers of the state.
        std::shared_lock lock(state->lock);
        executor = state->engine ? state->engine->executor() : nullptr;
    }
    if (!executor) return std::nullopt;
    std::set<std::string> keys;
    const auto live = executor->flow_state().live();
    if (!live || !live->flow) return keys;
    for (const auto& node : live->flow->nodes) {
        if (node.type != "source") continue;
        // Only a JSON true switches a node off; a string "true" or a missing entry leaves it
        // counted.
        if (const auto off = node.extra.find("disabled"); off != node.extra.end() && off->second == true) continue;
        const auto match = node.extra.find("match");
        // The type has to be checked first, because get_ref throws when the value is not a string.
        if (match == node.extra.end() || !match->second.is_string()) continue;
        const auto& key = match->second.get_ref<const std::string&>();
        // The whole key is kept, prefix included: "app:orders" goes in as it stands, and a match
        // without the prefix is passed over.
        if (key.size() >= 4 && key.starts_with("app:")) keys.insert(key);
    }
    return keys;
}

// No value when the store cannot list its tables, which is not the same as an empty set, a store
// without tables.
std::optional<std::set<std::string>> lookup_table_names() {
    auto tables = lookups::lookup_store()->list_tables();
    if (!tables) return std::nullopt;
    std::set<std::string> names;
    for (const auto& table : *tables) names.insert(table.name);
    return names;
}

// For operations that validate before storing. Warnings do not stop a save, so they travel with
// the success reply.
json saved_reply(const AppEntry& entry, const apps::ValidationReport& report) {
    return json{
        {"ok", true}, {"app", apps::app_entry_value(entry)}, {"warnings", apps::findings_json(report.warnings)}};
}

// For unpublish and revert, which run no validation and so have no warnings to report.
json entry_reply(const AppEntry& entry) {
    return json{{"ok", true}, {"app", apps::app_entry_value(entry)}};
}

}  // namespace

std::shared_ptr<AppsFile> current_app_store(const ApiState&) {
    return AppsFile::shared();
}

// Callers run this before they enter guarded(), so it must not throw, and both catch blocks are
// needed. The inner one loses only the table names and still goes on to the catalogue; the outer
// one gives up everything gathered so far.
apps::AppValidationEnv gather_app_validation_env(const ApiState& state) {
    try {
        apps::AppValidationEnv env;
        env.deployed_matches = deployed_app_keys(state);
        try {
            env.lookup_tables = lookup_table_names();
        } catch (const std::exception&) {
            // A lookup store that cannot list its tables only switches off
            // the table checks.
        }
        env.catalogue = events::event_catalogue();
        return env;
    } catch (...) {
        // The checks then run without what the instance knows.
        return {};
    }
}

std::optional<json> visible_app_summary(const AppEntry& entry, iam::Role role) {
    if (role >= iam::Role::Editor) return apps::app_summary(entry);
    // The test for a published copy has to come first, since the role is read from that copy. An
    // app published for editors gives no row to viewers and operators.
    if (!entry.published || role < apps::app_role(*entry.published)) return std::nullopt;
    // The change is made on a copy, with the published definition in the draft's place, so the
    // summary does not give away unpublished edits.
    AppEntry as_published = entry;
    as_published.draft = *entry.published;
    return apps::app_summary(as_published);
}

ApiReply app_store_error_reply(const AppStoreError& error) {
    using Kind = AppStoreError::Kind;
    switch (error.kind) {
        case Kind::NotFound: return api_error(404, error.message());
        case Kind::Stale: {
            ApiReply reply = api_error(409, error.message());
            // Tells the caller which revision the store holds now, so it can reload and try again
            // with that one.
            reply.body["current_rev"] = error.current_rev;
            return reply;
        }
        case Kind::Invalid:
            return ApiReply{apps::kInvalidDefinitionStatus, apps::invalid_definition_body(error.report)};
        case Kind::SlugTaken: return api_error(409, error.message());
        case Kind::Persist: return api_error(500, error.message());
    }
    // Reached only for a kind outside the cases above, since each of them returns.
    return api_error(500, error.message());
}

void AppsApi::set_record_purge(PurgeRecords purge) {
    // A removal that has already copied the old hook finishes with it; later ones use the new
    // hook.
    std::lock_guard lock(purge_mutex());
    purge_hook() = std::move(purge);
}

ApiReply AppsApi::list(const ApiState& state, const iam::Identity& caller) {
    const auto doc = current_app_store(state)->snapshot();
    json rows = json::array();
    // Apps the caller may not see are left out without a trace in the reply. All rows come from
    // one snapshot, so a save during the loop cannot mix two states.
    for (const auto& [id, entry] : doc->apps)
        if (auto row = visible_app_summary(entry, caller.role)) rows.push_back(std::move(*row));
    return ApiReply{200, json{{"apps", std::move(rows)}}};
}

ApiReply AppsApi::get(const ApiState& state, std::string_view id) {
    const auto entry = apps::installed_app_lookup(*current_app_store(state), id);
    if (!entry) return api_error(404, fmt::format("no app '{}'", id));
    return ApiReply{200, apps::app_entry_value(*entry)};
}

ApiReply AppsApi::validate(const ApiState& state, const json& definition) {
    const auto env = gather_app_validation_env(state);
    return guarded([&] {
        const auto report = apps::validate_app(definition, env);
        // A definition with errors is still answered 200: the check itself worked, and `ok` in the
        // body carries the verdict. Nothing is stored.
        return ApiReply{200, json{{"ok", report.ok()},
                                  {"errors", apps::findings_json(report.errors)},
                                  {"warnings", apps::findings_json(report.warnings)}}};
    });
}

ApiReply AppsApi::upsert(const ApiState& state, std::string_view id, json definition,
                         std::optional<std::uint64_t> if_rev, const iam::Identity& caller, AuditCtx* audit) {
    // The path decides the id. With path "stock", a body id "orders" is refused with 400, while a
    // missing id or one that is not a string, such as 7, is replaced by "stock". A body that is
    // not an object passes through untouched for the store to judge.
    if (definition.is_object()) {
        const auto body_id = definition.find("id");
        if (body_id != definition.end() && body_id->is_string()) {
            if (body_id->get_ref<const std::string&>() != id)
                return api_error(400, fmt::format("the body id '{}' does not match the path id '{}'",
                                                  body_id->get_ref<const std::string&>(), id));
        } else {
            definition["id"] = std::string(id);
        }
    }
    const auto env = gather_app_validation_env(state);
    const auto store = current_app_store(state);
    // guarded() runs the lambda before it returns, so capturing locals by reference is sound here
    // and in the other operations.
    return guarded([&] {
        auto stored = store->write_app(definition, if_rev, caller.name, env);
        if (!stored) return app_store_error_reply(stored.error());
        // Set only after the write succeeded, so the audit detail never names a revision that was
        // not stored.
        audit_set(audit, "rev", stored->entry.rev);
        return ApiReply{200, saved_reply(stored->entry, stored->report)};
    });
}

ApiReply AppsApi::publish(const ApiState& state, std::string_view id, const iam::Identity& caller, AuditCtx* audit) {
    // Gathered again rather than reused from the last save, as the deployed flow and the tables
    // may have changed since.
    const auto env = gather_app_validation_env(state);
    const auto store = current_app_store(state);
    return guarded([&] {
        auto stored = store->publish(id, caller.name, env);
        if (!stored) return app_store_error_reply(stored.error());
        audit_set(audit, "published_rev", stored->entry.published_rev);
        audit_set(audit, "rev", stored->entry.rev);
        return ApiReply{200, saved_reply(stored->entry, stored->report)};
    });
}

ApiReply AppsApi::unpublish(const ApiState& state, std::string_view id) {
    const auto store = current_app_store(state);
    return guarded([&] {
        auto entry = store->unpublish(id);
        if (!entry) return app_store_error_reply(entry.error());
        return ApiReply{200, entry_reply(*entry)};
    });
}

ApiReply AppsApi::revert(const ApiState& state, std::string_view id, const iam::Identity& caller) {
    const auto store = current_app_store(state);
    return guarded([&] {
        auto entry = store->revert(id, caller.name);
        if (!entry) return app_store_error_reply(entry.error());
        return ApiReply{200, entry_reply(*entry)};
    });
}

ApiReply AppsApi::remove(const ApiState& state, std::string_view id, bool purge, AuditCtx* audit) {
    const auto store = current_app_store(state);
    return guarded([&] {
        // The entry goes first, and a failure here returns before any record is touched, so an app
        // that could not be removed keeps its records.
        if (auto removed = store->remove(id); !removed) return app_store_error_reply(removed.error());
        std::uint64_t purged = 0;
        if (purge) {
            PurgeRecords records;
            {
                // The hook is copied under the mutex and called after it is released, so a long
                // purge does not block set_record_purge() or other removals.
                std::lock_guard lock(purge_mutex());
                records = purge_hook();
            }
            // Without a hook the purge is skipped and the reply is still a success, with a count
            // of 0, the same as when no purge was asked for.
            if (records) {
                auto count = records(id);
                // The entry stays deleted; its records are what failed.
                if (!count) return api_error(500, count.error());
                purged = *count;
            }
        }
        audit_set(audit, "purged_records", purged);
        return ApiReply{200, json{{"ok", true}, {"purged_records", purged}}};
    });
}

void mount_apps_routes(RouteMount& mount) {
    // Listing and reading take the snapshot only: no disk, no pool.
    mount.on("GET", "/api/apps",
                  [](RouteCall& call) { return to_response(AppsApi::list(call.state, caller_identity(call))); });
    mount.on("GET", "/api/apps/{id}",
                  [](RouteCall& call) { return to_response(AppsApi::get(call.state, path_value(call, "id"))); });
    mount.on("POST", "/api/apps/validate", [](RouteCall& call) {
        auto body = read_json_body_value(call.request);
        // The readers return a finished error response, which each handler passes on as it is.
        if (!body) return std::move(body.error());
        return to_response(AppsApi::validate(call.state, *body));
    });
    mount.on("PUT", "/api/apps/{id}", [](RouteCall& call) {
        auto query = read_query(call.query, {"if_rev"});
        if (!query) return std::move(query.error());
        // The result has two layers: an error means the number did not read, and an empty optional
        // means the parameter was not given. The query is read before the body, so a bad if_rev is
        // answered first.
        auto if_rev = query_u64(*query, "if_rev");
        if (!if_rev) return std::move(if_rev.error());
        auto body = read_json_body_value(call.request);
        if (!body) return std::move(body.error());
        return to_response(AppsApi::upsert(call.state, path_value(call, "id"), std::move(*body), *if_rev,
                                           caller_identity(call), audit_of(call)));
    });
    mount.on("DELETE", "/api/apps/{id}", [](RouteCall& call) {
        auto query = read_query(call.query, {"purge"});
        if (!query) return std::move(query.error());
        auto purge = query_bool(*query, "purge");
        if (!purge) return std::move(purge.error());
        // Records are purged only on request; without the parameter the app is deleted and they
        // stay.
        return to_response(AppsApi::remove(call.state, path_value(call, "id"), purge->value_or(false), audit_of(call)));
    });
    mount.on("POST", "/api/apps/{id}/publish", [](RouteCall& call) {
        return to_response(AppsApi::publish(call.state, path_value(call, "id"), caller_identity(call), audit_of(call)));
    });
    mount.on("POST", "/api/apps/{id}/unpublish",
                   [](RouteCall& call) { return to_response(AppsApi::unpublish(call.state, path_value(call, "id"))); });
    mount.on("POST", "/api/apps/{id}/revert", [](RouteCall& call) {
        return to_response(AppsApi::revert(call.state, path_value(call, "id"), caller_identity(call)));
    });
    // The runtime view is built on the blocking pool; data and actions wait
    // on stores and flows without a thread.
    mount.on("GET", "/api/apps/{slug}/runtime", RouteWork(app_runtime_route));
    mount.on("POST", "/api/apps/{slug}/data/{source}", Handler(app_data_route));
    mount.on("POST", "/api/apps/{slug}/actions/{action}", Handler(app_action_route));
}

}  // namespace kelm::api::routes
