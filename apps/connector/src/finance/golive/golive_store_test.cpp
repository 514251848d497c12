/*
 * Exercises the go-live store from filing to decision against an in-memory approvals store and a
 * variables store in a temporary directory. A shared fixture owns both stores, a hand-moved clock,
 * a small flow and the context that filing and deciding read, and tests change these between calls
 * to reach a given rule. Requests are filed through one helper and then decided, cancelled, listed
 * or left to expire. The outcome is read both from the returned request and from the value of
 * POST_MODE, because an approval must change the variable while a refusal must leave it alone. A
 * variable can have one pending request, so tests close one before filing the next.
 */
#include "finance/golive/golive_store.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "flow/vars/vars_store.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::finance {
namespace {

using iam::Identity;
using iam::Role;
using pipeline::approvals::ApprovalStore;
using pipeline::model::FlowDoc;
using release::vars::VarsStore;

constexpr std::int64_t kStart = 1'772'352'000'000;  // 2026-03-01T08:00:00Z
// Milliseconds, the unit of the test clock: kStart + kHour is 2026-03-01T09:00:00Z.
constexpr std::int64_t kHour = 3'600'000;

// One node reads POST_MODE, one posts to a sandbox by a literal mode.
constexpr std::string_view kFlow =
    R"({"flows":[{"id":"t","name":"Tab"}],"nodes":[)"
    R"({"id":"post","type":"http","label":"Post","flow":"t","mode":"${var:POST_MODE}"},)"
    R"({"id":"lit","type":"soap","flow":"t","mode":"sandbox_only"}]})";

// Leaves the account and the chain of token makers at their defaults, so callers built only with
// this are told apart by name, kind and creator. Tests about accounts or chains fill those fields
// in afterwards.
Identity who(Identity::Kind kind, std::string name, Role role, std::optional<std::string> creator = std::nullopt) {
    Identity id;
    id.kind = kind;
    id.name = std::move(name);
    id.role = role;
    id.created_by = std::move(creator);
    return id;
}

// An editor is enough to file but not to approve, which keeps the two rights apart in the tests
// below.
const Identity kAnn = who(Identity::Kind::User, "ann", Role::Editor);
const Identity kBob = who(Identity::Kind::User, "bob", Role::Admin);
const Identity kCarl = who(Identity::Kind::User, "carl", Role::Operator);
// The creator is spelled "Ann" while the requester is "ann". The refusal expected for this token
// in WhoMayApprove therefore also requires that the two names match whatever their letter case.
const Identity kAnnToken = who(Identity::Kind::Token, "ann-bot", Role::Admin, "Ann");
const Identity kLegacy = who(Identity::Kind::Legacy, "api", Role::Admin);

// Member order matters here: store_ is initialised from approvals_, so approvals_ has to be
// declared first, and dir_ precedes vars_ so that the directory outlives the store working in it.
// The clock callback holds a pointer to the fixture and reads now_ on each call, so assigning now_
// moves time for requests already filed.
class GoLiveStoreTest : public ::testing::Test {
protected:
    GoLiveStoreTest() {
        approvals_->set_clock([this] { return now_; });
        // CONFIG_ONLY enters through the configuration map and so counts as owned by the config
        // file. POST_MODE is set through the store instead, which leaves it open to a go-live
        // request.
        vars_ = std::make_shared<VarsStore>(dir_.path(), release::vars::VarMap{{"CONFIG_ONLY", "x"}});
        EXPECT_TRUE(vars_->set("POST_MODE", "sandbox_only"));
        auto doc = FlowDoc::from_json_text(kFlow);
        EXPECT_TRUE(doc);
        // EXPECT_TRUE records a failure but carries on, so the guard is needed: dereferencing an
        // expected that holds an error is undefined.
        if (doc) flow_ = std::move(*doc);
        context_.environment_protected = true;
        context_.environment_name = "prod";
        // A borrowed pointer: vars_ keeps ownership, so a test that replaced vars_ would have to
        // set this again.
        context_.vars = vars_.get();
    }

    // Reads flow_ and context_ at the moment of the call, so a test must change the settings or
    // the protection before filing. The defaults describe a request that is accepted: a protected
    // environment, a non-live current value and a reason.
    GoLiveResult<GoLiveRequest> file(const Identity& caller = kAnn, std::string var = "POST_MODE",
                                     std::string value = "live", std::optional<std::string> reason = "month end") {
        return store_.create_request(caller, var, value, reason, flow_, context_);
    }

    std::int64_t now_ = kStart;
    secrets::testing::TempDir dir_;
    std::shared_ptr<ApprovalStore> approvals_ = ApprovalStore::open_memory();
    GoLiveStore store_{approvals_};
    std::shared_ptr<VarsStore> vars_;
    FlowDoc flow_;
    GoLiveContext context_;
};

// The message is taken from the JSON body rather than the error's field, so the text a client
// receives is what gets checked. ASSERT_FALSE leaves only this helper, not the calling test, but
// it does keep error() from being called on a result that holds a value.
void expect_error(const auto& result, int status, std::string_view code, std::string_view message) {
    ASSERT_FALSE(result) << "expected " << code;
    EXPECT_EQ(result.error().status(), status);
    EXPECT_EQ(result.error().code(), code);
    EXPECT_EQ(result.error().body().value("error", ""), message);
}

// Rows that break two rules at once pin the order of the checks. An unprotected environment is
// reported before the bad name, and the malformed value before the absent reason. CONFIG_ONLY is
// also used by no node, yet the answer is config_owned, so ownership is tested before the search
// for posting nodes.
TEST_F(GoLiveStoreTest, FilingChecksInOrder) {
    struct Case {
        const char* what;
        bool is_protected;
        std::string var;
        std::string value;
        std::optional<std::string> reason;
        int status;
        const char* code;
        std::string message;
    };
    // One character over the limit of 2000. The row that uses it adds blanks around it, which are
    // not what makes it too long: 2001 remain after trimming.
    const std::string long_reason(2001, 'r');
    const std::vector<Case> cases = {
        {"unprotected wins over a bad name", false, "bad name", "live", std::nullopt, 409, "not_protected",
         "this environment is not protected: set the variable directly (PUT /api/vars/{name})"},
        {"name", true, "bad name", "live", "r", 422, "invalid", "'bad name' is not a valid variable name"},
        {"value before reason", true, "POST_MODE", "${x", std::nullopt, 422, "invalid", ""},
        {"no reason", true, "POST_MODE", "live", std::nullopt, 422, "invalid", "the reason is required"},
        {"blank reason", true, "POST_MODE", "live", " \t ", 422, "invalid", "the reason is required"},
        {"2001 characters", true, "POST_MODE", "live", "  " + long_reason + " ", 422, "invalid",
         "the reason is longer than 2000 characters"},
        {"config owned", true, "CONFIG_ONLY", "live", "r", 409, "config_owned",
         "the variable is defined in the config file: change it there (the file is the sign-off)"},
        {"no posting node", true, "OTHER", "live", "r", 422, "no_posting_node",
         "no http/soap node uses ${var:OTHER} as its `mode`: it needs no sign-off"},
        {"not live", true, "POST_MODE", "read_only", "r", 422, "not_live",
         "'read_only' does not switch any node to live (or they are live already): no sign-off is needed, set it "
         "with PUT /api/vars/POST_MODE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        context_.environment_protected = c.is_protected;
        const auto r = file(kAnn, c.var, c.value, c.reason);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status(), c.status);
        EXPECT_EQ(r.error().code(), c.code);
        // An empty expected message means the wording is not compared; status and code still are.
        if (!c.message.empty()) EXPECT_EQ(r.error().body().value("error", ""), c.message);
    }
    // No status filter and no variable, so a row left behind by one of the refused filings would
    // show up here whatever its state.
    auto listed = store_.list({}, std::nullopt, 10);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty()) << "a refusal writes nothing";
}

TEST_F(GoLiveStoreTest, FiledRequestKeepsWhatWasAsked) {
    // The raw text has 2003 characters, two blanks and a newline around 2000, and is accepted. The
    // limit therefore applies to the trimmed text, and exactly 2000 is still allowed.
    const auto r = file(kAnn, "POST_MODE", "live", "  " + std::string(2000, 'r') + "\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->reason, std::string(2000, 'r'));
    EXPECT_EQ(r->status, "pending");
    EXPECT_EQ(r->from_value, "sandbox_only");
    EXPECT_EQ(r->environment, "prod");
    EXPECT_EQ(r->requested_by, "ann");
    EXPECT_EQ(r->requested_kind, "user");
    EXPECT_EQ(r->requested_at, "2026-03-01T08:00:00Z");
    // Three days after filing: with the default settings a request stays open for 72 hours.
    EXPECT_EQ(r->expires_at, "2026-03-04T08:00:00Z");
    // Only the node whose mode refers to POST_MODE is recorded. The second node has a literal
    // mode, so changing the variable cannot affect it.
    ASSERT_EQ(r->nodes.size(), 1u);
    EXPECT_EQ(r->nodes[0], (NodeRef{"post", "Post", "t"}));
    EXPECT_EQ(vars_->get("POST_MODE"), "sandbox_only") << "filing sets nothing";

    // The first request is still pending, so a second for the same variable is refused, and the
    // message names the one that blocks it.
    expect_error(file(), 409, "request_pending",
                 "request #" + std::to_string(r->id) + " for this variable is already waiting for a decision");
}

TEST_F(GoLiveStoreTest, ExpiryRunsFirstAndTtlZeroIsOneHour) {
    // Zero hours is raised to one, so the request filed at 08:00 ends at 09:00 instead of being
    // due at once.
    context_.settings.ttl_hours = 0;
    const auto first = file();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->expires_at, "2026-03-01T09:00:00Z");
    now_ = kStart + kHour;  // due exactly now
    // This filing succeeds only if overdue requests are expired before the search for a pending
    // one; in the other order the first request would still block it. It also fixes the boundary:
    // a request is expired when the clock equals expires_at, not just once it has passed.
    const auto second = file();
    ASSERT_TRUE(second) << second.error().message;
    auto old = store_.get(first->id);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, "expired");
    // The second request, filed at 09:00, falls due at 10:00. Deciding has to expire it first as
    // well, otherwise the admin's approval would go through and set the variable.
    now_ += kHour;
    expect_error(store_.decide(kBob, second->id, true, std::nullopt, context_), 409, "conflict",
                 "request #" + std::to_string(second->id) + " is already expired");
}

TEST_F(GoLiveStoreTest, WhoMayApprove) {
    // Being designated by name adds to the admin rule and does not replace it: bob, an admin who
    // is not listed, still gets past the approver check.
    context_.settings.approver_users = {"carl"};
    struct Case {
        const char* what;
        Identity caller;
        int status;
        const char* code;
        std::string message;
    };
    // Carl appears as a viewer here and as an operator further down. Designation alone does not
    // lift a viewer to approver, while an operator on the list is accepted. The requester is given
    // the admin role so that only the second-person rule can refuse her.
    const std::vector<Case> cases = {
        {"an editor who is not designated", who(Identity::Kind::User, "dan", Role::Editor), 403, "not_an_approver",
         "a go-live request is approved by role admin or above, or the designated users: carl"},
        {"a designated viewer", who(Identity::Kind::User, "carl", Role::Viewer), 403, "not_an_approver",
         "a go-live request is approved by role admin or above, or the designated users: carl"},
        {"the requester", who(Identity::Kind::User, "ann", Role::Admin), 403, "second_approver_required",
         "the person who asked for the switch cannot approve it: a second approver is needed"},
        {"a token the requester created", kAnnToken, 403, "second_approver_required",
         "the person who asked for the switch cannot approve it: a second approver is needed"},
        {"the shared configured token", kLegacy, 403, "not_an_approver",
         "the configured API token is shared and cannot approve a go-live request"},
        {"a comment too long", kBob, 422, "invalid", ""},
    };
    const auto r = file();
    ASSERT_TRUE(r);
    // One request serves the whole table, which works because a refused decision leaves it
    // pending; the approval after the loop would otherwise end in a conflict.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the 422 row carries a comment, one character over the limit. Its caller is an admin
        // other than the requester, so the length is the sole reason for refusal.
        const std::optional<std::string> comment =
            c.status == 422 ? std::optional<std::string>(std::string(2001, 'c')) : std::nullopt;
        const auto d = store_.decide(c.caller, r->id, true, comment, context_);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().status(), c.status);
        EXPECT_EQ(d.error().code(), c.code);
        if (!c.message.empty()) EXPECT_EQ(d.error().body().value("error", ""), c.message);
    }
    EXPECT_EQ(vars_->get("POST_MODE"), "sandbox_only");

    // A designated user of a lower role is a second person.
    const auto approved = store_.decide(kCarl, r->id, true, " ", context_);
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ(approved->status, "approved");
    EXPECT_EQ(approved->decided_by, "carl");
    EXPECT_EQ(approved->decided_role, "operator");
    EXPECT_EQ(approved->decision_comment, std::nullopt) << "a blank comment is none";
    EXPECT_EQ(approved->applied_at, approved->decided_at);
    EXPECT_EQ(vars_->get("POST_MODE"), "live");
    // A decided request is closed to a rejection too, so a late decision cannot turn an approval
    // around.
    expect_error(store_.decide(kBob, r->id, false, "late", context_), 409, "conflict",
                 "request #" + std::to_string(r->id) + " is already approved");
}

// Everyone who holds the configured token shares it: a request it filed is
// not approved by a token made with it, while such a token is a second
// person to a request a user filed.
TEST_F(GoLiveStoreTest, TheConfiguredTokenAndTheTokensMadeWithItAreOnePerson) {
    Identity configured = who(Identity::Kind::Legacy, "api-token", Role::Admin);
    // The same text stands in the filer's name and account and in the other token's creator, which
    // is the link that makes the two one person.
    configured.account = "api-token";
    const Identity made_with_it = who(Identity::Kind::Token, "ops", Role::Admin, "api-token");

    const auto by_configured = file(configured);
    ASSERT_TRUE(by_configured) << by_configured.error().message;
    expect_error(store_.decide(made_with_it, by_configured->id, true, std::nullopt, context_), 403,
                 "second_approver_required",
                 "the person who asked for the switch cannot approve it: a second approver is needed");
    EXPECT_EQ(vars_->get("POST_MODE"), "sandbox_only");
    // Frees POST_MODE for the next filing, which would otherwise be refused as request_pending.
    ASSERT_TRUE(store_.cancel(configured, by_configured->id));

    const auto by_ann = file(kAnn);
    ASSERT_TRUE(by_ann) << by_ann.error().message;
    // The same token that was refused above is accepted now, since the filer is a user with no tie
    // to it. The refusal depends on the pair of callers, not on the kind of token.
    const auto approved = store_.decide(made_with_it, by_ann->id, true, std::nullopt, context_);
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ(vars_->get("POST_MODE"), "live");
}

// Whoever holds a token holds the tokens it makes: a request a token filed
// is not approved by a token it made, nor by one made by such a token in
// turn, while a token another token made is a second person.
TEST_F(GoLiveStoreTest, TokensTheRequestingTokenMadeAreTheRequester) {
    const Identity ci = who(Identity::Kind::Token, "ci", Role::Admin, "api-token");
    const auto filed = file(ci);
    ASSERT_TRUE(filed) << filed.error().message;
    // Makers are listed from the nearest to the most distant, so the first is also the creator.
    // That name must be read before the list is moved into the token, as the moved-from list can
    // no longer be relied on.
    const auto made_by = [](std::string name, std::vector<std::string> makers) {
        Identity token = who(Identity::Kind::Token, std::move(name), Role::Admin, makers.front());
        token.token_makers = std::move(makers);
        return token;
    };
    // The second token was made by "deploy" and has "ci" only as its second maker. Looking at the
    // direct creator alone would let it approve, so the whole chain has to be searched.
    for (const auto& descendant :
         {made_by("deploy", {"ci", "api-token"}), made_by("x", {"deploy", "ci", "api-token"})}) {
        SCOPED_TRACE(descendant.name);
        expect_error(store_.decide(descendant, filed->id, true, std::nullopt, context_), 403,
                     "second_approver_required",
                     "the person who asked for the switch cannot approve it: a second approver is needed");
    }
    EXPECT_EQ(vars_->get("POST_MODE"), "sandbox_only");
    // This token and the filer both descend from "api-token", but "ci" is not among its makers. A
    // common ancestor does not make two tokens one person.
    const auto approved =
        store_.decide(made_by("shift-lead", {"admin", "api-token"}), filed->id, true, std::nullopt, context_);
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ(vars_->get("POST_MODE"), "live");
}

// The token that made the requesting token holds it: its holder made it.
TEST_F(GoLiveStoreTest, TheTokenThatMadeTheRequestingTokenIsTheRequester) {
    // The reverse direction of the test above: the filer is the descendant and the would-be
    // approver is its maker, so the filer's own chain must be known when the decision is made.
    Identity deploy = who(Identity::Kind::Token, "deploy", Role::Admin, "ci");
    deploy.token_makers = {"ci", "api-token"};
    const auto filed = file(deploy);
    ASSERT_TRUE(filed) << filed.error().message;
    Identity ci = who(Identity::Kind::Token, "ci", Role::Admin, "api-token");
    ci.token_makers = {"api-token"};
    expect_error(store_.decide(ci, filed->id, true, std::nullopt, context_), 403, "second_approver_required",
                 "the person who asked for the switch cannot approve it: a second approver is needed");
    EXPECT_EQ(vars_->get("POST_MODE"), "sandbox_only");
    // A sibling of "ci": made by the same token, yet not itself in the chain of "deploy", so it
    // counts as a second person.
    Identity other = who(Identity::Kind::Token, "other", Role::Admin, "api-token");
    other.token_makers = {"api-token"};
    const auto approved = store_.decide(other, filed->id, true, std::nullopt, context_);
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ(vars_->get("POST_MODE"), "live");
}

// Display names change at the identity provider; the account behind a
// caller does not, and a new name makes no second person of the requester.
TEST_F(GoLiveStoreTest, ARenamedRequesterIsStillTheRequester) {
    const auto signed_in = [](std::string name, std::string account) {
        Identity id = who(Identity::Kind::User, std::move(name), Role::Admin);
        id.account = std::move(account);
        return id;
    };
    // The creator's name differs from the one the request was filed under, "Ann Lee", so a
    // comparison of names would pass this token. Only the account of the user behind it, "u-1",
    // ties it to the requester.
    Identity token_after_rename = who(Identity::Kind::Token, "ann-bot-2", Role::Admin, "Ann B. Lee");
    token_after_rename.account = "t-9";
    token_after_rename.token_user = "Ann B. Lee";
    token_after_rename.token_user_account = "u-1";
    const struct {
        const char* what;
        Identity filer;
        Identity approver;
        bool approved;
    } cases[] = {
        {"a new display name", signed_in("Ann Lee", "u-1"), signed_in("Ann B. Lee", "u-1"), false},
        {"a name claim that came later", signed_in("ann@x.io", "u-1"), signed_in("Ann Lee", "u-1"), false},
        {"a token made after the rename", signed_in("Ann Lee", "u-1"), token_after_rename, false},
        {"another person", signed_in("Ann Lee", "u-1"), signed_in("Bob", "u-2"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An approving case leaves the variable live, and a further request for "live" would be
        // refused as not_live. Resetting on each pass keeps the cases independent of their order.
        ASSERT_TRUE(vars_->set("POST_MODE", "sandbox_only"));
        const auto r = file(c.filer);
        ASSERT_TRUE(r) << r.error().message;
        const auto d = store_.decide(c.approver, r->id, true, std::nullopt, context_);
        if (c.approved) {
            ASSERT_TRUE(d) << d.error().message;
            EXPECT_EQ(vars_->get("POST_MODE"), "live");
            continue;
        }
        expect_error(d, 403, "second_approver_required",
                     "the person who asked for the switch cannot approve it: a second approver is needed");
        EXPECT_EQ(vars_->get("POST_MODE"), "sandbox_only");
        // The refused request is still pending and would block the next case. An admin with an
        // unrelated account closes it; after an approval this is not needed, which is why that
        // branch continues early.
        ASSERT_TRUE(store_.cancel(signed_in("admin", "u-0"), r->id));
    }
}

// Protection and the effect of the value are judged when the request is filed. Deciding takes no
// flow and accepts the approval even though the environment is no longer protected and the
// variable already has the requested value.
TEST_F(GoLiveStoreTest, ApprovalIgnoresProtectionAndTheFlowOfToday) {
    const auto r = file();
    ASSERT_TRUE(r);
    context_.environment_protected = false;
    ASSERT_TRUE(vars_->set("POST_MODE", "live"));  // live already
    const auto approved = store_.decide(kBob, r->id, true, "go", context_);
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ(approved->decision_comment, "go");
}

TEST_F(GoLiveStoreTest, RejectAndCancel) {
    context_.settings.approver_role = " Viewer ";  // read as admin
    const auto r = file(kBob);
    ASSERT_TRUE(r);
    // Carl's operator role would satisfy a threshold of viewer, so his refusal shows that the
    // configured role was not taken at its word.
    expect_error(store_.decide(kCarl, r->id, false, "no", context_), 403, "not_an_approver",
                 "only a designated approver may reject a go-live request (the requester can cancel it)");
    // A rejection needs a reason where an approval does not: the blank comment that WhoMayApprove
    // stores as none is an error here. The request stays pending, so the next call can still
    // reject it.
    expect_error(store_.decide(kBob, r->id, false, "  ", context_), 422, "invalid",
                 "the comment (the reason) is required");
    // The requester may reject when designated.
    const auto rejected = store_.decide(kBob, r->id, false, " not now ", context_);
    ASSERT_TRUE(rejected) << rejected.error().message;
    EXPECT_EQ(rejected->status, "rejected");
    EXPECT_EQ(rejected->decision_comment, "not now");
    EXPECT_EQ(rejected->applied_at, std::nullopt);
    EXPECT_EQ(vars_->get("POST_MODE"), "sandbox_only");

    const auto mine = file(kAnn);
    ASSERT_TRUE(mine);
    expect_error(store_.cancel(who(Identity::Kind::User, "dan", Role::Editor), mine->id), 403, "not_an_approver",
                 "only the requester or an admin can cancel a request");
    // Same name, other kind: another caller.
    expect_error(store_.cancel(who(Identity::Kind::Token, "ann", Role::Editor), mine->id), 403, "not_an_approver",
                 "only the requester or an admin can cancel a request");
    // Ann is only an editor, so it is being the requester that allows this. Whoever cancels is
    // recorded in the same decided fields as an approver.
    const auto cancelled = store_.cancel(kAnn, mine->id);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, "cancelled");
    EXPECT_EQ(cancelled->decided_kind, "user");

    const auto other = file(kAnn);
    ASSERT_TRUE(other);
    const auto by_admin = store_.cancel(kBob, other->id);
    ASSERT_TRUE(by_admin);
    expect_error(store_.cancel(kBob, 999), 404, "not_found", "no such go-live request");
}

TEST_F(GoLiveStoreTest, ListFiltersAndClamps) {
    const auto a = file();
    ASSERT_TRUE(a);
    ASSERT_TRUE(store_.decide(kBob, a->id, true, std::nullopt, context_));
    // Needed before the second filing: the approval has just made POST_MODE live, and asking for
    // "live" again would be refused as not_live.
    ASSERT_TRUE(vars_->set("POST_MODE", "sandbox_only"));
    const auto b = file();
    ASSERT_TRUE(b);
    struct Case {
        std::vector<std::string> statuses;
        std::optional<std::string> var;
        std::int64_t limit;
        std::vector<std::int64_t> ids;
    };
    // Both requests carry the same time because the clock does not move, so time alone cannot put
    // b before a. "Approved" with a capital is not a known status; once it and "nope" are dropped
    // the filter is empty, which means no filter and returns both. Limits of 0 and -5 become 1 and
    // give the newest request only.
    const std::vector<Case> cases = {
        {{}, std::nullopt, 100, {b->id, a->id}},
        {{"approved"}, std::nullopt, 100, {a->id}},
        {{"Approved", "nope"}, std::nullopt, 100, {b->id, a->id}},
        {{"pending", "approved"}, "POST_MODE", 100, {b->id, a->id}},
        {{}, "OTHER", 100, {}},
        {{}, std::nullopt, 0, {b->id}},
        {{}, std::nullopt, -5, {b->id}},
    };
    for (const auto& c : cases) {
        auto listed = store_.list(c.statuses, c.var, c.limit);
        ASSERT_TRUE(listed);
        std::vector<std::int64_t> ids;
        for (const auto& r : *listed) ids.push_back(r.id);
        EXPECT_EQ(ids, c.ids) << c.limit;
    }
}

TEST_F(GoLiveStoreTest, WireFormWithNullsAndUnreadableNodes) {
    const auto r = file();
    ASSERT_TRUE(r);
    {
        // The inner block returns the connection's lock before the store reads through that same
        // connection.
        auto lock = approvals_->connection()->lock();
        ASSERT_TRUE(lock);
        // The text is valid JSON but an object, not a list. Reading it must yield an empty node
        // list instead of an error, so one damaged column does not hide the request.
        ASSERT_TRUE(lock->exec("UPDATE golive_requests SET nodes_json = '{\"not\":\"a list\"}', from_value = NULL"));
    }
    const auto read = store_.get(r->id);
    ASSERT_TRUE(read);
    const nlohmann::json j = golive_request_to_json(*read);
    // The struct has 20 fields; the person and the account behind the requester are held back,
    // leaving 18. Absent values count too, since they are written as null and not dropped.
    EXPECT_EQ(j.size(), 18u);
    EXPECT_EQ(j["nodes"], nlohmann::json::array());
    EXPECT_TRUE(j["from_value"].is_null());
    EXPECT_TRUE(j["decided_at"].is_null());
    EXPECT_TRUE(j["applied_at"].is_null());
    EXPECT_FALSE(j.contains("requested_person"));
    EXPECT_EQ(j["requested_at"], "2026-03-01T08:00:00Z");
    EXPECT_EQ(j["id"], r->id);

    const GoLiveError e{GoLiveError::Kind::Db, "go-live store: disk I/O error"};
    // The exact text can be compared because nlohmann::json keeps object keys in alphabetical
    // order by default.
    EXPECT_EQ(e.body().dump(), R"({"code":"db","error":"go-live store: disk I/O error","ok":false})");
    EXPECT_EQ(e.status(), 500);
}

}  // namespace
}  // namespace kelm::finance
