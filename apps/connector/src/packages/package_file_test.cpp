/*
 * Tests reading and writing of package files from raw JSON text to typed payload and back. Small
 * helpers splice fragments into an otherwise valid envelope, so a case differs from a good file in
 * one place. The envelope tests cover refusals, nesting, size and the array form; the payload
 * tests go through the envelope reader first, as real input does; the last test pins the exact
 * written text.
 */
#include "packages/package_file.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "packages/packages_test_support.hpp"

namespace kelm::packages {
namespace {

// Holds the seven required fields and no homepage, so tests can check that the optional field
// stays absent.
const std::string kManifest =
    R"({"name":"com.a.b","version":"1.0.0","title":"T","description":"D","author":"A","license":"MIT","requires":"2.0.0"})";

// Both arguments are pasted in as raw text, which allows duplicate keys and broken JSON. `extra`
// follows the payload directly and must begin with its own comma.
std::string envelope_with(const std::string& payload, const std::string& extra = "") {
    return R"({"format":"kelm-loom-package/1","payload":)" + payload + extra + "}";
}

TEST(EnvelopeParse, RefusesWhatIsNotAPackageFile) {
    struct Case {
        std::string text;
        std::string starts;
        std::string contains;
    };
    const std::string good = envelope_with("{}");
    // The nesting row has 127 arrays inside the envelope object, 128 levels in all, one more than
    // is accepted. The second row puts a byte order mark before a good file, which is refused too.
    const Case cases[] = {
        {"", "not a package file: ", ""},
        {"\xEF\xBB\xBF" + good, "not a package file: ", ""},
        {good + " x", "not a package file: ", "trailing"},
        {envelope_with("{}", R"(,"comment":"x")"), "not a package file: ", "unknown field `comment`"},
        {envelope_with("{}", R"(,"payload":{})"), "not a package file: ", "duplicate field `payload`"},
        {R"({"payload":{}})", "not a package file: ", "missing field `format`"},
        {R"({"format":"kelm-loom-package/1"})", "not a package file: ", "missing field `payload`"},
        {R"({"format":1,"payload":{}})", "not a package file: ", "format: invalid type: integer `1`"},
        {std::string(R"({"format":"kelm-loom-package/1","payload":)") + std::string(127, '[') +
             std::string(127, ']') + "}",
         "not a package file: ", "recursion limit"},
        {R"({"format":"kelm-loom-package/2","payload":{}})",
         "unsupported package format 'kelm-loom-package/2' (this build reads 'kelm-loom-package/1')", ""},
    };
    for (const auto& c : cases) {
        auto e = Envelope::parse(c.text);
        ASSERT_FALSE(e.has_value()) << c.text.substr(0, 80);
        EXPECT_TRUE(e.error().message.starts_with(c.starts)) << e.error().message;
        // An empty `contains` is found at position 0, so rows that leave it empty check the prefix
        // alone.
        EXPECT_NE(e.error().message.find(c.contains), std::string::npos) << e.error().message;
    }
}

TEST(EnvelopeParse, NestingOf127LevelsIsRead) {
    // The envelope object is the first level.
    const std::string text = std::string(R"({"format":"kelm-loom-package/1","payload":)") + std::string(126, '[') +
                             std::string(126, ']') + "}";
    // One object plus 126 arrays makes 127 levels, the deepest that still reads.
    EXPECT_TRUE(Envelope::parse(text).has_value());
}

TEST(EnvelopeParse, SizeBoundIsCheckedBeforeParsing) {
    std::string exact = envelope_with("{}");
    // Pads with spaces, which JSON allows after the value, to reach the limit exactly: the bound
    // is inclusive.
    exact.resize(kMaxPackageBytes, ' ');
    EXPECT_TRUE(Envelope::parse(exact).has_value());
    // This text is not JSON either. Getting the size message and not a parse error shows that the
    // size is checked first.
    std::string over(kMaxPackageBytes + 1, 'x');
    auto e = Envelope::parse(over);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "the package is larger than 8 MiB");
}

TEST(EnvelopeParse, NullSignatureFieldsReadAsUnsignedAndPositionalFormReads) {
    // An explicit null must equal a missing key, so neither optional holds a value.
    auto e = Envelope::parse(envelope_with("{}", R"(,"signature":null,"key_id":null)"));
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_FALSE(e->signature);
    EXPECT_FALSE(e->key_id);
    auto positional = Envelope::parse(R"(["kelm-loom-package/1", {"a": 1}, "sig", "k"])");
    ASSERT_TRUE(positional.has_value()) << positional.error().message;
    EXPECT_EQ(positional->key_id, "k");
    // One element out of four lacks the required payload, and the message states the full count.
    auto shorter = Envelope::parse(R"(["kelm-loom-package/1"])");
    ASSERT_FALSE(shorter.has_value());
    EXPECT_NE(shorter.error().message.find("struct Envelope with 4 elements"), std::string::npos)
        << shorter.error().message;
}

// An envelope failure is passed on unchanged, so a test that expects the payload prefix also shows
// that the envelope itself was accepted.
Result<Payload> payload_from_text(const std::string& text) {
    auto e = Envelope::parse(envelope_with(text));
    if (!e) return fail(std::move(e.error()));
    return Payload::from_envelope(*e);
}

TEST(PayloadFromEnvelope, ReadsDefaultsAndRefusesShapeFaults) {
    auto empty = payload_from_text(R"({"manifest":)" + kManifest + R"(,"contents":{}})");
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_TRUE(empty->contents.subflows.empty() && empty->contents.events.empty());
    EXPECT_FALSE(empty->manifest.homepage);

    // Leaves out description and edges and sets title to null, to show that each reads as empty
    // without an error.
    auto sub = payload_from_text(R"({"manifest":)" + kManifest +
                          R"(,"contents":{"subflows":[{"id":"s","title":"S","nodes":[]}],
                              "openapi":[{"id":"o","title":null,"spec":"text"}]}})");
    ASSERT_TRUE(sub.has_value()) << sub.error().message;
    EXPECT_EQ(sub->contents.subflows[0].description, "");
    EXPECT_TRUE(sub->contents.subflows[0].edges.empty());
    EXPECT_FALSE(sub->contents.openapi[0].title);

    auto positional = payload_from_text("[" + kManifest + ", {}]");
    EXPECT_TRUE(positional.has_value());

    // The last of a repeated key counts inside the payload.
    auto repeated = payload_from_text(R"({"manifest":)" + kManifest + R"(,"contents":{},"contents":{"apps":[1]}})");
    ASSERT_TRUE(repeated.has_value()) << repeated.error().message;
    EXPECT_EQ(repeated->contents.apps.size(), 1u);

    struct Case {
        std::string payload;
        std::string detail;
    };
    std::string no_license = kManifest;
    // The removed piece, from its comma to the closing quote of MIT, is 16 characters long; the
    // count must follow any change to the manifest's license.
    no_license.replace(no_license.find(R"(,"license":"MIT")"), 16, "");
    // "[1]" is taken as the array form, so the failure is in its first element, the manifest. A
    // bare null fails one level higher, at the payload itself.
    const Case faults[] = {
        {R"({"manifest":)" + kManifest + R"(,"contents":{"subflows":null}})", "invalid type: null"},
        {R"({"manifest":)" + no_license + R"(,"contents":{}})", "missing field `license`"},
        {R"({"manifest":)" + kManifest + R"(,"contents":{"subflows":[{"id":"s","title":"S"}]}})",
         "missing field `nodes`"},
        {R"({"manifest":)" + kManifest + R"(,"contents":{},"extra":1})", "unknown field `extra`"},
        {"[1]", "struct Manifest"},
        {"null", "struct Payload"},
    };
    for (const auto& f : faults) {
        auto p = payload_from_text(f.payload);
        ASSERT_FALSE(p.has_value()) << f.payload;
        EXPECT_TRUE(p.error().message.starts_with("malformed package payload: ")) << p.error().message;
        EXPECT_NE(p.error().message.find(f.detail), std::string::npos) << p.error().message;
    }
}

TEST(PackageWriters, ManifestPayloadAndFileForms) {
    auto payload = Payload::from_envelope(test_support::sample_envelope());
    ASSERT_TRUE(payload.has_value()) << payload.error().message;
    // The seven required fields; an absent homepage is left out, not written as null.
    EXPECT_EQ(package_manifest_to_json(payload->manifest).size(), 7u);
    payload->manifest.homepage = "https://example.com";
    EXPECT_EQ(package_manifest_to_json(payload->manifest)["homepage"], "https://example.com");

    // Adds a spec without a title next to the sample's titled one, so both ways of writing it are
    // compared.
    payload->contents.openapi.push_back({"untitled", std::nullopt, nlohmann::json::object()});
    const auto json = payload_to_json(*payload);
    EXPECT_EQ(json["contents"]["openapi"][0]["title"], "Orders");
    EXPECT_FALSE(json["contents"]["openapi"][1].contains("title"));
    EXPECT_EQ(json["contents"]["apps"], nlohmann::json::array());
    // Examples are kept as raw JSON, so an item that is a plain string survives the round trip.
    EXPECT_EQ(json["contents"]["examples"][1], "loose");
    // All five subflow keys are written, including those that may be left out on reading.
    EXPECT_EQ(json["contents"]["subflows"][0].size(), 5u);

    Envelope e;
    e.format = std::string(kPackageFormat);
    // The inner {} becomes null, not an empty object. The expected text has a before b because the
    // JSON library sorts object keys.
    e.payload = {{"b", 1}, {"a", {}}};
    EXPECT_EQ(envelope_file_text(e),
              "{\n  \"format\": \"kelm-loom-package/1\",\n  \"payload\": {\n    \"a\": null,\n    \"b\": 1\n  }\n}\n");
    e.signature = "c2ln";
    e.key_id = "k";
    const std::string text = envelope_text(e);
    // Also shows that envelope_text() ends at the brace, without the line feed that the file form
    // adds.
    EXPECT_TRUE(text.ends_with("\"signature\": \"c2ln\",\n  \"key_id\": \"k\"\n}")) << text;
    auto back = Envelope::parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->payload, e.payload);
}

}  // namespace
}  // namespace kelm::packages
