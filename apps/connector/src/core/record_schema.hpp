// JSON Schema (draft 2020-12) of a typed record, derived from the same field
// declarations its readers use: member names, value kinds, required or
// defaulted, descriptions. Nested records are defined once under "$defs" and
// referenced; an optional value admits null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/three_state.hpp"

namespace kelm::core {

inline constexpr std::string_view kJsonSchemaDraft2020 = "https://json-schema.org/draft/2020-12/schema";

// The schema of an optional value: `true` stays, `false` admits only null,
// a reference or combination becomes an "anyOf" with null, a "type" gains
// "null". Applying it twice changes nothing.
nlohmann::json nullable_schema(nlohmann::json schema);
// Adds one annotation member ("description", "default"); the always-true
// schema first becomes the empty object.
void annotate_schema(nlohmann::json& schema, std::string_view name, nlohmann::json value);

// Leaf types with their own codec give their schema beside it:
// `static nlohmann::json schema()` in their ValueCodec.
template <class T>
concept SchemaValue = requires {
    { ValueCodec<T>::schema() } -> std::same_as<nlohmann::json>;
};

namespace schema_detail {

// The definitions of one generation run, by record name.
struct Defs {
    std::map<std::string, nlohmann::json> defs;
    std::set<std::string, std::less<>> started;
};

template <class T>
struct ThreeStateInner {
    static constexpr bool value = false;
};
template <class T>
struct ThreeStateInner<ThreeState<T>> {
    static constexpr bool value = true;
    using type = T;
};

// The value type under optional, three-state and list wrappers.
template <class M>
struct Unwrapped {
    using type = M;
};
template <class T>
struct Unwrapped<std::optional<T>> : Unwrapped<T> {};
template <class T>
struct Unwrapped<ThreeState<T>> : Unwrapped<T> {};
template <class T>
struct Unwrapped<std::vector<T>> : Unwrapped<T> {};

template <class T>
nlohmann::json object_schema(Defs& run);

template <class M>
nlohmann::json value_schema(Defs& run) {
    using namespace record_detail;
    if constexpr (is_optional_v<M>) {
        return nullable_schema(value_schema<typename OptionalInner<M>::type>(run));
    } else if constexpr (ThreeStateInner<M>::value) {
        return nullable_schema(value_schema<typename ThreeStateInner<M>::type>(run));
    } else if constexpr (std::is_same_v<M, bool>) {
        return {{"type", "boolean"}};
    } else if constexpr (std::is_same_v<M, std::string>) {
        return {{"type", "string"}};
    } else if constexpr (std::is_same_v<M, double>) {
        return {{"format", "double"}, {"type", "number"}};
    } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
        return {{"format", "uint" + std::to_string(sizeof(M) * 8)}, {"minimum", 0}, {"type", "integer"}};
    } else if constexpr (std::is_integral_v<M>) {
        return {{"format", "int" + std::to_string(sizeof(M) * 8)}, {"type", "integer"}};
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        return true;
    } else if constexpr (SchemaValue<M>) {
        return ValueCodec<M>::schema();
    } else if constexpr (is_vector<M>::value) {
        return {{"items", value_schema<typename M::value_type>(run)}, {"type", "array"}};
    } else if constexpr (is_string_map<M>::value) {
        return {{"additionalProperties", value_schema<typename M::mapped_type>(run)}, {"type", "object"}};
    } else if constexpr (Record<M>) {
        const std::string name(RecordInfo<M>::name);
        if (!run.started.contains(name)) {
            run.started.insert(name);
            run.defs[name] = object_schema<M>(run);
        }
        return {{"$ref", "#/$defs/" + name}};
    } else {
        static_assert(sizeof(M) == 0, "no schema for this member type");
    }
}

// The default a field publishes: none for a required field or one holding
// records (their defaults are not JSON documents), else the value an absent
// key leaves.
template <class F>
std::optional<nlohmann::json> field_default(const F& f) {
    using M = typename F::Member;
    if (f.is_required) return std::nullopt;
    if constexpr (Record<typename Unwrapped<M>::type>) {
        return std::nullopt;
    } else {
        typename F::Class blank{};
        const M value = f.default_fn != nullptr ? f.default_fn() : blank.*f.member;
        std::string text;
        JsonWriter w(text);
        write_value(w, value);
        return record_detail::parse_written(text);
    }
}

template <class T>
nlohmann::json object_schema(Defs& run) {
    nlohmann::json out = {{"type", "object"}};
    RecordInfo<T>::fields.apply(
        [&](const auto&... f) {
            auto one = [&](const auto& field) {
                using M = typename std::remove_cvref_t<decltype(field)>::Member;
                nlohmann::json s = value_schema<M>(run);
                if (!field.description.empty()) annotate_schema(s, "description", std::string(field.description));
                if (auto d = field_default(field)) annotate_schema(s, "default", std::move(*d));
                out["properties"][std::string(field.key)] = std::move(s);
                if (field.is_required) out["required"].push_back(std::string(field.key));
            };
            (one(f), ...);
        });
    return out;
}

}  // namespace schema_detail

// The root schema of record T: its object schema with "title" (the record's
// name), "$schema" and, when nested records occur, "$defs".
template <class T>
nlohmann::json record_schema() {
    schema_detail::Defs run;
    run.started.insert(std::string(RecordInfo<T>::name));
    nlohmann::json root = schema_detail::object_schema<T>(run);
    root["title"] = std::string(RecordInfo<T>::name);
    root["$schema"] = std::string(kJsonSchemaDraft2020);
    if (!run.defs.empty()) {
        nlohmann::json defs = nlohmann::json::object();
        for (auto& [name, schema] : run.defs) defs[name] = std::move(schema);
        root["$defs"] = std::move(defs);
    }
    return root;
}

}  // namespace kelm::core
