// TLS material of the PostgreSQL pool.
#include "sql/postgres/pg_tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/embedded_roots.hpp"
#include "sql/postgres/pem_certificates.hpp"

namespace kelm::postgres {

namespace {

using M = postgres::PostgresSslMode;

std::string openssl_reason() {
    return postgres::openssl_reason("unknown TLS library error");
}

// Deleters for the smart pointers below, so that an early return frees the OpenSSL objects made so
// far.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// d2i_X509 moves p past what it has read, so comparing p with the end also refuses bytes left over
// after the certificate. The callers treat null differently: a CA file skips that certificate, a
// client chain fails.
X509Ptr parse_der(const DerCertificate& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) return nullptr;
    return cert;
}

// Certificates are written again from their parsed form, so other text and other blocks of the
// source file do not reach libpq. The order is kept, which the client chain needs: its first
// certificate is the one the key belongs to.
Result<std::string> to_pem(const std::vector<X509Ptr>& certs) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    for (const auto& c : certs) {
        if (!bio || PEM_write_bio_X509(bio.get(), c.get()) != 1) return fail(Error("PEM encoding failed"));
    }
    char* data = nullptr;
    // The pointer is into the BIO's own buffer, so the text has to be copied out before the BIO is
    // freed on return.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// The trust anchors of a CA file: every certificate that parses; the others
// are skipped.
Result<std::string> anchors_from_ca_file(const std::string& path) {
    auto ders = read_pem_certificates(path, "ca_cert");
    if (!ders) return std::unexpected(ders.error());
    std::vector<X509Ptr> anchors;
    for (const auto& der : *ders) {
        if (auto cert = parse_der(der)) anchors.push_back(std::move(cert));
    }
    // Skipping stops being acceptable when nothing is left: chain verification needs at least one
    // anchor.
    if (anchors.empty()) return fail("postgres.ca_cert: no usable CA certificate in " + path);
    auto pem = to_pem(anchors);
    if (!pem) return fail(Error("postgres: building certificate verifier").caused_by(pem.error().message));
    return pem;
}

// The match is exact. An "ENCRYPTED PRIVATE KEY" block is passed over like a certificate, while a
// locked key that keeps its RSA or EC label is picked here and fails later, when it is parsed.
bool is_private_key_label(std::string_view label) {
    return label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "PRIVATE KEY";
}

// The first PKCS#1, SEC1 or PKCS#8 private key block of a PEM file; other
// blocks before it are skipped.
Result<PkeyPtr> read_private_key(const std::string& path) {
    const auto cannot_read = [&] { return Error("postgres.client_key: cannot read a private key from " + path); };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(cannot_read().caused_by(std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail(cannot_read().caused_by(std::strerror(errno)));
    const std::string pem = text.str();
    std::size_t pos = 0;
    while (true) {
        const auto begin = pem.find("-----BEGIN ", pos);
        if (begin == std::string::npos) return fail(cannot_read());
        // Adding 11 steps over "-----BEGIN ", so this finds the dashes that close the label and
        // not those that open it.
        const auto label_end = pem.find("-----", begin + 11);
        if (label_end == std::string::npos) return fail(cannot_read());
        const std::string label = pem.substr(begin + 11, label_end - begin - 11);
        const std::string end_marker = "-----END " + label + "-----";
        const auto end = pem.find(end_marker, label_end);
        // A block without an END line of the same label ends the search, even when a complete key
        // follows it.
        if (end == std::string::npos) return fail(cannot_read());
        // pos moves on before the label is tested, so `continue` resumes behind this block instead
        // of finding the same BEGIN line again. It also marks the end of the block cut out below.
        pos = end + end_marker.size();
        if (!is_private_key_label(label)) continue;
        const std::string block = pem.substr(begin, pos - begin);
        // The BIO reads the block in place, without a copy, so the string is declared first and
        // outlives it.
        BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
        // A key under a passphrase cannot be read: without a callback OpenSSL
        // would ask for one on the terminal and hold the start there.
        auto no_passphrase = [](char*, int, int, void*) { return -1; };
        PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
        // The first key block decides: if it cannot be parsed, later blocks are not tried.
        if (!key) return fail(cannot_read().caused_by(openssl_reason()));
        return key;
    }
}

// Both halves as PEM text, the key without encryption. Whoever receives the pair has to wipe
// key_pem after use, as build_tls_material does.
struct ClientPair {
    std::string cert_pem;
    std::string key_pem;
};

Result<ClientPair> read_client_pair(const std::string& cert_path, const std::string& key_path) {
    auto ders = read_pem_certificates(cert_path, "client_cert");
    if (!ders) return std::unexpected(ders.error());
    auto key = read_private_key(key_path);
    if (!key) return std::unexpected(key.error());
    const auto rejected = [] { return Error("postgres: client_cert/client_key rejected"); };
    std::vector<X509Ptr> chain;
    for (const auto& der : *ders) {
        auto cert = parse_der(der);
        // Stricter than the CA file: a skipped certificate would leave a gap in the chain sent to
        // the server, so one that does not parse fails the whole pair.
        if (!cert) return fail(rejected().caused_by("a certificate of the chain cannot be parsed"));
        chain.push_back(std::move(cert));
    }
    // The key must match the first certificate of the file, with any intermediates after it. A
    // mismatch thus shows when the pool is built and not at the first connection.
    if (X509_check_private_key(chain.front().get(), key->get()) != 1) {
        return fail(rejected().caused_by(openssl_reason()));
    }
    auto cert_pem = to_pem(chain);
    if (!cert_pem) return fail(rejected().caused_by(cert_pem.error().message));
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the key is written in the clear and libpq can load
    // it without asking for anything.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return fail(rejected().caused_by(openssl_reason()));
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    ClientPair pair{std::move(*cert_pem), std::string(data, static_cast<std::size_t>(len))};
    // Wipes the BIO's copy of the key while the BIO still owns that memory; the copy in the pair
    // is left to the caller.
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    return pair;
}

}  // namespace

Result<std::shared_ptr<MemoryFile>> MemoryFile::create(std::string_view name, std::string_view bytes) {
    const std::string label = "kelm-pg-" + std::string(name);
    const int fd = memfd_create(label.c_str(), MFD_CLOEXEC);
    const auto os_error = [&] {
        return Error("postgres: cannot hold TLS material in memory").caused_by(std::strerror(errno));
    };
    if (fd < 0) return fail(os_error());
    // From here the object owns the descriptor, so the error returns below close it too. The
    // constructor is private, which rules out make_shared.
    std::shared_ptr<MemoryFile> file(new MemoryFile(fd));
    // libpq refuses a key file that others may read.
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(os_error());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, so the loop goes on from `done`. An interrupted
        // call is repeated, and a result of 0 counts as failure so that the loop cannot spin.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error());
        done += static_cast<std::size_t>(n);
    }
    return file;
}

// Writing leaves the offset of fd_ at the end of the content, but opening the path starts a new
// one at zero, so each reader gets the whole file.
MemoryFile::MemoryFile(int fd) : fd_(fd), path_("/proc/self/fd/" + std::to_string(fd)) {}

// After this the number may be given to another file, so the path must not be used once the last
// holder is gone.
MemoryFile::~MemoryFile() {
    close(fd_);
}

Result<PgTlsMaterial> build_tls_material(const PgTlsRequest& request) {
    PgTlsMaterial out;
    out.mode = request.sslmode;
    if (request.sslmode == M::disable) return out;

    const bool has_ca = request.ca_cert.has_value();
    // A CA file turns chain verification on in whatever mode is left here: prefer with ca_cert
    // checks the chain but not the host name, while require without one checks neither and leaves
    // `roots` null.
    out.verify_chain = has_ca || request.sslmode == M::verify_ca || request.sslmode == M::verify_full;
    out.verify_host = request.sslmode == M::verify_full;
    if (out.verify_chain) {
        std::string pem;
        if (has_ca) {
            auto anchors = anchors_from_ca_file(*request.ca_cert);
            if (!anchors) return std::unexpected(anchors.error());
            pem = std::move(*anchors);
        } else {
            pem = std::string(core::embedded_public_roots());
        }
        auto roots = MemoryFile::create("roots", pem);
        if (!roots) return fail(Error("postgres: building certificate verifier").caused_by(roots.error().chain()));
        out.roots = std::move(*roots);
    }

    // merge_tls_settings has already refused one without the other. A request filled in by hand
    // with only one of them gets no client pair and no error.
    if (request.client_cert && request.client_key) {
        auto pair = read_client_pair(*request.client_cert, *request.client_key);
        if (!pair) return std::unexpected(pair.error());
        auto cert = MemoryFile::create("client-cert", pair->cert_pem);
        auto key = MemoryFile::create("client-key", pair->key_pem);
        // Wiped before the two results are looked at, so that the failure path below leaves no
        // copy in this string either.
        OPENSSL_cleanse(pair->key_pem.data(), pair->key_pem.size());
        if (!cert || !key) {
            return fail(Error("postgres: client_cert/client_key rejected")
                            .caused_by(!cert ? cert.error().chain() : key.error().chain()));
        }
        out.client_cert = std::move(*cert);
        out.client_key = std::move(*key);
    }
    return out;
}

}  // namespace kelm::postgres
