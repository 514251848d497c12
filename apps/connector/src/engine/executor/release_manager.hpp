// Release management as the flow engine sees it: the environment this
// instance serves (and whether it is protected), the instance variables, the
// version store every deploy records into, how many versions are kept, and
// the automatic git commit that follows a recorded deploy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "release/environment_settings.hpp"
#include "release/promotion_settings.hpp"

namespace kelm::release::versions {
class VersionStore;
}
namespace kelm::release::vars {
class VarsStore;
}

namespace kelm::pipeline {

// The `environment`, `versions`, `git` and `promotion` sections as the engine
// and the promotion routes read them, with the names and the directory they
// fall back on.
struct ReleaseSettings {
    // None: the instance has no environment and is unprotected.
    std::optional<release::EnvironmentConfig> environment;
    release::VersionsConfig versions;
    std::optional<release::GitConfig> git;
    release::PromotionConfig promotion;
    // `connector.name`: the promotion name when `promotion.name` is absent.
    std::string connector_name;
    // Where the instance keeps its state; the signing key's file lies in it.
    std::filesystem::path data_dir;

    // `promotion.name`, else `connector.name`.
    std::string promotion_name() const { return promotion.name ? *promotion.name : connector_name; }
};

// Commits the exported layout of a recorded version: the commit's text, none
// when there was nothing to commit, or why it failed. Blocking.
using GitAutoCommit = std::function<Result<std::optional<std::string>>(std::uint64_t version)>;

struct ReleaseParts {
    ReleaseSettings settings;
    // Null: nothing is recorded.
    std::shared_ptr<release::versions::VersionStore> versions;
    // Null: the instance has no variables of its own.
    std::shared_ptr<release::vars::VarsStore> vars;
    // Unset: this build cannot commit, whatever `git.auto_commit` says.
    GitAutoCommit git_commit;
};

// Built once at start-up and never changed; shared by the engine, the API
// and the offline commands.
class ReleaseManager {
public:
    explicit ReleaseManager(ReleaseParts parts);
    ~ReleaseManager();

    const ReleaseSettings& settings() const { return parts_.settings; }
    const std::shared_ptr<release::versions::VersionStore>& versions() const { return parts_.versions; }
    const std::shared_ptr<release::vars::VarsStore>& vars() const { return parts_.vars; }

    // The environment's name when it is named and protected.
    std::optional<std::string> protected_environment() const;
    // `versions.keep`.
    std::optional<std::uint64_t> keep() const { return parts_.settings.versions.keep; }
    // The commit to run after a recorded deploy: set only when `git.auto_commit`
    // is on and this build can commit.
    const GitAutoCommit* auto_commit() const;

private:
    ReleaseParts parts_;
};

}  // namespace kelm::pipeline
