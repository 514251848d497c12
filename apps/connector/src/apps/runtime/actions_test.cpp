/*
 * Runs single actions and whole sequences of one small app, written as JSON, and checks the reply
 * or the error, the stored rows and the audit entries. The fixture's helpers look an action up by
 * name, build an environment and a caller, and hand the coroutine to `stores.run`, which gives
 * back its outcome. Runs within one test share the same stores and the same audit map, so a record
 * made by one call counts for the next. Google Test builds a new fixture for each test, so nothing
 * passes from one test to another.
 */
#include "apps/runtime/actions.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "apps/apps_test_support.hpp"
#include "apps/runtime/runtime_test_support.hpp"
#include "apps/store/example_apps.hpp"

namespace kelm::apps::runtime {
namespace {

using iam::Role;
using nlohmann::json;
using records::AppErrorKind;
using testing::J;
using testing::person;
using testing::Stores;

// The odd entries are deliberate, each feeding one edge case. `notes` holds two records, so a
// third create is refused; a `max_records` that is text does not stop a create in `free`. `broken`
// has no schema, the names `gone`, `nope` and `missing` lead nowhere, and the number 7 among the
// steps is passed over.
const json kApp = J(R"({"id": "shop",
  "collections": {
    "notes": {"schema": {"type": "object", "properties": {"title": {"type": "string", "minLength": 2},
                                                          "state": {"type": "string"}, "n": {"type": "integer"}}},
              "max_records": 2},
    "free": {"schema": {"type": "object"}, "max_records": "many"},
    "none": {"schema": {"type": "object", "properties": {}}},
    "broken": {"title": "no schema"}
  },
  "actions": {
    "add": {"type": "collection_create", "collection": "notes", "data": {"state": "new", "_owner": "x"},
            "success": "Saved ${input.title}."},
    "add_free": {"type": "collection_create", "collection": "free", "data": "ignored"},
    "add_none": {"type": "collection_create", "collection": "none", "data": {"only": "data"}},
    "add_broken": {"type": "collection_create", "collection": "broken"},
    "edit": {"type": "collection_update", "collection": "notes"},
    "drop": {"type": "collection_delete", "collection": "notes", "success": "${input.n}"},
    "lost": {"type": "collection_delete", "collection": "gone"},
    "put": {"type": "lookup_upsert", "table": "codes", "success": {"a": 1}},
    "put_values": {"type": "lookup_upsert", "table": "codes", "key": "${input.code}", "values": {"by": "${user.name}"}},
    "remove": {"type": "lookup_delete", "table": "codes"},
    "put_missing": {"type": "lookup_upsert", "table": "nope"},
    "wrong": {"type": "Flow"},
    "seq": {"type": "sequence"},
    "call": {"type": "flow"},
    "hold": {"type": "case"},
    "admin_only": {"type": "collection_delete", "collection": "notes", "roles": ["admin"]},
    "steps": {"type": "sequence", "steps": ["add", 7, "hold", "drop"], "success": "All done for ${user.name}."},
    "broken_steps": {"type": "sequence", "steps": ["add_free", "missing", "add_free"]},
    "guarded": {"type": "sequence", "steps": ["add_free", "admin_only"]}
  }})");

struct Actions : ::testing::Test {
    Stores stores;
    // Guards `audit` while actions write it, since the concurrent test runs two at once. The tests
    // read the map without the lock, after the runs have returned and the threads are joined.
    std::mutex mu;
    std::map<std::string, json> audit;
    // Calls that reached the stub hook, which shows whether a sequence got as far as `hold`.
    int held = 0;

    // Replaces the hook for the further action types with a stub. The lambda holds `this`, so an
    // environment made here must not outlive the fixture.
    RuntimeEnv env() {
        RuntimeEnv env = stores.env();
        // A step answering 202, as a flow still running does.
        env.more_actions = [this](std::string, json, json, json, iam::Identity, AuditSet)
            -> boost::asio::awaitable<std::optional<ActionOutcome>> {
            // An Asio awaitable starts only when it is awaited, so the count goes up then and not
            // at the call. The closure must still be alive at that point, as `this` is read from
            // it.
            ++held;
            co_return ActionReply{202, json{{"ok", true}, {"result", "pending"}, {"message", "still running"}}};
        };
        return env;
    }
    // A later write to a key replaces the earlier one, and keys from earlier runs in the same test
    // stay until the map is cleared.
    AuditSet audit_set() {
        return [this](std::string key, json value) {
            std::lock_guard lock(mu);
            audit[key] = std::move(value);
        };
    }
    // `name` must be an action in `kApp`: the app is const, and `operator[]` on a const JSON
    // object cannot add a missing key.
    ActionOutcome run(const std::string& name, const json& input, Role role = Role::Operator) {
        return stores.run(run_action(env(), kApp, kApp["actions"][name], name, input, person(role), audit_set()));
    }
    ActionOutcome sequence(const std::string& name, const json& input, Role role = Role::Operator) {
        return stores.run(run_sequence(env(), kApp, kApp["actions"][name], input, person(role), audit_set()));
    }
    std::uint64_t count(const std::string& coll) {
        records::RecordQuery q;
        q.app = "shop";
        q.coll = coll;
        q.limit = 10;
        return stores.records->query(q)->total;
    }
};

// Input fields pass only if the schema names them, so `note` is dropped, and names with a leading
// underscore are dropped from the input and from the action's `data` alike. `state` comes from
// `data`, and the message is filled from the input.
TEST_F(Actions, CreateTakesSchemaFieldsAndData) {
    auto made = run("add", J(R"({"title": "Hi", "note": "dropped", "_rev": 9})"));
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->status, 200);
    const json& record = made->body["record"];
    EXPECT_EQ(record["title"], "Hi");
    EXPECT_EQ(record["state"], "new");
    EXPECT_FALSE(record.contains("note"));
    EXPECT_FALSE(record.contains("_owner"));
    EXPECT_EQ(made->body["id"], record["_id"]);
    EXPECT_EQ(made->body["message"], "Saved Hi.");
    EXPECT_EQ(made->body["result"], "done");
    EXPECT_EQ(audit["collection"], "notes");
    EXPECT_EQ(audit["record"], record["_id"]);

    // A schema without `properties` lets all plain fields through, so `a` stays and `_b` goes. The
    // action's `data` is a string here and adds nothing.
    auto free = run("add_free", J(R"({"a": 1, "_b": 2})"));
    ASSERT_TRUE(free);
    EXPECT_EQ(free->body["record"]["a"], 1);
    EXPECT_FALSE(free->body["record"].contains("_b"));
    // An empty `properties` is not the same as none: no input field is named, so `a` is dropped.
    // The filter does not touch `data`, so `only` is stored.
    auto none = run("add_none", J(R"({"a": 1})"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->body["record"].contains("a"));
    EXPECT_EQ(none->body["record"]["only"], "data");
}

// The shipped finance example: who decided, and what they said, are the
// decision's alone; a request raised with them in its input starts blank.
TEST_F(Actions, TheFinanceExampleRaisesARequestWithoutADecision) {
    // Stays null if the example list lacks this id. `contains` is false on null, so the assertion
    // below stops the test before `app` is indexed.
    json app;
    for (auto& example : example_app_definitions())
        if (example["id"] == "finance-exceptions") app = example;
    ASSERT_TRUE(app.contains("actions")) << app.dump().substr(0, 200);
    auto raised = stores.run(run_action(
        env(), app, app["actions"]["raise"], "raise",
        J(R"({"title": "Pay vendor", "amount": 5, "decided_by": "cfo", "decision_comment": "approved by phone"})"),
        person(Role::Operator), audit_set()));
    ASSERT_TRUE(raised) << raised.error().message;
    const json& record = raised->body["record"];
    EXPECT_EQ(record["status"], "pending");
    // The default covers an absent field, so the check passes whether the field was left out or
    // stored as empty text.
    EXPECT_EQ(record.value("decided_by", ""), "");
    EXPECT_EQ(record.value("decision_comment", ""), "");
}

TEST_F(Actions, CreateRefusals) {
    struct Case {
        const char* action;
        const char* input;
        int status;
        const char* error;
    };
    // Type names are matched by case, so `Flow` is unknown, and `sequence` is unknown to
    // `run_action` because only `run_sequence` handles it. An empty id is treated like an absent
    // one, with 422, while an id that matches nothing gives 404.
    const Case cases[] = {
        {"add", R"({"title": "H"})", 422, "the data does not match the schema"},
        {"add_broken", "{}", 500, "a collection needs `schema` or `schema_from_event`"},
        {"lost", R"({"id": "x"})", 404, "no collection 'gone'"},
        {"wrong", "{}", 500, "unknown action type 'Flow'"},
        {"seq", "{}", 500, "unknown action type 'sequence'"},
        {"drop", "{}", 422, "the record id is missing (send `input.id`)"},
        {"drop", R"({"id": ""})", 422, "the record id is missing (send `input.id`)"},
        {"drop", R"({"id": "nope"})", 404, "no such record"},
        {"edit", R"({"id": "nope"})", 404, "no such record"},
        {"call", "{}", 503, "the pipeline is not running"},
    };
    for (const auto& c : cases) {
        auto out = run(c.action, J(c.input));
        ASSERT_FALSE(out) << c.action;
        EXPECT_EQ(out.error().http_status(), c.status) << c.action;
        // Compares the error in the body and not `message`, because the schema mismatch text is
        // supplied by `to_json`.
        EXPECT_EQ(out.error().to_json()["error"], c.error) << c.action;
    }
    // Earlier runs left a `collection` entry, so the map is emptied first. The check then shows
    // that an unknown collection is refused before its name is audited.
    audit.clear();
    ASSERT_FALSE(run("lost", J(R"({"id": "x"})")));
    EXPECT_FALSE(audit.contains("collection"));

    // The refused cases above stored nothing in `notes`, so exactly two creates fit and the third
    // meets the limit of 2.
    ASSERT_TRUE(run("add", J(R"({"title": "One"})")));
    ASSERT_TRUE(run("add", J(R"({"title": "Two"})")));
    auto full = run("add", J(R"({"title": "Three"})"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().http_status(), 409);
    EXPECT_EQ(full.error().message, "the collection holds its maximum of 2 records");
}

TEST_F(Actions, UpdateMergesAndChecksTheRevision) {
    auto made = run("add", J(R"({"title": "Hi", "n": 1})"));
    ASSERT_TRUE(made);
    const std::string id = made->body["id"];
    // A new record is at revision 1. The revision may be sent as text, `title` is kept because it
    // is not named, and the record moves to revision 2.
    auto changed = run("edit", json{{"id", id}, {"n", 2}, {"_rev", "1"}});
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(changed->body["record"]["title"], "Hi");
    EXPECT_EQ(changed->body["record"]["n"], 2);
    EXPECT_EQ(changed->body["record"]["_rev"], 2);
    EXPECT_EQ(changed->body["id"], id);
    EXPECT_EQ(audit["record"], id);
    // Still names revision 1 while the store is at 2, so the update is refused and the error tells
    // the current revision.
    auto stale = run("edit", json{{"id", id}, {"n", 3}, {"_rev", 1}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().http_status(), 409);
    EXPECT_EQ(stale.error().message, "the record was changed by someone else (now revision 2)");
    // A delete has no record to return, and the number 3 in the input is rendered as the text `3`
    // in the message.
    auto removed = run("drop", json{{"id", id}, {"n", 3}});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->body["record"], nullptr);
    EXPECT_EQ(removed->body["message"], "3");
    EXPECT_EQ(count("notes"), 0u);
}

// Two updates without a revision, each naming a field of its own, keep both:
// neither writes back the other's field as it read it.
TEST_F(Actions, ConcurrentUpdatesWithoutARevisionKeepEachOthersFields) {
    auto made = run("add", J(R"({"title": "Hi", "n": 0})"));
    ASSERT_TRUE(made);
    const std::string id = made->body["id"];
    // One round may run without any overlap, so the race is given thirty chances. If an update
    // wrote the whole record back as it had read it, round 5 could end with `state` still at `s4`.
    for (int round = 1; round <= 30; ++round) {
        ActionOutcome first;
        ActionOutcome second;
        // Each thread assigns only its own outcome, and the joins make both visible here before
        // they are read.
        std::thread a([&] { first = run("edit", json{{"id", id}, {"n", round}}); });
        std::thread b([&] { second = run("edit", json{{"id", id}, {"state", fmt::format("s{}", round)}}); });
        a.join();
        b.join();
        ASSERT_TRUE(first) << first.error().message;
        ASSERT_TRUE(second) << second.error().message;
        // Two layers are checked: that the read worked, and that it found a record.
        const auto stored = stores.records->get("shop", "notes", id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((**stored)["n"], round) << round;
        EXPECT_EQ((**stored)["state"], fmt::format("s{}", round)) << round;
    }
}

TEST_F(Actions, LookupKeysAndValues) {
    ASSERT_TRUE(stores.lookups->upsert_table("codes", release::LookupKind::codelist, "", "", std::nullopt));
    // Without `values` in the action, the rest of the input becomes the entry: `key` is taken out,
    // `_x` is dropped and `cost_centre` stays. The number 42 becomes the key text `42`.
    auto put = run("put", J(R"({"key": 42, "cost_centre": "CC1", "_x": 1})"), Role::Editor);
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ(put->body["id"], "42");
    EXPECT_EQ(put->body["message"], nullptr);  // a success that is an object gives no text
    EXPECT_EQ(audit["table"], "codes");
    EXPECT_EQ(audit["key"], "42");
    auto entry = stores.lookups->query_entries("codes", std::nullopt, 10, 0).value();
    ASSERT_EQ(entry.entries.size(), 1u);
    EXPECT_EQ(entry.entries[0].values, (std::map<std::string, json>{{"cost_centre", "CC1"}}));

    // With `values` in the action only those are stored, so `other` is lost, and the key comes
    // from the template and not from `input.key`.
    ASSERT_TRUE(run("put_values", J(R"({"code": "B", "other": 1})"), Role::Editor));
    entry = stores.lookups->query_entries("codes", std::nullopt, 10, 0).value();
    EXPECT_EQ(entry.entries[1].values, (std::map<std::string, json>{{"by", "ana"}}));

    // An object cannot serve as key text, so it gets the same answer as a missing key.
    auto object_key = run("put", J(R"({"key": {"a": 1}})"), Role::Editor);
    ASSERT_FALSE(object_key);
    EXPECT_EQ(object_key.error().message, "the lookup key is missing (send `input.key`)");
    auto missing = run("put_missing", J(R"({"key": "k"})"), Role::Editor);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().http_status(), 422);
    EXPECT_EQ(missing.error().message, "lookup table 'nope' does not exist");
    // The number 42 finds the entry stored under the text `42`, which leaves only `B`.
    ASSERT_TRUE(run("remove", J(R"({"key": 42})"), Role::Editor));
    EXPECT_EQ(stores.lookups->query_entries("codes", std::nullopt, 10, 0)->total, 1u);
}

// The `id` is there for `drop`: had that step run with `x`, it would have failed with 404 and the
// outcome would be an error. The sequence's own message replaces `still running` even though it
// stopped at 202.
TEST_F(Actions, SequenceStopsAtAReplyThatIsNot200) {
    auto out = sequence("steps", J(R"({"title": "Seq", "id": "x"})"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, 202);
    EXPECT_EQ(out->body["result"], "pending");
    EXPECT_EQ(out->body["message"], "All done for ana.");
    EXPECT_EQ(held, 1);
    EXPECT_EQ(count("notes"), 1u);  // `drop` never ran
    // The audit lists the named steps as planned, so `drop` is there although it did not run, and
    // the 7 is not.
    EXPECT_EQ(audit["steps"], J(R"(["add", "hold", "drop"])"));
}

TEST_F(Actions, SequenceFailuresKeepEarlierSteps) {
    auto missing = sequence("broken_steps", json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no action 'missing'");
    // The first `add_free` is kept and the one after the unknown step does not run, so the count
    // is 1 and not 2.
    EXPECT_EQ(count("free"), 1u);
    auto refused = sequence("guarded", json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_json()["error"], "action 'admin_only' needs the admin role");
    // The step before the refused one adds a second record: each role is checked when its step
    // comes up, not for the whole sequence beforehand.
    EXPECT_EQ(count("free"), 2u);
    // No steps and no `success`: the reply is the plain 200 body with its values null.
    auto empty = sequence("seq", json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body, J(R"({"ok": true, "result": "done", "record": null, "id": null, "message": null})"));
}

}  // namespace
}  // namespace kelm::apps::runtime
