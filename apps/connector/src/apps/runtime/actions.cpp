/*
 * Runs an app's actions on behalf of a caller. run_action builds the template context and the
 * success text, then hands over to the collection, lookup or flow branch, or to an optional hook
 * for cases and approvals. Store work is packed into closures and awaited on a pool, so the
 * coroutine does not block its own thread. run_sequence runs several actions in order, checking
 * the caller's role before each, and stops at the first error or non-200 reply. Steps that have
 * already run are not undone.
 */
#include "apps/runtime/actions.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "apps/access_rules.hpp"
#include "apps/expr.hpp"
#include "apps/form_schema.hpp"
#include "apps/records/app_record_store.hpp"
#include "apps/records/record_helpers.hpp"
#include "apps/runtime/flow_call.hpp"
#include "apps/runtime/json_members.hpp"
#include "apps/runtime/on_pool.hpp"
#include "core/blocking_call.hpp"
#include "lookups/lookup_store.hpp"

namespace kelm::apps::runtime {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using records::AppErrorKind;

// An unset audit callback turns this into a no-op, so the actions can note things without checking
// for one.
void note(const AuditSet& audit, std::string key, json value) {
    if (audit) audit(std::move(key), std::move(value));
}

std::optional<std::string> optional_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

// The reference members point at run_action's parameters, so a Run must not outlive that
// coroutine's frame. The helpers taking it are awaited there, which keeps the references valid
// across their suspensions. The last three members are owned, because they are computed for the
// run.
struct Run {
    const RuntimeEnv& env;
    const json& app;
    const json& action;
    const std::string& name;
    const json& input;
    const iam::Identity& caller;
    const AuditSet& audit;
    std::string app_id;
    json context;
    std::optional<std::string> success;
};

// The input's fields the schema names with `data` laid over them.
json record_fields(const Run& f, const json& schema) {
    json fields = records::schema_input_fields(f.input, schema);
    if (f.action.is_object() && f.action.contains("data")) {
        // The action's `data` wins over the input: with title "a" sent and title "b" in the
        // template, "b" is stored. It may also add fields the schema does not name, which
        // validation then judges. Names starting with an underscore are skipped, and a result that
        // is no object changes nothing.
        json data = eval_app_template(f.action.at("data"), f.context);
        if (data.is_object())
            for (auto& [field, value] : data.items())
                if (!field.starts_with('_')) fields[field] = std::move(value);
    }
    return fields;
}

// How often an update without the caller's revision merges anew after
// another writer came between its read and its write.
constexpr int kMergeAttempts = 5;

// Delete needs only an id and returns before the schema is read. Create and update share the
// schema and the narrowed fields; create then validates at once, whereas update has to wait until
// it has merged the stored record.
asio::awaitable<ActionOutcome> collection_action(const Run& f, const std::string& type) {
    const std::string coll_name = text_or(f.action, "collection", "");
    const json& collections = member_of(f.app, "collections");
    // The object test must come first: `contains` with a key is false for other JSON types, but
    // the `at` below would throw on them.
    if (!collections.is_object() || !collections.contains(coll_name))
        co_return std::unexpected(AppError::of(AppErrorKind::NotFound, fmt::format("no collection '{}'", coll_name)));
    const json& collection = collections.at(coll_name);
    note(f.audit, "collection", coll_name);
    const json& max_member = member_of(collection, "max_records");
    // A missing, negative or non-integer `max_records` gives the default. An unsigned 0 is a real
    // value and is passed on as 0.
    const std::uint64_t max =
        max_member.is_number_unsigned() ? max_member.get<std::uint64_t>() : records::kDefaultMaxRecords;
    // The getter itself may be unset, or it may give nothing; both end in the same Internal error.
    auto store = f.env.records ? f.env.records() : nullptr;
    if (!store) co_return std::unexpected(AppError::of(AppErrorKind::Internal, "the app records are not open"));
    const std::string by = f.caller.name;

    if (type == "collection_delete") {
        auto id = records::collection_record_id(f.action, f.context);
        if (!id) co_return std::unexpected(std::move(id.error()));
        // Noted before the work starts, so a delete that fails still leaves the record's id in the
        // audit entry.
        note(f.audit, "record", *id);
        // The closure owns copies of what it uses, because it runs away from this coroutine.
        auto work = [store, app = f.app_id, coll_name, id = *id, message = f.success]() -> ActionOutcome {
            auto removed = store->remove(app, coll_name, id);
            if (!removed) return std::unexpected(records::record_error_to_app_error(removed.error()));
            return app_action_reply(std::nullopt, id, message);
        };
        co_return co_await on_pool(f.env, std::move(work));
    }

    auto schema = collection_schema(collection, *f.env.catalogue);
    if (!schema) co_return std::unexpected(AppError::of(AppErrorKind::Internal, schema.error()));
    json fields = record_fields(f, *schema);

    if (type == "collection_create") {
        if (auto checked = records::validate_app_record(*schema, fields); !checked)
            co_return std::unexpected(std::move(checked.error()));
        // `fields` is moved into the closure and must not be used after this line; it was
        // validated just before.
        auto work = [store, app = f.app_id, coll_name, fields = std::move(fields), by, max]() {
            return store->create(app, coll_name, fields, by, max);
        };
        // Two kinds of failure are kept apart. An exception from the call becomes Internal with
        // its own text, while a refusal by the store is a normal value and is translated by its
        // kind.
        std::expected<json, records::RecordStoreError> created;
        try {
            created = co_await core::call_blocking(f.env.blocking, std::move(work));
        } catch (const std::exception& failed) {
            co_return std::unexpected(AppError::of(AppErrorKind::Internal, failed.what()));
        }
        if (!created) co_return std::unexpected(records::record_error_to_app_error(created.error()));
        // Copied out before the record is moved into the reply; the id is needed there a second
        // time.
        std::optional<std::string> id = optional_text(member_of(*created, "_id"));
        // A created record without a text `_id` is noted as null, so the key is present in the
        // audit either way.
        note(f.audit, "record", id ? json(*id) : json(nullptr));
        co_return app_action_reply(std::move(*created), std::move(id), f.success);
    }

    // collection_update
    auto id = records::collection_record_id(f.action, f.context);
    if (!id) co_return std::unexpected(std::move(id.error()));
    note(f.audit, "record", *id);
    std::optional<std::int64_t> expected_rev;
    // Decides how conflicts are treated below: with a value the write is tried against that
    // revision only, without one the loop may merge again.
    if (const json& rev = member_of(f.input, "_rev"); rev.is_number_integer()) {
        // The unsigned case is separate because its upper half does not fit the signed type, so
        // the range has to be checked before the cast.
        if (rev.is_number_unsigned()) {
            if (rev.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                expected_rev = static_cast<std::int64_t>(rev.get<std::uint64_t>());
        } else {
            expected_rev = rev.get<std::int64_t>();
        }
    }
    // Read, merge and write as one step against the revision read: a writer
    // in between would otherwise lose its fields to this merge. Without the
    // caller's revision a conflict is merged anew; with it, it is answered.
    const auto& record_schema = *schema;
    // The schema is captured by reference and lives in this coroutine's frame. The closure must
    // therefore be awaited in this function, not handed on to something that outlives it. The
    // other captures are copies or moved in.
    auto work = [store, app = f.app_id, coll_name, id = *id, fields = std::move(fields), &record_schema, by,
                 expected_rev, message = f.success]() -> ActionOutcome {
        // The loop has no end condition of its own; each pass returns or goes on after a conflict.
        // The last pass allowed is the fifth, where a conflict is returned like any other store
        // error.
        for (int attempt = 1;; ++attempt) {
            auto stored = store->get(app, coll_name, id);
            // The result has two layers: an error means the read failed, and an empty value means
            // there is no such record.
            if (!stored) return std::unexpected(records::record_error_to_app_error(stored.error()));
            if (!*stored) return std::unexpected(AppError::of(AppErrorKind::NotFound, "no such record"));
            // Rebuilt on every pass from the record just read. System members are left out, stored
            // fields come next, and the new fields go on top. Fields that were not sent keep their
            // stored value; one sent as null is stored as null, not removed.
            json merged = json::object();
            for (const auto& [field, value] : (*stored)->items())
                if (!field.starts_with('_')) merged[field] = value;
            for (const auto& [field, value] : fields.items()) merged[field] = value;
            // The merged record is judged whole, so an update can be refused because of a stored
            // field it did not send, for example once the collection's schema has become stricter.
            if (auto checked = records::validate_app_record(record_schema, merged); !checked)
                return std::unexpected(std::move(checked.error()));
            // Kept in a variable of its own. Writing the revision read into `expected_rev` would
            // make it look like the caller's, and the test after the write would stop retrying.
            std::optional<std::int64_t> rev = expected_rev;
            if (!rev)
                if (const json& read_rev = member_of(**stored, "_rev"); read_rev.is_number_integer())
                    rev = read_rev.get<std::int64_t>();
            auto updated = store->update(rev, app, coll_name, id, merged, by);
            if (updated) return app_action_reply(std::move(*updated), id, message);
            // Another try helps only where the caller gave no revision and the failure is a
            // conflict. Suppose revision 4 is read and another writer makes it 5: the write fails,
            // and the next pass reads 5 and merges into that.
            if (expected_rev || updated.error().kind != records::RecordStoreError::Kind::Conflict ||
                attempt == kMergeAttempts)
                return std::unexpected(records::record_error_to_app_error(updated.error()));
        }
    };
    co_return co_await on_pool(f.env, std::move(work));
}

// Writes or deletes one entry of a lookup table. The key is settled before the store is asked for,
// so a request without a key gets Invalid even when the tables are not open.
asio::awaitable<ActionOutcome> lookup_action(const Run& f, const std::string& type) {
    const std::string table = text_or(f.action, "table", "");
    note(f.audit, "table", table);
    const std::string key_template = text_or(f.action, "key", "${input.key}");
    auto key = value_as_text(expand_app_template(key_template, f.context));
    if (!key) co_return std::unexpected(AppError::of(AppErrorKind::Invalid, "the lookup key is missing (send `input.key`)"));
    note(f.audit, "key", *key);
    auto store = f.env.lookups ? f.env.lookups() : nullptr;
    if (!store) co_return std::unexpected(AppError::of(AppErrorKind::Internal, "the lookup tables are not open"));
    if (type == "lookup_delete") {
        auto work = [store, table, key = *key, message = f.success]() -> ActionOutcome {
            // The store takes a list of keys; this action passes just one.
            auto removed = store->delete_entries(table, {key});
            if (!removed) return std::unexpected(AppError::of(AppErrorKind::Invalid, removed.error().chain()));
            return app_action_reply(std::nullopt, key, message);
        };
        co_return co_await on_pool(f.env, std::move(work));
    }
    json values = f.action.is_object() && f.action.contains("values")
                      ? eval_app_template(f.action.at("values"), f.context)
                      : json();
    release::LookupRow row{*key, {}};
    // Once the template gives an object, the input is not consulted, even if that object is empty.
    // Otherwise the input's own members become the values, without `key`, which already names the
    // row, and without underscore names.
    if (values.is_object()) {
        for (auto& [field, value] : values.items()) row.values[field] = std::move(value);
    } else if (f.input.is_object()) {
        for (const auto& [field, value] : f.input.items())
            if (field != "key" && !field.starts_with('_')) row.values[field] = value;
    }
    auto work = [store, table, row = std::move(row), message = f.success]() -> ActionOutcome {
        auto written = store->upsert_entries(table, {row});
        if (!written) return std::unexpected(AppError::of(AppErrorKind::Invalid, written.error().chain()));
        return app_action_reply(std::nullopt, row.key, message);
    };
    co_return co_await on_pool(f.env, std::move(work));
}

// Starts a flow and waits for it up to a time limit. The action's own name serves as the flow name
// if none is given, so an action `notify` without `flow` calls the flow `notify`.
asio::awaitable<ActionOutcome> flow_action(const Run& f) {
    std::string flow = text_or(f.action, "flow", f.name);
    // With `params` only the evaluated template is passed; without it the flow gets the whole
    // input unchanged, underscore names included.
    json params = f.action.is_object() && f.action.contains("params") ? eval_app_template(f.action.at("params"), f.context)
                                                                      : f.input;
    const json& wait = member_of(f.action, "wait_ms");
    // 0 is unsigned and is passed on as it is; a negative or non-numeric value takes the default.
    const std::uint64_t wait_ms = wait.is_number_unsigned() ? wait.get<std::uint64_t>() : kDefaultFlowWaitMs;
    auto executor = f.env.executor ? f.env.executor() : nullptr;
    // Named copies: GCC 12 mis-moves temporaries handed by value inside a
    // co_await expression.
    json app = f.app;
    std::string called_by = f.name;
    iam::Identity caller = f.caller;
    AuditSet audit = f.audit;
    auto called = co_await call_app_flow(std::move(executor), std::move(app), std::move(flow), std::move(called_by),
                                         std::move(params), wait_ms, std::move(caller), std::move(audit));
    if (!called) co_return std::unexpected(std::move(called.error()));
    ActionReply reply = app_action_reply(std::move(called->record), std::nullopt, f.success);
    // A flow still running at the end of the wait is not an error. Its reply changes from 200
    // "done" to 202 "pending", and the action's success text gives way to the fixed message, as
    // nothing has succeeded yet. run_sequence relies on this status to stop.
    if (called->pending) {
        reply.status = 202;
        reply.body["result"] = "pending";
        reply.body["message"] = "The request was accepted and is still running.";
    }
    // Set for finished and pending flows alike, so that the caller can refer to the invocation in
    // both cases.
    reply.body["invocation_id"] = called->invocation_id;
    co_return reply;
}

}  // namespace

// Builds the common success body. Absent parts become null and are not left out, so the same five
// keys are present in each reply made here.
ActionReply app_action_reply(std::optional<json> record, std::optional<std::string> id,
                             std::optional<std::string> message) {
    return ActionReply{200, json{{"id", id ? json(std::move(*id)) : json(nullptr)},
                                 {"message", message ? json(std::move(*message)) : json(nullptr)},
                                 {"ok", true},
                                 {"record", record ? std::move(*record) : json(nullptr)},
                                 {"result", "done"}}};
}

// The parameters are taken by value because a coroutine keeps its own copies of them in its frame.
// With references, a caller's temporaries could be gone after the first suspension.
asio::awaitable<ActionOutcome> run_action(RuntimeEnv env, json app, json action, std::string name, json input,
                                          iam::Identity caller, AuditSet audit) {
    // The context starts out empty and is filled on the next line, since it needs the app id
    // stored here.
    Run f{env, app, action, name, input, caller, audit, app_id_of(app), json(), std::nullopt};
    f.context = app_template_context(input, caller, f.app_id, app_slug_of(app));
    // Fixed before the action runs: it cannot name the outcome.
    if (action.is_object() && action.contains("success"))
        f.success = value_as_text(eval_app_template(action.at("success"), f.context));
    // A missing type falls back to an empty text, matches no branch and ends in the error at the
    // bottom.
    const std::string type = text_or(action, "type", "");
    if (type == "flow") co_return co_await flow_action(f);
    if (type == "lookup_upsert" || type == "lookup_delete") co_return co_await lookup_action(f, type);
    if (type == "collection_create" || type == "collection_update" || type == "collection_delete")
        co_return co_await collection_action(f, type);
    // These two types are left to the hook. If it is unset, or returns no outcome, control falls
    // through to the unknown type error.
    if (type == "case" || type == "approval") {
        std::optional<ActionOutcome> more;
        if (env.more_actions) {
            // Copied and not moved, because `type` is still needed for the error message if the
            // hook declines.
            std::string kind = type;
            json definition = action;
            json context = f.context;
            json given = input;
            iam::Identity who = caller;
            AuditSet entry = audit;
            more = co_await env.more_actions(std::move(kind), std::move(definition), std::move(context),
                                             std::move(given), std::move(who), std::move(entry));
        }
        if (more) co_return std::move(*more);
    }
    co_return std::unexpected(AppError::of(AppErrorKind::Internal, fmt::format("unknown action type '{}'", type)));
}

// Runs the listed actions one after another and answers with the reply of the last one that ran.
// Each step gets the same input; results are not passed from step to step.
asio::awaitable<ActionOutcome> run_sequence(RuntimeEnv env, json app, json sequence, json input, iam::Identity caller,
                                            AuditSet audit) {
    std::vector<std::string> steps;
    // Entries that are not text are skipped silently. With no usable step the loop does not run,
    // and the prepared "done" reply is the answer.
    if (const json& listed = member_of(sequence, "steps"); listed.is_array())
        for (const auto& step : listed)
            if (step.is_string()) steps.push_back(step.get<std::string>());
    note(audit, "steps", steps);
    ActionReply current = app_action_reply(std::nullopt, std::nullopt, std::nullopt);
    const json& actions = member_of(app, "actions");
    for (const auto& step : steps) {
        // A step that answers 202, such as a flow still running, ends the sequence without an
        // error. Its reply is returned, and the later steps do not start.
        if (current.status != 200) break;
        // Names are resolved only when their turn comes, so an unknown third step is reported
        // after the first two have taken effect.
        if (!actions.is_object() || !actions.contains(step))
            co_return std::unexpected(AppError::of(AppErrorKind::NotFound, fmt::format("no action '{}'", step)));
        // A step for which no role is found requires Admin. The check is made per step, because
        // run_action itself does not look at the caller's role.
        const iam::Role required = app_action_role(app, step).value_or(iam::Role::Admin);
        if (caller.role < required)
            co_return std::unexpected(AppError::forbidden(fmt::format("action '{}'", step), required, caller.role));
        // run_action consumes its arguments, so each pass needs fresh copies; moving the originals
        // would leave the next step with emptied values.
        RuntimeEnv step_env = env;
        json step_app = app;
        json step_action = actions.at(step);
        std::string step_name = step;
        json step_input = input;
        iam::Identity step_caller = caller;
        AuditSet step_audit = audit;
        auto reply = co_await run_action(std::move(step_env), std::move(step_app), std::move(step_action),
                                         std::move(step_name), std::move(step_input), std::move(step_caller),
                                         std::move(step_audit));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        current = std::move(*reply);
    }
    // The sequence's own text replaces the message of the last reply. Its template sees the input
    // and the caller, not what the steps returned, and a template that gives no text leaves the
    // step's message in place.
    if (sequence.is_object() && sequence.contains("success")) {
        const json context = app_template_context(input, caller, app_id_of(app), app_slug_of(app));
        auto text = value_as_text(eval_app_template(sequence.at("success"), context));
        if (text && current.body.is_object()) current.body["message"] = std::move(*text);
    }
    co_return current;
}

}  // namespace kelm::apps::runtime
