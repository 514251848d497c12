// OpenSSL's command-line tool as the independent peer of the package
// command: a key openssl made signs through `package sign --key`, and
// openssl checks the signature that landed in the file.
#include "package_tools/package_command.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "packages/canonical_json.hpp"
#include "packages/package_file.hpp"

namespace kelm::package_tools {
namespace {

namespace fs = std::filesystem;

// Returns the exit code, or -1 when the pipe can't be opened or the command didn't exit normally.
// The output holds stderr as well, so a failed assertion can show what the tool said.
int run_shell(const std::string& command, std::string& output) {
    output.clear();
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buf[4096];
    while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    // pclose gives a wait status, not an exit code, so it has to be unpacked before it is compared
    // with 0.
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binary mode matters because DER files pass through here. A file that can't be opened reads as
// empty.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Needs an openssl on the PATH whose pkeyutl knows -rawin. The process id in the directory name
// keeps parallel runs apart.
TEST(PackageCommandOpenssl, AnOpensslKeySignsAndOpensslChecksTheFile) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("kelm-package-openssl-{}", ::getpid());
    fs::create_directories(dir);
    write(dir / "pkg/manifest.json", R"({"name":"com.example.pack","version":"1.0.0","title":"Pack",
        "description":"Things.","author":"Me","license":"MIT","requires":"2.0.0"})");
    write(dir / "pkg/subflows/enrich.json", R"({"title":"Enrich","nodes":[
        {"id":"in","type":"subflow_in"},{"id":"out","type":"subflow_out"}],"edges":[{"from":"in","to":"out"}]})");
    std::string output;
    ASSERT_EQ(run_shell(fmt::format("openssl genpkey -algorithm ed25519 -outform DER -out {}", (dir / "k.der").string()),
                        output),
              0)
        << output;

    // No environment lookup is passed, so the default one applies; the key comes from a file in
    // every call.
    auto cli = [](std::vector<std::string> args) {
        std::ostringstream out;
        std::ostringstream err;
        const int status = run_package_cli(args, out, err);
        return std::tuple{status, out.str(), err.str()};
    };
    const std::string bundle = (dir / "b.json").string();
    ASSERT_EQ(std::get<0>(cli({"pack", (dir / "pkg").string(), "-o", bundle})), 0);
    auto [signed_status, signed_out, signed_err] = cli({"sign", bundle, "--key", (dir / "k.der").string(), "--key-id", "acme-1"});
    ASSERT_EQ(signed_status, 0) << signed_err;

    const auto envelope = packages::Envelope::parse(read(bundle));
    ASSERT_TRUE(envelope && envelope->signature);
    // The signature covers the canonical JSON of the payload, not the text of the bundle file, so
    // these are the bytes openssl must be given.
    write(dir / "payload.bin", packages::canonical_json(envelope->payload));
    const auto sig = core::base64_decode(*envelope->signature).value();
    write(dir / "sig.bin", std::string(sig.begin(), sig.end()));
    ASSERT_EQ(run_shell(fmt::format("openssl pkey -inform DER -in {} -pubout -out {}", (dir / "k.der").string(),
                                    (dir / "pub.pem").string()),
                        output),
              0)
        << output;
    // Ed25519 signs the message itself and not a digest made beforehand, which is what -rawin
    // tells pkeyutl.
    EXPECT_EQ(run_shell(fmt::format("openssl pkeyutl -verify -rawin -pubin -inkey {} -in {} -sigfile {}",
                                    (dir / "pub.pem").string(), (dir / "payload.bin").string(),
                                    (dir / "sig.bin").string()),
                        output),
              0)
        << output;

    // The command prints the same public key openssl derives.
    ASSERT_EQ(run_shell(fmt::format("openssl pkey -inform DER -in {} -pubout -outform DER -out {}",
                                    (dir / "k.der").string(), (dir / "pub.der").string()),
                        output),
              0)
        << output;
    // An Ed25519 public key in DER is a 12-byte header and the 32 raw key bytes, 44 in all, so the
    // last 32 bytes are the key the command prints.
    const std::string pub = read(dir / "pub.der");
    auto [key_status, key_out, key_err] = cli({"pubkey", "--key", (dir / "k.der").string()});
    EXPECT_EQ(key_out, core::base64_encode(pub.substr(pub.size() - 32)) + "\n") << key_err;
    // "acme-1" is not the built-in key, so status 0 depends on the key derived by openssl being
    // accepted under that id.
    auto [verify_status, verify_out, verify_err] =
        cli({"verify", bundle, "--public-key", core::base64_encode(pub.substr(pub.size() - 32)), "--key-id", "acme-1"});
    EXPECT_EQ(verify_status, 0) << verify_err;
    // A failed ASSERT returns before this line and leaves the directory behind.
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelm::package_tools
