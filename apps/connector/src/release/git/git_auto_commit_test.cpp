/*
 * Runs `git_auto_commit` with the real git on scratch repositories, so the checks rest on the
 * history, index and files that git itself reports. `Repo` owns the temporary directory and wraps
 * the git calls; `request_for` builds a request that is ready to commit, and a test then changes
 * the part it is about. Much of the work goes into hooks: one that fails, one that hangs, one that
 * leaves a job behind, and what they see of the service. The tests that set environment variables
 * put them back before asserting, as later tests share the process.
 */
#include "release/git/git_auto_commit.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "release/layout/layout_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::release::git {
namespace {

namespace fs = std::filesystem;
using layout::testing::doc_of;
using layout::testing::write_bytes;

// The edge starts in `main` and ends in `line1`, so removing the second tab changes the first
// tab's file too.
constexpr std::string_view kTwoTabs = R"({"flows":[{"id":"main","name":"Main"},{"id":"line1","name":"Line 1"}],
  "nodes":[{"id":"a","type":"source","flow":"main"},{"id":"b","type":"sink","flow":"line1"}],
  "edges":[{"id":"e","from":"a","to":"b"}]})";

// A scratch repository driven by the real git.
class Repo {
public:
    Repo() { fs::create_directories(path()); }
    fs::path path() const { return dir_ / "repo"; }
    // A failing command is recorded as a test failure and gives an empty string, so the test goes
    // on.
    std::string git(const std::vector<std::string>& args) const {
        auto out = run_git(path(), "test", args);
        EXPECT_TRUE(out) << out.error().message;
        return out ? *out : std::string();
    }
    void init() const {
        git({"init", "-q"});
        // A machine whose global configuration signs commits would otherwise need a key here; the
        // repository's own setting takes precedence.
        git({"config", "commit.gpgsign", "false"});
    }
    std::size_t commits() const {
        // Calls `run_git` directly because `rev-list` fails while `HEAD` has no commit yet; that
        // counts as 0 here, not as a test failure.
        auto out = run_git(path(), "test", std::vector<std::string>{"rev-list", "--count", "HEAD"});
        return out ? std::stoul(*out) : 0;
    }
    void hook(const std::string& name, const std::string& script) const {
        const fs::path file = path() / ".git/hooks" / name;
        write_bytes(file, "#!/bin/sh\n" + script + "\n");
        // Git skips a hook file that is not executable.
        fs::permissions(file, fs::perms::owner_all);
    }

private:
    secrets::testing::TempDir dir_;
};

// Two requests that differ in `version` alone give the same layout. The message is left unset, so
// the commit gets the "Deploy v7" form.
GitCommitRequest request_for(const Repo& repo, std::uint64_t version = 7, std::string_view flow = kTwoTabs) {
    GitCommitRequest request;
    request.auto_commit = true;
    request.repo = repo.path().string();
    request.flow = doc_of(flow);
    request.var_names = {"PLANT"};
    request.version = version;
    request.actor = "ann";
    return request;
}

TEST(GitNames, AuthorAndEmailTable) {
    struct Case {
        const char* actor;
        const char* name;
        const char* email;
    };
    // In "Ann <ops>" the name keeps its space and loses the dash made from ">" at the end: "Ann
    // -ops". In the email part the space becomes a dash as well: "Ann--ops".
    for (const Case c : {Case{"Ann <ops>", "Ann -ops", "Ann--ops"}, Case{"cli:jo.smith", "cli:jo.smith", "cli-jo.smith"},
                         Case{"<>", "kelm-loom", "kelm-loom"}, Case{"jö@x", "jö@x", "j--x"}, Case{"", "kelm-loom", "kelm-loom"},
                         Case{"a\nb", "a-b", "a-b"}}) {
        EXPECT_EQ(git_author_name(c.actor), c.name) << c.actor;
        EXPECT_EQ(git_email_local(c.actor), c.email) << c.actor;
    }
    EXPECT_EQ(layout_write_error("/r", "x"), "cannot write the layout into '/r': x");
}

TEST(GitAutoCommit, OffStartsNothingAndWritesNothing) {
    Repo repo;
    auto request = request_for(repo);
    request.auto_commit = false;
    // A directory that does not exist would be an error with auto commit on, so success here shows
    // that the switch is looked at first.
    request.repo = (repo.path() / "missing").string();
    auto r = git_auto_commit(request);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::is_empty(repo.path()));
}

TEST(GitAutoCommit, FailuresBeforeAnyCommit) {
    Repo repo;
    auto no_repo = request_for(repo);
    // A blank path counts as not set, with the same message as an absent one.
    no_repo.repo = "  ";
    EXPECT_EQ(git_auto_commit(no_repo).error().message, "git.auto_commit is on but git.repo is not set");
    no_repo.repo.reset();
    EXPECT_EQ(git_auto_commit(no_repo).error().message, "git.auto_commit is on but git.repo is not set");

    auto missing = request_for(repo);
    missing.repo = (repo.path() / "nope").string();
    EXPECT_EQ(git_auto_commit(missing).error().message,
              "git.repo '" + *missing.repo + "' does not exist (create it and run `git init`)");

    // Not inside any work tree: a directory under /tmp has none above it.
    auto plain = git_auto_commit(request_for(repo));
    ASSERT_FALSE(plain);
    // Compares the beginning only, since the rest is git's own text.
    EXPECT_TRUE(plain.error().message.starts_with("'" + repo.path().string() + "' is not a git repository (git rev-parse failed: "))
        << plain.error().message;

    // Turns the same directory into a bare repository, which git recognises but which has no work
    // tree.
    repo.git({"init", "-q", "--bare"});
    EXPECT_EQ(git_auto_commit(request_for(repo)).error().message, "'" + repo.path().string() + "' is not a git work tree");
    // The refusal came before the layout was written.
    EXPECT_FALSE(fs::exists(repo.path() / "flows"));
}

TEST(GitAutoCommit, WithoutGitOnThePath) {
    Repo repo;
    repo.init();
    const char* old = std::getenv("PATH");
    // A copy, because `setenv` may invalidate the pointer that `getenv` returned.
    const std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent-bin", 1);
    auto r = git_auto_commit(request_for(repo));
    ::setenv("PATH", saved.c_str(), 1);
    // `PATH` is already restored here, so a failed assertion does not leave the following tests
    // without git.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "git is not installed or not on PATH");
}

TEST(GitAutoCommit, FirstCommitThenNothingThenARemovedTab) {
    Repo repo;
    repo.init();
    auto first = git_auto_commit(request_for(repo));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(*first);
    EXPECT_EQ(**first, std::string(core::trim_unicode(repo.git({"rev-parse", "HEAD"}))));
    EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}),
              "document.json\nflows/line1.json\nflows/main.json\nvars.example.json\n");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an|%ae|%B"}),
              "ann|ann@kelm-loom|Deploy v7\n\nDeployed-by: ann\nVersion: 7\n\n");

    // Version 8 carries the same flow, and the number is not part of the layout, so there is
    // nothing to commit.
    auto again = git_auto_commit(request_for(repo, 8));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(*again);
    EXPECT_EQ(repo.commits(), 1u);

    // Drops the tab `line1` with its node and the edge. The variable names stay the same, which is
    // why `vars.example.json` is not among the changed files below.
    auto one_tab = git_auto_commit(
        request_for(repo, 9, R"({"flows":[{"id":"main","name":"Main"}],"nodes":[{"id":"a","type":"source"}]})"));
    ASSERT_TRUE(one_tab) << one_tab.error().message;
    ASSERT_TRUE(*one_tab);
    // main.json loses the edge that started in it.
    EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}),
              "document.json\nflows/line1.json\nflows/main.json\n");
    EXPECT_EQ(repo.git({"show", "--name-status", "--format=", "HEAD", "--", "flows/line1.json"}), "D\tflows/line1.json\n");
    EXPECT_FALSE(fs::exists(repo.path() / "flows/line1.json"));
}

TEST(GitAutoCommit, ActorAndMessageAreCleanedAndOtherStagedFilesStayUncommitted) {
    Repo repo;
    repo.init();
    write_bytes(repo.path() / "notes.txt", "staged");
    // A second staged file, in a directory that is not one of the layout's paths.
    write_bytes(repo.path() / "tests/case.json", "{}");
    repo.git({"add", "notes.txt", "tests/case.json"});
    auto request = request_for(repo);
    // The control character is dropped from both places, while "<" and ">" are replaced in the
    // author but kept in the "Deployed-by" line. The line feed in the message below becomes a
    // space.
    request.actor = "Ann <ops>\x01";
    request.message = "Line one\nline two";
    auto r = git_auto_commit(request);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an|%ae|%B"}),
              "Ann -ops|Ann--ops@kelm-loom|Line one line two\n\nDeployed-by: Ann <ops>\nVersion: 7\n\n");
    const std::string names = repo.git({"show", "--name-only", "--format=", "HEAD"});
    EXPECT_EQ(names.find("notes.txt"), std::string::npos) << names;
    EXPECT_EQ(names.find("tests/"), std::string::npos) << names;
    // Still staged, for its owner to commit.
    EXPECT_NE(repo.git({"status", "--porcelain"}).find("A  notes.txt"), std::string::npos);

    auto cli = request_for(repo, 8);
    // Changes a node so that the second request has something to commit.
    cli.flow.nodes[0].extra["x"] = 1;
    cli.actor = "cli:jo.smith";
    ASSERT_TRUE(git_auto_commit(cli));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%an|%ae"}), "cli:jo.smith|cli-jo.smith@kelm-loom\n");
}

TEST(GitAutoCommit, AFailingHookIsTheStepsFailure) {
    Repo repo;
    repo.init();
    // What the hook prints to standard error becomes the reason in the step's message.
    repo.hook("pre-commit", "echo refused by policy >&2; exit 1");
    auto r = git_auto_commit(request_for(repo));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "git commit failed: refused by policy");
}

// Hooks run with the service's environment, less its secrets.
TEST(GitAutoCommit, HooksSeeTheEnvironmentWithoutTheServicesSecrets) {
    Repo repo;
    repo.init();
    // Git runs this hook at the top of the work tree, so the relative path lands in the
    // repository's own `.git`, outside the layout.
    repo.hook("pre-commit", "env > .git/hook-env");
    const std::vector<std::string> secrets = {"KELM_MASTER_KEY", "KELM_API_TOKEN", "KELM_LOOM_TOKEN",
                                              "KELM_SECRET_VALUE"};
    for (const auto& name : secrets) ::setenv(name.c_str(), "do-not-pass", 1);
    ::setenv("KELM_HOOK_TEST_KEPT", "kept", 1);
    auto r = git_auto_commit(request_for(repo));
    for (const auto& name : secrets) ::unsetenv(name.c_str());
    ::unsetenv("KELM_HOOK_TEST_KEPT");
    ASSERT_TRUE(r) << r.error().message;

    std::ifstream in(repo.path() / ".git/hook-env");
    // The line feed put in front lets the first variable match the same "\nNAME=" pattern as the
    // others.
    const std::string seen = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(seen.find("\nKELM_HOOK_TEST_KEPT=kept\n"), std::string::npos) << seen;
    // Searches for the value, so a secret passed on under another name would be found too.
    EXPECT_EQ(seen.find("do-not-pass"), std::string::npos) << seen;
}

// Git and its hooks get the standard descriptors only: a socket of the
// service left open in them could outlive the service in a hook's job.
TEST(GitAutoCommit, HooksGetOnlyTheStandardDescriptors) {
    Repo repo;
    repo.init();
    // `$$` is the hook shell's own process id, and `readlink` shows an open socket as
    // "socket:[...]". The final `exit 0` keeps a failed `readlink` from failing the commit.
    repo.hook("pre-commit", "for f in /proc/$$/fd/*; do readlink \"$f\"; done > .git/hook-fds; exit 0");
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);  // without close-on-exec, as the listener's
    ASSERT_GE(socket, 0);
    auto r = git_auto_commit(request_for(repo));
    ::close(socket);
    ASSERT_TRUE(r) << r.error().message;
    std::ifstream in(repo.path() / ".git/hook-fds");
    const std::string seen(std::istreambuf_iterator<char>(in), {});
    // An empty list would let the next check pass without having looked at anything.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen.find("socket:"), std::string::npos) << seen;
}

// A job a hook leaves in the background holds the output pipes; the commit
// is done when git is.
TEST(GitAutoCommit, AJobAHookLeavesBehindDoesNotHoldTheCommit) {
    Repo repo;
    repo.init();
    repo.hook("post-commit", "sleep 60 & echo $! > .git/job-pid");
    auto request = request_for(repo);
    // Shorter than the job's 60 seconds: waiting for the pipes to close would run into this limit
    // and fail.
    request.timeout = std::chrono::seconds(20);
    auto r = git_auto_commit(request);
    std::ifstream pid_file(repo.path() / ".git/job-pid");
    pid_t job = 0;
    // Ends the job before the assertions, so that it does not outlast a failed test. The test for
    // a positive id matters because `kill` with 0 signals the caller's whole process group.
    if (pid_file >> job && job > 0) ::kill(job, SIGKILL);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    EXPECT_EQ(repo.commits(), 1u);
}

TEST(GitAutoCommit, AHangingHookEndsAtTheTimeOutAndTheNextCommitGoesThrough) {
    Repo repo;
    repo.init();
    // Waits on a pipe nobody writes to: it never ends by itself.
    repo.hook("pre-commit", "mkfifo .git/never 2>/dev/null; read line < .git/never");
    auto request = request_for(repo);
    // Long enough for the quick commands before the commit, since the limit applies to each git
    // command and not to the whole step.
    request.timeout = std::chrono::seconds(5);
    auto r = git_auto_commit(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "git commit failed: timed out after 5s");
    // A lock file left behind would make the next `git add` fail.
    EXPECT_FALSE(fs::exists(repo.path() / ".git/index.lock"));

    fs::remove(repo.path() / ".git/hooks/pre-commit");
    // The layout is already on disk and staged from the run that timed out. With no commit to
    // match it, it still shows as a change and is committed now.
    auto next = git_auto_commit(request_for(repo, 8));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(*next);
}

TEST(GitAutoCommit, ASymbolicLinkInTheRepositoryFailsTheLayoutWrite) {
    Repo repo;
    repo.init();
    secrets::testing::TempDir outside;
    // `flows` now leads out of the repository, so files written through it would land in
    // `outside`.
    fs::create_directory_symlink(outside.path(), repo.path() / "flows");
    auto r = git_auto_commit(request_for(repo));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, layout_write_error(repo.path(), (repo.path() / "flows").string() +
                                                                     " is a symbolic link; refused"));
    // The refusal must come before anything is written through the link.
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace kelm::release::git
