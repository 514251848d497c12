// The `secret` command: usage and exit statuses by table, the value's
// sources, the data directory's sources, and a full set/list/rm session.
#include "secrets/secret_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "secrets/secrets_test_support.hpp"
#include "test_support/refusing_stream.hpp"

namespace kelm::secrets {
namespace {

using testing::fake_env;
using testing::key_from;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kKey = "correct horse battery staple";
// kSecretUsage is constant-initialized from a literal, so this copy made during start-up finds it
// ready although it is defined in another translation unit. If it ever needed run-time
// initialization, the order would no longer be certain.
const std::string kUsage(kSecretUsage);

struct Outcome {
    int status;
    std::string out, err;
};

// One run of the command. The defaults stand for piped, empty input and the process's working
// directory.
struct Invocation {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stdin_text;
    bool terminal = false;
    std::filesystem::path working_dir;
};

// Replaces streams, variables and terminal state by those of inv, so a test does not depend on the
// shell it runs in. The hooks stay empty.
Outcome run(const Invocation& inv) {
    std::istringstream in(inv.stdin_text);
    std::ostringstream out, err;
    CommandEnvironment env{fake_env(inv.env), inv.terminal, inv.working_dir, {}};
    const int status = run_secret_command(inv.args, in, out, err, env);
    return {status, out.str(), err.str()};
}

// Opens a new store on the file, so the answer comes from what was written and not from the store
// used by the command. A read error and an absent name both give nullopt.
std::optional<std::string> stored(const std::filesystem::path& dir, const std::string& name) {
    SecretStore store(dir / "secrets.enc", key_from(kKey));
    auto v = store.get(name);
    return v ? *v : std::nullopt;
}

// All rows share one directory and run as if on a terminal. They must therefore get any value from
// KELM_SECRET_VALUE, and none may leave a secrets.enc behind, since that would change what later
// rows see.
TEST(SecretCommand, UsageAndErrorsBeforeAnyFileIsTouched) {
    TempDir dir;
    const std::string d = dir.path().string();
    const std::map<std::string, std::string> with_key = {{"KELM_MASTER_KEY", kKey}};
    const std::string unknown = "error: unknown or incomplete command\n\n" + kUsage + "\n";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string out, err;
    };
    // Some rows show an order of checks. "list extra --help --data-dir" prints help, because the
    // scan ends there and never reaches the option without a value. Without a key, list and rm
    // still get their answer from an absent store, while set is refused. "--list" is not a known
    // option, so it becomes a word and an unknown command.
    const Case cases[] = {
        {{}, with_key, 2, "", "error: missing subcommand\n\n" + kUsage + "\n"},
        {{"--data-dir", d}, with_key, 2, "", "error: missing subcommand\n\n" + kUsage + "\n"},
        {{"--help"}, {}, 0, kUsage + "\n", ""},
        {{"-h"}, {}, 0, kUsage + "\n", ""},
        {{"list", "extra", "--help", "--data-dir"}, {}, 0, kUsage + "\n", ""},
        {{"--data-dir"}, with_key, 2, "", "error: --data-dir needs a value\n"},
        {{"list", "--config"}, with_key, 2, "", "error: --config needs a value\n"},
        // The value of an option is never read as an option itself.
        {{"--config", "--help"}, with_key, 2, "", "error: missing subcommand\n\n" + kUsage + "\n"},
        {{"frob", "--data-dir", d}, with_key, 2, "", unknown},
        {{"set", "--data-dir", d}, with_key, 2, "", unknown},
        {{"rm", "--data-dir", d}, with_key, 2, "", unknown},
        {{"list", "extra", "--data-dir", d}, with_key, 2, "", unknown},
        {{"--list", "--data-dir", d}, with_key, 2, "", unknown},
        {{"LIST", "--data-dir", d}, with_key, 2, "", unknown},
        {{"list", "--data-dir", d},
         {{"KELM_MASTER_KEY", "short"}},
         2,
         "",
         "error: KELM_MASTER_KEY must be at least 16 characters (generate one with `kelm-loom secret keygen`)\n"},
        {{"list", "--data-dir", d},
         {{"KELM_MASTER_KEY_FILE", d + "/missing"}},
         2,
         "",
         "error: cannot read the master key file " + d + "/missing: No such file or directory\n"},
        {{"list", "--data-dir", d}, {}, 0, "(no local secrets in " + d + "/secrets.enc)\n", ""},
        {{"list", "--data-dir", d}, with_key, 0, "(no local secrets in " + d + "/secrets.enc)\n", ""},
        {{"rm", "x", "--data-dir", d}, with_key, 2, "", "error: no local secret named 'x'\n"},
        {{"rm", "x", "--data-dir", d}, {}, 2, "", "error: no local secret named 'x'\n"},
        {{"set", "x", "--data-dir", d},
         {{"KELM_SECRET_VALUE", "v"}},
         2,
         "",
         "error: the local secrets store needs KELM_MASTER_KEY (see `kelm-loom secret keygen`)\n"},
        {{"set", "a..b", "--data-dir", d},
         {{"KELM_MASTER_KEY", kKey}, {"KELM_SECRET_VALUE", "v"}},
         2,
         "",
         "error: secret name 'a..b' is invalid: use letters, digits and _ . - / (at most 128)\n"},
        {{"set", "x", "--data-dir", d},
         {{"KELM_MASTER_KEY", kKey}, {"KELM_SECRET_VALUE", ""}},
         2,
         "",
         "error: a secret value must be 1..=65536 bytes\n"},
        // From a terminal with no KELM_SECRET_VALUE, and a third word is not
        // taken as the value.
        {{"set", "tok", "hunter2", "--data-dir", d},
         with_key,
         2,
         "",
         "error: pipe the value in (`printf %s \"$TOKEN\" | kelm-loom secret set tok`) or set KELM_SECRET_VALUE; "
         "it is never taken from the command line\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Outcome r = run({c.args, c.env, "", /*terminal=*/true, dir.path()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(dir / "secrets.enc"));
    }
}

// Pins column positions and blank lines, which the tests comparing against kUsage cannot: they
// take the expected text from the same constant.
TEST(SecretCommand, UsageTextLayout) {
    EXPECT_TRUE(kUsage.starts_with("USAGE:\n    kelm-loom secret keygen                       Print"));
    EXPECT_TRUE(kUsage.ends_with("wherever ${ENV} works."));
    EXPECT_NE(kUsage.find("\n\nOPTIONS (set, list, rm):\n    --data-dir <dir>   State directory"), std::string::npos);
    EXPECT_NE(kUsage.find("value is read\n                                                  from stdin"),
              std::string::npos);
}

// The directory does not exist and the key "x" is shorter than the required 16 characters, so
// success shows that keygen depends on neither.
TEST(SecretCommand, KeygenNeedsNothingAndPrintsUsableKeys) {
    const Outcome a =
        run({{"keygen", "extra", "--data-dir", "/nonexistent/dir"}, {{"KELM_MASTER_KEY", "x"}}, "", true, {}});
    const Outcome b = run({{"keygen"}, {}, "", false, {}});
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(a.err, "");
    ASSERT_EQ(a.out.size(), 65u);
    EXPECT_EQ(a.out.back(), '\n');
    // A result of 64 means that positions 0 to 63 are lowercase hex digits and the line end is the
    // first other character.
    EXPECT_EQ(a.out.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_NE(a.out, b.out);
    // The line end is still attached, as when the output is redirected to a key file.
    EXPECT_TRUE(MasterKey::from_secret(a.out));
}

// A key or a list that cannot be written is an error like any other.
TEST(SecretCommand, OutputThatCannotBeWrittenIsAnError) {
    TempDir dir;
    const std::string d = dir.path().string();
    // Three commands with different ways to the output; the flush at the end of run_secret_command
    // catches the failure for all of them, help included.
    const std::vector<std::vector<std::string>> cases = {{"keygen"}, {"list", "--data-dir", d}, {"--help"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::istringstream in;
        kelm::test_support::RefusingStream out;
        std::ostringstream err;
        CommandEnvironment env{fake_env({{"KELM_MASTER_KEY", kKey}}), false, {}, {}};
        EXPECT_EQ(run_secret_command(args, in, out, err, env), 2);
        EXPECT_EQ(err.str(), "error: cannot write to standard output\n");
    }
}

TEST(SecretCommand, WhereTheValueComesFrom) {
    struct Case {
        std::string name;
        std::vector<std::string> extra_args;
        std::map<std::string, std::string> env;
        std::string stdin_text;
        bool terminal;
        std::optional<std::string> expect;  // none: refused
        std::string err;
    };
    // Standard input loses one line end and the variable none. "empty pipe" sends "\n", which
    // leaves an empty value that is refused. In "\xc3(" the first byte opens a two-byte sequence
    // that "(" cannot continue.
    const Case cases[] = {
        {"piped with CRLF", {}, {}, "abc\r\n", false, "abc", ""},
        {"piped with LF", {}, {}, "abc\n", false, "abc", ""},
        {"only one line end removed", {}, {}, "abc\n\n", false, "abc\n", ""},
        {"lone CR kept", {}, {}, "abc\r", false, "abc\r", ""},
        {"piped, no line end", {}, {}, "  spaced  ", false, "  spaced  ", ""},
        {"variable untrimmed", {}, {{"KELM_SECRET_VALUE", " v \n"}}, "", true, " v \n", ""},
        {"variable wins over a pipe", {}, {{"KELM_SECRET_VALUE", "env"}}, "piped", false, "env", ""},
        {"--stdin wins over the variable", {"--stdin"}, {{"KELM_SECRET_VALUE", "env"}}, "piped\n", true, "piped", ""},
        {"variable not UTF-8 counts as unset", {}, {{"KELM_SECRET_VALUE", "\xff"}}, "piped", false, "piped", ""},
        {"stdin not UTF-8", {}, {}, "\xc3(", false, std::nullopt, "error: stream did not contain valid UTF-8\n"},
        {"empty pipe", {}, {}, "\n", false, std::nullopt, "error: a secret value must be 1..=65536 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args = {"set", "db/pass", "--data-dir", dir.path().string()};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        auto env = c.env;
        env["KELM_MASTER_KEY"] = kKey;
        const Outcome r = run({args, env, c.stdin_text, c.terminal, dir.path()});
        EXPECT_EQ(r.err, c.err);
        if (c.expect) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "stored secret 'db/pass'\n");
            // Read back with the same key through a new store, so the exact bytes are compared,
            // spaces and line ends included.
            EXPECT_EQ(stored(dir.path(), "db/pass"), c.expect);
        } else {
            EXPECT_EQ(r.status, 2);
            // The directory is new for each case, so a file here could come from the refused value
            // alone.
            EXPECT_FALSE(std::filesystem::exists(dir / "secrets.enc"));
        }
    }
}

TEST(SecretCommand, StandardInputThatFailsToReadIsAnError) {
    // A directory opens as a stream and fails on the first read.
    TempDir dir;
    std::ifstream in(dir.path(), std::ios::binary);
    ASSERT_TRUE(in.is_open());
    const auto value = read_secret_from_stdin(in);
    ASSERT_FALSE(value.has_value());
    // The system's text for EISDIR shows that errno survived from the failing read; the fallback
    // text would mean it was lost.
    EXPECT_EQ(value.error().message, std::strerror(EISDIR));
}

// Goes through run_secret_cli because the duplicate of descriptor 0 is made there. The key is set
// in the real environment because CommandEnvironment::process supplies that one.
TEST(SecretCommand, TheCommandReportsAStandardInputThatFailsToRead) {
    // The process's own standard input, a directory here: C stdio would take
    // the failing read for the end of the input.
    TempDir dir;
    ::setenv("KELM_MASTER_KEY", kKey.c_str(), 1);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    // Kept so that descriptor 0 can be pointed back at the original input after the run.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(folder, STDIN_FILENO), STDIN_FILENO);
    ::close(folder);
    ::testing::internal::CaptureStderr();
    const std::vector<std::string> args = {"set", "db/pass", "--data-dir", dir.path().string()};
    const int status = run_secret_cli(args);
    // The capture ends, and descriptor and variable are put back, before the results are checked,
    // so a failed check cannot leave later tests with a directory as their input.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::unsetenv("KELM_MASTER_KEY");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, std::string("error: ") + std::strerror(EISDIR) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "secrets.enc"));
}

TEST(SecretCommand, SetListRemoveSession) {
    TempDir dir;
    const std::string d = dir.path().string();
    const std::map<std::string, std::string> env = {{"KELM_MASTER_KEY", kKey}};
    // Appends the directory to each call, so the session works on one store file, while each run
    // opens it anew.
    auto cmd = [&](std::vector<std::string> args, std::string in = "") {
        args.push_back("--data-dir");
        args.push_back(d);
        return run({args, env, in, false, dir.path()});
    };
    // b goes in before a so that the sorted listing below proves something. The word "ignored"
    // must not become the value, which is the piped "bee".
    EXPECT_EQ(cmd({"set", "b", "ignored"}, "bee\n").out, "stored secret 'b'\n");
    EXPECT_EQ(cmd({"set", "a"}, "ay").out, "stored secret 'a'\n");
    EXPECT_EQ(cmd({"set", "a"}, "ay2").out, "replaced secret 'a'\n");
    EXPECT_EQ(stored(dir.path(), "a"), "ay2");

    const Outcome listed = cmd({"list"});
    EXPECT_EQ(listed.status, 0);
    std::istringstream lines(listed.out);
    std::string line;
    std::vector<std::string> names;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        // A line without a tab ends the test, because npos would make the length below
        // meaningless.
        ASSERT_NE(tab, std::string::npos) << line;
        names.push_back(line.substr(0, tab));
        EXPECT_EQ(line.size() - tab - 1, 20u) << line;  // "YYYY-MM-DDTHH:MM:SSZ"
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(listed.out.find("ay2"), std::string::npos);

    EXPECT_EQ(cmd({"rm", "b", "extra"}).out, "removed secret 'b'\n");
    const Outcome again = cmd({"rm", "b"});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, "error: no local secret named 'b'\n");

    // Without the key an existing file cannot even be listed.
    const Outcome keyless = run({{"list", "--data-dir", d}, {}, "", false, dir.path()});
    EXPECT_EQ(keyless.status, 2);
    // An absent file can be listed without a key; once it exists, the text of SealError::no_key
    // comes back behind the file's path.
    EXPECT_EQ(keyless.err, "error: " + d +
                               "/secrets.enc: stored data is encrypted but KELM_MASTER_KEY is not set; restore the "
                               "master key it was written with\n");
}

TEST(SecretCommand, CorruptFileIsReportedAndLeftAlone) {
    TempDir dir;
    const std::string d = dir.path().string();
    // Readable JSON without the sealed form. Unlike a database column, where unsealed text passes
    // as plain, the file must be sealed, so this counts as corrupt.
    write_file(dir / "secrets.enc", "{\"secrets\":{}}");
    // set and rm are included because both must read the file before changing it; a set that
    // ignored the error would overwrite the contents.
    for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"set", "a"}, {"rm", "a"}}) {
        auto full = args;
        full.insert(full.end(), {"--data-dir", d});
        const Outcome r = run({full, {{"KELM_MASTER_KEY", kKey}}, "v", false, dir.path()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "error: " + d + "/secrets.enc: stored encrypted value is corrupt\n");
    }
    EXPECT_EQ(read_file(dir / "secrets.enc"), "{\"secrets\":{}}");
}

TEST(SecretCommand, WhereTheDataDirectoryComesFrom) {
    TempDir dir;
    const auto w = dir.path();
    std::filesystem::create_directories(w / "conf");
    write_file(w / "conf" / "plain.yaml", "connector:\n  data_dir: /srv/kelm\n");
    write_file(w / "conf" / "relative.yaml", "connector:\n  data_dir: state\n");
    write_file(w / "conf" / "reference.yaml", "connector:\n  data_dir: ${DATA}/x\n");
    write_file(w / "conf" / "number.yaml", "connector:\n  data_dir: 123\n");
    write_file(w / "conf" / "blank.yaml", "connector:\n  data_dir: '  '\n");
    write_file(w / "conf" / "broken.yaml", "connector: [\n");
    // Picked up when neither an option nor the environment names a place, which is the last row;
    // the other rows must not end up here.
    write_file(w / "config.yaml", "connector:\n  data_dir: /from/default\n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::filesystem::path expect;
    };
    // Order of sources: --data-dir, then KELM_DATA_DIR, then data_dir in the config file, then the
    // directory of that file. Blank values are passed over at each stage. Relative results are
    // taken from the working directory, as "envrel" becomes w / "envrel". A config file that is
    // missing, broken or holds a number or a ${...} reference falls back to its directory.
    const Case cases[] = {
        {"--data-dir absolute", {"--data-dir", "/abs/dir"}, {{"KELM_DATA_DIR", "/env"}}, "/abs/dir"},
        {"--data-dir relative", {"--data-dir", "rel"}, {}, w / "rel"},
        {"blank --data-dir falls through", {"--data-dir", " "}, {{"KELM_DATA_DIR", "/env"}}, "/env"},
        {"KELM_DATA_DIR before the file", {"--config", "conf/plain.yaml"}, {{"KELM_DATA_DIR", "envrel"}}, w / "envrel"},
        {"blank KELM_DATA_DIR ignored", {"--config", "conf/plain.yaml"}, {{"KELM_DATA_DIR", "  "}}, "/srv/kelm"},
        {"config data_dir", {"--config", "conf/plain.yaml"}, {}, "/srv/kelm"},
        {"config data_dir relative to the working directory", {"--config", "conf/relative.yaml"}, {}, w / "state"},
        {"reference skipped", {"--config", "conf/reference.yaml"}, {}, w / "conf"},
        {"number skipped", {"--config", "conf/number.yaml"}, {}, w / "conf"},
        {"blank skipped", {"--config", "conf/blank.yaml"}, {}, w / "conf"},
        {"invalid YAML skipped", {"--config", "conf/broken.yaml"}, {}, w / "conf"},
        {"missing file: its directory", {"--config", "conf/none.yaml"}, {}, w / "conf"},
        {"missing file without a directory", {"--config", "none.yaml"}, {}, w / "."},
        {"a directory as the file", {"--config", "conf"}, {}, w / "."},
        {"default config.yaml", {}, {}, "/from/default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        args.insert(args.begin(), "list");
        const Outcome r = run({args, c.env, "", false, w});
        EXPECT_EQ(r.err, "");
        // list on an absent store names the file it looked for, which reveals the chosen directory
        // without a key. The comparison is by text, so "none.yaml" must give w / "." and not w.
        EXPECT_EQ(r.out, "(no local secrets in " + (c.expect / "secrets.enc").string() + ")\n");
    }
}

// set does not create the data directory. Just the start of the message is compared, as the rest
// depends on the system error.
TEST(SecretCommand, MissingDataDirectoryFailsOnWrite) {
    TempDir dir;
    const auto missing = dir / "absent";
    const Outcome r = run({{"set", "a", "--data-dir", missing.string()}, {{"KELM_MASTER_KEY", kKey}}, "v", false, {}});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("error: " + (missing / "secrets.enc").string() + ": ")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace kelm::secrets
