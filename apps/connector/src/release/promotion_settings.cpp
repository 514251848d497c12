/*
 * Parses the approver role on each call, keeping no parsed copy.
 */
#include "release/promotion_settings.hpp"

namespace kelm::release {

std::optional<iam::Role> PromotionConfig::approver() const {
    return iam::Role::parse(approver_role);
}

}  // namespace kelm::release
