/*
 * Checks which bytes pass as printable ASCII and the exact wording of each refusal, first with a
 * free label and exclusion list, then for field names, which bring their own.
 */
#include "printer/driver/driver_checks.hpp"

#include <gtest/gtest.h>

namespace kelm::printer::driver {
namespace {

TEST(DriverChecks, PrintableAsciiWithExclusions) {
    struct Case {
        std::string_view label, value, excluded;
        std::string error;  // empty: passes
    };
    // Space (0x20) and ~ (0x7E) are the ends of the accepted range and pass; 0x7F, just above,
    // fails. The two-byte character C3 A9 is refused at its first byte, so the message names only
    // 0xC3.
    const Case cases[] = {
        {"x", "", "", ""},
        {"x", "A ~z", "", ""},
        {"field 'N'", "AB\t", "", "field 'N': character 0x09 is not allowed (printable ASCII only)"},
        {"message", "\xC3\xA9", "", "message: character 0xC3 is not allowed (printable ASCII only)"},
        {"item 1", "a~", "~", "item 1: character 0x7E is not allowed (printable ASCII only, excluding '~')"},
        {"field name 'A|B'", "A|B",
         "|=", "field name 'A|B': character 0x7C is not allowed (printable ASCII only, excluding '|' '=')"},
        {"x", "\x7F", "", "x: character 0x7F is not allowed (printable ASCII only)"},
    };
    for (const auto& c : cases) {
        auto result = check_printable(c.label, c.value, c.excluded);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.value;
        } else {
            // ASSERT leaves the test here, since error() may not be read from a successful result.
            ASSERT_FALSE(result) << c.value;
            EXPECT_EQ(result.error(), (link::PrinterError{link::PrinterErrorKind::invalid, c.error}));
        }
    }
}

TEST(DriverChecks, ZipherFieldNames) {
    EXPECT_TRUE(zipher_check_field_name("LOT"));
    EXPECT_EQ(zipher_check_field_name("").error().message, "empty field name");
    EXPECT_EQ(zipher_check_field_name("A=B").error().message,
              "field name 'A=B': character 0x3D is not allowed (printable ASCII only, excluding '|' '=')");
}

}  // namespace
}  // namespace kelm::printer::driver
