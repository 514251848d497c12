// Access roles, lowest to highest rights. The word of a role is its JSON form
// in API tokens, users and collaboration participants; `Role::parse` is the
// lenient reading used for settings typed by people.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/record_field.hpp"

namespace kelm::iam {

struct Role {
    // Ranks 0 to 3; a higher rank holds every right of a lower one.
    enum Value : std::uint8_t { Viewer, Operator, Editor, Admin };
    Value value = Viewer;

    constexpr Role() = default;
    constexpr Role(Value v) : value(v) {}               // NOLINT(google-explicit-constructor): used as the enum
    constexpr operator Value() const { return value; }  // NOLINT(google-explicit-constructor)

    // Trims Unicode white space and folds ASCII case: " Admin " is admin;
    // anything but the four words gives none.
    static std::optional<Role> parse(std::string_view text);
    // "viewer", "operator", "editor" or "admin".
    std::string_view as_str() const;
};

}  // namespace kelm::iam

namespace kelm::core {

// In JSON the word is matched exactly, as written by `Role::as_str`.
template <>
struct EnumInfo<iam::Role> {
    static constexpr std::string_view name = "Role";
    static constexpr std::array words = {word(iam::Role::Viewer, "viewer"), word(iam::Role::Operator, "operator"),
                                         word(iam::Role::Editor, "editor"), word(iam::Role::Admin, "admin")};
};

}  // namespace kelm::core
