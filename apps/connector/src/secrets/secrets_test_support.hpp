// Test helpers for the key, sealing and secrets tests: a temporary directory
// removed afterwards, a fake environment, file reading and writing, and the
// local secrets file behind the provider set (one key, a set that reads only
// the local file, references resolved both ways).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "secrets/local_secrets_file.hpp"
#include "secrets/master_key.hpp"
#include "secrets/sealed.hpp"
#include "test_support/scratch_dir.hpp"

namespace kelm::secrets::testing {

class TempDir : public kelm::test_support::ScratchDir {
public:
    TempDir() : ScratchDir("secrets-test") {}
};

inline EnvLookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline MasterKeyRef key_from(std::string_view secret) {
    auto key = MasterKey::from_secret(secret);
    if (!key) return nullptr;
    return std::make_shared<const MasterKey>(std::move(*key));
}

}  // namespace kelm::secrets::testing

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
