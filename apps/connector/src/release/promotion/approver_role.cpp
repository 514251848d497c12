/*
 * Trims, lower-cases and then compares the whole word, so " Editor\t" gives Editor while blank
 * text gives Admin.
 */
#include "release/promotion/approver_role.hpp"

#include "core/text.hpp"

namespace kelm::release::promotion {

iam::Role parse_approver_role(std::string_view text) {
    return core::ascii_lower(core::trim_unicode(text)) == "editor" ? iam::Role::Editor : iam::Role::Admin;
}

}  // namespace kelm::release::promotion
