// The key file, the public key and the signatures against the openssl
// command line: a key openssl made loads, our document is well formed, and
// openssl accepts our signatures over the canonical bytes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "release/promotion/build_bundle.hpp"
#include "release/promotion/bundle_signature.hpp"
#include "release/promotion/promotion_command.hpp"
#include "release/promotion/promotion_test_support.hpp"
#include "release/promotion/signing_key.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::release::promotion {
namespace {

namespace fs = std::filesystem;

// The 16 bytes before the seed of a version-1 document.
std::string version_one_prefix() {
    static constexpr char kPrefix[] = "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20";
    // The explicit length keeps the zero byte inside the prefix, where a construction from the
    // bare pointer would stop. The 1 taken off is the literal's own terminator.
    return std::string(kPrefix, sizeof kPrefix - 1);
}

// Each test gets its own temporary folder. The tests need an `openssl` program that the shell can
// find.
class PromotionOpenssl : public ::testing::Test {
protected:
    // The command's exit status, with stdout and stderr in `output`.
    int shell(const std::string& command) {
        output.clear();
        std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr) return -1;
        char buf[4096];
        while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
        const int status = ::pclose(pipe);
        // An exit status exists only when the command ended by itself. A command killed by a
        // signal gives -1, as does a pipe that could not be opened.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int promotion(std::vector<std::string> args, std::string& out) {
        std::ostringstream o, e;
        // Environment lookup and file_ops keep their defaults, so the tests pass --data-dir. It is
        // relative and lands under `dir`.
        const int status = run_promotion_command(args, o, e, {.working_dir = dir.path()});
        out = o.str() + e.str();
        return status;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    // The raw public key openssl derives from a DER private key file.
    std::string openssl_public_key(const fs::path& der) {
        // Leaves its result in pub.der, which the signature test uses afterwards as the verifying
        // key.
        EXPECT_EQ(shell(fmt::format("openssl pkey -inform DER -in {} -pubout -outform DER -out {}", der.string(),
                                    (dir / "pub.der").string())),
                  0)
            << output;
        const std::string pub = read(dir / "pub.der");
        if (pub.size() < 32) return "";
        // The raw Ed25519 key is the last 32 bytes of the DER public key, so the header before it
        // needs no parsing.
        return core::base64_encode(std::string_view(pub).substr(pub.size() - 32));
    }

    secrets::testing::TempDir dir;
    std::string output;
};

TEST_F(PromotionOpenssl, PubkeyLoadsAnOpensslKeyInBothFileForms) {
    // write() makes no folders, so the data folder has to exist first.
    fs::create_directories(dir / "data");
    ASSERT_EQ(shell(fmt::format("openssl genpkey -algorithm ed25519 -outform DER -out {}", (dir / "k.der").string())),
              0)
        << output;
    const std::string expected = openssl_public_key(dir / "k.der") + "\n";
    const std::string der = read(dir / "k.der");
    // The raw DER bytes and their base64 line must load as the same key.
    for (const std::string& bytes : {der, core::base64_encode(der) + "\n"}) {
        write(dir / "data" / "promotion.key", bytes);
        std::string out;
        EXPECT_EQ(promotion({"pubkey", "--data-dir", "data"}, out), 0) << out;
        EXPECT_EQ(out, expected);
    }
}

TEST_F(PromotionOpenssl, KeygenWritesAWellFormedVersionTwoDocumentWhosePublicKeyOpensslDerives) {
    std::string out;
    ASSERT_EQ(promotion({"keygen", "--data-dir", "data"}, out), 0) << out;
    const std::string text = read(dir / "data" / "promotion.key");
    const auto document = core::base64_decode(std::string_view(text).substr(0, 112)).value();
    write(dir / "v2.der", std::string(document.begin(), document.end()));
    ASSERT_EQ(shell(fmt::format("openssl asn1parse -inform DER -in {}", (dir / "v2.der").string())), 0) << output;
    // The version field counts from zero, so the value 1 marks version 2. The context tag [1]
    // checked further down is the field that holds the public key in that version.
    EXPECT_NE(output.find("INTEGER           :01"), std::string::npos) << output;
    EXPECT_NE(output.find("OBJECT            :ED25519"), std::string::npos) << output;
    EXPECT_NE(output.find("cont [ 1 ]"), std::string::npos) << output;

    // This OpenSSL does not read the version-2 form: hand it the same seed
    // as a version-1 document.
    std::string v1 = version_one_prefix();
    // The seed starts at byte 16 in our document too, so the 32 bytes from there can follow the
    // version-1 prefix unchanged.
    v1.append(reinterpret_cast<const char*>(document.data()) + 16, 32);
    write(dir / "v1.der", v1);
    // The label "Public key: " is 12 characters long, and 32 key bytes make 44 characters of
    // base64.
    const std::string printed = out.substr(out.find("Public key: ") + 12, 44);
    EXPECT_EQ(openssl_public_key(dir / "v1.der"), printed);
}

TEST_F(PromotionOpenssl, OpensslVerifiesOurBundleSignature) {
    std::string out;
    ASSERT_EQ(promotion({"keygen", "--data-dir", "data"}, out), 0) << out;
    auto key = instance_signing_key(dir / "data", std::nullopt).value();
    auto bundle = build_promotion_bundle({.name = "plant-a"}, testing::sample_version(), false, {}).value();
    auto signed_bundle = sign_promotion_bundle(key, bundle).value();
    // The signature covers these canonical bytes, so openssl has to be given exactly them and not
    // the bundle's text.
    write(dir / "payload.bin", canonical_payload_bytes(signed_bundle.payload));
    const auto signature = core::base64_decode(signed_bundle.signature).value();
    write(dir / "sig.bin", std::string(signature.begin(), signature.end()));

    std::string v1 = version_one_prefix();
    v1.append(reinterpret_cast<const char*>(key.seed.data()), 32);
    write(dir / "v1.der", v1);
    // This must come before the verification, because the call also writes the pub.der that the
    // command below reads.
    EXPECT_EQ(openssl_public_key(dir / "v1.der"), *signed_bundle.public_key);
    // Ed25519 signs the message itself, and -rawin hands openssl the payload without a digest made
    // beforehand.
    const std::string verify =
        fmt::format("openssl pkeyutl -verify -pubin -inkey {} -keyform DER -rawin -in {} -sigfile {}",
                    (dir / "pub.der").string(), (dir / "payload.bin").string(), (dir / "sig.bin").string());
    EXPECT_EQ(shell(verify), 0) << output;

    // One byte changed: openssl refuses it too.
    std::string altered = canonical_payload_bytes(signed_bundle.payload);
    // Flips the lowest bit of the eleventh byte. Key and signature stay the same, so the refusal
    // can only come from the changed payload.
    altered[10] ^= 1;
    write(dir / "payload.bin", altered);
    EXPECT_NE(shell(verify), 0) << output;
}

}  // namespace
}  // namespace kelm::release::promotion
