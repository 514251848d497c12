// The instance's promotion signing key: where its file lies in the data
// directory and how it is read. Nothing is cached, so a key made or replaced
// while the service runs signs the next send.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/ed25519.hpp"
#include "core/error.hpp"

namespace kelm::release::promotion {

inline constexpr std::string_view kDefaultKeyFile = "promotion.key";

// The data directory joined with the trimmed `key_file` when it is given and
// not blank (an absolute one is used unchanged), else with "promotion.key".
std::filesystem::path promotion_key_path(const std::filesystem::path& data_dir,
                                         const std::optional<std::string>& key_file);

// The file as base64 text of a PKCS#8 document or as the raw document.
// Errors: "cannot read the signing key {path}: {error}", "{path}: not a valid
// Ed25519 PKCS#8 key: {reason}".
Result<core::KeyPair> load_promotion_signing_key(const std::filesystem::path& path);

// The running instance's key; a missing file is "no signing key at {path};
// create one with `kelm-loom promotion keygen`".
Result<core::KeyPair> instance_signing_key(const std::filesystem::path& data_dir,
                                           const std::optional<std::string>& key_file);

}  // namespace kelm::release::promotion
