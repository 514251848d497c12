// The installed packages through a real start of the service: a data
// directory holding `packages.json` and package files, each re-checked at
// start; an active package's OpenAPI document is what an http node's
// `openapi` setting validates against, an inactive one's is not loaded.
#include <sys/wait.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "packages/canonical_json.hpp"
#include "packages/package_index.hpp"
#include "packages/signature.hpp"
#include "startup/startup_test_support.hpp"

namespace kelm::startup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// The payload of one test package: a manifest and a single OpenAPI document with the id `orders`.
// Apart from the name and the required version, the payloads are alike, so a package's outcome at
// start depends on what the test does to it and not on its contents.
json payload_of(const std::string& name, const std::string& requires_version) {
    // `id` is the required property; the body `{"no_id": 1}` sent in `http_step` lacks it, which
    // is what makes validation fail once the document is loaded.
    const json schema = {{"type", "object"}, {"required", {"id"}}, {"properties", {{"id", {{"type", "string"}}}}}};
    const json spec = {
        {"openapi", "3.0.0"},
        {"info", {{"title", "Orders"}, {"version", "1"}}},
        {"paths",
         {{"/orders",
           {{"post",
             {{"operationId", "createOrder"},
              {"requestBody", {{"content", {{"application/json", {{"schema", schema}}}}}}},
              {"responses", {{"200", {{"description", "ok"}}}}}}}}}}}};
    // The innermost braces build an object and the pair around them a one-element array, so
    // `openapi` is a list of documents. The id `orders` joined to the package name gives the name
    // a node uses, for example `com.good.pack.orders`.
    return {{"manifest",
             {{"name", name},
              {"version", "1.0.0"},
              {"title", "Orders"},
              {"description", "Order documents."},
              {"author", "Acme"},
              {"license", "MIT"},
              {"requires", requires_version}}},
            {"contents", {{"openapi", {{{"id", "orders"}, {"title", "Orders"}, {"spec", spec}}}}}}};
}

class PackagesStartup : public test_support::ServiceProcessTest {
protected:
    // Puts a package into the data directory through the package library, with no service running.
    // Each call adds to `map` and saves the index of everything installed so far with the one new
    // bundle, so earlier packages stay listed. `data` has to be set first. A failed ASSERT here
    // leaves only this method, not the calling test.
    void install(const std::string& name, const std::optional<std::pair<core::KeyPair, std::string>>& signer,
                 const std::string& requires_version = "2.0.0") {
        packages::Envelope e;
        e.format = std::string(packages::kPackageFormat);
        e.payload = payload_of(name, requires_version);
        // Signing has to come before the record is filled, because the record's `key_id` is read
        // from the envelope afterwards.
        if (signer) ASSERT_TRUE(packages::sign_envelope(e, signer->first, signer->second).has_value());
        auto p = std::make_shared<packages::InstalledPackage>();
        p->record.manifest = packages::Payload::from_envelope(e).value().manifest;
        // What the record claims, not what the start decides: `com.former.pack` is recorded as
        // trusted too, yet must come up inactive because the configuration does not list its key.
        p->record.trust = signer ? "trusted" : "unsigned";
        p->record.key_id = e.key_id;
        // Taken from the payload as installed. The test changes the file of `com.edited.pack`
        // later, and the digest in the index then no longer fits it.
        p->record.sha256 = packages::canonical_sha256_hex(e.payload);
        p->record.source = "upload";
        p->record.installed_at = 1;
        p->record.installed_by = "ada";
        p->record.owned.openapi.push_back(name + ".orders");
        map.emplace(name, p);
        ASSERT_TRUE(packages::save_package_index(packages::PackageIndex(data), map,
                                                 packages::StoredBundle{name, e})
                        .has_value());
    }

    // The http node's answer in a flow test, for a body without the `id`
    // the document requires.
    std::string http_step(const std::string& document) {
        // A flow of source, http node and sink. The `openapi` setting names document and operation
        // together, for example `com.good.pack.orders#createOrder`.
        const json flow = {
            {"nodes",
             {{{"id", "s"}, {"type", "source"}, {"match", "*"}},
              {{"id", "h"},
               {"type", "http"},
               {"method", "POST"},
               {"url", "https://erp.example.com/orders"},
               {"body", R"({"no_id": 1})"},
               {"openapi", document + "#createOrder"}},
              {{"id", "k"}, {"type", "sink"}, {"sink", "push"}}}},
            {"edges", {{{"id", "e1"}, {"from", "s"}, {"to", "h"}}, {{"id", "e2"}, {"from", "h"}, {"to", "k"}}}}};
        // The flow travels in the request itself and is not deployed first. The answer is the raw
        // HTTP text with status line and headers, which is why the callers search it as a string.
        const std::string answer = request(
            "POST", "/api/flow/test", bearer(),
            core::to_json_text(json{{"flow", flow}, {"source_node", "s"}, {"record", {{"no_id", 1}}}}));
        return answer;
    }

    fs::path data;
    // Every package installed so far; `save_package_index` gets the whole map on each call.
    packages::PackageMap map;
};

// Seven packages, one for each outcome: `com.good.pack` stays active and the other six are each
// inactive for a reason of their own. All files are prepared before the service starts, since the
// check under test is the one made at start.
TEST_F(PackagesStartup, StoredPackagesAreCheckedAgainAtStart) {
    data = dir / "data";
    const auto acme = core::generate_key_pair().value();
    const auto former = core::generate_key_pair().value();
    install("com.good.pack", std::pair{acme, std::string("acme")});
    install("com.edited.pack", std::pair{acme, std::string("acme")});
    install("com.missing.pack", std::pair{acme, std::string("acme")});
    // The signature is made with a real key, but the configuration below lists `acme` alone.
    install("com.former.pack", std::pair{former, std::string("former")});
    install("com.unsigned.pack", std::nullopt);
    // The default of 2.0.0 is met, as `com.good.pack` shows, while 9.0.0 is expected to be too new
    // for the running service.
    install("com.future.pack", std::pair{acme, std::string("acme")}, "9.0.0");
    // Signed with the trusted key, so the name is the only thing left to refuse.
    install("../evil", std::pair{acme, std::string("acme")});

    const fs::path edited = data / "packages" / "com.edited.pack.json";
    std::string text = test_support::read_file(edited);
    // "Order documents." is 16 characters long and so is its replacement: one letter changes case,
    // the JSON stays well formed and the file keeps its size. Only a check of the content can
    // notice it.
    text.replace(text.find("Order documents."), 16, "Order documentS.");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // service starts.
    std::ofstream(edited, std::ios::trunc) << text;
    fs::remove(data / "packages" / "com.missing.pack.json");
    // Read after the last install and before the start, as the state the start must leave alone.
    const std::string index_before = test_support::read_file(data / "packages.json");

    const std::string acme_key = core::base64_encode(std::span<const std::uint8_t>(acme.public_key));
    start({write_config("packages:\n  trusted_publishers:\n    - id: acme\n      public_key: '" + acme_key + "'\n")
               .string()});
    ASSERT_TRUE(wait_for_output("HTTP server listening on", 60s)) << test_support::read_file(dir / "stderr");
    // Read once, after the listening line, so the package lines have to be logged before the
    // server listens.
    const std::string log = test_support::read_file(dir / "stdout");

    // Package name to the reason expected in the log. The search is for text such as "package
    // com.future.pack 1.0.0 is inactive: needs kelm-loom 9.0.0 or newer", so the wording of each
    // reason is part of the test.
    const std::map<std::string, std::string> inactive = {
        {"../evil", "invalid package name"},
        {"com.edited.pack", "bundle file changed on disk since install"},
        {"com.former.pack", "this package is signed with key 'former', which this instance does not trust. Add it "
                            "to packages.trusted_publishers, or set packages.allow_unsigned: true"},
        {"com.future.pack", "needs kelm-loom 9.0.0 or newer"},
        {"com.missing.pack", "bundle file missing (No such file or directory)"},
        {"com.unsigned.pack", "this package is not signed. Only packages signed by KelmCo (or a key in "
                              "packages.trusted_publishers) install by default; set packages.allow_unsigned: true "
                              "to allow others"},
    };
    for (const auto& [name, reason] : inactive)
        EXPECT_NE(log.find(fmt::format("package {} 1.0.0 is inactive: {}", name, reason)), std::string::npos)
            << name << "\n" << log;
    // Searched without a reason, so the test fails whatever the good package is refused for.
    EXPECT_EQ(log.find("package com.good.pack 1.0.0 is inactive"), std::string::npos) << log;

    // The active package's document is loaded and holds the body to its
    // schema; an inactive package's is not there.
    const std::string good = http_step("com.good.pack.orders");
    // The flow test itself succeeds with 200; the http node's failure is reported inside the body.
    EXPECT_TRUE(good.starts_with("HTTP/1.1 200")) << good;
    EXPECT_NE(good.find("OpenAPI request validation failed: request body invalid"), std::string::npos) << good;
    const std::string edited_doc = http_step("com.edited.pack.orders");
    // An inactive package must fail as an unknown operation, not as an invalid body: the latter
    // would mean its document had been loaded.
    EXPECT_NE(edited_doc.find("references unresolved OpenAPI op 'com.edited.pack.orders#createOrder'"),
              std::string::npos)
        << edited_doc;

    // The start-up check rewrites nothing.
    EXPECT_EQ(test_support::read_file(data / "packages.json"), index_before);
    // The edited file keeps its edited text; the start neither repairs nor removes it.
    EXPECT_EQ(test_support::read_file(edited), text);
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(10s), 0) << test_support::read_file(dir / "stderr");
}

}  // namespace
}  // namespace kelm::startup
