// Shared by the authentication tests: an outbound environment that may call
// loopback, and running authentication coroutines to completion.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/http_client.hpp"
#include "nodes/http_auth/apply_auth.hpp"
#include "flow/node_env/node_env.hpp"

namespace kelm::pipeline::http_auth::testing_support {

// Loopback admitted, `env_names` readable as ${NAME}, answers up to 1 MiB.
inline std::shared_ptr<node_env::HttpEnv> loopback_env(std::set<std::string> env_names = {}) {
    auto env = std::make_shared<node_env::HttpEnv>();
    auto options = net::client_builder();
    options.request_timeout = std::chrono::seconds(10);
    options.follow_redirects = false;
    auto client = net::HttpClient::build(options);
    EXPECT_TRUE(client) << client.error().message;
    env->client = *client;
    env->host_allowlist = {"127.0.0.1"};
    env->env_names = std::move(env_names);
    env->max_response_bytes = 1 << 20;
    env->timeout = std::chrono::seconds(5);
    return env;
}

// Runs every task on one io_context until all are done.
inline void run_tasks(const std::vector<std::function<boost::asio::awaitable<void>()>>& tasks) {
    boost::asio::io_context io;
    for (const auto& task : tasks) boost::asio::co_spawn(io, task, boost::asio::detached);
    io.run();
}

// One apply_auth call, run to completion.
inline AuthResult<AppliedAuth> apply_once(const AuthSpec& auth, const node_env::HttpEnv& env,
                                          std::string_view method = "GET",
                                          std::string_view url = "https://api.example/v1/items",
                                          const std::optional<std::string>& body = std::nullopt,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::optional<AuthResult<AppliedAuth>> out;
    run_tasks(
        {[&]() -> boost::asio::awaitable<void> { out = co_await apply_auth(timeout, auth, env, method, url, body); }});
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
}

// PEM forms of a throw-away key: PKCS#8 ("PRIVATE KEY") or the traditional
// form of its type ("RSA PRIVATE KEY", "EC PRIVATE KEY").
enum class PemForm { pkcs8, traditional };

inline std::string key_to_pem(EVP_PKEY* key, PemForm form) {
    BIO* bio = BIO_new(BIO_s_mem());
    const int ok = form == PemForm::pkcs8
                       ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(ok, 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

inline EVP_PKEY* rsa_key(unsigned bits, unsigned exponent = 65537) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)), 1);
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    EXPECT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e), 1);
    BN_free(e);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

inline EVP_PKEY* ec_key(const char* curve) {
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
}

}  // namespace kelm::pipeline::http_auth::testing_support
