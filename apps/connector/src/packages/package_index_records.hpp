// Field declarations of `packages.json`: unknown keys are skipped (the
// system's own stored records), the manifest keeps its strict rules.
#pragma once

#include "packages/package_file_records.hpp"
#include "packages/package_index.hpp"

namespace kelm::core {

// Both fields are required, so an app stored without `rev` fails the read instead of silently
// counting as revision 0.
template <>
struct RecordInfo<packages::OwnedApp> {
    using C = packages::OwnedApp;
    static constexpr std::string_view name = "OwnedApp";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{field("id", &C::id).required(), field("rev", &C::rev).required()};
};

template <>
struct RecordInfo<packages::Owned> {
    using C = packages::Owned;
    static constexpr std::string_view name = "Owned";
    static constexpr bool array_form = true;
    // None of the lists is required: one that is absent stays empty. The writer still puts out
    // empty lists, as `"events": []`.
    static inline const auto fields =
        FieldList{field("events", &C::events), field("openapi", &C::openapi), field("apps", &C::apps)};
};

template <>
struct RecordInfo<packages::Record> {
    using C = packages::Record;
    static constexpr std::string_view name = "Record";
    static constexpr bool array_form = true;
    // The file's keys follow this order. `key_id` is written as null when there is none, and both
    // null and an absent key read back as none. `owned` may be absent but not null.
    static inline const auto fields = FieldList{
        field("manifest", &C::manifest).required(),  field("trust", &C::trust).required(),
        field("key_id", &C::key_id).write_null(),    field("sha256", &C::sha256).required(),
        field("source", &C::source).required(),      field("installed_at", &C::installed_at).required(),
        field("installed_by", &C::installed_by).required(), field("owned", &C::owned)};
};

template <>
struct RecordInfo<packages::Index> {
    using C = packages::Index;
    static constexpr std::string_view name = "Index";
    static constexpr bool array_form = true;
    // `{"schema":1}` alone reads as an empty index. The number must be present, but its value is
    // not checked on reading: 7 passes too.
    static inline const auto fields =
        FieldList{field("schema", &C::schema).required(), field("packages", &C::packages)};
};

}  // namespace kelm::core
