// Shared by the node environment's tests and the callers that expand
// settings through it: a secret store answering from a table, and an
// outbound-call environment around it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/node_env/node_env.hpp"
#include "secrets/provider_settings.hpp"
#include "secrets/secret_providers.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::pipeline::node_env::testing_support {

using Texts = std::vector<std::string>;

// The local store as a table; records every name asked for. A name mapped
// to "!" fails as a broken store would.
class TableStore : public secrets::SecretProvider {
public:
    TableStore(std::map<std::string, std::string> values, std::shared_ptr<Texts> asked)
        : values_(std::move(values)), asked_(std::move(asked)) {}
    Result<std::optional<std::string>> fetch(std::string_view name, const std::optional<std::string>&,
                                             std::string_view reference) override {
        asked_->emplace_back(name);
        const auto it = values_.find(std::string(name));
        if (it == values_.end()) return std::optional<std::string>();
        if (it->second == "!") return fail(secrets::secret_other(std::string(reference) + ": store broken"));
        return std::optional<std::string>(it->second);
    }

private:
    std::map<std::string, std::string> values_;
    std::shared_ptr<Texts> asked_;
};

inline std::shared_ptr<secrets::SecretProviders> table_providers(std::map<std::string, std::string> values,
                                                                 std::shared_ptr<Texts> asked) {
    secrets::SecretsConfig config;
    config.order = {"local"};
    auto built = secrets::SecretProviders::from_config(config, "/nonexistent-kelm-data", nullptr);
    EXPECT_TRUE(built) << built.error().message;
    auto providers = std::make_shared<secrets::SecretProviders>(std::move(*built));
    providers->attach(secrets::SecretProviderKind::local,
                      std::make_unique<TableStore>(std::move(values), std::move(asked)));
    return providers;
}

inline std::shared_ptr<HttpEnv> env_with(Texts secret_allowlist, secrets::ProvidersRef providers) {
    auto env = std::make_shared<HttpEnv>();
    env->secret_allowlist = std::move(secret_allowlist);
    env->secrets = std::move(providers);
    return env;
}

}  // namespace kelm::pipeline::node_env::testing_support
