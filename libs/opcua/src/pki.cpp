/*
 * Keeps an application's own certificate and RSA key in a store folder and decides whether a
 * peer's certificate is acceptable. Opening the store creates its subfolders, then loads the pair
 * and checks that the two belong together, or generates and writes a new pair if one half is
 * missing. A peer check looks for the exact certificate under `trusted`, files an unknown one
 * under `rejected`, then checks signature, dates and application URI. The folders are read afresh
 * on each check, so a file moved to `trusted` counts without reopening the store. A mutex and a
 * flag behind a shared pointer guard the `rejected` folder.
 */
#include "opcua/pki.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "opcua/status.hpp"

namespace kelm::opcua {

namespace fs = std::filesystem;

namespace {

// Lets unique_ptr release OpenSSL certificates, so the early returns below need no cleanup of
// their own.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns null unless `der` is exactly one certificate. d2i_X509 moves `p` past what it consumed,
// which is how bytes left over at the end are noticed.
X509Ptr parse(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes after the certificate are not a certificate.
    if (cert && p != der.data() + der.size()) cert.reset();
    // OpenSSL queues errors per thread; one left here could be taken for the cause of a later,
    // unrelated failure.
    ERR_clear_error();
    return cert;
}

// Never throws: connections check peers on threads that catch nothing, and a folder or a bad disk under
// `trusted` must cost one certificate, not the process.
// `missing` tells a file that is not there from one that does not read.
std::optional<crypto::Bytes> read_file(const fs::path& path, bool* missing = nullptr) {
    // Opening a folder read-only succeeds; it is the read() below that fails, so a folder comes
    // back as nothing with `missing` false.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // errno has to be looked at before another call can change it. A file that exists but may not
    // be opened is not `missing`.
    if (missing) *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) return std::nullopt;
    crypto::Bytes bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        // An interrupted read is repeated. Other errors drop what was read so far, so a caller
        // does not get a shortened file.
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

// The regular files of a store folder (symlinks to them count). Others put there, such as subfolders, are no
// certificates; an error part-way ends the listing rather than throwing.
std::vector<fs::path> regular_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, since the constructor then sets `ec`.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code: an entry whose type cannot be told is skipped without ending the
        // loop through `ec`.
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) files.push_back(it->path());
    }
    return files;
}

// Best effort: the rename is done and the new file in place whether or not its name reaches the disk now.
void sync_folder(const fs::path& folder) {
    // A bare file name has an empty parent path, which stands for the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes through a temporary file created with `mode`, then renames, so a
// reader never sees half a file and a key is never readable by others.
// The data is synced before the rename and the folder after it: otherwise a
// power loss soon after can leave an empty key beside a certificate that
// survived, and no start succeeds again.
UaResult<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    // The temporary file sits beside its target so that the rename stays on one file system. Two
    // writes to the same path at once would share this name, so they must not overlap; reject()
    // holds its mutex for that.
    const fs::path temp = path.string() + ".tmp";
    const auto failed = [&] {
        return ua_fail(status::BadInternalError, fmt::format("cannot write {}", temp.string()));
    };
    // open() applies `mode` after the umask and just to a file it creates. The fchmod() sets the
    // exact bits, also on a leftover temporary file, before the first byte is written.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return failed();
    ::fchmod(fd, mode);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as a failure too; otherwise the loop could spin without
        // progress. A short write goes round again from `done`.
        if (n <= 0) {
            ::close(fd);
            return failed();
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        ::close(fd);
        return failed();
    }
    // Some file systems report a failed write as late as close(), so the old file is not replaced
    // until this has succeeded.
    if (::close(fd) != 0) return failed();
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) return ua_fail(status::BadInternalError, fmt::format("cannot write {}: {}", path.string(), ec.message()));
    sync_folder(path.parent_path());
    return {};
}

// Two lower-case digits per byte with the zero kept, so 0x0A gives "0a" and a 20-byte SHA-1 gives
// 40 characters.
std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Builds the extension from OpenSSL's configuration text for `value`. The certificate is passed as
// both issuer and subject because it signs itself.
bool add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked;
    // -1 appends it.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

// SHA-1 over the whole DER encoding. It names files under `rejected` and tells the receiver of an
// OPN chunk which certificate the chunk was encrypted for.
crypto::Bytes certificate_thumbprint(std::span<const std::uint8_t> der) {
    return crypto::digest(crypto::Hash::sha1, der);
}

// Gathers facts without judging them: an expired certificate is still a successful result, and
// check_peer() decides what follows.
UaResult<CertificateInfo> inspect_certificate(std::span<const std::uint8_t> der) {
    X509Ptr cert = parse(der);
    if (!cert) return ua_fail(status::BadCertificateInvalid, "the certificate cannot be decoded");
    CertificateInfo info;
    char subject[512];
    // A subject that does not fit the buffer is cut, and the text still ends in a zero byte.
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
    info.subject = subject;
    // The comparison is positive when the certificate's time lies in the future and negative when
    // it has passed.
    info.not_yet_valid = X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0;
    info.expired = X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0;
    // timegm() reads the fields as UTC, as ASN1_TIME_to_tm fills them; mktime() would shift the
    // result by the local time zone.
    if (std::tm end{}; ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &end) == 1) info.not_after = timegm(&end);
    // Equal subject and issuer names are just a claim of self-signing. check_peer() verifies the
    // signature with the certificate's own key.
    info.self_signed = X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) == 0;
    // Null when there is no such extension. `uris` then stays empty, and check_peer() finds no
    // match for a non-empty application URI. A list that is returned belongs to this function.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    if (names != nullptr) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (name->type != GEN_URI) continue;
            const auto* uri = name->d.uniformResourceIdentifier;
            // The length is passed explicitly so that a zero byte inside the URI stays part of the
            // string instead of ending it early.
            info.uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                   static_cast<std::size_t>(ASN1_STRING_length(uri)));
        }
        GENERAL_NAMES_free(names);
    }
    ERR_clear_error();
    return info;
}

// Returns the DER encoding of a certificate for `key`, signed by that same key. The validity runs
// `days` from a start `valid_from_days` away from now; with -10 and 5 it ended five days ago.
UaResult<crypto::Bytes> make_self_signed_certificate(const crypto::RsaKey& key, const Identity& identity, int days,
                                                     int valid_from_days) {
    // Borrowed from `key`, so it is not freed here.
    auto* pkey = static_cast<EVP_PKEY*>(key.native());
    X509Ptr cert(X509_new());
    if (!cert) return ua_fail(status::BadInternalError, crypto::openssl_error("making the certificate"));
    X509_set_version(cert.get(), 2);  // v3
    // Random, so that certificates made separately for the same name still get different serials.
    auto serial = crypto::random_bytes(16);
    if (!serial) return ua_fail(status::BadInternalError, serial.error());
    (*serial)[0] &= 0x7F;  // a positive serial
    BIGNUM* bn = BN_bin2bn(serial->data(), static_cast<int>(serial->size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    const long day = 24L * 3600L;
    // The start lies an hour early, so a peer whose clock is a little behind does not find the
    // certificate not valid yet. With 0 and 3650 days, it runs from now - 3600 s to now +
    // 315360000 s.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), valid_from_days * day - 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), (valid_from_days + days) * day);
    X509_set_pubkey(cert.get(), pkey);
    // Points into the certificate, so adding an entry changes the subject in place.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(identity.application_name.c_str()), -1, -1, 0);
    // The same name as subject and issuer is what inspect_certificate() reports as self-signed.
    X509_set_issuer_name(cert.get(), name);
    char host[256] = "localhost";
    if (::gethostname(host, sizeof host) != 0) std::snprintf(host, sizeof host, "localhost");
    // gethostname() need not terminate a name it had to cut.
    host[sizeof host - 1] = '\0';
    // The public key must be set by now: "hash" derives the key identifier from it. The URI entry
    // is what inspect_certificate() collects and check_peer() compares with the application URI.
    const bool extensions =
        add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        add_extension(cert.get(), NID_key_usage,
                      "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign") &&
        add_extension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") &&
        add_extension(cert.get(), NID_subject_key_identifier, "hash") &&
        add_extension(cert.get(), NID_subject_alt_name, fmt::format("URI:{},DNS:{}", identity.application_uri, host));
    // Signing comes last because the signature covers the names, dates and extensions; a later
    // change would invalidate it.
    if (!extensions || X509_sign(cert.get(), pkey, EVP_sha256()) == 0) {
        return ua_fail(status::BadInternalError, crypto::openssl_error("signing the certificate"));
    }
    // The first call just measures. The second moves the pointer it is given past the output,
    // hence the separate `out`.
    const int size = i2d_X509(cert.get(), nullptr);
    crypto::Bytes der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(cert.get(), &out);
    return der;
}

// Held through a pointer, so that the store can be moved although a mutex cannot, and so that the
// const reject() can change it.
struct CertificateStore::Rejected {
    std::mutex mutex;
    // Set once the warning about a full folder is given, cleared when a certificate is stored
    // again.
    bool full_reported = false;
};

CertificateStore::CertificateStore() : rejected_(std::make_shared<Rejected>()) {}

UaResult<CertificateStore> CertificateStore::open(const fs::path& dir, const Identity& identity) {
    return open(dir, identity, "key.pem");
}

// Both files readable: they must belong together. One there but unreadable: an error. One or both
// missing: a new pair, written to disk before the store is returned.
UaResult<CertificateStore> CertificateStore::open(const fs::path& dir, const Identity& identity,
                                                  const std::string& key_file) {
    CertificateStore store;
    store.dir_ = dir;
    store.key_file_ = key_file;
    std::error_code ec;
    // Folders that exist already are no error, so a second open() passes through here unchanged.
    for (const char* sub : {"own", "private", "trusted", "rejected"}) {
        fs::create_directories(dir / sub, ec);
        if (ec) {
            return ua_fail(status::BadInternalError,
                           fmt::format("cannot create {}: {}", (dir / sub).string(), ec.message()));
        }
    }
    // Closes the folder to others in addition to the 0600 that write_file() gives a new key.
    fs::permissions(dir / "private", fs::perms::owner_all, ec);
    bool cert_missing = false;
    bool pem_missing = false;
    const auto cert = read_file(store.certificate_path(), &cert_missing);
    const auto pem = read_file(store.key_path(), &pem_missing);
    // A pair that is there but does not read is the instance's identity all the same: a fresh one in its place
    // would end every peer's trust in it.
    for (const auto& [read, missing, path] : {std::tuple(cert.has_value(), cert_missing, store.certificate_path()),
                                              std::tuple(pem.has_value(), pem_missing, store.key_path())}) {
        // Only a file known to be absent may lead to a new pair. Denied permission, for example,
        // gives `read` false and `missing` false and stops here.
        if (!read && !missing)
            return ua_fail(status::BadInternalError, fmt::format("cannot read {}", path.string()));
    }
    if (cert && pem) {
        auto key = crypto::RsaKey::from_pem(std::string_view(reinterpret_cast<const char*>(pem->data()), pem->size()));
        if (!key)
            return ua_fail(status::BadCertificateInvalid,
                           fmt::format("{}: {}", store.key_path().string(), key.error()));
        X509Ptr parsed = parse(*cert);
        // Compares the certificate's public key with the key's public half. A mismatched pair
        // would otherwise show up much later, as signatures that peers cannot verify.
        if (!parsed || X509_check_private_key(parsed.get(), static_cast<EVP_PKEY*>(key->native())) != 1) {
            ERR_clear_error();
            return ua_fail(status::BadCertificateInvalid,
                           fmt::format("{} does not belong to the key {}", store.certificate_path().string(),
                                       store.key_path().string()));
        }
        store.certificate_ = *cert;
        store.key_ = std::move(*key);
        return store;
    }
    // One of the pair missing: a fresh pair, since a certificate cannot be reused without its key.
    auto key = crypto::RsaKey::generate(2048);
    if (!key) return ua_fail(status::BadInternalError, key.error());
    auto der = make_self_signed_certificate(*key, identity, 3650);
    if (!der) return std::unexpected(der.error());
    const std::string key_pem = key->private_pem();
    // With neither file there before, a stop between the two writes leaves a key alone, and the
    // next open() makes a fresh pair.
    if (auto w = write_file(store.key_path(),
                            std::span(reinterpret_cast<const std::uint8_t*>(key_pem.data()), key_pem.size()), 0600);
        !w) {
        return std::unexpected(w.error());
    }
    if (auto w = write_file(store.certificate_path(), *der, 0644); !w) return std::unexpected(w.error());
    store.certificate_ = std::move(*der);
    store.key_ = std::move(*key);
    return store;
}

// Compares whole files byte for byte, so a trusted file has to hold the DER form; the same
// certificate as PEM does not match. Files that do not read are passed over.
bool CertificateStore::is_trusted(std::span<const std::uint8_t> der) const {
    for (const auto& path : regular_files(dir_ / "trusted")) {
        const auto bytes = read_file(path);
        if (bytes && std::equal(bytes->begin(), bytes->end(), der.begin(), der.end())) return true;
    }
    return false;
}

// Files the certificate under its thumbprint for an operator to look at. One seen before maps to
// the same name and is not written again.
void CertificateStore::reject(std::span<const std::uint8_t> der, std::vector<std::string>& warnings) const {
    const fs::path folder = dir_ / "rejected";
    const fs::path path = folder / (hex(certificate_thumbprint(der)) + ".der");
    // Held from the existence check to the write, so that two threads cannot both take the last
    // free place or share a temporary file.
    std::lock_guard lock(rejected_->mutex);
    std::error_code ec;
    if (fs::exists(path, ec)) return;
    // Full: new ones are not kept, rather than old ones removed. That is simpler, and a flood of made-up
    // certificates then cannot push out the one an operator is about to move to `trusted`.
    if (regular_files(folder).size() >= kMaxRejectedCertificates) {
        if (!rejected_->full_reported) {
            rejected_->full_reported = true;
            warnings.push_back(fmt::format("{} holds {} certificates, the most it keeps: further untrusted "
                                           "certificates are refused without being kept",
                                           folder.string(), kMaxRejectedCertificates));
        }
        return;
    }
    // A failed write changes nothing for the peer, which check_peer() refuses anyway. Success
    // re-arms the warning: after an operator deletes one file from a full folder, the next
    // certificate is kept, and the one after that warns again.
    if (write_file(path, der, 0644)) rejected_->full_reported = false;
}

// Checks run in the order size, decoding, trust, signature, dates, URI. The first two refuse even
// with `trust_all`, since the later ones need a decoded certificate.
UaResult<void> CertificateStore::check_peer(std::span<const std::uint8_t> der, const std::string& application_uri,
                                            bool trust_all, std::vector<std::string>& warnings) const {
    // Checked before decoding, and so before anything this large could be written to `rejected`.
    if (der.size() > kMaxPeerCertificateBytes)
        return ua_fail(status::BadCertificateInvalid,
                       fmt::format("the server certificate takes {} bytes, more than the {} a certificate may take",
                                   der.size(), kMaxPeerCertificateBytes));
    X509Ptr cert = parse(der);
    if (!cert) {
        return ua_fail(status::BadCertificateInvalid, "the server certificate cannot be decoded");
    }
    auto info = inspect_certificate(der);
    if (!info) return std::unexpected(info.error());
    // Each failed check refuses, or with trust_all only warns.
    auto fail = [&](StatusCode code, std::string text) -> UaResult<void> {
        // An empty result lets the caller carry on, so one check with `trust_all` can add up to
        // three warnings: signature, dates and URI.
        if (!trust_all) return ua_fail(code, std::move(text));
        warnings.push_back(std::move(text));
        return {};
    };
    // Past this point without `trust_all`, the certificate itself is in `trusted`; having its
    // issuer there is not enough. With `trust_all` nothing is filed under `rejected`.
    if (!trust_all && !is_trusted(der)) {
        reject(der, warnings);
        return ua_fail(status::BadCertificateUntrusted,
                       fmt::format("the server certificate {} is not trusted", info->subject));
    }
    // The signature: by the certificate's own key when self-signed, else by a trusted issuer.
    bool signature_ok = false;
    if (info->self_signed) {
        signature_ok = X509_verify(cert.get(), X509_get0_pubkey(cert.get())) == 1;
    } else {
        for (const auto& path : regular_files(dir_ / "trusted")) {
            const auto bytes = read_file(path);
            if (!bytes) continue;
            X509Ptr issuer = parse(*bytes);
            // X509_check_issued matches names and key identifiers. Several trusted certificates
            // may match, for example after an issuer changed its key, so a failed verification
            // goes on to the next file.
            if (!issuer || X509_check_issued(issuer.get(), cert.get()) != X509_V_OK) continue;
            if (X509_verify(cert.get(), X509_get0_pubkey(issuer.get())) == 1) signature_ok = true;
        }
    }
    ERR_clear_error();
    if (!signature_ok) {
        if (auto r = fail(status::BadCertificateInvalid,
                          fmt::format("the signature of the server certificate {} does not verify", info->subject));
            !r) {
            return r;
        }
    }
    // A certificate whose end lies before now and whose start lies after it is reported as
    // expired.
    if (info->expired || info->not_yet_valid) {
        if (auto r =
                fail(status::BadCertificateTimeInvalid, fmt::format("the server certificate {} is {}", info->subject,
                                                                    info->expired ? "expired" : "not valid yet"));
            !r) {
            return r;
        }
    }
    // An empty `application_uri` skips this check. Otherwise one exact match among the
    // certificate's URIs is enough.
    if (!application_uri.empty() &&
        std::find(info->uris.begin(), info->uris.end(), application_uri) == info->uris.end()) {
        if (auto r = fail(status::BadCertificateUriInvalid,
                          fmt::format("the server certificate does not name the application URI {}", application_uri));
            !r) {
            return r;
        }
    }
    return {};
}

}  // namespace kelm::opcua
