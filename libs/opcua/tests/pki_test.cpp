#include "opcua/pki.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "opcua/status.hpp"

namespace kelm::opcua {
namespace {

namespace fs = std::filesystem;

class PkiTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("kelm-pki-{}-{}", ::getpid(), counter_++);
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A peer certificate, as a server would present it.
    crypto::Bytes peer_certificate(const std::string& uri, int days = 365, int from = 0) {
        auto key = crypto::RsaKey::generate(2048);
        EXPECT_TRUE(key);
        auto der = make_self_signed_certificate(*key, Identity{uri, "peer"}, days, from);
        EXPECT_TRUE(der);
        return *der;
    }
    // A certificate for `uri` issued by `ca`: made as a self-signed one, then named and signed by the issuer.
    static crypto::Bytes issued_certificate(const crypto::Bytes& ca, const crypto::RsaKey& ca_key,
                                            const std::string& uri) {
        auto key = crypto::RsaKey::generate(2048);
        EXPECT_TRUE(key);
        auto der = make_self_signed_certificate(*key, Identity{uri, "leaf"}, 365);
        EXPECT_TRUE(der);
        using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
        const unsigned char* p = der->data();
        X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
        p = ca.data();
        X509Ptr issuer(d2i_X509(nullptr, &p, static_cast<long>(ca.size())), X509_free);
        EXPECT_TRUE(leaf && issuer);
        if (!leaf || !issuer) return {};
        X509_set_issuer_name(leaf.get(), X509_get_subject_name(issuer.get()));
        EXPECT_NE(X509_sign(leaf.get(), static_cast<EVP_PKEY*>(ca_key.native()), EVP_sha256()), 0);
        crypto::Bytes out(static_cast<std::size_t>(i2d_X509(leaf.get(), nullptr)));
        unsigned char* q = out.data();
        i2d_X509(leaf.get(), &q);
        return out;
    }
    static void write(const fs::path& path, const crypto::Bytes& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::size_t files_in(const fs::path& dir) {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    fs::path dir_;
    static inline int counter_ = 0;
};

TEST_F(PkiTest, InstanceCertificateIsMadeOnceWithAPrivateKey) {
    auto store = CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"});
    ASSERT_TRUE(store) << store.error().text();
    for (const char* sub : {"own", "private", "trusted", "rejected"}) EXPECT_TRUE(fs::is_directory(dir_ / sub)) << sub;
    struct stat st {};
    ASSERT_EQ(::stat(store->key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(store->key().bits(), 2048);
    auto info = inspect_certificate(store->certificate());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->uris, std::vector<std::string>{"urn:kelm-loom"});
    EXPECT_TRUE(info->self_signed);
    EXPECT_FALSE(info->expired);

    auto again = CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->certificate(), store->certificate());
    EXPECT_EQ(again->key().private_pem(), store->key().private_pem());
}

TEST_F(PkiTest, CertificateNotMatchingTheKeyIsRefused) {
    ASSERT_TRUE(CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"}));
    write(dir_ / "own" / "cert.der", peer_certificate("urn:other"));
    auto store = CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().status, status::BadCertificateInvalid);
}

TEST_F(PkiTest, AnInstancePairThatDoesNotReadIsNotReplaced) {
    auto first = CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"});
    ASSERT_TRUE(first) << first.error().text();
    const fs::path key = first->key_path();
    const auto cert_size = fs::file_size(first->certificate_path());
    const auto cert_time = fs::last_write_time(first->certificate_path());
    fs::remove(key);
    fs::create_directory(key);  // there, but not a file that reads
    auto store = CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "cannot read " + key.string());
    EXPECT_EQ(fs::file_size(first->certificate_path()), cert_size);
    EXPECT_EQ(fs::last_write_time(first->certificate_path()), cert_time);
    EXPECT_TRUE(fs::is_directory(key));
}

TEST_F(PkiTest, UnknownPeerIsRejectedUntilAnOperatorTrustsIt) {
    auto store = CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"});
    ASSERT_TRUE(store);
    const auto peer = peer_certificate("urn:server");
    std::vector<std::string> warnings;
    auto refused = store->check_peer(peer, "urn:server", false, warnings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, status::BadCertificateUntrusted);
    ASSERT_EQ(files_in(dir_ / "rejected"), 1u);
    // The operator moves it.
    const fs::path rejected = fs::directory_iterator(dir_ / "rejected")->path();
    fs::rename(rejected, dir_ / "trusted" / rejected.filename());
    EXPECT_TRUE(store->check_peer(peer, "urn:server", false, warnings));
    EXPECT_TRUE(warnings.empty());
}

// A valid self-signed certificate carrying `padding` bytes in a private
// extension, as a peer can make one.
crypto::Bytes padded_certificate(std::size_t padding) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pad"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "URI:urn:server");
    X509_add_ext(x, san, -1);
    const std::string blob(padding, 'x');
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
    X509_EXTENSION* pad = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
    X509_add_ext(x, pad, -1);
    X509_sign(x, key, EVP_sha256());
    crypto::Bytes out(static_cast<std::size_t>(i2d_X509(x, nullptr)));
    unsigned char* at = out.data();
    i2d_X509(x, &at);
    X509_EXTENSION_free(pad);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(data);
    X509_EXTENSION_free(san);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// A certificate padded past the bound is refused unread and never kept;
// one of a usual size is kept for an operator to trust.
TEST_F(PkiTest, AnOversizedPeerCertificateIsRefusedAndNotKept) {
    auto store = CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"});
    ASSERT_TRUE(store);
    const struct {
        std::size_t padding;
        StatusCode refusal;
        std::size_t kept;
    } cases[] = {{1000, status::BadCertificateUntrusted, 1},
                 {200'000, status::BadCertificateInvalid, 1},
                 {2'000'000, status::BadCertificateInvalid, 1}};
    std::vector<std::string> warnings;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.padding);
        auto refused = store->check_peer(padded_certificate(c.padding), "urn:server", false, warnings);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, c.refusal);
        EXPECT_EQ(files_in(dir_ / "rejected"), c.kept);
    }
}

// Any client can offer certificates of its own making, one after another:
// `rejected` keeps the first ones, each once, for an operator to trust, and
// no more than its limit.
TEST_F(PkiTest, RejectedKeepsTheFirstCertificatesUpToItsLimit) {
    auto store = CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"});
    ASSERT_TRUE(store);
    auto key = crypto::RsaKey::generate(2048);
    ASSERT_TRUE(key);
    // One key and a fresh serial each: distinct certificates, quick to make.
    std::vector<crypto::Bytes> offered;
    for (std::size_t i = 0; i < kMaxRejectedCertificates + 5; ++i) {
        auto der = make_self_signed_certificate(*key, Identity{"urn:flood", "flood"}, 365);
        ASSERT_TRUE(der);
        offered.push_back(std::move(*der));
    }
    const fs::path rejected = dir_ / "rejected";
    auto kept_as = [&](const crypto::Bytes& der) {
        std::string name;
        for (auto b : certificate_thumbprint(der)) name += fmt::format("{:02x}", b);
        return rejected / (name + ".der");
    };
    std::vector<std::string> warnings;
    auto offer = [&](const crypto::Bytes& der) {
        auto refused = store->check_peer(der, "", false, warnings);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, status::BadCertificateUntrusted);
    };

    offer(offered[0]);
    const auto written = fs::last_write_time(kept_as(offered[0]));
    offer(offered[0]);
    EXPECT_TRUE(fs::last_write_time(kept_as(offered[0])) == written) << "written once";
    EXPECT_EQ(files_in(rejected), 1u);

    for (const auto& der : offered) offer(der);
    EXPECT_EQ(files_in(rejected), kMaxRejectedCertificates);
    for (std::size_t i = 0; i < kMaxRejectedCertificates; ++i) EXPECT_TRUE(fs::exists(kept_as(offered[i]))) << i;
    EXPECT_EQ(warnings.size(), 1u) << "a full folder is reported once";

    // The operator trusts one: it passes, and the folder has room for the next.
    fs::rename(kept_as(offered[3]), dir_ / "trusted" / kept_as(offered[3]).filename());
    EXPECT_TRUE(store->check_peer(offered[3], "", false, warnings));
    offer(offered.back());
    EXPECT_TRUE(fs::exists(kept_as(offered.back())));
    EXPECT_EQ(files_in(rejected), kMaxRejectedCertificates);
}

TEST_F(PkiTest, TrustedCertificatesStillPassTheirChecks) {
    auto store = CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"});
    ASSERT_TRUE(store);
    auto tampered = peer_certificate("urn:server");
    tampered[tampered.size() - 5] ^= 0x01;  // inside the signature
    struct Case {
        const char* name;
        crypto::Bytes der;
        StatusCode refused;
    };
    const Case cases[] = {
        {"expired", peer_certificate("urn:server", 10, -20), status::BadCertificateTimeInvalid},
        {"not yet valid", peer_certificate("urn:server", 10, 5), status::BadCertificateTimeInvalid},
        {"tampered", tampered, status::BadCertificateInvalid},
        {"another uri", peer_certificate("urn:elsewhere"), status::BadCertificateUriInvalid},
    };
    for (const auto& c : cases) {
        write(dir_ / "trusted" / (std::string(c.name) + ".der"), c.der);
        std::vector<std::string> warnings;
        auto checked = store->check_peer(c.der, "urn:server", false, warnings);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().status, c.refused) << c.name;
        // trust_all refuses none of them; each failed check is a warning.
        EXPECT_TRUE(store->check_peer(c.der, "urn:server", true, warnings)) << c.name;
        EXPECT_EQ(warnings.size(), 1u) << c.name;
    }
    EXPECT_EQ(files_in(dir_ / "rejected"), 0u);
}

// Operators keep subfolders in `trusted` (for CRLs, or to sort certificates). They hold no issuer, and a
// peer issued by a trusted CA checks as it would without them.
TEST_F(PkiTest, SubfoldersInTrustedDoNotStopTheIssuerSearch) {
    auto store = CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"});
    ASSERT_TRUE(store);
    auto ca_key = crypto::RsaKey::generate(2048);
    ASSERT_TRUE(ca_key);
    auto ca = make_self_signed_certificate(*ca_key, Identity{"urn:ca", "ca"}, 365);
    ASSERT_TRUE(ca);
    const auto leaf = issued_certificate(*ca, *ca_key, "urn:client");
    ASSERT_FALSE(leaf.empty());
    const fs::path trusted = dir_ / "trusted";
    write(trusted / "ca.der", *ca);
    write(trusted / "client.der", leaf);
    fs::create_directories(trusted / "crl");
    fs::create_directories(trusted / "certs");
    for (bool trust_all : {false, true}) {
        std::vector<std::string> warnings;
        UaResult<void> checked;
        ASSERT_NO_THROW(checked = store->check_peer(leaf, "urn:client", trust_all, warnings)) << trust_all;
        EXPECT_TRUE(checked) << trust_all << ": " << checked.error().text();
        EXPECT_TRUE(warnings.empty()) << trust_all << ": " << warnings.front();
    }
}

TEST_F(PkiTest, TrustAllDoesNotFillRejected) {
    auto store = CertificateStore::open(dir_, Identity{"urn:kelm-loom", "KelmLoom"});
    ASSERT_TRUE(store);
    std::vector<std::string> warnings;
    EXPECT_TRUE(store->check_peer(peer_certificate("urn:server"), "urn:server", true, warnings));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(files_in(dir_ / "rejected"), 0u);
    const crypto::Bytes garbage{1, 2, 3};
    auto bad = store->check_peer(garbage, "", true, warnings);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, status::BadCertificateInvalid);
}

}  // namespace
}  // namespace kelm::opcua
