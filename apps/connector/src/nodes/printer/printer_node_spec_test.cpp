/*
 * Holds the printer node's settings reader and writer to exact texts, from JSON and from YAML.
 * Reading covers shape and type only: combinations that check_printer_node refuses must still read
 * and be written back, so that the two stages stay apart. The last expectations cover how YAML
 * decides between a number, a text and null.
 */
#include "nodes/printer/printer_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::printer {
namespace {

using namespace core::test_support;

// Written keys come out in alphabetical order whatever the input order, so id moves behind batch,
// code and counter in the long case.
TEST(PrinterNodeSpec, ReadsJsonAndYamlAlikeAndWritesBack) {
    // The largest timeout here is 2^64 - 1, the top of the unsigned 64-bit range, and has to come
    // back digit for digit. A signed or floating-point step on the way would lose it. Unknown
    // members such as copies are dropped, so writing a spec back does not reproduce the whole node
    // object.
    expect_value_round_trips<PrinterNodeSpec>({
        {R"({"type":"printer","id":"p","printer":"z1","message":"FMT-3"})",
         R"({"id":"p","message":"FMT-3","printer":"z1"})"},
        {R"({"id":"p","line":"L1","message":"${order.format}","fields":{"LOT":"${lot}","BATCH":"${order.batch}"},)"
         R"("fields_from":"order.extra","counter":"reset","timeout_ms":2500,"order":"${order.id}",)"
         R"("batch":"${order.batch}","lot":"${lot}","product":"SKU1","code":"${code}","mask":["LOT","PIN"]})",
         R"({"batch":"${order.batch}","code":"${code}","counter":"reset","fields":{"BATCH":"${order.batch}",)"
         R"("LOT":"${lot}"},"fields_from":"order.extra","id":"p","line":"L1","lot":"${lot}",)"
         R"("mask":["LOT","PIN"],"message":"${order.format}","order":"${order.id}","product":"SKU1",)"
         R"("timeout_ms":2500})"},
        // Null options are absent; an empty map and an empty list are not written.
        {R"({"id":"p","printer":null,"line":null,"message":null,"fields_from":null,"counter":null,)"
         R"("jobs_from":null,"timeout_ms":null,"order":null,"batch":null,"lot":null,"product":null,"code":null,)"
         R"("fields":{},"mask":[]})",
         R"({"id":"p"})"},
        // What the build refuses still reads: both targets, an empty target, a zero cap.
        {R"({"id":"p","printer":"","line":" ","jobs_from":"jobs","timeout_ms":0})",
         R"({"id":"p","jobs_from":"jobs","line":" ","printer":"","timeout_ms":0})"},
        {R"({"id":"p","jobs_from":"jobs","timeout_ms":18446744073709551615})",
         R"({"id":"p","jobs_from":"jobs","timeout_ms":18446744073709551615})"},
        // Keys are exact: other spellings are ignored and not written back.
        {R"({"id":"p","Message":"FMT-3","printer":"z1","copies":3})", R"({"id":"p","printer":"z1"})"},
    });
}

// Each error leads with the path to the value at fault, down to a map key (fields.LOT) or a list
// index counted from zero (mask[1]).
TEST(PrinterNodeSpec, RefusesWhatItCannotRead) {
    // Null is accepted for the optional settings but not for id, fields or mask, which are plain
    // members: to leave fields or mask empty, omit the key. Unlike the pass node, this record has
    // no array form, so a bare sequence is refused.
    expect_json_and_yaml_errors<PrinterNodeSpec>({
        {R"({"printer":"z1","message":"FMT-3"})", "missing field `id`"},
        {R"({"id":null,"printer":"z1"})", "id: invalid type: null, expected a string"},
        {R"({"id":"p","line":"L1","line":"L2"})", "duplicate field `line`"},
        {R"({"id":"p","line":13})", "line: invalid type: integer `13`, expected a string"},
        {R"({"id":"p","message":["FMT-3"]})", "message: invalid type: sequence, expected a string"},
        {R"({"id":"p","counter":true})", "counter: invalid type: boolean `true`, expected a string"},
        {R"({"id":"p","timeout_ms":-1})", "timeout_ms: invalid value: integer `-1`, expected u64"},
        {R"({"id":"p","timeout_ms":1.5})", "timeout_ms: invalid type: floating point `1.5`, expected u64"},
        {R"({"id":"p","timeout_ms":"500"})", "timeout_ms: invalid type: string \"500\", expected u64"},
        {R"({"id":"p","fields":{"LOT":1}})", "fields.LOT: invalid type: integer `1`, expected a string"},
        {R"({"id":"p","fields":{"LOT":null}})", "fields.LOT: invalid type: null, expected a string"},
        {R"({"id":"p","fields":null})", "fields: invalid type: null, expected a map"},
        {R"({"id":"p","mask":"LOT"})", "mask: invalid type: string \"LOT\", expected a sequence"},
        {R"({"id":"p","mask":null})", "mask: invalid type: null, expected a sequence"},
        {R"({"id":"p","mask":["LOT",2]})", "mask[1]: invalid type: integer `2`, expected a string"},
        {R"(["p","z1"])", "invalid type: sequence, expected struct PrinterNodeSpec"},
    });
    // In YAML a number must be quoted to be a text; `~` and an empty value are null.
    EXPECT_EQ(yaml_error_without_position<PrinterNodeSpec>("{id: p, line: L1, counter: 100}"),
              "counter: invalid type: integer `100`, expected a string");
    // The quotes make '100' a text, and the null message is left out of the written form.
    EXPECT_EQ(written_as_value(yaml_value<PrinterNodeSpec>("{id: p, line: L1, counter: '100', message: ~}")),
              R"({"counter":"100","id":"p","line":"L1"})");
    // The same holds in block style, where a key with nothing after it, like message here, reads
    // as null.
    EXPECT_EQ(written_as_value(yaml_value<PrinterNodeSpec>("id: p\nline: '13'\nmessage:\nmask: [LOT]\n")),
              R"({"id":"p","line":"13","mask":["LOT"]})");
}

}  // namespace
}  // namespace kelm::pipeline::nodes::printer
