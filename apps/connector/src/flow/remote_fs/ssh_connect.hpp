// The SSH connection of an SFTP store: references expanded, the host
// admitted by the allowlist, the server's key tested against the pinned
// fingerprints right after the key exchange and before any credential is
// sent (no trust on first use), then the key and/or the password, then the
// SFTP subsystem.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/setting_forms.hpp"
#include "flow/node_env/node_env.hpp"
#include "flow/remote_fs/sftp_session.hpp"
#include "sftp/sftp_conn.hpp"

namespace kelm::pipeline::remote_fs {

// How long a connection may go without anything passing over it.
inline constexpr std::chrono::seconds kSshInactivityLimit{300};

// The pins in the order given, each normalized.
std::vector<std::string> pinned_fingerprints(const core::HostKeys& keys);

// "SHA256:" and the unpadded base64 of the SHA-256 digest of a public key's
// wire encoding, as OpenSSH prints it.
std::string sha256_fingerprint(std::string_view digest);

// The pins of one attempt and the fingerprint the server presented, which
// is kept for the message when the key is refused.
struct HostKeyPinning {
    std::vector<std::string> pins;
    struct Presented {
        std::mutex mu;
        std::string fingerprint;
    };
    std::shared_ptr<Presented> presented = std::make_shared<Presented>();

    // True when the normalized fingerprint equals a pin byte for byte.
    bool check_presented_key(std::string_view fingerprint) const;
};

// One attempt, never retried. Every failure after the host checks reads
// "sftp {host}:{port}: {message}", with credentials masked where the text
// may carry the client's words. Transient: the connection failing, timing
// out or closing before the SFTP subsystem runs; the settings (references,
// host, pins, private key), a refused host key and refused credentials are
// not. `env` and `conn` must outlive the call.
// A connection over which nothing passes for `inactivity` ends: calls then
// find the session closed.
boost::asio::awaitable<OpenResult<std::unique_ptr<SftpSession>>> ssh_connect(
    const node_env::HttpEnv& env, const sftp::SftpConn& conn, std::chrono::seconds inactivity = kSshInactivityLimit);

}  // namespace kelm::pipeline::remote_fs
