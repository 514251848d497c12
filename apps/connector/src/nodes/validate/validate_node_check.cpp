#include "nodes/validate/validate_node_check.hpp"

#include <fmt/format.h>

#include "flow/model/setting_checks.hpp"

namespace kelm::pipeline::nodes::validate {

Result<void> check_validate_node(const ValidateNodeSpec& spec) {
    if (!model::check_dotted_name(spec.schema))
        return fail(fmt::format("`schema` '{}' must be an event type name like `payment.confirmed`", spec.schema));
    // Present means checked: an empty path is refused, not taken as absent.
    if (spec.path) return model::check_field_path("`path` ", *spec.path);
    return {};
}

}  // namespace kelm::pipeline::nodes::validate
