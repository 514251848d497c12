/*
 * Pins how the settings are read and written: the member order, the JSON text that comes back
 * after a read, and the words of each refusal. The cases are tables of text pairs handed to
 * helpers that try every input as JSON and as YAML, so one row covers both formats. Nothing here
 * builds a node, so values such as a negative tolerance or a zero cap count as readable. A change
 * to a field's name, order or default shows up in these tables first.
 */
#include "nodes/reconcile/reconcile_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::reconcile {
namespace {

using namespace core::test_support;

// Members are read by name and, in the list form, by position.
TEST(ReconcileNodeSpec, DeclaresItsMembersInOrder) {
    // The order is part of the format, since the list form assigns by position: the fifth element
    // is `tolerance` and the last is `alert`. Inserting a field in the middle would silently shift
    // the meaning of lists already written, so a new one belongs at the end.
    EXPECT_EQ(core::record_detail::field_names<ReconcileNodeSpec>(),
              (std::vector<std::string_view>{"id", "name", "left", "right", "tolerance", "day", "timezone",
                                             "ignore_case", "max_exceptions", "emit", "alert"}));
}

// Each pair holds the input and the text written back. The output has its members sorted by name
// whatever order they came in, so `alert` leads and `id` follows `emit`. Members the spec doesn't
// know, here `type`, `note` and `extra`, are passed over and don't come back.
TEST(ReconcileNodeSpec, ReadsJsonAndYamlAlikeAndWritesBack) {
    // Null for an optional member reads as absent and is left out on writing. The cap of
    // 18446744073709551615 is the largest 64-bit unsigned value and must survive exactly, which a
    // detour through a double would not allow. In the list form a side may itself be a list, so
    // `["p","a"]` becomes ledger `p`, side `a`.
    expect_value_round_trips<ReconcileNodeSpec>({
        // `ignore_case`, `emit` and `alert` are always written; absent options are not.
        {R"({"type":"reconcile","id":"recon","name":"doku-vs-netsuite","left":{"ledger":"payments","side":"doku"},)"
         R"("right":{"ledger":"payments","side":"netsuite"},"tolerance":0.01})",
         R"({"alert":false,"emit":"always","id":"recon","ignore_case":false,"left":{"ledger":"payments",)"
         R"("side":"doku"},"name":"doku-vs-netsuite","right":{"ledger":"payments","side":"netsuite"},)"
         R"("tolerance":0.01})"},
        // A whole tolerance is written as a float; a zero cap reads (the build refuses it).
        {R"({"id":"r","name":"n","left":{"ledger":"p","side":"a","note":1},)"
         R"("right":{"from":"bank.rows","key":"ref","amount":"amt","label":"Bank"},"tolerance":1,)"
         R"("day":"${_schedule.date}","timezone":"Asia/Jakarta","ignore_case":true,"max_exceptions":0,)"
         R"("emit":"exceptions","alert":true,"extra":[1,2]})",
         R"({"alert":true,"day":"${_schedule.date}","emit":"exceptions","id":"r","ignore_case":true,)"
         R"("left":{"ledger":"p","side":"a"},"max_exceptions":0,"name":"n","right":{"amount":"amt",)"
         R"("from":"bank.rows","key":"ref","label":"Bank"},"timezone":"Asia/Jakarta","tolerance":1.0})"},
        {R"({"id":"r","name":"n","left":{},"right":{},"tolerance":null,"day":null,"timezone":null,)"
         R"("max_exceptions":null})",
         R"({"alert":false,"emit":"always","id":"r","ignore_case":false,"left":{},"name":"n","right":{}})"},
        {R"({"id":"r","name":"n","left":{},"right":{},"tolerance":-0.5,"max_exceptions":18446744073709551615})",
         R"({"alert":false,"emit":"always","id":"r","ignore_case":false,"left":{},)"
         R"("max_exceptions":18446744073709551615,"name":"n","right":{},"tolerance":-0.5})"},
        // The list form: four members required, the rest default.
        {R"(["r","n",["p","a"],{"ledger":"p","side":"b"}])",
         R"({"alert":false,"emit":"always","id":"r","ignore_case":false,"left":{"ledger":"p","side":"a"},)"
         R"("name":"n","right":{"ledger":"p","side":"b"}})"},
        {R"(["r","n",{},{},0.5,"${d}","UTC",true,10,"exceptions",true])",
         R"({"alert":true,"day":"${d}","emit":"exceptions","id":"r","ignore_case":true,"left":{},)"
         R"("max_exceptions":10,"name":"n","right":{},"timezone":"UTC","tolerance":0.5})"},
    });
}

// Each pair holds an input and its error, with the path of the failing member in front, as in
// `right.side`. One text stands for both formats unless it is split into a JSON and a YAML part.
TEST(ReconcileNodeSpec, RefusesWhatItCannotRead) {
    // No value is converted to fit: a quoted number, a quoted boolean and a fractional cap are all
    // refused. Null is refused for `ignore_case` and `emit`, which are plain members with defaults
    // and not optionals. A list needs at least its four required elements and may not exceed
    // eleven.
    expect_json_and_yaml_errors<ReconcileNodeSpec>({
        // Missing members are named in the order id, name, left, right.
        {R"({})", "missing field `id`"},
        {R"({"id":"r","left":{},"right":{}})", "missing field `name`"},
        {R"({"id":"r","name":"n"})", "missing field `left`"},
        {R"({"id":"r","name":"n","left":{}})", "missing field `right`"},
        {R"({"id":"r","name":"n","left":{},"right":{},"alert":true,"alert":false})", "duplicate field `alert`"},
        {R"({"id":"r","name":"n","left":{"key":"a","key":"b"},"right":{}})", "left: duplicate field `key`"},
        {R"({"id":"r","name":"n","left":{},"right":{},"emit":"Exceptions"})",
         "emit: unknown variant `Exceptions`, expected `always` or `exceptions`"},
        {R"({"id":"r","name":"n","left":{},"right":{},"emit":null})",
         "JSON: emit: expected value | YAML: emit: invalid type: null, expected enum ReconcileEmit"},
        {R"({"id":"r","name":"n","left":{},"right":{},"tolerance":"0.01"})",
         "tolerance: invalid type: string \"0.01\", expected f64"},
        {R"({"id":"r","name":"n","left":{},"right":{},"max_exceptions":1.5})",
         "max_exceptions: invalid type: floating point `1.5`, expected u64"},
        {R"({"id":"r","name":"n","left":{},"right":{},"max_exceptions":"10"})",
         "max_exceptions: invalid type: string \"10\", expected u64"},
        {R"({"id":"r","name":"n","left":{},"right":{},"max_exceptions":-1})",
         "max_exceptions: invalid value: integer `-1`, expected u64"},
        {R"({"id":"r","name":"n","left":{},"right":{},"ignore_case":null})",
         "ignore_case: invalid type: null, expected a boolean"},
        {R"({"id":"r","name":"n","left":{},"right":{},"alert":"true"})",
         "alert: invalid type: string \"true\", expected a boolean"},
        {R"({"id":"r","name":"n","left":"payments","right":{}})",
         "left: invalid type: string \"payments\", expected struct SideSpec"},
        {R"({"id":"r","name":"n","left":{},"right":{"side":5}})",
         "right.side: invalid type: integer `5`, expected a string"},
        {R"({"id":"r","name":"n","left":{},"right":{},"day":20261030})",
         "day: invalid type: integer `20261030`, expected a string"},
        {R"(["r","n",{}])", "invalid length 3, expected struct ReconcileNodeSpec with 11 elements"},
        {R"(["r","n",{},{},0,null,null,false,null,"always",false,1])",
         "JSON: trailing characters | YAML: invalid length 12, expected fewer elements in array"},
    });
}

}  // namespace
}  // namespace kelm::pipeline::nodes::reconcile
