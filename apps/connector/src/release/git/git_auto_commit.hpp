// Committing the layout of each deployed version into a local git work
// tree: written as `export` writes it, then only the layout's own paths are
// staged and committed, under the version's actor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "flow/model/flow_doc.hpp"
#include "release/git/run_git.hpp"
#include "release/versions/defs.hpp"

namespace kelm::release::git {

struct GitCommitRequest {
    bool auto_commit = false;
    std::optional<std::string> repo;
    pipeline::model::FlowDoc flow;
    versions::Defs defs;
    // Names only: the layout never holds a variable's value.
    std::vector<std::string> var_names;
    std::uint64_t version = 0;
    std::string actor;
    std::optional<std::string> message;
    // Per git command.
    std::chrono::milliseconds timeout = kGitTimeout;
};

// The commit's id, none when nothing changed (or auto commit is off), or
// why it failed; what was written or staged before a failure stays.
Result<std::optional<std::string>> git_auto_commit(const GitCommitRequest& request);

// Line feeds, "<" and ">" become "-", then "-" is trimmed; "kelm-loom" when
// nothing is left.
std::string git_author_name(std::string_view actor);
// ASCII letters, digits, "." and "_" kept, everything else "-", then "-"
// trimmed; "kelm-loom" when nothing is left.
std::string git_email_local(std::string_view actor);
// "cannot write the layout into '{repo}': {failure}".
std::string layout_write_error(const std::filesystem::path& repo, std::string_view failure);

}  // namespace kelm::release::git
