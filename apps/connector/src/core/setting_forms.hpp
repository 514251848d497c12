// Settings that accept more than one shape: a duration written as whole
// seconds or as a text such as "7d" (`Ttl`), and pinned SSH host keys written
// as one text or a list of texts (`HostKeys`). The readers only keep what was
// written; owners convert and check it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/record.hpp"

namespace kelm::core {

// A duration: seconds (a non-negative integer) or a text kept exactly as
// written, so "3600" stays a text and " 7d " keeps its spaces.
struct Ttl : std::variant<std::uint64_t, std::string> {
    using variant::variant;
    bool is_seconds() const { return index() == 0; }
    std::uint64_t seconds() const { return std::get<0>(*this); }
    const std::string& text() const { return std::get<1>(*this); }
};

// Pinned host keys: one key or a list of keys in the order written.
struct HostKeys : std::variant<std::string, std::vector<std::string>> {
    using variant::variant;
    // Every key, one or many.
    std::vector<std::string> keys() const;
};

// A pinned key in the form SSH tools print: "SHA256:" and the 43 characters
// of the unpadded standard Base64 digest, exactly as given (no trimming, no
// "=" padding).
bool is_sha256_fingerprint(std::string_view text);

// A pin as it is compared with the server's key: white space around
// removed, then every trailing '=' (some tools print the padding).
std::string normalize_fingerprint(std::string_view text);

// Both are tried shape by shape in declared order; when no shape fits, the
// error is only "data did not match any variant of untagged enum <name>".
template <>
struct ChoiceInfo<Ttl> {
    static constexpr std::string_view name = "Ttl";
    static inline const auto alternatives = std::tuple{alternative<std::uint64_t>(), alternative<std::string>()};
};

template <>
struct ChoiceInfo<HostKeys> {
    static constexpr std::string_view name = "HostKeys";
    static inline const auto alternatives =
        std::tuple{alternative<std::string>(), alternative<std::vector<std::string>>()};
};

}  // namespace kelm::core
