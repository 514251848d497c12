/*
 * Turns an encoded message into signed, and where asked encrypted, secure channel chunks, and
 * turns received chunks back into verified plain text. OPN chunks use the RSA keys of both sides;
 * MSG and CLO chunks use symmetric keys cut by derive_keys() and looked up by token id. Sealing
 * splits the message to fit the send buffer, writes headers, body and padding, patches the final
 * size, signs, then encrypts. Opening goes the other way and hands out a body after signature and
 * padding have passed. Nothing is remembered between calls: the caller owns the sequence counter,
 * and received sequence numbers are returned without being compared.
 */
#include "opcua/security.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "opcua/binary.hpp"
#include "opcua/pki.hpp"
#include "opcua/status.hpp"

namespace kelm::opcua {

namespace {

// Algorithm URIs for the policy table: three for signatures, then three for key encryption.
constexpr std::string_view kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view kRsa15 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

using crypto::Hash;
using crypto::RsaPadding;
using crypto::RsaSignature;

// The values follow the field order of SecurityPolicy, and neighbouring numbers could be swapped
// without a compile error. find_security_policy() hands out pointers into this array, which stay
// valid as long as the program runs.
const SecurityPolicy kPolicies[] = {
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", Hash::sha256, 32, 32, 32, RsaPadding::oaep_sha1,
     RsaSignature::pkcs1_sha256, kRsaSha256, kRsaOaep, 2048, 4096},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", Hash::sha256, 32, 16, 32,
     RsaPadding::oaep_sha1, RsaSignature::pkcs1_sha256, kRsaSha256, kRsaOaep, 2048, 4096},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", Hash::sha256, 32, 32, 32,
     RsaPadding::oaep_sha256, RsaSignature::pss_sha256, kRsaPssSha256, kRsaOaepSha256, 2048, 4096},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", Hash::sha1, 16, 16, 16, RsaPadding::pkcs1,
     RsaSignature::pkcs1_sha1, kRsaSha1, kRsa15, 1024, 2048},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256", Hash::sha1, 24, 32, 32, RsaPadding::oaep_sha1,
     RsaSignature::pkcs1_sha1, kRsaSha1, kRsaOaep, 1024, 2048},
};

// Also the length of the initialisation vector that derive_keys() cuts off last.
constexpr std::size_t kAesBlock = 16;
// Sequence number and request id, four bytes each. They open the encrypted part of a chunk.
constexpr std::size_t kSequenceHeader = 8;
// Chunk header, channel id and token id: the part of a symmetric chunk that stays readable,
// because the receiver needs the token to find the keys.
constexpr std::size_t kSymmetricPrefix = kHeaderSize + 4 + 4;

// Types other than open and close are written as MSG.
void start_frame(Encoder& e, MessageType type, char chunk) {
    const char* letters = type == MessageType::open ? "OPN" : type == MessageType::close ? "CLO" : "MSG";
    for (int i = 0; i < 3; ++i) e.byte(static_cast<std::uint8_t>(letters[i]));
    e.byte(static_cast<std::uint8_t>(chunk));
    // A placeholder for the chunk size at offset 4, patched once padding and signature lengths are
    // known.
    e.uint32(0);
}

// PaddingSize, that many bytes of its value, and ExtraPaddingSize for keys above 2048 bits.
void write_padding(Encoder& e, std::size_t count, bool extra) {
    // Example: a count of 300 is 0x012C, so 0x2C is written 301 times and, with `extra`, 0x01
    // follows. padding_area() reads this back from the end.
    const auto low = static_cast<std::uint8_t>(count & 0xFF);
    e.byte(low);
    for (std::size_t i = 0; i < count; ++i) e.byte(low);
    if (extra) e.byte(static_cast<std::uint8_t>(count >> 8));
}

// The length of the padding area at the end of `plain` (which excludes the
// signature), or nothing when the padding is malformed.
std::optional<std::size_t> padding_area(std::span<const std::uint8_t> plain, bool extra) {
    // Also keeps back() and the index below it inside the data.
    if (plain.size() < (extra ? 2u : 1u)) return std::nullopt;
    // The last byte gives the count even when no padding bytes follow PaddingSize, since each of
    // them repeats its value.
    std::size_t count = plain.back();
    std::size_t tail = 1;
    std::uint8_t low = plain.back();
    if (extra) {
        // With the extra byte last, the low byte stands just before it: 0x2C then 0x01 gives 300,
        // and the area is 302 bytes.
        low = plain[plain.size() - 2];
        count = (static_cast<std::size_t>(plain.back()) << 8) | low;
        tail = 2;
    }
    // Must come before the loop, whose index would otherwise wrap below zero.
    if (count + tail > plain.size()) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        if (plain[plain.size() - tail - 1 - i] != low) return std::nullopt;
    }
    // Counts the size bytes too: four bytes of 0x03 are a count of 3 and an area of 4.
    return count + tail;
}

// Works out how many chunks the message takes and holds it against the peer's limits, where 0
// means no limit. `message` is the size before headers, padding and signature.
UaResult<void> check_limits(const ChunkingParams& params, std::size_t message, std::size_t per_chunk,
                            std::size_t& chunks) {
    // Has to precede the division below.
    if (per_chunk == 0) return ua_fail(status::BadTcpInternalError, "the peer's receive buffer cannot hold a chunk");
    // Rounds up: 1000 bytes at 400 per chunk make (1000 + 399) / 400 = 3. An empty message still
    // needs one chunk to carry its headers.
    chunks = message == 0 ? 1 : (message + per_chunk - 1) / per_chunk;
    if (params.max_message_size != 0 && message > params.max_message_size) {
        return ua_fail(status::BadRequestTooLarge,
                       fmt::format("request of {} bytes exceeds the peer's message size of {} bytes", message,
                                   params.max_message_size));
    }
    if (params.max_chunk_count != 0 && chunks > params.max_chunk_count) {
        return ua_fail(status::BadRequestTooLarge,
                       fmt::format("request needs {} chunks, the peer accepts {}", chunks, params.max_chunk_count));
    }
    return {};
}

// The thumbprint names the receiver's certificate, so that the receiver can tell which of its keys
// decrypts the chunk. open_asymmetric() reads the three fields in the same order.
void write_asymmetric_header(Encoder& e, const AsymmetricSecurity& s) {
    e.string(s.policy->uri);
    e.byte_string(s.own_certificate);
    e.byte_string(certificate_thumbprint(s.peer_certificate));
}

// One status for failures of decryption, signature and padding; just the text tells them apart.
std::unexpected<UaError> refused(std::string text) {
    return ua_fail(status::BadSecurityChecksFailed, std::move(text));
}

}  // namespace

// Matches the URI exactly and returns null for a policy that is not in the table, so callers must
// check.
const SecurityPolicy* find_security_policy(std::string_view uri) {
    for (const auto& p : kPolicies) {
        if (p.uri == uri) return &p;
    }
    return nullptr;
}

// Cuts one pseudo-random stream into signing key, encrypting key and IV. Both sides must use the
// same order and lengths. For Aes128_Sha256_RsaOaep that is 32 + 16 + 16 = 64 bytes: 0-31, 32-47
// and 48-63.
SymmetricKeys derive_keys(const SecurityPolicy& policy, std::span<const std::uint8_t> secret,
                          std::span<const std::uint8_t> seed) {
    const std::size_t total = policy.signing_key_length + policy.encrypting_key_length + kAesBlock;
    const crypto::Bytes bytes = crypto::p_hash(policy.symmetric_hash, secret, seed, total);
    SymmetricKeys keys;
    auto at = bytes.begin();
    keys.signing.assign(at, at + static_cast<std::ptrdiff_t>(policy.signing_key_length));
    at += static_cast<std::ptrdiff_t>(policy.signing_key_length);
    keys.encrypting.assign(at, at + static_cast<std::ptrdiff_t>(policy.encrypting_key_length));
    at += static_cast<std::ptrdiff_t>(policy.encrypting_key_length);
    keys.iv.assign(at, bytes.end());
    return keys;
}

// Encrypts with the peer's key and signs with our own, so the block sizes come from one key and
// the signature length from the other.
UaResult<std::vector<crypto::Bytes>> seal_asymmetric(const ChunkingParams& params, const AsymmetricSecurity& s,
                                                     std::span<const std::uint8_t> message,
                                                     std::uint32_t& next_sequence) {
    // The same for each chunk of the message, so it is built once.
    Encoder head;
    write_asymmetric_header(head, s);
    // This much of the chunk stays in clear text, though the signature covers it.
    const std::size_t prefix = kHeaderSize + 4 + head.size();
    const std::size_t cipher_block = s.peer_key.size();
    const std::size_t plain_block = crypto::rsa_plain_block(s.peer_key, s.policy->asymmetric_padding);
    const std::size_t signature = s.own_key.size();
    // This follows the key that encrypts, here the peer's. A block of such a key can need more
    // padding than one byte can count.
    const bool extra = s.peer_key.bits() > 2048;
    // Keeps the unsigned subtraction below from wrapping.
    if (plain_block == 0 || params.send_buffer_size <= prefix) {
        return ua_fail(status::BadTcpInternalError, "the peer's receive buffer cannot hold a chunk");
    }
    // Whole RSA blocks count, so the division comes first. With 1000 bytes of room and 256-byte
    // blocks carrying 214 bytes each, 3 blocks hold 642; less an overhead of 8 + 256 + 1 = 265, a
    // chunk takes 377 bytes of message.
    const std::size_t capacity = (params.send_buffer_size - prefix) / cipher_block * plain_block;
    const std::size_t overhead = kSequenceHeader + signature + 1 + (extra ? 1 : 0);
    const std::size_t per_chunk = capacity > overhead ? capacity - overhead : 0;
    std::size_t chunks = 0;
    // Checked before the loop, so a message refused for its size uses up no sequence numbers.
    if (auto ok = check_limits(params, message.size(), per_chunk, chunks); !ok) return std::unexpected(ok.error());
    std::vector<crypto::Bytes> out;
    for (std::size_t i = 0; i < chunks; ++i) {
        const auto part = message.subspan(i * per_chunk, std::min(per_chunk, message.size() - i * per_chunk));
        const std::size_t unpadded = kSequenceHeader + part.size() + 1 + (extra ? 1 : 0) + signature;
        // The outer remainder turns a full block of padding into none. With 214-byte blocks and a
        // 256-byte signature, a 100-byte part gives 8 + 100 + 1 + 256 = 365, a count of 63 and 428
        // bytes, which is two blocks.
        const std::size_t count = (plain_block - unpadded % plain_block) % plain_block;
        const std::size_t plain_size = unpadded + count;
        Encoder e;
        // 'F' marks the final chunk, 'C' one that others follow.
        start_frame(e, MessageType::open, i + 1 == chunks ? 'F' : 'C');
        e.uint32(params.channel_id);
        e.raw(head.bytes());
        // Each chunk takes its own sequence number, while the request id stays the same across the
        // message.
        e.uint32(next_sequence++);
        e.uint32(params.request_id);
        e.raw(part);
        write_padding(e, count, extra);
        // The size counts cipher text, which is longer than the plain text: 428 bytes in two
        // blocks become 512. It is set before signing because the signature covers the header as
        // well.
        e.patch_uint32(4, static_cast<std::uint32_t>(prefix + plain_size / plain_block * cipher_block));
        auto signed_bytes = e.take();
        auto sig = crypto::rsa_sign(s.own_key, s.policy->asymmetric_signature, signed_bytes);
        if (!sig) return ua_fail(status::BadSecurityChecksFailed, sig.error());
        signed_bytes.insert(signed_bytes.end(), sig->begin(), sig->end());
        // The signature is encrypted along with the rest, which is why its length was counted in
        // the padding.
        auto cipher = crypto::rsa_encrypt(s.peer_key, s.policy->asymmetric_padding,
                                          std::span<const std::uint8_t>(signed_bytes).subspan(prefix));
        if (!cipher) return ua_fail(status::BadSecurityChecksFailed, cipher.error());
        // Cuts back to the clear prefix and puts the cipher text where the plain text was.
        signed_bytes.resize(prefix);
        signed_bytes.insert(signed_bytes.end(), cipher->begin(), cipher->end());
        out.push_back(std::move(signed_bytes));
    }
    return out;
}

// Seals MSG or CLO chunks with our own half of the token's keys. Without `encrypt` the chunk is
// signed and carries no padding.
UaResult<std::vector<crypto::Bytes>> seal_symmetric(const ChunkingParams& params, const SymmetricSecurity& s,
                                                    std::span<const std::uint8_t> message,
                                                    std::uint32_t& next_sequence) {
    const auto token = s.tokens.find(params.token_id);
    if (token == s.tokens.end()) return ua_fail(status::BadSecureChannelTokenUnknown, "no keys for the token");
    const SymmetricKeys& keys = token->second.local;
    const std::size_t signature = crypto::hash_size(s.policy->symmetric_hash);
    std::size_t per_chunk = 0;
    // Leaves `per_chunk` at 0 when not even the prefix fits, which check_limits() then refuses.
    if (params.send_buffer_size > kSymmetricPrefix) {
        const std::size_t room = params.send_buffer_size - kSymmetricPrefix;
        // Encrypted data fills whole AES blocks: 100 bytes of room hold 96. With a 32-byte
        // signature the overhead is 8 + 32 + 1 = 41, leaving 55 bytes of message.
        const std::size_t sealed = s.encrypt ? room / kAesBlock * kAesBlock : room;
        const std::size_t overhead = kSequenceHeader + signature + (s.encrypt ? 1 : 0);
        per_chunk = sealed > overhead ? sealed - overhead : 0;
    }
    std::size_t chunks = 0;
    if (auto ok = check_limits(params, message.size(), per_chunk, chunks); !ok) return std::unexpected(ok.error());
    std::vector<crypto::Bytes> out;
    for (std::size_t i = 0; i < chunks; ++i) {
        const auto part = message.subspan(i * per_chunk, std::min(per_chunk, message.size() - i * per_chunk));
        Encoder e;
        start_frame(e, params.type, i + 1 == chunks ? 'F' : 'C');
        e.uint32(params.channel_id);
        e.uint32(params.token_id);
        e.uint32(next_sequence++);
        e.uint32(params.request_id);
        e.raw(part);
        std::size_t total = e.size() + signature;
        if (s.encrypt) {
            const std::size_t unpadded = kSequenceHeader + part.size() + 1 + signature;
            // A 50-byte part with a 32-byte signature makes 8 + 50 + 1 + 32 = 91, so 5 padding
            // bytes fill it up to 96.
            const std::size_t count = (kAesBlock - unpadded % kAesBlock) % kAesBlock;
            write_padding(e, count, false);
            total = e.size() + signature;
        }
        // AES-CBC keeps the length, so this size holds with and without encryption. It must be in
        // place before the HMAC, which covers it.
        e.patch_uint32(4, static_cast<std::uint32_t>(total));
        auto bytes = e.take();
        const auto mac = crypto::hmac(s.policy->symmetric_hash, keys.signing, bytes);
        bytes.insert(bytes.end(), mac.begin(), mac.end());
        if (s.encrypt) {
            // Each chunk starts from the token's IV, so a chunk can be decrypted without the one
            // before it.
            auto cipher = crypto::aes_cbc_encrypt(keys.encrypting, keys.iv,
                                                  std::span<const std::uint8_t>(bytes).subspan(kSymmetricPrefix));
            if (!cipher) return ua_fail(status::BadSecurityChecksFailed, cipher.error());
            // The cipher text is as long as the plain text and overwrites it in place, leaving the
            // prefix readable.
            std::copy(cipher->begin(), cipher->end(), bytes.begin() + kSymmetricPrefix);
        }
        out.push_back(std::move(bytes));
    }
    return out;
}

// Opens one OPN chunk of the answer. Policy and both certificates are compared before the private
// key is used, so a chunk meant for someone else costs no RSA operation.
UaResult<OpenedChunk> open_asymmetric(std::span<const std::uint8_t> frame, const AsymmetricSecurity& s) {
    if (frame.size() < kHeaderSize) return ua_fail(status::BadDecodingError, "chunk shorter than its header");
    auto header = read_chunk_header(frame.first<kHeaderSize>(), static_cast<std::uint32_t>(frame.size()));
    if (!header) return std::unexpected(header.error());
    if (header->type != MessageType::open)
        return ua_fail(status::BadTcpMessageTypeInvalid, "not an OpenSecureChannel chunk");
    // The frame has to be exactly one chunk; cut or trailing data ends here.
    if (header->size != frame.size()) return ua_fail(status::BadDecodingError, "chunk size does not match its header");
    OpenedChunk out;
    out.chunk.header = *header;
    Decoder d(frame.subspan(kHeaderSize));
    out.chunk.channel_id = d.uint32();
    out.chunk.policy_uri = d.string().str();
    const ByteString sender = d.byte_string();
    const ByteString thumbprint = d.byte_string();
    if (!d.ok()) return ua_fail(d.status(), "malformed asymmetric security header: " + d.error());
    if (out.chunk.policy_uri != s.policy->uri) {
        return ua_fail(status::BadSecurityPolicyRejected,
                       fmt::format("the answer uses security policy {}", out.chunk.policy_uri));
    }
    // The certificate must be byte for byte the expected one, because the signature below is
    // verified with `s.peer_key` and not with a key taken from the chunk.
    if (!sender.bytes || *sender.bytes != s.peer_certificate) {
        return ua_fail(status::BadCertificateInvalid, "the answer is signed with another certificate");
    }
    if (!thumbprint.bytes || *thumbprint.bytes != certificate_thumbprint(s.own_certificate)) {
        return refused("the answer is encrypted for another certificate");
    }
    // The decoder counts from behind the chunk header, so the header's size is added back.
    const std::size_t prefix = kHeaderSize + d.position();
    // Bounds the number of private-key operations that one frame can cause, as each block costs
    // one.
    if (frame.size() - prefix > kMaxAsymmetricBlocks * s.own_key.size())
        return refused("the answer is longer than an OpenSecureChannel message can be");
    auto plain = crypto::rsa_decrypt(s.own_key, s.policy->asymmetric_padding, frame.subspan(prefix));
    if (!plain) return refused("the answer cannot be decrypted: " + plain.error());
    const std::size_t signature = s.peer_key.size();
    // Keeps the subtraction below from wrapping and leaves room for the sequence header.
    if (plain->size() < kSequenceHeader + signature) return refused("the answer is shorter than its signature");
    const std::size_t signed_plain = plain->size() - signature;
    // The signature was made over clear prefix and plain text together, so the two are joined
    // again, without the signature.
    crypto::Bytes signed_bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(prefix));
    signed_bytes.insert(signed_bytes.end(), plain->begin(), plain->begin() + static_cast<std::ptrdiff_t>(signed_plain));
    if (!crypto::rsa_verify(s.peer_key, s.policy->asymmetric_signature, signed_bytes,
                            std::span<const std::uint8_t>(*plain).subspan(signed_plain))) {
        return refused("the signature of the answer does not verify");
    }
    // The sender padded for our key, so our key's size decides whether the extra byte is there.
    // This mirrors seal_asymmetric(), which looks at the peer's key.
    const auto padding =
        padding_area(std::span<const std::uint8_t>(*plain).first(signed_plain), s.own_key.bits() > 2048);
    if (!padding || *padding + kSequenceHeader > signed_plain) return refused("the padding of the answer is malformed");
    // The body is a view into `out.plain`, so the bytes move there first, and the view lasts no
    // longer than they do.
    out.plain = std::move(*plain);
    Decoder seq(out.plain);
    out.chunk.sequence_number = seq.uint32();
    out.chunk.request_id = seq.uint32();
    // For the 100-byte part sealed above: 428 - 256 = 172 signed bytes, less 64 of padding area
    // and 8 of sequence header, gives 100 again.
    out.chunk.body =
        std::span<const std::uint8_t>(out.plain).subspan(kSequenceHeader, signed_plain - *padding - kSequenceHeader);
    return out;
}

// Opens one MSG or CLO chunk with the peer's half of the token's keys.
UaResult<OpenedChunk> open_symmetric(std::span<const std::uint8_t> frame, const SymmetricSecurity& s) {
    if (frame.size() < kSymmetricPrefix) return ua_fail(status::BadDecodingError, "chunk shorter than its header");
    auto header = read_chunk_header(frame.first<kHeaderSize>(), static_cast<std::uint32_t>(frame.size()));
    if (!header) return std::unexpected(header.error());
    if (header->type != MessageType::message && header->type != MessageType::close) {
        return ua_fail(status::BadTcpMessageTypeInvalid, "not a MSG or CLO chunk");
    }
    if (header->size != frame.size()) return ua_fail(status::BadDecodingError, "chunk size does not match its header");
    OpenedChunk out;
    out.chunk.header = *header;
    Decoder d(frame.subspan(kHeaderSize));
    out.chunk.channel_id = d.uint32();
    out.chunk.token_id = d.uint32();
    // The chunk names its own token, so chunks sealed under different tokens can be opened as long
    // as the map holds their keys.
    const auto token = s.tokens.find(out.chunk.token_id);
    if (token == s.tokens.end()) {
        return ua_fail(status::BadSecureChannelTokenUnknown,
                       fmt::format("the chunk uses the unknown security token {}", out.chunk.token_id));
    }
    const SymmetricKeys& keys = token->second.remote;
    // Copies the whole frame, so that prefix and decrypted part lie in one run for the HMAC.
    out.plain.assign(frame.begin(), frame.end());
    if (s.encrypt) {
        auto plain = crypto::aes_cbc_decrypt(keys.encrypting, keys.iv, frame.subspan(kSymmetricPrefix));
        if (!plain) return refused("the chunk cannot be decrypted: " + plain.error());
        std::copy(plain->begin(), plain->end(), out.plain.begin() + kSymmetricPrefix);
    }
    const std::size_t signature = crypto::hash_size(s.policy->symmetric_hash);
    // Ensures that the subtractions and the sequence header reads below stay inside the data.
    if (out.plain.size() < kSymmetricPrefix + kSequenceHeader + signature) {
        return refused("the chunk is shorter than its signature");
    }
    const std::size_t signed_size = out.plain.size() - signature;
    const auto mac = crypto::hmac(s.policy->symmetric_hash, keys.signing,
                                  std::span<const std::uint8_t>(out.plain).first(signed_size));
    // Takes the same time wherever the first difference lies; an ordinary comparison would reveal
    // by its duration how many leading bytes matched.
    if (CRYPTO_memcmp(mac.data(), out.plain.data() + signed_size, signature) != 0) {
        return refused("the signature of the chunk does not verify");
    }
    std::size_t padding = 0;
    if (s.encrypt) {
        const auto area = padding_area(
            std::span<const std::uint8_t>(out.plain).subspan(kSymmetricPrefix, signed_size - kSymmetricPrefix), false);
        // The padding may not reach into the sequence header; otherwise the body length below
        // would wrap.
        if (!area || *area + kSequenceHeader > signed_size - kSymmetricPrefix) {
            return refused("the padding of the chunk is malformed");
        }
        padding = *area;
    }
    Decoder seq(std::span<const std::uint8_t>(out.plain).subspan(kSymmetricPrefix));
    out.chunk.sequence_number = seq.uint32();
    out.chunk.request_id = seq.uint32();
    const std::size_t body_at = kSymmetricPrefix + kSequenceHeader;
    // For a 50-byte body with a 32-byte signature, 96 decrypted bytes less 32 leave 64; less 6 of
    // padding area and 8 of sequence header, that is 50. Without encryption `padding` is 0.
    out.chunk.body = std::span<const std::uint8_t>(out.plain).subspan(body_at, signed_size - padding - body_at);
    return out;
}

}  // namespace kelm::opcua
