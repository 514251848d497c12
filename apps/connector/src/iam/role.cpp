/*
 * Converts between roles and their words, both ways through the one word table in EnumInfo<Role>.
 */
#include "iam/role.hpp"

#include "core/text.hpp"

namespace kelm::iam {

std::optional<Role> Role::parse(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode(text);
    for (const auto& w : core::EnumInfo<Role>::words)
        if (core::eq_ignore_ascii_case(trimmed, w.text)) return Role(w.value);
    return std::nullopt;
}

std::string_view Role::as_str() const {
    // The rank is the index, so the table must list its words in rank order, without gaps.
    return core::EnumInfo<Role>::words[value].text;
}

}  // namespace kelm::iam
