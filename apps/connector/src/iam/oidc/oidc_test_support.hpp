// Test helpers for single sign-on: RSA signing keys made by OpenSSL, and a
// small identity provider on loopback whose discovery, key set and token
// replies each test chooses. Included by tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/base64.hpp"
#include "http/http_server.hpp"

namespace kelm::iam::testing {

using Bytes = std::vector<std::uint8_t>;

// Lets a unique_ptr own an OpenSSL key; unique_ptr skips the deleter for null, so a key that could
// not be made is not passed to it.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// An RSA key that signs RS256 tokens and describes itself as a JWK.
class RsaSigner {
public:
    explicit RsaSigner(std::string kid) : kid_(std::move(kid)) {}

    const std::string& kid() const { return kid_; }

    // Publishes just the modulus and the public exponent, each as big-endian bytes in unpadded
    // base64url. The kid here is the one sign() puts in the token header, which is how a verifier
    // pairs a token with this key.
    nlohmann::json jwk() const {
        return {{"kty", "RSA"},
                {"kid", kid_},
                {"use", "sig"},
                {"n", b64(param(OSSL_PKEY_PARAM_RSA_N))},
                {"e", b64(param(OSSL_PKEY_PARAM_RSA_E))}};
    }

    // Builds the compact form header.claims.signature, where the signature covers the first two
    // encoded parts and the dot between them. Claims are signed as given with no check, so a test
    // can produce an expired or otherwise wrong token that still verifies.
    std::string sign(const nlohmann::json& claims) const {
        const nlohmann::json header = {{"alg", "RS256"}, {"kid", kid_}, {"typ", "JWT"}};
        const std::string signing = core::base64url_encode(header.dump()) + "." + core::base64url_encode(claims.dump());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // No padding mode is set because OpenSSL's default for RSA keys, PKCS#1 v1.5, is the one
        // RS256 requires.
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()), 1);
        std::size_t len = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(signing.data());
        // With a null buffer this call signs nothing and reports the largest possible size, 256
        // bytes for a 2048-bit key. The second call writes the signature and sets len to the size
        // used.
        EVP_DigestSign(ctx, nullptr, &len, data, signing.size());
        Bytes sig(len);
        EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, data, signing.size()), 1);
        sig.resize(len);
        EVP_MD_CTX_free(ctx);
        return signing + "." + b64(sig);
    }

private:
    static std::string b64(const Bytes& bytes) { return core::base64url_encode(std::span<const std::uint8_t>(bytes)); }
    // Reads one public number of the key. Because bn is null on entry, OpenSSL allocates it and
    // this function must free it. BN_num_bytes gives the shortest length, so no leading zero byte
    // appears: the exponent 65537 comes out as the three bytes 01 00 01.
    Bytes param(const char* name) const {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key_.get(), name, &bn), 1);
        Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    }

    std::string kid_;
    // Each signer generates its own key, so two signers given the same kid still differ, and a
    // token from one fails against the key of the other.
    std::unique_ptr<EVP_PKEY, PkeyFree> key_{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))};
};

// What the provider received on one path.
struct SeenRequest {
    std::string method;
    std::vector<http::Header> headers;
    std::string body;
};

// An identity provider on 127.0.0.1 with an ephemeral port. Paths without a
// chosen reply answer 404; every request is counted and kept; a held path
// answers only when the test releases it.
class FakeProvider {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };

    // The port is bound before the thread starts, so base() is usable as soon as the constructor
    // returns. The work guard keeps run() from returning while no request is pending.
    FakeProvider() : service_(std::make_shared<Service>()) {
        auto bound = http::HttpServer::bind(io_, "127.0.0.1:0", service_);
        EXPECT_TRUE(bound) << bound.error().message;
        server_ = std::move(*bound);
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    // The server is shut down while the loop thread still runs, with up to two seconds to finish.
    // Only then is the loop stopped, which makes run() return even if handlers remain queued. The
    // join comes last, since destroying a joinable std::thread ends the process.
    ~FakeProvider() {
        server_->shutdown();
        server_->wait(std::chrono::milliseconds(2000));
        work_.reset();
        io_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    // Replaces any earlier reply for the path and applies to requests handled from now on; one
    // already held keeps the reply it was given on arrival.
    void set(const std::string& path, Reply reply) {
        std::lock_guard lock(service_->mu);
        service_->replies[path] = std::move(reply);
    }
    void set_json(const std::string& path, const nlohmann::json& body, int status = 200) {
        set(path, Reply{status, body.dump()});
    }
    // A discovery document naming this provider's /authorize, /token and /jwks.
    nlohmann::json discovery(const std::string& issuer) const {
        // The issuer is a parameter, apart from the endpoints, so a test can announce one that
        // differs from the address serving the document.
        return {{"issuer", issuer},
                {"authorization_endpoint", base() + "/authorize"},
                {"token_endpoint", base() + "/token"},
                {"jwks_uri", base() + "/jwks"}};
    }
    // Discovery for the issuer base(), and a key set of these signers.
    void serve_standard(const std::vector<const RsaSigner*>& signers) {
        // The keys are copied into the reply as JSON, so the signers need not outlive this call.
        // Calling again with other signers replaces the key set, which to a client looks like a
        // key rotation.
        set_json("/.well-known/openid-configuration", discovery(base()));
        nlohmann::json keys = nlohmann::json::array();
        for (const auto* s : signers) keys.push_back(s->jwk());
        set_json("/jwks", {{"keys", keys}});
    }

    // Replies on `path` wait from now on until release(path).
    void hold(const std::string& path) {
        std::lock_guard lock(service_->mu);
        service_->holding.insert(path);
    }
    // Whether `n` requests on `path` are waiting within `limit`.
    bool wait_held(const std::string& path, std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(service_->mu);
        // The predicate is checked before the first wait, so requests held before this call count
        // too. On a timeout the result is false.
        return service_->held_changed.wait_for(lock, limit, [&] { return service_->held[path].size() >= n; });
    }
    // Sends the waiting replies; later requests on `path` are answered at once.
    void release(const std::string& path) {
        std::vector<std::function<void()>> sends;
        {
            // Ending the hold and taking the waiting sends happen under one lock. Otherwise a
            // request arriving in between could be held after the list was taken and stay
            // unanswered.
            std::lock_guard lock(service_->mu);
            service_->holding.erase(path);
            sends = std::move(service_->held[path]);
            service_->held.erase(path);
        }
        // The sends run on the loop thread, not the test's, and outside the lock.
        for (auto& send : sends) boost::asio::post(io_, std::move(send));
    }

    // Counts requests on arrival, so those still held are included; a path never requested gives
    // 0.
    int hits(const std::string& path) const {
        std::lock_guard lock(service_->mu);
        return static_cast<int>(service_->seen.count(path) ? service_->seen.at(path).size() : 0);
    }
    // Needs at least one earlier request on the path, as at() throws otherwise. The copy stays
    // valid while further requests arrive.
    SeenRequest last(const std::string& path) const {
        std::lock_guard lock(service_->mu);
        return service_->seen.at(path).back();
    }

private:
    struct Service : http::Service {
        void on_head(http::Request&, std::function<void(http::HeadDecision)> done) override { done({}); }
        void handle(http::Request& request, std::function<void(http::Reply)> done) override {
            // Replies and records are filed without the query: "/authorize?x=1" counts as
            // "/authorize". With no '?', find gives npos and substr keeps the whole target.
            std::string path = request.target.substr(0, request.target.find('?'));
            Reply reply{404, R"({"error":"not_found"})"};
            http::Response response;
            {
                std::lock_guard lock(mu);
                // Recorded before the hold check, so a test can inspect a request that is still
                // waiting.
                seen[path].push_back({request.method, request.headers, request.body});
                if (auto it = replies.find(path); it != replies.end()) reply = it->second;
                response.status = reply.status;
                response.body = reply.body;
                response.set_header("content-type", reply.content_type);
                if (holding.contains(path)) {
                    // The callback owns a copy of the finished response, which fixes the reply at
                    // this point whatever set() does later.
                    held[path].push_back([done, response] { done(response); });
                    held_changed.notify_all();
                    return;
                }
            }
            done(std::move(response));
        }
        // Guards the containers below, which the test thread and the loop thread both use;
        // held_changed waits on it as well.
        mutable std::mutex mu;
        std::map<std::string, Reply> replies;
        std::map<std::string, std::vector<SeenRequest>> seen;
        std::set<std::string> holding;
        std::map<std::string, std::vector<std::function<void()>>> held;
        std::condition_variable held_changed;
    };

    // Declared first and so destroyed last: the work guard and the server both refer to it.
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::shared_ptr<Service> service_;
    std::unique_ptr<http::HttpServer> server_;
    std::thread thread_;
};

}  // namespace kelm::iam::testing
