/*
 * Reads package text into an envelope, reads the envelope's payload into typed records, and writes
 * both back as JSON. The two envelope readers share one strict read and format check and differ in
 * how they apply the size limit. The payload stays a raw JSON value until Payload::from_envelope()
 * is called, so an envelope that parses may still hold a malformed payload.
 */
#include "packages/package_file.hpp"

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "packages/canonical_json.hpp"
#include "packages/package_file_records.hpp"

namespace kelm::packages {

namespace {

Error too_large() {
    return Error(fmt::format("the package is larger than {} MiB", kMaxPackageBytes / (1024 * 1024)));
}

// Has no size limit of its own; each caller applies one. The format is compared after the full
// read, so a file with another format and an unknown key is reported as not a package file.
Result<Envelope> read_envelope(std::string_view bytes) {
    auto envelope = core::read_json_text<Envelope>(bytes);
    if (!envelope) return fail("not a package file: " + envelope.error().with_path());
    if (envelope->format != kPackageFormat)
        return fail(fmt::format("unsupported package format '{}' (this build reads '{}')", envelope->format,
                                kPackageFormat));
    return envelope;
}

}  // namespace

Result<Envelope> Envelope::parse(std::string_view bytes) {
    // Checked before any parsing, so an oversized file costs nothing more.
    if (bytes.size() > kMaxPackageBytes) return fail(too_large());
    return read_envelope(bytes);
}

// Indentation can push a stored copy past the limit although its upload was within it. The payload
// is therefore measured again in canonical form, after parsing, and the raw byte count is not
// checked.
Result<Envelope> Envelope::parse_stored(std::string_view bytes) {
    auto envelope = read_envelope(bytes);
    if (!envelope) return envelope;
    std::string canonical;
    write_canonical_json(envelope->payload, canonical);
    if (canonical.size() > kMaxPackageBytes) return fail(too_large());
    return envelope;
}

Result<Payload> Payload::from_envelope(const Envelope& envelope) {
    auto payload = core::read_json_value<Payload>(envelope.payload);
    if (!payload) return fail("malformed package payload: " + payload.error().with_path());
    return payload;
}

nlohmann::json package_manifest_to_json(const Manifest& manifest) {
    return core::to_json_value(manifest);
}

nlohmann::json content_counts(const Contents& contents) {
    return nlohmann::json{{"subflows", contents.subflows.size()},
                          {"examples", contents.examples.size()},
                          {"apps", contents.apps.size()},
                          {"openapi", contents.openapi.size()},
                          {"events", contents.events.size()}};
}

nlohmann::json payload_to_json(const Payload& payload) {
    return core::to_json_value(payload);
}

std::string envelope_text(const Envelope& envelope) {
    std::string out;
    // The 2 is the indent width. Keys follow the order of the envelope's field list, not the
    // alphabet.
    core::JsonWriter w(out, 2);
    core::write(w, envelope);
    return out;
}

std::string envelope_file_text(const Envelope& envelope) {
    return envelope_text(envelope) + "\n";
}

}  // namespace kelm::packages
