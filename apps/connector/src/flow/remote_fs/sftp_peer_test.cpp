// The SFTP store and its connection against real servers: OpenSSH's sshd
// with its built-in SFTP server (scripts/peers/sshd.sh: key login only) and
// a scripted server (scripts/peers/sftp.sh: password login, a refused
// rename, a dropped link).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/peer_script_test_support.hpp"
#include "flow/remote_fs/remote_fs_test_support.hpp"
#include "flow/remote_fs/ssh_connect.hpp"
#include "secrets/secrets_test_support.hpp"
#include "test_support/loopback_socket.hpp"

namespace kelm::pipeline::remote_fs {
namespace {

namespace fs = std::filesystem;
using core::test_support::PeerStart;
using testing::file_text;
using testing::put_file;

// Directory order is unspecified, so the names are sorted to compare with a fixed list. The
// iterator returns dot names too, which lets the tests catch a hidden .part or .bak file left
// behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Private keys made for one test.
struct TempDirHolder {
    // The keys live as long as this object, so it has to outlast every use of a path that key()
    // returned.
    secrets::testing::TempDir dir;
    // Makes an ed25519 key pair and returns the path of the private half. An empty passphrase
    // leaves the key unencrypted. Use a new name for each key: ssh-keygen asks before it
    // overwrites a file, and nobody is there to answer.
    fs::path key(const std::string& name, const std::string& passphrase) {
        const fs::path file = dir / name;
        core::test_support::run_script(
            {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-f", file.string()});
        return file;
    }
};

// Shared base of both suites. A derived fixture starts its server once per suite, checks in SetUp
// that it came up, and opens sessions through connect(), which blocks until the coroutine has its
// result.
class PeerTest : public ::testing::Test {
protected:
    // The caller owns the returned object. It is a plain pointer because it lives in a static
    // member from SetUpTestSuite to TearDownTestSuite, beyond any single test object.
    static PeerStart* start(const char* script) { return new PeerStart(core::test_support::start_peer_script(script)); }
    // Skipping and ASSERT only return from this function. GoogleTest then leaves out the test body
    // because the skip or fatal failure happened during SetUp, so need() has to be called from
    // there.
    void need(const PeerStart* peer, const char* script) {
        if (peer->status == 77) GTEST_SKIP() << script << ": the peer is not installed (scripts/install-deps.sh)";
        ASSERT_EQ(peer->status, 0) << "scripts/peers/" << script << " start failed";
    }
    OpenResult<std::unique_ptr<SftpSession>> connect(const sftp::SftpConn& conn) {
        return runner.run(ssh_connect(env, conn));
    }
    // The allowlist holds the address and not the name, so "localhost" is refused even though it
    // means the same machine.
    PeerTest() { env.host_allowlist = {"127.0.0.1"}; }
    node_env::HttpEnv env;
    testing::Runner runner;
};

class SshdPeer : public PeerTest {
protected:
    static void SetUpTestSuite() { peer_ = start("sshd.sh"); }
    // Runs even when every test was skipped, so peer_ must be set by then. The stop script needs
    // the directory out of env, hence the delete comes last.
    static void TearDownTestSuite() {
        core::test_support::stop_peer_script("sshd.sh", peer_->env["SSHD_PEER_DIR"]);
        delete peer_;
    }
    void SetUp() override { need(peer_, "sshd.sh"); }
    // at() throws on a variable the script did not print, so a test stops there instead of going
    // on with an empty value.
    std::string var(const char* key) const { return peer_->env.at(key); }
    // Builds a fresh configuration that logs in as it stands. Each test changes its own copy, so
    // one test's wrong pin or port can't reach the next.
    sftp::SftpConn conn() const {
        sftp::SftpConn c;
        c.host = "127.0.0.1";
        c.port = static_cast<std::uint16_t>(std::stoi(var("SSHD_PEER_PORT")));
        c.username = var("SSHD_PEER_USER");
        c.private_key = file_text(var("SSHD_PEER_KEY"));
        c.host_key = core::HostKeys(var("SSHD_PEER_FINGERPRINT"));
        return c;
    }
    // The start of the messages that come from a connection attempt. Refusals made before any
    // attempt, such as a missing pin, don't carry it.
    std::string prefix() const { return "sftp 127.0.0.1:" + var("SSHD_PEER_PORT") + ": "; }
    fs::path files() const { return var("SSHD_PEER_FILES"); }
    // Reads the whole log anew on each call. It covers the full suite, so a test that looks for
    // its own lines must remember the size beforehand.
    std::string log() const { return file_text(fs::path(var("SSHD_PEER_DIR")) / "sshd.log"); }
    static inline PeerStart* peer_ = nullptr;
};

TEST_F(SshdPeer, PinsMatchAfterNormalisingOnlyBlanksAndTrailingEquals) {
    const std::string fp = var("SSHD_PEER_FINGERPRINT");
    std::string lower = fp;
    // Changes only the case of the six letters before the colon: "SHA256:abc" becomes
    // "sha256:abc". The digest stays equal, so a match could only come from a comparison that
    // ignores case.
    lower.replace(0, 6, "sha256");
    // Only the second pin fits, once its blanks and '=' are gone.
    auto c = conn();
    // The first pin must not match and must not end the search either. The second carries two
    // leading blanks, two '=' and a tab, all of which have to go before it equals the fingerprint.
    c.host_key = core::HostKeys(std::vector<std::string>{lower, "  " + fp + "==\t"});
    auto session = connect(c);
    ASSERT_TRUE(session) << session.error().message;
    runner.run((*session)->close());

    // With the lower-case pin alone nothing fits. The message names both the key presented and the
    // pins, so a user can compare them.
    c.host_key = core::HostKeys(lower);
    auto refused = connect(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, prefix() + "host key mismatch: the server presented " + fp +
                                           ", which is not one of the pinned fingerprints (" + lower +
                                           "); refusing to connect");
    // Not transient: the same key and the same pins would give the same answer on a retry.
    EXPECT_FALSE(refused.error().transient);
}

// The key is judged before any credential goes out: the server sees the
// connection end before authentication.
TEST_F(SshdPeer, AWrongPinnedKeyIsRefusedBeforeAuthentication) {
    const std::string other_a = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const std::string other_b = "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
    // Other tests of this suite log in on the same server, so only what the log gains from here on
    // counts.
    const auto before = log().size();
    auto c = conn();
    // A password beside the valid key gives the client two credentials it could send. The checks
    // below would then find either method in the server's log.
    c.password = "not-to-be-sent";
    // The second pin has a trailing '=', but the expected message shows it without one: the text
    // lists the pins in their normalised form.
    c.host_key = core::HostKeys(std::vector<std::string>{other_a, other_b + "="});
    auto refused = connect(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, prefix() + "host key mismatch: the server presented " +
                                           var("SSHD_PEER_FINGERPRINT") +
                                           ", which is not one of the pinned "
                                           "fingerprints (" +
                                           other_a + ", " + other_b + "); refusing to connect");
    EXPECT_FALSE(refused.error().transient);
    // Give the server a moment to log the closed connection.
    for (int i = 0; i < 50 && log().find("closed", before) == std::string::npos; ++i) ::usleep(20'000);
    // The wait above lasts at most 50 times 20 ms, one second, and goes on even if no "closed"
    // line came. The log is read again here to take in whatever arrived meanwhile.
    const std::string after = log().substr(before);
    // These three absences together show that neither login method was tried and no login
    // succeeded. The log excerpt is printed on failure.
    EXPECT_EQ(after.find("publickey"), std::string::npos) << after;
    EXPECT_EQ(after.find("password"), std::string::npos) << after;
    EXPECT_EQ(after.find("Accepted"), std::string::npos) << after;
}

TEST_F(SshdPeer, RefusalsBeforeAndAfterTheConnection) {
    struct Case {
        std::string name;
        // Applied to a fresh conn() in the loop, so the changes of one case never add to those of
        // another.
        std::function<void(sftp::SftpConn&)> change;
        std::string message;
    };
    // Declared before the cases because their lambdas hold it by reference and make their keys
    // only when the loop runs them.
    TempDirHolder keys;
    const std::vector<Case> cases = {
        {"no pin", [](auto& c) { c.host_key.reset(); }, "sftp.host_key is required (host key pinning)"},
        {"empty pin list", [](auto& c) { c.host_key = core::HostKeys(std::vector<std::string>{}); },
         "sftp.host_key is required (host key pinning)"},
        {"host not allowed", [](auto& c) { c.host = "localhost"; },
         "sftp host 'localhost' is not in the allowlist (transform.executor.http_host_allowlist)"},
        {"no credential", [](auto& c) { c.private_key.reset(); },
         prefix() + "authentication failed for user '" + var("SSHD_PEER_USER") +
             "' (wrong credentials, or the account may not use this method)"},
        // The key is refused, then the password: sshd here takes keys only.
        {"key refused then password refused",
         [&](auto& c) {
             // This key needs no passphrase, so it can be read and offered, and it is the server
             // that turns it down. The "locked" key in the last case fails earlier, while it is
             // being read.
             c.private_key = file_text(keys.key("other", ""));
             c.password = "secret-pw";
         },
         prefix() + "authentication failed for user '" + var("SSHD_PEER_USER") +
             "' (wrong credentials, or the account may not use this method)"},
        {"key needs its passphrase", [&](auto& c) { c.private_key = file_text(keys.key("locked", "open-sesame")); },
         prefix() + "cannot read the private key: not a readable private key, or the passphrase is missing or "
                    "wrong"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = conn();
        k.change(c);
        auto r = connect(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, k.message);
        // None of these refusals is transient: each comes from the configuration, which a retry
        // would not change.
        EXPECT_FALSE(r.error().transient);
    }
}

TEST_F(SshdPeer, ConnectFailuresAndTimeOuts) {
    // A port nobody listens on.
    auto c = conn();
    {
        // Serves only to get a port number without a listener behind it. A port of 0 would mean
        // the setup itself failed.
        const kelm::test_support::LoopbackSocket unused({.listen = false});
        ASSERT_NE(unused.port(), 0);
        c.port = unused.port();
    }
    auto refused = connect(c);
    ASSERT_FALSE(refused);
    // Only the start is compared, since the rest is the system's own wording of the failure.
    EXPECT_TRUE(refused.error().message.starts_with("sftp 127.0.0.1:" + std::to_string(*c.port) + ": connect failed: "))
        << refused.error().message;
    // Unlike a wrong key or password, a server that can't be reached may be back later, so the
    // error is marked as worth a retry.
    EXPECT_TRUE(refused.error().transient);

    // A server that takes the connection and never says a word: 0 counts
    // as one second.
    kelm::test_support::LoopbackSocket mute;
    ASSERT_NE(mute.port(), 0);
    c.port = mute.port();
    c.timeout_secs = 0;
    auto silent = connect(c);
    // The socket has to stay open until connect() has returned. Closed earlier, it would end the
    // attempt with a connection error instead of the time-out under test.
    mute.close();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, "sftp 127.0.0.1:" + std::to_string(*c.port) + ": connect timed out after 1s");
    EXPECT_TRUE(silent.error().transient);
}

// A write over a name taken replaces a file only: a folder of that name is
// left as it was, with what it holds, and nothing hidden stays beside it.
TEST_F(SshdPeer, AWriteNeverReplacesAFolder) {
    auto opened = connect(conn());
    ASSERT_TRUE(opened) << opened.error().message;
    // The first star opens the result, the second the unique_ptr. The reference is valid only
    // while opened lives, and it exercises the session through the RemoteFs interface.
    RemoteFs& store = **opened;
    const fs::path root = files() / "overwrite";
    // The two overwriting folder cases must end in an error whether or not the folder holds
    // anything. Without overwrite the folder is simply a taken name, because write_on answers
    // "exists" before it looks at what kind of entry it found.
    const struct {
        const char* what;
        bool folder;
        bool holds_a_file;
        bool overwrite;
        const char* outcome;  // "written", "exists" or "refused"
    } cases[] = {
        {"a folder holding a file", true, true, true, "refused"},
        {"an empty folder", true, false, true, "refused"},
        {"a folder, not overwritten", true, false, false, "exists"},
        {"a file", false, false, true, "written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from an empty folder, so the final listing shows only what that case
        // put there.
        fs::remove_all(root);
        fs::create_directories(root);
        if (c.folder) {
            fs::create_directories(root / "x");
            if (c.holds_a_file) put_file(root / "x" / "kept.csv", "id\n1\n");
        } else {
            put_file(root / "x", "old");
        }
        auto wrote = runner.run(store.write_file("overwrite/x", "new", c.overwrite));
        // Three outcomes from two levels: an error is "refused", a result with written set is
        // "written", and a result without it is "exists".
        const std::string outcome = !wrote ? "refused" : wrote->written ? "written" : "exists";
        EXPECT_EQ(outcome, c.outcome) << (wrote ? "" : wrote.error().message);
        if (!wrote) EXPECT_EQ(wrote.error().message, "'overwrite/x' is a folder: a file does not replace it");
        EXPECT_EQ(fs::is_directory(root / "x"), c.folder);
        if (c.holds_a_file) EXPECT_EQ(file_text(root / "x" / "kept.csv"), "id\n1\n");
        if (!c.folder) EXPECT_EQ(file_text(root / "x"), "new");
        // Exactly one name may remain. A leftover upload (.part) or set-aside original (.bak)
        // would appear beside "x".
        EXPECT_EQ(names_in(root), std::vector<std::string>{"x"});
    }
    // The tests share the server's folder, and TheStoreWorksTheServersFiles counts the entries at
    // its top, so this one has to go.
    fs::remove_all(root);
}

// One session goes through the whole interface, and the steps build on each other: a.csv is made,
// kept, replaced, read, then moved and removed. Moving a step changes the sizes and counts
// expected later.
TEST_F(SshdPeer, TheStoreWorksTheServersFiles) {
    auto opened = connect(conn());
    ASSERT_TRUE(opened) << opened.error().message;
    RemoteFs& store = **opened;

    ASSERT_TRUE(runner.run(store.make_dirs("out/deep/er")));
    // The same path with a doubled and a trailing slash. make_dirs_on skips the empty pieces and
    // finds out, out/deep and out/deep/er already there, so repeating the call succeeds and makes
    // nothing.
    ASSERT_TRUE(runner.run(store.make_dirs("out//deep/er/")));
    auto wrote = runner.run(store.write_file("out/deep/er/a.csv", "id\n1\n", false));
    ASSERT_TRUE(wrote && wrote->written) << (wrote ? "exists" : wrote.error().message);
    EXPECT_EQ(file_text(files() / "out/deep/er/a.csv"), "id\n1\n");

    auto kept = runner.run(store.write_file("out/deep/er/a.csv", "other", false));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, WriteOutcome::exists("out/deep/er/a.csv"));
    EXPECT_EQ(file_text(files() / "out/deep/er/a.csv"), "id\n1\n");
    auto replaced = runner.run(store.write_file("out/deep/er/a.csv", "new", true));
    ASSERT_TRUE(replaced && replaced->written);
    EXPECT_EQ(file_text(files() / "out/deep/er/a.csv"), "new");
    EXPECT_EQ(names_in(files() / "out/deep/er"), std::vector<std::string>{"a.csv"});
    // With no content the write loop never runs. Opening the file for creation is what makes it
    // exist, with 0 bytes.
    ASSERT_TRUE(runner.run(store.write_file("empty.txt", "", false)));
    EXPECT_EQ(fs::file_size(files() / "empty.txt"), 0u);
    // A write makes no folders. The temporary file belongs in the same folder as its target, so
    // the upload already fails when it is opened.
    auto no_folder = runner.run(store.write_file("missing/x.csv", "x", false));
    ASSERT_FALSE(no_folder);
    EXPECT_FALSE(fs::exists(files() / "missing"));

    auto listed = runner.run(store.list_dir("out/deep"));
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "er");
    EXPECT_TRUE((*listed)[0].is_dir);
    auto files_listed = runner.run(store.list_dir("out/deep/er"));
    ASSERT_TRUE(files_listed);
    EXPECT_EQ((*files_listed)[0].size, 3u);
    EXPECT_FALSE((*files_listed)[0].is_dir);
    EXPECT_GT((*files_listed)[0].mtime, 1'600'000'000u);
    // An empty path lists the login folder as ".". The two entries are "out" and "empty.txt",
    // which is why b.csv is put there only further down.
    auto start = runner.run(store.list_dir(""));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->size(), 2u);
    // Two spellings of one folder resolve alike.
    const auto resolved = runner.run(store.resolved_dir("out/deep"));
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_TRUE(resolved->starts_with('/')) << *resolved;
    EXPECT_EQ(runner.run(store.resolved_dir("./out//deep/")).value(), *resolved);
    // An absolute path that is already resolved must come back unchanged.
    EXPECT_EQ(runner.run(store.resolved_dir(*resolved)).value(), *resolved);

    // The limit is inclusive. read_on asks for up to limit + 1 bytes: with 3 it gets the 3 bytes
    // of "new" and accepts them, while with 2 it also gets 3 bytes, which is over the limit and
    // refused.
    EXPECT_EQ(runner.run(store.read_file("out/deep/er/a.csv", 3)).value(), "new");
    auto over = runner.run(store.read_file("out/deep/er/a.csv", 2));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "'out/deep/er/a.csv' is larger than the 2-byte limit");
    // Limit 0 still allows an empty file: one byte is asked for, none comes, and 0 is not more
    // than 0.
    EXPECT_EQ(runner.run(store.read_file("empty.txt", 0)).value(), "");

    EXPECT_TRUE(runner.run(store.exists("out/deep/er/a.csv")).value());
    EXPECT_FALSE(runner.run(store.exists("out/none")).value());
    auto stat = runner.run(store.stat_file("out/deep/er/a.csv"));
    // Two levels again: the result tells whether the request worked, the optional inside it
    // whether there is such a file.
    ASSERT_TRUE(stat && *stat) << (stat ? "no entry" : stat.error().message);
    EXPECT_EQ((*stat)->name, "a.csv");
    EXPECT_EQ((*stat)->size, 3u);
    EXPECT_EQ((*stat)->mtime, (*files_listed)[0].mtime);
    // A missing path and a folder both give an empty optional, not an error. value() would fail
    // the test if either came back as an error.
    for (const char* none : {"out/none", "out/deep"}) EXPECT_FALSE(runner.run(store.stat_file(none)).value()) << none;
    // A link as the listing sees it.
    fs::create_symlink("a.csv", files() / "out/deep/er/link.csv");
    // stat_file does not follow the link, so its size is that of the link itself: 5 bytes for the
    // target text "a.csv", not the 3 bytes of the file behind it. The listing has to report the
    // same.
    auto link = runner.run(store.stat_file("out/deep/er/link.csv"));
    ASSERT_TRUE(link && *link) << (link ? "no entry" : link.error().message);
    auto listed_link = runner.run(store.list_dir("out/deep/er"));
    ASSERT_TRUE(listed_link);
    for (const auto& entry : *listed_link)
        if (entry.name == "link.csv") EXPECT_EQ(entry.size, (*link)->size);
    fs::remove(files() / "out/deep/er/link.csv");
    put_file(files() / "b.csv", "B");
    // A rename onto a taken name fails and leaves both files alone. That is why write_on moves the
    // old file aside before it puts the new one in place.
    auto blocked = runner.run(store.rename("out/deep/er/a.csv", "b.csv"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(file_text(files() / "b.csv"), "B");
    ASSERT_TRUE(runner.run(store.rename("out/deep/er/a.csv", "moved.csv")));
    ASSERT_TRUE(runner.run(store.remove_file("moved.csv")));
    EXPECT_FALSE(fs::exists(files() / "moved.csv"));
    // Removing a file that is already gone is an error, not a silent success.
    EXPECT_FALSE(runner.run(store.remove_file("moved.csv")));
    runner.run(store.close());
    // A second close must be harmless. The session keeps its link and thread afterwards, so the
    // call below still runs and gets an error back.
    runner.run(store.close());
    auto after = runner.run(store.exists("b.csv"));
    ASSERT_FALSE(after);
}

// The counterpart of SshdPeer for what a regular server won't do on request. Tests steer the
// server by putting marker files such as "stall" or "endless" in its directory; a marker left
// behind would affect the tests that follow.
class ScriptedPeer : public PeerTest {
protected:
    static void SetUpTestSuite() { peer_ = start("sftp.sh"); }
    static void TearDownTestSuite() {
        core::test_support::stop_peer_script("sftp.sh", peer_->env["SFTP_PEER_DIR"]);
        delete peer_;
    }
    void SetUp() override { need(peer_, "sftp.sh"); }
    std::string var(const char* key) const { return peer_->env.at(key); }
    sftp::SftpConn conn() const {
        sftp::SftpConn c;
        c.host = "127.0.0.1";
        c.port = static_cast<std::uint16_t>(std::stoi(var("SFTP_PEER_PORT")));
        c.username = var("SFTP_PEER_USER");
        c.password = var("SFTP_PEER_PASSWORD");
        c.host_key = core::HostKeys(var("SFTP_PEER_FINGERPRINT"));
        return c;
    }
    fs::path files() const { return var("SFTP_PEER_FILES"); }
    // Connections the server has seen end so far.
    std::size_t closes() const {
        const std::string text = file_text(fs::path(var("SFTP_PEER_DIR")) / "server.log");
        std::size_t n = 0;
        for (std::size_t at = text.find("close\n"); at != std::string::npos; at = text.find("close\n", at + 1)) ++n;
        return n;
    }
    static inline PeerStart* peer_ = nullptr;
};

TEST_F(ScriptedPeer, PasswordLoginAndAWrongPassword) {
    auto ok = connect(conn());
    ASSERT_TRUE(ok) << ok.error().message;
    runner.run((*ok)->close());
    auto c = conn();
    c.password = "wrong-password";
    auto refused = connect(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "sftp 127.0.0.1:" + var("SFTP_PEER_PORT") +
                                           ": authentication failed for user 'partner' (wrong credentials, or the "
                                           "account may not use this method)");
    EXPECT_FALSE(refused.error().transient);
}

// The old file steps aside under a hidden name and comes back when the new
// one cannot take its place: no file is lost, nothing is left behind.
TEST_F(ScriptedPeer, AnOverwriteWhoseFinalRenameFailsKeepsTheOldFile) {
    auto opened = connect(conn());
    ASSERT_TRUE(opened) << opened.error().message;
    put_file(files() / "out/rename-fails.csv", "old content");
    // The upload and the step aside succeed, then the rename into place is refused. write_on
    // renames the backup to the old name and deletes the upload.
    auto r = runner.run((*opened)->write_file("out/rename-fails.csv", "new content", true));
    ASSERT_FALSE(r);
    // The text is taken before the backup is restored, so it reports the rename that failed and
    // not the clean-up after it.
    EXPECT_EQ(r.error().message, "SFTP server: rename refused by the test server") << r.error().message;
    EXPECT_EQ(file_text(files() / "out/rename-fails.csv"), "old content");
    EXPECT_EQ(names_in(files() / "out"), std::vector<std::string>{"rename-fails.csv"});

    // Without a failure the backup goes once the new file stands.
    put_file(files() / "out/fine.csv", "old");
    ASSERT_TRUE(runner.run((*opened)->write_file("out/fine.csv", "new", true)));
    EXPECT_EQ(file_text(files() / "out/fine.csv"), "new");
    // The listing names everything in "out", so a test that leaves other files there, as the
    // stalled write does, has to run after this one.
    EXPECT_EQ(names_in(files() / "out"), (std::vector<std::string>{"fine.csv", "rename-fails.csv"}));
    runner.run((*opened)->close());
}

TEST_F(ScriptedPeer, ADroppedLinkFailsTheRequestAndCloseStillCompletes) {
    auto opened = connect(conn());
    ASSERT_TRUE(opened) << opened.error().message;
    // Placed after the login, so that the connection opens normally and the next request is the
    // one to lose its link.
    put_file(fs::path(var("SFTP_PEER_DIR")) / "drop", "");
    auto r = runner.run((*opened)->exists("anything"));
    ASSERT_FALSE(r);
    // A failed call checks whether the SSH session is still connected. This flag lets callers tell
    // a dead connection from a request the server merely refused.
    EXPECT_TRUE((*opened)->connection_lost());
    runner.run((*opened)->close());
}

// A server whose listing never ends: every reply is progress, so only a
// bound ends the listing, instead of memory.
TEST_F(ScriptedPeer, AListingThatNeverEndsIsRefusedAtItsBound) {
    fs::create_directories(files() / "in");
    const fs::path endless = fs::path(var("SFTP_PEER_DIR")) / "endless";
    put_file(endless, "");
    auto opened = connect(conn());
    ASSERT_TRUE(opened) << opened.error().message;
    auto listed = runner.run((*opened)->list_dir("in"));
    // Removed before the assertions: a failed ASSERT returns at once and would leave the marker
    // for the next test.
    fs::remove(endless);
    ASSERT_FALSE(listed);
    // The bound is checked before an entry is added, so 1,000,000 entries are still accepted and
    // the next one ends the listing.
    EXPECT_EQ(listed.error().message, "'in' lists more than 1000000 entries");
    runner.run((*opened)->close());
}

// A server that takes a request and never answers it: the request fails at
// the connection's time-out instead of holding its thread for good, and
// the next connection works once the server answers again.
TEST_F(ScriptedPeer, ARequestWithoutAReplyFailsAtTheRequestTimeOut) {
    put_file(files() / "in/a.csv", "id\n1\n");
    const fs::path stall = fs::path(var("SFTP_PEER_DIR")) / "stall";
    const std::string timed_out = "sftp request timed out after 2s";
    auto c = conn();
    // Also the limit of the connect and the login, which a loaded machine
    // needs a moment for.
    c.timeout_secs = 2;
    const struct {
        const char* name;
        // The three calls return different types, so each is reduced to success or its error. The
        // session is passed by reference and must outlive the run.
        std::function<boost::asio::awaitable<Result<void>>(SftpSession&)> call;
    } cases[] = {
        {"exists",
         [](SftpSession& s) -> boost::asio::awaitable<Result<void>> {
             auto r = co_await s.exists("in/a.csv");
             co_return r ? Result<void>{} : fail(std::move(r.error()));
         }},
        {"read",
         [](SftpSession& s) -> boost::asio::awaitable<Result<void>> {
             auto r = co_await s.read_file("in/a.csv", 100);
             co_return r ? Result<void>{} : fail(std::move(r.error()));
         }},
        {"write",
         [](SftpSession& s) -> boost::asio::awaitable<Result<void>> {
             auto r = co_await s.write_file("out/stalled.csv", "x", false);
             co_return r ? Result<void>{} : fail(std::move(r.error()));
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A time-out shuts the socket, which leaves the session of no further use. Each case
        // therefore opens its own.
        auto opened = connect(c);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_FALSE((*opened)->connection_lost());
        // Set only once the session is open, otherwise the connect would stall instead of the
        // request.
        put_file(stall, "");
        auto r = runner.run(k.call(**opened));
        fs::remove(stall);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, timed_out);
        // The request's time-out costs the whole connection, because shutting the socket is the
        // only way to end a client call that waits for its reply.
        EXPECT_TRUE((*opened)->connection_lost());
        runner.run((*opened)->close());
        auto again = connect(c);
        ASSERT_TRUE(again) << again.error().message;
        // The same call now succeeds on a new connection, so the stall harmed neither the server
        // nor later sessions.
        EXPECT_TRUE(runner.run(k.call(**again)));
        runner.run((*again)->close());
    }
}

// A request its waiter gave up on (a redeploy, the node's own deadline)
// while the server never answers: once the session is dropped its
// connection ends rather than wait for the reply with its thread for good.
TEST_F(ScriptedPeer, ASessionDroppedDuringARequestWithoutAReplyEndsItsConnection) {
    put_file(files() / "in/a.csv", "id\n1\n");
    const fs::path stall = fs::path(var("SFTP_PEER_DIR")) / "stall";
    auto c = conn();
    // Far longer than the 300 ms race and the 10 s wait below, so the request's own time-out can't
    // be what ends the connection.
    c.timeout_secs = 60;
    auto opened = connect(c);
    ASSERT_TRUE(opened) << opened.error().message;
    const std::size_t before = closes();
    put_file(stall, "");
    // The coroutine uses the captures of this lambda, so the lambda is kept in a named variable
    // that outlives the run.
    auto abandoned = [&]() -> boost::asio::awaitable<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
        // The first to finish wins and the other is cancelled. The server never answers, so the
        // timer should win and leave the request abandoned.
        auto raced = co_await ((*opened)->exists("in/a.csv") || timer.async_wait(boost::asio::use_awaitable));
        // Dropped while the request still waits: the run ends only once
        // the connection's thread has let go of it.
        opened->reset();
        // Index 1 is the timer. Index 0 would mean that the request ended by itself, and nothing
        // would have been abandoned.
        co_return raced.index() == 1;
    };
    EXPECT_TRUE(runner.run(abandoned()));
    // The proof comes from the server: its log shows the connection ending while the stall is
    // still in place. The checks here are EXPECTs, so the marker is removed even if one fails.
    EXPECT_TRUE(core::test_support::wait_until([&] { return closes() > before; }, std::chrono::seconds(10)));
    fs::remove(stall);
}

// Nothing passes over a connection for its inactivity limit: it ends, and a
// call after that finds the session closed at once.
TEST_F(ScriptedPeer, AConnectionNothingPassesOverEndsAtItsInactivityLimit) {
    put_file(files() / "in/a.csv", "id\n1\n");
    // Calls ssh_connect directly because the connect() helper doesn't pass an inactivity limit;
    // here it is one second.
    auto opened = runner.run(ssh_connect(env, conn(), std::chrono::seconds(1)));
    ASSERT_TRUE(opened) << opened.error().message;
    const std::size_t before = closes();
    // Shows that the session worked before it went idle. From here on the client sends no request,
    // so the close counted next comes from the limit.
    ASSERT_TRUE(runner.run((*opened)->exists("in/a.csv")));
    EXPECT_TRUE(core::test_support::wait_until([&] { return closes() > before; }, std::chrono::seconds(10)));
    // Lost, so that a poll stops rather than charge every later file a read
    // it never had.
    EXPECT_TRUE((*opened)->connection_lost());
    // The session object outlives its connection. The call is refused on the connection's thread
    // before any request is sent, so it fails at once rather than after a time-out.
    auto after = runner.run((*opened)->exists("in/a.csv"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "the sftp session is closed");
    runner.run((*opened)->close());
}

}  // namespace
}  // namespace kelm::pipeline::remote_fs
