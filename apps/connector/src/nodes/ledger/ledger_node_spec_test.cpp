/*
 * Pins how ledger settings are read from JSON and YAML and written back, apart from whether they
 * make sense. Valid texts go through a round trip in both formats, and bad ones must give exact
 * messages. Values that can be read but not used, such as an empty side or a retention of 0,
 * therefore count as good here; check_ledger_node refuses them later.
 */
#include "nodes/ledger/ledger_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::ledger {
namespace {

using namespace core::test_support;

// Members are read by name and, in the list form, by position.
TEST(LedgerNodeSpec, DeclaresItsMembersInOrder) {
    // Moving a member would leave the named form working but change what a list means: in the
    // complete list below, 30 is the retention only because `retention_days` is declared ninth.
    EXPECT_EQ(core::record_detail::field_names<LedgerNodeSpec>(),
              (std::vector<std::string_view>{"id", "ledger", "side", "key", "amount", "day", "timezone", "reference",
                                             "retention_days", "on_missing"}));
}

TEST(LedgerNodeSpec, ReadsJsonAndYamlAlikeAndWritesBack) {
    // The expected texts have their members in alphabetical order, not in declared order. The
    // unknown `type` and `note` are gone from the output, even though `note` holds a nested value.
    // 4294967295 is the largest 32-bit value and must survive, though it is far above the 3650
    // days the check allows. The shortest list has four elements, one for each required member.
    expect_value_round_trips<LedgerNodeSpec>({
        // `on_missing` is always written; absent options are not.
        {R"({"id":"l","ledger":"payments","side":"hub","key":"${order.id}"})",
         R"({"id":"l","key":"${order.id}","ledger":"payments","on_missing":"fail","side":"hub"})"},
        {R"({"type":"ledger","id":"l","ledger":"payments","side":"doku","key":"${payment.id}",)"
         R"("amount":"payment.amount","day":"${payment.paid_at}","timezone":"Asia/Jakarta",)"
         R"("reference":"inv ${invoice}","retention_days":3650,"on_missing":"pass","note":{"x":[1]}})",
         R"({"amount":"payment.amount","day":"${payment.paid_at}","id":"l","key":"${payment.id}",)"
         R"("ledger":"payments","on_missing":"pass","reference":"inv ${invoice}","retention_days":3650,)"
         R"("side":"doku","timezone":"Asia/Jakarta"})"},
        // Null options are absent; blanks and out-of-range values are kept for the build to judge.
        {R"({"id":"l","ledger":"p","side":"s","key":"k","amount":null,"day":null,"timezone":null,)"
         R"("reference":null,"retention_days":null})",
         R"({"id":"l","key":"k","ledger":"p","on_missing":"fail","side":"s"})"},
        {R"({"id":"l","ledger":" p ","side":"","key":"k","amount":"  ","day":" ","retention_days":0})",
         R"({"amount":"  ","day":" ","id":"l","key":"k","ledger":" p ","on_missing":"fail","retention_days":0,)"
         R"("side":""})"},
        {R"({"id":"l","ledger":"p","side":"s","key":"k","retention_days":4294967295})",
         R"({"id":"l","key":"k","ledger":"p","on_missing":"fail","retention_days":4294967295,"side":"s"})"},
        // The list form, short or complete.
        {R"(["l","p","s","${k}"])", R"({"id":"l","key":"${k}","ledger":"p","on_missing":"fail","side":"s"})"},
        {R"(["l","p","s","${k}","a.b","${d}","UTC","r",30,"pass"])",
         R"({"amount":"a.b","day":"${d}","id":"l","key":"${k}","ledger":"p","on_missing":"pass","reference":"r",)"
         R"("retention_days":30,"side":"s","timezone":"UTC"})"},
    });
    // Looks at the value itself, since the round trip above compares only written text.
    auto v = read_yaml<LedgerNodeSpec>("{id: l, ledger: p, side: s, key: k}");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->on_missing, OnMissing::fail);
    // The reader leaves an absent retention absent; the 90 days are filled in by the check, so a
    // pipeline written back does not gain a setting nobody gave.
    EXPECT_EQ(v->retention_days, std::nullopt);
}

TEST(LedgerNodeSpec, RefusesWhatItCannotRead) {
    // Where the two formats word a refusal differently, the expected text gives both, after
    // "JSON:" and "YAML:". 4294967296 is one past the largest 32-bit value. A list of three lacks
    // the required key, and one of eleven has an element too many. `on_missing` is no optional, so
    // a null is refused there instead of counting as absent, and its words must match in case:
    // "Fail" is unknown.
    expect_json_and_yaml_errors<LedgerNodeSpec>({
        {R"({"ledger":"p","side":"s","key":"k"})", "missing field `id`"},
        {R"({"id":"l","side":"s","key":"k"})", "missing field `ledger`"},
        {R"({"id":"l","ledger":"p","key":"k"})", "missing field `side`"},
        {R"({"id":"l","ledger":"p","side":"s"})", "missing field `key`"},
        {R"({"id":"l","ledger":"p","side":"s","key":"k","side":"t"})", "duplicate field `side`"},
        {R"({"id":"l","ledger":"p","side":"s","key":"k","retention_days":-1})",
         "retention_days: invalid value: integer `-1`, expected u32"},
        {R"({"id":"l","ledger":"p","side":"s","key":"k","retention_days":4294967296})",
         "retention_days: invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"l","ledger":"p","side":"s","key":"k","retention_days":"90"})",
         "retention_days: invalid type: string \"90\", expected u32"},
        {R"({"id":"l","ledger":"p","side":"s","key":"k","on_missing":"Fail"})",
         "on_missing: unknown variant `Fail`, expected `fail` or `pass`"},
        {R"({"id":"l","ledger":"p","side":"s","key":"k","on_missing":null})",
         "JSON: on_missing: expected value | YAML: on_missing: invalid type: null, expected enum OnMissing"},
        {R"({"id":"l","ledger":7,"side":"s","key":"k"})", "ledger: invalid type: integer `7`, expected a string"},
        {R"({"id":"l","ledger":"p","side":"s","key":"k","amount":1.5})",
         "amount: invalid type: floating point `1.5`, expected a string"},
        {R"(["l","p","s"])", "invalid length 3, expected struct LedgerNodeSpec with 10 elements"},
        {R"(["l","p","s","k","a","d","z","r",1,"fail","x"])",
         "JSON: trailing characters | YAML: invalid length 11, expected fewer elements in array"},
    });
    // YAML reads an unquoted number as a number, never as a text.
    EXPECT_EQ(yaml_error_without_position<LedgerNodeSpec>("{id: l, ledger: p, side: 2026, key: k}"),
              "side: invalid type: integer `2026`, expected a string");
    // Quoted, the same digits are a text and make a valid side; the helper then returns this fixed
    // phrase in place of an error.
    EXPECT_EQ(yaml_error_without_position<LedgerNodeSpec>("{id: l, ledger: p, side: '2026', key: k}"),
              "<read without error>");
}

}  // namespace
}  // namespace kelm::pipeline::nodes::ledger
