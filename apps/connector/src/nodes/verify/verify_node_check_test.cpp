/*
 * Checks that a blank `code` is refused with the node's id in the message.
 */
#include "nodes/verify/verify_node_check.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::nodes::verify {
namespace {

TEST(VerifyNodeCheck, CodeMustHoldMoreThanBlanks) {
    struct Case {
        const char* code;
        bool passes;
    };
    // Spaces around a template do no harm; only text made up of nothing else, such as the
    // space-tab-space row, counts as blank.
    const Case cases[] = {{"${scan.code}", true}, {"  ${scan.code}  ", true}, {"", false}, {" \t ", false}};
    for (const auto& c : cases) {
        VerifyNodeSpec spec;
        spec.id = "v1";
        spec.code = c.code;
        const auto checked = check_verify_node(spec);
        EXPECT_EQ(checked.has_value(), c.passes) << '"' << c.code << '"';
        if (!checked)
            EXPECT_EQ(checked.error().message, "verify node 'v1': `code` (the scanned code template) is required");
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::verify
