/*
 * Builds the commit request for a recorded version and hands it to `git_auto_commit`. Flow,
 * definitions, actor and message come from the version's record, the repository from the git
 * settings. The variable names are those the store lists at the time of the commit, not those of
 * the time the version was recorded.
 */
#include "release/git/commit_version.hpp"

#include "flow/vars/vars_store.hpp"
#include "release/git/git_auto_commit.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::release::git {

std::vector<std::string> load_var_names(vars::VarsStore* vars) {
    std::vector<std::string> names;
    if (vars == nullptr) return names;
    for (auto& entry : vars->list()) names.push_back(std::move(entry.name));
    return names;
}

Result<std::optional<std::string>> commit_recorded_version(const GitConfig& git, versions::VersionStore& versions,
                                                           vars::VarsStore* vars, std::uint64_t number,
                                                           std::chrono::milliseconds timeout) {
    // Comes before the lookup, so with auto commit off an unknown number is no failure.
    if (!git.auto_commit) return std::optional<std::string>{};
    auto stored = versions.get(number);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return fail("version " + std::to_string(number) + " is not recorded");
    GitCommitRequest request;
    request.auto_commit = git.auto_commit;
    request.repo = git.repo;
    request.flow = std::move((*stored)->flow);
    request.defs = std::move((*stored)->defs);
    request.var_names = load_var_names(vars);
    request.version = number;
    request.actor = std::move((*stored)->meta.actor);
    request.message = std::move((*stored)->meta.message);
    request.timeout = timeout;
    return git_auto_commit(request);
}

std::function<Result<std::optional<std::string>>(std::uint64_t)> recorded_version_committer(
    GitConfig git, std::shared_ptr<versions::VersionStore> versions, std::shared_ptr<vars::VarsStore> vars) {
    // The closure shares ownership of the stores, so they live as long as it does. `vars` may be
    // null; `versions` is dereferenced and may not.
    return [git = std::move(git), versions = std::move(versions), vars = std::move(vars)](std::uint64_t number) {
        return commit_recorded_version(git, *versions, vars.get(), number);
    };
}

}  // namespace kelm::release::git
