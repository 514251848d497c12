// The master key: the one secret every at-rest key derives from. It is read
// from the environment (never the configuration file), turned into a key id,
// two AES-256-GCM keys and a keyed-digest key with HKDF-SHA-256, and
// published once per process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::secrets {

// Looks an environment variable up; none when unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
EnvLookup process_env();

// The HKDF salt and info labels. Data sealed under one set of labels only
// opens under the same set, so these texts can never change.
inline constexpr std::string_view kMasterKeySalt = "kelm-loom master key v1";
inline constexpr std::string_view kKeyIdInfo = "kelm-loom key id";
inline constexpr std::string_view kDataKeyInfo = "kelm-loom data at rest";
inline constexpr std::string_view kSecretsFileKeyInfo = "kelm-loom secrets file";
inline constexpr std::string_view kDigestKeyInfo = "kelm-loom keyed digest";

// A 256-bit AES-GCM key, wiped when dropped.
class Aes256Key {
public:
    Aes256Key() = default;
    explicit Aes256Key(std::span<const std::uint8_t, 32> bytes);
    Aes256Key(const Aes256Key&) = default;
    Aes256Key& operator=(const Aes256Key&) = default;
    ~Aes256Key();

    std::span<const std::uint8_t, 32> bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, 32> bytes_{};
};

class MasterKey;
// Shared by reference counting; null means no key is loaded.
using MasterKeyRef = std::shared_ptr<const MasterKey>;

class MasterKey {
public:
    // Lower-case hex of 4 derived bytes; names the key inside sealed values.
    std::string key_id;
    // Seals stored payloads.
    Aes256Key data_key;
    // Seals the local secrets file.
    Aes256Key secrets_file_key;
    // Keys the HMAC-SHA-256 digests that stand in for values a store must
    // match but never reveal (dedupe keys).
    Aes256Key digest_key;

    // HMAC-SHA-256 of the message under `digest_key`.
    std::array<std::uint8_t, 32> keyed_digest(std::string_view message) const;

    // Derives the key from the secret, trimmed of Unicode white space; at
    // least 16 bytes must remain. The text is used as it is (a hex secret is
    // not decoded).
    static Result<MasterKey> from_secret(std::string_view secret);

    // KELM_MASTER_KEY, else the file named by KELM_MASTER_KEY_FILE, else the
    // file KELM_MASTER_KEY in CREDENTIALS_DIRECTORY; null when none is set.
    // The first present source decides, even when it fails.
    static Result<MasterKeyRef> read_env();
    static Result<MasterKeyRef> read_env(const EnvLookup& env);

    // read_env, then logs the outcome and publishes it in the process-wide
    // cell (which keeps the first value it was given).
    static Result<MasterKeyRef> load();
    static Result<MasterKeyRef> load(const EnvLookup& env);
};

// The key published by MasterKey::load, or null (not loaded yet, or none).
MasterKeyRef master_key();

// HKDF-Extract with SHA-256 (RFC 5869).
std::array<std::uint8_t, 32> hkdf_extract(std::string_view salt, std::string_view ikm);
// HKDF-Expand with SHA-256: exactly `length` bytes. A length above 255 * 32
// is a programming error and aborts.
std::vector<std::uint8_t> hkdf_expand(std::span<const std::uint8_t> prk, std::string_view info, std::size_t length);

}  // namespace kelm::secrets
