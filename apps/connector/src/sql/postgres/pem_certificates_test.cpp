/*
 * Checks the PEM reader against certificates generated on the spot, so no key or certificate file
 * has to be kept with the tests. Each certificate is encoded twice from one X509 object, as PEM to
 * be written to a file and as DER to be compared with what the reader returns. The fixture gives a
 * test its own directory and removes it afterwards. Refusals are checked by their full message and
 * by whether a cause is attached.
 */
#include "sql/postgres/pem_certificates.hpp"

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kelm::postgres {
namespace {

struct Pem {
    std::string text;
    DerCertificate der;
};

// A fresh self-signed certificate as PEM text and as DER.
Pem self_signed(const char* common_name) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // Signing covers the fields set above, so it has to come after them and before both encodings.
    // The digest is null because Ed25519 does its own hashing and OpenSSL refuses a separate one.
    EXPECT_GT(X509_sign(cert.get(), key.get(), nullptr), 0);

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied into `pem` while the BIO is
    // still alive.
    const long size = BIO_get_mem_data(bio.get(), &data);
    Pem pem{std::string(data, static_cast<std::size_t>(size)), {}};
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the buffer itself, and the caller has to release it with
    // OPENSSL_free.
    const int der_size = i2d_X509(cert.get(), &der);
    pem.der.assign(der, der + der_size);
    OPENSSL_free(der);
    return pem;
}

class ReadPemCertificates : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the directory name, which keeps the tests of this fixture out
        // of each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("kelm-pem-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The stream is a temporary, so the file is flushed and closed before the path is returned and
    // can be read at once. Binary mode keeps the bytes as given.
    std::filesystem::path write(const std::string& name, const std::string& text) {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(ReadPemCertificates, ReturnsEveryCertificateInFileOrder) {
    const Pem first = self_signed("first");
    const Pem second = self_signed("second");

    auto one = read_pem_certificates(write("one.pem", first.text), "ca_cert");
    ASSERT_TRUE(one.has_value()) << one.error().chain();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], first.der);

    // Text around the blocks and a key block between them are passed over.
    const std::string key_block =
        "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
        "-----END PUBLIC KEY-----\n";
    // The stray line, the key block and the second certificate cover both kinds of skipping in one
    // file; the two results must still come out in file order.
    auto two = read_pem_certificates(write("two.pem", "bundle\n" + first.text + key_block + second.text), "ca_cert");
    ASSERT_TRUE(two.has_value()) << two.error().chain();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0], first.der);
    EXPECT_EQ((*two)[1], second.der);
}

TEST_F(ReadPemCertificates, RefusesWithSettingAndPath) {
    const std::string cert = self_signed("x").text;
    // The END line with its newline is 26 characters, so cutting 30 also takes the newline before
    // it and the last 3 base64 characters.
    std::string truncated = cert.substr(0, cert.size() - 30);  // no END line
    std::string corrupt = cert;
    // The BEGIN line with its newline takes indexes 0 to 27, so index 40 falls in the first line
    // of base64.
    corrupt[40] = '*';  // not base64

    struct Case {
        std::string name;
        std::optional<std::string> text;  // none: the file does not exist
        std::string_view message;         // "{}" stands for the path
        bool has_cause;
    };
    const Case cases[] = {
        {"missing.pem", std::nullopt, "postgres.client_cert: cannot read {}", true},
        {"empty.pem", "", "postgres.client_cert: no certificates in {}", false},
        {"garbage.pem", "this is no PEM at all\n", "postgres.client_cert: no certificates in {}", false},
        {"key-only.pem",
         "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
         "-----END PUBLIC KEY-----\n",
         "postgres.client_cert: no certificates in {}", false},
        {"truncated.pem", truncated, "postgres.client_cert: invalid PEM in {}", true},
        {"corrupt.pem", corrupt, "postgres.client_cert: invalid PEM in {}", true},
    };
    for (const auto& c : cases) {
        const auto path = c.text ? write(c.name, *c.text) : dir_ / c.name;
        auto result = read_pem_certificates(path, "client_cert");
        ASSERT_FALSE(result.has_value()) << c.name;
        std::string expected(c.message);
        // The path differs from run to run, so it is put into the expected message here.
        expected.replace(expected.find("{}"), 2, path.string());
        EXPECT_EQ(result.error().message, expected);
        EXPECT_EQ(!result.error().causes.empty(), c.has_cause) << c.name;
    }
}

// On Linux fopen succeeds on a directory and the first fread fails, so this reaches the ferror
// branch, which the missing file does not.
TEST_F(ReadPemCertificates, ADirectoryCannotBeRead) {
    auto result = read_pem_certificates(dir_, "ca_cert");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "postgres.ca_cert: cannot read " + dir_.string());
    ASSERT_EQ(result.error().causes.size(), 1u);
}

}  // namespace
}  // namespace kelm::postgres
