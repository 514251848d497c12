/*
 * Answers from the parts given at construction whether the environment is protected and whether a
 * deploy is followed by a commit.
 */
#include "engine/executor/release_manager.hpp"

#include "flow/vars/vars_store.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::pipeline {

ReleaseManager::ReleaseManager(ReleaseParts parts) : parts_(std::move(parts)) {}

ReleaseManager::~ReleaseManager() = default;

std::optional<std::string> ReleaseManager::protected_environment() const {
    const auto& env = parts_.settings.environment;
    // A protected environment without a name counts as unprotected.
    if (!env || env->name.empty() || !env->protected_) return std::nullopt;
    return env->name;
}

const GitAutoCommit* ReleaseManager::auto_commit() const {
    const auto& git = parts_.settings.git;
    if (!git || !git->auto_commit || !parts_.git_commit) return nullptr;
    // Points into this object, so it must not outlive the manager.
    return &parts_.git_commit;
}

}  // namespace kelm::pipeline
