#include "opcua/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelm::opcua::crypto {
namespace {

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// RFC 2202 and RFC 4231, test case 2.
TEST(Crypto, HmacMatchesPublishedVectors) {
    const Bytes data = text("what do ya want for nothing?");
    EXPECT_EQ(hmac(Hash::sha1, text("Jefe"), data), hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
    EXPECT_EQ(hmac(Hash::sha256, text("Jefe"), data),
              hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

// The widely published TLS 1.2 PRF vector (P_SHA256 over label + seed); the
// P_SHA1 row is the same input through OpenSSL's TLS1-PRF with SHA-1.
TEST(Crypto, PHashDerivations) {
    const Bytes secret = hex("9bbe436ba940f017b17652849a71db35");
    Bytes seed = text("test label");
    const Bytes random = hex("a0ba9f936cda311827a6f796ffd5198c");
    seed.insert(seed.end(), random.begin(), random.end());
    struct Case {
        Hash hash;
        std::size_t length;
        const char* expected;
    };
    const Case cases[] = {
        {Hash::sha256, 100,
         "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7077de"
         "f17"
         "abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66"},
        {Hash::sha1, 64,
         "811429c07ba1f6aee5059e6071ff3e69de62e7cd767fd55700042ec2fcd7db6ca3143cf3c78bb929c1ae51f51cdd3804a3bd642e63c09"
         "267"
         "c3c97e0916509e00"},
        // A cut shorter than one HMAC block is the prefix.
        {Hash::sha256, 7, "e3f229ba727be1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p_hash(c.hash, secret, seed, c.length), hex(c.expected)) << c.length;
    }
}

// NIST SP 800-38A F.2.1 and F.2.5, the first two blocks.
TEST(Crypto, AesCbcMatchesNistVectors) {
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    struct Case {
        const char* key;
        const char* cipher;
    };
    const Case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
    };
    for (const auto& c : cases) {
        auto cipher = aes_cbc_encrypt(hex(c.key), iv, plain);
        ASSERT_TRUE(cipher) << cipher.error();
        EXPECT_EQ(*cipher, hex(c.cipher));
        auto back = aes_cbc_decrypt(hex(c.key), iv, *cipher);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, plain);
    }
}

TEST(Crypto, AesCbcRefusesBadSizes) {
    const Bytes iv(16);
    EXPECT_EQ(aes_cbc_encrypt(Bytes(16), iv, Bytes(15)).error(), "AES input of 15 bytes is not whole blocks");
    EXPECT_EQ(aes_cbc_encrypt(Bytes(24), iv, Bytes(16)).error(), "AES key of 24 bytes");
    EXPECT_EQ(aes_cbc_decrypt(Bytes(16), Bytes(8), Bytes(16)).error(), "AES IV of 8 bytes");
}

// A fixed 1024-bit key; the cipher texts and signatures were made with the
// openssl command line over the message below.
constexpr const char* kKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICcwIBADANBgkqhkiG9w0BAQEFAASCAl0wggJZAgEAAoGBALqjdHuxc6mPTwE+\n"
    "iG9eGKJ5Sulg7kvtM9Le5cKIbfoFGQX+zYtRuGyHErZYtdeqNn9yvezvt3Hm2N6T\n"
    "waL0UUlO3wwaH9U5XaMBgzgn9Avzg4P8rJdPFF4nypnCyN/6YBAgbHSoZsr0M3FC\n"
    "A0lBZOafkhc0LV0fmqGuPEGTHyxTAgMBAAECfw0fcRFBaOCDMwrjWrR56UGDRcEj\n"
    "D55HD13ETmNfNFxf/2JsiAdDt7Ppy2cG1cJUNYDAkJoYQM3BbX445WSPySc/fPmO\n"
    "IcAVK3kR48q3VXErTfeQofNqpiAyzC2Fjv6P8w3no62YbmQYJ2tls0r/DJhIYhCb\n"
    "IOQ/1B5bWKK5neECQQDye78cFakG3qefmElbwTdr9VVPtSYmFQvsVZPqca/qJLSH\n"
    "7E0N4qheDAZdLRzKP+PFfv67Aoot1nV4GQrljnJZAkEAxQrMYBQMs6G/FaXJvDCU\n"
    "fO/M+cVwdczw2P3k3Bb1dJYkx4YWCr03jmc4YyGwx5yak0cKaDH4PNtidqNSG8EG\n"
    "iwJARRXcrTO+pKZrO503yVyTXb7YP41tAQyeCQeYzQL3C87JYLCCg6JANgtXBNUF\n"
    "jtoFGw/Do6RlmgmwDjeUUzLygQJAa5NNqVbI6HlyHZt53CiZqOwy+Fp235mYFJ/p\n"
    "Bs/yCki+o7/s4MgVQMXR3y1RmmlBaw7p+6Dsai1MQIFCHqzvqQJAfU+NWxl0Xg1F\n"
    "zmboT2CzDhg+EKJ/y++vv9xlOt7N/nyKKG0gPCrZAB2DC0LEFypG5ky+Grr0x0Th\n"
    "iUaJCS8/3A==\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kMessage = "OPC UA secure channel";

TEST(Crypto, RsaDecryptsKnownCipherTexts) {
    auto key = RsaKey::from_pem(kKeyPem);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->bits(), 1024);
    struct Case {
        RsaPadding padding;
        const char* cipher;
    };
    const Case cases[] = {
        {RsaPadding::oaep_sha1,
         "05b2687af50f2202018c8f45307d797506f38877396400c9de5fe52cf8c92e7f58a0ed840027988e615fefc6d682c6af4c816351608d9"
         "be88e061fa1cbaeebafb1129709a4ffcca78c29492a689a33c8ddd217a5240fe5f01c9e44f3c4ba13a25849ca260521f17aadac3ddb44"
         "f1c65437cd511d15830c861fe7a33fe7994e95"},
        {RsaPadding::oaep_sha256,
         "75cedf4e9c1b1619d086070239b79fcbc20fab570c57ddfee3fec393eda3809f9df695681d7625b9cdb0dc900609a3074b2267ac08a3a"
         "77fb8d477d0f2137be386d011e4ba91b840f29edbf5b56a72e2d912bfbe81872cdd03707798cd96d067c94bb6615d174e284dc681575d"
         "79e1df02bcc707fa93655ca921b758f8e45b60"},
        {RsaPadding::pkcs1,
         "35a88d7b5c166af5defa1be91733aa75d7015847f8424ad1f6cf0c1420517f3a80c5bfcf20d571e5411338034e3134b0e4ac270b243a9"
         "9b3ac887a10c7cee49533a829c5cf2dbb6fafea51156ae38d1e0b43235ec663092d66b58479f9672e5aafc3f02fdfe6f43389514c9f6c"
         "3e94eb419bfda14fcf0108b9efc70a96704322"},
    };
    for (const auto& c : cases) {
        auto plain = rsa_decrypt(*key, c.padding, hex(c.cipher));
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(*plain, text(kMessage));
        // A cipher text under another padding does not decrypt to the message.
        const RsaPadding other = c.padding == RsaPadding::oaep_sha256 ? RsaPadding::oaep_sha1 : RsaPadding::oaep_sha256;
        auto wrong = rsa_decrypt(*key, other, hex(c.cipher));
        EXPECT_TRUE(!wrong || *wrong != text(kMessage));
    }
}

TEST(Crypto, RsaEncryptsInBlocksAndRoundTrips) {
    auto key = RsaKey::from_pem(kKeyPem);
    ASSERT_TRUE(key) << key.error();
    Bytes plain(300);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
    for (auto padding : {RsaPadding::pkcs1, RsaPadding::oaep_sha1, RsaPadding::oaep_sha256}) {
        const std::size_t block = rsa_plain_block(*key, padding);
        auto cipher = rsa_encrypt(*key, padding, plain);
        ASSERT_TRUE(cipher) << cipher.error();
        EXPECT_EQ(cipher->size(), (plain.size() + block - 1) / block * 128);
        auto back = rsa_decrypt(*key, padding, *cipher);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, plain);
    }
    EXPECT_EQ(rsa_plain_block(*key, RsaPadding::pkcs1), 117u);
    EXPECT_EQ(rsa_plain_block(*key, RsaPadding::oaep_sha1), 86u);
    EXPECT_EQ(rsa_plain_block(*key, RsaPadding::oaep_sha256), 62u);
    EXPECT_FALSE(rsa_decrypt(*key, RsaPadding::oaep_sha1, Bytes(100)));
}

TEST(Crypto, RsaSignatures) {
    auto key = RsaKey::from_pem(kKeyPem);
    ASSERT_TRUE(key) << key.error();
    const Bytes message = text(kMessage);
    // PKCS#1 v1.5 is deterministic: our signature is the known one.
    struct Case {
        RsaSignature kind;
        const char* known;
    };
    const Case cases[] = {
        {RsaSignature::pkcs1_sha1,
         "42ad3b7735e87e4cba96cfb4536357316edfee6b7b4cf815a9bb188993d9dbac5cbea1af4a4ebebf70a660083332cc98c0445a9add048"
         "30e0cecc572fc946cc116907b6554f1e300aaf45ad254429a4e16637e0f9e5b40ed145e08ec1aa4d2fc2ddd8b06e4740a7b7172ba250f"
         "e9b7d66eb0f0c9060fa8bb461eff36cf12310e"},
        {RsaSignature::pkcs1_sha256,
         "8edcd4a89e459e00f8889f18286b2fe252cddcaad713573f949901718bef235d2703a536c439f3e6d670a3f1fbc76dee16fccbe4f5fbb"
         "8879ad70ed4f00b0f4680fae6e2d2ba570b69f7668045e99bf691f874da004a66e7071cc5ea6a8e65dfa037fe9ff47d742ac29797a123"
         "df1acec7b270806ba1d6c4faf4b5cc8049045c"},
        {RsaSignature::pss_sha256,
         "7ed15f921fabed64e902b2a53b1a184a48976d1e3101ef39df83a506bc22bdfc35fd3f950740f5ed4b61346a835c805bbb36b665e1a2d"
         "2e90dd07dd9d2a3a91180ffd70c65fc2ba1c5b19586ac93a8ac22526938ca35455ebac4bf8f35ba4fc2a65735fc05a6a9cb151deecd03"
         "6f1fbc7dbc773b1a621b79a702b20ca7cd65b7"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(rsa_verify(*key, c.kind, message, hex(c.known)));
        auto signature = rsa_sign(*key, c.kind, message);
        ASSERT_TRUE(signature) << signature.error();
        if (c.kind != RsaSignature::pss_sha256) {
            EXPECT_EQ(*signature, hex(c.known));
        }
        EXPECT_TRUE(rsa_verify(*key, c.kind, message, *signature));
        Bytes tampered = message;
        tampered[0] ^= 1;
        EXPECT_FALSE(rsa_verify(*key, c.kind, tampered, *signature));
    }
    // A signature of one kind is not accepted as another.
    EXPECT_FALSE(rsa_verify(*key, RsaSignature::pkcs1_sha256, message, hex(cases[0].known)));
    EXPECT_FALSE(rsa_verify(*key, RsaSignature::pss_sha256, message, hex(cases[1].known)));
}

}  // namespace
}  // namespace kelm::opcua::crypto
