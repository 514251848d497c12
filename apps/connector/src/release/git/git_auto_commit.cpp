/*
 * Writes a version's layout into an existing git work tree and commits it there. `git_auto_commit`
 * keeps a fixed order: check the settings and the repository, write the layout, pick the paths,
 * stage, look for changes, commit, read the id. The checks come before the write, so a refused
 * repository is left as it was. A failed step ends the run with its error, and an empty result
 * stands for no commit.
 */
#include "release/git/git_auto_commit.hpp"

#include <array>
#include <system_error>

#include "core/text.hpp"
#include "core/text_clean.hpp"
#include "release/layout/layout_write.hpp"

namespace kelm::release::git {
namespace {

namespace fs = std::filesystem;

// Bounds what is staged and committed: a top-level name the layout writes but this list lacks
// would stay out of the commits.
constexpr std::array<const char*, 6> kLayoutPaths{"flows",         "catalogue",         "lookups",
                                                  "document.json", "vars.example.json", "apps.json"};

// Trims the ends only: "-a--b-" gives "a--b", and "--" gives the default.
std::string trim_dashes_or_default(std::string s) {
    std::string out(core::trim_char(s, '-'));
    return out.empty() ? std::string("kelm-loom") : out;
}

// The ls-files output names `path` itself or something under it.
bool tracked(std::string_view listing, std::string_view path) {
    while (!listing.empty()) {
        const auto end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The "/" test keeps `flows` from matching a line such as `flows-old/a.json`; the size
        // test comes first so that the index stays in range.
        if (line == path || (line.starts_with(path) && line.size() > path.size() && line[path.size()] == '/'))
            return true;
        if (end == std::string_view::npos) break;
        listing.remove_prefix(end + 1);
    }
    return false;
}

std::vector<std::string> with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) {
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

}  // namespace

std::string git_author_name(std::string_view actor) {
    std::string out(actor);
    // A commit stores its author as `name <email>` on one line, so these three characters cannot
    // be part of the name.
    for (char& c : out)
        if (c == '\n' || c == '<' || c == '>') c = '-';
    return trim_dashes_or_default(std::move(out));
}

std::string git_email_local(std::string_view actor) {
    std::string out;
    for (std::size_t i = 0; i < actor.size(); ++i) {
        const auto c = static_cast<unsigned char>(actor[i]);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
        if (kept) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // In "jö@x" the two bytes of "ö" give one dash and "@" gives another: "j--x".
        out.push_back('-');
        // One dash per character, not per byte of a multi-byte one.
        if (c >= 0xC0)
            while (i + 1 < actor.size() && (static_cast<unsigned char>(actor[i + 1]) & 0xC0) == 0x80) ++i;
    }
    return trim_dashes_or_default(std::move(out));
}

std::string layout_write_error(const fs::path& repo, std::string_view failure) {
    return "cannot write the layout into '" + repo.string() + "': " + std::string(failure);
}

Result<std::optional<std::string>> git_auto_commit(const GitCommitRequest& request) {
    if (!request.auto_commit) return std::optional<std::string>{};
    if (!request.repo || core::is_blank(*request.repo)) return fail("git.auto_commit is on but git.repo is not set");
    const fs::path repo = *request.repo;
    std::error_code ec;
    if (!fs::is_directory(repo, ec))
        return fail("git.repo '" + *request.repo + "' does not exist (create it and run `git init`)");

    auto run = [&](std::string_view label, const std::vector<std::string>& args) {
        return run_git(repo, label, args, request.timeout);
    };
    auto inside = run("rev-parse", {"rev-parse", "--is-inside-work-tree"});
    if (!inside) {
        // Tells a git that could not be started from one that refused the directory. It relies on
        // the wording of `run_git`'s message, so the two must change together.
        if (inside.error().message.starts_with("git is not")) return fail(std::move(inside.error()));
        return fail("'" + *request.repo + "' is not a git repository (" + inside.error().chain() + ")");
    }
    // In a bare repository the command succeeds but prints "false", so its output has to be
    // checked as well.
    if (core::trim_unicode(*inside) != "true") return fail("'" + *request.repo + "' is not a git work tree");

    if (auto written = layout::write_layout(repo, request.flow, request.defs, request.var_names); !written)
        return fail(layout_write_error(repo, written.error().chain()));

    // `ls-files` reads the index, so a path that the write has just removed from disk is still
    // listed and its deletion can be committed.
    auto listing = run("ls-files", with_paths({"ls-files", "--"}, {kLayoutPaths.begin(), kLayoutPaths.end()}));
    if (!listing) return fail(std::move(listing.error()));
    std::vector<std::string> paths;
    for (const char* path : kLayoutPaths) {
        // A path neither on disk nor tracked is left out, because `git add` fails on a path that
        // matches nothing. `symlink_status` does not follow links, so a dangling link still counts
        // as present.
        if (fs::exists(fs::symlink_status(repo / path, ec)) || tracked(*listing, path)) paths.emplace_back(path);
    }
    if (paths.empty()) return std::optional<std::string>{};

    if (auto added = run("add", with_paths({"add", "-A", "--"}, paths)); !added) return fail(std::move(added.error()));
    auto status = run("status", with_paths({"status", "--porcelain", "--"}, paths));
    if (!status) return fail(std::move(status.error()));
    // No output means the layout equals the last commit, as when the same flow is deployed again
    // under a new number.
    if (core::trim_unicode(*status).empty()) return std::optional<std::string>{};

    const std::string message = core::clean_note(request.message).value_or("Deploy v" + std::to_string(request.version));
    const std::string actor = core::clean_line(request.actor);
    // The `-c` options set the identity for this command without changing the repository's
    // configuration. `--only` with the paths keeps files staged by others out of the commit, and
    // the second `-m` becomes a paragraph of its own.
    std::vector<std::string> commit{"-c",
                                    "user.name=" + git_author_name(actor),
                                    "-c",
                                    "user.email=" + git_email_local(actor) + "@kelm-loom",
                                    "commit",
                                    "--only",
                                    "-m",
                                    message,
                                    "-m",
                                    "Deployed-by: " + actor + "\nVersion: " + std::to_string(request.version),
                                    "--"};
    if (auto committed = run("commit", with_paths(std::move(commit), paths)); !committed)
        return fail(std::move(committed.error()));
    auto head = run("rev-parse", {"rev-parse", "HEAD"});
    if (!head) return fail(std::move(head.error()));
    return std::optional<std::string>(std::string(core::trim_unicode(*head)));
}

}  // namespace kelm::release::git
