// Reading the TLS files when the pool is built: which files each mode reads
// and the failures of the CA file and of the client pair.
#include "sql/postgres/pg_tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ui.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/embedded_roots.hpp"

namespace kelm::postgres {
namespace {

namespace fs = std::filesystem;
using M = postgres::PostgresSslMode;

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails rather than the helper.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A CA, a client pair signed by it and an unrelated key, made once with the
// openssl tool.
class TlsFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // literal.
        char tmpl[] = "/tmp/kelm-pg-tls-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string d = dir_.string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        // The client key exists in three forms: as generated, as SEC1 (client.sec1.key) and under
        // a passphrase (client.locked.key). other.key is a sound key that matches no certificate
        // here, and mixed.pem puts a key block behind the CA certificate.
        const std::string cmd =
            "cd " + d + " && openssl req -x509" + ec + "-days 1 -subj /CN=ca -keyout ca.key -out ca.crt" +
            " && openssl req" + ec + "-subj /CN=kelm -keyout client.key -out client.csr" +
            " && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -out client.crt" +
            " && openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out other.key" +
            " && openssl ec -in client.key -out client.sec1.key" + " && cat ca.crt client.key > mixed.pem" +
            " && openssl ec -in client.key -aes128 -passout pass:pw -out client.locked.key";
        // The && chain stops at the first command that fails, and the parentheses send the output
        // of all of them to /dev/null.
        ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string file(const char* name) { return (dir_ / name).string(); }

    static PgTlsRequest request(M mode) {
        PgTlsRequest r;
        r.sslmode = mode;
        return r;
    }

    // Static because the files are made once and shared by the tests of the suite.
    static inline fs::path dir_;
};

TEST_F(TlsFiles, WhatEachModeSetsUp) {
    auto disable = build_tls_material([] {
        // None of these paths exists, so success shows that disable opens no file.
        auto r = request(M::disable);
        r.ca_cert = "/nonexistent/ca.pem";
        r.client_cert = "/nonexistent/c.pem";
        r.client_key = "/nonexistent/k.pem";
        return r;
    }());
    ASSERT_TRUE(disable) << disable.error().chain();
    EXPECT_FALSE(disable->roots);

    // Without a CA file, require verifies nothing and therefore holds no roots.
    auto require = build_tls_material(request(M::require));
    ASSERT_TRUE(require);
    EXPECT_FALSE(require->verify_chain);
    EXPECT_FALSE(require->roots);

    // No CA file is named, so the anchors must be the built-in roots, byte for byte.
    auto builtin = build_tls_material(request(M::verify_full));
    ASSERT_TRUE(builtin);
    EXPECT_TRUE(builtin->verify_chain && builtin->verify_host);
    EXPECT_EQ(read_all(builtin->roots->path()), core::embedded_public_roots());
    EXPECT_NE(core::embedded_public_roots().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);

    // prefer does not ask for verification by itself; the CA file turns on the chain check and
    // leaves the host name unchecked.
    auto with_ca = request(M::prefer);
    with_ca.ca_cert = file("mixed.pem");  // the key block is skipped
    with_ca.client_cert = file("client.crt");
    with_ca.client_key = file("client.sec1.key");
    auto material = build_tls_material(with_ca);
    ASSERT_TRUE(material) << material.error().chain();
    EXPECT_TRUE(material->verify_chain);
    EXPECT_FALSE(material->verify_host);
    // The certificates were parsed and encoded again, yet equal the files because the openssl tool
    // writes the same PEM form. Reading by path also shows that the memory files open from their
    // start.
    EXPECT_EQ(read_all(material->roots->path()), read_all(file("ca.crt")));
    EXPECT_EQ(read_all(material->client_cert->path()), read_all(file("client.crt")));
    // The key went in as SEC1 and is written out as PKCS#8, so the text differs from the source
    // file and only the shared part of the label is looked for.
    EXPECT_NE(read_all(material->client_key->path()).find("PRIVATE KEY"), std::string::npos);
}

// The passphrase questions OpenSSL asked through its default prompt.
int passphrase_questions = 0;
// Returning 0 tells OpenSSL that no answer was read, so a prompt would end at once instead of
// waiting on the terminal.
int count_question(UI*, UI_STRING*) {
    ++passphrase_questions;
    return 0;
}

TEST_F(TlsFiles, Failures) {
    struct Case {
        const char* ca;
        const char* cert;
        const char* key;
        std::string message;
    };
    // Null means that the setting is left out. The client pairs are complete in each case, so the
    // failure comes from reading or matching the files and not from a missing half.
    const Case cases[] = {
        {"client.key", nullptr, nullptr, "postgres.ca_cert: no certificates in " + file("client.key")},
        {"missing.pem", nullptr, nullptr, "postgres.ca_cert: cannot read " + file("missing.pem")},
        {nullptr, "client.crt", "missing.key",
         "postgres.client_key: cannot read a private key from " + file("missing.key")},
        {nullptr, "client.crt", "ca.crt", "postgres.client_key: cannot read a private key from " + file("ca.crt")},
        {nullptr, "client.crt", "other.key", "postgres: client_cert/client_key rejected"},
        {nullptr, "client.key", "client.key", "postgres.client_cert: no certificates in " + file("client.key")},
        // Under a passphrase: refused, and nobody is asked for it.
        {nullptr, "client.crt", "client.locked.key",
         "postgres.client_key: cannot read a private key from " + file("client.locked.key")},
    };
    // OpenSSL's own passphrase callback asks through the default UI method. Replacing that method
    // with a counting one makes a question visible as a number, where a real prompt could hang the
    // test.
    UI_METHOD* counting = UI_create_method("count passphrase questions");
    UI_method_set_reader(counting, count_question);
    const UI_METHOD* before = UI_get_default_method();
    UI_set_default_method(counting);
    passphrase_questions = 0;
    for (const auto& c : cases) {
        // require is enough for the CA cases too, since a named CA file is read in this mode as
        // well.
        auto r = request(M::require);
        if (c.ca) r.ca_cert = file(c.ca);
        if (c.cert) r.client_cert = file(c.cert);
        if (c.key) r.client_key = file(c.key);
        auto m = build_tls_material(r);
        EXPECT_FALSE(m) << c.message;
        // Only the outermost message is compared, not its cause, whose wording comes from the
        // system or OpenSSL. The test on m keeps an unexpected success from being asked for its
        // error.
        if (!m) EXPECT_EQ(m.error().message, c.message);
    }
    // The default method is global to the process, so the old one goes back before the counting
    // one is destroyed.
    UI_set_default_method(before);
    UI_destroy_method(counting);
    EXPECT_EQ(passphrase_questions, 0);
}

}  // namespace
}  // namespace kelm::postgres
