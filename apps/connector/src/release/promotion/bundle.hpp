// What one promotion carries from a source instance to a target: the flow
// document of a recorded version with its definitions (and, on request, the
// lookup rows), its origin, and the signed body that travels. Readers skip
// keys they do not list, so a newer sender stays readable; a value of the
// wrong type fails the whole record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"
#include "flow/model/flow_doc.hpp"
#include "release/bundle_members.hpp"
#include "release/event_type.hpp"
#include "release/shared_entries.hpp"
#include "release/versions/defs.hpp"

namespace kelm::release::promotion {

// The signed bytes of a bundle may be at most this long, on both sides.
inline constexpr std::size_t kMaxBundleBytes = 33'554'432;

struct Bundle {
    BundleSource source;
    pipeline::model::FlowDoc flow;
    std::vector<EventType> catalogue;
    std::vector<LookupSchema> lookups;
    // Only when the sender asked for the rows; absent or null is none.
    std::optional<std::vector<LookupTableData>> lookup_data;
    // The apps document; absent or null is none.
    std::optional<nlohmann::json> apps;

    // The definitions the source's `hash` covers (`lookup_data` is not part
    // of them).
    versions::Defs defs() const;
};

// The body that travels: the bundle as a plain JSON value until it has been
// verified, the standard base64 of its Ed25519 signature and of the sender's
// public key.
struct SignedBundle {
    nlohmann::json payload;
    std::string signature;
    std::optional<std::string> public_key;
};

// The JSON text of a value with no white space and the members of every
// object in byte order of their keys: the bytes that are signed and checked.
std::string canonical_payload_bytes(const nlohmann::json& value);

// The bundle as the JSON value that is signed: `source` with all seven keys
// (`message` null when there is none), `catalogue` and `lookups` always,
// `lookup_data` and `apps` only when present.
Result<nlohmann::json> bundle_payload(const Bundle& bundle);

// Reads a payload (or stored bundle text) as a bundle.
Result<Bundle> read_bundle(const nlohmann::json& payload);
Result<Bundle> read_bundle_text(std::string_view text);

// A received body; a key given twice is refused.
Result<SignedBundle> read_signed_bundle(std::string_view text);
// The body as it travels: no white space, `payload` (in its canonical form,
// so its text is exactly the signed bytes), `signature`, `public_key`.
std::string signed_bundle_text(const SignedBundle& signed_bundle);

}  // namespace kelm::release::promotion

namespace kelm::core {

template <>
struct RecordInfo<release::promotion::Bundle> {
    using C = release::promotion::Bundle;
    static constexpr std::string_view name = "Bundle";
    static inline const auto fields =
        FieldList{field("source", &C::source).required(), field("flow", &C::flow).required(),
                   field("catalogue", &C::catalogue),      field("lookups", &C::lookups),
                   field("lookup_data", &C::lookup_data),  field("apps", &C::apps)};
};

template <>
struct RecordInfo<release::promotion::SignedBundle> {
    using C = release::promotion::SignedBundle;
    static constexpr std::string_view name = "SignedBundle";
    static inline const auto fields =
        FieldList{field("payload", &C::payload).required(), field("signature", &C::signature).required(),
                   field("public_key", &C::public_key)};
};

}  // namespace kelm::core
