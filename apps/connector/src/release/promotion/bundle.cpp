/*
 * Converts bundles to JSON and back. bundle_payload builds the value member by member, stopping at
 * the first writer that fails, and canonical_payload_bytes renders a JSON value as text. The order
 * of assignments in bundle_payload does not affect that text, since the object sorts its members.
 * Reading is left to the record layer, whether from a value or from text.
 */
#include "release/promotion/bundle.hpp"

#include "core/json_writer.hpp"

namespace kelm::release::promotion {

versions::Defs Bundle::defs() const {
    return versions::Defs{.catalogue = catalogue, .lookups = lookups, .apps = apps};
}

std::string canonical_payload_bytes(const nlohmann::json& value) {
    // The service's writer already holds the one spelling of strings and
    // numbers, and the JSON value keeps members in byte order of their keys.
    return core::to_json_text(value);
}

Result<nlohmann::json> bundle_payload(const Bundle& bundle) {
    nlohmann::json payload = nlohmann::json::object();
    nlohmann::json source = core::to_json_value(bundle.source);
    // Set explicitly so that `message` is always in the payload, as null when the version has
    // none.
    source["message"] = bundle.source.message ? nlohmann::json(*bundle.source.message) : nlohmann::json(nullptr);
    payload["source"] = std::move(source);
    payload["flow"] = bundle.flow.to_json_value();
    if (auto r = write_catalogue_member(payload, bundle.catalogue); !r) return fail(std::move(r.error()));
    if (auto r = write_lookups_member(payload, bundle.lookups); !r) return fail(std::move(r.error()));
    // An absent optional adds no member, while one that holds an empty list is still written; the
    // two give different payload bytes.
    if (bundle.lookup_data) {
        if (auto r = write_lookup_data_member(payload, *bundle.lookup_data); !r) return fail(std::move(r.error()));
    }
    if (bundle.apps) payload["apps"] = *bundle.apps;
    return payload;
}

Result<Bundle> read_bundle(const nlohmann::json& payload) {
    return core::read_json_value<Bundle>(payload);
}

Result<Bundle> read_bundle_text(std::string_view text) {
    return core::read_json_text<Bundle>(text);
}

Result<SignedBundle> read_signed_bundle(std::string_view text) {
    return core::read_json_text<SignedBundle>(text);
}

// Written through JsonWriter, so the envelope's members appear in the order of the calls, payload
// first, and not sorted by name. `public_key` is left out when there is none.
std::string signed_bundle_text(const SignedBundle& signed_bundle) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("payload");
    w.value(signed_bundle.payload);
    w.key("signature");
    w.string(signed_bundle.signature);
    if (signed_bundle.public_key) {
        w.key("public_key");
        w.string(*signed_bundle.public_key);
    }
    w.end_object();
    return out;
}

}  // namespace kelm::release::promotion
