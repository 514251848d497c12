/*
 * Exercises signing, verification, the keyring, the trust policy and the reading of stored trust
 * words. Most tests sign a sample envelope with freshly made keys, change one thing and check
 * which kind of trust or fault results. The Signers ring connects them: it knows a built-in key
 * and the publisher "acme", so the key id chosen when signing decides which path verify_envelope
 * takes. Message texts are compared in full.
 */
#include "packages/signature.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "packages/canonical_json.hpp"
#include "packages/packages_test_support.hpp"

namespace kelm::packages {
namespace {

core::KeyPair new_pair() {
    auto pair = core::generate_key_pair();
    EXPECT_TRUE(pair.has_value());
    return *pair;
}

std::string key_text(const core::KeyPair& pair) {
    return core::base64_encode(std::span<const std::uint8_t>(pair.public_key));
}

// The builtin pair and one configured publisher "acme".
struct Signers {
    // The order of these members matters: the ring's initialiser reads both pairs, and members are
    // initialised in the order they are declared.
    core::KeyPair builtin = new_pair();
    core::KeyPair acme = new_pair();
    Keyring ring = Keyring::from_config({{"acme", key_text(acme)}}, builtin.public_key);
};

// Signs under whatever id the caller gives, whether or not it belongs to the key, which lets tests
// pair a good signature with an id the ring lacks.
Envelope signed_with(const core::KeyPair& key, std::string_view id) {
    Envelope e = test_support::sample_envelope();
    EXPECT_TRUE(sign_envelope(e, key, id).has_value());
    return e;
}

TEST(VerifyEnvelope, OfficialTrustedUnknownAndUnsigned) {
    Signers s;
    auto official = verify_envelope(signed_with(s.builtin, "kelmco-1"), s.ring);
    ASSERT_TRUE(official.has_value()) << official.error().message;
    EXPECT_EQ(*official, (Trust{TrustKind::official, "kelmco-1"}));
    auto trusted = verify_envelope(signed_with(s.acme, "acme"), s.ring);
    ASSERT_TRUE(trusted.has_value());
    EXPECT_EQ(*trusted, (Trust{TrustKind::trusted, "acme"}));
    // The key is acme's, but the ring is searched by id and not by key, so a signature that would
    // verify still comes from an unknown signer.
    EXPECT_EQ(verify_envelope(signed_with(s.acme, "other"), s.ring).value(),
              (Trust{TrustKind::unknown_signer, "other"}));
    EXPECT_EQ(verify_envelope(test_support::sample_envelope(), s.ring).value().kind, TrustKind::unsigned_file);

    // An unknown signer's signature is not checked, as long as it is base64.
    Envelope garbage = test_support::sample_envelope();
    garbage.signature = "AAAA";
    garbage.key_id = "nobody";
    EXPECT_EQ(verify_envelope(garbage, s.ring).value().kind, TrustKind::unknown_signer);
}

TEST(VerifyEnvelope, SurvivesRelayoutButNotAChangedValue) {
    Signers s;
    const Envelope e = signed_with(s.acme, "acme");
    // Re-indented with keys reordered, numbers respelled.
    nlohmann::json reordered = e.payload;
    // Assembled by hand so that the top-level fields come in another order and the signature has
    // spaces inside its quotes. Passing therefore needs both the canonical form of the payload and
    // the trimming in verify_envelope.
    std::string relaid = "{\"key_id\":\"acme\",\"signature\":\" " + *e.signature +
                         " \",\n\n\"payload\":" + core::to_pretty_json_text(reordered) +
                         ",\"format\":\"kelm-loom-package/1\"}";
    auto back = Envelope::parse(relaid);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE(verify_envelope(*back, s.ring).has_value());

    // An ASSERT inside this lambda leaves only the lambda, so the later changes are still tried
    // after one of them fails.
    const auto expect_altered = [&](const Envelope& changed) {
        auto r = verify_envelope(changed, s.ring);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().fault, VerifyFault::altered);
        EXPECT_EQ(r.error().message,
                  "the signature does not match the package contents (key 'acme'): it was altered after signing");
    };
    Envelope title = e;
    title.payload["manifest"]["title"] = "Example pacK";
    expect_altered(title);
    Envelope number = e;
    number.payload["contents"]["examples"][0]["n"] = 1;
    expect_altered(number);
    // nlohmann::json treats the integer 100 and the float 100.0 as equal, so comparing the
    // payloads would show no difference. The canonical texts must differ, which means a signature
    // over one does not cover the other.
    Envelope one_e2 = e;
    one_e2.payload["manifest"]["extra"] = 100;
    Envelope one_e2_float = e;
    one_e2_float.payload["manifest"]["extra"] = 100.0;
    EXPECT_NE(canonical_json(one_e2.payload), canonical_json(one_e2_float.payload));

    // Signed by acme but claiming the official id: checked against the
    // built-in key, so altered.
    Envelope claimed = e;
    claimed.key_id = "kelmco-1";
    auto r = verify_envelope(claimed, s.ring);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().fault, VerifyFault::altered);

    // 63 bytes decode but cannot verify.
    Envelope short_sig = e;
    // The byte is removed after decoding and the rest is encoded again, so the text stays valid
    // base64. Cutting the text itself could end in a malformed fault and never reach the signature
    // check.
    auto raw = core::base64_decode(*e.signature).value();
    raw.pop_back();
    short_sig.signature = core::base64_encode(std::span<const std::uint8_t>(raw));
    expect_altered(short_sig);
}

TEST(VerifyEnvelope, MalformedSignatureFields) {
    Signers s;
    const Envelope e = signed_with(s.acme, "acme");
    struct Case {
        std::optional<std::string> signature;
        std::optional<std::string> key_id;
        const char* message;
    };
    // A 64-byte signature encodes to 88 characters ending in "==", so removing the padding leaves
    // 86.
    std::string unpadded = *e.signature;
    while (unpadded.ends_with('=')) unpadded.pop_back();
    // The row with key id "unknown" shows that base64 is checked before the keyring; in the other
    // order it would come back as an unknown signer. The row with a space in the middle shows that
    // whitespace is accepted only around the signature, not within it.
    const Case cases[] = {
        {e.signature, std::nullopt, "`signature` and `key_id` must both be present or both absent"},
        {std::nullopt, "acme", "`signature` and `key_id` must both be present or both absent"},
        {unpadded, "acme", "the signature is not valid base64"},
        {unpadded, "unknown", "the signature is not valid base64"},
        {"ab-_", "acme", "the signature is not valid base64"},
        {"AAA AAAA", "acme", "the signature is not valid base64"},
        {"AB==", "acme", "the signature is not valid base64"},  // unused bits set
    };
    // Each case starts from the envelope that was signed correctly and replaces just the two
    // signature fields, so the fault cannot come from the payload.
    for (const auto& c : cases) {
        Envelope changed = e;
        changed.signature = c.signature;
        changed.key_id = c.key_id;
        auto r = verify_envelope(changed, s.ring);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().fault, VerifyFault::malformed);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(SignEnvelope, KeyIdRuleAndDeterminism) {
    const core::KeyPair key = new_pair();
    // 41 letters is one over the limit, and the 40-letter id further down is the longest that
    // passes.
    for (const std::string& id : std::vector<std::string>{"Acme", "", std::string(41, 'a'), "a.b"}) {
        Envelope e = test_support::sample_envelope();
        auto r = sign_envelope(e, key, id);
        ASSERT_FALSE(r.has_value()) << id;
        EXPECT_EQ(r.error().message, "key id '" + id + "' must be 1-40 characters of a-z, 0-9, '-' or '_'");
        // A refused key id must leave the envelope unsigned, with no half-written signature.
        EXPECT_FALSE(e.signature);
    }
    Envelope a = signed_with(key, std::string(40, 'a'));
    Envelope b = signed_with(key, "x");
    // Ed25519 gives the same signature for the same key and message, and the key id is not part of
    // the message, so two different ids still yield equal signatures.
    EXPECT_EQ(a.signature, b.signature);
    // 64 bytes make 22 groups of up to three bytes, and each group becomes four characters: 22 * 4
    // = 88.
    EXPECT_EQ(a.signature->size(), 88u);
    // Signing again with another key must replace both fields and leave the payload alone.
    ASSERT_TRUE(sign_envelope(a, new_pair(), "y").has_value());
    EXPECT_NE(a.signature, b.signature);
    EXPECT_EQ(a.key_id, "y");
    EXPECT_EQ(a.payload, b.payload);
}

TEST(Keyring, BuiltInFirstAndNeverShadowed) {
    Signers s;
    const core::KeyPair other = new_pair();
    // The configuration claims the built-in id, holds one key of the wrong length and lists acme
    // twice. The lookups below expect the built-in key to win, the bad entry to be absent and the
    // first acme entry to count.
    auto ring = Keyring::from_config({{"kelmco-1", key_text(other)}, {"bad", "AAAA"}, {"acme", key_text(s.acme)},
                                      {"acme", key_text(other)}},
                                     s.builtin.public_key);
    ASSERT_EQ(ring.entries().size(), 3u);
    EXPECT_EQ(ring.entries()[0].key_id, "kelmco-1");
    EXPECT_EQ(ring.find("kelmco-1")->public_key, s.builtin.public_key);
    EXPECT_EQ(ring.find("acme")->public_key, s.acme.public_key);
    EXPECT_EQ(ring.find("bad"), nullptr);

    // Adding a key under the built-in id succeeds and makes the ring longer, yet the lookup still
    // returns the built-in key.
    auto added = ring.with_key("kelmco-1", key_text(other));
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->entries().size(), 4u);
    EXPECT_EQ(added->find("kelmco-1")->public_key, s.builtin.public_key);
    // with_key reports an unusable key to its caller, whereas from_config above leaves it out and
    // still returns a ring.
    auto refused = ring.with_key("x", "AAAA");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "must be a raw 32-byte Ed25519 key (got 3 bytes)");
    EXPECT_EQ(Keyring::official().entries().size(), 1u);
}

TEST(TrustPolicy, TableForBothSettings) {
    struct Case {
        Trust trust;
        bool allow;
        bool admitted;
        std::string text;  // the warning, or the refusal
    };
    const std::string unsigned_refusal =
        "this package is not signed. Only packages signed by KelmCo (or a key in packages.trusted_publishers) "
        "install by default; set packages.allow_unsigned: true to allow others";
    const std::string unsigned_warning =
        "Unsigned package: nobody vouches for who made it. It can carry scripts and HTTP calls that run inside "
        "your flows; install it only if you have read its contents.";
    // Each kind of trust appears with both settings. Official and trusted packages pass silently
    // either way; the setting changes the outcome only for unsigned files and unknown signers,
    // from a refusal to a warning.
    const Case cases[] = {
        {{TrustKind::official, "kelmco-1"}, false, true, ""},
        {{TrustKind::official, "kelmco-1"}, true, true, ""},
        {{TrustKind::trusted, "acme"}, false, true, ""},
        {{TrustKind::trusted, "acme"}, true, true, ""},
        {{TrustKind::unsigned_file, {}}, false, false, unsigned_refusal},
        {{TrustKind::unsigned_file, {}}, true, true, unsigned_warning},
        {{TrustKind::unknown_signer, "zed"}, false, false,
         "this package is signed with key 'zed', which this instance does not trust. Add it to "
         "packages.trusted_publishers, or set packages.allow_unsigned: true"},
        {{TrustKind::unknown_signer, "zed"}, true, true,
         "Signed with key 'zed', which this instance does not trust: the signature was NOT verified. Install it "
         "only if you have read its contents."},
    };
    for (const auto& c : cases) {
        auto r = apply_trust_policy(c.trust, c.allow);
        // Must be an ASSERT: the branches below read either the error or the value, and each
        // exists only if the outcome is the expected one.
        ASSERT_EQ(r.has_value(), c.admitted) << c.trust.word() << c.allow;
        if (!c.admitted) {
            EXPECT_EQ(r.error().kind(), PackageErrorKind::unsigned_refused);
            EXPECT_EQ(r.error().text(), c.text);
        } else if (c.text.empty()) {
            EXPECT_TRUE(r->empty());
        } else {
            // An admitted package that is not vouched for carries exactly one warning, hence the
            // comparison with a whole list.
            EXPECT_EQ(*r, std::vector<std::string>{c.text});
        }
    }
}

// A word for a signed package needs a key id, "unsigned" must come without one, and the words are
// case-sensitive. Stored data that breaks these rules gives no Trust at all.
TEST(TrustFromStored, WordsAndKeyIdsMustAgree) {
    EXPECT_EQ(Trust::from_stored("official", "k"), (Trust{TrustKind::official, "k"}));
    EXPECT_EQ(Trust::from_stored("unsigned", std::nullopt), (Trust{TrustKind::unsigned_file, {}}));
    EXPECT_EQ(Trust::from_stored("unknown_signer", "z"), (Trust{TrustKind::unknown_signer, "z"}));
    EXPECT_FALSE(Trust::from_stored("official", std::nullopt));
    EXPECT_FALSE(Trust::from_stored("unsigned", "k"));
    EXPECT_FALSE(Trust::from_stored("Official", "k"));
}

}  // namespace
}  // namespace kelm::packages
