// Reading the members of definition objects that may be anything: a
// missing member, or a value that is not an object, reads as null.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelm::apps::runtime {

inline const nlohmann::json& member_of(const nlohmann::json& value, std::string_view name) {
    static const nlohmann::json kNull;
    if (!value.is_object()) return kNull;
    auto it = value.find(name);
    return it == value.end() ? kNull : *it;
}

// The member when it is a string, else null.
inline const nlohmann::json* string_member(const nlohmann::json& value, std::string_view name) {
    const nlohmann::json& m = member_of(value, name);
    return m.is_string() ? &m : nullptr;
}

inline std::string text_or(const nlohmann::json& value, std::string_view name, std::string fallback = {}) {
    const nlohmann::json* m = string_member(value, name);
    return m != nullptr ? m->get<std::string>() : std::move(fallback);
}

}  // namespace kelm::apps::runtime
