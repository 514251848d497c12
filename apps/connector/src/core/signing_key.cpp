/*
 * Reads an Ed25519 key file into a key pair and writes a pair back as such a file. Input that
 * decodes as base64 text is replaced by its decoded bytes; anything else is taken as DER directly.
 * The PKCS#8 structure is then walked front to back, each read moving a span past the element it
 * took, so the order of the reads is the order of the fields. The pair is derived from the private
 * seed, and a public key in the document is only compared with it.
 */
#include "core/signing_key.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/strict_base64.hpp"

namespace kelm::core {
namespace {

// OpenSSL 3.0 refuses the version-2 form, so the document is read here,
// exactly, and OpenSSL only sees the 32-byte seed.
constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};  // 1.3.101.112

// `content` points into the buffer being parsed and owns nothing, so that buffer must outlive the
// element.
struct DerElement {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> content;
};

// One DER element at the front of `in`, which moves past it. Only the
// minimal length forms are accepted.
std::optional<DerElement> take_der_element(std::span<const std::uint8_t>& in) {
    if (in.size() < 2) return std::nullopt;
    DerElement tlv;
    tlv.tag = in[0];
    std::size_t length = in[1];
    std::size_t header = 2;
    // Long form: the low seven bits count the length octets, at most two here. 81 85 gives 133; 81
    // 20 is refused because 32 fits the short form, and 82 00 90 because of its leading zero.
    if (length & 0x80) {
        const std::size_t octets = length & 0x7f;
        if (octets == 0 || octets > 2 || in.size() < 2 + octets) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | in[2 + i];
        if (in[2] == 0 || length < 0x80) return std::nullopt;
        header += octets;
    }
    // The header is already known to fit, so the subtraction cannot wrap. A refused element leaves
    // `in` where it was, which read_pkcs8_document relies on for its optional fields.
    if (in.size() - header < length) return std::nullopt;
    tlv.content = in.subspan(header, length);
    in = in.subspan(header + length);
    return tlv;
}

// The four-iterator std::equal compares the lengths too, so spans of different size are unequal
// and neither is read past its end.
bool der_same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Result<KeyPair> read_pkcs8_document(std::span<const std::uint8_t> der) {
    const auto malformed = [] { return fail("malformed encoding"); };
    auto outer = take_der_element(der);
    if (!outer || outer->tag != 0x30 || !der.empty()) return malformed();
    auto body = outer->content;

    auto version = take_der_element(body);
    if (!version || version->tag != 0x02 || version->content.size() != 1) return malformed();
    // The field holds one less than the version's name: 0 is version 1, 1 is version 2.
    const std::uint8_t v = version->content[0];
    if (v > 1) return fail("unsupported version");

    auto algorithm = take_der_element(body);
    if (!algorithm || algorithm->tag != 0x30) return malformed();
    auto algorithm_body = algorithm->content;
    auto oid = take_der_element(algorithm_body);
    if (!oid || oid->tag != 0x06) return malformed();
    // Nothing may follow the identifier, so even an explicit NULL parameter is refused.
    if (!der_same_bytes(oid->content, kEd25519Oid) || !algorithm_body.empty()) return fail("wrong algorithm");

    auto wrapped = take_der_element(body);
    if (!wrapped || wrapped->tag != 0x04) return malformed();
    auto wrapped_body = wrapped->content;
    // The seed sits in an OCTET STRING inside another one: 04 22 04 20, then the 32 bytes.
    auto private_key = take_der_element(wrapped_body);
    if (!private_key || private_key->tag != 0x04 || !wrapped_body.empty()) return malformed();
    if (private_key->content.size() != 32) return fail("the private key must be 32 bytes");

    // An empty `next` may mean that no field is left or that the field is unreadable. A failed
    // read does not move `body`, so bytes still left there mark the second case.
    auto next = body.empty() ? std::optional<DerElement>() : take_der_element(body);
    if (!body.empty() && !next) return malformed();
    if (next && next->tag == 0xa0) {  // attributes: carried, not used
        next = body.empty() ? std::optional<DerElement>() : take_der_element(body);
        if (!body.empty() && !next) return malformed();
    }
    std::optional<std::span<const std::uint8_t>> public_bits;
    if (next) {
        if (next->tag != 0x81 || !body.empty()) return malformed();
        // A public key needs version 2, but a version-2 document without one is accepted.
        if (v != 1) return fail("unsupported version");
        public_bits = next->content;
    }

    Ed25519Seed seed;
    std::copy(private_key->content.begin(), private_key->content.end(), seed.begin());
    auto pair = key_pair_from_seed(seed);
    if (!pair) return fail("invalid private key");
    if (public_bits) {
        // A BIT STRING: the unused-bits octet, then the 32 key bytes.
        if (public_bits->size() != 33 || (*public_bits)[0] != 0) return fail("the public key must be 32 bytes");
        if (!der_same_bytes(public_bits->subspan(1), pair->public_key)) return fail("inconsistent components");
    }
    return pair;
}

}  // namespace

Result<KeyPair> parse_signing_key(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::optional<std::vector<std::uint8_t>> decoded;
    // A failed base64 decoding is not reported itself: the raw bytes go to the DER reader, and its
    // error is the one returned.
    if (core::is_valid_utf8(text)) {
        if (auto b = decode_strict_base64(core::trim_unicode(text))) decoded = std::move(*b);
    }
    auto pair = decoded ? read_pkcs8_document(*decoded) : read_pkcs8_document(bytes);
    if (!pair) return fail("not a valid Ed25519 PKCS#8 key: " + pair.error().message);
    return pair;
}

Result<KeyPair> parse_signing_key(std::string_view bytes) {
    return parse_signing_key(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> pkcs8_v2_document(const KeyPair& key) {
    // The outer length 0x51 is 81: 3 bytes of version, 7 of algorithm, 36 of wrapped seed and 35
    // of public key. These lengths are fixed, so they hold only for a 32-byte seed and a 32-byte
    // public key.
    std::vector<std::uint8_t> der = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03,
                                     0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    der.insert(der.end(), key.seed.begin(), key.seed.end());
    der.insert(der.end(), {0x81, 0x21, 0x00});
    der.insert(der.end(), key.public_key.begin(), key.public_key.end());
    return der;
}

std::string signing_key_file_text(const KeyPair& key) {
    const auto der = pkcs8_v2_document(key);
    // The 83 bytes make 112 base64 characters. With the line feed the text has 113, which the
    // strict decoder refuses, so parse_signing_key has to trim before decoding.
    return core::base64_encode(std::span<const std::uint8_t>(der)) + "\n";
}

}  // namespace kelm::core
