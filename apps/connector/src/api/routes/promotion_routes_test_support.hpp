// A whole instance for the promotion route tests: a real engine with
// release management over its own directories, identity stores with named
// tokens, its signing key, and the real router; and a loopback HTTP address
// that hands what it receives to an instance's router, so one instance
// sends to another over real HTTP.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_test_support.hpp"
#include "api/routes/routes.hpp"
#include "core/base64.hpp"
#include "core/ed25519.hpp"
#include "core/signing_key.hpp"
#include "engine/deploy/deploy_test_support.hpp"
#include "engine/executor/release_manager.hpp"
#include "flow/vars/vars_store.hpp"
#include "iam/store/audit_log.hpp"
#include "iam/store/identity_stores.hpp"
#include "release/versions/version_store.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::api::testing {

class InstanceSlots : public EngineSlots {
public:
    std::shared_ptr<pipeline::PipelineExecutor> exec;
    std::shared_ptr<pipeline::ReleaseManager> release;
    std::shared_ptr<const pipeline::deploy::FlowServices> services;
    std::shared_ptr<pipeline::PipelineExecutor> executor() const override { return exec; }
    std::shared_ptr<const pipeline::deploy::FlowServices> flow_services() const override { return services; }
    std::shared_ptr<pipeline::ReleaseManager> release_manager(
        const std::shared_ptr<pipeline::PipelineExecutor>&) const override {
        return release;
    }
};

struct InstanceAnswer {
    int status = 0;
    nlohmann::json body;
    std::string text;
};

class PromotionInstance {
public:
    // `settings.data_dir` is filled in; the instance gets a signing key.
    explicit PromotionInstance(pipeline::ReleaseSettings settings, release::vars::VarMap config_vars = {},
                               std::optional<core::KeyPair> key = std::nullopt) {
        settings.data_dir = bench_.data_dir();
        if (!key) {
            auto made = core::generate_key_pair();
            EXPECT_TRUE(made);
            key = *made;
        }
        key_ = *key;
        const auto document = core::pkcs8_v2_document(key_);
        std::ofstream(bench_.data_dir() / "promotion.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(document.data()), static_cast<std::streamsize>(document.size()));

        auto opened = iam::open_identity_stores(identity_dir_.path(), nullptr);
        EXPECT_TRUE(opened) << opened.error().chain();
        stores_ = *opened;
        auto store = release::versions::VersionStore::open(release_dir_ / "versions.db");
        EXPECT_TRUE(store) << store.error().chain();
        versions = *store;
        vars = std::make_shared<release::vars::VarsStore>(release_dir_.path(), std::move(config_vars));
        slots_->release = std::make_shared<pipeline::ReleaseManager>(
            pipeline::ReleaseParts{std::move(settings), versions, this->vars, {}});
        bench_.services.seed = nullptr;
        bench_.load();
        EXPECT_TRUE(bench_.engine->flow_state().set_release_manager(slots_->release));
        slots_->exec = bench_.engine;
        slots_->services = std::make_shared<const pipeline::deploy::FlowServices>(bench_.services);

        auto security = std::make_shared<ApiSecurity>();
        security->bind_addr = "127.0.0.1";
        security->iam->api_token = kToken;
        security->iam->stores = stores_;
        RouterOptions options;
        options.security = security;
        options.state = std::make_shared<ApiStateData>();
        options.state->engine = slots_;
        // As in the service: blocking routes, the routes' store work and the
        // engine's deploys share one small pool.
        options.state->blocking = bench_.services.blocking;
        options.blocking = [pool = bench_.services.blocking](std::function<void()> work) {
            boost::asio::post(pool, std::move(work));
        };
        router = routes::build_router(std::move(options));
    }

    // A named API token of that role; its plain text.
    std::string token(const std::string& name, iam::Role role) {
        auto created = stores_.store->create_token(name, role, "admin", std::nullopt);
        EXPECT_TRUE(created) << created.error().chain();
        return created ? created->plain : std::string();
    }

    InstanceAnswer call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                std::optional<std::string> token = std::nullopt) {
        std::vector<http::Header> headers = {
            token ? http::Header{"Authorization", "Bearer " + *token} : bearer()};
        if (body) headers.push_back({"Content-Type", "application/json"});
        auto request = make_request(std::move(method), std::move(target), std::move(headers), body.value_or(""));
        auto response = exchange(*router, request).response;
        InstanceAnswer answer{response.status, nlohmann::json(), response.body};
        answer.body = nlohmann::json::parse(response.body, nullptr, false);
        return answer;
    }

    // A recorded, live version of this document.
    std::uint64_t deploy(std::string_view doc) {
        auto done = bench_.deploy(doc);
        EXPECT_TRUE(done) << (done ? std::string()
                                   : done.error().message +
                                         (done.error().issues.empty() ? "" : done.error().issues.front().message));
        return done ? done->version : 0;
    }

    std::vector<nlohmann::json> audit_rows(const std::string& action) {
        iam::AuditFilter filter;
        filter.action = action;
        auto rows = stores_.audit->query(filter);
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? *rows : std::vector<nlohmann::json>{};
    }
    // The detail of the newest audit row of the action.
    nlohmann::json last_audit(const std::string& action) {
        const auto rows = audit_rows(action);
        EXPECT_FALSE(rows.empty()) << action;
        return rows.empty() ? nlohmann::json() : rows.front()["detail"];
    }

    std::vector<release::versions::VersionMeta> history() {
        auto list = versions->list();
        EXPECT_TRUE(list);
        return list ? *list : std::vector<release::versions::VersionMeta>{};
    }

    std::string public_key() const { return public_key_text(key_); }
    static std::string public_key_text(const core::KeyPair& key) {
        return core::base64_encode(std::span<const std::uint8_t>(key.public_key));
    }
    const core::KeyPair& key() const { return key_; }
    std::uint64_t live_version() const { return bench_.live_version(); }
    std::shared_ptr<pipeline::ReleaseManager> release() const { return slots_->release; }

    std::shared_ptr<release::versions::VersionStore> versions;
    std::shared_ptr<release::vars::VarsStore> vars;
    std::shared_ptr<Router> router;

private:
    pipeline::deploy::testing::DeployBench bench_{std::nullopt};
    secrets::testing::TempDir release_dir_;
    secrets::testing::TempDir identity_dir_;
    iam::IdentityStores stores_;
    std::shared_ptr<InstanceSlots> slots_ = std::make_shared<InstanceSlots>();
    core::KeyPair key_;
};

// A loopback address whose requests go to the instance's router.
inline net::testing::LoopbackHttpServer::Handler forward_to(PromotionInstance& instance) {
    return [&instance](const net::testing::SeenRequest& seen) {
        std::vector<http::Header> headers;
        for (const auto& [name, value] : seen.headers)
            if (name == "authorization" || name == "content-type") headers.push_back({name, value});
        auto request = make_request(seen.method, seen.target, std::move(headers), seen.body);
        auto response = exchange(*instance.router, request).response;
        return net::testing::CannedReply{.status = response.status, .body = response.body, .headers = {}};
    };
}

}  // namespace kelm::api::testing
