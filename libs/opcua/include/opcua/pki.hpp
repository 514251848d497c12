// The certificate store of an OPC UA application: `own` holds the
// application instance certificate, `private` its key (mode 0600), `trusted`
// the peer certificates an operator accepted and `rejected` the ones refused
// as unknown, for the operator to move. The instance certificate is made on
// first use (self-signed, X.509 v3, RSA 2048, the application URI in
// subjectAltName) and reused afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opcua/crypto.hpp"
#include "opcua/tcp.hpp"

namespace kelm::opcua {

struct Identity {
    std::string application_uri;
    std::string application_name;
};

// What a certificate says about itself, from its DER form.
struct CertificateInfo {
    std::vector<std::string> uris;  // subjectAltName URIs
    std::string subject;
    bool expired = false;
    bool not_yet_valid = false;
    bool self_signed = false;
    // End of validity, seconds since 1970; none when it cannot be read.
    std::optional<std::int64_t> not_after;
};
UaResult<CertificateInfo> inspect_certificate(std::span<const std::uint8_t> der);
// SHA-1 of the DER form, as the secure channel names a receiver certificate.
crypto::Bytes certificate_thumbprint(std::span<const std::uint8_t> der);
// Self-signed instance certificate for `key`, valid from now for `days`
// (negative days give an already expired one, for tests).
UaResult<crypto::Bytes> make_self_signed_certificate(const crypto::RsaKey& key, const Identity& identity, int days,
                                                     int valid_from_days = 0);

// The most certificates kept in `rejected`: any peer can offer new ones of
// its own making, so beyond this many the folder takes no more.
inline constexpr std::size_t kMaxRejectedCertificates = 100;
// The largest peer certificate looked at (an instance certificate takes a
// few kilobytes): a peer's made-up certificates padded to megabytes would
// otherwise fill the rejected folder, and the data directory with it.
inline constexpr std::size_t kMaxPeerCertificateBytes = 32 * 1024;

class CertificateStore {
public:
    CertificateStore();
    // Creates the folders, and the instance certificate and key when missing.
    static UaResult<CertificateStore> open(const std::filesystem::path& dir, const Identity& identity);
    // The same with the key kept as `private/<key_file>`.
    static UaResult<CertificateStore> open(const std::filesystem::path& dir, const Identity& identity,
                                           const std::string& key_file);

    const std::filesystem::path& dir() const { return dir_; }
    const crypto::Bytes& certificate() const { return certificate_; }
    const crypto::RsaKey& key() const { return key_; }
    std::filesystem::path certificate_path() const { return dir_ / "own" / "cert.der"; }
    std::filesystem::path key_path() const { return dir_ / "private" / key_file_; }

    // Checks a peer certificate: in `trusted` (an unknown one is written to
    // `rejected` while it holds fewer than kMaxRejectedCertificates; the
    // first one it cannot keep comes back as a warning), its signature, its
    // validity period, and that it names `application_uri` (skipped when
    // empty). With `trust_all` nothing is refused; the failed checks come
    // back as warnings.
    UaResult<void> check_peer(std::span<const std::uint8_t> der, const std::string& application_uri, bool trust_all,
                              std::vector<std::string>& warnings) const;

private:
    bool is_trusted(std::span<const std::uint8_t> der) const;
    void reject(std::span<const std::uint8_t> der, std::vector<std::string>& warnings) const;

    // Connections check peers in parallel: writes to `rejected` take turns,
    // and a full folder is reported once until it has room again. Shared by
    // the copies of a store, which all write the same folder.
    struct Rejected;

    std::filesystem::path dir_;
    std::string key_file_ = "key.pem";
    crypto::Bytes certificate_;
    crypto::RsaKey key_;
    std::shared_ptr<Rejected> rejected_;
};

}  // namespace kelm::opcua
