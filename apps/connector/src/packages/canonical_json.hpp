// The canonical bytes of a JSON value: what package signatures cover and
// package digests hash. Compact, object members in byte order of their
// keys, strings and numbers in the service writer's fixed spelling, so any
// re-layout of the same value gives the same bytes.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelm::packages {

void write_canonical_json(const nlohmann::json& value, std::string& out);
std::string canonical_json(const nlohmann::json& value);
// 64 lower-case hex digits of the SHA-256 of the canonical bytes.
std::string canonical_sha256_hex(const nlohmann::json& value);

}  // namespace kelm::packages
