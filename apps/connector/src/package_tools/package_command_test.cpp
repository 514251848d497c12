// The package command in process: dispatch and option errors, keygen, pack
// of a package directory, sign, verify and info, their lines and statuses.
#include "package_tools/package_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "packages/package_file.hpp"

namespace kelm::package_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One finished run: the exit status and all that went to each stream, kept apart so tests can tell
// results from errors.
struct Ran {
    int status;
    std::string out;
    std::string err;
};

// Gives each test its own directory with a small valid package, one manifest and one subflow, and
// runs the command in process against it.
class PackageCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates parallel test processes and the counter separates tests within
        // one, as each test gets a new fixture object.
        dir = fs::temp_directory_path() / fmt::format("kelm-package-cli-{}-{}", ::getpid(), counter++);
        fs::create_directories(dir / "pkg" / "subflows");
        write(dir / "pkg" / "manifest.json", R"({"name":"com.example.pack","version":"1.0.0","title":"Pack",
            "description":"Things.","author":"Me","license":"MIT","requires":"2.0.0"})");
        // The subflow has no id and no description, and one unknown member: packing must take the
        // id from the file name and drop the stray member.
        write(dir / "pkg" / "subflows" / "enrich.json", R"({"title":"Enrich","unknown":1,"nodes":[
            {"id":"in","type":"subflow_in"},{"id":"out","type":"subflow_out"}],"edges":[{"from":"in","to":"out"}]})");
    }
    // Runs after a failed ASSERT too, so no test has to clean up for itself.
    void TearDown() override { fs::remove_all(dir); }

    // The lookup reads the `env` map when it is called, so a test sets a variable by filling the
    // map before the run. The real environment plays no part.
    Ran run(std::vector<std::string> args) {
        std::ostringstream out;
        std::ostringstream err;
        const int status = run_package_cli(args, out, err, [this](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        return {status, out.str(), err.str()};
    }
    // Creates missing parent directories and replaces an existing file, so tests can add content
    // kinds or edit a bundle with one call.
    static void write(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A file that can't be opened reads as empty, so a test that compares content should also know
    // that the file exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }
    // A packed bundle and a key, both under `dir`.
    std::string packed() {
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string can't do.
        EXPECT_EQ(run({"pack", at("pkg"), "-o", at("b.json")}).status, 0);
        return at("b.json");
    }
    // Call this once per test: keygen refuses to write over the file, so a second call would fail
    // its check.
    std::string key() {
        const auto made = run({"keygen", "--out", at("keys/k")});
        EXPECT_EQ(made.status, 0) << made.err;
        return at("keys/k");
    }
    std::string public_key_of(const std::string& key_file) {
        auto printed = run({"pubkey", "--key", key_file});
        EXPECT_EQ(printed.status, 0) << printed.err;
        // Drops the newline after the key. The guard is needed because pop_back on an empty string
        // is undefined.
        if (!printed.out.empty()) printed.out.pop_back();
        return printed.out;
    }

    fs::path dir;
    std::map<std::string, std::string> env;
    static inline int counter = 0;
};

// Each line is given as an indent and its text, which makes a shifted column show up. Descriptions
// start at column 31: for keygen, 2 spaces, 17 characters of command and 12 spaces. The directory
// listing under pack sits two further in.
TEST_F(PackageCommand, TheUsageTextLineByLine) {
    const std::vector<std::pair<int, std::string>> lines = {
        {0, "Usage: kelm-loom package <command>"},
        {0, ""},
        {2, "keygen --out FILE            Create an Ed25519 signing key (base64 PKCS#8, mode 0600); prints its public key."},
        {31, "Never overwrites. Keep the file out of git."},
        {2, "pubkey (--key FILE | --key-env VAR)"},
        {31, "Print the public key (base64) of a signing key."},
        {2, "pack DIR [-o OUT.json]       Build an UNSIGNED bundle from a package directory:"},
        {33, "manifest.json, subflows/<id>.json, examples/<id>.json, apps/<id>.json,"},
        {33, "openapi/<id>.json (the OpenAPI document), events/<name>.json"},
        {2, "sign BUNDLE (--key FILE | --key-env VAR) [--key-id ID] [-o OUT]"},
        {31, "Sign a bundle (default key id: kelmco-1, the KelmCo publisher). Replaces an"},
        {31, "earlier signature; writes BUNDLE in place unless -o is given."},
        {2, "verify BUNDLE [--public-key B64 --key-id ID]"},
        {31, "Check the signature and the contents. Exit 0 = signed by a known key,"},
        {31, "3 = unsigned or unknown signer, 1 = altered / invalid."},
        {2, "info BUNDLE                  One line of JSON: manifest, content counts, file sha256/size, trust."},
        {0, ""},
        {0, "Keys: the embedded KelmCo key is always known; --public-key adds another for this check."},
    };
    std::string expected;
    for (const auto& [spaces, text] : lines) expected += std::string(static_cast<std::size_t>(spaces), ' ') + text + "\n";
    EXPECT_EQ(std::string(kPackageUsage), expected);
}

// Compares status and both streams in full, so output on the wrong stream fails as well.
TEST_F(PackageCommand, DispatchAndOptionErrors) {
    std::string usage = kPackageUsage;
    // The command strips the final newline of the usage and the "error: " line adds one, so the
    // expected text ends with the usage unchanged.
    const std::string unknown = "error: unknown package command 'frob'\n\n" + usage;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // None of these cases gets as far as opening a file, so the names in them need not exist. In
    // `verify --key-id x` the "x" is taken as the option's value, which leaves no bundle argument.
    const std::vector<Case> cases = {
        {{}, 2, "", usage},
        {{"help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--help"}, 0, usage, ""},
        {{"pack", "-h"}, 2, "", "error: unknown option '-h'\n"},
        {{"pack", "dir", "--out"}, 2, "", "error: -o needs a value\n"},
        {{"sign", "b.json", "--key-id"}, 2, "", "error: --key-id needs a value\n"},
        {{"frob"}, 2, "", unknown},
        {{"keygen"}, 2, "", "error: keygen needs --out FILE\n"},
        {{"pack"}, 2, "", "error: a package directory is required\n"},
        {{"sign"}, 2, "", "error: a bundle file is required\n"},
        {{"verify", "--key-id", "x"}, 2, "", "error: a bundle file is required\n"},
        {{"pubkey"}, 2, "", "error: a signing key is required: --key FILE or --key-env VAR\n"},
        {{"pubkey", "--key", "a", "--key-env", "B"}, 2, "", "error: give --key or --key-env, not both\n"},
        {{"pubkey", "--key-env", "NOPE"}, 2, "", "error: environment variable NOPE is not set\n"},
    };
    for (const auto& c : cases) {
        // Names the arguments in a failure, since all the cases share the same assertions.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(PackageCommand, KeygenWritesAnOwnerOnlyKeyOnceAndPrintsTheSnippet) {
    // With a mask of 0 nothing is taken from the requested mode, so 0600 has to come from the
    // command and not from the runner's own mask. The mask belongs to the whole process and is put
    // back before the first ASSERT can return.
    const auto old_mask = ::umask(0);
    const auto made = run({"keygen", "--out", at("deep/er/k")});
    ::umask(old_mask);
    ASSERT_EQ(made.status, 0) << made.err;
    struct stat st{};
    ASSERT_EQ(::stat(at("deep/er/k").c_str(), &st), 0);
    // Keeps only the permission bits; st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    const std::string key_text = read(at("deep/er/k"));
    const std::string public_key = public_key_of(at("deep/er/k"));
    // 32 key bytes fill 11 groups of three, the last one padded, and each group is 4 base64
    // characters: 44.
    EXPECT_EQ(public_key.size(), 44U);
    EXPECT_EQ(made.out, fmt::format("Signing key written to {}\nPublic key: {}\n\nTo trust it on an instance:\n\n"
                                    "packages:\n  trusted_publishers:\n    - id: <key id>\n      public_key: {}\n",
                                    at("deep/er/k"), public_key, public_key));
    // The same key from the environment.
    env["SIGNING_KEY"] = key_text;
    // The file's whole text serves as the variable's value, so one key works through either
    // option.
    EXPECT_EQ(run({"pubkey", "--key-env", "SIGNING_KEY"}).out, public_key + "\n");

    // Uses the short spelling on purpose of the same option, so the refusal is shown to hold for
    // both.
    const auto again = run({"keygen", "-o", at("deep/er/k")});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, fmt::format("error: {} already exists; refusing to overwrite a signing key\n", at("deep/er/k")));
    // The refusal must leave the earlier key byte for byte as it was.
    EXPECT_EQ(read(at("deep/er/k")), key_text);
}

TEST_F(PackageCommand, PackReadsTheDirectoryInStemOrder) {
    // Neither this file nor "a.JSON" holds JSON, so if either were read the pack would fail with a
    // parse error.
    write(dir / "pkg" / "subflows" / "readme.txt", "not json");
    write(dir / "pkg" / "subflows" / "a.JSON", "not json either");
    write(dir / "pkg" / "examples" / "x.json", "{}");
    // Written before a-app.json, though the bundle must list it second. The null content must turn
    // into an object that holds just the id.
    write(dir / "pkg" / "apps" / "b-app.json", "null");
    write(dir / "pkg" / "apps" / "a-app.json", R"({"id":"a-app","title":"A"})");
    write(dir / "pkg" / "openapi" / "orders.json",
          R"({"openapi":"3.0.0","info":{"title":"Orders","version":"1"},"paths":{}})");
    write(dir / "pkg" / "events" / "order.placed.json",
          R"({"description":"An order.","owner":"sales","schema":{"type":"object"}})");
    const auto packed = run({"pack", at("pkg"), "-o", at("b.json")});
    // The example has no title: the content checks refuse it; fix it and pack.
    ASSERT_EQ(packed.status, 2);
    // Checks only the start of the message: the heading line and the indented first problem. The
    // rest is worded by the content checks.
    EXPECT_TRUE(packed.err.starts_with("error: the package is invalid:\n  - example: ")) << packed.err;
    // Still has no id, so the "x" expected below can come only from the file name.
    write(dir / "pkg" / "examples" / "x.json", R"({"title":"Demo","audience":"plant","purpose":"P.",
        "description":"D.","runs":{"mode":"ready","note":"N."},"flow":{"nodes":[],"edges":[]}})");
    const auto ok = run({"pack", at("pkg"), "-o", at("b.json")});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "Packed com.example.pack 1.0.0 (unsigned) -> " + at("b.json") + "\n");
    const auto envelope = packages::Envelope::parse(read(at("b.json")));
    ASSERT_TRUE(envelope) << envelope.error().message;
    const auto& contents = envelope->payload.at("contents");
    EXPECT_EQ(contents.at("subflows").size(), 1U);
    EXPECT_EQ(contents.at("subflows")[0].at("id"), "enrich");
    // The source file has no description, yet the packed subflow carries an empty one, because
    // subflows pass through a typed record.
    EXPECT_EQ(contents.at("subflows")[0].at("description"), "");
    EXPECT_FALSE(contents.at("subflows")[0].contains("unknown"));
    EXPECT_EQ(contents.at("examples")[0].at("id"), "x");
    // Shows three rules at once: stem order, a matching id left alone, and an id filled in for the
    // null document.
    EXPECT_EQ(contents.at("apps"), (json{{{"id", "a-app"}, {"title", "A"}}, {{"id", "b-app"}}}));
    EXPECT_EQ(contents.at("openapi")[0].at("id"), "orders");
    // The title is lifted from info.title of the document; the id above it comes from the file
    // name.
    EXPECT_EQ(contents.at("openapi")[0].at("title"), "Orders");
    EXPECT_EQ(contents.at("events")[0].at("name"), "order.placed");
    EXPECT_FALSE(envelope->signature);
}

TEST_F(PackageCommand, PackRefusesFilesThatDoNotFit) {
    struct Case {
        const char* file;
        const char* text;
        // "{}" stands for the path of the file. An empty text means that the reason is the JSON
        // parser's, so just the prefix with the path is checked.
        std::string err;
    };
    const std::vector<Case> cases = {
        {"examples/x.json", R"({"id":"y"})", "error: {}: `id` is 'y' but the file is named 'x.json'\n"},
        {"apps/x.json", "[1]", "error: {}: must hold a JSON object\n"},
        {"events/x.json", "\"text\"", "error: {}: must hold a JSON object\n"},
        {"subflows/x.json", "{", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir / "pkg" / c.file;
        write(file, c.text);
        const auto r = run({"pack", at("pkg"), "-o", at("b.json")});
        EXPECT_EQ(r.status, 2);
        if (!c.err.empty()) {
            // The pattern comes from the table and is not a compile-time constant, which fmt
            // accepts only through fmt::runtime.
            EXPECT_EQ(r.err, fmt::format(fmt::runtime(c.err), file.string()));
        } else {
            EXPECT_TRUE(r.err.starts_with("error: " + file.string() + ": ")) << r.err;
        }
        // Holds because pack writes its output as the last step.
        EXPECT_FALSE(fs::exists(at("b.json")));
        // The next case must meet its own bad file only; a leftover could be reported in its
        // place.
        fs::remove(file);
    }
}

TEST_F(PackageCommand, PackWithoutOutNamesTheFileAfterTheManifest) {
    const auto cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is restored before any check runs
    // and before TearDown removes `dir`.
    fs::current_path(dir);
    const auto first = run({"pack", "pkg"});
    // The second run finds the bundle of the first and must replace it without complaint, unlike
    // keygen with a key.
    const auto second = run({"pack", "pkg"});
    fs::current_path(cwd);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.out, "Packed com.example.pack 1.0.0 (unsigned) -> com.example.pack-1.0.0.kelmpkg.json\n");
    EXPECT_TRUE(fs::exists(dir / "com.example.pack-1.0.0.kelmpkg.json"));
}

// One bundle goes through all the steps, so their order matters: it is unsigned at first, then
// signed in place, then edited. Steps that must not change it write to another file with -o.
TEST_F(PackageCommand, SignVerifyAndInfo) {
    const std::string bundle = packed();
    const std::string k = key();
    const std::string public_key = public_key_of(k);

    // An unsigned bundle is a result and not an error, so the text goes to stdout with status 3.
    const auto unsigned_ = run({"verify", bundle});
    EXPECT_EQ(unsigned_.status, 3);
    EXPECT_EQ(unsigned_.out, "com.example.pack 1.0.0 is NOT signed\n");

    const auto signed_ = run({"sign", bundle, "--key", k, "--key-id", "acme-1"});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    EXPECT_EQ(signed_.out, "Signed com.example.pack 1.0.0 with key 'acme-1' -> " + bundle + "\n");

    // The signature is good, but nothing links "acme-1" to a key, so the answer is 3 and not 1.
    const auto unknown = run({"verify", bundle});
    EXPECT_EQ(unknown.status, 3);
    EXPECT_EQ(unknown.out, "com.example.pack 1.0.0 is signed with key 'acme-1', which is not known here (pass "
                           "--public-key B64 --key-id acme-1)\n");
    const auto trusted = run({"verify", bundle, "--public-key", public_key, "--key-id", "acme-1"});
    EXPECT_EQ(trusted.status, 0) << trusted.err;
    EXPECT_EQ(trusted.out, "OK: com.example.pack 1.0.0 is signed by 'acme-1' (trusted)\n");
    EXPECT_EQ(run({"verify", bundle, "--public-key", public_key}).err, "error: --public-key needs --key-id\n");
    // The right length in characters but not in bytes: 40 characters decode to 30 bytes and "AA=="
    // to one more, 31 in place of 32.
    const auto short_key = run({"verify", bundle, "--public-key", std::string(40, 'A') + "AA==", "--key-id", "x"});
    EXPECT_EQ(short_key.status, 2);
    EXPECT_EQ(short_key.err, "error: must be a raw 32-byte Ed25519 key (got 31 bytes)\n");

    // An option takes the next argument whatever it looks like.
    const auto odd_id = run({"sign", bundle, "--key", k, "--key-id", "-x", "-o", at("odd.json")});
    EXPECT_EQ(odd_id.out, "Signed com.example.pack 1.0.0 with key '-x' -> " + at("odd.json") + "\n") << odd_id.err;
    // The id is refused during signing, before the write, so the output file must not appear.
    const auto bad_id = run({"sign", bundle, "--key", k, "--key-id", "Bad Id", "-o", at("bad.json")});
    EXPECT_EQ(bad_id.status, 2);
    EXPECT_TRUE(bad_id.err.starts_with("error: ")) << bad_id.err;
    EXPECT_FALSE(fs::exists(at("bad.json")));

    // Signed under the official id with another key: the built-in key
    // rejects it.
    ASSERT_EQ(run({"sign", bundle, "--key", k, "-o", at("official.json")}).status, 0);
    // No extra key is passed. The default id is known, so the mismatch counts as a failed
    // signature and not as an unknown signer.
    const auto wrong = run({"verify", at("official.json")});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(wrong.err.starts_with("FAILED: ")) << wrong.err;

    // Edited after signing.
    std::string text = read(bundle);
    // The quotes keep the search on the title value; the package name contains "pack" in lower
    // case and can't match.
    const auto at_title = text.find("\"Pack\"");
    ASSERT_NE(at_title, std::string::npos);
    // Swaps 6 characters for 6, so the file stays valid JSON and a valid package, and the
    // signature is the only thing left to catch the change.
    text.replace(at_title, 6, "\"Pock\"");
    write(bundle, text);
    // The correct key is supplied, so status 1 comes from the edit and can't be put down to an
    // unknown signer.
    const auto altered = run({"verify", bundle, "--public-key", public_key, "--key-id", "acme-1"});
    EXPECT_EQ(altered.status, 1);
    EXPECT_TRUE(altered.err.starts_with("FAILED: ")) << altered.err;

    // info doesn't check the signature, so the altered bundle is still summarised, with the edited
    // title and "signed" true.
    const auto info = run({"info", bundle});
    ASSERT_EQ(info.status, 0) << info.err;
    ASSERT_FALSE(info.out.empty());
    EXPECT_EQ(info.out.back(), '\n');
    // The first newline is also the last character, which proves that the summary is a single
    // line.
    EXPECT_EQ(info.out.find('\n'), info.out.size() - 1);
    const json summary = json::parse(info.out);
    // Parsing and dumping again must give the same text: sorted members and no added spaces.
    EXPECT_EQ(info.out, summary.dump() + "\n");
    EXPECT_EQ(summary.at("title"), "Pock");
    EXPECT_EQ(summary.at("signed"), true);
    EXPECT_EQ(summary.at("key_id"), "acme-1");
    EXPECT_EQ(summary.at("homepage"), nullptr);
    // `text` is the edited content as written, so the size and hash must follow the file on disk
    // and not the bundle that was signed.
    EXPECT_EQ(summary.at("size"), text.size());
    EXPECT_EQ(summary.at("sha256"), core::sha256_hex(text));
    // All five kinds are listed even when empty, so a reader of the summary can count on each
    // member being there.
    EXPECT_EQ(summary.at("contents"), (json{{"apps", 0}, {"events", 0}, {"examples", 0}, {"openapi", 0}, {"subflows", 1}}));
}

TEST_F(PackageCommand, ARefusedSignLeavesTheBundleAsItWas) {
    const std::string bundle = packed();
    const std::string before = read(bundle);
    // No -o is given, so the bundle is its own target and a write made too early would damage it.
    const auto refused = run({"sign", bundle, "--key", at("missing-key")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.err.starts_with("error: cannot read the signing key " + at("missing-key") + ": ")) << refused.err;
    EXPECT_EQ(read(bundle), before);
    // The manifest is valid JSON but not an envelope, so the refusal comes from reading the
    // bundle, although the key is good.
    const auto not_a_package = run({"sign", at("pkg/manifest.json"), "--key", key()});
    EXPECT_EQ(not_a_package.status, 2);
    EXPECT_TRUE(not_a_package.err.starts_with("error: not a package file: ")) << not_a_package.err;
}

}  // namespace
}  // namespace kelm::package_tools
