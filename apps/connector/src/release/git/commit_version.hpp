// The git step of a deploy: the recorded version's flow, definitions, actor
// and message, with the instance's variable names, committed by
// `git_auto_commit`. Start-up hands it to the engine; the offline import
// runs the same.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "release/environment_settings.hpp"
#include "release/git/run_git.hpp"

namespace kelm::release::versions {
class VersionStore;
}
namespace kelm::release::vars {
class VarsStore;
}

namespace kelm::release::git {

// The names `vars` lists, without values; none without a store.
std::vector<std::string> load_var_names(vars::VarsStore* vars);

// Reads version `number` from `versions` and commits its layout as `git`
// says; a version that is not recorded is a failure.
Result<std::optional<std::string>> commit_recorded_version(const GitConfig& git, versions::VersionStore& versions,
                                                           vars::VarsStore* vars, std::uint64_t number,
                                                           std::chrono::milliseconds timeout = kGitTimeout);

// The git step of every recorded deploy over these stores, as the service and
// the offline import hand it to the engine.
std::function<Result<std::optional<std::string>>(std::uint64_t)> recorded_version_committer(
    GitConfig git, std::shared_ptr<versions::VersionStore> versions, std::shared_ptr<vars::VarsStore> vars);

}  // namespace kelm::release::git
