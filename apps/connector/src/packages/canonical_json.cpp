/*
 * Serialises JSON values through the service's JsonWriter; the string form and the digest both go
 * through write_canonical_json, so they share one spelling of the same value.
 */
#include "packages/canonical_json.hpp"

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/json_writer.hpp"

namespace kelm::packages {

void write_canonical_json(const nlohmann::json& value, std::string& out) {
    core::JsonWriter w(out);
    w.value(value);
}

std::string canonical_json(const nlohmann::json& value) {
    std::string out;
    write_canonical_json(value, out);
    return out;
}

std::string canonical_sha256_hex(const nlohmann::json& value) {
    return core::sha256_hex(canonical_json(value));
}

}  // namespace kelm::packages
