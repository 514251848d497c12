/*
 * Refuses a verify node whose `code` is blank, naming the node's id in the message, and passes
 * everything else.
 */
#include "nodes/verify/verify_node_check.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::pipeline::nodes::verify {

Result<void> check_verify_node(const VerifyNodeSpec& spec) {
    if (core::is_blank(spec.code))
        return fail(fmt::format("verify node '{}': `code` (the scanned code template) is required", spec.id));
    return {};
}

}  // namespace kelm::pipeline::nodes::verify
