// JSON forms that several subsystems share: the lookup-table definition,
// the origin of a promotion bundle, what an example needs, the refused lines of a CSV import, a FOCAS probe
// item's result, the push queue's fill level, app collection records, and
// the test for a second edge making the same connection in a shared draft.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/record.hpp"

namespace kelm::release {

enum class LookupKind : std::uint8_t { codelist, xref };

// A lookup-table definition. Keys outside its set are skipped on reading;
// every member is always written (lookup_forms.hpp has the two written forms).
struct LookupSchema {
    std::string name;
    LookupKind kind = LookupKind::codelist;
    std::string description;
    std::string owner;
    std::vector<std::string> columns;
    bool operator==(const LookupSchema&) const = default;
};

// What an example needs to run; written as its `needs` entry.
struct Needs {
    std::vector<std::string> sources;
    std::string config;
    std::vector<std::string> env;
    std::vector<std::string> mocks;
    bool operator==(const Needs&) const = default;
};

// One refused line of a lookup-table CSV import.
struct ImportLineError {
    std::uint64_t line = 0;
    std::string message;
    bool operator==(const ImportLineError&) const = default;
};

// The `data` of a FOCAS probe item: no result code is written as null, never 0.
struct ProbeData {
    std::optional<std::int16_t> code;
    std::string message;
    bool operator==(const ProbeData&) const = default;
};

// Where a promotion bundle comes from: the sending instance, its
// environment and the flow version it carries. Keys outside its set are
// skipped on reading.
struct BundleSource {
    std::string name;
    std::string environment;
    std::uint64_t version = 0;
    std::string hash;
    std::string created_at;
    std::optional<std::string> message;
    std::string actor;
    bool operator==(const BundleSource&) const = default;
};

// Fill level of the push queue, as its status reports it.
enum class CapacityLevel : std::uint8_t { ok, high, full };

// Adds `value`'s JSON form to the object `owner` under `key`, replacing an
// entry of that key. `owner` must be a JSON object (or null, which becomes one).
template <class T>
void put_entry(nlohmann::json& owner, std::string_view key, const T& value);

// The JSON object of one app collection record: its data with `key` and
// `updated_at` set, overwriting members of those names in the data. Data
// that is not an object contributes nothing.
nlohmann::json app_record_object(const nlohmann::json& data, std::string_view key, std::string_view updated_at);

// Whether another edge of a shared draft's edge map (edge id to edge object)
// already connects `from` port `port` to `to`. The edge `id` itself is
// skipped; an edge without a text `from_port` leaves from port "out"; an
// edge whose `from` or `to` is not a text never counts.
bool is_duplicate_edge(const nlohmann::json& edges, std::string_view id, std::string_view from, std::string_view to,
                       std::string_view port);

}  // namespace kelm::release

namespace kelm::core {

template <>
struct EnumInfo<release::LookupKind> {
    static constexpr std::string_view name = "LookupKind";
    static constexpr std::array words = {word(release::LookupKind::codelist, "codelist"),
                                         word(release::LookupKind::xref, "xref")};
};

template <>
struct RecordInfo<release::LookupSchema> {
    using C = release::LookupSchema;
    static constexpr std::string_view name = "LookupSchema";
    static constexpr bool array_form = true;
    static inline const auto fields =
        FieldList{field("name", &C::name).required(), field("kind", &C::kind).required(),
                   field("description", &C::description), field("owner", &C::owner), field("columns", &C::columns)};
};

template <>
struct RecordInfo<release::BundleSource> {
    using C = release::BundleSource;
    static constexpr std::string_view name = "BundleSource";
    static inline const auto fields = FieldList{field("name", &C::name).required(),
                                                 field("environment", &C::environment).required(),
                                                 field("version", &C::version).required(),
                                                 field("hash", &C::hash).required(),
                                                 field("created_at", &C::created_at).required(),
                                                 field("message", &C::message),
                                                 field("actor", &C::actor).required()};
};

template <>
struct RecordInfo<release::Needs> {
    using C = release::Needs;
    static constexpr std::string_view name = "Needs";
    static inline const auto fields = FieldList{field("sources", &C::sources), field("config", &C::config),
                                                 field("env", &C::env), field("mocks", &C::mocks)};
};

template <>
struct RecordInfo<release::ImportLineError> {
    using C = release::ImportLineError;
    static constexpr std::string_view name = "ImportLineError";
    static inline const auto fields = FieldList{field("line", &C::line), field("message", &C::message)};
};

template <>
struct RecordInfo<release::ProbeData> {
    using C = release::ProbeData;
    static constexpr std::string_view name = "ProbeData";
    static inline const auto fields = FieldList{field("code", &C::code).write_null(), field("message", &C::message)};
};

template <>
struct EnumInfo<release::CapacityLevel> {
    static constexpr std::string_view name = "CapacityLevel";
    static constexpr std::array words = {word(release::CapacityLevel::ok, "ok"),
                                         word(release::CapacityLevel::high, "high"),
                                         word(release::CapacityLevel::full, "full")};
};

}  // namespace kelm::core

namespace kelm::release {

namespace entry_detail {
void put(nlohmann::json& owner, std::string_view key, nlohmann::json value);
}

template <class T>
void put_entry(nlohmann::json& owner, std::string_view key, const T& value) {
    entry_detail::put(owner, key, core::to_json_value(value));
}

}  // namespace kelm::release
