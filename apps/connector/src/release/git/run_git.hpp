// Running the `git` program on a repository: an argument vector (no shell),
// no standard input, no terminal prompt, a bounded wait, the service's own
// GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE kept from redirecting it, and
// the service's secrets (master key, API tokens) kept from it and its hooks.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::release::git {

inline constexpr std::chrono::seconds kGitTimeout{60};

// `git -C repo args...`: its standard output (invalid UTF-8 replaced), or
// "git {label} failed: ..." with its standard error. Past `timeout` its
// whole process group (hooks included) is stopped, so a hanging hook or
// credential helper never holds up the deploys that follow.
Result<std::string> run_git(const std::filesystem::path& repo, std::string_view label,
                            std::span<const std::string> args, std::chrono::milliseconds timeout = kGitTimeout);

}  // namespace kelm::release::git
