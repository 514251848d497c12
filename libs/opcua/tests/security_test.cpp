/*
 * Checks the security layer in memory, without a network: the policy table, the key derivation,
 * and the sealing and opening of symmetric and asymmetric chunks. The symmetric tests build two
 * mirrored ends from fixed nonces, seal a patterned message at the client end and open the chunks
 * at the server end. The asymmetric test does the same with two generated keys and their
 * self-signed certificates. Each round trip is paired with chunks that must be refused, such as
 * altered ones or ones opened with the wrong keys.
 */
#include "opcua/security.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "opcua/pki.hpp"
#include "opcua/status.hpp"
#include "opcua/testing/test_values.hpp"

namespace kelm::opcua {
namespace {

using testing::kPrefix;
// The two ends of one channel: what one seals the other opens.
struct Ends {
    SymmetricSecurity client;
    SymmetricSecurity server;
};

// Derives one key set per direction by swapping the nonces, then gives both ends the two sets in
// opposite order, so that the keys one end seals with are the ones the other opens with. The ends
// keep a pointer to the policy, which must outlive them.
Ends ends(const SecurityPolicy& policy, bool encrypt, std::uint32_t token) {
    // The two fills must differ: with equal nonces both directions would get the same keys, and
    // opening a chunk with the wrong direction's keys would succeed.
    const crypto::Bytes client_nonce(policy.nonce_length, 0x11);
    const crypto::Bytes server_nonce(policy.nonce_length, 0x22);
    const auto client_keys = derive_keys(policy, server_nonce, client_nonce);
    const auto server_keys = derive_keys(policy, client_nonce, server_nonce);
    Ends e;
    e.client.policy = e.server.policy = &policy;
    e.client.encrypt = e.server.encrypt = encrypt;
    e.client.tokens[token] = TokenKeys{client_keys, server_keys};
    e.server.tokens[token] = TokenKeys{server_keys, client_keys};
    return e;
}

// The smallest buffer is the default so that a message of moderate size already needs several
// chunks.
ChunkingParams params(std::uint32_t token, std::uint32_t buffer = kMinBufferSize) {
    ChunkingParams p;
    p.channel_id = 5;
    p.token_id = token;
    p.request_id = 42;
    p.send_buffer_size = buffer;
    return p;
}

crypto::Bytes message(std::size_t size) {
    crypto::Bytes m(size);
    // Seven is odd, so 256 bytes in a row are all different (index 37 gives 259, stored as 3), and
    // a shifted or lost piece shows in the comparison.
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(i * 7);
    return m;
}

TEST(Security, PolicyTableHasTheFiveClientPolicies) {
    // Key and nonce lengths are in bytes, the limits of the RSA key in bits.
    struct Row {
        const char* name;
        std::size_t signing, encrypting, nonce;
        int min_bits, max_bits;
    };
    const Row rows[] = {
        {"Basic256Sha256", 32, 32, 32, 2048, 4096},
        {"Aes128_Sha256_RsaOaep", 32, 16, 32, 2048, 4096},
        {"Aes256_Sha256_RsaPss", 32, 32, 32, 2048, 4096},
        {"Basic128Rsa15", 16, 16, 16, 1024, 2048},
        {"Basic256", 24, 32, 32, 1024, 2048},
    };
    for (const auto& r : rows) {
        const auto* p = find_security_policy(std::string(kPrefix) + r.name);
        ASSERT_NE(p, nullptr) << r.name;
        EXPECT_EQ(p->signing_key_length, r.signing) << r.name;
        EXPECT_EQ(p->encrypting_key_length, r.encrypting) << r.name;
        EXPECT_EQ(p->nonce_length, r.nonce) << r.name;
        EXPECT_EQ(p->min_key_bits, r.min_bits) << r.name;
        EXPECT_EQ(p->max_key_bits, r.max_bits) << r.name;
        // The nonce contents do not matter here, only the lengths of the derived keys.
        const auto keys = derive_keys(*p, crypto::Bytes(p->nonce_length, 1), crypto::Bytes(p->nonce_length, 2));
        EXPECT_EQ(keys.signing.size(), r.signing);
        EXPECT_EQ(keys.encrypting.size(), r.encrypting);
        // The IV is one AES block, 16 bytes, whether the key has 16 or 32.
        EXPECT_EQ(keys.iv.size(), 16u);
    }
    // None has no entry, so a caller has to handle it before using the pointer.
    EXPECT_EQ(find_security_policy(kSecurityPolicyNone), nullptr);
}

TEST(Security, SymmetricChunksRoundTripInEveryPolicyAndMode) {
    for (const char* name :
         {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss", "Basic128Rsa15", "Basic256"}) {
        const auto& policy = *find_security_policy(std::string(kPrefix) + name);
        for (bool encrypt : {false, true}) {
            // Sizes around the block and chunk boundaries, and a message of several chunks.
            for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 8000u, 20000u}) {
                SCOPED_TRACE(::testing::Message() << name << " encrypt " << encrypt << " size " << size);
                auto e = ends(policy, encrypt, 9);
                const auto m = message(size);
                std::uint32_t sequence = 100;
                auto chunks = seal_symmetric(params(9), e.client, m, sequence);
                ASSERT_TRUE(chunks) << chunks.error().text();
                crypto::Bytes back;
                for (std::size_t i = 0; i < chunks->size(); ++i) {
                    const auto& c = (*chunks)[i];
                    EXPECT_LE(c.size(), kMinBufferSize);
                    if (encrypt) {
                        // The first 16 bytes (message header, channel id and token id) stay in
                        // clear; what follows is AES-CBC output and so whole blocks.
                        EXPECT_EQ((c.size() - 16) % 16, 0u);
                    }
                    auto opened = open_symmetric(c, e.server);
                    ASSERT_TRUE(opened) << opened.error().text();
                    // The first chunk takes the starting number itself and each later one the
                    // next: 100, 101, 102.
                    EXPECT_EQ(opened->chunk.sequence_number, 100 + i);
                    EXPECT_EQ(opened->chunk.request_id, 42u);
                    // Only the last chunk is marked final; the ones before it are marked as
                    // continued.
                    EXPECT_EQ(opened->chunk.header.chunk, i + 1 == chunks->size() ? 'F' : 'C');
                    back.insert(back.end(), opened->chunk.body.begin(), opened->chunk.body.end());
                }
                EXPECT_EQ(back, m);
                // Encrypted chunks do not carry the message in clear.
                if (encrypt && size >= 16) {
                    const auto& c = chunks->front();
                    EXPECT_EQ(std::search(c.begin(), c.end(), m.begin(), m.begin() + 16), c.end());
                }
            }
        }
    }
}

TEST(Security, SymmetricChunksRefuseTamperingAndUnknownTokens) {
    const auto& policy = *find_security_policy(std::string(kPrefix) + "Basic256Sha256");
    for (bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt);
        auto e = ends(policy, encrypt, 9);
        std::uint32_t sequence = 1;
        auto chunks = seal_symmetric(params(9), e.client, message(100), sequence);
        ASSERT_TRUE(chunks);
        const auto good = chunks->front();
        // Signed only, the chunk has 24 bytes of headers, 100 of body and 32 of signature, 156 in
        // all: offset 20 hits the request id, 60 the body and 155 the signature. Encrypted, all
        // three lie in the ciphertext. The status is the same wherever the change is.
        for (std::size_t at : {std::size_t{20}, std::size_t{60}, good.size() - 1}) {
            auto bad = good;
            bad[at] ^= 0x01;
            auto opened = open_symmetric(bad, e.server);
            ASSERT_FALSE(opened) << at;
            EXPECT_EQ(opened.error().status, status::BadSecurityChecksFailed) << at;
        }
        // The keys of the wrong direction do not verify.
        EXPECT_FALSE(open_symmetric(good, e.client));
        // The nonces are fixed, so this end holds the very same keys, only under token 10. The
        // refusal therefore comes from looking up token 9, not from a signature.
        auto other = ends(policy, encrypt, 10);
        auto unknown = open_symmetric(good, other.server);
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().status, status::BadSecureChannelTokenUnknown);
    }
}

TEST(Security, AsymmetricChunksRoundTripAndRefuseForeignCertificates) {
    // 2048 bits lies within the limits of all three policies below: the top for Basic128Rsa15, the
    // bottom for the other two.
    auto client_key = crypto::RsaKey::generate(2048);
    auto server_key = crypto::RsaKey::generate(2048);
    ASSERT_TRUE(client_key && server_key);
    auto client_cert = make_self_signed_certificate(*client_key, Identity{"urn:c", "c"}, 10);
    auto server_cert = make_self_signed_certificate(*server_key, Identity{"urn:s", "s"}, 10);
    ASSERT_TRUE(client_cert && server_cert);
    // These three differ in their RSA padding: OAEP with PKCS #1 v1.5 signatures, OAEP with PSS
    // signatures, and PKCS #1 v1.5 for both.
    for (const char* name : {"Basic256Sha256", "Aes256_Sha256_RsaPss", "Basic128Rsa15"}) {
        SCOPED_TRACE(name);
        const auto* policy = find_security_policy(std::string(kPrefix) + name);
        // Own certificate and key come first, then the peer's, so the server's set is the client's
        // with the pairs swapped.
        AsymmetricSecurity client{policy, *client_cert, *client_key, *server_cert, *server_key};
        AsymmetricSecurity server{policy, *server_cert, *server_key, *client_cert, *client_key};
        auto p = params(0);
        p.type = MessageType::open;
        std::uint32_t sequence = 1;
        const auto m = message(300);
        auto chunks = seal_asymmetric(p, client, m, sequence);
        ASSERT_TRUE(chunks) << chunks.error().text();
        // The checks below use only the first chunk, so it must hold the whole message.
        ASSERT_EQ(chunks->size(), 1u);
        auto opened = open_asymmetric(chunks->front(), server);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(crypto::Bytes(opened->chunk.body.begin(), opened->chunk.body.end()), m);
        EXPECT_EQ(opened->chunk.policy_uri, policy->uri);

        // Signed by a certificate other than the one we expect: refused.
        AsymmetricSecurity stranger = server;
        // The chunk names the client's certificate while this end now expects the server's own.
        stranger.peer_certificate = *server_cert;
        EXPECT_FALSE(open_asymmetric(chunks->front(), stranger));
        auto tampered = chunks->front();
        // An OpenSecureChannel chunk is encrypted as well as signed, so this byte belongs to the
        // RSA ciphertext, and the damage must be reported with the same status as a bad signature.
        tampered.back() ^= 0x01;
        auto refused = open_asymmetric(tampered, server);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, status::BadSecurityChecksFailed);
    }
}

}  // namespace
}  // namespace kelm::opcua
