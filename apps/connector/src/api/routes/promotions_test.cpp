/*
 * Checks the promotion settings view on two levels: as the JSON that PromotionsApi::settings
 * builds from hand-made settings, and as the reply of GET /api/promotion through a full router.
 * The direct tests need only a temporary data directory, whose missing, fresh or broken key file
 * decides the key members. The route tests share a fixture whose slots object is held by both the
 * test and the router, so a test can bring up release management between two requests. Whole
 * replies are compared as exact text, so member order counts as well.
 */
#include "api/routes/promotions.hpp"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_test_support.hpp"
#include "api/routes/routes.hpp"
#include "core/signing_key.hpp"
#include "engine/deploy/deploy_test_support.hpp"
#include "engine/executor/release_manager.hpp"
#include "iam/store/audit_log.hpp"
#include "iam/store/store_test_support.hpp"
#include "release/promotion/promotion_command.hpp"

namespace kelm::api {
namespace {

using nlohmann::json;
using routes::PromotionsApi;

TEST(PromotionSettings, EnvironmentApproverAndTargetsAsShown) {
    secrets::testing::TempDir dir;
    struct Case {
        const char* name;
        std::optional<release::EnvironmentConfig> environment;
        std::string approver_role;
        std::string environment_json;
        const char* approver;
    };
    // The approver role is trimmed and read without regard to case, so " Editor " gives "editor",
    // while "viewer" and "" fall back to "admin". A missing or blank colour is chosen from the
    // name: "Prod" gives #dc2626, but "PROD-EU" gets #64748b, so merely starting with "prod" is
    // not enough.
    const Case cases[] = {
        {"no section", std::nullopt, "admin", R"({"color":null,"configured":false,"name":"","protected":false})",
         "admin"},
        {"Prod without colour", release::EnvironmentConfig{"Prod", std::nullopt, true}, " Editor ",
         R"({"color":"#dc2626","configured":true,"name":"Prod","protected":true})", "editor"},
        {"PROD-EU", release::EnvironmentConfig{"PROD-EU", std::nullopt, false}, "viewer",
         R"({"color":"#64748b","configured":true,"name":"PROD-EU","protected":false})", "admin"},
        {"padded colour", release::EnvironmentConfig{"dev", " #123456 ", false}, "",
         R"({"color":"#123456","configured":true,"name":"dev","protected":false})", "admin"},
        {"blank colour", release::EnvironmentConfig{"dev", "   ", false}, "EDITOR",
         R"({"color":"#059669","configured":true,"name":"dev","protected":false})", "editor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipeline::ReleaseSettings settings;
        settings.environment = c.environment;
        settings.promotion.approver_role = c.approver_role;
        settings.data_dir = dir.path();
        const json view = PromotionsApi::settings(settings);
        EXPECT_EQ(view["environment"].dump(), c.environment_json);
        EXPECT_EQ(view["approver_role"], c.approver);
    }

    pipeline::ReleaseSettings settings;
    settings.data_dir = dir.path();
    settings.promotion.targets = {
        release::PromotionTarget{
            .name = "prod", .url = "https://prod:3000", .token = "s3cret-token", .environment = "prod"},
        release::PromotionTarget{
            .name = "qa", .url = "http://deploy:pa55word@qa", .token = std::nullopt, .environment = std::nullopt}};
    settings.promotion.trusted_sources = {
        release::TrustedSource{.name = "dev-a", .public_key = "zemGSzm8OOdyIi6LvMYwLohtAZ6PKtPYLxwLAK8JJBw="}};
    const std::string text = PromotionsApi::settings(settings).dump();
    // The login part of the address, `deploy:pa55word`, comes out as ***, and a target without an
    // environment shows null rather than losing the member.
    EXPECT_EQ(text, R"({"approver_role":"admin","environment":{"color":null,"configured":false,"name":"",)"
                    R"("protected":false},"public_key":null,"signing_ready":false,"targets":[)"
                    R"({"environment":"prod","name":"prod","url":"https://prod:3000"},)"
                    R"({"environment":null,"name":"qa","url":"http://***@qa"}],"trusted_sources":["dev-a"]})");
    // These still fail on a leaked token, password or key if the expected text above is ever
    // changed to include one.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("pa55word"), std::string::npos);
    EXPECT_EQ(text.find("zemG"), std::string::npos);
}

TEST(PromotionSettings, AKeyMadeByKeygenShowsOnTheNextCall) {
    secrets::testing::TempDir dir;
    pipeline::ReleaseSettings settings;
    settings.data_dir = dir.path();
    settings.promotion.key_file = "keys/src.key";
    EXPECT_EQ(PromotionsApi::settings(settings)["public_key"], nullptr);
    EXPECT_EQ(PromotionsApi::settings(settings)["signing_ready"], false);

    // The command takes the key path from this file, while the view takes it from `settings`, so
    // both must name keys/src.key.
    std::ofstream(dir / "config.yaml") << "promotion:\n  key_file: keys/src.key\n";
    std::vector<std::string> args = {"keygen", "--config", (dir / "config.yaml").string(), "--data-dir",
                                     dir.path().string()};
    std::ostringstream out, err;
    ASSERT_EQ(release::promotion::run_promotion_command(args, out, err, {}), 0) << err.str();
    const std::string printed = out.str();
    const auto at = printed.find("Public key: ") + 12;
    const std::string public_key = printed.substr(at, printed.find('\n', at) - at);

    const json view = PromotionsApi::settings(settings);
    EXPECT_EQ(view["public_key"], public_key);
    EXPECT_EQ(view["signing_ready"], true);

    // Opening the stream truncates the file, so the good key is gone; since the settings object
    // has not changed, only a fresh read of the file can turn signing_ready false.
    std::ofstream(dir / "keys" / "src.key") << "broken";
    EXPECT_EQ(PromotionsApi::settings(settings)["signing_ready"], false);
}

// Slots whose contents a test can swap between requests; a null `release` stands for release
// management that has not started.
class PromotionSlots : public EngineSlots {
public:
    std::shared_ptr<pipeline::PipelineExecutor> exec;
    std::shared_ptr<pipeline::ReleaseManager> release;
    std::shared_ptr<pipeline::PipelineExecutor> executor() const override { return exec; }
    std::shared_ptr<const pipeline::deploy::FlowServices> flow_services() const override { return nullptr; }
    std::shared_ptr<pipeline::ReleaseManager> release_manager(
        const std::shared_ptr<pipeline::PipelineExecutor>&) const override {
        return release;
    }
};

class PromotionRoute : public iam::testing::StoresFixture {
protected:
    // The router goes first because its security options hold the stores that the base class tears
    // down last.
    void TearDown() override {
        router_.reset();
        bench_.reset();
        StoresFixture::TearDown();
    }
    http::Response get() {
        // Built on the first request and kept, so later requests in the same test reach the same
        // router and see changes made to slots_ in between.
        if (!router_) {
            auto security = std::make_shared<ApiSecurity>();
            security->bind_addr = "127.0.0.1";
            security->iam->api_token = testing::kToken;
            security->iam->stores = stores_;
            RouterOptions options;
            options.security = security;
            options.state = std::make_shared<ApiStateData>();
            options.state->engine = slots_;
            router_ = routes::build_router(std::move(options));
        }
        auto request = testing::make_request("GET", "/api/promotion", {testing::bearer()}, "");
        return testing::exchange(*router_, request).response;
    }

    std::unique_ptr<pipeline::deploy::testing::DeployBench> bench_ =
        std::make_unique<pipeline::deploy::testing::DeployBench>(std::nullopt);
    std::shared_ptr<PromotionSlots> slots_ = std::make_shared<PromotionSlots>();
    std::shared_ptr<Router> router_;
};

TEST_F(PromotionRoute, AnswersOnceReleaseManagementRuns) {
    slots_->exec = bench_->engine;
    auto before = get();
    EXPECT_EQ(before.status, 503);
    EXPECT_EQ(before.body, R"({"error":"release management is not initialised","ok":false})");

    secrets::testing::TempDir dir;
    pipeline::ReleaseSettings settings;
    settings.data_dir = dir.path();
    settings.environment = release::EnvironmentConfig{"staging", std::nullopt, false};
    // The settings are all this endpoint reads, so the other parts may be null.
    slots_->release =
        std::make_shared<pipeline::ReleaseManager>(pipeline::ReleaseParts{settings, nullptr, nullptr, {}});
    auto after = get();
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, R"({"approver_role":"admin","environment":{"color":"#d97706","configured":true,)"
                          R"("name":"staging","protected":false},"public_key":null,"signing_ready":false,)"
                          R"("targets":[],"trusted_sources":[]})");
}

TEST_F(PromotionRoute, ReadingTheSettingsIsNotAudited) {
    slots_->exec = bench_->engine;
    secrets::testing::TempDir dir;
    pipeline::ReleaseSettings settings;
    settings.data_dir = dir.path();
    slots_->release =
        std::make_shared<pipeline::ReleaseManager>(pipeline::ReleaseParts{settings, nullptr, nullptr, {}});
    // The query check is EXPECT rather than ASSERT, as a gtest ASSERT returns without a value and
    // does not compile in a lambda that returns one; after a failed query the count is 0.
    const auto rows_now = [&] {
        auto rows = stores_.audit->query(iam::AuditFilter{});
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? rows->size() : 0;
    };
    const auto before = rows_now();
    // ASSERT stops here on any other status, since a refused request would say nothing about
    // reading the settings.
    ASSERT_EQ(get().status, 200);
    EXPECT_EQ(rows_now(), before);
}

}  // namespace
}  // namespace kelm::api
