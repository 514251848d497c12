/*
 * Parses the approver role from its configured text on every call.
 */
#include "config/promotion_config.hpp"

namespace kelm::config {

std::optional<iam::Role> PromotionConfig::approver() const {
    return iam::Role::parse(approver_role);
}

}  // namespace kelm::config
