/*
 * Tests of promotion from one instance to another, run through the HTTP routes. PromotionRoutes
 * joins two instances, a source that signs and a target that receives, by a loopback server that
 * forwards to the target; most of its tests deploy on the source, hand the signed bundle over and
 * then decide on the target. PromotionSend replaces the target with a server that gives a prepared
 * reply, to test the sending side alone. Results are checked in the answers, the audit and the
 * version history. Lookup tables and the promotion seams are shared by the whole process, so tests
 * that touch them have to put them back.
 */
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routes/promotion_routes_test_support.hpp"
#include "api/routes/promotions.hpp"
#include "core/base64.hpp"
#include "core/log_capture_test_support.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "release/promotion/bundle.hpp"
#include "release/promotion/bundle_signature.hpp"
#include "release/versions/version_hash.hpp"

namespace kelm::api {
namespace {

using nlohmann::json;
using pipeline::deploy::testing::one_route;
using testing::InstanceAnswer;
using testing::PromotionInstance;

// A route whose filter refers to the variables A and B (B first).
std::string flow_with_vars() {
    // The label names B before A, so an answer that lists A, B shows that the names were sorted.
    // The flow has three nodes, a number the review test counts.
    return R"({"nodes":[{"id":"src_m","type":"source","match":"m:*"},)"
           R"({"id":"f","type":"filter","when":"x"},{"id":"out_f","type":"sink","sink":"push","label":"${var:B} ${var:A}"}],)"
           R"("edges":[{"id":"a_f","from":"src_m","to":"f"},{"id":"b_f","from":"f","to":"out_f"}]})";
}

// What a test may vary about the target; the defaults let an editor decide and define no
// variables.
struct TargetOptions {
    std::string approver_role = "editor";
    bool protected_env = false;
    release::vars::VarMap vars;
    // The trusted key of "dev"; the source's own key when empty.
    std::string trusted_key;
};

// A source "dev" (environment development) that promotes to the target
// "staging" over real HTTP, and the target that trusts it.
class PromotionRoutes : public ::testing::Test {
protected:
    // The order matters: the server forwards to the target and the source needs the server's
    // address and the sender's token, so the target is built first and the source last. An ASSERT
    // in here ends this helper only, not the test that called it.
    void start(TargetOptions options = {}) {
        auto key = core::generate_key_pair();
        ASSERT_TRUE(key);
        source_key_ = *key;
        pipeline::ReleaseSettings target_settings;
        target_settings.promotion.name = "stage";
        target_settings.promotion.approver_role = options.approver_role;
        target_settings.environment = release::EnvironmentConfig{"staging", std::nullopt, options.protected_env};
        // The name has to equal the source's promotion name, since trust is looked up by it. The
        // key is the source's own public half unless a test wants a broken one.
        target_settings.promotion.trusted_sources = {release::TrustedSource{
            .name = "dev",
            .public_key = options.trusted_key.empty() ? PromotionInstance::public_key_text(source_key_)
                                                      : options.trusted_key}};
        target_ = std::make_unique<PromotionInstance>(target_settings, options.vars);
        // Tokens for distinct callers, so that a test can tell from the recorded name who sent and
        // who decided.
        sender_token_ = target_->token("dev-line", iam::Role::Editor);
        editor_token_ = target_->token("eve", iam::Role::Editor);
        viewer_token_ = target_->token("vic", iam::Role::Viewer);
        server_ = std::make_unique<net::testing::LoopbackHttpServer>(testing::forward_to(*target_));

        pipeline::ReleaseSettings source_settings;
        source_settings.promotion.name = "dev";
        source_settings.environment = release::EnvironmentConfig{"development", std::nullopt, false};
        // Trailing slashes are dropped before "/api/promotions".
        source_settings.promotion.targets = {release::PromotionTarget{
            .name = "staging", .url = server_->url() + "//", .token = sender_token_, .environment = "staging"}};
        // The source defines A and B while the target by default does not, which is what makes the
        // variables show up as missing after the transfer. It gets the key pair whose public half
        // the target trusts.
        source_ = std::make_unique<PromotionInstance>(source_settings, release::vars::VarMap{{"A", "1"}, {"B", "1"}},
                                                      source_key_);
    }

    // The source's signed bundle of a version as the target receives it.
    std::string signed_text(std::uint64_t version) {
        // Builds the signed text directly instead of sending it, so that tests can alter it,
        // replay it or send it from two threads.
        auto stored = source_->versions->get(version);
        if (!stored || !*stored) {
            // ASSERT cannot be used in a function that returns a value, so the failure is recorded
            // and a harmless body returned.
            ADD_FAILURE() << "version " << version << " is not recorded on the source";
            return "{}";
        }
        release::promotion::Bundle bundle;
        // The hash has to be the one recorded with the version, because the receipt computes it
        // again from the content and refuses a mismatch.
        bundle.source = release::BundleSource{.name = "dev",
                                              .environment = "development",
                                              .version = version,
                                              .hash = (*stored)->meta.hash,
                                              .created_at = "2026-01-01T00:00:00Z",
                                              .message = std::nullopt,
                                              .actor = "ann"};
        bundle.flow = (*stored)->flow;
        bundle.catalogue = (*stored)->defs.catalogue;
        bundle.lookups = (*stored)->defs.lookups;
        bundle.apps = (*stored)->defs.apps;
        auto signed_bundle = release::promotion::sign_promotion_bundle(source_->key(), bundle);
        EXPECT_TRUE(signed_bundle);
        return release::promotion::signed_bundle_text(*signed_bundle);
    }

    // Goes out under the sender's token, so the promotion is filed as sent by "dev-line".
    InstanceAnswer receive(const std::string& body) { return target_->call("POST", "/api/promotions", body, sender_token_); }
    InstanceAnswer approve(std::int64_t id, std::optional<std::string> body = std::nullopt,
                   std::optional<std::string> token = std::nullopt) {
        return target_->call("POST", fmt::format("/api/promotions/{}/approve", id), std::move(body), std::move(token));
    }
    InstanceAnswer reject(std::int64_t id, std::optional<std::string> body, std::optional<std::string> token = std::nullopt) {
        return target_->call("POST", fmt::format("/api/promotions/{}/reject", id), std::move(body), std::move(token));
    }
    // Files a version and gives its promotion id. A refused receipt is recorded as a failure and
    // the id becomes 0 if the answer has none.
    std::int64_t received(std::uint64_t version) {
        const InstanceAnswer answer = receive(signed_text(version));
        EXPECT_EQ(answer.status, 201) << answer.text;
        return answer.body.value("id", std::int64_t{0});
    }

    // The server hands requests to the target, so it stops first.
    std::unique_ptr<PromotionInstance> target_;
    std::unique_ptr<net::testing::LoopbackHttpServer> server_;
    std::unique_ptr<PromotionInstance> source_;
    core::KeyPair source_key_;
    std::string sender_token_;
    std::string editor_token_;
    std::string viewer_token_;
};

// Looks only for the placeholder text of a route without a handler. The ids and bodies are not
// meant to succeed, so other errors are fine here.
TEST_F(PromotionRoutes, NoPromotionsRouteIsPendingAnyMore) {
    start();
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"POST", "/api/promotions/send"}, {"POST", "/api/promotions"},          {"GET", "/api/promotions"},
        {"GET", "/api/promotions/1"},     {"POST", "/api/promotions/1/approve"}, {"POST", "/api/promotions/1/reject"}};
    for (const auto& [method, path] : routes) {
        const InstanceAnswer answer = target_->call(method, path, method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
        EXPECT_EQ(answer.text.find("is not available yet"), std::string::npos) << method << " " << path;
    }
}


// The whole way of one promotion: send, list, review, an approval refused for missing variables,
// the approval that deploys, and a repeat that is refused.
TEST_F(PromotionRoutes, SentVersionIsReviewedAndApprovedOnTheTarget) {
    start();
    // An earlier version on the source, so that the version sent is not the first one of its
    // history.
    source_->deploy(one_route("m", "f1"));
    const std::uint64_t sent_version = source_->deploy(flow_with_vars());
    ASSERT_GT(sent_version, 0U);
    // Gives the target a live flow of its own for the diff to compare with.
    target_->deploy(one_route("m", "live"));

    const InstanceAnswer sent = source_->call("POST", "/api/promotions/send", json{{"target", "staging"}, {"version", sent_version}}.dump());
    ASSERT_EQ(sent.status, 200) << sent.text;
    EXPECT_EQ(sent.body["ok"], true);
    EXPECT_EQ(sent.body["target"], "staging");
    EXPECT_EQ(sent.body["sent_version"], sent_version);
    ASSERT_TRUE(sent.body["remote"].is_object()) << sent.text;
    const std::int64_t id = sent.body["remote"]["id"];
    EXPECT_EQ(sent.body["remote"]["status"], "pending");
    // The target's answer is handed back to the sender under "remote", so the missing variables
    // are known there at once.
    EXPECT_EQ(sent.body["remote"]["missing_vars"], json::array({"A", "B"}));
    // The target's address was configured with two trailing slashes, and the path still has a
    // single one.
    EXPECT_EQ(server_->requests().front().target, "/api/promotions");

    const json send_audit = source_->last_audit("promotion.send");
    EXPECT_EQ(send_audit["target"], "staging");
    EXPECT_EQ(send_audit["sent_version"], sent_version);
    EXPECT_EQ(send_audit["include_lookup_data"], false);
    // The source answers its own caller with 200 while the audit keeps the 201 that the target
    // gave.
    EXPECT_EQ(send_audit["remote_status"], 201);
    EXPECT_EQ(send_audit["remote_id"], id);

    const InstanceAnswer list = target_->call("GET", "/api/promotions");
    ASSERT_EQ(list.status, 200) << list.text;
    EXPECT_EQ(list.body["approver_role"], "editor");
    ASSERT_EQ(list.body["promotions"].size(), 1U);
    const json& row = list.body["promotions"][0];
    EXPECT_EQ(row["status"], "pending");
    // The name comes from the token that sent the bundle, unlike the source name below, which
    // comes from the signed payload.
    EXPECT_EQ(row["sent_by"], "dev-line");
    EXPECT_EQ(row["source"]["name"], "dev");
    EXPECT_EQ(row["source"]["environment"], "development");
    EXPECT_EQ(row["source"]["version"], sent_version);
    EXPECT_EQ(row["nodes"], 3);
    // Null until someone decides, but the key is present.
    EXPECT_EQ(row["decided_at"], nullptr);
    const json receive_audit = target_->last_audit("promotion.receive");
    EXPECT_EQ(receive_audit["promotion_id"], id);
    EXPECT_EQ(receive_audit["missing_vars"], json::array({"A", "B"}));

    const InstanceAnswer detail = target_->call("GET", fmt::format("/api/promotions/{}", id));
    ASSERT_EQ(detail.status, 200) << detail.text;
    // The diff runs from the live version to a version that does not exist yet, hence the null in
    // the next check.
    EXPECT_EQ(detail.body["diff"]["from"], target_->live_version());
    EXPECT_EQ(detail.body["diff"]["to"], nullptr);
    EXPECT_EQ(detail.body["diff"]["identical"], false);
    EXPECT_EQ(detail.body["missing_vars"], json::array({"A", "B"}));
    EXPECT_EQ(detail.body["can_decide"], true);
    EXPECT_EQ(detail.body["flow"]["nodes"].size(), 3U);

    const InstanceAnswer refused = approve(id);
    EXPECT_EQ(refused.status, 422) << refused.text;
    // Comparing the whole text works because the JSON library keeps object keys in alphabetical
    // order.
    EXPECT_EQ(refused.body.dump(),
              R"({"code":"missing_vars","error":"define these variables on this instance first: A, B",)"
              R"("missing_vars":["A","B"]})");
    // The refusal above left the promotion pending, so defining the variables is enough for the
    // same id to be approved.
    ASSERT_TRUE(target_->vars->set("A", "1"));
    ASSERT_TRUE(target_->vars->set("B", ""));

    const std::uint64_t before = target_->live_version();
    const InstanceAnswer approved = approve(id, std::nullopt, editor_token_);
    ASSERT_EQ(approved.status, 200) << approved.text;
    const std::uint64_t version = approved.body["version"];
    EXPECT_GT(version, before);
    EXPECT_EQ(target_->live_version(), version);
    // The newest version comes first in the history.
    const auto meta = target_->history().front();
    EXPECT_EQ(meta.number, version);
    EXPECT_EQ(meta.kind, release::versions::VersionKind::promotion);
    EXPECT_EQ(meta.actor, "eve");
    // The approval had no message, so the text is built from the source's environment and version.
    EXPECT_EQ(meta.message, fmt::format("Promotion from development v{}", sent_version));
    ASSERT_TRUE(meta.source);
    // This record ties the version to the promotion; it is what a later decision searches when a
    // write-back has failed.
    EXPECT_EQ(*meta.source, (release::versions::VersionSource{
                                .name = "dev", .environment = "development", .version = sent_version, .promotion_id = id}));

    const json approve_audit = target_->last_audit("promotion.approve");
    EXPECT_EQ(approve_audit["decision"], "approved");
    EXPECT_EQ(approve_audit["deployed_version"], version);
    EXPECT_EQ(approve_audit["promotion_id"], id);
    // The approval handler does not set this field itself; it hands its audit context on to the
    // deploy.
    EXPECT_EQ(approve_audit["kind"], "promotion");
    EXPECT_EQ(approve_audit["source_version"], sent_version);

    const InstanceAnswer shown = target_->call("GET", fmt::format("/api/promotions/{}", id));
    EXPECT_EQ(shown.body["status"], "approved");
    EXPECT_EQ(shown.body["decided_by"], "eve");
    EXPECT_EQ(shown.body["deployed_version"], version);
    // The row is closed now, so a second approval is answered from its status and deploys nothing.
    const InstanceAnswer again = approve(id);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body.dump(),
              R"({"code":"already_decided","error":"this promotion is already approved","status":"approved"})");
}

// A bundle counts as a duplicate only while an identical one is pending; once that one is decided,
// the same bytes may be filed again.
TEST_F(PromotionRoutes, SameBundleIsRefusedWhilePendingAndAcceptedAfterRejection) {
    start();
    const auto v1 = source_->deploy(one_route("m", "f"));
    const std::string bundle = signed_text(v1);
    const InstanceAnswer first = receive(bundle);
    ASSERT_EQ(first.status, 201) << first.text;
    const InstanceAnswer second = receive(bundle);
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body["code"], "duplicate");
    // The refusal names the promotion already waiting and not a new one.
    EXPECT_EQ(second.body["id"], first.body["id"]);
    EXPECT_EQ(second.body["error"], fmt::format("an identical promotion is already pending (#{})",
                                                first.body["id"].get<std::int64_t>()));
    EXPECT_EQ(target_->last_audit("promotion.receive")["error"], "duplicate");

    ASSERT_EQ(reject(first.body["id"], R"({"reason":"not now"})").status, 200);
    const InstanceAnswer third = receive(bundle);
    ASSERT_EQ(third.status, 201) << third.text;
    // The bundle gets a row of its own, and the rejected one stays in the inbox as it was.
    EXPECT_GT(third.body["id"].get<std::int64_t>(), first.body["id"].get<std::int64_t>());
}

// Each case changes one thing in a good bundle, so the code and text in the answer can be put down
// to that change alone.
TEST_F(PromotionRoutes, ReceiptRefusesEachFaultWithItsKind) {
    auto other = core::generate_key_pair();
    ASSERT_TRUE(other);
    start();
    const auto v1 = source_->deploy(one_route("m", "f"));
    const json good = json::parse(signed_text(v1));
    const std::string key = PromotionInstance::public_key_text(source_key_);

    // Signs an altered payload anew. Without it the signature would no longer match, and the check
    // a case is after, such as the one of the hash, would not be reached.
    const auto resigned = [&](json payload, const core::KeyPair& by) {
        json body = good;
        body["payload"] = payload;
        auto signature = core::ed25519_sign(by, release::promotion::canonical_payload_bytes(payload));
        body["signature"] = core::base64_encode(std::span<const std::uint8_t>(*signature));
        return body;
    };
    // Not signed again, so this is the case in which the signature itself fails.
    json tampered = good;
    tampered["payload"]["flow"]["nodes"][1]["when"] = "y";
    // Signed correctly but with a hash of the right length that belongs to other content.
    json wrong_hash = good["payload"];
    wrong_hash["source"]["hash"] = std::string(64, '0');
    json number_name = good["payload"];
    number_name["source"]["name"] = 7;
    // Properly signed by the source's key, but under a name for which the target has no entry.
    json untrusted = good["payload"];
    untrusted["source"]["name"] = "qa";
    // The signature and the key sent along fit each other. It must still fail, because the key
    // configured for the source decides and not the one in the bundle.
    json foreign_key = resigned(good["payload"], *other);
    foreign_key["public_key"] = PromotionInstance::public_key_text(*other);
    // The same key in another spelling of base64, which has to count as equal to the configured
    // one.
    json url_safe = good;
    url_safe["public_key"] = core::base64url_encode(std::span<const std::uint8_t>(source_key_.public_key));
    // The key in the bundle is optional, since the target has its own copy.
    json no_key = good;
    no_key.erase("public_key");
    // Whitespace around the signature is tolerated.
    json padded_signature = good;
    padded_signature["signature"] = " " + good["signature"].get<std::string>() + "\n";
    json not_base64 = good;
    not_base64["signature"] = "***";
    // Lookup rows for a table that the bundle's own definitions do not contain.
    json undefined_rows = good["payload"];
    undefined_rows["lookup_data"] = json::array({{{"table", "plants"}, {"rows", json::array()}}});

    // The code and the error are compared for refusals only; accepted cases leave them empty.
    struct Case {
        const char* name;
        json body;
        int status;
        std::string code;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"tampered flow", tampered, 401, "bad_signature", "the signature does not match the payload"},
        {"hash of other content", resigned(wrong_hash, source_key_), 400, "bad_bundle",
         "the content does not match source.hash"},
        {"source name a number", resigned(number_name, source_key_), 400, "bad_bundle",
         "the payload has no source.name"},
        {"untrusted source", resigned(untrusted, source_key_), 401, "untrusted_source",
         "'qa' is not a trusted promotion source of this instance"},
        {"foreign key sent along", foreign_key, 401, "bad_signature",
         "the public key in the bundle is not the one configured for 'dev'"},
        {"signature not base64", not_base64, 401, "bad_signature", "the signature is not valid base64"},
        {"rows of an undefined table", resigned(undefined_rows, source_key_), 400, "bad_bundle",
         "lookup data for 'plants', which the bundle does not define"},
        {"url-safe key without padding", url_safe, 201, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InstanceAnswer answer = receive(c.body.dump());
        EXPECT_EQ(answer.status, c.status) << answer.text;
        if (c.status == 201) {
            // The accepted bundle is rejected straight away, because a later one with the same
            // payload would otherwise be refused as a duplicate.
            ASSERT_EQ(reject(answer.body["id"], R"({"reason":"again"})").status, 200);
            continue;
        }
        EXPECT_EQ(answer.body["ok"], false);
        EXPECT_EQ(answer.body["code"], c.code);
        EXPECT_EQ(answer.body["error"], c.error);
        // The audit keeps the same code as the answer, so a refusal can be told by its kind
        // afterwards.
        EXPECT_EQ(target_->last_audit("promotion.receive")["error"], c.code);
    }
    EXPECT_EQ(target_->last_audit("promotion.receive")["source_name"], "dev");
    // Both carry the same payload as the accepted case above and are rejected in turn for the same
    // reason.
    for (const json& accepted : {no_key, padded_signature}) {
        const InstanceAnswer answer = receive(accepted.dump());
        ASSERT_EQ(answer.status, 201) << answer.text;
        ASSERT_EQ(reject(answer.body["id"], R"({"reason":"again"})").status, 200);
    }
    // Nothing is left pending, which shows that the refused bundles were not filed.
    const InstanceAnswer listed = target_->call("GET", "/api/promotions?status=pending");
    EXPECT_TRUE(listed.body["promotions"].empty()) << listed.text;
}

TEST_F(PromotionRoutes, TrustedKeyThatDoesNotDecodeIsTheTargetsFault) {
    // The key that cannot be decoded belongs to the target's settings. The sender's bundle is
    // good, hence a 500 with a code of its own and not a 401.
    start(TargetOptions{.trusted_key = "not base64!"});
    const auto v1 = source_->deploy(one_route("m", "f"));
    const InstanceAnswer answer = receive(signed_text(v1));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body["code"], "trusted_key");
    EXPECT_EQ(answer.body["error"], "trusted source 'dev': public_key not valid base64");
}

TEST_F(PromotionRoutes, TwoReceiptsOfOneBundleAtOnceFileOneRow) {
    start();
    const auto v1 = source_->deploy(one_route("m", "f"));
    const std::string bundle = signed_text(v1);
    // Each thread writes its own element and both are joined before the reads, so no lock is
    // needed.
    InstanceAnswer answers[2];
    std::thread first([&] { answers[0] = receive(bundle); });
    std::thread second([&] { answers[1] = receive(bundle); });
    first.join();
    second.join();
    // Which thread wins is open, so the statuses are compared without regard to order: one receipt
    // is filed and the other is a duplicate.
    std::multiset<int> statuses = {answers[0].status, answers[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{201, 409}));
}

TEST_F(PromotionRoutes, ListQueryAndSummaries) {
    start();
    const auto va = source_->deploy(one_route("m", "a"));
    const auto vb = source_->deploy(one_route("m", "b"));
    const auto first = received(va);
    const auto second = received(vb);
    // One promotion is decided and one stays pending, so that a status filter has something to
    // leave out.
    ASSERT_EQ(reject(first, R"({"reason":"no"})").status, 200);

    struct Case {
        std::string query;
        int status;
        std::vector<std::int64_t> ids;
    };
    // The expected ids are newest first. A limit of 0 is raised to 1 and gives the newest row
    // alone, and 100000 is lowered without an error. The status is matched exactly, and a negative
    // limit is refused.
    const std::vector<Case> cases = {
        {"", 200, {second, first}},
        {"?limit=0", 200, {second}},
        {"?limit=100000", 200, {second, first}},
        {"?status=rejected", 200, {first}},
        {"?status=failed", 200, {}},
        {"?status=", 400, {}},
        {"?status=Pending", 400, {}},
        {"?status=decided", 400, {}},
        {"?limit=-1", 400, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const InstanceAnswer answer = target_->call("GET", "/api/promotions" + c.query);
        EXPECT_EQ(answer.status, c.status) << answer.text;
        if (c.status != 200) {
            // The handler's own text is expected for a bad status only. The handler takes an
            // unsigned limit, so a negative one is turned away before it.
            if (answer.body.is_object() && c.query.starts_with("?status"))
                EXPECT_EQ(answer.body["error"], "status must be pending, approved, rejected or failed");
            continue;
        }
        std::vector<std::int64_t> ids;
        for (const auto& row : answer.body["promotions"]) ids.push_back(row["id"]);
        EXPECT_EQ(ids, c.ids);
    }
    const InstanceAnswer missing = target_->call("GET", "/api/promotions/42");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["error"], "promotion 42 not found");
    // An id that is not a number is a bad request, while a number without a row, as above, is a
    // 404.
    EXPECT_EQ(target_->call("GET", "/api/promotions/abc").status, 400);
}

// The configured role decides who may approve or reject. The second case is written with a capital
// letter and still has to be read as editor.
TEST_F(PromotionRoutes, WhoMayDecide) {
    struct Case {
        const char* approver_role;
        bool editor_decides;
    };
    for (const auto& c : {Case{"admin", false}, Case{"Editor", true}}) {
        SCOPED_TRACE(c.approver_role);
        // Builds fresh instances for each case, since the role belongs to the target's settings.
        start(TargetOptions{.approver_role = c.approver_role});
        const auto v1 = source_->deploy(one_route("m", "f"));
        const auto id = received(v1);
        const InstanceAnswer viewer_detail =
            target_->call("GET", fmt::format("/api/promotions/{}", id), std::nullopt, viewer_token_);
        // Viewers may read the review in both cases, but it tells them that they cannot decide.
        EXPECT_EQ(viewer_detail.body["can_decide"], false);
        const InstanceAnswer editor_detail =
            target_->call("GET", fmt::format("/api/promotions/{}", id), std::nullopt, editor_token_);
        EXPECT_EQ(editor_detail.body["can_decide"], c.editor_decides);
        // The refusal does not touch the row, so the rejection below still finds it pending.
        EXPECT_EQ(approve(id, std::nullopt, viewer_token_).status, 403);

        // The rejection has to agree with the can_decide flag that the same editor was just shown.
        const InstanceAnswer by_editor = reject(id, R"({"reason":"no"})", editor_token_);
        if (c.editor_decides) {
            EXPECT_EQ(by_editor.status, 200) << by_editor.text;
        } else {
            EXPECT_EQ(by_editor.status, 403);
            EXPECT_EQ(by_editor.body.dump(),
                      R"({"error":"approving or rejecting a promotion needs the admin role",)"
                      R"("required_role":"admin","role":"editor"})");
            // A refused attempt is audited as well, under the action that was tried.
            EXPECT_EQ(target_->last_audit("promotion.reject")["error"], "approver role required");
        }
    }
}

// No promotion 99 exists, so a 400 for it proves that the reason is checked before the inbox is
// read.
TEST_F(PromotionRoutes, RejectionNeedsAReasonBeforeAnythingElse) {
    start();
    const auto v1 = source_->deploy(one_route("m", "f"));
    const auto id = received(v1);
    struct Case {
        std::int64_t id;
        std::optional<std::string> body;
        int status;
        std::string error;
    };
    // Absent, blank and null reasons count alike; once there is a reason, the missing promotion
    // shows up as the 404.
    const std::vector<Case> cases = {
        {99, std::nullopt, 400, "a reason is required to reject a promotion"},
        {99, R"({"reason":" \t"})", 400, "a reason is required to reject a promotion"},
        {99, R"({"reason":null})", 400, "a reason is required to reject a promotion"},
        {99, R"({"reason":"x"})", 404, "promotion 99 not found"},
    };
    for (const auto& c : cases) {
        const InstanceAnswer answer = reject(c.id, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.text;
        EXPECT_EQ(answer.body["error"], c.error);
    }
    // Longer than a note may be: 600 characters go in, and the audit and the row both hold the
    // first 500.
    const std::string long_reason(600, 'r');
    ASSERT_EQ(reject(id, json{{"reason", long_reason}}.dump()).status, 200);
    const json audit = target_->last_audit("promotion.reject");
    EXPECT_EQ(audit["decision"], "rejected");
    EXPECT_EQ(audit["reason"], std::string(500, 'r'));
    EXPECT_EQ(audit["source_name"], "dev");
    const InstanceAnswer shown = target_->call("GET", fmt::format("/api/promotions/{}", id));
    EXPECT_EQ(shown.body["decision_reason"], std::string(500, 'r'));
    const InstanceAnswer again = reject(id, R"({"reason":"x"})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body["status"], "rejected");
    // A rejected promotion cannot be approved afterwards, and the answer gives the status it
    // really has.
    EXPECT_EQ(approve(id).body["status"], "rejected");
}

TEST_F(PromotionRoutes, ProtectedTargetStillDeploysAnApproval) {
    start(TargetOptions{.protected_env = true});
    const auto v1 = source_->deploy(one_route("m", "f"));
    const auto id = received(v1);
    // Makes sure the setting has taken effect, since otherwise the approval below would prove
    // nothing.
    ASSERT_TRUE(target_->release()->protected_environment());
    // The JSON escape arrives as a tab. Cleaning trims both ends and turns the tab into a space,
    // which gives "go live" in the history.
    const InstanceAnswer approved = approve(id, R"({"message":"  go\tlive "})");
    ASSERT_EQ(approved.status, 200) << approved.text;
    EXPECT_EQ(target_->history().front().message, "go live");
}

// A stored bundle that no longer parses can never be deployed, so the attempt to approve it closes
// the promotion with the parser's message as the reason.
TEST_F(PromotionRoutes, DamagedStoredBundleMarksThePromotionFailed) {
    start();
    const auto v1 = source_->deploy(one_route("m", "f"));
    const auto id = received(v1);
    {
        // The lock is held in a block of its own and released before the requests below, because
        // their handlers work on the same database connection.
        auto db = target_->versions->connection()->lock();
        ASSERT_TRUE(db->exec("UPDATE promotions SET bundle = '{broken' WHERE id = " + std::to_string(id)));
    }
    // Reading the review reports the damage but leaves the row pending; otherwise the approval
    // below would be answered with a 409.
    const InstanceAnswer detail = target_->call("GET", fmt::format("/api/promotions/{}", id));
    EXPECT_EQ(detail.status, 500);
    EXPECT_TRUE(detail.body["error"].get<std::string>().starts_with("stored bundle unreadable: ")) << detail.text;

    const InstanceAnswer first = approve(id);
    EXPECT_EQ(first.status, 500);
    EXPECT_TRUE(first.body["error"].get<std::string>().starts_with("stored bundle unreadable: ")) << first.text;
    // The decision is audited as failed although the answer is a 500, because the row was really
    // closed.
    EXPECT_EQ(target_->last_audit("promotion.approve")["decision"], "failed");
    const InstanceAnswer shown = target_->call("GET", "/api/promotions?status=failed");
    ASSERT_EQ(shown.body["promotions"].size(), 1U);
    EXPECT_EQ(shown.body["promotions"][0]["decision_reason"], first.body["error"]);
    // The second attempt is answered from the row's status and does not read the bundle again.
    EXPECT_EQ(approve(id).body["status"], "failed");
}

TEST_F(PromotionRoutes, RefusedDeployLeavesThePromotionPendingWithItsDefinitions) {
    // The table lands in the program's one lookup store: it goes with the
    // test, so that later tests find the store as it was.
    struct DropTable {
        // Runs on the way out of the test, also when an ASSERT ends it early. The result is
        // dropped because the table may not have been created by then.
        ~DropTable() { (void)lookups::lookup_store()->delete_table("promoted_plants"); }
    } drop_table;
    start();
    // A version the source recorded whose flow the target's deploy refuses:
    // an edge to a node that is not there.
    release::versions::VersionMeta meta;
    // The version is written straight into the source's store with a number chosen by hand, so the
    // source never has to deploy this flow.
    meta.number = 9;
    meta.actor = "ann";
    auto flow = pipeline::model::FlowDoc::from_json_text(
        R"({"nodes":[{"id":"src_m","type":"source","match":"m:*"}],"edges":[{"id":"e","from":"src_m","to":"gone"}]})");
    ASSERT_TRUE(flow);
    // The bundle also brings a lookup table, whose fate after the refused deploy is the point of
    // the test.
    release::versions::Defs defs;
    defs.lookups.push_back(release::LookupSchema{.name = "promoted_plants", .columns = {"site"}});
    // Computed once the flow and the definitions are complete. With any other hash the receipt
    // would refuse the bundle and the deploy would not be reached.
    meta.hash = release::versions::version_hash(*flow, defs);
    ASSERT_TRUE(source_->versions->record(meta, *flow, defs));
    // The receipt accepts the flow; the dangling edge is found only by the deploy.
    const auto id = received(9);

    const InstanceAnswer refused = approve(id);
    // This is the deploy's own refusal, which the approval passes on unchanged.
    EXPECT_EQ(refused.status, 422) << refused.text;
    EXPECT_EQ(target_->call("GET", fmt::format("/api/promotions/{}", id)).body["status"], "pending");
    auto table = lookups::lookup_store()->table_info("promoted_plants");
    // The first check is that the lookup worked, the second that the table exists: it was created
    // before the deploy failed and is not taken back.
    ASSERT_TRUE(table);
    EXPECT_TRUE(*table);
}

TEST_F(PromotionRoutes, TwoApprovalsAtOnceDeployOnce) {
    start();
    const auto v1 = source_->deploy(one_route("m", "f"));
    const auto id = received(v1);
    // Counted before the threads start, so that one additional version can be told from two.
    const auto before = target_->history().size();
    InstanceAnswer answers[2];
    std::thread first([&] { answers[0] = approve(id); });
    std::thread second([&] { answers[1] = approve(id); });
    first.join();
    second.join();
    std::multiset<int> statuses = {answers[0].status, answers[1].status};
    // The later approval waits for the first to write its decision and then finds the row closed,
    // so it gets the 409.
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409}));
    for (const auto& answer : answers)
        if (answer.status == 409) EXPECT_EQ(answer.body["status"], "approved");
    // The statuses alone would not show a second deploy; the history does.
    EXPECT_EQ(target_->history().size(), before + 1);
}

// More decisions at once than the pool for blocking work has threads: each
// waits for the one before it without holding a thread the deploys need.
TEST_F(PromotionRoutes, DecisionsAtOnceOutnumberingThePoolAllAnswer) {
    // Each decision names a promotion by its position among those the case files, so several
    // decisions can compete for one promotion.
    struct Case {
        std::string name;
        int promotions;
        std::vector<std::pair<int, std::string>> decisions;  // promotion index, "approve" or "reject"
    };
    const std::vector<Case> cases = {
        {"approvals of one promotion", 1, {{0, "approve"}, {0, "approve"}, {0, "approve"}, {0, "approve"}}},
        {"approvals of distinct promotions", 3, {{0, "approve"}, {1, "approve"}, {2, "approve"}, {0, "approve"}}},
        {"an approval and rejections", 1, {{0, "approve"}, {0, "reject"}, {0, "reject"}, {0, "approve"}}},
    };
    start();
    // Counts on across the cases, so each flow differs from the others. Promotions that wait
    // together would otherwise be refused as duplicates.
    int route = 0;
    for (const auto& c : cases) {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < c.promotions; ++i, ++route)
            ids.push_back(received(source_->deploy(one_route("m" + std::to_string(route), "f" + std::to_string(route)))));
        // Given its full size before the threads start, so that each can write its own element
        // without the vector moving.
        std::vector<InstanceAnswer> answers(c.decisions.size());
        std::vector<std::thread> threads;
        // The index is captured by value because the loop goes on while the threads run.
        for (std::size_t i = 0; i < c.decisions.size(); ++i)
            threads.emplace_back([&, i] {
                const auto& [index, action] = c.decisions[i];
                answers[i] = action == "approve" ? approve(ids[index]) : reject(ids[index], R"({"reason":"no"})");
            });
        for (auto& thread : threads) thread.join();
        // Counts the successes for each promotion. Which decision wins is open, but there must be
        // exactly one: in the second case promotion 0 has two approvals, of which one gets 200 and
        // the other 409.
        std::vector<int> decided(ids.size(), 0);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const int index = c.decisions[i].first;
            if (answers[i].status == 200) {
                ++decided[index];
            } else {
                EXPECT_EQ(answers[i].status, 409) << c.name << ": " << answers[i].text;
            }
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(decided[i], 1) << c.name << ": promotion " << ids[i];
            // The winner's decision has also reached the row, whichever it was.
            EXPECT_NE(target_->call("GET", fmt::format("/api/promotions/{}", ids[i])).body["status"], "pending")
                << c.name;
        }
    }
}

// The flow is live though the row stayed pending: the next decision,
// approval or rejection, records the approval and deploys nothing.
TEST_F(PromotionRoutes, FailedWriteBackIsNotDeployedTwice) {
    start();
    // Both kinds are tried, because approve and reject each have to notice the deployed version
    // before they go on.
    const std::vector<std::string> second_decisions = {"approve", "reject"};
    int route = 0;
    for (const auto& action : second_decisions) {
        const auto v1 = source_->deploy(one_route("m" + std::to_string(route), "f" + std::to_string(route)));
        ++route;
        const auto id = received(v1);
        // Set up before the approval, so that the error it logs is caught.
        core::test_support::LogCapture log("kelm_loom::api::promotions");
        // Works for one write-back only, so it is armed anew in each round.
        routes::promotion_seams::fail_next_promotion_write_back();
        const InstanceAnswer first = approve(id);
        // The approval succeeds all the same, because the flow is live; the failed write shows in
        // the log alone.
        ASSERT_EQ(first.status, 200) << first.text;
        const std::uint64_t version = first.body["version"];
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            fmt::format("error: promotion {} deployed as version {} but the inbox row was not "
                                        "updated: disk I/O error",
                                        id, version)),
                  lines.end());
        // The state under test: a live version whose promotion still looks undecided.
        EXPECT_EQ(target_->call("GET", fmt::format("/api/promotions/{}", id)).body["status"], "pending");

        // Taken after the first deploy, so any further version would come from the second
        // decision.
        const auto recorded = target_->history().size();
        const InstanceAnswer second = action == "approve" ? approve(id) : reject(id, R"({"reason":"too late"})");
        // Even the rejection is answered with "approved", since that is what happened to the
        // promotion.
        EXPECT_EQ(second.status, 409) << action << ": " << second.text;
        EXPECT_EQ(second.body["status"], "approved") << action;
        EXPECT_EQ(target_->history().size(), recorded) << action;
        EXPECT_EQ(target_->live_version(), version) << action;
        const InstanceAnswer shown = target_->call("GET", fmt::format("/api/promotions/{}", id));
        EXPECT_EQ(shown.body["status"], "approved") << action;
        // The row now names the version from the first approval, found through the history.
        EXPECT_EQ(shown.body["deployed_version"], version) << action;
    }
}

// A source whose target "staging" is a stand-in answering what a case sets.
class PromotionSend : public ::testing::Test {
protected:
    void SetUp() override {
        pipeline::ReleaseSettings settings;
        settings.promotion.name = "dev";
        settings.environment = release::EnvironmentConfig{"development", std::nullopt, false};
        // Two names for the same server: one with a token and a trailing slash in its address, one
        // without either. The server is a member, so it is already running here and its address is
        // known.
        settings.promotion.targets = {
            release::PromotionTarget{.name = "staging", .url = target_.url() + "/", .token = "t0k", .environment = {}},
            release::PromotionTarget{.name = "open", .url = target_.url(), .token = "", .environment = {}}};
        source_ = std::make_unique<PromotionInstance>(settings);
    }
    // The timeout is a setting of the whole process, so it is put back after each test and not
    // left shortened for later ones.
    void TearDown() override { routes::promotion_seams::set_promotion_send_timeout(std::nullopt); }

    InstanceAnswer send(const std::string& body) { return source_->call("POST", "/api/promotions/send", body); }

    // Guards reply_, which the test sets while the server's handler reads it. Both are declared
    // before the server, so they are destroyed after it.
    std::mutex mutex_;
    net::testing::CannedReply reply_;
    // The place the redirect case points to; a request arriving here would mean that the sender
    // followed it.
    net::testing::LoopbackHttpServer elsewhere_{[](const net::testing::SeenRequest&) {
        return net::testing::CannedReply{.status = 200, .body = "{}", .headers = {}};
    }};
    net::testing::LoopbackHttpServer target_{[this](const net::testing::SeenRequest&) {
        // Each request gets a copy of the reply that is set at that moment.
        std::lock_guard lock(mutex_);
        return reply_;
    }};
    std::unique_ptr<PromotionInstance> source_;
};

TEST_F(PromotionSend, TargetAnswersAsTheEditorSeesThem) {
    const std::uint64_t live = source_->deploy(one_route("m", "f"));
    ASSERT_GT(live, 0U);
    // Longer than the part of a remote error that goes into the message: 100 characters go in, 80
    // come out, and "remote" keeps the full text.
    const std::string long_error(100, 'e');
    // A plain-text reply is also cut, from 3000 characters to 2000.
    const std::string text(3000, 't');
    struct Case {
        const char* name;
        net::testing::CannedReply reply;
        int status;
        json body;
        json remote_id;  // null: none audited
    };
    // A 2xx from the target gives the caller a 200 and anything else a 502, with the target's
    // status in the text. The status decides alone: a body that is too long or does not arrive
    // whole counts as empty and does not turn a success into a failure.
    const std::vector<Case> cases = {
        {"created with an id", {.status = 201, .body = R"({"id":12,"status":"pending"})", .headers = {}}, 200,
         json{{"ok", true}, {"target", "staging"}, {"sent_version", live},
              {"remote", {{"id", 12}, {"status", "pending"}}}},
         12},
        {"plain text", {.status = 200, .body = text, .headers = {}}, 200,
         json{{"ok", true}, {"target", "staging"}, {"sent_version", live}, {"remote", std::string(2000, 't')}},
         nullptr},
        {"refused with an error", {.status = 401, .body = json{{"error", long_error}}.dump(), .headers = {}}, 502,
         json{{"ok", false},
              {"error", "target 'staging' refused the promotion (401): " + std::string(80, 'e')},
              {"remote", {{"error", long_error}}}},
         nullptr},
        {"500 without a body", {.status = 500, .body = "", .headers = {}}, 502,
         json{{"ok", false}, {"error", "target 'staging' refused the promotion (500)"}, {"remote", ""}}, nullptr},
        {"an answer longer than 1 MiB", {.status = 200, .body = std::string(5 * 1024 * 1024, 'x'), .headers = {}},
         200, json{{"ok", true}, {"target", "staging"}, {"sent_version", live}, {"remote", ""}}, nullptr},
        {"a redirect", {.status = 302, .body = "", .headers = {{"Location", elsewhere_.url() + "/api/promotions"}}},
         502, json{{"ok", false}, {"error", "target 'staging' refused the promotion (302)"}, {"remote", ""}},
         nullptr},
        // The target took the promotion; a body that does not arrive whole counts as empty.
        {"a body cut off after its head",
         {.status = 201, .body = R"({"id":12})", .headers = {}, .announced_length = 1000}, 200,
         json{{"ok", true}, {"target", "staging"}, {"sent_version", live}, {"remote", ""}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Held only while the reply is set. Were it still held during the send, the server's
            // handler would wait for it and never answer.
            std::lock_guard lock(mutex_);
            reply_ = c.reply;
        }
        const InstanceAnswer answer = send(R"({"target":"staging"})");
        EXPECT_EQ(answer.status, c.status);
        // The message shows the first 300 characters, because some cases carry very long bodies.
        EXPECT_EQ(answer.body, c.body) << answer.text.substr(0, 300);
        const json audit = source_->last_audit("promotion.send");
        EXPECT_EQ(audit["remote_status"], c.reply.status);
        // An audit without the id is read as null, so one comparison covers both kinds of case.
        EXPECT_EQ(audit.contains("remote_id") ? audit["remote_id"] : json(nullptr), c.remote_id);
        // Failures name the target's status in the audit; successes must not leave an error there.
        if (c.status == 502) EXPECT_EQ(audit["error"], fmt::format("target answered {}", c.reply.status));
        else EXPECT_FALSE(audit.contains("error")) << audit.dump();
    }
    // The redirect was reported as a refusal and not followed, so neither the bundle nor the token
    // went to another address.
    EXPECT_TRUE(elsewhere_.requests().empty());
    const auto seen = target_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().target, "/api/promotions");
    EXPECT_EQ(seen.front().headers.at("authorization"), "Bearer t0k");
    EXPECT_EQ(seen.front().headers.at("content-type"), "application/json");
}

TEST_F(PromotionSend, RefusalsBeforeAndAroundTheExchange) {
    ASSERT_GT(source_->deploy(one_route("m", "f")), 0U);
    {
        std::lock_guard lock(mutex_);
        // The target would accept anything, so the refusals below come from the source itself.
        reply_ = {.status = 201, .body = "{}", .headers = {}};
    }
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // Target names are matched with their case, and version 7 does not exist because a single
    // deploy has been made.
    const std::vector<Case> cases = {
        {R"({"target":"Staging"})", 400, "unknown promotion target 'Staging'"},
        {R"({"target":"staging","version":7})", 404, "version 7 is not in the history"},
    };
    for (const auto& c : cases) {
        const InstanceAnswer answer = send(c.body);
        EXPECT_EQ(answer.status, c.status) << answer.text;
        EXPECT_EQ(answer.body["error"], c.error);
    }
    // A negative version and a missing target are faults of the body's form and get 422, unlike
    // the values above, which are well formed but unknown.
    EXPECT_EQ(send(R"({"target":"staging","version":-1})").status, 422);
    EXPECT_EQ(send(R"({"version":1})").status, 422);

    // Without a token no Authorization header goes out; a message replaces
    // the version's own only when something is left of it.
    ASSERT_EQ(send(R"({"target":"open","message":" \u0001 "})").status, 200);
    ASSERT_EQ(send(R"({"target":"open","message":" hotfix "})").status, 200);
    // The two sends above are the last two requests the target saw, so they are picked from the
    // end.
    const auto seen = target_.requests();
    ASSERT_GE(seen.size(), 2U);
    const auto& plain = seen[seen.size() - 2];
    EXPECT_FALSE(plain.headers.contains("authorization"));
    // Cleaning leaves nothing of spaces and a control character, so the version's own message
    // stays, and this version has none.
    EXPECT_EQ(json::parse(plain.body)["payload"]["source"]["message"], nullptr);
    EXPECT_EQ(json::parse(seen.back().body)["payload"]["source"]["message"], "hotfix");

    // The key is deleted while the source is running and after it has sent, which shows that a
    // send notices a missing key without a restart.
    std::filesystem::remove(source_->release()->settings().data_dir / "promotion.key");
    const InstanceAnswer keyless = send(R"({"target":"staging"})");
    // Refused before anything is sent, with a code that tells it from other conflicts.
    EXPECT_EQ(keyless.status, 409);
    EXPECT_EQ(keyless.body["code"], "no_signing_key");
    EXPECT_EQ(source_->last_audit("promotion.send")["error"], "no signing key");
}

TEST_F(PromotionSend, TargetThatNeverAnswersIsUnreachable) {
    ASSERT_GT(source_->deploy(one_route("m", "f")), 0U);
    {
        std::lock_guard lock(mutex_);
        // The server takes the request and then keeps silent, so only the sender's timeout can end
        // the exchange.
        reply_ = {.status = 200, .body = "", .headers = {}, .hang = true};
    }
    // Shortened so that the test does not wait for the regular timeout; TearDown restores it.
    routes::promotion_seams::set_promotion_send_timeout(std::chrono::milliseconds(300));
    const InstanceAnswer answer = send(R"({"target":"staging"})");
    EXPECT_EQ(answer.status, 502);
    // Only the start of the text is compared, since the rest is the wording of the network error.
    EXPECT_TRUE(answer.body["error"].get<std::string>().starts_with("target 'staging' unreachable: ")) << answer.text;
    EXPECT_EQ(source_->last_audit("promotion.send")["error"], "target unreachable");
}

TEST(PromotionSendText, TrailingSlashesGo) {
    // Slashes go from the end only; the two after the scheme stay.
    EXPECT_EQ(routes::trim_trailing_slashes("http://a:1//"), "http://a:1");
    EXPECT_EQ(routes::trim_trailing_slashes("http://a:1"), "http://a:1");
    EXPECT_EQ(routes::trim_trailing_slashes("///"), "");
}

}  // namespace
}  // namespace kelm::api
