// Who may approve or reject a received promotion on this instance.
#pragma once

#include <string_view>

#include "iam/role.hpp"

namespace kelm::release::promotion {

// `promotion.approver_role` trimmed and ASCII lower-cased: "editor" is
// editor, anything else admin, so an unknown word never lowers the bar.
iam::Role parse_approver_role(std::string_view text);

}  // namespace kelm::release::promotion
