// Test helpers for the local secrets file behind the provider set: one key,
// a set that reads only the local file, and references resolved both ways.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "secrets/local_secrets_file.hpp"
#include "secrets/sealed.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::secrets::testing {

inline const MasterKeyRef& test_key() {
    static const MasterKeyRef key = key_from("correct horse battery staple");
    return key;
}

inline std::shared_ptr<SecretProviders> local_set(const TempDir& dir, MasterKeyRef key) {
    SecretsConfig cfg;
    cfg.order = {"local"};
    auto built = build_secret_providers(cfg, dir.path(), std::move(key));
    EXPECT_TRUE(built) << built.error().message;
    return built ? *built : nullptr;
}

inline std::string outcome(const Result<std::string>& r) {
    return r ? *r : "error " + std::to_string(r.error().status) + ": " + r.error().message;
}

// The same reference through the asynchronous and the blocking resolution,
// which must agree.
inline std::string resolved(const SecretProviders& set, std::string_view text) {
    const auto ref = SecretRef::parse(text);
    EXPECT_TRUE(ref) << text;
    if (!ref) return "unparsed";
    const std::string direct = outcome(resolve(set, *ref));
    EXPECT_EQ(outcome(resolve_blocking(set, *ref)), direct) << text;
    return direct;
}

inline std::string no_key_read_error(const TempDir& dir) {
    return (dir / "secrets.enc").string() + ": " + SealError::no_key().message();
}

}  // namespace kelm::secrets::testing
