// The package command on the built program, and a package made with it:
// packed, signed and verified by the command, stored in the data directory,
// loaded at a service start, and called by a flow; at a start that no
// longer trusts its signer, the same flow fails its checks.
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "package_tools/package_command.hpp"
#include "packages/canonical_json.hpp"
#include "packages/package_index.hpp"
#include "startup/startup_test_support.hpp"

namespace kelm::startup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Runs the built program as a child process, first as the one-shot package command and later as a
// service, and checks exit codes, output and HTTP answers. Both tests build their inputs in the
// fixture's directory, and package() runs one command to its end and hands back its status and
// output. Commands depend on files left by earlier ones: keygen comes before sign, and pack before
// sign or verify. The second test saves the signed bundle into the data directory before the
// service first starts, then starts it twice over that directory with different trust settings.
class PackageCommandProcess : public test_support::ServiceProcessTest {
protected:
    struct Ran {
        int status;
        std::string out;
        std::string err;
    };
    // The output is read after the process has ended, so it is complete. The next run uses the
    // same two file names, so a caller that needs earlier text must keep the returned copy.
    Ran package(std::vector<std::string> args) {
        args.insert(args.begin(), "package");
        start(args);
        const int status = wait_exit(60s);
        // The process has ended, so its pid must not pass for that of a running child.
        pid = -1;
        return {status, test_support::read_file(dir / "stdout"), test_support::read_file(dir / "stderr")};
    }
    static void write(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(PackageCommandProcess, ExitCodesAndOutput) {
    const std::string usage = package_tools::kPackageUsage;
    write(dir / "pkg/manifest.json", R"({"name":"com.example.pack","version":"1.0.0","title":"Pack",
        "description":"Things.","author":"Me","license":"MIT","requires":"2.0.0"})");
    write(dir / "pkg/subflows/enrich.json", R"({"title":"Enrich","nodes":[
        {"id":"in","type":"subflow_in"},{"id":"out","type":"subflow_out"}],"edges":[{"from":"in","to":"out"}]})");
    // Indexed by the checks, which must not print anything of their own.
    write(dir / "pkg/openapi/orders.json", R"({"openapi":"3.0.0","info":{"title":"Orders","version":"1"},"paths":{}})");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // The rows run in order and share one directory: verify reads the b.json that the pack row
    // wrote, and the second keygen is refused because the first left its key file behind. Moving
    // or dropping a row changes what later rows see. The expected status is 0 for success, 2 for a
    // refused command and 3 for a bundle without a signature.
    const std::vector<Case> cases = {
        {{}, 2, "", usage},
        {{"help"}, 0, usage, ""},
        {{"pack", "-h"}, 2, "", "error: unknown option '-h'\n"},
        {{"pack", at("pkg"), "--out"}, 2, "", "error: -o needs a value\n"},
        {{"nope"}, 2, "", "error: unknown package command 'nope'\n\n" + usage},
        {{"pack", at("pkg"), "-o", at("b.json")}, 0, "Packed com.example.pack 1.0.0 (unsigned) -> " + at("b.json") + "\n", ""},
        {{"verify", at("b.json")}, 3, "com.example.pack 1.0.0 is NOT signed\n", ""},
        {{"keygen", "--out", at("k")}, 0, "Signing key written to " + at("k") + "\n", ""},
        {{"keygen", "--out", at("k")}, 2, "", "error: " + at("k") + " already exists; refusing to overwrite a signing key\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = package(c.args);
        EXPECT_EQ(r.status, c.status);
        // The key differs each run: keygen's first line only.
        EXPECT_EQ(c.args.size() > 1 && c.args[0] == "keygen" && c.status == 0 ? r.out.substr(0, r.out.find('\n') + 1)
                                                                              : r.out,
                  c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(PackageCommandProcess, APackedSignedPackageServesItsSubflowUntilItsSignerIsDropped) {
    write(dir / "pkg/manifest.json", R"({"name":"com.example.pack","version":"1.0.0","title":"Pack",
        "description":"Things.","author":"Me","license":"MIT","requires":"2.0.0"})");
    // The tag filter lets each record through; its node id gives the flow test below something to
    // find that exists only inside the package.
    write(dir / "pkg/subflows/enrich.json", R"({"title":"Enrich","nodes":[
        {"id":"in","type":"subflow_in"},{"id":"tag","type":"filter","when":"true"},{"id":"out","type":"subflow_out"}],
        "edges":[{"from":"in","to":"tag"},{"from":"tag","to":"out"}]})");
    ASSERT_EQ(package({"keygen", "--out", at("k")}).status, 0);
    const auto pub = package({"pubkey", "--key", at("k")});
    ASSERT_EQ(pub.status, 0) << pub.err;
    // Drops the newline that ends the command's output; the bare key goes into a command argument
    // and a quoted YAML value.
    const std::string public_key = pub.out.substr(0, pub.out.size() - 1);
    ASSERT_EQ(package({"pack", at("pkg"), "-o", at("b.json")}).status, 0);
    const auto signed_ = package({"sign", at("b.json"), "--key", at("k"), "--key-id", "acme"});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    const auto verified = package({"verify", at("b.json"), "--public-key", public_key, "--key-id", "acme"});
    ASSERT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "OK: com.example.pack 1.0.0 is signed by 'acme' (trusted)\n");

    // Stored as an install stores it.
    const auto envelope = packages::Envelope::parse(test_support::read_file(dir / "b.json")).value();
    auto p = std::make_shared<packages::InstalledPackage>();
    p->record.manifest = packages::Payload::from_envelope(envelope).value().manifest;
    // This is the trust as judged at install time. The second start below still has to refuse the
    // package, so this stored word alone must not make it active.
    p->record.trust = "trusted";
    p->record.key_id = envelope.key_id;
    // The hash covers the payload in canonical form and leaves out the rest of the envelope, such
    // as the key id.
    p->record.sha256 = packages::canonical_sha256_hex(envelope.payload);
    p->record.source = "upload";
    p->record.installed_at = 1;
    p->record.installed_by = "ada";
    const packages::PackageMap map{{"com.example.pack", p}};
    ASSERT_TRUE(packages::save_package_index(packages::PackageIndex(dir / "data"), map,
                                             packages::StoredBundle{"com.example.pack", envelope})
                    .has_value());

    const json flow = {
        {"nodes",
         {{{"id", "s"}, {"type", "source"}, {"match", "*"}},
          {{"id", "c"}, {"type", "subflow"}, {"calls", "pkg:com.example.pack/enrich"}},
          {{"id", "k"}, {"type", "sink"}, {"sink", "push"}}}},
        {"edges", {{{"id", "e1"}, {"from", "s"}, {"to", "c"}}, {{"id", "e2"}, {"from", "c"}, {"to", "k"}}}}};
    const std::string unavailable =
        "package sub-flow 'pkg:com.example.pack/enrich' is not available: package 'com.example.pack' is not "
        "installed (or has no such sub-flow, or is inactive)";

    // The publisher id has to be the key id given to sign, and the public key the one derived from
    // the same key file.
    start({write_config("packages:\n  trusted_publishers:\n    - id: acme\n      public_key: '" + public_key + "'\n")
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << test_support::read_file(dir / "stderr");
    const std::string ran = request("POST", "/api/flow/test", bearer(),
                                    core::to_json_text(json{{"flow", flow}, {"source_node", "s"}, {"record", {{"v", 1}}}}));
    EXPECT_TRUE(ran.starts_with("HTTP/1.1 200")) << ran;
    // The inner node's id, prefixed with the package reference, shows that the record went through
    // the sub-flow's own nodes and not just past the calling node.
    EXPECT_NE(ran.find("pkg:com.example.pack/enrich#tag"), std::string::npos) << ran;
    const std::string checked = request("POST", "/api/flow/validate", bearer(), core::to_json_text(json{{"flow", flow}}));
    // Looks for this one message only; another validation problem would not fail the test here.
    EXPECT_EQ(checked.find(unavailable), std::string::npos) << checked;
    ::kill(pid, SIGINT);
    // The first service must be gone before the second one starts over the same data directory.
    ASSERT_EQ(wait_exit(30s), 0) << test_support::read_file(dir / "stderr");
    pid = -1;

    // Without the publisher the package stays listed but inactive.
    start({write_config().string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << test_support::read_file(dir / "stderr");
    const std::string refused = request("POST", "/api/flow/validate", bearer(), core::to_json_text(json{{"flow", flow}}));
    // The flow and the stored package are the same as before; only the configuration changed. The
    // message names several causes, and here the inactive package is the one that applies.
    EXPECT_NE(refused.find(unavailable), std::string::npos) << refused;
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30s), 0) << test_support::read_file(dir / "stderr");
}

}  // namespace
}  // namespace kelm::startup
