/*
 * Checks the approvals inbox from the store up to a signed-in browser session. Most tests call the
 * ApprovalsApi bodies directly with identities built by hand, over a store opened in a temporary
 * directory: they park a request, decide or list it, and compare the reply's status and JSON. The
 * bodies and the tests meet in the process-wide store, so it has to be opened before the first
 * call. The last two tests go through HTTP instead, one with the API token and one with a session
 * cookie from a sign-in.
 */
#include "api/routes/approvals.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_test_support.hpp"
#include "api/routes/routes_test_support.hpp"
#include "flow/approvals/approvals_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;
using pipeline::approvals::ApprovalDecision;
using pipeline::approvals::ApprovalStore;
using pipeline::approvals::testing::park_request;

// Builds a caller without any sign-in. The defaults give a user without an e-mail, so such a
// caller can match an approval's users by name only.
iam::Identity person(std::string name, iam::Role role, std::optional<std::string> email = std::nullopt,
                     iam::Identity::Kind kind = iam::Identity::Kind::User) {
    iam::Identity id;
    id.kind = kind;
    id.name = std::move(name);
    id.role = role;
    id.email = std::move(email);
    return id;
}

// Each test on a fresh `approvals.db` installed for the process, as
// start-up installs it; no engine runs, so decisions wait queued.
class ApprovalsApiTest : public ::testing::Test {
protected:
    // open() installs the store that shared() then returns, so the order matters. Holding the same
    // store as the bodies lets a test set up states the API itself offers no call for, such as a
    // finished resume.
    void SetUp() override {
        ApprovalStore::open(dir_.path(), nullptr);
        store_ = ApprovalStore::shared();
    }
    // Parks one request and gives its id. A failed park throws from value() and ends the test
    // there, so later checks never run on a made-up id.
    std::int64_t park(std::string role = "editor", std::vector<std::string> users = {}, json value = {{"x", 1}}) {
        auto r = park_request(std::move(value));
        r.users = std::move(users);
        const auto id = store_->park(r).value().id;
        if (role != "editor") {
            // The role is written straight into the row because the request's own field is an
            // iam::Role, which cannot hold the empty role that WhoMayDecide needs.
            EXPECT_TRUE(store_->connection()->lock().value().exec(
                fmt::format("UPDATE approvals SET role = '{}' WHERE id = {}", role, id)));
        }
        return id;
    }
    ApiReply decide(const iam::Identity& who, std::int64_t id, ApprovalDecision d,
                    std::optional<std::string> comment = std::nullopt) {
        return ApprovalsApi::decide(who, state_, id, d, std::move(comment));
    }

    // Declared before store_, so it is destroyed after it: members go in reverse order, and the
    // fixture gives up its share of the store first.
    secrets::testing::TempDir dir_;
    std::shared_ptr<ApprovalStore> store_;
    ApiState state_ = std::make_shared<ApiStateData>();
    const iam::Identity alice_ = person("alice", iam::Role::Editor);
};

TEST_F(ApprovalsApiTest, ListStatusesAndCounts) {
    auto empty = ApprovalsApi::list(alice_, {});
    EXPECT_EQ(empty.status, 200);
    // The counts name every group even at zero, so a client need not handle missing keys.
    // needs_attention is counted here although the status filter does not accept it as a name.
    EXPECT_EQ(
        empty.body,
        (json{{"counts", {{"approved", 0}, {"needs_attention", 0}, {"pending", 0}, {"rejected", 0}, {"timed_out", 0}}},
              {"items", json::array()},
              {"total", 0}}));
    // One approval stays pending and the other is approved, so the default list, `all` and
    // `approved` each give a different answer below.
    const auto a = park();
    const auto b = park();
    ASSERT_EQ(decide(alice_, b, ApprovalDecision::Approved).status, 200);

    struct Case {
        std::optional<std::string> status;
        int code;
        std::string listed_or_error;
    };
    const std::string pending = std::to_string(a);
    const std::string every = std::to_string(a) + "," + std::to_string(b);
    // No status and an empty one both mean pending, while a lone comma names nothing and lists
    // everything. Blanks around a name are dropped, but case matters. `all` counts only on its
    // own, so in "all,pending" it is refused as an unknown name.
    const Case cases[] = {
        {std::nullopt, 200, pending},
        {"", 200, pending},
        {" all ", 200, every},
        {",", 200, every},
        {"approved", 200, std::to_string(b)},
        {"pending,foo", 400, "status 'foo' is not one of pending, approved, rejected, timed_out, or all"},
        {"Pending", 400, "status 'Pending' is not one of pending, approved, rejected, timed_out, or all"},
        {"all,pending", 400, "status 'all' is not one of pending, approved, rejected, timed_out, or all"},
    };
    for (const auto& c : cases) {
        const auto reply = ApprovalsApi::list(alice_, {.status = c.status});
        ASSERT_EQ(reply.status, c.code) << c.status.value_or("<none>");
        if (c.code != 200) {
            EXPECT_EQ(reply.body, (json{{"ok", false}, {"error", c.listed_or_error}}));
            continue;
        }
        std::string listed;
        for (const auto& item : reply.body["items"]) {
            // Joins the ids in reply order, so the `all` case also checks that the approval parked
            // first is listed first.
            listed += (listed.empty() ? "" : ",") + std::to_string(item["id"].get<std::int64_t>());
            // List rows leave out the parked record; SingleViewCarriesTheRecord checks that get()
            // has it.
            EXPECT_FALSE(item.contains("value"));
        }
        EXPECT_EQ(listed, c.listed_or_error) << c.status.value_or("<none>");
    }
    // The counts ignore the filter: this list shows pending rows only, yet it counts the approved
    // one.
    EXPECT_EQ(ApprovalsApi::list(alice_, {}).body["counts"]["approved"], 1);
}

TEST_F(ApprovalsApiTest, MineCountsOnlyWhatTheCallerMayDecide) {
    // The caller below is an operator, under the admin role asked for, so only the users list can
    // make this approval theirs. " LINE-LEAD " has to match "line-lead", with blanks and case
    // ignored.
    const auto mine = park("admin", {" LINE-LEAD "});
    park("admin");
    const auto op = person("line-lead", iam::Role::Operator);
    auto reply = ApprovalsApi::list(op, {.mine = true});
    EXPECT_EQ(reply.body["total"], 1);
    ASSERT_EQ(reply.body["items"].size(), 1u);
    EXPECT_EQ(reply.body["items"][0]["id"], mine);
    EXPECT_EQ(reply.body["items"][0]["can_decide"], true);
    // A limit of 0 is one row without `mine` and none with it.
    EXPECT_EQ(ApprovalsApi::list(op, {.limit = 0}).body["items"].size(), 1u);
    EXPECT_EQ(ApprovalsApi::list(op, {.mine = true, .limit = 0}).body["items"].size(), 0u);
    // The total is that of the whole filtered set, not of the page: it stays 1 although the page
    // is empty.
    EXPECT_EQ(ApprovalsApi::list(op, {.mine = true, .limit = 0}).body["total"], 1);
    // Decided approvals are never the caller's to decide.
    ASSERT_EQ(decide(op, mine, ApprovalDecision::Approved).status, 200);
    EXPECT_EQ(ApprovalsApi::list(op, {.status = "all", .mine = true}).body["total"], 0);
}

TEST_F(ApprovalsApiTest, WhoMayDecide) {
    // Both ways in are covered by this approval: the admin role, or being one of two users, one
    // given by name and one by e-mail.
    const auto admin_only = park("admin", {"  Line-Lead ", "fin@example.com"});
    const auto unnamed = park("");
    struct Case {
        const char* what;
        iam::Identity who;
        std::int64_t id;
        int status;
    };
    // Each caller fails for a different reason. Being listed does not lift a viewer, and a Legacy
    // identity is not matched against the users even when its name equals an entry.
    const Case refused[] = {
        // A viewer calling the body directly, as the MCP tools do.
        {"a designated viewer", person("line-lead", iam::Role::Viewer), admin_only, 403},
        {"an editor below admin", person("ed", iam::Role::Editor), admin_only, 403},
        {"the configured token by name",
         person("fin@example.com", iam::Role::Operator, std::nullopt, iam::Identity::Kind::Legacy), admin_only, 403},
        {"an editor on an approval without a role", person("ed", iam::Role::Editor), unnamed, 403},
    };
    for (const auto& c : refused) {
        const auto reply = decide(c.who, c.id, ApprovalDecision::Approved);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.body["code"], "not_an_approver") << c.what;
    }
    // The users are matched trimmed but reported as stored. The three blanks after "or" in the
    // message are one from the sentence and two from "  Line-Lead ".
    const auto reply = decide(person("ed", iam::Role::Editor), admin_only, ApprovalDecision::Approved);
    EXPECT_EQ(reply.body,
              (json{{"code", "not_an_approver"},
                    {"error", fmt::format("approval #{} is decided by role admin or above, or   Line-Lead , "
                                          "fin@example.com",
                                          admin_only)},
                    {"ok", false},
                    {"required_role", "admin"},
                    {"role", "editor"},
                    {"users", {"  Line-Lead ", "fin@example.com"}}}));
    // An empty role is read as admin, and with no users the "or ..." part of the message is
    // dropped.
    EXPECT_EQ(decide(person("ed", iam::Role::Editor), unnamed, ApprovalDecision::Approved).body["error"],
              fmt::format("approval #{} is decided by role admin or above", unnamed));

    // The e-mail of a signed-in operator designates them.
    const auto by_mail =
        decide(person("someone", iam::Role::Operator, "FIN@example.com"), admin_only, ApprovalDecision::Approved);
    // "someone" is not in the users list, so only the e-mail can have matched, again without
    // regard to case.
    ASSERT_EQ(by_mail.status, 200);
    EXPECT_EQ(by_mail.body["ok"], true);
    EXPECT_EQ(by_mail.body["approval"]["decided_by"], "someone");
    // This is the role the caller held when deciding, not the admin role the approval asked for.
    EXPECT_EQ(by_mail.body["approval"]["decided_role"], "operator");
    EXPECT_EQ(by_mail.body["approval"]["resume"], "queued");  // no engine: it waits for the worker
    EXPECT_FALSE(by_mail.body["approval"].contains("can_decide"));
    // Refused even when already decided.
    EXPECT_EQ(decide(person("ed", iam::Role::Editor), admin_only, ApprovalDecision::Approved).status, 403);
}

TEST_F(ApprovalsApiTest, DecisionRulesAndConflicts) {
    const auto id = park();
    // Neither refused rejection changes the approval, with the comment missing here or blank on
    // the next call; that is why the approve that follows still succeeds.
    EXPECT_EQ(decide(alice_, id, ApprovalDecision::Rejected).body,
              (json{{"ok", false}, {"error", "a rejection needs a comment (the reason)"}}));
    EXPECT_EQ(decide(alice_, id, ApprovalDecision::Rejected, "   ").status, 422);
    ASSERT_EQ(decide(alice_, id, ApprovalDecision::Approved).status, 200);
    // Approving needs no comment, and none is stored, rather than an empty one.
    EXPECT_FALSE(store_->get(id, false)->comment);
    // A second decision is refused even when it is the same one by the same person, and the error
    // names who decided first.
    EXPECT_EQ(decide(alice_, id, ApprovalDecision::Approved).body,
              (json{{"ok", false}, {"error", fmt::format("approval #{} is already approved (by alice)", id)}}));
    EXPECT_EQ(decide(alice_, 999, ApprovalDecision::Approved).body,
              (json{{"ok", false}, {"error", "no such approval"}}));
    EXPECT_EQ(ApprovalsApi::get(alice_, 999).status, 404);
    EXPECT_EQ(ApprovalsApi::resume(state_, 999).status, 404);
}

TEST_F(ApprovalsApiTest, TwoDecisionsAtOnceOneWins) {
    const auto id = park();
    // Sized up front so that each thread writes an element of its own and the vector never grows
    // while they run.
    std::vector<int> statuses(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            // Both calls carry a comment, so the rejection cannot fail with 422 for lack of a
            // reason and the loser can only lose the race.
            statuses[i] = decide(person(i == 0 ? "alice" : "bob", iam::Role::Editor), id,
                                 i == 0 ? ApprovalDecision::Approved : ApprovalDecision::Rejected, "why")
                              .status;
        });
    for (auto& t : threads) t.join();
    // Either thread may win, so the statuses are sorted before comparing: 409,200 and 200,409 both
    // become 200,409.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
}

TEST_F(ApprovalsApiTest, ResumeOnlyFailedOrInterrupted) {
    const auto id = park();
    ASSERT_EQ(decide(alice_, id, ApprovalDecision::Approved).status, 200);
    // With no engine running, the test plays its part: it claims the queued resume and records it
    // as done, which leaves nothing to put back.
    ASSERT_EQ(store_->claim_resume(id, "a", 1).kind, pipeline::approvals::ResumeClaim::Kind::Claimed);
    store_->record_resume_outcome(id, pipeline::approvals::ResumeOutcome::Done, "", 5);
    EXPECT_EQ(
        ApprovalsApi::resume(state_, id).body,
        (json{{"ok", false}, {"error", fmt::format("approval #{} is not failed or interrupted (resume: done)", id)}}));

    const auto failed = park();
    ASSERT_EQ(decide(alice_, failed, ApprovalDecision::Approved).status, 200);
    // Zero allowed attempts makes the store give up at once, a short way to a failed resume
    // without running a flow.
    ASSERT_FALSE(store_->take_resume_attempt(failed, 0));  // gives up: failed
    const auto back = ApprovalsApi::resume(state_, failed);
    ASSERT_EQ(back.status, 200);
    EXPECT_EQ(back.body["approval"]["resume"], "queued");
    EXPECT_EQ(back.body["approval"]["resume_attempts"], 0);
}

TEST_F(ApprovalsApiTest, SingleViewCarriesTheRecord) {
    const auto id = park("editor", {}, json{{"order", "A-1"}});
    // A viewer may open the record but not decide on it; the editor below gets the same approval
    // with can_decide true.
    const auto view = ApprovalsApi::get(person("v", iam::Role::Viewer), id);
    ASSERT_EQ(view.status, 200);
    EXPECT_EQ(view.body["value"], (json{{"order", "A-1"}}));
    EXPECT_EQ(view.body["can_decide"], false);
    EXPECT_EQ(ApprovalsApi::get(alice_, id).body["can_decide"], true);
}

// Through the router: the query and body readers, and the audit detail.
TEST_F(ApprovalsApiTest, RoutesReadTheirInput) {
    // The router is not given the fixture's state_, yet it finds this approval because the store
    // is shared by the process.
    const auto id = park();
    auto router = testing::make_router();
    auto run = [&](std::string method, std::string target, std::vector<http::Header> headers = {},
                   std::string body = {}) {
        // Every request carries the API token, so the failures below come from reading the input
        // and not from a missing login.
        headers.push_back(testing::bearer());
        auto request = testing::make_request(std::move(method), std::move(target), std::move(headers), std::move(body));
        return testing::exchange(*router, request).response;
    };
    // A negative limit, a boolean that is not true or false, a repeated parameter and an id that
    // is not a number are each answered 400.
    EXPECT_EQ(run("GET", "/api/approvals?limit=-1").status, 400);
    EXPECT_EQ(run("GET", "/api/approvals?mine=yes").status, 400);
    EXPECT_EQ(run("GET", "/api/approvals?status=all&status=all").status, 400);
    EXPECT_EQ(run("GET", "/api/approvals/abc").status, 400);
    const auto page = run("GET", "/api/approvals?mine=true");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(json::parse(page.body)["total"], 1);

    const auto path = fmt::format("/api/approvals/{}/reject", id);
    // Two different causes give 422 here: this request has no reason for the rejection, and the
    // one with {"comment":5} has a comment of the wrong type. None of the four refused requests
    // decides the approval, so the last one can still reject it.
    EXPECT_EQ(run("POST", path).status, 422);  // no body, no comment
    EXPECT_EQ(run("POST", path, {{"Content-Type", "text/plain"}}, "x").status, 415);
    EXPECT_EQ(run("POST", path, {{"Content-Type", "application/json"}}, "{").status, 400);
    EXPECT_EQ(run("POST", path, {{"Content-Type", "application/json"}}, R"({"comment":5})").status, 422);
    const auto rejected = run("POST", path, {{"Content-Type", "application/json"}}, R"({"comment":"too much"})");
    ASSERT_EQ(rejected.status, 200);
    EXPECT_EQ(json::parse(rejected.body)["approval"]["comment"], "too much");
    EXPECT_EQ(json::parse(rejected.body)["approval"]["decided_by"], "api-token");
}

}  // namespace
}  // namespace kelm::api::routes

namespace kelm::api::routes {
namespace {

using testing::SigninTest;
using testing::Started;

// A signed-in operator named by e-mail in an approval's designated users
// sees it as theirs to decide.
TEST_F(SigninTest, ASignedInUserIsDesignatedByEMail) {
    // This test runs on the sign-in fixture, which does not open an approval store, so it does so
    // itself before parking.
    secrets::testing::TempDir dir;
    ApprovalStore::open(dir.path(), nullptr);
    auto r = park_request();
    r.role = iam::Role::Admin;
    r.users = {" ANA@example.com "};
    const auto id = ApprovalStore::shared()->park(r).value().id;
    ApprovalStore::shared()->park(park_request()).value();  // editor only

    oidc_.role_map["kelm-operator"] = "operator";
    build();
    const Started s = login();
    // The claims are built from what login() started, so this has to come after login() and before
    // finish().
    token_reply(claims(s, {{"roles", {"kelm-operator"}}}));
    const auto done = finish(s);
    ASSERT_EQ(done.status, 302);
    const std::string cookie = testing::set_cookies(done).at(0);
    // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b", the form a
    // Cookie request header takes.
    const auto session = cookie.substr(0, cookie.find(';'));
    const auto page = get("/api/approvals?mine=true", {{"Cookie", session}});
    ASSERT_EQ(page.status, 200) << page.body;
    const auto body = json::parse(page.body);
    // Two approvals are pending, so a total of 1 shows that the editor one, out of an operator's
    // reach, was filtered out.
    EXPECT_EQ(body["total"], 1);
    EXPECT_EQ(body["items"][0]["id"], id);
    EXPECT_EQ(body["items"][0]["can_decide"], true);
}

}  // namespace
}  // namespace kelm::api::routes
