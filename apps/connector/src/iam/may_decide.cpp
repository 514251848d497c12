/*
 * Checks the role first and the designated names after it, so the list can only add to what a role
 * allows, never take away.
 */
#include "iam/may_decide.hpp"

#include "core/text.hpp"

namespace kelm::iam {

bool may_decide(const Identity& caller, Role required, const std::vector<std::string>& users) {
    if (caller.role >= required) return true;
    if (caller.role == Role::Viewer || users.empty()) return false;
    for (const auto& entry : users) {
        const auto name = core::trim_unicode(entry);
        // Without this a blank entry would match a caller whose name is empty.
        if (name.empty()) continue;
        if (caller.kind != Identity::Kind::Legacy && core::eq_ignore_ascii_case(name, caller.name)) return true;
        if (caller.email && core::eq_ignore_ascii_case(name, *caller.email)) return true;
    }
    return false;
}

}  // namespace kelm::iam
