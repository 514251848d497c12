// Master key: HKDF against the RFC vectors, the pinned labels, the secret's
// length rule and the choice between the environment's sources.
#include "secrets/master_key.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "core/hash.hpp"
#include "core/module_logger.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::secrets {
namespace {

using testing::fake_env;
using testing::TempDir;
using testing::write_file;

// Checks key derivation and source selection from the outside, mostly through tables of cases run
// in one loop per test. The HKDF functions are compared with published vectors first, then
// from_secret with pinned keys, then read_env with a fake environment and real files in a
// temporary directory. The last test drives load and master_key, which share a cell that lives as
// long as the process. Its expectations hold only if no earlier load in the same process has
// succeeded, so other tests here call read_env or from_secret instead.
std::vector<std::uint8_t> unhex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    // Takes two digits per step; a single digit left at the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The HKDF functions take text views, so raw bytes are carried in a string; zero bytes survive
// because the length comes from the range.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(Hkdf, MatchesRfc5869Vectors) {
    struct Case {
        std::string ikm_hex, salt_hex, info_hex;
        std::size_t length;
        std::string prk_hex, okm_hex;
    };
    // Both outputs are 42 bytes, so each needs two blocks with the second cut to 10. That covers
    // the chaining between blocks as well as the truncation.
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        const auto prk = hkdf_extract(as_text(unhex(c.salt_hex)), as_text(unhex(c.ikm_hex)));
        // The extract step is checked by itself, so a mismatch shows which of the two steps is
        // wrong.
        EXPECT_EQ(core::hex_encode(std::span<const std::uint8_t>(prk)), c.prk_hex);
        const auto okm = hkdf_expand(prk, as_text(unhex(c.info_hex)), c.length);
        EXPECT_EQ(core::hex_encode(std::span<const std::uint8_t>(okm)), c.okm_hex);
    }
}

TEST(Hkdf, ExpandGivesExactlyTheAskedLength) {
    const auto prk = hkdf_extract("salt", "input keying material");
    // The lengths sit around the 32-byte block: none at all, part of one, exactly one, one byte
    // into the second, and 8160, the most that hkdf_expand accepts before it aborts.
    for (std::size_t len : {0u, 1u, 31u, 32u, 33u, 64u, 255u * 32u}) {
        EXPECT_EQ(hkdf_expand(prk, "info", len).size(), len);
    }
    // A longer output starts with the shorter one.
    const auto short_okm = hkdf_expand(prk, "info", 40);
    // 80 bytes take three blocks and 40 take two. The length is not part of what is hashed, so the
    // first 40 bytes must agree.
    const auto long_okm = hkdf_expand(prk, "info", 80);
    EXPECT_TRUE(std::equal(short_okm.begin(), short_okm.end(), long_okm.begin()));
}

TEST(MasterKeyLabels, AreDistinct) {
    // Two equal info labels would make two derived values come from the same bytes, for instance
    // one key for both stored data and the secrets file.
    const std::string_view labels[] = {kMasterKeySalt, kKeyIdInfo, kDataKeyInfo, kSecretsFileKeyInfo, kDigestKeyInfo};
    for (std::size_t i = 0; i < 5; ++i) {
        // Starts at i + 1, so each pair is compared once and no label meets itself; five labels
        // give ten pairs.
        for (std::size_t j = i + 1; j < 5; ++j) EXPECT_NE(labels[i], labels[j]);
    }
}

// Pinned derivation: if these change, data sealed by earlier builds no
// longer opens. The expected keys were computed outside this code base with
// `openssl kdf -keylen N -kdfopt digest:SHA256 -kdfopt key:SECRET
// -kdfopt salt:"kelm-loom master key v1" -kdfopt info:LABEL HKDF`
// (and Python's hmac for the digest).
TEST(MasterKeyDerivation, KeysMatchIndependentlyComputedHkdf) {
    // A failure here means stored data can no longer be opened. The cause has to be found in the
    // derivation; replacing the expected values would only hide it.
    struct Case {
        std::string secret;
        const char* key_id;
        const char* data_key;
        const char* secrets_file_key;
        const char* digest_key;
    };
    // The first two rows expect the same four values, which shows that trimming happens before the
    // extract step and not merely in the length check.
    const Case cases[] = {
        {"correct horse battery staple", "090fec27", "d2966cf84599eac59306ac8860134c72b4f2e167c11229e84c468f8c56bd5293",
         "6fa5373e1a4b8d1202f1ac4fee7647f0429fd52bcf964cb59ff3942bd1faec2c",
         "b0dbf8507648beb3af5a03cf61c374ae4504715ea89ed18817651459675bea7f"},
        // Surrounding white space is not part of the key material.
        {" \tcorrect horse battery staple\n", "090fec27",
         "d2966cf84599eac59306ac8860134c72b4f2e167c11229e84c468f8c56bd5293",
         "6fa5373e1a4b8d1202f1ac4fee7647f0429fd52bcf964cb59ff3942bd1faec2c",
         "b0dbf8507648beb3af5a03cf61c374ae4504715ea89ed18817651459675bea7f"},
        // The shortest secret accepted.
        {"0123456789abcdef", "34b8e586", "730ee1418000bf591f3575a4c3f0a073a88deda8ba9f6a752e8bda2e148c424e",
         "4553d4e956a635d9fd0f43208f4d72c354e318f4f3c4cc4041bfeacd3dea29b1",
         "419330458b04afc56a9f26d0939931a9e45df5734519746caeb1b3359e92a588"},
    };
    for (const auto& c : cases) {
        // Names the row in any failure message, as all rows share the same assertions.
        SCOPED_TRACE(c.secret);
        auto key = MasterKey::from_secret(c.secret);
        ASSERT_TRUE(key) << key.error().chain();
        EXPECT_EQ(key->key_id, c.key_id);
        EXPECT_EQ(core::hex_encode(std::span<const std::uint8_t>(key->data_key.bytes())), c.data_key);
        EXPECT_EQ(core::hex_encode(std::span<const std::uint8_t>(key->secrets_file_key.bytes())), c.secrets_file_key);
        EXPECT_EQ(core::hex_encode(std::span<const std::uint8_t>(key->digest_key.bytes())), c.digest_key);
    }
    // HMAC-SHA-256 under the digest key; a zero byte inside the message counts.
    auto key = MasterKey::from_secret("correct horse battery staple");
    ASSERT_TRUE(key) << key.error().chain();
    // The length is given because a view built from the bare literal would stop at the zero byte:
    // 6 + 1 + 3 = 10 bytes.
    const auto digest = key->keyed_digest(std::string_view("dedupe\0abc", 10));
    EXPECT_EQ(core::hex_encode(std::span<const std::uint8_t>(digest)),
              "22bed84cdf537e956408334edf104eef68cb3fe64face0877f7d27ff4dd518ef");
}

TEST(MasterKeyDerivation, SecretRules) {
    const std::string too_short =
        "KELM_MASTER_KEY must be at least 16 characters (generate one with `kelm-loom secret keygen`)";
    struct Case {
        std::string name, secret;
        bool ok;
        std::string same_id_as;  // when ok and not empty: the key id must equal this secret's
    };
    // The rows sit on both sides of the 16-byte limit. The padded row is 21 bytes long as given
    // but 15 after trimming, so it must fail, while six characters of three bytes each reach 18
    // and pass.
    const Case cases[] = {
        {"exactly 16 bytes", "0123456789abcdef", true, ""},
        {"15 bytes", "0123456789abcde", false, ""},
        {"six three-byte characters", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", true,
         ""},
        {"15 bytes padded with blanks", "   0123456789abcde   ", false, ""},
        {"trailing newline trimmed", "correct horse battery staple\n", true, "correct horse battery staple"},
        {"surrounding blanks and NBSP trimmed",
         " \t\xc2\xa0"
         "correct horse battery staple \r\n",
         true, "correct horse battery staple"},
        {"blank only", "    ", false, ""},
        {"hex form used as text", std::string(64, 'a'), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = MasterKey::from_secret(c.secret);
        // ASSERT rather than EXPECT: the lines below read either the error or the key, and the
        // wrong one is not there to read.
        ASSERT_EQ(key.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(key.error().chain(), too_short);
            continue;
        }
        // Four derived bytes written in hex give eight digits, lower case only.
        EXPECT_EQ(key->key_id.size(), 8u);
        EXPECT_EQ(key->key_id.find_first_not_of("0123456789abcdef"), std::string::npos);
        if (!c.same_id_as.empty()) {
            // Equal ids stand for equal key material, since the id is derived from the same
            // trimmed text as the keys.
            EXPECT_EQ(key->key_id, MasterKey::from_secret(c.same_id_as)->key_id);
        }
    }
    // The two secrets differ only in their last character, so the whole text must reach the
    // derivation.
    EXPECT_NE(MasterKey::from_secret("0123456789abcdef")->key_id, MasterKey::from_secret("0123456789abcdeg")->key_id);
}

TEST(MasterKeyReadEnv, ChoosesTheFirstPresentSource) {
    TempDir dir;
    // The id pinned above for the same passphrase, so a matching id proves which text was read.
    const std::string golden_id = "090fec27";
    write_file(dir / "key.txt", "  correct horse battery staple\n");
    // Eight bytes after trimming, below the limit of 16.
    write_file(dir / "short.txt", "tooshort\n");
    write_file(dir / "bad-utf8.txt", "correct horse \xff battery staple");
    std::filesystem::create_directories(dir / "creds");
    std::filesystem::create_directories(dir / "empty-creds");
    std::filesystem::create_directories(dir / "looped-creds");
    // The link points at itself. lstat looks at the link and succeeds, then open fails on the
    // loop. Unlike a permission bit, this stops a test run as root too.
    std::filesystem::create_symlink("KELM_MASTER_KEY", dir / "looped-creds" / "KELM_MASTER_KEY");
    std::filesystem::create_directories(dir / "dangling-creds");
    // The target does not exist, yet the entry does: lstat finds the link, so the result must be
    // an error and not the quiet null of an empty directory.
    std::filesystem::create_symlink("unmounted/key", dir / "dangling-creds" / "KELM_MASTER_KEY");
    write_file(dir / "creds" / "KELM_MASTER_KEY", "correct horse battery staple");
    // Never created, so any attempt to open it gives an error.
    const std::string missing = (dir / "missing.txt").string();

    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        // "" for no key, "error:..." for an error chain, else the key id.
        std::string expect;
    };
    // Rows with two variables set show the precedence: a good variable hides a missing file, a
    // blank one gives way to the file, and a missing file is an error even with good credentials
    // beside it. The directory row fails in read, not open, because a directory can be opened for
    // reading.
    const Case cases[] = {
        {"nothing set", {}, ""},
        {"variable blank only", {{"KELM_MASTER_KEY", "   "}}, ""},
        {"variable not UTF-8 counts as absent", {{"KELM_MASTER_KEY", "\xff\xfe correct horse battery"}}, ""},
        {"variable", {{"KELM_MASTER_KEY", "correct horse battery staple"}}, golden_id},
        {"variable too short",
         {{"KELM_MASTER_KEY", "short"}},
         "error:KELM_MASTER_KEY must be at least 16 characters (generate one with `kelm-loom secret keygen`)"},
        {"variable wins over a missing file",
         {{"KELM_MASTER_KEY", "correct horse battery staple"}, {"KELM_MASTER_KEY_FILE", missing}},
         golden_id},
        {"file", {{"KELM_MASTER_KEY_FILE", (dir / "key.txt").string()}}, golden_id},
        {"blank variable falls through to the file",
         {{"KELM_MASTER_KEY", " \n"}, {"KELM_MASTER_KEY_FILE", (dir / "key.txt").string()}},
         golden_id},
        {"missing file fails without falling back to credentials",
         {{"KELM_MASTER_KEY_FILE", missing}, {"CREDENTIALS_DIRECTORY", (dir / "creds").string()}},
         "error:cannot read the master key file " + missing + ": No such file or directory"},
        {"file too short",
         {{"KELM_MASTER_KEY_FILE", (dir / "short.txt").string()}},
         "error:master key file " + (dir / "short.txt").string() +
             ": KELM_MASTER_KEY must be at least 16 characters (generate one with `kelm-loom secret keygen`)"},
        {"file not UTF-8",
         {{"KELM_MASTER_KEY_FILE", (dir / "bad-utf8.txt").string()}},
         "error:cannot read the master key file " + (dir / "bad-utf8.txt").string() +
             ": stream did not contain valid UTF-8"},
        {"file is a directory",
         {{"KELM_MASTER_KEY_FILE", dir.path().string()}},
         "error:cannot read the master key file " + dir.path().string() + ": Is a directory"},
        {"credentials directory", {{"CREDENTIALS_DIRECTORY", (dir / "creds").string()}}, golden_id},
        {"credentials directory without the file", {{"CREDENTIALS_DIRECTORY", (dir / "empty-creds").string()}}, ""},
        {"credentials directory whose file cannot be read",
         {{"CREDENTIALS_DIRECTORY", (dir / "looped-creds").string()}},
         "error:cannot read the master key file " + (dir / "looped-creds" / "KELM_MASTER_KEY").string() +
             ": Too many levels of symbolic links"},
        {"credentials directory whose file links to nothing",
         {{"CREDENTIALS_DIRECTORY", (dir / "dangling-creds").string()}},
         "error:cannot read the master key file " + (dir / "dangling-creds" / "KELM_MASTER_KEY").string() +
             ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = MasterKey::read_env(fake_env(c.env));
        if (c.expect.starts_with("error:")) {
            ASSERT_FALSE(key);
            // Drops the six characters of "error:" and compares the whole chain, so the path and
            // the system's reason are both checked.
            EXPECT_EQ(key.error().chain(), c.expect.substr(6));
        } else if (c.expect.empty()) {
            ASSERT_TRUE(key) << key.error().chain();
            // Success holding a null pointer: no key is a valid outcome, distinct from an error.
            EXPECT_EQ(*key, nullptr);
        } else {
            ASSERT_TRUE(key) << key.error().chain();
            ASSERT_NE(*key, nullptr);
            EXPECT_EQ((*key)->key_id, c.expect);
        }
    }
}

// The start-up load logs the outcome and publishes the first outcome only.
TEST(MasterKeyLoad, LogsAndPublishesOnce) {
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // Level, logger name and message only; without a time stamp the searches below can use fixed
    // text.
    sink->set_pattern("%l %n %v");
    auto logger = core::module_logger("kelm_loom::crypto");
    // load fetches its logger by this same name, so the added sink sees its lines.
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::info);

    // read_env alone neither logs nor publishes, so the load below is still the first.
    auto none = MasterKey::read_env(fake_env({}));
    ASSERT_TRUE(none);

    auto first = MasterKey::load(fake_env({{"KELM_MASTER_KEY", "correct horse battery staple"}}));
    // Both checks are needed: the load succeeded, and the pointer it holds is not null.
    ASSERT_TRUE(first && *first);
    EXPECT_NE(log.str().find("info kelm_loom::crypto Encryption at rest enabled (AES-256-GCM, master key id "
                             "090fec27)"),
              std::string::npos);
    ASSERT_NE(master_key(), nullptr);
    EXPECT_EQ(master_key()->key_id, "090fec27");

    auto second = MasterKey::load(fake_env({}));
    ASSERT_TRUE(second);
    // The caller gets the outcome of its own load, here null, although the cell keeps the first
    // key.
    EXPECT_EQ(*second, nullptr);
    EXPECT_NE(log.str().find("warning kelm_loom::crypto KELM_MASTER_KEY is not set: dead letters, event history, the "
                             "push queue, job logs and stored history are written UNENCRYPTED"),
              std::string::npos);
    // Still the first key: a later load without one does not clear the cell.
    EXPECT_EQ(master_key()->key_id, "090fec27");

    // A secret that is too short comes back as an error, which load returns before it logs or
    // publishes.
    auto broken = MasterKey::load(fake_env({{"KELM_MASTER_KEY", "short"}}));
    EXPECT_FALSE(broken);
    // Takes off the sink pushed above, which refers to the local `log` stream.
    logger->sinks().pop_back();
}

}  // namespace
}  // namespace kelm::secrets
