/*
 * Checks signing, the wire text and the target's decisions on real key pairs. Sent builds a
 * correctly signed bundle, a case changes one thing in it, and the verdict is compared by kind and
 * exact message. Cases aimed at a check after the signature sign again after their change, since
 * the signature check would otherwise answer first. The remaining tests fix the wire form, the
 * size limit on the sending side, the reading of a body and the canonical bytes.
 */
#include "release/promotion/bundle_signature.hpp"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/json_text_reader.hpp"
#include "release/promotion/build_bundle.hpp"
#include "release/promotion/promotion_test_support.hpp"

namespace kelm::release::promotion {
namespace {

using nlohmann::json;
using testing::public_key_text;
using testing::sample_version;
using testing::trusting;

// A sender and its target in one: a signed bundle from plant-a and the configuration that accepts
// it. A case may change either side.
struct Sent {
    core::KeyPair key = core::generate_key_pair().value();
    // A valid key pair that the target does not have configured.
    core::KeyPair other = core::generate_key_pair().value();
    SignedBundle signed_bundle;
    // Built from `key`, so it must stay declared after it: members are initialised in declaration
    // order.
    std::vector<TrustedSource> trusted = trusting("plant-a", key);

    Sent() {
        auto bundle = build_promotion_bundle({.name = "plant-a", .environment = "dev"}, sample_version(), false, {});
        // EXPECT rather than ASSERT, because a fatal assertion returns and a constructor cannot
        // hold one. The streamed error() is evaluated only on failure.
        EXPECT_TRUE(bundle) << bundle.error().message;
        auto s = sign_promotion_bundle(key, *bundle);
        EXPECT_TRUE(s) << s.error().message;
        signed_bundle = std::move(*s);
    }

    // Signs the payload as it now stands, as a sender with the right key
    // would.
    void resign(const core::KeyPair& by) {
        // Replaces only the signature. The public_key in the bundle stays, so signing with another
        // key needs that member changed separately.
        auto signature = core::ed25519_sign(by, canonical_payload_bytes(signed_bundle.payload)).value();
        signed_bundle.signature = core::base64_encode(std::span<const std::uint8_t>(signature));
    }

    // Adds an unknown member so that the canonical bytes are exactly `size`.
    void pad_to(std::size_t size) {
        // Added empty first, so that `base` already counts the key, the colon, the comma and the
        // quotes.
        signed_bundle.payload["zz_padding"] = "";
        const std::size_t base = canonical_payload_bytes(signed_bundle.payload).size();
        // Without this the unsigned subtraction below would wrap for a payload that is already
        // longer than `size`.
        ASSERT_LE(base, size);
        // Each 'a' is one byte in the canonical text, as it needs no escape, so size - base of
        // them fill the gap exactly.
        signed_bundle.payload["zz_padding"] = std::string(size - base, 'a');
        ASSERT_EQ(canonical_payload_bytes(signed_bundle.payload).size(), size);
    }
};

// Reverses the member order of every object, so that a text differs from
// the canonical one in key order as well as layout.
void reorder_members(nlohmann::ordered_json& v) {
    if (v.is_object()) {
        nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
        std::vector<std::pair<std::string, nlohmann::ordered_json>> items;
        // The members are collected first because ordered_json keeps insertion order: adding them
        // back from last to first gives the reversed object.
        for (auto& [key, value] : v.items()) items.emplace_back(key, value);
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            // Children are reordered before they are moved, so the change reaches every depth.
            reorder_members(it->second);
            reversed[it->first] = std::move(it->second);
        }
        v = std::move(reversed);
    } else if (v.is_array()) {
        // Elements keep their places, since the order of an array is part of its value and the
        // canonical form preserves it.
        for (auto& e : v) reorder_members(e);
    }
}

TEST(VerifySignedBundle, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(Sent&)> change;
        // None: the bundle verifies.
        std::optional<ReceiveErrorKind> kind;
        // Compared in full. Left empty when `kind` is none, where it is not read.
        std::string message;
    };
    // Key and signature agree with each other here, yet the bundle must be refused: what counts is
    // the key in the target's configuration.
    const auto other_key_with_its_signature = [](Sent& s) {
        s.signed_bundle.public_key = public_key_text(s.other);
        s.resign(s.other);
    };
    const auto url_safe = [](Sent& s) {
        // Flip until the text holds a character of the URL-safe alphabet.
        for (int i = 0; i < 64; ++i) {
            // Ed25519 gives the same signature for the same bytes and key, so the payload has to
            // change to get another one. About one signature in fifteen holds neither `+` nor `/`,
            // hence the loop.
            s.signed_bundle.payload["salt"] = i;
            s.resign(s.key);
            if (s.signed_bundle.signature.find_first_of("+/") != std::string::npos) break;
        }
        // Only the alphabet changes and the encoded bytes stay the same, so the refusal comes from
        // the strict decoder and not from a wrong signature.
        for (char& c : s.signed_bundle.signature) c = c == '+' ? '-' : c == '/' ? '_' : c;
    };
    const Case cases[] = {
        {"as signed", [](Sent&) {}, std::nullopt, ""},
        {"reformatted and reordered on the way",
         [](Sent& s) {
             // Parsed as ordered_json because plain json would sort the keys again and undo the
             // reordering. The indented dump then differs from the signed text in layout too, and
             // must still verify.
             auto wire = nlohmann::ordered_json::parse(signed_bundle_text(s.signed_bundle));
             reorder_members(wire);
             s.signed_bundle = read_signed_bundle(wire.dump(3)).value();
         },
         std::nullopt, ""},
        {"exactly the size limit",
         [](Sent& s) {
             // Signing again is needed because the padding is part of the signed bytes. With the
             // next case this pins the limit as inclusive.
             s.pad_to(kMaxBundleBytes);
             s.resign(s.key);
         },
         std::nullopt, ""},
        {"one byte over the size limit",
         [](Sent& s) {
             // The signature is made valid, so the size alone is what gets this bundle refused.
             s.pad_to(kMaxBundleBytes + 1);
             s.resign(s.key);
         },
         ReceiveErrorKind::bad_bundle, "the bundle is larger than 32 MiB"},
        {"name differing in case", [](Sent& s) { s.trusted[0].name = "Plant-A"; }, ReceiveErrorKind::untrusted_source,
         "'plant-a' is not a trusted promotion source of this instance"},
        {"configured key that does not decode", [](Sent& s) { s.trusted[0].public_key = "!!"; },
         ReceiveErrorKind::trusted_key, "trusted source 'plant-a': public_key not valid base64"},
        {"no public_key in the bundle", [](Sent& s) { s.signed_bundle.public_key.reset(); }, std::nullopt, ""},
        {"another valid key, signed by it", other_key_with_its_signature, ReceiveErrorKind::bad_signature,
         "the public key in the bundle is not the one configured for 'plant-a'"},
        {"public_key that does not decode", [](Sent& s) { s.signed_bundle.public_key = "abc"; },
         ReceiveErrorKind::bad_signature, "the public key in the bundle is not the one configured for 'plant-a'"},
        {"signature in URL-safe base64", url_safe, ReceiveErrorKind::bad_signature,
         "the signature is not valid base64"},
        {"signature without padding",
         [](Sent& s) {
             while (s.signed_bundle.signature.ends_with('=')) s.signed_bundle.signature.pop_back();
         },
         ReceiveErrorKind::bad_signature, "the signature is not valid base64"},
        {"signature with blanks around it",
         [](Sent& s) { s.signed_bundle.signature = " " + s.signed_bundle.signature + "\n"; }, std::nullopt, ""},
        {"signature of 63 bytes",
         [](Sent& s) { s.signed_bundle.signature = core::base64_encode(std::string(63, 'x')); },
         ReceiveErrorKind::bad_signature, "the signature does not match the payload"},
        {"payload an array", [](Sent& s) { s.signed_bundle.payload = json::array({1}); }, ReceiveErrorKind::bad_bundle,
         "the payload has no source.name"},
        {"source.name a number", [](Sent& s) { s.signed_bundle.payload["source"]["name"] = 5; },
         ReceiveErrorKind::bad_bundle, "the payload has no source.name"},
        {"source.name empty", [](Sent& s) { s.signed_bundle.payload["source"]["name"] = ""; },
         ReceiveErrorKind::bad_bundle, "the payload has no source.name"},
        {"flow changed after signing", [](Sent& s) { s.signed_bundle.payload["flow"]["nodes"][0]["x"] = 2.5; },
         ReceiveErrorKind::bad_signature, "the signature does not match the payload"},
        {"catalogue changed after signing", [](Sent& s) { s.signed_bundle.payload["catalogue"][0]["owner"] = "eve"; },
         ReceiveErrorKind::bad_signature, "the signature does not match the payload"},
        {"lookups changed after signing",
         [](Sent& s) { s.signed_bundle.payload["lookups"][0]["columns"].push_back("x"); },
         ReceiveErrorKind::bad_signature, "the signature does not match the payload"},
        {"apps changed after signing", [](Sent& s) { s.signed_bundle.payload["apps"] = nullptr; },
         ReceiveErrorKind::bad_signature, "the signature does not match the payload"},
        {"source changed after signing", [](Sent& s) { s.signed_bundle.payload["source"]["version"] = 8; },
         ReceiveErrorKind::bad_signature, "the signature does not match the payload"},
        {"wrong hash, signed correctly",
         [](Sent& s) {
             // Signed after the change, so the payload passes the signature check and reaches the
             // comparison with the computed hash.
             s.signed_bundle.payload["source"]["hash"] = std::string(64, '0');
             s.resign(s.key);
         },
         ReceiveErrorKind::bad_bundle, "the content does not match source.hash"},
        {"lookup data for an undeclared table",
         [](Sent& s) {
             // `plants` is defined by the sample and passes, so the check must go on to the second
             // table. The rows are outside source.hash, which therefore still matches.
             s.signed_bundle.payload["lookup_data"] =
                 json::parse(R"([{"table":"plants","rows":[]},{"table":"sites","rows":[]}])");
             s.resign(s.key);
         },
         ReceiveErrorKind::bad_bundle, "lookup data for 'sites', which the bundle does not define"},
        {"empty lookup data",
         [](Sent& s) {
             // An empty list counts as present but names no table, so there is nothing to refuse.
             s.signed_bundle.payload["lookup_data"] = json::array();
             s.resign(s.key);
         },
         std::nullopt, ""},
        {"version 3.0",
         [](Sent& s) {
             // The JSON value stays a floating point number and is not turned into 3, although the
             // two are equal. Reading the bundle fails before the hash is compared.
             s.signed_bundle.payload["source"]["version"] = 3.0;
             s.resign(s.key);
         },
         ReceiveErrorKind::bad_bundle,
         "malformed bundle: source.version: invalid type: floating point `3.0`, expected u64"},
        {"version -1",
         [](Sent& s) {
             // Kept as a signed integer in the payload and refused for the unsigned field, rather
             // than wrapped to a huge version.
             s.signed_bundle.payload["source"]["version"] = -1;
             s.resign(s.key);
         },
         ReceiveErrorKind::bad_bundle, "malformed bundle: source.version: invalid value: integer `-1`, expected u64"},
        {"no flow",
         [](Sent& s) {
             // The reader has to stop here, as there would be no flow to compute the hash from.
             s.signed_bundle.payload.erase("flow");
             s.resign(s.key);
         },
         ReceiveErrorKind::bad_bundle, "malformed bundle: missing field `flow`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, with new keys, so no change leaks into the next one.
        Sent sent;
        c.change(sent);
        auto verified = verify_signed_bundle(sent.signed_bundle, sent.trusted);
        if (!c.kind) {
            ASSERT_TRUE(verified) << verified.error().message;
            // For the reordered case this shows that the result carries the canonical form and not
            // the text that arrived.
            EXPECT_EQ(verified->canonical, canonical_payload_bytes(sent.signed_bundle.payload));
            EXPECT_EQ(verified->bundle.source.name, "plant-a");
            continue;
        }
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().kind, *c.kind);
        EXPECT_EQ(verified.error().message, c.message);
    }
}

TEST(VerifySignedBundle, KindsAnswerTheirStatusAndCode) {
    struct Case {
        ReceiveErrorKind kind;
        int status;
        const char* code;
    };
    // One row for each enumerator; a new kind needs its row here and its branch in both switches.
    const Case cases[] = {{ReceiveErrorKind::untrusted_source, 401, "untrusted_source"},
                          {ReceiveErrorKind::bad_signature, 401, "bad_signature"},
                          {ReceiveErrorKind::bad_bundle, 400, "bad_bundle"},
                          {ReceiveErrorKind::trusted_key, 500, "trusted_key"}};
    for (const auto& c : cases) {
        EXPECT_EQ(receive_error_status(c.kind), c.status) << c.code;
        EXPECT_EQ(receive_error_code(c.kind), c.code);
    }
}

TEST(SignPromotionBundle, WritesTheWireFormWithTheCanonicalPayload) {
    Sent sent;
    const std::string text = signed_bundle_text(sent.signed_bundle);
    const std::string payload = canonical_payload_bytes(sent.signed_bundle.payload);
    // Only the payload has its keys in byte order. The outer members keep the order payload,
    // signature, public_key, which sorting would change.
    EXPECT_EQ(text, "{\"payload\":" + payload + ",\"signature\":\"" + sent.signed_bundle.signature +
                        "\",\"public_key\":\"" + public_key_text(sent.key) + "\"}");
    // 64 signature bytes make 22 groups of three, the last one padded, and each group is four
    // characters: 88.
    EXPECT_EQ(sent.signed_bundle.signature.size(), 88u);
    // The source carries all seven keys, `message` null when there is none.
    auto version = sample_version();
    // Dropping the message leaves version.meta.hash usable below, because the hash covers the flow
    // and its definitions only.
    version.meta.message.reset();
    auto bundle = build_promotion_bundle({.name = "plant-a"}, version, false, {}).value();
    auto signed_bundle = sign_promotion_bundle(sent.key, bundle).value();
    // The environment was not given and appears as an empty string, so the key is written even
    // then.
    EXPECT_EQ(canonical_payload_bytes(signed_bundle.payload["source"]),
              R"({"actor":"ann","created_at":")" + bundle.source.created_at + R"(","environment":"","hash":")" +
                  version.meta.hash + R"(","message":null,"name":"plant-a","version":7})");
    // Unlike `message`, an absent member here leaves out its key instead of writing null.
    EXPECT_FALSE(signed_bundle.payload.contains("lookup_data"));
}

TEST(SignPromotionBundle, RefusesBundlesOverTheLimit) {
    const auto key = core::generate_key_pair().value();
    auto bundle = build_promotion_bundle({.name = "plant-a"}, sample_version(), false, {}).value();
    // An empty JSON string makes `base` include the key and the quotes, so each character added
    // below is one byte more. Signing does not compare the content with source.hash, so `apps` can
    // be replaced after the build.
    bundle.apps = "";
    const std::size_t base = canonical_payload_bytes(bundle_payload(bundle).value()).size();
    bundle.apps = std::string(kMaxBundleBytes - base, 'a');
    ASSERT_EQ(canonical_payload_bytes(bundle_payload(bundle).value()).size(), kMaxBundleBytes);
    // Exactly 33,554,432 bytes may still be signed, the same bound the target accepts.
    EXPECT_TRUE(sign_promotion_bundle(key, bundle));
    bundle.apps = std::string(kMaxBundleBytes - base + 1, 'a');
    auto over = sign_promotion_bundle(key, bundle);
    ASSERT_FALSE(over);
    // Both figures read 32 because 33,554,433 / 1,048,576 is cut to a whole number.
    EXPECT_EQ(over.error().message, "the bundle is 32 MiB, more than the 32 MiB limit (leave out the lookup data?)");
}

TEST(ReadSignedBundle, RefusesARepeatedKeyAndAWrongType) {
    // The rule on repeated keys holds for the body's own members: one inside the payload does not
    // fail the read, and the unknown `later` is skipped. The signature is not decoded at this
    // stage, so "x" will do.
    EXPECT_TRUE(read_signed_bundle(R"({"payload":{"a":1,"a":2},"signature":"x","later":1})"));
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"payload":{},"signature":"x","signature":"y"})", "duplicate field `signature`"},
        {R"({"payload":{},"payload":{},"signature":"x"})", "duplicate field `payload`"},
        {R"({"payload":{},"signature":5})", "signature: invalid type: integer `5`, expected a string"},
        {R"({"signature":"x"})", "missing field `payload`"},
    };
    for (const auto& c : cases) {
        auto r = read_signed_bundle(c.text);
        ASSERT_FALSE(r) << c.text;
        // Matches a part of the text, so anything with_path puts around the message does not
        // matter.
        EXPECT_NE(r.error().with_path().find(c.message), std::string::npos) << r.error().with_path();
    }
}

TEST(CanonicalPayloadBytes, GoldenForm) {
    const char* text =
        "{\n  \"z\": {\"b\": [1, -2, 18446744073709551615, -9223372036854775808, 1.5, 1e16, 1E2,"
        " 0.000001, -0.0, true, false, null],\n"
        "  \"a\": \"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001F\\u007f / \\u00e9 \\u20ac \xf0\x9f\x98\x80\"},"
        " \"A\": {}, \"\xc3\xa9\": [], \"Z\": \"\"}";
    // Read with the project's own parser, so the test covers the path from received text to signed
    // bytes.
    auto value = core::parse_json_text(text);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(canonical_payload_bytes(*value),
              "{\"A\":{},\"Z\":\"\",\"z\":{\"a\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f / \xc3\xa9 "
              "\xe2\x82\xac \xf0\x9f\x98\x80\",\"b\":[1,-2,18446744073709551615,-9223372036854775808,1.5,1e+16,"
              "100.0,1e-6,-0.0,true,false,null]},\"\xc3\xa9\":[]}");
}

}  // namespace
}  // namespace kelm::release::promotion
