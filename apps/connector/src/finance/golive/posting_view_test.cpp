/*
 * Checks posting_status_view against an in-memory approval store, a variable store in a temporary
 * directory and a small flow whose nodes cover the sources a mode can have. The tests write
 * request rows straight into the table, set variables, and call view() again after a change, as
 * the document is built anew from the current state. Each test gets its own fixture, so rows and
 * variables do not carry over.
 */
#include "finance/golive/posting_view.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "flow/vars/vars_store.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::finance {
namespace {

using nlohmann::json;
using pipeline::approvals::ApprovalStore;
using pipeline::model::FlowDoc;
using release::vars::VarsStore;

// The "note" node is a filter and must not be listed, which leaves four posting nodes. The padded,
// mixed-case mode of "lit" exercises trimming and lowering.
constexpr std::string_view kPostingFlow =
    R"({"flows":[{"id":"t"}],"nodes":[)"
    R"({"id":"bare","type":"http"},)"
    R"({"id":"lit","type":"soap","label":"Lit","flow":"t","mode":" Read_Only "},)"
    R"({"id":"var","type":"http","mode":"${var:POST_MODE}"},)"
    R"({"id":"home","type":"http","mode":"${HOME}"},)"
    R"({"id":"note","type":"filter"}]})";

class PostingViewTest : public ::testing::Test {
protected:
    PostingViewTest() {
        // The fixed time lies before the expires_ms of 4000000000000 in the seeded rows, so
        // expire_due() has no reason to touch a seeded pending request.
        approvals_->set_clock([] { return std::int64_t{1'772'352'000'000}; });
        vars_ = std::make_shared<VarsStore>(dir_.path(), release::vars::VarMap{});
        flow_ = FlowDoc::from_json_text(kPostingFlow).value();
        context_.environment_protected = true;
        context_.environment_name = "prod";
        // A raw pointer: vars_ keeps the store alive for as long as the context is used.
        context_.vars = vars_.get();
    }
    // Inserts the row directly, so a test can choose any status without going through a decision.
    // The returned row id is what the tests compare with the "id" in the view. The lock is a local
    // and is released on return, before view() reads the store.
    std::int64_t seed(std::string_view status, std::string_view value, std::string_view var = "POST_MODE") {
        auto lock = approvals_->connection()->lock();
        EXPECT_TRUE(lock);
        auto insert = lock->prepare(
            "INSERT INTO golive_requests (var, value, reason, status, requested_by, requested_kind, requested_ms, "
            "expires_ms) VALUES (?1, ?2, 'r', ?3, 'ann', 'user', 0, 4000000000000)");
        EXPECT_TRUE(insert);
        insert->bind(1, var).bind(2, value).bind(3, status);
        EXPECT_TRUE(insert->run());
        return lock->last_insert_rowid();
    }
    // Returns a copy. An unknown id fails the test and gives a null value.
    json node(const json& doc, std::string_view id) {
        for (const auto& n : doc["nodes"])
            if (n["node"] == id) return n;
        ADD_FAILURE() << "no node " << id;
        return {};
    }
    json view() { return posting_status_view(context_, json{{"name", "prod"}}, flow_, store_); }

    secrets::testing::TempDir dir_;
    // Must be declared before store_, which is initialised from it.
    std::shared_ptr<ApprovalStore> approvals_ = ApprovalStore::open_memory();
    GoLiveStore store_{approvals_};
    std::shared_ptr<VarsStore> vars_;
    FlowDoc flow_;
    GoLiveContext context_;
};

TEST_F(PostingViewTest, ModesSourcesAndEffective) {
    ASSERT_TRUE(vars_->set("POST_MODE", "sandbox_only"));
    const json doc = view();
    ASSERT_EQ(doc["nodes"].size(), 4u);
    struct Case {
        const char* id;
        const char* source;
        const char* effective;
        bool live;
        bool gated;
    };
    // "bare" has no mode, so it is live even here, yet it is not gated: only a mode that reads a
    // variable can be. That is why unapproved_live stays false for it in a protected environment.
    for (const auto& c : {Case{"bare", "default", "live", true, false}, Case{"lit", "fixed", "read_only", false, false},
                          Case{"var", "var", "sandbox_only", false, true}, Case{"home", "env", "other", false, false}}) {
        SCOPED_TRACE(c.id);
        const json n = node(doc, c.id);
        EXPECT_EQ(n["source"], c.source);
        EXPECT_EQ(n["effective"], c.effective);
        EXPECT_EQ(n["live"], c.live);
        EXPECT_EQ(n["gated"], c.gated);
        EXPECT_EQ(n["unapproved_live"], false);
    }
    // The mode is trimmed but keeps its case; only "effective" is lowered.
    EXPECT_EQ(node(doc, "lit")["mode"], "Read_Only");
    EXPECT_EQ(node(doc, "home")["mode"], "${HOME}") << "the mode as written stays";
    // The fixture leaves the settings alone, so these are their defaults.
    EXPECT_EQ(doc["approver"], (json{{"role", "admin"}, {"ttl_hours", 72}, {"users", json::array()}}));
    EXPECT_EQ(doc["protected"], true);
}

// An environment value in a mode is never shown, while it still decides.
TEST_F(PostingViewTest, EnvironmentRenderingIsMaskedButDecides) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    ::setenv("KELM_VIEW_MODE", "LIVE", 1);
    flow_ = FlowDoc::from_json_text(R"({"nodes":[{"id":"e","type":"http","mode":"${KELM_VIEW_MODE}"}]})").value();
    const json n = view()["nodes"][0];
    EXPECT_EQ(n["effective"], "live");
    EXPECT_EQ(n["live"], true);
    ::setenv("KELM_VIEW_MODE", "s3cr3t-token", 1);
    const json masked = view()["nodes"][0];
    EXPECT_EQ(masked["effective"], "other");
    EXPECT_EQ(masked["live"], false);
    // Searches the whole node, since the value must not slip out under any key.
    EXPECT_EQ(masked.dump().find("s3cr3t"), std::string::npos);
    ::unsetenv("KELM_VIEW_MODE");
}

TEST_F(PostingViewTest, SignOffOfTheCurrentValue) {
    // The seeding order matters: the approval is newer than the rejection and so becomes
    // last_decision, while the newer cancelled and expired rows must be passed over.
    seed("rejected", "live");
    const auto approved = seed("approved", "live");
    seed("cancelled", "live");
    seed("expired", "live");
    const auto pending = seed("pending", "live");

    // No value: unset, not live.
    json n = node(view(), "var");
    // With no value the reference renders as nothing, and an approval has no current value to
    // match.
    EXPECT_EQ(n["effective"], "unset");
    EXPECT_EQ(n["live"], false);
    EXPECT_TRUE(n["signed_off"].is_null());
    EXPECT_EQ(n["last_decision"]["id"], approved) << "cancelled and expired are no decisions";
    EXPECT_EQ(n["pending"]["id"], pending);

    ASSERT_TRUE(vars_->set("POST_MODE", "live"));
    n = node(view(), "var");
    EXPECT_EQ(n["signed_off"]["id"], approved);
    EXPECT_EQ(n["unapproved_live"], false);
    // The brief keeps all its keys, even those that are null.
    EXPECT_EQ(n["signed_off"].size(), 11u);

    // Live by another way: the value differs byte for byte from every approval.
    ASSERT_TRUE(vars_->set("POST_MODE", "LIVE"));
    n = node(view(), "var");
    EXPECT_TRUE(n["signed_off"].is_null());
    EXPECT_EQ(n["unapproved_live"], true);

    // The variable is still "LIVE" without a sign-off, but outside a protected environment that is
    // not reported.
    context_.environment_protected = false;
    n = node(view(), "var");
    EXPECT_EQ(n["gated"], false);
    EXPECT_EQ(n["unapproved_live"], false);
}

TEST_F(PostingViewTest, OnlyTheNewest500CountAnd50AreShown) {
    ASSERT_TRUE(vars_->set("POST_MODE", "live"));
    // The approval is the oldest of 501 requests. The 500 newer ones, all on another variable,
    // fill the read limit, so it drops out and the live node counts as unapproved.
    seed("approved", "live");
    for (int i = 0; i < 500; ++i) seed("rejected", "x", "OTHER");
    const json doc = view();
    const json n = node(doc, "var");
    EXPECT_TRUE(n["signed_off"].is_null());
    EXPECT_TRUE(n["last_decision"].is_null());
    EXPECT_EQ(n["unapproved_live"], true);
    EXPECT_EQ(doc["requests"].size(), 50u);
    // The list uses the full request form with 18 keys, not the brief one with 11.
    EXPECT_EQ(doc["requests"][0].size(), 18u);
}

}  // namespace
}  // namespace kelm::finance
