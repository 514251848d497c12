/*
 * Checks that the verify node's settings read alike from JSON and YAML, what is written back, and
 * which input is refused. Only the shape is tested: templates stay plain text.
 */
#include "nodes/verify/verify_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::verify {
namespace {

using namespace core::test_support;

TEST(VerifyNodeSpec, ReadsJsonAndYamlAlikeAndWritesBack) {
    // The expected members stand in alphabetical order, not in the declared one. Null scopes
    // vanish on writing, and a `code` of two spaces is read and kept, since refusing blanks is
    // left to `check_verify_node`.
    expect_value_round_trips<VerifyNodeSpec>({
        // `fail_on` is always written, "never" included.
        {R"({"type":"verify","id":"check","code":"${scan.code}"})",
         R"({"code":"${scan.code}","fail_on":"never","id":"check"})"},
        {R"({"id":"check","code":"${scan.code}","printer":"${scan.printer}","line":"${line}",)"
         R"("scanner":"cam-1","fail_on":"unmatched","note":"x"})",
         R"({"code":"${scan.code}","fail_on":"unmatched","id":"check","line":"${line}",)"
         R"("printer":"${scan.printer}","scanner":"cam-1"})"},
        {R"({"id":"check","code":"  ","printer":null,"line":null,"scanner":null,"fail_on":"mismatch"})",
         R"({"code":"  ","fail_on":"mismatch","id":"check"})"},
    });
}

TEST(VerifyNodeSpec, RefusesWhatItCannotRead) {
    // Enum words are matched exactly, so "Mismatch" with a capital is unknown. The last row
    // carries a message per format, because JSON and YAML word a null `fail_on` differently.
    expect_json_and_yaml_errors<VerifyNodeSpec>({
        {R"({"code":"${scan.code}"})", "missing field `id`"},
        {R"({"id":"check"})", "missing field `code`"},
        {R"({"id":"check","code":null})", "code: invalid type: null, expected a string"},
        {R"({"id":"check","code":"a","code":"b"})", "duplicate field `code`"},
        {R"({"id":"check","code":"a","line":7})", "line: invalid type: integer `7`, expected a string"},
        {R"({"id":"check","code":"a","fail_on":"Mismatch"})",
         "fail_on: unknown variant `Mismatch`, expected one of `never`, `mismatch`, `unmatched`"},
        {R"({"id":"check","code":"a","fail_on":null})",
         "JSON: fail_on: expected value | YAML: fail_on: invalid type: null, expected enum VerifyFailOn"},
    });
}

}  // namespace
}  // namespace kelm::pipeline::nodes::verify
