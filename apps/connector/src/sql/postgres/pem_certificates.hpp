// Certificates named by the PostgreSQL TLS settings (`ca_cert`,
// `client_cert`): every certificate block of a PEM file, as DER.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::postgres {

using DerCertificate = std::vector<std::uint8_t>;

// The certificates of the file in file order. `setting` names the setting
// that gave the path, for the messages: "postgres.{setting}: cannot read
// {path}", "... invalid PEM in {path}" (each with the reason as its cause) and
// "... no certificates in {path}".
Result<std::vector<DerCertificate>> read_pem_certificates(const std::filesystem::path& path, std::string_view setting);

// The oldest queued OpenSSL error as text, the queue cleared; `when_none`
// when nothing was queued.
std::string openssl_reason(std::string_view when_none);

}  // namespace kelm::postgres
