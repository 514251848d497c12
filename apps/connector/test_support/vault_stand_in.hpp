// A stand-in for a Vault server in tests: the KV v2 read
// (GET /v1/{mount}/data/{path} with X-Vault-Token) and the AppRole login
// (POST /v1/auth/{mount}/login) with Vault's JSON bodies and statuses.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "test_support/loopback_http_server.hpp"

namespace kelm::secrets::testing {

using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using net::testing::SeenRequest;

class VaultStandIn {
public:
    VaultStandIn() : server_([this](const SeenRequest& r) { return answer(r); }) {}

    std::string addr() const { return server_.url(); }
    std::vector<SeenRequest> requests() const { return server_.requests(); }

    // Stores the data of a KV v2 secret at `path` below the mount "secret".
    void put(const std::string& path, nlohmann::json data, const std::string& mount = "secret") {
        std::lock_guard lock(mutex_);
        secrets_["/v1/" + mount + "/data/" + path] = std::move(data);
    }
    void accept_token(const std::string& token) {
        std::lock_guard lock(mutex_);
        tokens_.insert(token);
    }
    // Forgets every token, as a restarted or revoked server does.
    void revoke_tokens() {
        std::lock_guard lock(mutex_);
        tokens_.clear();
    }
    // The AppRole credentials it accepts and the lease of the tokens it
    // hands out (`lease_duration` as sent, absent when null).
    void approle(std::string role_id, std::string secret_id, nlohmann::json lease_duration,
                 std::string mount = "approle") {
        std::lock_guard lock(mutex_);
        role_id_ = std::move(role_id);
        secret_id_ = std::move(secret_id);
        lease_ = std::move(lease_duration);
        approle_mount_ = std::move(mount);
    }
    // Tokens it issues can read nothing (a policy without the path).
    void deny_issued_tokens(bool deny) {
        std::lock_guard lock(mutex_);
        deny_issued_ = deny;
    }
    // Reads of this secret are refused with 403, whatever the token.
    void forbid(const std::string& path, const std::string& mount = "secret") {
        std::lock_guard lock(mutex_);
        forbidden_.insert("/v1/" + mount + "/data/" + path);
    }
    // Answers every request with this reply instead.
    void override_with(std::optional<CannedReply> reply) {
        std::lock_guard lock(mutex_);
        override_ = std::move(reply);
    }
    int logins() const {
        std::lock_guard lock(mutex_);
        return logins_;
    }

private:
    static CannedReply json_reply(int status, const nlohmann::json& body) {
        return CannedReply{status, body.dump(), {{"Content-Type", "application/json"}}};
    }

    CannedReply answer(const SeenRequest& r) {
        std::lock_guard lock(mutex_);
        if (override_) return *override_;
        if (r.method == "POST" && r.target == "/v1/auth/" + approle_mount_ + "/login") return login(r);
        if (r.method != "GET") return json_reply(405, {{"errors", nlohmann::json::array()}});
        const auto token = r.headers.find("x-vault-token");
        if (token == r.headers.end() || !tokens_.contains(token->second) ||
            (deny_issued_ && token->second.starts_with("hvs.issued-")) || forbidden_.contains(r.target))
            return json_reply(403, {{"errors", {"permission denied"}}});
        const auto it = secrets_.find(r.target);
        if (it == secrets_.end()) return json_reply(404, {{"errors", nlohmann::json::array()}});
        return json_reply(200, {{"request_id", "0b8a5f7e-1c2d-4e3f-9a0b-1c2d3e4f5a6b"},
                                {"lease_id", ""},
                                {"renewable", false},
                                {"lease_duration", 0},
                                {"data", {{"data", it->second}, {"metadata", {{"version", 1}, {"destroyed", false}}}}},
                                {"wrap_info", nullptr},
                                {"warnings", nullptr},
                                {"auth", nullptr}});
    }

    CannedReply login(const SeenRequest& r) {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || body.value("role_id", "") != role_id_ || body.value("secret_id", "") != secret_id_)
            return json_reply(400, {{"errors", {"invalid role or secret ID"}}});
        ++logins_;
        const std::string token = "hvs.issued-" + std::to_string(logins_);
        tokens_.insert(token);
        nlohmann::json auth = {{"client_token", token},
                               {"accessor", "acc-" + std::to_string(logins_)},
                               {"policies", {"default", "app"}},
                               {"renewable", true}};
        if (!lease_.is_null()) auth["lease_duration"] = lease_;
        return json_reply(200, {{"request_id", "req"}, {"lease_duration", 0}, {"data", nullptr}, {"auth", auth}});
    }

    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> secrets_;
    std::set<std::string> tokens_;
    std::set<std::string> forbidden_;
    std::string role_id_, secret_id_, approle_mount_ = "approle";
    nlohmann::json lease_;
    bool deny_issued_ = false;
    std::optional<CannedReply> override_;
    int logins_ = 0;
    // Last: it answers on its own thread and must stop before the rest goes.
    LoopbackHttpServer server_;
};

}  // namespace kelm::secrets::testing
