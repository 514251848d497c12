// A small OpenID provider on a loopback socket for the refresh tests:
// discovery, a key set holding one RSA key this process generated, and a
// token endpoint whose reply each test chooses. Counts token requests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <boost/asio.hpp>

#include "core/base64.hpp"
#include "http/http_server.hpp"

namespace kelm::iam::testing {

// The server's io thread runs the handlers while the test thread scripts replies and reads the
// counters. The object must be owned by a shared_ptr, because the server is handed one, and stop()
// must run before the object goes: the destructor frees just the key, and destroying a std::thread
// that was not joined terminates the process.
class FixtureProvider : public http::Service {
public:
    struct TokenReply {
        int status = 200;
        nlohmann::json body;
    };
    // Builds the token endpoint's reply from the request's form body.
    using TokenHandler = std::function<TokenReply(const std::string& form)>;

    // The key size travels through a variadic call that reads a size_t, so the cast is required; a
    // plain int would be read with the wrong width. Each provider has its own key, so a token
    // signed by one does not verify against another's key set.
    FixtureProvider() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))) {}
    ~FixtureProvider() override {
        if (key_) EVP_PKEY_free(key_);
    }

    // Port 0 lets the system pick a free port, which issuer() reads back. If the bind fails, the
    // assertion returns before the thread starts and server_ stays empty, so a later stop() does
    // nothing.
    void start() {
        auto bound = http::HttpServer::bind(io_, "127.0.0.1:0", shared_self());
        ASSERT_TRUE(bound) << bound.error().message;
        server_ = std::move(*bound);
        server_->start();
        // run() lasts until stop(), because work_ keeps it from returning while no handler is
        // pending.
        thread_ = std::thread([this] { io_.run(); });
    }
    // The order matters: the server is shut down and given up to two seconds while the io thread
    // still runs, then the loop is stopped and joined, and the server is destroyed once no thread
    // can be in its handlers. A second call returns at once.
    void stop() {
        if (!server_) return;
        server_->shutdown();
        server_->wait(std::chrono::seconds(2));
        work_.reset();
        io_.stop();
        thread_.join();
        server_.reset();
    }

    // Valid between start() and stop(), since the port comes from the live server.
    std::string issuer() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    void on_token(TokenHandler handler) {
        std::lock_guard lock(mu_);
        token_ = std::move(handler);
    }
    int token_calls() const { return token_calls_.load(); }
    std::string last_form() const {
        std::lock_guard lock(mu_);
        return last_form_;
    }

    // An RS256 id_token signed with the key set's key.
    std::string id_token(const nlohmann::json& claims) const {
        // The signature covers exactly this text, both encoded parts with the dot between them.
        // The kid must equal the one in jwk(). Claims are signed as given, so a test can issue a
        // token with a wrong issuer or audience.
        const std::string signing =
            b64(nlohmann::json{{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}}.dump()) + "." + b64(claims.dump());
        return signing + "." + b64(sign(signing));
    }

    void on_head(http::Request&, std::function<void(http::HeadDecision)> done) override { done({}); }
    void handle(http::Request& request, std::function<void(http::Reply)> done) override {
        // Without a query, find gives npos and substr keeps the whole target.
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (path == "/.well-known/openid-configuration") {
            const std::string base = issuer();
            return done(json(200, {{"issuer", base},
                                   {"authorization_endpoint", base + "/auth"},
                                   {"token_endpoint", base + "/token"},
                                   {"jwks_uri", base + "/jwks"}}));
        }
        if (path == "/jwks") return done(json(200, {{"keys", nlohmann::json::array({jwk()})}}));
        // Other methods on /token fall through to the 404 and are not counted.
        if (path == "/token" && request.method == "POST") {
            ++token_calls_;
            TokenHandler handler;
            {
                // The handler is copied out and called after the lock is released, so it may
                // itself call last_form() or on_token() without deadlocking on mu_.
                std::lock_guard lock(mu_);
                last_form_ = request.body;
                handler = token_;
            }
            // With no handler set, the endpoint answers 500 with the JSON text null.
            const TokenReply reply = handler ? handler(request.body) : TokenReply{500, nullptr};
            return done(json(reply.status, reply.body));
        }
        done(http::Response::json(404, R"({"error":"not found"})"));
    }

    // Must come before start(), which locks this pointer to give the server its service. It is
    // weak so that the provider does not keep itself alive.
    void set_self(std::weak_ptr<FixtureProvider> self) { self_ = std::move(self); }

private:
    using Bytes = std::vector<std::uint8_t>;
    static std::string b64(const Bytes& bytes) { return core::base64url_encode(std::span<const std::uint8_t>(bytes)); }
    static std::string b64(std::string_view text) { return core::base64url_encode(text); }
    static http::Response json(int status, const nlohmann::json& body) {
        return http::Response::json(status, body.dump());
    }

    std::shared_ptr<http::Service> shared_self() { return self_.lock(); }

    // OpenSSL allocates the number because value starts as null, so it is freed here. The bytes
    // are big-endian without leading zeros, as a JWK needs: 65537 becomes 01 00 01.
    Bytes bn(const char* name) const {
        BIGNUM* value = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key_, name, &value), 1);
        Bytes out(static_cast<std::size_t>(BN_num_bytes(value)));
        BN_bn2bin(value, out.data());
        BN_free(value);
        return out;
    }
    nlohmann::json jwk() const {
        return {{"kty", "RSA"},
                {"kid", "k1"},
                {"use", "sig"},
                {"alg", "RS256"},
                {"n", b64(bn(OSSL_PKEY_PARAM_RSA_N))},
                {"e", b64(bn(OSSL_PKEY_PARAM_RSA_E))}};
    }
    // The first EVP_DigestSign call, without a buffer, asks for the largest signature size; the
    // second signs and sets the real length, to which the result is cut. With the 2048-bit key
    // that is 256 bytes.
    Bytes sign(std::string_view message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_), 1);
        std::size_t len = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(message.data());
        EVP_DigestSign(ctx, nullptr, &len, data, message.size());
        Bytes sig(len);
        EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, data, message.size()), 1);
        sig.resize(len);
        EVP_MD_CTX_free(ctx);
        return sig;
    }

    EVP_PKEY* key_ = nullptr;
    boost::asio::io_context io_;
    // Built from io_, so it must be declared after it; optional so that stop() can release it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(io_)};
    std::unique_ptr<http::HttpServer> server_;
    std::thread thread_;
    std::weak_ptr<FixtureProvider> self_;
    // Guards token_ and last_form_, which the test thread and the io thread share; the call
    // counter is atomic instead.
    mutable std::mutex mu_;
    TokenHandler token_;
    std::string last_form_;
    std::atomic<int> token_calls_{0};
};

inline std::shared_ptr<FixtureProvider> start_fixture_provider() {
    auto provider = std::make_shared<FixtureProvider>();
    provider->set_self(provider);
    provider->start();
    return provider;
}

}  // namespace kelm::iam::testing
