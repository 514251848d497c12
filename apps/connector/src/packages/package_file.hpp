// The package file: an envelope around the signed payload (manifest and
// contents). Reading is strict (unknown keys refused, the positional form
// accepted) and only checks shape and types; values are judged later.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace kelm::packages {

inline constexpr std::string_view kPackageFormat = "kelm-loom-package/1";
inline constexpr std::size_t kMaxPackageBytes = 8 * 1024 * 1024;

struct Manifest {
    std::string name;
    std::string version;
    std::string title;
    std::string description;
    std::string author;
    std::string license;
    // The lowest program version that runs the package (key `requires`).
    std::string requires_version;
    std::optional<std::string> homepage;
};

struct Subflow {
    std::string id;
    std::string title;
    std::string description;
    std::vector<nlohmann::json> nodes;
    std::vector<nlohmann::json> edges;
};

struct Spec {
    std::string id;
    std::optional<std::string> title;
    nlohmann::json spec;
};

struct Contents {
    std::vector<Subflow> subflows;
    std::vector<nlohmann::json> examples;
    std::vector<nlohmann::json> apps;
    std::vector<Spec> openapi;
    std::vector<nlohmann::json> events;
};

struct Envelope;

struct Payload {
    Manifest manifest;
    Contents contents;

    // Reads a copy of the envelope's payload value; the envelope keeps the
    // value exactly as read, so signatures and digests see what was read.
    static Result<Payload> from_envelope(const Envelope& envelope);
};

struct Envelope {
    std::string format;
    // The signed part, as read.
    nlohmann::json payload;
    std::optional<std::string> signature;
    std::optional<std::string> key_id;

    static Result<Envelope> parse(std::string_view bytes);
    // The instance's own copy of an installed package, written indented:
    // bounded as an upload is, by its compact payload, not by its bytes.
    static Result<Envelope> parse_stored(std::string_view bytes);
};

nlohmann::json package_manifest_to_json(const Manifest& manifest);
// The number of items of each kind: {`apps`, `events`, `examples`,
// `openapi`, `subflows`}.
nlohmann::json content_counts(const Contents& contents);
// {`contents`, `manifest`}: every list written, an absent spec title left out.
nlohmann::json payload_to_json(const Payload& payload);

// The envelope indented by two spaces, keys `format`, `payload`,
// `signature`, `key_id` (the last two only when present), no final line
// feed: the form stored under the data directory.
std::string envelope_text(const Envelope& envelope);
// The same with one closing line feed: the form of a package file.
std::string envelope_file_text(const Envelope& envelope);

}  // namespace kelm::packages
