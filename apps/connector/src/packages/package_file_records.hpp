// Field declarations of the package file's records, shared by the file
// reader and the installed index (which stores manifests).
#pragma once


#include "core/record.hpp"
#include "packages/package_file.hpp"

namespace kelm::core {

// Lists how a manifest maps to JSON. The position of a field matters as well as its key, because
// the array form is read by position: inserting or reordering entries changes what such files
// mean.
template <>
struct RecordInfo<packages::Manifest> {
    using C = packages::Manifest;
    // Appears in read errors, as in "struct Manifest"; tests look for that text.
    static constexpr std::string_view name = "Manifest";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // The key `requires` is a C++20 keyword, hence the different member name. homepage is the one
    // optional field: without it a written manifest has seven keys.
    static inline const auto fields = FieldList{
        field("name", &C::name).required(),
        field("version", &C::version).required(),
        field("title", &C::title).required(),
        field("description", &C::description).required(),
        field("author", &C::author).required(),
        field("license", &C::license).required(),
        field("requires", &C::requires_version).required(),
        field("homepage", &C::homepage)};
};

template <>
struct RecordInfo<packages::Subflow> {
    using C = packages::Subflow;
    static constexpr std::string_view name = "Subflow";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // description and edges may be left out and then stay empty, but nodes must be present even
    // when it is an empty list.
    static inline const auto fields =
        FieldList{field("id", &C::id).required(), field("title", &C::title).required(),
                   field("description", &C::description), field("nodes", &C::nodes).required(),
                   field("edges", &C::edges)};
};

template <>
struct RecordInfo<packages::Spec> {
    using C = packages::Spec;
    static constexpr std::string_view name = "Spec";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // A null title reads the same as a missing one, since the member is optional. spec takes any
    // JSON value here, even a plain string.
    static inline const auto fields =
        FieldList{field("id", &C::id).required(), field("title", &C::title), field("spec", &C::spec).required()};
};

template <>
struct RecordInfo<packages::Contents> {
    using C = packages::Contents;
    static constexpr std::string_view name = "Contents";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // An empty object is valid contents, with five empty lists. Leaving a list out is allowed, but
    // null in its place is refused as a wrong type.
    static inline const auto fields =
        FieldList{field("subflows", &C::subflows), field("examples", &C::examples), field("apps", &C::apps),
                   field("openapi", &C::openapi), field("events", &C::events)};
};

template <>
struct RecordInfo<packages::Payload> {
    using C = packages::Payload;
    static constexpr std::string_view name = "Payload";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // contents is required although all of its own fields may be absent, so the smallest payload
    // still spells out "contents":{}.
    static inline const auto fields =
        FieldList{field("manifest", &C::manifest).required(), field("contents", &C::contents).required()};
};

template <>
struct RecordInfo<packages::Envelope> {
    using C = packages::Envelope;
    static constexpr std::string_view name = "Envelope";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
    static constexpr bool array_form = true;
    // In array form ["kelm-loom-package/1", {"a": 1}, "sig", "k"] the fourth element becomes
    // key_id. The same order sets how the stored text is laid out, with the signature fields after
    // the payload. Both of those are optional, which is how an unsigned package reads.
    static inline const auto fields =
        FieldList{field("format", &C::format).required(), field("payload", &C::payload).required(),
                   field("signature", &C::signature), field("key_id", &C::key_id)};
};

}  // namespace kelm::core
