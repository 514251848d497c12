/*
 * Pins how the mask list is read from YAML and written as JSON: the reader checks types and
 * structure, and leaves the meaning of the entries to build_privacy_rules.
 */
#include "core/core_test_support.hpp"

#include "privacy/privacy_settings.hpp"

#include <gtest/gtest.h>

namespace kelm::privacy {
namespace {

using core::test_support::yaml_error;
using core::test_support::yaml_value;

TEST(PrivacyConfigRead, MaskListAsWritten) {
    EXPECT_EQ(core::write_json_text(PrivacyConfig{}), R"({"mask":[]})");
    // Null counts as empty for the whole config and for the list, and an unknown key such as
    // "masks" is ignored.
    for (const auto* text : {"{}", "~", "mask: ~", "mask: []", "masks: [x]"})
        EXPECT_EQ(yaml_value<PrivacyConfig>(text), PrivacyConfig{}) << text;
    // Entries are kept untrimmed and in order; their meaning is given at load.
    EXPECT_EQ(yaml_value<PrivacyConfig>("mask: [' @pii ', '   ', 'regex:[', customer.tax_id, '*voucher*']").mask,
              (std::vector<std::string>{" @pii ", "   ", "regex:[", "customer.tax_id", "*voucher*"}));
}

// Null is accepted for the list but not for an entry. Positions count from 1 and point at the
// offending value: in "mask: [email, 5]" the 5 is at column 15.
TEST(PrivacyConfigRead, MaskMustBeAListOfStrings) {
    struct Case {
        std::string_view yaml;
        std::string_view message;
    };
    const Case cases[] = {
        {"mask: '@pii'", "mask: invalid type: string \"@pii\", expected a sequence at line 1 column 7"},
        {"mask: [email, 5]", "mask[1]: invalid type: integer `5`, expected a string at line 1 column 15"},
        {"mask: [{a: b}]", "mask[0]: invalid type: map, expected a string at line 1 column 8"},
        {"mask: [~]", "mask[0]: invalid type: null, expected a string at line 1 column 8"},
        {"mask: []\nmask: []", "duplicate field `mask` at line 2 column 7"},
        {"[]", "invalid type: sequence, expected struct PrivacyConfig at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error<PrivacyConfig>(c.yaml), c.message) << c.yaml;
}

}  // namespace
}  // namespace kelm::privacy
