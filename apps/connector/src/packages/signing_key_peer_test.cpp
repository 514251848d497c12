// OpenSSL's command-line tool as the independent peer of our keys,
// documents and signatures.
#include "core/signing_key.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "packages/canonical_json.hpp"
#include "packages/packages_test_support.hpp"
#include "packages/signature.hpp"

namespace kelm::packages {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory and a way to run shell commands in it. The tests need an
// openssl program on the PATH; without one the shell reports a nonzero status and the checks on
// run() fail.
class OpensslPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart, and the counter
        // keeps the tests within one process apart.
        dir = fs::temp_directory_path() / fmt::format("kelm-pkg-openssl-{}-{}", ::getpid(), counter++);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the command; its exit status, with stdout and stderr in `output`.
    int run(const std::string& command) {
        // Cleared first, so a failure message that prints `output` shows the last command only.
        output.clear();
        std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr) return -1;
        char buf[4096];
        while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
        // pclose returns a wait status rather than the exit code, so it has to be unpacked. -1
        // stands for a pipe that did not open or a command that did not exit normally.
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before openssl is started on it.
    void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    std::string path(const char* name) { return (dir / name).string(); }

    // A key made by openssl: its DER document (version 1).
    std::string openssl_key_der() {
        // The file k.der stays in the directory, and later commands refer to it by name, so this
        // must run before openssl_public_matches or any other command that reads the key.
        EXPECT_EQ(run(fmt::format("openssl genpkey -algorithm ed25519 -outform DER -out {}", path("k.der"))), 0)
            << output;
        return read(dir / "k.der");
    }
    core::KeyPair openssl_public_matches(const std::string& der, const core::KeyPair& pair) {
        EXPECT_EQ(run(fmt::format("openssl pkey -inform DER -in {} -pubout -outform DER -out {}", path("k.der"),
                                  path("pub.der"))),
                  0)
            << output;
        const std::string pub = read(dir / "pub.der");
        // In the DER form of an Ed25519 public key the raw key is the last 32 bytes, so the tail
        // can be compared without parsing the document.
        EXPECT_EQ(pub.substr(pub.size() - 32),
                  std::string(reinterpret_cast<const char*>(pair.public_key.data()), 32));
        (void)der;
        return pair;
    }

    fs::path dir;
    std::string output;
    // GoogleTest creates a new fixture object for each test, so only a static counter keeps its
    // value from one test to the next.
    static inline int counter = 0;
};

TEST_F(OpensslPeer, ReadsOpensslKeysInEveryFileForm) {
    const std::string der = openssl_key_der();
    ASSERT_EQ(der.size(), 48u);
    const std::string text = core::base64_encode(der);
    // The same function reads the bare DER bytes and, in the loop below, their base64 text. The
    // result from the raw form is checked against openssl's public key first and then serves as
    // the reference for the text forms.
    auto raw = core::parse_signing_key(der);
    ASSERT_TRUE(raw.has_value()) << raw.error().message;
    openssl_public_matches(der, *raw);
    for (const std::string& form : {text + "\n", text + "\r\n", text, "  " + text + " \n"}) {
        auto pair = core::parse_signing_key(form);
        ASSERT_TRUE(pair.has_value()) << pair.error().message;
        EXPECT_EQ(pair->seed, raw->seed);
        EXPECT_EQ(pair->public_key, raw->public_key);
    }
}

TEST_F(OpensslPeer, OurVersionTwoDocumentIsWellFormedAndReadsBack) {
    const core::KeyPair pair = core::generate_key_pair().value();
    const auto doc = core::pkcs8_v2_document(pair);
    ASSERT_EQ(doc.size(), 83u);
    write(dir / "v2.der", std::string(doc.begin(), doc.end()));
    ASSERT_EQ(run(fmt::format("openssl asn1parse -inform DER -in {}", path("v2.der"))), 0) << output;
    // The version field counts from zero, so 01 marks a version 2 document. The context tag 1
    // checked below is the optional field that holds the public key, which version 1 does not
    // have.
    EXPECT_NE(output.find("INTEGER           :01"), std::string::npos) << output;
    EXPECT_NE(output.find("ED25519"), std::string::npos) << output;
    EXPECT_NE(output.find("cont [ 1 ]"), std::string::npos) << output;
    const std::string file = core::signing_key_file_text(pair);
    // The 83 bytes of the document take 28 groups of four base64 characters, or 112, which leaves
    // one further character in the file.
    EXPECT_EQ(file.size(), 113u);
    auto back = core::parse_signing_key(file);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->public_key, pair.public_key);
}

TEST_F(OpensslPeer, SignaturesCheckBothWays) {
    const std::string der = openssl_key_der();
    const core::KeyPair pair = core::parse_signing_key(der).value();
    Envelope e = test_support::sample_envelope();
    ASSERT_TRUE(sign_envelope(e, pair, "acme").has_value());
    // The file holds the same canonical bytes that sign_envelope signed; a pretty-printed payload
    // would make openssl reject a good signature.
    write(dir / "payload.bin", canonical_json(e.payload));
    // openssl expects the bare signature bytes, so the base64 is undone before writing.
    const auto sig = core::base64_decode(*e.signature).value();
    write(dir / "sig.bin", std::string(sig.begin(), sig.end()));
    ASSERT_EQ(run(fmt::format("openssl pkey -inform DER -in {} -pubout -out {}", path("k.der"), path("pub.pem"))), 0)
        << output;
    // -rawin passes the message itself instead of a digest, as Ed25519 signs whole messages.
    EXPECT_EQ(run(fmt::format("openssl pkeyutl -verify -rawin -pubin -inkey {} -in {} -sigfile {}", path("pub.pem"),
                              path("payload.bin"), path("sig.bin"))),
              0)
        << output;

    // OpenSSL's signature over the same bytes is accepted by ours.
    ASSERT_EQ(run(fmt::format("openssl pkeyutl -sign -rawin -keyform DER -inkey {} -in {} -out {}", path("k.der"),
                              path("payload.bin"), path("theirs.bin"))),
              0)
        << output;
    const std::string theirs = read(dir / "theirs.bin");
    Envelope by_openssl = e;
    by_openssl.signature = core::base64_encode(theirs);
    // Puts the test's key in the place of the built-in one. The envelope was signed as "acme", so
    // its id is switched to the one this ring holds; no new signature is needed for that.
    const Keyring ring = Keyring::official(pair.public_key);
    by_openssl.key_id = "kelmco-1";
    auto trust = verify_envelope(by_openssl, ring);
    ASSERT_TRUE(trust.has_value()) << trust.error().message;
    EXPECT_EQ(trust->kind, TrustKind::official);
}

}  // namespace
}  // namespace kelm::packages
