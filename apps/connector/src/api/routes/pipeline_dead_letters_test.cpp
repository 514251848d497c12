// The pipeline dead-letter routes over the real server and a real
// pipeline_traces.db: the bulk guard and the 500-letter cap, one replay at a
// time per letter, the refusals in their order, and the list and letter
// views.
#include "api/routes/pipeline_dead_letters.hpp"

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/routes/routes_test_support.hpp"
#include "engine/dead_letters/dead_letters_test_support.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::api::testing {
namespace {

using nlohmann::json;
using pipeline::executor::testing::collect;
using pipeline::executor::testing::PipelineBuilder;
using pipeline::store::testing::letter_of;

// Compared as a whole with the reply's `error`, so rewording the guard in the route has to be
// matched here.
constexpr const char* kGuardText =
    "no `ids` and no filter: this would touch every open dead letter. Send `confirm_all: true` to do that";

// Letters are parked and read back straight through the store, while the actions go over HTTP. An
// answer is therefore checked against what was really stored, not against another route's answer.
class DeadLettersOverHttp : public FlowOverHttp {
protected:
    // The letters' route: its failing node keeps what reaches it.
    void install_keeping_route() {
        PipelineBuilder b;
        // The node writes into `seen_`, so the size of `seen_` tells how many records a replay
        // really sent through the flow.
        b.node("map1", collect(seen_));
        install({{"webhook:orders", b}});
    }
    // The ids come back in parking order, oldest first. The tests lean on this: `ids[0]` is the
    // letter a bulk action must take first, and the last ids are the ones a cap must leave.
    std::vector<std::int64_t> park_many(int n) {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < n; ++i) ids.push_back(park(letter_of("m-" + std::to_string(i))));
        return ids;
    }
    std::string status_of(std::int64_t id) const { return letters().get_locked(id).value().status; }
    // Sets no status and relies on the query then meaning open letters only. Oldest first makes
    // the result comparable with what `park_many` returned.
    std::vector<std::int64_t> open_ids() const {
        pipeline::store::DeadLetterQuery query;
        query.limit = 500;
        query.oldest_first = true;
        std::vector<std::int64_t> ids;
        const auto listed = letters().list(query, false);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function
        // without a value and so don't compile in one that returns a vector.
        EXPECT_TRUE(listed);
        for (const auto& letter : listed.value()) ids.push_back(letter.id);
        return ids;
    }
    // The target decides between one letter and many: "/7/replay" acts on letter 7, "/replay" on a
    // selection. The default empty body suits the single actions, which read it as nothing set.
    bhttp::response<bhttp::string_body> post(const std::string& target, std::string body = {}) {
        return call(bhttp::verb::post, "/api/pipeline/dead-letters" + target, std::move(body));
    }

    // Held by shared pointer so that the node's behaviour and the test look at the same vector.
    std::shared_ptr<std::vector<json>> seen_ = std::make_shared<std::vector<json>>();
};

TEST_F(DeadLettersOverHttp, BulkActionsNeedIdsAFilterOrConfirmation) {
    install_keeping_route();
    const auto ids = park_many(2);
    // Each body looks like a choice but names no letters: a status or limit alone doesn't narrow
    // enough, a blank filter counts as absent, `to`, `wait_ms` and `reason` only say how to act,
    // and `confirm_all: false` is the same as leaving it out.
    const std::vector<std::string> refused = {
        "{}",
        R"({"status":"all","limit":3})",
        R"({"source":"   "})",
        R"({"to":"source","wait_ms":10,"reason":"x"})",
        R"({"confirm_all":false})",
    };
    // The braced list holds plain character pointers; declaring the loop variable as std::string
    // is what lets `route + " "` below concatenate.
    for (const std::string route : {"/replay", "/discard"}) {
        for (const auto& body : refused) {
            SCOPED_TRACE(route + " " + body);
            const auto r = post(route, body);
            EXPECT_EQ(r.result_int(), 422);
            // The parentheses around the json value are needed: the preprocessor would otherwise
            // split the macro's arguments at the commas inside the braces.
            EXPECT_EQ(parse(r.body()), (json{{"ok", false}, {"error", kGuardText}}));
        }
    }
    // Nothing was touched, and no summary was written.
    EXPECT_EQ(open_ids(), ids);
    // Parking leaves no audit entry of its own, so one found here could only come from a refused
    // bulk call.
    EXPECT_TRUE(letters().audit_trail(std::nullopt, 100).empty());
    EXPECT_TRUE(seen_->empty());

    // An empty id list passes the guard and selects nothing.
    const auto replayed = post("/replay", R"({"ids":[]})");
    EXPECT_EQ(replayed.result_int(), 200);
    // Compared as raw text, which also pins the order of the members. Nothing selected still
    // answers `ok: true`, since no letter failed.
    EXPECT_EQ(replayed.body(), R"({"ok":true,"selected":0,"done":0,"results":[]})");
    // `to_node` belongs to replay; the discard accepts the shared body and takes no notice of it.
    const auto discarded = post("/discard", R"({"ids":[],"to_node":"ignored"})");
    EXPECT_EQ(discarded.result_int(), 200);
    EXPECT_EQ(parse(discarded.body()), (json{{"ok", true}, {"discarded", 0}, {"errors", json::array()}}));
    // A filter, however narrow, counts.
    EXPECT_EQ(post("/discard", R"({"q":"no such text"})").result_int(), 200);
    // The filter above matched no letter. Had it been dropped after passing the guard, both
    // letters would be gone by now.
    EXPECT_EQ(open_ids(), ids);
}

// More ids than SQLite takes placeholders in one statement, in a body well
// under the route's limit: the listed open letters are still the selection.
TEST_F(DeadLettersOverHttp, BulkActionsTakeAVeryLongIdList) {
    install_keeping_route();
    struct Case {
        std::string route;
        std::string member;  // what the answer counts the letters under
    };
    for (const Case& c : {Case{"/replay", "selected"}, Case{"/discard", "discarded"}}) {
        // Parked anew in each pass, because the pass before has left no letter open.
        const auto ids = park_many(2);
        std::string body = R"({"ids":[)";
        // Id 0 stands for no parked letter, so the 300,000 repeats only add length: of 300,002
        // listed ids the answer must count 2.
        for (int i = 0; i < 300000; ++i) body += "0,";
        // In a fmt format string `}}` prints one brace, so ids 1 and 2 would end the body with
        // `1,2]}`.
        body += fmt::format("{},{}]}}", ids[0], ids[1]);
        const auto r = post(c.route, body);
        ASSERT_EQ(r.result_int(), 200) << c.route << ": " << r.body().substr(0, 300);
        EXPECT_EQ(parse(r.body())[c.member], 2) << c.route;
        EXPECT_TRUE(open_ids().empty()) << c.route;
    }
}

// No flow is installed here: a discard settles the letter in the store and sends nothing through a
// node.
TEST_F(DeadLettersOverHttp, BulkDiscardTakesTheOldest500) {
    const auto ids = park_many(502);
    // The limit of 1000 is above the cap and is lowered to 500 rather than refused, so 2 of the
    // 502 letters stay open.
    const auto r = post("/discard", R"({"confirm_all":true,"limit":1000,"reason":"cleanup"})");
    ASSERT_EQ(r.result_int(), 200) << r.body();
    EXPECT_EQ(parse(r.body()), (json{{"ok", true}, {"discarded", 500}, {"errors", json::array()}}));
    EXPECT_EQ(open_ids(), (std::vector<std::int64_t>{ids[500], ids[501]}));
    // Asking for one entry gets the newest, so the summary has to be written after anything else
    // the bulk action records.
    const auto trail = letters().audit_trail(std::nullopt, 1);
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].action, "bulk_discard");
    EXPECT_EQ(trail[0].dead_letter_id, std::nullopt);
    // The summary holds the number really discarded, 500, not the 1000 that were asked for.
    EXPECT_EQ(trail[0].detail, (json{{"discarded", 500}, {"reason", "cleanup"}}));
    EXPECT_EQ(trail[0].actor, "api-token");
    EXPECT_EQ(trail[0].via, "api");
}

// The results must list the letters in the order of the selection, oldest first, and the flow must
// receive one record for each.
TEST_F(DeadLettersOverHttp, BulkReplayTakesTheOldest500OneAfterAnother) {
    install_keeping_route();
    const auto ids = park_many(502);
    const auto r = post("/replay", R"({"confirm_all":true,"limit":1000,"wait_ms":5000})");
    ASSERT_EQ(r.result_int(), 200) << r.body().substr(0, 300);
    const auto body = parse(r.body());
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["selected"], 500);
    EXPECT_EQ(body["done"], 500);
    // ASSERT, because `body` is const and nlohmann's const `operator[]` doesn't check the range:
    // reading entry 499 of a shorter array would be undefined behaviour.
    ASSERT_EQ(body["results"].size(), 500u);
    EXPECT_EQ(body["results"][0]["id"], ids[0]);
    EXPECT_EQ(body["results"][499]["id"], ids[499]);
    EXPECT_EQ(body["results"][0]["target"], "source");
    EXPECT_EQ(seen_->size(), 500u);
    EXPECT_EQ(open_ids(), (std::vector<std::int64_t>{ids[500], ids[501]}));
    const auto trail = letters().audit_trail(std::nullopt, 1);
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].action, "bulk_replay");
    // The summary calls `count` what the reply calls `selected`.
    EXPECT_EQ(trail[0].detail, (json{{"count", 500}, {"done", 500}, {"target", "source"}}));
}

// A gate inside the flow holds the first replay halfway, so each other way of changing the letter
// can be tried while the replay is known to be running.
TEST_F(DeadLettersOverHttp, ALetterIsReplayedOnceAtATime) {
    auto gate = std::make_shared<pipeline::dead_letters::testing::Gate>();
    PipelineBuilder b;
    b.node("hold", gate->behaviour());
    b.node("map1", collect(seen_));
    // `map1` sits behind the gate, so `seen_` gets the record only once the gate is opened.
    b.wire("hold", "out", {"map1"});
    install({{"webhook:orders", b}});
    const auto id = park(letter_of("m-1"));
    const std::string path = "/" + std::to_string(id) + "/replay";

    // launch::async is essential: a deferred call would not start before `first.get()`, and the
    // gate would never be entered. The wait of 20 seconds keeps this replay pending while the
    // refusals below are checked.
    auto first = std::async(std::launch::async, [&] { return post(path, R"({"wait_ms":20000})"); });
    // Waits until the first record is in the flow. Without this the second request could arrive
    // first and be the one that holds the letter.
    ASSERT_TRUE(gate->wait_entered(1));
    const std::string held = "dead letter " + std::to_string(id) + " is being replayed";

    const auto second = post(path);
    EXPECT_EQ(second.result_int(), 409);
    EXPECT_EQ(parse(second.body()), (json{{"ok", false}, {"error", held}}));
    const auto bulk = post("/replay", "{\"ids\":[" + std::to_string(id) + "]}");
    EXPECT_EQ(bulk.result_int(), 200);
    // A held letter fails only its own entry: the bulk call still answers 200, with `ok: false`
    // and the same text the single replay gives with 409. The extra pair of braces makes `results`
    // an array holding one object.
    EXPECT_EQ(parse(bulk.body()), (json{{"ok", false},
                                        {"selected", 1},
                                        {"done", 0},
                                        {"results", {{{"id", id}, {"result", "error"}, {"error", held}}}}}));
    // Nor is it changed behind the replay's back: the value it is replayed
    // with stays, and so does its status until the outcome is written.
    const auto edit = call(bhttp::verb::put, "/api/pipeline/dead-letters/" + std::to_string(id), R"({"value":{}})");
    EXPECT_EQ(edit.result_int(), 409);
    EXPECT_EQ(parse(edit.body())["error"], held);
    const auto discard = post("/" + std::to_string(id) + "/discard");
    EXPECT_EQ(discard.result_int(), 409);
    EXPECT_EQ(parse(discard.body())["error"], held);
    const auto bulk_discard = post("/discard", "{\"ids\":[" + std::to_string(id) + "]}");
    EXPECT_EQ(bulk_discard.result_int(), 200);
    // Discard has no `results`; it counts the successes and lists only the failures, each with its
    // id and error.
    EXPECT_EQ(parse(bulk_discard.body()),
              (json{{"ok", false}, {"discarded", 0}, {"errors", {{{"id", id}, {"error", held}}}}}));

    // Must come after all the refusals above, since from here on the first replay can finish and
    // give up the letter.
    gate->open = true;
    const auto sent = first.get();
    EXPECT_EQ(sent.result_int(), 200);
    const auto body = parse(sent.body());
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["replay"]["result"], "done");
    EXPECT_EQ(body["replay"]["id"], id);
    // The record entered the flow once.
    EXPECT_EQ(gate->entered.load(), 1);
    EXPECT_EQ(seen_->size(), 1u);
    EXPECT_EQ(status_of(id), "replayed");
    // The refused edit must have left nothing in the store, even though it arrived while the
    // letter was still open.
    EXPECT_FALSE(letters().get_locked(id).value().edited_value);
    // Settled: a further replay meets the letter's new status.
    const auto again = post(path);
    EXPECT_EQ(again.result_int(), 409);
    // Also a 409, but with another text than while the replay ran: the letter is no longer held,
    // and now its status is what refuses.
    EXPECT_EQ(parse(again.body())["error"], "dead letter is already replayed; only open dead letters can be changed");
}

// No letter is ever parked, so any request that gets past the checks of its form ends in 404. A
// 400 or 422 for letter 999 thus proves that the check ran before the lookup.
TEST_F(DeadLettersOverHttp, RefusalsInTheirOrder) {
    struct Case {
        bhttp::verb verb;
        std::string target;
        std::string body;
        unsigned status;
        std::string error;  // the JSON error text; empty: a plain-text refusal
    };
    // Some pairs mark a border. "+999" is read as a number while "abc" is not. An empty `status`
    // is refused, though a blank `source` is ignored in the list test. A body of blanks passes as
    // nothing set, but `null` and `[]` are not objects. Unknown members, as in the last case, are
    // ignored.
    const std::vector<Case> cases = {
        {bhttp::verb::get, "/999", "", 404, "dead letter not found"},
        {bhttp::verb::get, "/+999", "", 404, "dead letter not found"},
        {bhttp::verb::get, "/abc", "", 400, ""},
        {bhttp::verb::get, "?status=Open", "", 422,
         "unknown status 'Open' (open, replayed, discarded, superseded or all)"},
        {bhttp::verb::get, "?status=", "", 422, "unknown status '' (open, replayed, discarded, superseded or all)"},
        {bhttp::verb::get, "?limit=-1", "", 400, ""},
        // The form checks come before the letter is looked up.
        {bhttp::verb::put, "/999", R"({"value":null,"origin":null})", 422,
         "nothing to edit: send `value` and/or `origin`"},
        {bhttp::verb::put, "/999", R"({"value":[1]})", 422, "`value` must be a JSON object"},
        {bhttp::verb::put, "/999", R"({"origin":7})", 422, "`origin` must be a JSON object"},
        {bhttp::verb::put, "/999", R"({"value":{"n":2}})", 404, "dead letter not found"},
        // So does the replay target.
        {bhttp::verb::post, "/999/replay", R"({"to":"Node"})", 422, "unknown replay target 'Node' (source or node)"},
        {bhttp::verb::post, "/999/replay", R"({"to":"source","node":"x"})", 422,
         "`node` only goes with `to: \"node\"`"},
        {bhttp::verb::post, "/999/replay", "null", 400, "invalid body: "},
        {bhttp::verb::post, "/999/discard", "[]", 400, "invalid body: "},
        {bhttp::verb::post, "/999/replay", " \n ", 404, "dead letter not found"},
        {bhttp::verb::post, "/999/discard", R"({"reason":"gone","actor":"mallory"})", 404, "dead letter not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        const auto r = call(c.verb, "/api/pipeline/dead-letters" + c.target, c.body);
        EXPECT_EQ(r.result_int(), c.status) << r.body();
        // These refusals are plain text, so parsing their body as JSON would fail.
        if (c.error.empty()) continue;
        const auto body = parse(r.body());
        EXPECT_EQ(body["ok"], false);
        // Only the start is compared, because the parser's own message follows it.
        if (c.error == "invalid body: ")
            EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.error)) << r.body();
        else
            EXPECT_EQ(body["error"], c.error);
    }
}

// One letter goes through edit, discard and a refused second edit; the final view then has to show
// just the two changes that took effect.
TEST_F(DeadLettersOverHttp, ChangesAnswerTheLetterAndOnlyOpenLettersChange) {
    const auto id = park(letter_of("m-1", {{"n", 1}}));
    const std::string path = "/api/pipeline/dead-letters/" + std::to_string(id);

    const auto edited = call(bhttp::verb::put, path, R"({"value":{"n":2}})");
    ASSERT_EQ(edited.result_int(), 200) << edited.body();
    // The envelope's members in name order, the letter's in its own order.
    EXPECT_TRUE(edited.body().starts_with(R"({"dead_letter":{"id":)" + std::to_string(id) + R"(,"ts":")"))
        << edited.body();
    auto body = parse(edited.body());
    EXPECT_EQ(body["ok"], true);
    // An edit doesn't overwrite the parked value: `{"n":1}` stays as it arrived, and the
    // correction is kept beside it in `edited_value`.
    EXPECT_EQ(body["dead_letter"]["value"], (json{{"n", 1}}));
    EXPECT_EQ(body["dead_letter"]["edited_value"], (json{{"n", 2}}));
    EXPECT_EQ(body["dead_letter"]["edited"], true);

    const auto discarded = post("/" + std::to_string(id) + "/discard", R"({"reason":"  duplicate  "})");
    ASSERT_EQ(discarded.result_int(), 200) << discarded.body();
    body = parse(discarded.body());
    EXPECT_EQ(body["dead_letter"]["status"], "discarded");
    // The reason is trimmed before it is stored, so "  duplicate  " becomes "discarded:
    // duplicate".
    EXPECT_EQ(body["dead_letter"]["last_result"], "discarded: duplicate");
    // Unlike the answer to an edit, the answer to a discard leaves the letter's documents out.
    EXPECT_FALSE(body["dead_letter"].contains("value"));

    const auto again = call(bhttp::verb::put, path, R"({"value":{"n":3}})");
    EXPECT_EQ(again.result_int(), 409);
    EXPECT_EQ(parse(again.body())["error"], "dead letter is already discarded; only open dead letters can be changed");

    // The letter with its documents and audit trail, newest first.
    const auto shown = call(bhttp::verb::get, path);
    ASSERT_EQ(shown.result_int(), 200);
    body = parse(shown.body());
    EXPECT_EQ(body["value"], (json{{"n", 1}}));
    // Two entries after three calls: the edit refused with 409 leaves no trace in the trail.
    ASSERT_EQ(body["audit"].size(), 2u);
    EXPECT_EQ(body["audit"][0]["action"], "discard");
    EXPECT_EQ(body["audit"][0]["actor"], "api-token");
    EXPECT_EQ(body["audit"][1]["action"], "edit");
    EXPECT_EQ(body["audit"][1]["dead_letter_id"], id);
    // A check on the raw text, since parsing loses the order: `audit` is an array and has to be
    // the last member.
    EXPECT_TRUE(shown.body().ends_with(R"(]})")) << shown.body();
}

TEST_F(DeadLettersOverHttp, TheListFiltersPagesAndCounts) {
    const auto empty = call(bhttp::verb::get, "/api/pipeline/dead-letters");
    ASSERT_EQ(empty.result_int(), 200);
    // An empty store still names all four statuses with zero, so a client needn't handle a missing
    // count.
    EXPECT_EQ(empty.body(),
              R"({"count":0,"counts":{"open":0,"replayed":0,"discarded":0,"superseded":0},"items":[],"total":0})");

    const auto ids = park_many(3);
    // Discarded through the store, so that the table below has two open letters and one settled
    // one to tell apart.
    ASSERT_TRUE(letters().discard(pipeline::store::testing::operator_actor(), ids[0], std::nullopt));
    struct Case {
        std::string query;
        std::vector<std::int64_t> items;
        std::int64_t total;
        bool values;
    };
    // Items come newest first, and open letters only unless a status is given. `limit=0` is raised
    // to 1, `include` is case-sensitive, and blank filters and unknown parameters are ignored.
    // `total` counts the matches before paging: `?limit=1&offset=1` shows the second newest of 2
    // open letters, so one item but a total of 2.
    const std::vector<Case> cases = {
        {"", {ids[2], ids[1]}, 2, false},
        {"?status=all", {ids[2], ids[1], ids[0]}, 3, false},
        {"?status=all&include=Values", {ids[2], ids[1], ids[0]}, 3, false},
        {"?include=values", {ids[2], ids[1]}, 2, true},
        {"?limit=0", {ids[2]}, 2, false},
        {"?limit=1&offset=1", {ids[1]}, 2, false},
        {"?source=%20%20&unknown=1", {ids[2], ids[1]}, 2, false},
        {"?status=discarded", {ids[0]}, 1, false},
        {"?q=m-1", {ids[1]}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto r = call(bhttp::verb::get, "/api/pipeline/dead-letters" + c.query);
        ASSERT_EQ(r.result_int(), 200) << r.body();
        const auto body = parse(r.body());
        std::vector<std::int64_t> items;
        for (const auto& item : body["items"]) {
            items.push_back(item["id"].get<std::int64_t>());
            EXPECT_EQ(item.contains("value"), c.values);
        }
        EXPECT_EQ(items, c.items);
        // `count` is the size of this page, which makes it differ from `total` as soon as a limit
        // cuts the list.
        EXPECT_EQ(body["count"], c.items.size());
        EXPECT_EQ(body["total"], c.total);
        // The counts cover the whole store whatever the filters.
        EXPECT_EQ(body["counts"], (json{{"open", 2}, {"replayed", 0}, {"discarded", 1}, {"superseded", 0}}));
    }

    // Here too `limit=0` still yields one entry instead of none.
    const auto audit = call(bhttp::verb::get,
                            "/api/pipeline/dead-letters/audit?dead_letter_id=" + std::to_string(ids[0]) + "&limit=0");
    ASSERT_EQ(audit.result_int(), 200);
    const auto trail = parse(audit.body());
    ASSERT_EQ(trail["items"].size(), 1u);
    EXPECT_EQ(trail["items"][0]["action"], "discard");
}

// A limit below the cap is taken as given: of 12 letters the first 10 go and `ids[10]` and
// `ids[11]` remain.
TEST_F(DeadLettersOverHttp, ABulkLimitOfTenTakesTheOldestTen) {
    const auto ids = park_many(12);
    const auto r = post("/discard", R"({"confirm_all":true,"limit":10})");
    ASSERT_EQ(r.result_int(), 200) << r.body();
    EXPECT_EQ(parse(r.body()), (json{{"ok", true}, {"discarded", 10}, {"errors", json::array()}}));
    EXPECT_EQ(open_ids(), (std::vector<std::int64_t>{ids[10], ids[11]}));
}

// A secret registered since the letter was parked never leaves in the list
// or in the letter.
TEST_F(DeadLettersOverHttp, ARegisteredSecretIsMaskedInTheListAndTheLetter) {
    const std::string secret = "sk-live-7f3a9c2e51";
    const auto id = park(letter_of("m-1", json{{"order", 7}, {"token", secret}}));
    // Registered only after parking, so the masking can't have happened when the letter was
    // stored; it has to be done while answering.
    secrets::register_secret_value(secret);
    const auto list = call(bhttp::verb::get, "/api/pipeline/dead-letters?include=values");
    const auto one = call(bhttp::verb::get, "/api/pipeline/dead-letters/" + std::to_string(id));
    // Taken back before the checks, because a failing ASSERT leaves the test at once and the value
    // would stay registered for the tests that follow.
    secrets::unregister_secret_value(secret);
    for (const auto* r : {&list, &one}) {
        ASSERT_EQ(r->result_int(), 200) << r->body();
        EXPECT_EQ(r->body().find(secret), std::string::npos) << r->body();
    }
    EXPECT_EQ(parse(list.body())["items"][0]["value"]["token"], "***");
    EXPECT_EQ(parse(one.body())["value"]["token"], "***");
    // Only the matching value is masked; its neighbours in the document stay readable.
    EXPECT_EQ(parse(one.body())["value"]["order"], 7);
}

// The letter's view carries its newest 100 audit entries.
TEST_F(DeadLettersOverHttp, ALetterWithMoreThan100AuditEntriesShowsTheNewest100) {
    const auto id = park(letter_of("m-1"));
    {
        // The inner block ends the lock on the connection before the request below has the server
        // read the letter.
        auto db = traces_->connection().lock().value();
        for (int i = 0; i < 105; ++i)
            ASSERT_TRUE(pipeline::store::DeadLetterStore::append_audit(
                db, traces_->master_key(), pipeline::store::testing::operator_actor(), "note", id, json{{"n", i}}));
    }
    const auto r = call(bhttp::verb::get, "/api/pipeline/dead-letters/" + std::to_string(id));
    ASSERT_EQ(r.result_int(), 200) << r.body().substr(0, 300);
    const auto audit = parse(r.body())["audit"];
    ASSERT_EQ(audit.size(), 100u);
    // The entries are numbered 0 to 104 and shown newest first, so the 100 that fit run from 104
    // down to 5, and 0 to 4 are cut off.
    EXPECT_EQ(audit.front()["detail"]["n"], 104);
    EXPECT_EQ(audit.back()["detail"]["n"], 5);
}

TEST_F(DeadLettersOverHttp, WithoutTheEngineEveryRouteIs503) {
    {
        // The server is already running on this state, so the engine is exchanged under the
        // state's lock.
        std::unique_lock lock(state_->lock);
        state_->engine = std::make_shared<BenchSlots>();
    }
    // No letter 1 exists, so a 404 here would mean that a route looked for the letter before it
    // checked for the engine.
    for (const auto& [verb, target] :
         std::vector<std::pair<bhttp::verb, std::string>>{{bhttp::verb::get, ""},
                                                          {bhttp::verb::get, "/1"},
                                                          {bhttp::verb::get, "/audit"},
                                                          {bhttp::verb::post, "/1/replay"},
                                                          {bhttp::verb::post, "/1/discard"}}) {
        SCOPED_TRACE(target);
        const auto r = call(verb, "/api/pipeline/dead-letters" + target);
        EXPECT_EQ(r.result_int(), 503);
        EXPECT_EQ(parse(r.body()), (json{{"ok", false}, {"error", "pipeline executor not installed"}}));
    }
}

TEST(DeadLetterActor, TheCallersNameCleaned) {
    // Control characters go first: in "  ops\abot  " the bell vanishes and the trim leaves
    // "opsbot". In the last case two spaces and 70 letters are cut to 64 characters, and trimming
    // the two spaces leaves 62.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  ops\abot  ", "opsbot"},
        {"\a\x01  \t", "unknown"},
        {"", "unknown"},
        {std::string(70, 'a'), std::string(64, 'a')},
        // The cut comes before the trim: leading spaces count.
        {"  " + std::string(70, 'b'), std::string(62, 'b')},
    };
    for (const auto& [name, actor] : cases) {
        SCOPED_TRACE(name);
        const auto got = routes::dlq_actor(name, "mcp");
        EXPECT_EQ(got.name, actor);
        EXPECT_EQ(got.via, "mcp");
    }
}

// Tests the guard without a server: the selection is built directly from a parsed body.
TEST(BulkSelection, WhatCountsAsAFilter) {
    struct Case {
        std::string body;
        bool passes;
    };
    // `ids` counts by being present, even when empty, while a text filter has to hold more than
    // blanks. "2026" shows that the guard asks only whether a bound is given.
    const std::vector<Case> cases = {
        {"{}", false},
        {R"({"status":"all","limit":5,"to":"node","wait_ms":1,"reason":"r"})", false},
        {R"({"since":" "})", false},
        {R"({"ids":[]})", true},
        {R"({"node":"map1"})", true},
        {R"({"until":"2026"})", true},
        {R"({"confirm_all":true})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Uses the field list declared for `BulkBody`, so a member missing from that list would
        // stay unset here and turn a passing case into a refusal.
        auto body = core::read_json_text<routes::BulkBody>(c.body);
        ASSERT_TRUE(body);
        const auto selected = routes::select_bulk_dead_letters(*body);
        EXPECT_EQ(selected.has_value(), c.passes);
        if (selected) {
            // Whatever the body says, a selection starts at the oldest letter and skips none; the
            // cap therefore always leaves the newest ones for a later call.
            EXPECT_TRUE(selected->oldest_first);
            EXPECT_EQ(selected->offset, std::nullopt);
        }
    }
}

}  // namespace
}  // namespace kelm::api::testing
