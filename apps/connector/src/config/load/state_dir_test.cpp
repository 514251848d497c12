/*
 * Exercises the state directory functions against real files, in scratch directories that are
 * removed afterwards. Environment changes go through EnvGuard and log lines through LogCapture,
 * both of which act on state shared by the whole process, so their lifetimes are kept to a single
 * case. Failures are provoked with /proc, or with a file, link or directory standing in the way,
 * and not with permission bits, which would not stop a test run as root.
 */
#include "config/load/state_dir.hpp"

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/load/load_test_support.hpp"

namespace kelm::config {
namespace {

using load_testing::EnvGuard;
using load_testing::LogCapture;
using load_testing::read_file;
using load_testing::TempDir;

namespace fs = std::filesystem;

TEST(PathTextLossy, ReplacesEachIllFormedPartWithTheReplacementCharacter) {
    // U+FFFD in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // How many replacements appear depends on where a sequence goes wrong. E2 82 is a good start
    // cut short and becomes one, while F4 90 would lie above U+10FFFF, so F4 stands alone and the
    // four bytes give four.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/srv/data", "/srv/data"},
        {"/srv/d\xC3\xA4ta/\xE2\x82\xAC/\xF0\x9F\x98\x80", "/srv/d\xC3\xA4ta/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
        {"/srv/\xFF", "/srv/" + r},
        {"/a\xFF\xFE"
         "b",
         "/a" + r + r + "b"},
        // A truncated sequence is one replacement, the byte after it kept.
        {"/a\xE2\x82/b", "/a" + r + "/b"},
        {"/a\xF0\x9F\x98", "/a" + r},
        // Overlong forms and surrogates are ill-formed from their second byte.
        {"/\xC0\xAF", "/" + r + r},
        {"/\xED\xA0\x80", "/" + r + r + r},
        {"/\xF4\x90\x80\x80", "/" + r + r + r + r},
        {"/\x80x", "/" + r + "x"},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(path_text_lossy(fs::path(raw)), expected) << raw;
}

TEST(ResolveStateDir, ChoosesEnvThenConfiguredThenConfigFolder) {
    // Relative choices are expected under this directory, since the result is made absolute
    // against it.
    const fs::path cwd = fs::current_path();
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> configured;
        fs::path config_path;
        fs::path expected;
    };
    // The second row shows that a blank variable counts as unset. With neither setting, a bare
    // "config.yaml" has no parent directory, so the choice is "." and the result keeps that dot,
    // because making a path absolute does not tidy it.
    const std::vector<Case> cases = {
        {"/srv/env", "/srv/conf", "config.yaml", "/srv/env"},
        {"   ", "/srv/conf", "config.yaml", "/srv/conf"},
        {std::nullopt, "/srv/conf", "config.yaml", "/srv/conf"},
        // A configured directory is used as written, blanks included.
        {std::nullopt, " /srv/x ", "config.yaml", cwd / " /srv/x "},
        {std::nullopt, "  ", "config.yaml", cwd / "."},
        {std::nullopt, std::nullopt, "config.yaml", cwd / "."},
        {std::nullopt, std::nullopt, "conf/site.yaml", cwd / "conf"},
        {std::nullopt, std::nullopt, "/etc/kelm/config.yaml", "/etc/kelm"},
        {std::nullopt, "rel/data", "/etc/kelm/config.yaml", cwd / "rel/data"},
    };
    for (const auto& c : cases) {
        // Built inside the loop so that its destructor restores the variable before the next row.
        // A nullopt unsets it, which keeps a KELM_DATA_DIR from the surrounding environment out of
        // the result.
        EnvGuard env{{"KELM_DATA_DIR", c.env}};
        EXPECT_EQ(resolve_state_dir(c.configured, c.config_path), c.expected)
            << (c.configured ? *c.configured : "<none>") << " " << c.config_path;
    }
}

TEST(PrepareStateDir, CreatesNestedDirectoryAndLeavesNoProbe) {
    TempDir tmp;
    // Two missing levels, so the parent has to be created as well.
    const fs::path dir = tmp.path() / "a" / "b";
    ASSERT_TRUE(prepare_state_dir(dir).has_value());
    EXPECT_TRUE(fs::is_directory(dir));
    // Also shows that the write probe was removed.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(PrepareStateDir, Failures) {
    TempDir tmp;
    // A plain file where a parent directory is needed makes the creation fail whatever the user's
    // rights.
    const fs::path file = tmp.write("plain-file", "x");
    auto under_file = prepare_state_dir(file / "sub");
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error().message, "cannot create state directory " + (file / "sub").string());
    // The system's reason is kept as a cause, apart from the message.
    EXPECT_EQ(under_file.error().causes.size(), 1U);

    // /proc exists but accepts no new files, whoever runs the test.
    auto read_only = prepare_state_dir("/proc");
    ASSERT_FALSE(read_only.has_value());
    EXPECT_EQ(read_only.error().message,
              "state directory /proc is not writable — set connector.data_dir / KELM_DATA_DIR to a writable path "
              "(Docker: mount a volume at /data)");
    EXPECT_EQ(read_only.error().causes.size(), 1U);
}

TEST(LockStateDir, OneHolderAtATimeAndFreeOnceItGoes) {
    TempDir tmp;
    auto first = lock_state_dir(tmp.path());
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(fs::status(tmp.path() / kStateDirLockFileName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // One process is enough for this test: flock belongs to the open file and not to the process,
    // so a second open of the same file conflicts with the first.
    auto second = lock_state_dir(tmp.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "state directory " + tmp.path().string() + " is in use by another kelm-loom process");

    *first = StateDirLock();
    // Assigning an empty lock closed the old descriptor, which is what released the directory. The
    // lock taken here is a temporary and goes at the end of the statement.
    EXPECT_TRUE(lock_state_dir(tmp.path()));

    // A link in the lock file's place is not followed.
    TempDir other;
    fs::remove(tmp.path() / kStateDirLockFileName);
    // The link points to a file that does not exist. Had the open followed it, O_CREAT would have
    // made that file, which the last check rules out.
    fs::create_symlink(other.path() / "target", tmp.path() / kStateDirLockFileName);
    auto linked = lock_state_dir(tmp.path());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message,
              "cannot open the lock file " + (tmp.path() / kStateDirLockFileName).string() + " of the state directory");
    EXPECT_FALSE(fs::exists(other.path() / "target"));
}

TEST(EnsureApiToken, ConfiguredTokenWinsTrimmedAndFileUntouched) {
    TempDir tmp;
    // The stored token differs from the configured one, so both a wrong choice and a rewritten
    // file would show.
    tmp.write("api_token", "kept\n");
    auto token = ensure_api_token("  configured \n", tmp.path());
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, "configured");
    EXPECT_EQ(read_file(tmp.path() / "api_token"), "kept\n");
}

TEST(EnsureApiToken, KeptTokenIsReadTrimmed) {
    TempDir tmp;
    tmp.write("api_token", "abc123\n  \n");
    // An absent setting and a blank one must both lead to the stored token.
    for (const std::optional<std::string>& configured :
         {std::optional<std::string>(), std::optional<std::string>(" ")}) {
        auto token = ensure_api_token(configured, tmp.path());
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(*token, "abc123");
    }
}

TEST(EnsureApiToken, FirstRunWritesOwnerOnlyTokenAndLogsItsPath) {
    TempDir tmp;
    const fs::path file = tmp.path() / "api_token";
    // The first pass starts with no file and the second with a blank one; both count as having no
    // token.
    for (const bool blank_file_first : {false, true}) {
        // Clears the token stored by the previous pass, which would otherwise be reused. On the
        // first pass there is nothing to remove, and that is no error.
        fs::remove(file);
        if (blank_file_first) tmp.write("api_token", " \n");
        // Has to exist before the call, since it replaces the logger that the call looks up by
        // name.
        LogCapture log;
        auto token = ensure_api_token(std::nullopt, tmp.path());
        ASSERT_TRUE(token.has_value()) << token.error().chain();
        // 32 random bytes at two hex digits each.
        ASSERT_EQ(token->size(), 64U);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
        EXPECT_EQ(read_file(file), *token + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600U);
        // The write asks for no backup, so no copy appears beside the file, even when a blank one
        // was replaced.
        EXPECT_FALSE(fs::exists(file.string() + ".bak"));
        EXPECT_FALSE(fs::exists(file.string() + ".corruptbak"));
        EXPECT_EQ(log.text(), "info Generated API token on first run — read it from " + file.string() +
                                  " (send as `Authorization: Bearer <token>`)\n");
        // The log may be read more widely than the file, so the token must not be in it.
        EXPECT_EQ(log.text().find(*token), std::string::npos);

        // The next start finds the same token and logs nothing.
        LogCapture again;
        // The new capture has taken over the logger's name, so lines from this second call would
        // land there and not in the first.
        auto second = ensure_api_token(std::nullopt, tmp.path());
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(*second, *token);
        EXPECT_EQ(again.text(), "");
    }
}

TEST(EnsureApiToken, DeletedFileYieldsNewToken) {
    TempDir tmp;
    auto first = ensure_api_token(std::nullopt, tmp.path());
    ASSERT_TRUE(first.has_value());
    fs::remove(tmp.path() / "api_token");
    auto second = ensure_api_token(std::nullopt, tmp.path());
    ASSERT_TRUE(second.has_value());
    // Two draws of 32 random bytes do not repeat in practice, so equal tokens would mean the old
    // one had survived somewhere.
    EXPECT_NE(*first, *second);
}

TEST(EnsureApiToken, UnreadableTokenFileMeansANewToken) {
    const fs::path file_name = kApiTokenFileName;
    const struct {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*make)(const fs::path& file);
        bool stored;  // else the new token cannot be written over what is there
    } cases[] = {
        {"not UTF-8", [](const fs::path& file) { std::ofstream(file, std::ios::binary) << "\xff\xfe kept\n"; }, true},
        {"a directory", [](const fs::path& file) { fs::create_directories(file / "inside"); }, false},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, as both rows share the checks below.
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path file = tmp.path() / file_name;
        c.make(file);
        auto token = ensure_api_token(std::nullopt, tmp.path());
        if (c.stored) {
            ASSERT_TRUE(token.has_value()) << token.error().chain();
            ASSERT_EQ(token->size(), 64U);
            EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
            EXPECT_EQ(read_file(file), *token + "\n");
        } else {
            // A directory in the file's place cannot be replaced by a file, so the new token has
            // nowhere to go.
            ASSERT_FALSE(token.has_value()) << *token;
            EXPECT_EQ(token.error().message, "cannot persist API token to " + file.string());
            EXPECT_FALSE(token.error().causes.empty());
            // The failed attempt must leave the directory and its content in place.
            EXPECT_TRUE(fs::is_directory(file / "inside"));
        }
    }
}

TEST(EnsureApiToken, UnwritableDirectoryIsAnError) {
    // Nothing can be read at this path, so a token is made, and then the write fails because /proc
    // takes no new files.
    auto token = ensure_api_token(std::nullopt, "/proc");
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message, "cannot persist API token to /proc/api_token");
    EXPECT_FALSE(token.error().causes.empty());
}

}  // namespace
}  // namespace kelm::config
