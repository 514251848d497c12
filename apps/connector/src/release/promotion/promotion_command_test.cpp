/*
 * Runs the promotion command in-process against a temporary folder and checks its status, both
 * output streams and the files it leaves. The fixture's run() passes a made-up environment, the
 * temporary folder as working directory and the current file_ops, so relative paths in the tests
 * land under `dir`. Expected output is rebuilt from the key found on disk, which ties the printed
 * public key to the stored one. The later tests make a replacement fail in two ways and check that
 * the old key survives.
 */
#include "release/promotion/promotion_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/signing_key.hpp"
#include "release/promotion/signing_key.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::release::promotion {
namespace {

namespace fs = std::filesystem;

// The status starts at -1, which the command does not return, so a result that was not filled in
// cannot pass for a real one.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

class PromotionCommand : public ::testing::Test {
protected:
    Ran run(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
        PromotionCommandEnv env{
            .var = secrets::testing::fake_env(std::move(vars)), .working_dir = dir.path(), .file_ops = file_ops};
        std::ostringstream out, err;
        Ran r;
        r.status = run_promotion_command(args, out, err, env);
        r.out = out.str();
        r.err = err.str();
        return r;
    }
    void write(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Loads the key through the same loader the command uses. A failed load is recorded as a test
    // failure and gives an empty string, so the calling test runs on.
    std::string public_key_of(const fs::path& key) {
        auto pair = load_promotion_signing_key(key);
        EXPECT_TRUE(pair) << pair.error().message;
        return pair ? core::base64_encode(std::span<const std::uint8_t>(pair->public_key)) : "";
    }
    std::string usage() const { return std::string(kPromotionUsage) + "\n"; }
    // Reads the key file as it is now, so call it after the run it describes and before the next
    // run that replaces the key.
    std::string keygen_output(const fs::path& key, const std::string& name) {
        const std::string pk = public_key_of(key);
        return fmt::format(
            "Signing key written to {}\nPublic key: {}\n\n"
            "Paste this into the config of every instance that should accept promotions from this one:\n"
            "promotion:\n  trusted_sources:\n    - name: {}\n      public_key: {}\n",
            key.string(), pk, name, pk);
    }

    secrets::testing::TempDir dir;
    // A test that sets this must keep the object alive through its later run() calls, since only
    // the pointer is held.
    core::FileOps* file_ops = nullptr;
};

TEST_F(PromotionCommand, UsageAndHelp) {
    // Pins the length of the usage text, so any edit that changes its size has to change this
    // number too.
    EXPECT_EQ(kPromotionUsage.size(), 484u);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string u = usage();
    // In the case that starts with --config, that word takes the command's place. Reading then
    // begins at 'c.yaml', which is why the error names the path and not the option.
    const Case cases[] = {
        {{}, 2, "", u},
        {{"help"}, 0, u, ""},
        {{"-h"}, 0, u, ""},
        {{"pubkey", "--help"}, 0, u, ""},
        {{"keygen", "--data-dir", "x", "-h"}, 0, u, ""},
        {{"--config", "c.yaml", "keygen"}, 2, "", "error: unknown argument 'c.yaml'\n\n" + u},
        {{"keygen", "--data-dir"}, 2, "", "error: --data-dir needs a path\n\n" + u},
        {{"pubkey", "--config"}, 2, "", "error: --config needs a path\n\n" + u},
        {{"keygen", "extra"}, 2, "", "error: unknown argument 'extra'\n\n" + u},
        {{"rotate"}, 2, "", "error: unknown promotion command 'rotate'\n\n" + u},
        {{"rotate", "--bogus"}, 2, "", "error: unknown argument '--bogus'\n\n" + u},
    };
    for (const auto& c : cases) {
        const Ran r = run(c.args);
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fs::exists(dir / "promotion.key"));
}

TEST_F(PromotionCommand, KeygenTwiceThenForce) {
    const fs::path key = dir / "data" / "promotion.key";
    const Ran first = run({"keygen", "--data-dir", "data"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, keygen_output(key, "<this instance's promotion.name>"));
    const std::string text = read(key);
    // The document has 83 bytes. Base64 turns each started group of 3 into 4 characters, so 28
    // groups give 112, and the line end makes 113.
    EXPECT_EQ(text.size(), 113u);
    EXPECT_EQ(text.back(), '\n');
    const auto document = core::base64_decode(std::string_view(text).substr(0, 112)).value();
    EXPECT_EQ(document.size(), 83u);

    const Ran second = run({"keygen", "--data-dir", "data"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "error: " + key.string() +
                              " already exists; pass --force to replace it (the old public key stops working)\n");
    // The refused run must leave the file byte for byte as it was.
    EXPECT_EQ(read(key), text);

    const std::string old_public = public_key_of(key);
    const Ran forced = run({"keygen", "--force", "--data-dir", "data"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, keygen_output(key, "<this instance's promotion.name>"));
    EXPECT_NE(public_key_of(key), old_public);
    EXPECT_FALSE(fs::exists(key.string() + ".bak"));
    // The folder holds the key and nothing else, so a forced run leaves neither a backup nor a
    // temporary file behind.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir / "data"), fs::directory_iterator()),
              std::vector<fs::path>{key});

    const Ran pubkey = run({"pubkey", "--data-dir", "data"});
    EXPECT_EQ(pubkey.status, 0);
    EXPECT_EQ(pubkey.out, public_key_of(key) + "\n");
    EXPECT_EQ(pubkey.err, "");
}

TEST_F(PromotionCommand, KeyFileIsOwnerOnlyWhateverTheUmask) {
    // With no umask bits set, the mode on disk is exactly what the command asked for. The old mask
    // comes back before the assertions, because a failing ASSERT leaves the test at once and would
    // keep the changed mask for the rest of the process.
    const mode_t old = ::umask(0);
    const Ran created = run({"keygen", "--data-dir", "."});
    // Here --force meets no existing key, so this covers the mode of the replacing path when it
    // creates a file for the first time.
    const Ran replaced = run({"keygen", "--data-dir", "sub", "--force"});
    ::umask(old);
    ASSERT_EQ(created.status, 0) << created.err;
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    for (const fs::path& p : {dir / "promotion.key", dir / "sub" / "promotion.key"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        // st_mode also carries the file type, and the mask leaves just the nine permission bits.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
}

TEST_F(PromotionCommand, NamesAndKeyPathFromTheConfiguration) {
    struct Case {
        const char* name;
        std::string yaml;
        fs::path key;
        const char* snippet_name;
    };
    // The cases show that a `${...}` value counts as not set, for the name and for key_file alike.
    // Blanks around key_file are dropped and a relative one is placed under the data directory,
    // while a quoted name keeps its blanks.
    const Case cases[] = {
        {"key_file with blanks, folder made", "promotion:\n  name: plant-a\n  key_file: '  keys/src.key '\n",
         dir / "data" / "keys" / "src.key", "plant-a"},
        {"name by reference falls back to connector.name",
         "connector:\n  name: line-1\npromotion:\n  name: ${PROMO_NAME}\n", dir / "data" / "promotion.key", "line-1"},
        {"references everywhere", "promotion:\n  name: '${NAME}'\n  key_file: ${KEY}\n", dir / "data" / "promotion.key",
         "<this instance's promotion.name>"},
        {"absolute key_file, name kept as written",
         fmt::format("promotion:\n  name: ' Plant A '\n  key_file: {}\n", (dir / "abs" / "k.key").string()),
         dir / "abs" / "k.key", " Plant A "},
        {"tagged name", "promotion:\n  name: !!str plant-b\n", dir / "data" / "promotion.key", "plant-b"},
        {"configuration that does not parse", "promotion: [\n", dir / "data" / "promotion.key",
         "<this instance's promotion.name>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(dir / "c.yaml", c.yaml);
        const Ran r = run({"keygen", "--config", "c.yaml", "--data-dir", "data"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, keygen_output(c.key, c.snippet_name));
        // Several cases share data/promotion.key, and keygen without --force would refuse the
        // second of them.
        fs::remove(c.key);
    }
}

TEST_F(PromotionCommand, DataDirectoryFollowsTheServiceRules) {
    // A data_dir given by reference is not used, and the key lands beside the configuration file
    // in conf.
    write(dir / "conf" / "c.yaml", "connector:\n  data_dir: '${DATA}'\n");
    Ran r = run({"keygen", "--config", "conf/c.yaml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "conf" / "promotion.key"));

    // The environment variable decides the folder here. The key from the run before does not stand
    // in the way, because the path is a different one.
    r = run({"keygen", "--config", "conf/c.yaml"}, {{"KELM_DATA_DIR", (dir / "env").string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "env" / "promotion.key"));

    // Without any option the command reads config.yaml in the working directory and takes the
    // plain data_dir from it.
    write(dir / "config.yaml", fmt::format("connector:\n  data_dir: {}\n", (dir / "plain").string()));
    r = run({"keygen"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "plain" / "promotion.key"));
}

TEST_F(PromotionCommand, PubkeyReadsEveryKeyFormAndReportsMissingFiles) {
    const Ran missing = run({"pubkey", "--data-dir", "d"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "error: cannot read the signing key " + (dir / "d" / "promotion.key").string() +
                               ": No such file or directory\n");

    const auto pair = core::generate_key_pair().value();
    const std::string expected = core::base64_encode(std::span<const std::uint8_t>(pair.public_key)) + "\n";
    const auto document = core::pkcs8_v2_document(pair);
    // The same pair is stored first as the base64 text keygen writes and then as the raw document
    // bytes. Both must print the same public key.
    for (const std::string& bytes :
         {core::signing_key_file_text(pair), std::string(document.begin(), document.end())}) {
        write(dir / "d" / "promotion.key", bytes);
        const Ran r = run({"pubkey", "--data-dir", "d"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
    }
    write(dir / "d" / "promotion.key", "not a key");
    const Ran broken = run({"pubkey", "--data-dir", "d"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(broken.err.starts_with("error: " + (dir / "d" / "promotion.key").string() +
                                       ": not a valid Ed25519 PKCS#8 key: "))
        << broken.err;
}

// Fails the first write of the replacing file.
class FailingWrite : public core::FileOps {
public:
    // Behaves like a write(2) on a full disk, with -1 as the result and the cause in errno.
    long write(int, const void*, std::size_t) override {
        errno = ENOSPC;
        return -1;
    }
};

TEST_F(PromotionCommand, AFailedReplacementKeepsTheOldKey) {
    ASSERT_EQ(run({"keygen", "--data-dir", "d"}).status, 0);
    const std::string old_text = read(dir / "d" / "promotion.key");
    FailingWrite failing;
    file_ops = &failing;
    const Ran r = run({"keygen", "--force", "--data-dir", "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: cannot write " + (dir / "d" / "promotion.key").string() + ": ")) << r.err;
    EXPECT_EQ(read(dir / "d" / "promotion.key"), old_text);
    // One entry in the folder means the unfinished replacement was removed as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "d"), fs::directory_iterator()), 1);
}

TEST_F(PromotionCommand, AReadOnlyFolderKeepsTheOldKey) {
    // Permission bits do not hold root back, so the forced run below would succeed and the test
    // would prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ASSERT_EQ(run({"keygen", "--data-dir", "ro"}).status, 0);
    const std::string old_text = read(dir / "ro" / "promotion.key");
    // The key file itself stays writable for its owner. The run fails because the replacement
    // needs a new file in this folder, which shows that the old key is not overwritten in place.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    const Ran r = run({"keygen", "--force", "--data-dir", "ro"});
    // Write access comes back before the checks, so the folder's contents can be deleted
    // afterwards whatever the checks say.
    fs::permissions(dir / "ro", fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: cannot write " + (dir / "ro" / "promotion.key").string() + ": ")) << r.err;
    EXPECT_EQ(read(dir / "ro" / "promotion.key"), old_text);
}

}  // namespace
}  // namespace kelm::release::promotion
